// The keeper: one "tamsor-keeper" thread per process that releases the
// reader bytes of ended snapshots some 20 ms after their last reader, so that
// a snapshot of the same commit soon after needs no lock request, and ends
// after about 10 s with nothing to do. It holds instances only weakly.
#pragma once

#include <memory>

#include "format/header.h"

namespace tamsor {

class Instance;

// A read transaction of `commit` ended: when it was the commit's last reader
// in this process, the keeper is told to release the byte once it has been
// idle for 20 ms (and is started when none runs in this process). Where no
// keeper can run, the byte is released at once, in the calling thread.
// Never throws: it runs where snapshots end, in destructors.
void hand_to_keeper(const std::shared_ptr<Instance>& instance, CommitId commit) noexcept;

// Whether this process has a keeper thread right now (for tests).
bool keeper_running();

}  // namespace tamsor

// Raising the format version of an open file to the newest.
#pragma once

#include <memory>

#include "common/error.h"
#include "instance/instance.h"

namespace tamsor {

// Upgrades an open format-5 file to format 6 when this process is the only
// one that has it open: with the writer held, the open byte is taken alone,
// the header rewritten, and the open byte shared again. Whether it upgraded:
// false for a file already at 6. In a forked child it fails with
// Error::Closed and on an instance that has failed a sync with
// Error::SyncFailed, whatever the format. Another process that has the file open
// gives Error::Busy. On every path the open byte is shared again and the
// writer released before it returns.
Result<bool> upgrade_format(const std::shared_ptr<Instance>& instance);

}  // namespace tamsor

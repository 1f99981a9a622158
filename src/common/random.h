// The system's random source: nonces, salts, file identifiers and data keys.
//
// Bytes come from getrandom, retried when a signal interrupts it and called
// again until the whole buffer is full (the call may return fewer bytes than
// asked); a kernel without the call is served from /dev/urandom instead.
//
// Nonces (fill_nonces) are drawn from a buffer of each thread, filled in bulk,
// since one kernel call per page would cost as much as a sixth of sealing it.
//
// Tests can put a source of their own in place of the system's for the whole
// process (RandomSource, set_random_source) to make runs repeatable or to make
// the source fail; while one is installed it serves every byte, nonces too.
#pragma once

#include <expected>

#include "common/bytes.h"
#include "common/error.h"

namespace tamsor {

// Fills the whole buffer with random bytes.
std::expected<void, IoError> fill_random(MutableByteView out);

// Fills the whole buffer with bytes for nonces: unpredictable values that must
// never repeat but need not stay secret (never use them for keys or salts).
// Small requests are served from the calling thread's buffer, refilled with
// 4080 bytes at a time: the AES-256-CTR stream of a fresh 32-byte seed from
// the system's source, the seed wiped at once (larger requests get a stream
// of their own). Bytes are handed out once: a process made by fork discards the buffer
// it inherited, and a thread's buffer is wiped when the thread ends.
std::expected<void, IoError> fill_nonces(MutableByteView out);

// Changes in every child process made by fork (where fork handlers run).
// Anything drawn ahead from fill_nonces and kept for later belongs to the
// generation it was drawn in: a child must not hand out its parent's. 0 when
// forks cannot be told apart (no fork handler): then keep nothing ahead.
uint64_t nonce_generation();

// Memory for what is drawn ahead from fill_nonces and kept for later:
// private pages that read as zeros in a child made by fork where the kernel
// can do so (even a bare fork call that runs no fork handlers), so zeros must
// mean "empty" to the caller; nonce_generation() covers the other kernels.
// Null when nothing can be mapped.
void* map_drawn_ahead(size_t size);
// Wipes and unmaps memory from map_drawn_ahead.
void unmap_drawn_ahead(void* memory, size_t size);

// True while a test source replaces the system's. Such a source is asked for
// exactly what each caller needs, so nothing may be drawn ahead meanwhile.
bool random_source_replaced();

// A replacement for the system's source, installed process-wide.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::expected<void, IoError> fill(MutableByteView out) = 0;
};

// Installs `source` (not owned; nullptr restores the system's source) and
// returns the one it replaces.
RandomSource* set_random_source(RandomSource* source);

namespace detail {
// The system source with its getrandom call given, so that short counts,
// interruptions and a missing call can be exercised. The call has getrandom's
// contract: bytes written, or -1 with errno set.
using GetrandomCall = long (*)(void* buf, size_t len, unsigned flags);
std::expected<void, IoError> fill_from_system(MutableByteView out, GetrandomCall call);
}  // namespace detail

}  // namespace tamsor

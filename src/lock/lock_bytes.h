// The lock bytes: single bytes far past any data a database file can hold,
// on which every process that uses the file places POSIX record locks.
//
//   2^62        open byte: shared by every process with the file open;
//               exclusive while one process is alone with it (recovery, a new
//               file, a format upgrade)
//   2^62+1      writer byte: exclusive while a process writes or makes a
//               deferred commit durable
//   2^62+2      gate byte: exclusive while a process changes its hold on the
//               open byte
//   2^62+3      pending-writer byte: taken by a writer that has waited 20 ms;
//               other writers leave the writer byte alone while it is held
//   2^62+4..63  never locked
//   2^62+64+c   reader byte of commit c: shared while this process reads c
#pragma once

#include <cstdint>
#include <expected>

#include "common/error.h"
#include "format/header.h"

namespace tamsor {

inline constexpr uint64_t kOpenByte = uint64_t(1) << 62;
inline constexpr uint64_t kWriterByte = kOpenByte + 1;
inline constexpr uint64_t kGateByte = kOpenByte + 2;
inline constexpr uint64_t kPendingWriterByte = kOpenByte + 3;
inline constexpr uint64_t kReaderBytesStart = kOpenByte + 64;
inline constexpr uint64_t kLargestFileOffset = uint64_t(INT64_MAX);
// The newest commit whose reader byte still lies at a valid file offset.
inline constexpr CommitId kLastReaderCommit = kLargestFileOffset - kReaderBytesStart;
static_assert(kLastReaderCommit == 0x3fffffffffffffbf);

inline IoError commit_past_last_error() {
  return IoError::engine(IoKind::InvalidInput, "a transaction id past the last one a file may use");
}

// The offset of commit c's reader byte, or the invalid-input error for a
// commit past the last one that has one.
inline std::expected<uint64_t, IoError> reader_byte(CommitId c) {
  if (c > kLastReaderCommit) return std::unexpected(commit_past_last_error());
  return kReaderBytesStart + c;
}

}  // namespace tamsor

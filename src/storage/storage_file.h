// The file backend: positional operations on one open file. Nothing reads or
// writes through a file position, so one backend serves any number of
// threads at once without a lock. Backends are shared by reference count
// (the pager, the instance's locks and salvage may all hold one); destroying
// the last reference closes the file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/error.h"

namespace tamsor {

template <typename T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

class StorageFile {
 public:
  virtual ~StorageFile() = default;

  // A debug text naming the backend.
  virtual std::string describe() const = 0;
  // Fills the whole buffer from the byte offset; the end of the file before
  // the buffer is full is IoKind::UnexpectedEof.
  virtual IoStatus read_exact_at(MutableByteView buffer, uint64_t offset) = 0;
  // Writes every byte at the byte offset.
  virtual IoStatus write_all_at(ByteView bytes, uint64_t offset) = 0;
  // Writes the slices back to back from the byte offset, as one buffer.
  virtual IoStatus write_all_vectored_at(std::span<const ByteView> slices, uint64_t offset) = 0;
  // Makes the file's data durable.
  virtual IoStatus sync() = 0;
  virtual IoResult<uint64_t> len() = 0;
  // Truncates or extends the file.
  virtual IoStatus set_len(uint64_t length) = 0;
};

}  // namespace tamsor

// The object layer's reusable buffers. A write transaction keeps one set for
// its whole life, so that storing, updating and deleting many objects
// allocates nothing per object once the buffers have grown. An operation
// takes the buffers it needs out (leaving empty ones behind), uses them, and
// gives them back emptied; a buffer that grew past the limits below is
// released instead of kept, so that one huge object does not pin its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "format/object/key.h"

namespace tamsor {

class WriteTxn;

// Buffers kept only up to these capacities.
inline constexpr size_t kScratchBytesKept = 65536;
inline constexpr size_t kScratchEntriesKept = 4096;

// Where a checked record holds one of its collection's fields: the field's
// position in the collection's field list and the offset of its value's tag
// in the record.
struct FieldOffset {
  size_t position = 0;
  size_t offset = 0;
};

struct ObjectScratch {
  std::vector<uint8_t> record;
  std::vector<FieldOffset> offsets;
  std::vector<uint8_t> primary_key;
  IndexKeyBatch new_keys;
  IndexKeyBatch replaced_keys;
  // The completed copy of a record that was given as bytes.
  std::vector<uint8_t> completed;
  std::vector<FieldOffset> completed_offsets;
};

// The transaction's set, made on first use.
ObjectScratch& object_scratch(WriteTxn& txn);

template <typename T>
T take_buffer(T& holder) {
  return std::exchange(holder, T());
}

// Gives a buffer back emptied, or drops it when it grew too large.
template <typename T>
void recycle_buffer(std::vector<T>& buffer, std::vector<T>& holder) {
  const size_t limit = sizeof(T) == 1 ? kScratchBytesKept : kScratchEntriesKept;
  if (buffer.capacity() > limit) return;
  buffer.clear();
  holder = std::move(buffer);
}

inline void recycle_key_buffers(IndexKeyBatch& batch, IndexKeyBatch& holder) {
  recycle_buffer(batch.bytes, holder.bytes);
  recycle_buffer(batch.entries, holder.entries);
}

inline IndexKeyBatch take_key_buffers(IndexKeyBatch& holder) {
  IndexKeyBatch out;
  out.bytes = take_buffer(holder.bytes);
  out.entries = take_buffer(holder.entries);
  return out;
}

// A buffer taken out for the length of one scope and given back at its end,
// whatever the outcome.
template <typename T>
class ScratchLoan {
 public:
  explicit ScratchLoan(std::vector<T>& holder) : holder_(holder), buffer_(take_buffer(holder)) {}
  ~ScratchLoan() { recycle_buffer(buffer_, holder_); }
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;
  std::vector<T>& operator*() { return buffer_; }
  std::vector<T>* operator->() { return &buffer_; }

 private:
  std::vector<T>& holder_;
  std::vector<T> buffer_;
};

class KeyBatchLoan {
 public:
  explicit KeyBatchLoan(IndexKeyBatch& holder) : holder_(holder), batch_(take_key_buffers(holder)) {}
  ~KeyBatchLoan() { recycle_key_buffers(batch_, holder_); }
  KeyBatchLoan(const KeyBatchLoan&) = delete;
  KeyBatchLoan& operator=(const KeyBatchLoan&) = delete;
  IndexKeyBatch& operator*() { return batch_; }
  IndexKeyBatch* operator->() { return &batch_; }

 private:
  IndexKeyBatch& holder_;
  IndexKeyBatch batch_;
};

}  // namespace tamsor

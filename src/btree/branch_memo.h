// The branches one reader has descended through, remembered so that its next
// descent on the same snapshot takes them without the shared node cache's
// mutex, hash table and reference counts.
//
// Stored nodes never change, and a reference names its node by page, commit
// and tag, so a remembered node is the one the reference names for as long as
// the reader lives. Only branches are kept: there are few of them and every
// descent passes them, while leaves are many and seldom read twice. The memo
// is direct-mapped by page number and grows (up to a bound) while its slots
// keep being taken over by other branches. It is not thread-safe: its owner
// guards it.
#pragma once

#include <cstddef>
#include <vector>

#include "format/node.h"
#include "format/page_ref.h"

namespace tamsor {

class BranchMemo {
 public:
  static constexpr size_t kFirstSlots = 16;

  // A memo of at most `max_slots` slots (rounded down to a power of two);
  // 0 keeps nothing.
  explicit BranchMemo(size_t max_slots);

  // The remembered node `ref` names (page, commit and tag all equal), or null.
  const NodePtr* find(const PageRef& ref) const {
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[ref.page & (slots_.size() - 1)];
    if (s.node && s.ref.page == ref.page && s.ref.commit == ref.commit && s.ref.tag == ref.tag) return &s.node;
    return nullptr;
  }
  // Keeps `node` under `ref`, in place of the node its slot held.
  void remember(const PageRef& ref, NodePtr node);

  size_t slot_count() const { return slots_.size(); }
  size_t max_slots() const { return max_slots_; }

 private:
  struct Slot {
    PageRef ref;
    NodePtr node;
  };
  void grow();

  std::vector<Slot> slots_;
  size_t max_slots_;
  size_t taken_over_ = 0;  // occupied slots overwritten since the last growth
};

}  // namespace tamsor

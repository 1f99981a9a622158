#include "btree/branch_memo.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace tamsor {

BranchMemo::BranchMemo(size_t max_slots) : max_slots_(max_slots == 0 ? 0 : std::bit_floor(max_slots)) {}

void BranchMemo::remember(const PageRef& ref, NodePtr node) {
  if (max_slots_ == 0) return;
  if (slots_.empty()) slots_.resize(std::min(kFirstSlots, max_slots_));
  Slot* s = &slots_[ref.page & (slots_.size() - 1)];
  if (s->node && s->ref.page != ref.page) {
    // Two branches share the slot: once as many takeovers as there are slots
    // happened, the branches in use outnumber the slots; double them.
    if (++taken_over_ >= slots_.size() && slots_.size() < max_slots_) {
      grow();
      s = &slots_[ref.page & (slots_.size() - 1)];
    }
  }
  s->ref = ref;
  s->node = std::move(node);
}

void BranchMemo::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(old.size() * 2);
  taken_over_ = 0;
  for (Slot& s : old) {
    if (s.node) slots_[s.ref.page & (slots_.size() - 1)] = std::move(s);
  }
}

}  // namespace tamsor

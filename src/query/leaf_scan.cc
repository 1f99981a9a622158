/*
 * Steps a range cursor one leaf span at a time and hands its entries to a step function, or just
 * counts them. Entries are read in place where the leaf allows it, and with_leaf_entry serves the
 * rest. LeafOffsets works beside a record walk: begin_leaf comes before a leaf's hints, end_leaf
 * after its last entry, and the destructor gives the finished arrays to the cache.
 */
#include "query/leaf_scan.h"

#include <vector>

#include "btree/tree.h"
#include "format/object/record.h"
#include "storage/field_offset_cache.h"

namespace tamsor {

namespace leaf_walk {

// With no field or no cache, cache_ stays null and the hints come out unknown.
LeafOffsets::LeafOffsets(const Cursor& cursor, const Field* field) {
  if (!field) return;
  cache_ = cursor.node_store().field_offsets.get();
  if (!cache_) return;
  field_id_ = field->id;
  seen_before_ = cache_->note_seen(cursor.tree_id(), field_id_);
}

LeafOffsets::~LeafOffsets() {
  // Whether the walk ran to its end, stopped early or failed, the leaves it
  // visited whole keep their offsets.
  if (cache_ && !finished_.empty()) cache_->insert(field_id_, std::move(finished_));
}

// The previous leaf's state is cleared first, so a leaf without a page reference cannot answer
// with old offsets.
void LeafOffsets::begin_leaf(const Cursor& cursor, const LeafSpan& span) {
  cached_.reset();
  cached_data_ = nullptr;
  cached_size_ = 0;
  fresh_data_ = nullptr;
  ref_.reset();
  if (!cache_) return;
  ref_ = cursor.leaf_ref();
  if (!ref_) return;
  if (seen_before_) cached_ = cache_->get(ref_->page, ref_->tag, field_id_, &cache_position_);
  if (cached_) {
    cached_data_ = cached_->data();
    cached_size_ = cached_->size();
    // An empty array answers "unknown" for every entry, as a missing one.
    if (cached_size_ == 0) cached_data_ = nullptr;
    return;
  }
  const size_t count = span.leaf.count();
  // A partial span, say entries 3 to 9 of 20, gets no fresh array, since the offsets of the other
  // entries would stay unknown in the cache.
  if (span.first == 0 && span.end == count && count > 0) {
    fresh_.assign(count, kFieldOffsetUnknown);
    fresh_data_ = fresh_.data();
  }
}

void LeafOffsets::end_leaf() {
  // A leaf answered from the cache has no fresh array and is not stored again.
  if (ref_ && fresh_data_) finished_.push_back(FieldOffsetCache::Item{ref_->page, ref_->tag, std::move(fresh_)});
  fresh_ = {};
  fresh_data_ = nullptr;
}

Result<bool> with_leaf_entry(const Cursor& cursor, const NodeRef& leaf, size_t i,
                             const std::function<Result<bool>(ByteView, ByteView, bool)>& hand) {
  if (auto e = leaf.inline_entry(i)) return hand(e->first, e->second, false);
  TAMSOR_ASSIGN_OR_RETURN(LeafEntryView entry, leaf.entry(i));
  if (!entry.value.overflow) return hand(entry.key, entry.value.bytes, false);
  // The buffer lives in this frame, so the view handed on ends with the call.
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> whole,
                          read_overflow(*cursor.node_store().pager, entry.value.ref, cursor.tree_id()));
  return hand(entry.key, ByteView(whole), true);
}

Status move_on(Cursor& cursor) { return cursor.reverse() ? cursor.retreat() : cursor.advance(); }

}  // namespace leaf_walk

Result<bool> walk_index_leaves(Cursor& cursor, const IndexEntryStep& step) {
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<LeafSpan> span, cursor.leaf_span());
    if (!span) return false;
    const size_t n = span->end - span->first;
    const NodeRef& leaf = span->leaf;
    const Node* stored = leaf.is_stored() && leaf.is_leaf() ? leaf.stored().get() : nullptr;
    for (size_t k = 0; k < n; ++k) {
      // The end is exclusive: a span from 2 to 5 is read in reverse as 4, 3, 2.
      const size_t i = cursor.reverse() ? span->end - 1 - k : span->first + k;
      ByteView key, value;
      if (stored && leaf_inline_entry(leaf_layout_of(stored->form), stored->page.data(), i, &key, &value)) {
        TAMSOR_ASSIGN_OR_RETURN(bool done, step(key, value));
        if (done) return true;
        continue;
      }
      TAMSOR_ASSIGN_OR_RETURN(
          bool done,
          leaf_walk::with_leaf_entry(cursor, leaf, i, [&](ByteView k2, ByteView v, bool) { return step(k2, v); }));
      if (done) return true;
    }
    // A cut span is the last one of the range, so the cursor must not move on.
    if (span->cut) return false;
    TAMSOR_TRY(leaf_walk::move_on(cursor));
  }
}

Result<uint64_t> count_range_entries(Cursor& cursor) {
  uint64_t total = 0;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<LeafSpan> span, cursor.leaf_span());
    if (!span) return total;
    // The span bounds alone give the count, so no key or overflow value is read here.
    total += span->end - span->first;
    if (span->cut) return total;
    TAMSOR_TRY(leaf_walk::move_on(cursor));
  }
}

}  // namespace tamsor

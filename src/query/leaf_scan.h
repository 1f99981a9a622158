// Leaf-by-leaf walks of a range cursor for the query executors. Entries are
// handed on as spans of the page (an overflow value is read whole into a
// buffer first), and record walks keep the per-leaf offsets of one field in
// the store's field-offset cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "btree/cursor.h"
#include "common/bytes.h"
#include "common/error.h"
#include "format/node_layout.h"
#include "format/object/record.h"
#include "format/object/schema.h"
#include "storage/field_offset_cache.h"

namespace tamsor {

// One record-tree entry: its primary key, its record and the offset hint of
// the walk's field in it. Answers whether the walk is done.
using RecordEntryStep = std::function<Result<bool>(ByteView key, ByteView record, uint16_t hint)>;
// One index-tree entry: its key and value. Answers whether the walk is done.
using IndexEntryStep = std::function<Result<bool>(ByteView key, ByteView value)>;

// Walks every entry of the cursor's range in its direction. With a field,
// a leaf visited whole gets the offsets of that field in its records, which
// the field-offset cache keeps for the next walk of the same leaf. Answers
// whether a step said done. `step` is called as step(key, record, hint) and
// answers Result<bool>; it is inlined into the walk's loop.
template <typename Step>
Result<bool> walk_record_leaves(Cursor& cursor, const Field* field, Step&& step);

Result<bool> walk_index_leaves(Cursor& cursor, const IndexEntryStep& step);

// The number of entries in the cursor's range, leaf span by leaf span.
Result<uint64_t> count_range_entries(Cursor& cursor);

// ---- the record walk's parts -------------------------------------------

namespace leaf_walk {

// The offsets of the walk's field for the leaves it visits: the cached
// array of a leaf seen before, or a fresh one the walk fills; fresh arrays
// of leaves visited whole go to the cache when the walk ends.
class LeafOffsets {
 public:
  LeafOffsets(const Cursor& cursor, const Field* field);
  ~LeafOffsets();
  LeafOffsets(const LeafOffsets&) = delete;
  LeafOffsets& operator=(const LeafOffsets&) = delete;

  // Sets up the cursor's current leaf, whose span is `span`.
  void begin_leaf(const Cursor& cursor, const LeafSpan& span);
  // The leaf's visit reached its end.
  void end_leaf();

  // The hint for entry i with its inline record.
  uint16_t hint(size_t i, ByteView record) {
    if (cached_data_) return i < cached_size_ ? cached_data_[i] : kFieldOffsetUnknown;
    if (fresh_data_) return fresh_data_[i] = record_field_offset(record, field_id_);
    return kFieldOffsetUnknown;
  }

 private:
  FieldOffsetCache* cache_ = nullptr;
  uint64_t field_id_ = 0;
  bool seen_before_ = false;
  uint64_t cache_position_ = 0;  // where the next leaf's entry is likely to be
  std::optional<PageRef> ref_;
  SharedFieldOffsets cached_;
  const uint16_t* cached_data_ = nullptr;
  size_t cached_size_ = 0;
  FieldOffsets fresh_;
  uint16_t* fresh_data_ = nullptr;
  std::vector<FieldOffsetCache::Item> finished_;
};

// Entry i of any leaf handed to `hand` (key, value, overflow): an inline
// value in place, an overflow value read whole for the call.
Result<bool> with_leaf_entry(const Cursor& cursor, const NodeRef& leaf, size_t i,
                             const std::function<Result<bool>(ByteView, ByteView, bool)>& hand);

Status move_on(Cursor& cursor);

}  // namespace leaf_walk

template <typename Step>
Result<bool> walk_record_leaves(Cursor& cursor, const Field* field, Step&& step) {
  leaf_walk::LeafOffsets offsets(cursor, field);
  const bool reverse = cursor.reverse();
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<LeafSpan> span, cursor.leaf_span());
    if (!span) return false;
    offsets.begin_leaf(cursor, *span);
    const NodeRef& leaf = span->leaf;
    const size_t n = span->end - span->first;
    const Node* stored = leaf.is_stored() && leaf.is_leaf() ? leaf.stored().get() : nullptr;
    const uint8_t* page = stored ? stored->page.data() : nullptr;
    const LeafLayout layout = stored ? leaf_layout_of(stored->form) : LeafLayout::Plain;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = reverse ? span->end - 1 - k : span->first + k;
      ByteView key, record;
      if (stored && leaf_inline_entry(layout, page, i, &key, &record)) {
        Result<bool> done = step(key, record, offsets.hint(i, record));
        if (!done) return done;
        if (*done) return true;
        continue;
      }
      Result<bool> done = leaf_walk::with_leaf_entry(cursor, leaf, i, [&](ByteView k2, ByteView r, bool overflow) {
        return step(k2, r, overflow ? kFieldOffsetUnknown : offsets.hint(i, r));
      });
      if (!done) return done;
      if (*done) return true;
    }
    offsets.end_leaf();
    if (span->cut) return false;
    TAMSOR_TRY(leaf_walk::move_on(cursor));
  }
}

}  // namespace tamsor

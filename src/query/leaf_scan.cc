#include "query/leaf_scan.h"

#include <vector>

#include "btree/tree.h"
#include "format/object/record.h"
#include "query/field_offset_cache.h"

namespace tamsor {

namespace {

// Entry i of a leaf handed to `hand`: inline values in place, an overflow
// value read whole for the call.
template <typename Hand>
Result<bool> with_entry(const Cursor& cursor, const NodeRef& leaf, size_t i, bool* overflow, Hand&& hand) {
  if (auto e = leaf.inline_entry(i)) {
    *overflow = false;
    return hand(e->first, e->second);
  }
  TAMSOR_ASSIGN_OR_RETURN(LeafEntryView entry, leaf.entry(i));
  if (!entry.value.overflow) {
    *overflow = false;
    return hand(entry.key, entry.value.bytes);
  }
  *overflow = true;
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> whole,
                          read_overflow(*cursor.node_store().pager, entry.value.ref, cursor.tree_id()));
  return hand(entry.key, ByteView(whole));
}

Status move_on(Cursor& cursor) { return cursor.reverse() ? cursor.retreat() : cursor.advance(); }

}  // namespace

Result<bool> walk_record_leaves(Cursor& cursor, const Field* field, const RecordEntryStep& step) {
  FieldOffsetCache* cache = field ? cursor.node_store().field_offsets.get() : nullptr;
  const bool seen_before = cache ? cache->note_seen(cursor.tree_id(), field->id) : false;
  std::vector<FieldOffsetCache::Item> finished;
  auto walk = [&]() -> Result<bool> {
    for (;;) {
      TAMSOR_ASSIGN_OR_RETURN(std::optional<LeafSpan> span, cursor.leaf_span());
      if (!span) return false;
      const NodeRef& leaf = span->leaf;
      SharedFieldOffsets cached;
      FieldOffsets fresh;
      std::optional<PageRef> ref;
      if (cache) ref = cursor.leaf_ref();
      if (ref) {
        if (seen_before) cached = cache->get(ref->page, ref->tag, field->id);
        if (!cached && span->first == 0 && span->end == leaf.count()) fresh.assign(leaf.count(), kFieldOffsetUnknown);
      }
      const size_t n = span->end - span->first;
      for (size_t k = 0; k < n; ++k) {
        const size_t i = cursor.reverse() ? span->end - 1 - k : span->first + k;
        bool overflow = false;
        auto hand = [&](ByteView key, ByteView record) -> Result<bool> {
          uint16_t hint = kFieldOffsetUnknown;
          if (overflow) return step(key, record, hint);
          if (cached) {
            if (i < cached->size()) hint = (*cached)[i];
          } else if (!fresh.empty()) {
            hint = record_field_offset(record, field->id);
            fresh[i] = hint;
          }
          return step(key, record, hint);
        };
        Result<bool> done = with_entry(cursor, leaf, i, &overflow, hand);
        if (!done) return done;
        if (*done) return true;
      }
      if (ref && !fresh.empty()) finished.push_back(FieldOffsetCache::Item{ref->page, ref->tag, std::move(fresh)});
      if (span->cut) return false;
      TAMSOR_TRY(move_on(cursor));
    }
  };
  Result<bool> result = walk();
  if (cache && !finished.empty()) cache->insert(field->id, std::move(finished));
  return result;
}

Result<bool> walk_index_leaves(Cursor& cursor, const IndexEntryStep& step) {
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<LeafSpan> span, cursor.leaf_span());
    if (!span) return false;
    const size_t n = span->end - span->first;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = cursor.reverse() ? span->end - 1 - k : span->first + k;
      bool overflow = false;
      TAMSOR_ASSIGN_OR_RETURN(bool done, with_entry(cursor, span->leaf, i, &overflow, step));
      if (done) return true;
    }
    if (span->cut) return false;
    TAMSOR_TRY(move_on(cursor));
  }
}

Result<uint64_t> count_range_entries(Cursor& cursor) {
  uint64_t total = 0;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<LeafSpan> span, cursor.leaf_span());
    if (!span) return total;
    total += span->end - span->first;
    if (span->cut) return total;
    TAMSOR_TRY(move_on(cursor));
  }
}

}  // namespace tamsor

// FieldOffsetCache: where one field's value starts in each record of a leaf.
//
// A filtered scan tests one field in every record it visits, and finding a
// field in an encoded record means walking its field list. The cache keeps,
// per leaf page version (page number and tag) and field, an array with one
// offset per entry of the leaf, so that a later scan finds the field at once.
// Leaves are never rewritten in place and a page's tag changes with its
// content, so an entry never goes stale: nothing is invalidated, entries only
// age out, first in first out, under a byte budget.
//
// One cache belongs to the node store of an open file and is shared by every
// transaction of every thread; one mutex guards it, held only for a lookup,
// a note or the additions and evictions of one insert.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "format/header.h"
#include "format/object/field_offset.h"
#include "format/page.h"

namespace tamsor {

// The offset of an entry whose record does not hold the field.
inline constexpr uint16_t kFieldAbsent = 0;

// One offset per entry of a leaf, in entry order; immutable once shared.
using FieldOffsets = std::vector<uint16_t>;
using SharedFieldOffsets = std::shared_ptr<const FieldOffsets>;

class FieldOffsetCache {
 public:
  // Most (tree, field) pairs remembered before the set is emptied.
  static constexpr size_t kMaxSeenPairs = 1024;

  // The budget in bytes (2 per offset): the node cache's capacity / 16.
  explicit FieldOffsetCache(uint64_t capacity_bytes) : capacity_(capacity_bytes) {}
  static uint64_t capacity_for_node_cache(uint64_t node_cache_bytes) { return node_cache_bytes / 16; }

  // True when the pair was noted before; otherwise notes it and answers false.
  bool note_seen(TreeId tree, uint64_t field);

  // The leaf's offsets for the field, or nullptr. With `position`, the
  // lookup first tries the entry at that place in insertion order and leaves
  // there the place after the entry found: a scan that walks the leaves in
  // the order an earlier scan added them finds each one next to the last,
  // without a probe of the table.
  SharedFieldOffsets get(PageNo page, const PageTag& tag, uint64_t field, uint64_t* position = nullptr) const;

  struct Item {
    PageNo page;
    PageTag tag;
    FieldOffsets offsets;
  };
  // Adds every item for the field, then evicts the oldest entries while the
  // arrays exceed the budget.
  void insert(uint64_t field, std::vector<Item> items);

  uint64_t capacity() const { return capacity_; }
  uint64_t bytes_in_use() const;
  size_t entry_count() const;

 private:
  struct Key {
    PageNo page;
    PageTag tag;
    uint64_t field;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static uint64_t hash_of(const Key& k);
  struct Pair {
    TreeId tree;
    uint64_t field;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct PairHash {
    size_t operator()(const Pair& p) const;
  };

  const uint64_t capacity_;
  mutable std::mutex mu_;
  // The entries in insertion order, oldest first: the eviction queue
  // itself. An entry's place is its sequence number; the oldest one's is
  // first_place_.
  struct Entry {
    Key key;
    SharedFieldOffsets offsets;
    // The array's offsets, reachable without reading the array's owner.
    const uint16_t* data = nullptr;
    size_t size = 0;
  };
  // Asks for the memory of the entry after `place` (its shared array and
  // offsets), which a scan in insertion order reads next.
  void prefetch_after(uint64_t place) const;
  std::deque<Entry> entries_;
  uint64_t first_place_ = 0;
  // The index: open addressing with linear probing over a power of two of
  // slots at most half full, each holding an entry's place + 1 (0: free).
  std::vector<uint64_t> index_;
  const Entry& entry_at(uint64_t place) const { return entries_[size_t(place - first_place_)]; }
  // The index slot of a key, or none.
  std::optional<size_t> find_index(const Key& key) const;
  // Grows the index, where needed, so that one more entry fits without
  // growing it (the one step of an addition that allocates).
  void make_index_room();
  // Indexes an entry whose room make_index_room made; allocates nothing.
  void index_add(const Key& key, uint64_t place);
  void index_remove(size_t slot);
  void grow_index();
  uint64_t bytes_in_use_ = 0;
  std::unordered_set<Pair, PairHash> seen_;
};

}  // namespace tamsor

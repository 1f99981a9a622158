// The separator keys of an in-memory branch with their search summary.
//
// Keys live either in the index's own buffer (`keys` with end offsets) or,
// for a branch taken over from the file and not yet edited, still inside
// that stored branch page, read in place until the first key edit copies
// them out (own_keys).
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "format/node_search.h"
#include "format/page_buffers.h"

namespace tamsor {

class KeyIndex {
 public:
  std::vector<uint8_t> keys;      // every owned key back to back
  std::vector<uint64_t> ends;     // end offset of key i in `keys`
  std::vector<uint32_t> heads;    // one per key
  uint64_t prefix_len = 0;
  PageBytes page;                // the stored branch page, while its keys are read in place
  uint64_t page_key_bytes = 0;    // total key length in `page`

  // An index of exactly one owned key (a new root above a split).
  static KeyIndex build(ByteView key);

  size_t count() const { return heads.size(); }
  bool reads_page() const { return !page.empty(); }
  ByteView key(size_t i) const;
  ByteView prefix() const;
  // Total length of the keys, without their length fields.
  uint64_t key_bytes() const { return reads_page() ? page_key_bytes : keys.size(); }
  // The lower or upper bound of `key`; the writer's descent uses the upper.
  size_t search(ByteView key, SearchBound bound = SearchBound::Upper) const;

  // Copies the keys out of a held stored page, then lets the page go.
  void own_keys();

  // Edits keep the prefix and the heads exact; each owns the keys first.
  void insert_key(size_t index, ByteView key);
  void remove_key(size_t index);
  void append_keys(const KeyIndex& right);
  // Keys [from, to) as a new owned index.
  KeyIndex slice(size_t from, size_t to) const;

 private:
  void recompute_heads();
};

// The names the writers use for the branch key edits.
inline void branch_insert_key(KeyIndex& keys, size_t index, ByteView key) { keys.insert_key(index, key); }
inline void branch_remove_key(KeyIndex& keys, size_t index) { keys.remove_key(index); }
inline void branch_append_keys(KeyIndex& keys, const KeyIndex& right) { keys.append_keys(right); }

}  // namespace tamsor

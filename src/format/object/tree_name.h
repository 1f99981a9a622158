// The names the object layer gives its trees and keys. Tree names that begin
// with a NUL byte are the engine's:
//
//   "\0meta"                 the metadata tree (kMetaTreeName): the stored
//                            schema under "schema" and the counters below
//   "next/<collection id>"   key in "\0meta": the collection's next
//                            auto-increment number; absent means 1
//   "\0rec/<collection id>"  the collection's records by encoded primary key
//   "\0idx/<index id>"       the entries of one index
//
// Ids are written in decimal without sign or leading zeros. Since ids never
// change, a renamed collection keeps its trees and its counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tamsor {

inline constexpr std::string_view kRecordTreePrefix{"\0rec/", 5};
inline constexpr std::string_view kIndexTreePrefix{"\0idx/", 5};
inline constexpr std::string_view kCounterKeyPrefix{"next/", 5};

// A name built by tree_name: a five-byte prefix and up to 20 digits.
class TreeName {
 public:
  std::string_view view() const { return std::string_view(bytes_, size_); }
  ByteView bytes() const { return as_bytes(view()); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT: names are passed as views

 private:
  friend TreeName tree_name(std::string_view prefix, uint64_t id);
  char bytes_[32];
  size_t size_ = 0;
};

// The prefix followed by the decimal digits of the id.
TreeName tree_name(std::string_view prefix, uint64_t id);

inline TreeName record_tree_name(uint64_t collection_id) { return tree_name(kRecordTreePrefix, collection_id); }
inline TreeName index_tree_name(uint64_t index_id) { return tree_name(kIndexTreePrefix, index_id); }
inline TreeName counter_key(uint64_t collection_id) { return tree_name(kCounterKeyPrefix, collection_id); }

}  // namespace tamsor

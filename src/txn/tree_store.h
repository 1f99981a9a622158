// The read interface that both transactions offer to the object layer, the
// query executor and the integrity tools: operations on trees named by byte
// strings, which the catalog maps to tree descriptors. Names that begin with
// a NUL byte are the engine's own trees and are read like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "btree/cursor.h"
#include "common/bytes.h"
#include "common/error.h"

namespace tamsor {

// Called with a value's bytes, borrowed for the call.
using ValueVisitor = std::function<Status(ByteView)>;

// The whole-tree walk that scan gives: a cursor over every entry in key
// order, starting at the root; none for an absent or empty tree.
using TreeWalk = std::optional<Cursor>;

class TreeStore {
 public:
  virtual ~TreeStore() = default;

  // The value of `key` in the tree, or none.
  virtual Result<std::optional<std::vector<uint8_t>>> get(ByteView name, ByteView key) = 0;
  // Calls `visitor` with the value and returns true; false when the tree or
  // the key is absent. The visitor's error is returned.
  virtual Result<bool> visit(ByteView name, ByteView key, const ValueVisitor& visitor) = 0;
  // A cursor over the range; none when the tree is absent or empty.
  virtual Result<std::optional<Cursor>> range(ByteView name, KeyBound lower, KeyBound upper, bool reverse) = 0;
  // The tree's entry count; 0 when it is absent.
  virtual Result<uint64_t> count(ByteView name) = 0;
  virtual Result<TreeWalk> scan(ByteView name) = 0;
  // Error::Corrupted with the database's path.
  virtual Error corrupted(std::string message) const = 0;
  // Whether the value of "schema" in "\0meta" exists and equals `bytes`.
  virtual Result<bool> schema_equals(ByteView bytes) = 0;
};

// The engine's tree of metadata and its key for the stored schema.
inline constexpr std::string_view kMetaTreeName{"\0meta", 5};
inline constexpr std::string_view kSchemaKey = "schema";

// Tree names are 1 to max_key_length(page size) bytes long.
bool valid_tree_name(ByteView name, uint64_t page_size);
// "a tree name is 1 to {} bytes long and does not start with a NUL character"
Error tree_name_error(uint64_t page_size);

// Keys are at most max_key_length(page size) bytes long too; `limit` below is
// that most. The refusal of a longer key (Error::InvalidArgument), one text
// for each thing that made it.
// A tree write's key of `length` bytes: "a key is at most {limit} bytes long
// with this page size, not {length}".
Error key_too_long_error(size_t limit, size_t length);
// What an object makes: "an object of `{collection}` has a key or an indexed
// value too long for the file's keys, which are at most {limit} bytes" for an
// object's primary key or one of its index entries, and the same with "an
// indexed value" alone for an index entry that an index build makes of a
// stored object.
enum class LongKeySource : uint8_t { Object, IndexBuild };
Error key_too_long_error(LongKeySource source, std::string_view collection, size_t limit);

}  // namespace tamsor

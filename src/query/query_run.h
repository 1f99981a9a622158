// The state of one execution of a plan: the transaction it reads, the
// objects that links in its filter reached (read once per run), and the
// lookup through which it fetches the records that index entries name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "btree/cursor.h"
#include "common/bytes.h"
#include "common/error.h"
#include "format/object/schema.h"
#include "format/object/value.h"
#include "txn/tree_store.h"

namespace tamsor {

// Linked objects read in one run, keyed by the target collection and the
// encoded primary key; a miss is remembered too. Emptied whole when it is
// about to pass kMaxEntries.
class LinkCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  LinkCache();
  // The cached answer (an object or none) or nullptr when not cached.
  const std::optional<Value>* find(uint64_t collection_id, ByteView key) const;
  void add(uint64_t collection_id, ByteView key, std::optional<Value> object);
  size_t size() const { return map_.size(); }

 private:
  struct Hash {
    uint64_t seed;
    size_t operator()(const std::string& k) const;
  };
  using Map = std::unordered_map<std::string, std::optional<Value>, Hash>;
  static std::string make_key(uint64_t collection_id, ByteView key);
  Map map_;
  bool seeded_ = false;  // the seed is drawn when the first link is cached
};

// Called with a record's bytes (valid during the call) and the offset hint
// of the plan's cached field in it (kFieldOffsetUnknown when none).
using RecordVisitor = std::function<Status(ByteView record, uint16_t hint)>;

class QueryRun {
 public:
  explicit QueryRun(TreeStore& store) : store_(store) {}

  TreeStore& store() const { return store_; }
  LinkCache& links() { return links_; }

  // Hands the record that `primary_key` names to the visitor: the record at
  // hand when the caller has it, else the one read from the record tree.
  // A key that names no record is damage: "an index of `{}` names an object
  // that is not there".
  struct AtHand {
    ByteView record;
    uint16_t hint;
  };
  Status fetch_indexed_object(const Collection& collection, ByteView primary_key, std::optional<AtHand> at_hand,
                              const RecordVisitor& visitor);

  // Records fetched through the record tree so far (for tests).
  uint64_t fetches() const { return fetches_; }

 private:
  Result<bool> lookup_by_path(ByteView key, const RecordVisitor& visitor);

  enum class Lookup : uint8_t { NotStarted, OneLookupDone, Walk };
  struct Frame {
    NodeRef node;
    size_t child = 0;
  };

  TreeStore& store_;
  LinkCache links_;
  bool lookup_in_use_ = false;
  Lookup lookup_ = Lookup::NotStarted;
  // The walk: the record tree's cursor (for its store and tree), its root,
  // the leaf of the last lookup and the branches above it.
  std::optional<Cursor> walk_;
  NodeRef root_;
  NodeRef leaf_;
  std::vector<Frame> path_;
  uint64_t fetches_ = 0;
};

// The object of `collection` whose primary key is `key`, decoded whole; none
// when there is no such object.
Result<std::optional<Value>> fetch_linked_object(TreeStore& store, const Collection& collection,
                                                 std::string_view record_tree, const Value& key);

}  // namespace tamsor

/*
 * Finds records by key during one query run and remembers the objects that links reached. The
 * first fetch without a record at hand is a plain store visit; the second opens a scan to get the
 * tree's root, and later ones reuse the branch path and leaf of the lookup before, so neighbouring
 * keys cost little descent. That walk stays bound to the tree it was opened on, so the fetches of
 * one run must name the same collection. Reading a linked object is separate from LinkCache: the
 * caller joins the two.
 */
#include "query/query_run.h"

#include <cstring>
#include <format>

#include "btree/tree.h"
#include "common/random.h"
#include "format/object/key.h"
#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "schema/store_decode.h"

namespace tamsor {

namespace {

uint64_t random_seed() {
  uint8_t bytes[8] = {};
  // Without a random source the cache still works, only with a fixed seed.
  (void)fill_random(MutableByteView(bytes, sizeof bytes));
  uint64_t seed;
  std::memcpy(&seed, bytes, 8);
  return seed;
}

// Each step can be undone (a shift-xor or a multiplication by an odd number), so two different
// inputs never give the same output.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

// With no buckets and a fixed seed, a run that caches no link draws no random bytes.
LinkCache::LinkCache() : map_(0, Hash{0}) {}

size_t LinkCache::Hash::operator()(const std::string& k) const {
  uint64_t h = seed;
  size_t i = 0;
  for (; i + 8 <= k.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, k.data() + i, 8);
    h = mix(h ^ w);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, k.data() + i, k.size() - i);
  // The tail is padded with zeros, so "a" and "a" plus a zero byte give the same tail word; the
  // length in the top byte tells them apart.
  return size_t(mix(h ^ tail ^ (uint64_t(k.size()) << 56)));
}

// The id takes a fixed 8 bytes in front, so two different pairs of collection and key cannot run
// together into the same string.
std::string LinkCache::make_key(uint64_t collection_id, ByteView key) {
  std::string k(8 + key.size(), '\0');
  std::memcpy(k.data(), &collection_id, 8);
  if (!key.empty()) std::memcpy(k.data() + 8, key.data(), key.size());
  return k;
}

// The pointer leads into the map, and a later add may clear the map, so use the answer before
// adding again.
const std::optional<Value>* LinkCache::find(uint64_t collection_id, ByteView key) const {
  auto it = map_.find(make_key(collection_id, key));
  return it == map_.end() ? nullptr : &it->second;
}

void LinkCache::add(uint64_t collection_id, ByteView key, std::optional<Value> object) {
  if (!seeded_) {
    // The map may be replaced here only because it is still empty; entries hashed with the old
    // seed would be lost.
    map_ = Map(16, Hash{random_seed()});
    seeded_ = true;
  }
  if (map_.size() >= kMaxEntries) map_.clear();
  map_.insert_or_assign(make_key(collection_id, key), std::move(object));
}

Status QueryRun::fetch_indexed_object(const Collection& collection, ByteView primary_key,
                                      std::optional<AtHand> at_hand, const RecordVisitor& visitor) {
  if (at_hand) return visitor(at_hand->record, at_hand->hint);
  if (lookup_in_use_) return fail(Error::internal("a record lookup was entered again while it ran"));
  // The visitor runs inside the lookup, and a nested lookup would change path_ and leaf_ under it.
  // From here on errors are kept in `found` instead of returned, so that the flag is lowered on
  // the way out.
  lookup_in_use_ = true;
  ++fetches_;
  const TreeName tree = record_tree_name(collection.id);
  Result<bool> found = false;
  auto hand_on = [&](ByteView record) { return visitor(record, kFieldOffsetUnknown); };
  switch (lookup_) {
    case Lookup::NotStarted:
      lookup_ = Lookup::OneLookupDone;
      found = store_.visit(tree.bytes(), primary_key, hand_on);
      break;
    case Lookup::OneLookupDone: {
      auto walk = store_.scan(tree.bytes());
      if (!walk) {
        found = fail(std::move(walk).error());
        break;
      }
      walk_ = std::move(*walk);
      root_ = walk_ ? walk_->top_node() : NodeRef();
      leaf_ = NodeRef();
      path_.clear();
      found = lookup_by_path(primary_key, visitor);
      // This tests that the lookup succeeded, not that it found the key. After an error the state
      // stays at OneLookupDone, and the next fetch opens a new scan.
      if (found) {
        lookup_ = Lookup::Walk;
      } else {
        walk_.reset();
        root_ = NodeRef();
        path_.clear();
      }
      break;
    }
    case Lookup::Walk: found = lookup_by_path(primary_key, visitor); break;
  }
  lookup_in_use_ = false;
  if (!found) return fail(std::move(found).error());
  if (!*found)
    return fail(store_.corrupted(std::format("an index of `{}` names an object that is not there", collection.name)));
  return {};
}

// Each frame records which child the last descent took. With frames root/2 and branch/5, a key
// that searches to 2 in the root but 7 in the branch keeps one frame and descends again from the
// branch. When all frames still match, the last leaf is searched directly.
Result<bool> QueryRun::lookup_by_path(ByteView key, const RecordVisitor& visitor) {
  if (root_.empty() || !walk_) return false;
  // Climb: keep the frames whose child interval holds the key.
  size_t kept = 0;
  while (kept < path_.size() && path_[kept].node.search(key, SearchBound::Upper) == path_[kept].child) ++kept;
  NodeRef node;
  if (kept < path_.size()) {
    // Copied before the resize, which drops this frame; the descent pushes it again with its new
    // child.
    node = path_[kept].node;
    path_.resize(kept);
  } else if (!leaf_.empty()) {
    node = leaf_;
  } else {
    node = root_;
  }
  // Descend.
  const NodeStore& nodes = walk_->node_store();
  const TreeId tree = walk_->tree_id();
  while (!node.is_leaf()) {
    size_t i = node.search(key, SearchBound::Upper);
    TAMSOR_ASSIGN_OR_RETURN(NodeRef child, node_child(nodes, node, tree, i));
    path_.push_back(Frame{std::move(node), i});
    node = std::move(child);
  }
  leaf_ = node;
  size_t i = node.search(key, SearchBound::Lower);
  // The lower bound is only the first key not below the wanted one, or the count when all are
  // smaller, so equality must still be checked.
  if (i >= node.count() || !keys_equal(node.key(i), key)) return false;
  if (auto e = node.inline_entry(i)) {
    TAMSOR_TRY(visitor(e->second, kFieldOffsetUnknown));
    return true;
  }
  TAMSOR_ASSIGN_OR_RETURN(LeafEntryView entry, node.entry(i));
  if (!entry.value.overflow) {
    TAMSOR_TRY(visitor(entry.value.bytes, kFieldOffsetUnknown));
    return true;
  }
  // The assembled value lives in this local vector, so the visitor must not keep the bytes after
  // it returns.
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> whole, read_overflow(*nodes.pager, entry.value.ref, tree));
  TAMSOR_TRY(visitor(whole, kFieldOffsetUnknown));
  return true;
}

Result<std::optional<Value>> fetch_linked_object(TreeStore& store, const Collection& collection,
                                                 std::string_view record_tree, const Value& key) {
  std::vector<uint8_t> encoded;
  TAMSOR_TRY(encode_primary_key(collection, key, encoded));
  std::optional<Value> out;
  auto visitor = [&](ByteView record) -> Status {
    auto object = decode_object(record, collection.fields);
    if (!object) return fail(object_error(store, collection.name, object.error()));
    out = Value::object(std::move(*object));
    return {};
  };
  // The visitor is not called for a missing key, which leaves `out` empty; that is how a miss is
  // told from an error.
  TAMSOR_TRY(store.visit(as_bytes(record_tree), encoded, visitor));
  return out;
}

}  // namespace tamsor

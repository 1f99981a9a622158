/*
 * Checks a snapshot's stored objects by working out what each record implies and looking that up.
 * The schema comes from the same snapshot, so collections, records, indexes and counters belong to
 * one commit. For each collection, one pass over the record tree verifies the keys, looks up the
 * index entries and gathers two tallies: the entries per index and the largest integer key. The
 * tallies are judged after the pass, against the index trees' own counts and the auto-increment
 * counter. Faults go to the shared report, and a fault in one collection does not keep the next
 * from being checked.
 */
#include "tools/check_objects.h"

#include <cstring>
#include <format>

#include "format/object/counter.h"
#include "format/object/key.h"
#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "schema/index_entries.h"
#include "txn/read_txn.h"

namespace tamsor {

namespace {

constexpr std::string_view kMetaLabel = kMetaTreeName;

// The empty test comes before memcmp because an empty view may hold a null pointer, which memcmp
// must not be given even for zero bytes.
bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

class ObjectChecker {
 public:
  ObjectChecker(ReadTxn& snapshot, CheckReport& report) : txn_(snapshot), report_(report) {}

  void run() {
    auto stored = txn_.get(as_bytes(kMetaTreeName), as_bytes(kSchemaKey));
    if (!stored) {
      report_.add_problem(kMetaLabel, std::format("its schema: {}", stored.error().text()));
      return;
    }
    // Without a stored schema there are no collections to go through, which is not a fault.
    if (!*stored) return;
    auto schema = Schema::decode(**stored);
    if (!schema) {
      const SchemaDecodeError& e = schema.error();
      report_.add_problem(
          kMetaLabel,
          std::format("its schema: {}",
                      e.unsupported_format() ? "it is in an object format this build does not read" : e.message));
      return;
    }
    for (const Collection& collection : schema->collections) check_collection(collection);
  }

 private:
  void problem(const Collection& c, std::string message) { report_.add_problem(c.name, message); }

  void check_collection(const Collection& c) {
    std::vector<uint64_t> index_counts(c.indexes.size(), 0);
    bool any_int_key = false;
    int64_t largest_key = 0;
    auto cursor = txn_.range(record_tree_name(c.id).bytes(), KeyBound::unbounded(), KeyBound::unbounded(), false);
    if (!cursor) {
      problem(c, cursor.error().text());
      return;
    }
    const Field* key_field = c.key_field();
    std::vector<IndexEntry> entries;
    std::vector<uint8_t> encoded;
    // The index counts are compared only with what the objects of a whole
    // read give: a read that stopped halfway would invent missing entries.
    bool read_whole = true;
    while (*cursor) {
      auto item = (*cursor)->next();
      if (!item) {
        problem(c, item.error().text());
        read_whole = false;
        break;
      }
      if (!*item) break;
      // Counted before decoding, so a record that fails to decode is still among the objects
      // checked.
      ++report_.objects_checked;
      const auto& [key, value] = **item;
      auto object = decode_object(value, c.fields);
      if (!object) {
        problem(c, std::format("an object's record: {}", object.error()));
        continue;
      }
      // Stays false unless the key field is found, encodes, and gives exactly the bytes the record
      // is stored under. A failure at any of these steps ends in the one problem below.
      bool own_key = false;
      if (key_field) {
        FieldSearch found = object_find_field(*object, key_field->name);
        if (found.found) {
          const Value& v = (*object)[found.index].value;
          encoded.clear();
          own_key = encode_key(v, encoded).has_value() && same_bytes(encoded, key);
          if (v.is(ValueKind::Int)) {
            int64_t k = v.as_int();
            // any_int_key tells whether largest_key holds a real key yet, so a first key of -5
            // replaces the initial 0.
            if (!any_int_key || k > largest_key) largest_key = k;
            any_int_key = true;
          }
        }
      }
      if (!own_key) problem(c, "an object is stored under another key than its own");
      for (size_t i = 0; i < c.indexes.size(); ++i)
        check_index_entries(c, c.indexes[i], *object, key, entries, index_counts[i]);
    }
    // The lookups made per object find missing or wrong entries; comparing totals finds surplus
    // ones. If the objects give 10 entries, all of them found, and the index holds 11, one entry
    // belongs to no object.
    for (size_t i = 0; i < c.indexes.size(); ++i) {
      const Index& index = c.indexes[i];
      auto count = txn_.count(index_tree_name(index.id).bytes());
      if (!count) {
        problem(c, count.error().text());
      } else if (read_whole && *count != index_counts[i]) {
        problem(
            c, std::format("index {} holds {} entries where its objects give {}", index.id, *count, index_counts[i]));
      }
    }
    if (c.auto_increment) check_counter(c, any_int_key, largest_key);
  }

  void check_index_entries(const Collection& c, const Index& index, const ObjectEntries& object, ByteView key,
                           std::vector<IndexEntry>& entries, uint64_t& counter) {
    entries.clear();
    auto given = index_entries_of_object(c, index, object, key, entries);
    if (!given) {
      problem(c, given.error().text());
      return;
    }
    counter += entries.size();
    const TreeName tree = index_tree_name(index.id);
    for (const IndexEntry& entry : entries) {
      auto stored = txn_.get(tree.bytes(), entry.key);
      if (!stored) {
        problem(c, stored.error().text());
      } else if (!*stored) {
        problem(c, std::format("index {} lacks an entry one of its objects gives it", index.id));
      } else if (!same_bytes(**stored, entry.value)) {
        problem(c, std::format("index {} names another object for one of its entries", index.id));
      }
    }
  }

  void check_counter(const Collection& c, bool any_int_key, int64_t largest_key) {
    auto stored = txn_.get(as_bytes(kMetaTreeName), counter_key(c.id).bytes());
    if (!stored) {
      problem(c, stored.error().text());
      return;
    }
    uint64_t counter = kAbsentAutoIncrementCounter;
    if (*stored) {
      auto decoded = decode_auto_increment_counter(**stored);
      if (!decoded) {
        problem(c, "its auto-increment counter is not 8 bytes long");
        return;
      }
      counter = *decoded;
    }
    // The counter has to lie above the largest integer key: with a largest key of 7, a counter of
    // 7 is a problem and 8 is not. A counter with its top bit set turns negative here and is not
    // compared.
    const int64_t signed_counter = int64_t(counter);
    if (any_int_key && signed_counter >= 0 && signed_counter <= largest_key) {
      problem(c, std::format("its auto-increment counter, {}, would give a key already used", counter));
    }
  }

  ReadTxn& txn_;
  CheckReport& report_;
};

}  // namespace

void check_objects(ReadTxn& snapshot, CheckReport& report) { ObjectChecker(snapshot, report).run(); }

}  // namespace tamsor

/*
 * Fills a new index from the records a collection already holds. Records are read in batches:
 * read_batch decodes a batch and collects its entries, and its cursor is gone before build_index
 * writes them to the index tree. The last record key of a batch is where the next one resumes. An
 * error ends the build but leaves the entries already put in the transaction.
 */
#include "schema/build_index.h"

#include <algorithm>
#include <format>

#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "schema/index_entries.h"
#include "schema/store_decode.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

// last_key is meaningful only when records is above zero.
struct Batch {
  std::vector<IndexEntry> entries;
  std::vector<uint8_t> last_key;
  size_t records = 0;
};

// Reads up to kIndexBuildBatch records after `after` (from the start when
// none) and computes their entries.
Result<Batch> read_batch(WriteTxn& txn, const Collection& collection, const Index& index,
                         std::string_view record_tree, const std::optional<std::vector<uint8_t>>& after) {
  Batch batch;
  // The bound excludes the last key already read, so no record is indexed twice.
  KeyBound lower = after ? KeyBound::excluded(*after) : KeyBound::unbounded();
  TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor,
                          txn.range(as_bytes(record_tree), std::move(lower), KeyBound::unbounded(), false));
  if (!cursor) return batch;
  while (batch.records < kIndexBuildBatch) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor::Item> item, cursor->next());
    if (!item) break;
    auto object = decode_object(item->value, collection.fields);
    if (!object) return fail(object_error(txn, collection.name, object.error()));
    TAMSOR_TRY(index_entries_of_object(collection, index, *object, item->key, batch.entries));
    // The key is moved out only after the entries were computed from it.
    batch.last_key = std::move(item->key);
    ++batch.records;
  }
  return batch;
}

}  // namespace

Status build_index(WriteTxn& txn, std::span<const Collection> collections, uint64_t collection_id,
                   const Index& index) {
  auto found = std::ranges::find(collections, collection_id, &Collection::id);
  if (found == collections.end()) return fail(Error::internal("an index to build on a collection the schema lacks"));
  const Collection& collection = *found;
  const TreeName record_tree = record_tree_name(collection.id);
  const TreeName index_tree = index_tree_name(index.id);
  const size_t longest = txn.key_limit();
  const Field* field = collection.field_by_id(index.field_id);
  // The name serves only the duplicate error and stays empty if the field is not found.
  const std::string_view field_name = field ? std::string_view(field->name) : std::string_view();

  std::optional<std::vector<uint8_t>> after;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(Batch batch, read_batch(txn, collection, index, record_tree, after));
    for (const IndexEntry& entry : batch.entries) {
      if (entry.key.size() > longest) {
        return fail(key_too_long_error(LongKeySource::IndexBuild, collection.name, longest));
      }
      if (index.unique) {
        // The check must come before the put, or an entry would find itself. As entries are put
        // one by one, it also catches two equal values within one batch.
        TAMSOR_ASSIGN_OR_RETURN(bool held,
                                txn.visit(index_tree.bytes(), entry.key, [](ByteView) -> Status { return {}; }));
        if (held) {
          return fail(Error::duplicate_key(std::format(
              "two objects of `{}` hold the same value of `{}`, which the new unique index does not allow",
              collection.name, field_name)));
        }
      }
      TAMSOR_TRY(txn.put(index_tree.bytes(), entry.key, entry.value));
    }
    // A short batch means the tree is exhausted. When the record count is an exact multiple of the
    // batch size, one more, empty read ends the loop. Records are counted, not entries, since the
    // two numbers need not agree.
    if (batch.records < kIndexBuildBatch) return {};
    after = std::move(batch.last_key);
  }
}

}  // namespace tamsor

/*
 * Runs the format layer's decoders on bytes read from the store and turns each decoding failure
 * into the store's corruption error, naming the index or collection concerned. Errors of the
 * cursor itself pass through unchanged.
 */
#include "schema/store_decode.h"

#include <format>

namespace tamsor {

Result<IndexKeyParts> split_index_key(const TreeStore& store, const Index& index, ByteView key,
                                      ByteView entry_value) {
  auto parts = split_index_entry(key, index.unique, entry_value);
  if (!parts) return fail(store.corrupted(std::format("an entry of index {}: {}", index.id, parts.error())));
  return *parts;
}

Result<std::optional<Value>> next_primary_key(Cursor& cursor, const Collection& collection, const TreeStore& store) {
  TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor::Item> item, cursor.next());
  // An empty optional inside a successful result marks the end, so a caller must test the result
  // first and the optional second.
  if (!item) return std::optional<Value>();
  // Any value that decodes is handed back as it is; only damage of the
  // key's bytes is reported.
  auto key = decode_key(item->key);
  if (!key) {
    return fail(store.corrupted(std::format("a primary key of `{}` does not decode", collection.name)));
  }
  return std::optional<Value>(std::move(*key));
}

Error object_error(const TreeStore& store, std::string_view collection, std::string_view message) {
  return store.corrupted(std::format("an object of `{}`: {}", collection, message));
}

Status decode_object_into(const Collection& collection, const std::vector<uint64_t>* field_order, ByteView record,
                          const TreeStore& store, ObjectEntries& object) {
  auto entries = field_order ? decode_object_ordered(record, collection.fields, *field_order)
                             : decode_object(record, collection.fields);
  if (!entries) return fail(object_error(store, collection.name, entries.error()));
  // Assigned only once the decode has succeeded, so a damaged record leaves the caller's earlier
  // entries in place.
  object = std::move(*entries);
  return {};
}

}  // namespace tamsor

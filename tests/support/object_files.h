// Objects in test files, written and read the way the object layer lays
// them out: the record under its encoded primary key in "\0rec/<id>", an
// entry per index in "\0idx/<id>". Writing does not look at what is stored
// already and draws no counters: it fills files for the schema tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/object/key.h"
#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "format/object/value_writer.h"
#include "format/object/varint.h"
#include "schema/index_entries.h"
#include "schema/opened_schema.h"
#include "schema/store_decode.h"
#include "txn/write_txn.h"

namespace tamsor::testing {

inline Value object_of(std::vector<std::pair<std::string, Value>> entries) {
  ObjectEntries out;
  for (auto& [name, value] : entries) object_set_field(out, std::move(name), std::move(value));
  return Value::object(std::move(out));
}

inline Status put_object(WriteTxn& txn, const Schema& schema, std::string_view name, const Value& object) {
  TAMSOR_ASSIGN_OR_RETURN(const Collection* c, named_collection(schema, name));
  std::vector<const Value*> values;
  for (const Field& f : c->fields) values.push_back(object_get_field(object.as_object(), f.name));
  std::vector<uint8_t> record;
  append_varint(record, c->fields.size());
  auto written = write_record_fields(c->fields, values, LinkLookup::of(schema), record);
  if (!written) return fail(Error::invalid_argument(written.error()));
  splice_varint(record, 0, 1, *written, c->fields.size());
  const Value* key = object_get_field(object.as_object(), c->key_field()->name);
  std::vector<uint8_t> pk;
  TAMSOR_TRY(encode_primary_key(*c, key ? *key : Value(), pk));
  TAMSOR_TRY(txn.put(record_tree_name(c->id).bytes(), pk, record));
  for (const Index& index : c->indexes) {
    std::vector<IndexEntry> entries;
    TAMSOR_TRY(index_entries_of_object(*c, index, object.as_object(), pk, entries));
    for (const IndexEntry& e : entries) TAMSOR_TRY(txn.put(index_tree_name(index.id).bytes(), e.key, e.value));
  }
  return {};
}

inline Result<std::optional<Value>> get_object(TreeStore& store, const Schema& schema, std::string_view name,
                                               const Value& key) {
  TAMSOR_ASSIGN_OR_RETURN(const Collection* c, named_collection(schema, name));
  std::vector<uint8_t> pk;
  TAMSOR_TRY(encode_primary_key(*c, key, pk));
  TAMSOR_ASSIGN_OR_RETURN(auto record, store.get(record_tree_name(c->id).bytes(), pk));
  if (!record) return std::optional<Value>();
  auto entries = decode_object(*record, c->fields);
  if (!entries) return fail(object_error(store, c->name, entries.error()));
  return std::optional<Value>(Value::object(std::move(*entries)));
}

// Every entry of the named trees, to compare a file before and after.
using TreeContents = std::map<std::string, std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>>;

inline Result<TreeContents> tree_contents(TreeStore& store, const std::vector<std::string>& names) {
  TreeContents out;
  for (const std::string& name : names) {
    auto& entries = out[name];
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor, store.scan(as_bytes(name)));
    while (cursor) {
      TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor::Item> item, cursor->next());
      if (!item) break;
      entries.emplace_back(std::move(item->key), std::move(item->value));
    }
  }
  return out;
}

// The names of every tree of a schema, with "\0meta".
inline std::vector<std::string> schema_trees(const Schema& schema) {
  std::vector<std::string> names = {std::string(kMetaTreeName)};
  for (const Collection& c : schema.collections) {
    names.push_back(record_tree_name(c.id).str());
    for (const Index& index : c.indexes) names.push_back(index_tree_name(index.id).str());
  }
  return names;
}

}  // namespace tamsor::testing

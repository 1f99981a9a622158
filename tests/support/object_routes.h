// The collections and the short calls of the tests that run every object
// route: a collection keyed by a string with a unique field and an indexed
// list, one with an auto-increment key, and one of scalars only, which the
// flat route of insert_objects takes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/object_db.h"

namespace tamsor::testing {

inline CollectionDecl keyed_collection() {
  return collection("keyed",
                    {required("name", t_string()), required("u", t_string()),
                     defaulted("tags", t_list(t_string()), Value::list(ValueList{})), required("n", t_int())},
                    "name", {index_on("u", true), index_on("tags")});
}
inline CollectionDecl counted_collection() {
  return collection("counted",
                    {optional("u", t_string()), defaulted("tags", t_list(t_string()), Value::list(ValueList{}))}, "",
                    {index_on("u", true), index_on("tags")});
}
inline CollectionDecl flat_collection() {
  return collection("flat", {required("k", t_string()), required("u", t_int()), required("n", t_int())}, "k",
                    {index_on("u", true), index_on("n")});
}
inline SchemaDecl route_schema(uint64_t version = 1) {
  return schema_decl(version, {keyed_collection(), counted_collection(), flat_collection()});
}

// A class's shape: its stored field names in the class's order.
inline LayoutShape shape_of(uint64_t serial, std::vector<std::string> names) {
  LayoutShape out;
  out.serial = serial;
  for (std::string& n : names) out.fields.push_back(LayoutShapeField{std::move(n), nullptr});
  return out;
}

template <typename T>
Status status_of(const Result<T>& r) {
  return r ? Status() : fail(r.error());
}

// The collection as every object route reaches it.
inline CollectionContext context_of(WriteTxn& txn, std::string_view name) {
  auto ref = find_collection(txn, name);
  EXPECT_TRUE(ref) << ref.error().text();
  return collection_context(txn, *ref);
}

}  // namespace tamsor::testing

// A database file with a query schema for the executor tests: the schema is
// built by hand, objects are written the way the object layer lays them out
// (record and index entries), and queries are built as filter trees.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/open_file.h"
#include "format/object/test_schemas.h"
#include "query/bound_query.h"
#include "query/find.h"
#include "support/object_files.h"
#include "support/test_paths.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor::testing {

using K = FieldType::Kind;

inline Filter test_of(Operator op, FieldPath path, std::vector<Value> operands = {}) {
  // Reserved up front, so that no operand is moved again while the vector
  // grows (at -O3, GCC took the moved-from operands on that path for
  // uninitialised values).
  std::vector<TestOperand> ops;
  ops.reserve(operands.size());
  for (Value& v : operands) ops.push_back(TestOperand::literal(std::move(v)));
  return Filter::test(op, std::move(path), std::move(ops));
}

// Filters are moved into the list (an initializer list would copy them).
template <typename... F>
std::vector<Filter> filters(F&&... f) {
  std::vector<Filter> v;
  (v.push_back(std::forward<F>(f)), ...);
  return v;
}

template <typename... F>
Filter and_of(F&&... f) {
  return Filter::make_and(filters(std::forward<F>(f)...));
}
template <typename... F>
Filter or_of(F&&... f) {
  return Filter::make_or(filters(std::forward<F>(f)...));
}

inline BoundQuery bound(std::optional<Filter> filter, std::vector<SortKey> sort = {}, uint64_t offset = 0,
                        std::optional<uint64_t> limit = std::nullopt,
                        std::optional<std::vector<Value>> params = std::nullopt) {
  Query q;
  q.filter = std::move(filter);
  q.sort_keys = std::move(sort);
  q.offset = offset;
  q.limit = limit;
  return BoundQuery{QuerySource::of(std::move(q)), std::move(params)};
}

class QueryDatabase {
 public:
  explicit QueryDatabase(Schema schema, uint32_t page_size = 4096) : schema_(std::move(schema)) {
    OpenOptions options;
    options.page_size = page_size;
    auto r = open_database_file(dir_.file("db"), options);
    EXPECT_TRUE(r) << r.error().text();
    if (r) instance_ = *r;
  }

  const Schema& schema() const { return schema_; }
  const Collection& collection(std::string_view name) const { return **named_collection(schema_, name); }
  const std::shared_ptr<Instance>& instance() const { return instance_; }

  // Writes the objects in one commit.
  void put(std::string_view collection, const std::vector<Value>& objects) {
    auto txn = WriteTxn::begin(instance_);
    ASSERT_TRUE(txn) << txn.error().text();
    for (const Value& o : objects) ASSERT_TRUE(put_object(**txn, schema_, collection, o));
    auto committed = WriteTxn::commit(std::move(*txn));
    ASSERT_TRUE(committed) << committed.error().text();
  }

  std::unique_ptr<ReadTxn> read() {
    auto r = ReadTxn::begin(instance_);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : nullptr;
  }

  // The primary keys (ints) of what find gives, in order.
  Result<std::vector<int64_t>> find_ids(TreeStore& store, std::string_view name, const BoundQuery& q) {
    const Collection& c = collection(name);
    RecordList list;
    TAMSOR_TRY(find_objects(store, schema_, c, q, list));
    std::vector<int64_t> ids;
    for (size_t i = 0; i < list.size(); ++i) {
      auto found = find_record_field(list.record(i), c.primary_key_field);
      EXPECT_TRUE(found && *found);
      ids.push_back(found && *found ? (*found)->int_value : -1);
    }
    return ids;
  }
  Result<std::vector<int64_t>> find_ids(std::string_view name, const BoundQuery& q) {
    auto txn = read();
    return find_ids(*txn, name, q);
  }
  Result<uint64_t> count(std::string_view name, const BoundQuery& q) {
    auto txn = read();
    return count_objects(*txn, schema_, collection(name), q);
  }

 private:
  ScratchDir dir_;
  Schema schema_;
  std::shared_ptr<Instance> instance_;
};

inline Collection collection_of(std::string name, uint64_t id, std::vector<Field> fields, std::vector<Index> indexes,
                                uint64_t key_field = 1) {
  Collection c;
  c.name = std::move(name);
  c.id = id;
  c.fields = std::move(fields);
  c.next_field_id = c.fields.empty() ? 1 : c.fields.back().id + 1;
  c.indexes = std::move(indexes);
  c.primary_key_field = key_field;
  return c;
}

}  // namespace tamsor::testing

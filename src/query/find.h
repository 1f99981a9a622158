// Find and count: the read road of a query. find_objects answers an
// equality on the primary key or on a unique field by a direct lookup and
// plans every other query; the runners scan the plan's access, test each
// encoded record, sort when the access does not give the result order, and
// apply OFFSET and LIMIT to the matching objects. Records are never decoded
// here: the caller receives them as bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/schema.h"
#include "query/bound_query.h"
#include "query/plan.h"
#include "txn/tree_store.h"

namespace tamsor {

struct OpenedSchema;

// The records a find gives, one after another in result order.
struct RecordList {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> ends;  // the end offset of each record in `bytes`

  size_t size() const { return ends.size(); }
  ByteView record(size_t i) const {
    const uint64_t start = i == 0 ? 0 : ends[i - 1];
    return ByteView(bytes).subspan(start, ends[i] - start);
  }
  void append(ByteView record) {
    bytes.insert(bytes.end(), record.begin(), record.end());
    ends.push_back(bytes.size());
  }
};

// Receives each result's record (valid during the call); its first error
// ends the run.
using ObjectSink = std::function<Status(ByteView record)>;

// Appends the records of the objects the query matches, in result order,
// after OFFSET and up to LIMIT. On an error the list may hold some records.
Status find_objects(TreeStore& store, const Schema& schema, const Collection& collection, const BoundQuery& query,
                    RecordList& list);

Status run_query_plan(TreeStore& store, const Plan& plan, const ObjectSink& sink);

// The number of objects the query matches, after OFFSET and up to LIMIT.
Result<uint64_t> count_objects(TreeStore& store, const Schema& schema, const Collection& collection,
                               const BoundQuery& query);
// The same for a collection named by its position in an opened schema.
Result<uint64_t> count_objects(TreeStore& store, const OpenedSchema& schema, size_t collection_position,
                               const BoundQuery& query);
Status find_objects(TreeStore& store, const OpenedSchema& schema, size_t collection_position, const BoundQuery& query,
                    RecordList& list);

Result<uint64_t> run_count_plan(TreeStore& store, const Plan& plan);

}  // namespace tamsor

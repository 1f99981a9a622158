// Reads of at most one object by an exact key, without a query plan or a
// cursor: by primary key (the binding's get, and the query front door's
// shortcut for an equality test on the key field) and by the value of a
// unique index. The stored record is handed to the caller's visitor as it
// is; none of these decodes it. The key is built on the stack when it is
// short, so a read allocates nothing of its own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/schema.h"
#include "format/object/tree_name.h"
#include "format/object/value.h"
#include "txn/tree_store.h"

namespace tamsor {

// What get hands a found record to: the record's bytes appended to `bytes`,
// and the buffer's new length appended to `ends`. After one read `ends`
// holds one offset when the object exists and none when it does not.
struct RecordSink {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> ends;
};

// The key value must have the key field's kind (Int, String or Bytes), else
// Error::InvalidArgument "{} is not a primary key of `{}`". Success means
// the read was done, whether or not the object was there.
Status get_by_primary_key(TreeStore& store, const Collection& collection, std::string_view record_tree,
                          const Value& key, RecordSink& sink);
Status find_by_primary_key(TreeStore& store, const Collection& collection, const Value& key,
                           const TreeName& record_tree, const ValueVisitor& visitor);

// Visits the record of the object whose unique `index` holds `value`; an
// entry that names a missing record is damage of the file. A list or an
// object has no key: Error::Internal.
Status find_by_unique_index(const Value& value, TreeStore& store, const Index& index, std::string_view record_tree,
                            const ValueVisitor& visitor, const Collection& collection);

}  // namespace tamsor

// Updating a stored object in place and deleting one, with its index
// entries kept right. The stored record is found once: the tree hands its
// bytes to a callback during the same descent that rewrites or removes it,
// and the callback computes the old index keys from them. Both run through
// WriteTxn::run_operation: a refused update or delete leaves the
// transaction as it was, and any other failure leaves it able only to end.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "format/object/value.h"
#include "schema/layout_binding.h"
#include "schema/object_store.h"

namespace tamsor {

// One change of an update: a field by its stored name and its new value
// (null clears an optional field).
using FieldChange = std::pair<std::string, Value>;

// Changes fields of the object with the key; whether it was there. A change
// of the key field to another value is refused before anything is written.
Result<bool> update_object(const CollectionContext& context, const Value& key, std::vector<FieldChange> changes);
// The same for the changes of a class's object: the class is bound to the
// collection first (bind_class), so that a class that does not match
// changes nothing.
Result<bool> update_object(const CollectionContext& context, const LayoutShape& layout, const Value& key,
                           std::vector<FieldChange> changes);

// Deletes the object with the key and every index entry it had; whether it
// was there.
Result<bool> delete_object_by_key(const CollectionContext& context, const Value& key);

// The update of a class's object and the delete for a caller that names its
// collection: the lookup is part of the operation (run_on_collection).
Result<bool> update_object(WriteTxn& txn, std::string_view collection, const LayoutShape& layout, const Value& key,
                           std::vector<FieldChange> changes);
Result<bool> delete_object_by_key(WriteTxn& txn, std::string_view collection, const Value& key);

}  // namespace tamsor

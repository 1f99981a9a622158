// Binding a class layout to a collection: the class's fields must be
// exactly the collection's at every level (embedded objects facing embedded
// objects), and the declared defaults must hold for their fields. The
// binding's field plan brings the class's values into the collection's field
// order. Bindings are cached in the opened schema by (layout serial,
// collection position): two layouts of one class, even with their fields in
// another order, never share a binding.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "format/object/schema.h"
#include "format/object/value_writer.h"
#include "schema/layout_binding.h"
#include "schema/opened_schema.h"

namespace tamsor {

class ReadTxn;
class WriteTxn;

// The cached binding of the layout for the collection at `position`, or a
// new one, checked, built and cached. A layout that does not match is
// Error::InvalidArgument "the class does not match the collection `{}` the
// database holds: {}", and nothing is cached for it. `path` is the file's,
// kept in the binding for the errors of decoding its records.
Result<std::shared_ptr<const LayoutBinding>> bind_layout(const OpenedSchema& schema, size_t position,
                                                         const LayoutShape& layout, std::string_view path);
Result<std::shared_ptr<const LayoutBinding>> bind_layout(ReadTxn& txn, const OpenedSchema& schema, size_t position,
                                                         const LayoutShape& layout);
Result<std::shared_ptr<const LayoutBinding>> bind_layout(WriteTxn& txn, const OpenedSchema& schema, size_t position,
                                                         const LayoutShape& layout);

// The check and plan of one level: the class's fields against a field list
// of the schema (a collection's or an embedded object's), `name` being the
// collection's name or the dotted path of the embedded object.
std::expected<std::vector<FieldPlan>, std::string> match_class_to_fields(
    std::span<const LayoutShapeField> class_fields, std::span<const Field> fields, const LinkLookup& links,
    std::string_view name);

}  // namespace tamsor

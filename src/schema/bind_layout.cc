/*
 * Checks a class layout against a collection and turns the match into a reusable binding.
 * bind_layout asks the schema's cache first; on a miss match_class_to_fields compares the fields
 * level by level, calling itself for embedded objects, and the finished plan is stored for the
 * next caller. The overloads taking a transaction only supply the database path.
 */
#include "schema/bind_layout.h"

#include <format>

#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {

std::expected<std::vector<FieldPlan>, std::string> match_class_to_fields(
    std::span<const LayoutShapeField> class_fields, std::span<const Field> fields, const LinkLookup& links,
    std::string_view name) {
  // Together with the search in the loop below, this makes the match two-way: neither side may
  // have a name the other lacks.
  for (const LayoutShapeField& c : class_fields) {
    if (find_field(fields, c.name) == nullptr)
      return std::unexpected(std::format("the class has a field `{}` that `{}` does not", c.name, name));
  }
  std::vector<FieldPlan> plan;
  plan.reserve(fields.size());
  for (const Field& f : fields) {
    size_t position = 0;
    while (position < class_fields.size() && class_fields[position].name != f.name) ++position;
    if (position == class_fields.size())
      return std::unexpected(std::format("`{}` has a field `{}` that the class does not", name, f.name));
    const LayoutShapeField& c = class_fields[position];
    // The dotted path becomes `name` one level down, so an error deep inside reads like
    // "`users.address` has a field `zip` that the class does not".
    const std::string path = std::format("{}.{}", name, f.name);
    FieldPlan entry;
    if (c.nested) {
      if (!f.type.is(FieldType::Kind::Object))
        return std::unexpected(std::format("`{}` is not an embedded object", path));
      auto nested = match_class_to_fields(*c.nested, f.type.fields(), links, path);
      if (!nested) return std::unexpected(std::move(nested).error());
      entry.nested_plan = std::make_shared<const std::vector<FieldPlan>>(std::move(*nested));
    } else if (f.type.is(FieldType::Kind::Object)) {
      return std::unexpected(std::format("`{}` is an embedded object, which the class does not read as one", path));
    }
    // The default is encoded once here, so one that does not fit its field is refused at binding
    // rather than at a later write.
    if (f.default_value) {
      std::vector<uint8_t> bytes;
      if (auto r = write_field_value(*f.default_value, f.type, links, bytes); !r)
        return std::unexpected(std::format("the default of `{}` holds {}", path, r.error()));
      entry.default_value = std::move(bytes);
    }
    entry.field_id = f.id;
    // The plan is in collection order and points back into the class. For class fields (b, a) and
    // collection fields (a, b), the positions are 1, 0.
    entry.value_position = position;
    entry.optional = f.optional;
    plan.push_back(std::move(entry));
  }
  return plan;
}

Result<std::shared_ptr<const LayoutBinding>> bind_layout(const OpenedSchema& schema, size_t position,
                                                         const LayoutShape& layout, std::string_view path) {
  // The cache key leaves out `path`, so a cached binding keeps the path of the call that built it.
  if (auto cached = schema.layouts.find(layout.serial, position)) return cached;
  const Collection& collection = schema.collection(position);
  auto plan = match_class_to_fields(layout.fields, collection.fields, schema.link_lookup(), collection.name);
  if (!plan) {
    return fail(Error::invalid_argument(std::format(
        "the class does not match the collection `{}` the database holds: {}", collection.name, plan.error())));
  }
  auto binding = std::make_shared<LayoutBinding>();
  for (size_t i = 0; i < collection.fields.size(); ++i) {
    // key_position is an index into the collection's fields, and so into the plan too, not into
    // the class's. It is set only when the collection numbers its keys itself.
    if (collection.auto_increment && collection.fields[i].id == collection.primary_key_field) {
      binding->auto_increment = true;
      binding->key_position = i;
    }
  }
  binding->field_plan = std::make_shared<const std::vector<FieldPlan>>(std::move(*plan));
  binding->collection_name = std::make_shared<const std::string>(collection.name);
  binding->path = std::make_shared<const std::string>(path);
  // Made a pointer to const before it is shared, since the cache and all callers hold the same
  // object. Finish every change to the binding above this line.
  std::shared_ptr<const LayoutBinding> shared = std::move(binding);
  schema.layouts.insert(layout.serial, position, shared);
  return shared;
}

Result<std::shared_ptr<const LayoutBinding>> bind_layout(ReadTxn& txn, const OpenedSchema& schema, size_t position,
                                                         const LayoutShape& layout) {
  return bind_layout(schema, position, layout, txn.instance()->path());
}

Result<std::shared_ptr<const LayoutBinding>> bind_layout(WriteTxn& txn, const OpenedSchema& schema, size_t position,
                                                         const LayoutShape& layout) {
  return bind_layout(schema, position, layout, txn.instance()->path());
}

}  // namespace tamsor

// Class layouts as the engine sees them, and their bindings to collections.
//
// The binding describes an application class by its shape: the stored name
// of each of its fields, in the class's order, and for a field that holds an
// embedded object the shape of that object's class. Before objects of a class
// are stored or read, the engine binds the shape to a collection of the
// stored schema: the class's fields must be exactly the collection's, and the
// binding's field plan says, field by field in the collection's order (its
// ascending field ids), which of the class's values makes up each record
// field. Bindings are built once per layout and collection and cached in the
// opened schema.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace tamsor {

// One field of a class's shape: its stored name and, for an embedded object,
// the nested class's shape.
struct LayoutShapeField {
  std::string name;
  std::shared_ptr<const std::vector<LayoutShapeField>> nested;
};

// What the engine takes of a layout: a number unique among the layouts of
// the process (the cache key; two layouts of one class are bound apart) and
// the fields in the class's order.
struct LayoutShape {
  uint64_t serial = 0;
  std::vector<LayoutShapeField> fields;
};

// One collection field (or embedded-object field) of a binding.
struct FieldPlan {
  // The field's default as one tagged record value; none without a default.
  std::optional<std::vector<uint8_t>> default_value;
  uint64_t field_id = 0;
  // The position in the class's field list of the field with this name.
  uint64_t value_position = 0;
  // For an embedded-object field, the plan of its fields; else empty.
  std::shared_ptr<const std::vector<FieldPlan>> nested_plan;
  bool optional = false;
};

// A class bound to a collection. Immutable once built; shared between the
// cache and the operations that use it.
struct LayoutBinding {
  // The collection has an auto-increment key and it is among the fields.
  bool auto_increment = false;
  // The position of the key field in the collection's field list.
  uint64_t key_position = 0;
  std::shared_ptr<const std::vector<FieldPlan>> field_plan;
  std::shared_ptr<const std::string> collection_name;
  // The database file's path, for the errors of decoding its records.
  std::shared_ptr<const std::string> path;
};

// The bindings of one opened schema, keyed by (layout serial, collection
// position). Entries are only ever added; the mutex is held for one lookup
// or one insert, never while a binding is built.
class LayoutCache {
 public:
  std::shared_ptr<const LayoutBinding> find(uint64_t serial, size_t collection) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.serial == serial && e.collection == collection) return e.binding;
    return nullptr;
  }
  // Keeps an entry already there for the same key: the first insert wins.
  void insert(uint64_t serial, size_t collection, std::shared_ptr<const LayoutBinding> binding) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.serial == serial && e.collection == collection) return;
    entries_.push_back(Entry{serial, collection, std::move(binding)});
  }

 private:
  struct Entry {
    uint64_t serial;
    size_t collection;
    std::shared_ptr<const LayoutBinding> binding;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tamsor

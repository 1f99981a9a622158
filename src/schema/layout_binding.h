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
// opened schema, up to a bound.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
// position). Each layout has a serial of its own, so a program that makes a
// layout per call would leave one binding per call here: the cache keeps
// the bindings used last, up to a bound, and forgets the one used least
// recently when a new one comes. A forgotten binding is only rebuilt (a
// check of the class against the collection) if its layout comes back. The
// mutex is held for one lookup or one insert, never while a binding is
// built.
class LayoutCache {
 public:
  // Enough for every class a program keeps, with their collections: past
  // it a binding is rebuilt now and then, never wrong.
  static constexpr size_t kDefaultBound = 1024;

  LayoutCache() = default;
  explicit LayoutCache(size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  std::shared_ptr<const LayoutBinding> find(uint64_t serial, size_t collection) const {
    std::lock_guard lock(mutex_);
    auto found = index_.find(Key{serial, collection});
    if (found == index_.end()) return nullptr;
    // Used now: to the front of the order.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->binding;
  }
  // Keeps an entry already there for the same key: the first insert wins.
  void insert(uint64_t serial, size_t collection, std::shared_ptr<const LayoutBinding> binding) {
    std::lock_guard lock(mutex_);
    const Key key{serial, collection};
    if (index_.contains(key)) return;
    if (index_.size() >= bound_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    // The entry's list node and its index entry are both had before either
    // joins the cache: out of memory, no listed entry lacks its index entry
    // (which would let the order outgrow the bound, and an eviction of it
    // drop the index entry of a newer one under the same key).
    std::list<Entry> made;
    made.push_front(Entry{key, std::move(binding)});
    index_.emplace(key, made.begin());
    order_.splice(order_.begin(), made);
  }
  // How many bindings the cache holds.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
  }

 private:
  struct Key {
    uint64_t serial;
    size_t collection;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(k.serial * 0x9E3779B97F4A7C15ULL ^ k.collection);
    }
  };
  struct Entry {
    Key key;
    std::shared_ptr<const LayoutBinding> binding;
  };
  size_t bound_ = kDefaultBound;
  mutable std::mutex mutex_;
  // Most recently used first.
  mutable std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

}  // namespace tamsor

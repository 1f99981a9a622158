/*
 * Turns one key value into key bytes and looks it up in a tree, handing the stored record to the
 * caller's visitor. A primary-key read is one lookup in the record tree, after the value's kind
 * has been checked against the key field. A unique-index read is two: the index tree yields
 * primary key bytes, and visit_indexed_record goes on with those to the record tree. Both build
 * their key through LookupKey, which tries the stack form before the heap one.
 */
#include "schema/object_reads.h"

#include <format>

#include "format/object/key.h"
#include "schema/opened_schema.h"

namespace tamsor {

namespace {

// A key built on the stack when it fits, else in a heap buffer: the bytes
// are the same either way.
class LookupKey {
 public:
  // A non-empty heap_ wins over the stack bytes, and encode_fast leaves heap_ alone, so
  // encode_fast has to come first and on a fresh object, as both readers do.
  ByteView bytes() const { return heap_.empty() ? ByteView(stack_, size_) : ByteView(heap_); }

  // Int, and short String or Bytes without a zero byte (put_short_key), on
  // the stack; whether it did.
  bool encode_fast(const Value& value) {
    size_ = put_short_key(stack_, value);
    return size_ != 0;
  }

  bool encode_general(const Value& value) {
    heap_.clear();
    return encode_key(value, heap_).has_value();
  }

 private:
  uint8_t stack_[kMaxShortKeySize];
  size_t size_ = 0;
  std::vector<uint8_t> heap_;
};

// Without this check a String given to a collection with an Int key would still encode and would
// pass for an object that is not there. A collection without a key field accepts no value.
bool is_key_of(const Collection& collection, const Value& key) {
  const Field* field = collection.key_field();
  if (field == nullptr) return false;
  switch (field->type.kind()) {
    case FieldType::Kind::Int: return key.is(ValueKind::Int);
    case FieldType::Kind::String: return key.is(ValueKind::String);
    case FieldType::Kind::Bytes: return key.is(ValueKind::Bytes);
    default: return false;
  }
}

Status read_by_primary_key(TreeStore& store, const Collection& collection, std::string_view record_tree,
                           const Value& key, const ValueVisitor& visitor) {
  if (!is_key_of(collection, key)) {
    return fail(
        Error::invalid_argument(std::format("{} is not a primary key of `{}`", key.debug_text(), collection.name)));
  }
  LookupKey lookup;
  if (!lookup.encode_fast(key) && !lookup.encode_general(key))
    return fail(Error::internal("a primary key that has no key encoding"));
  TAMSOR_TRY(store.visit(as_bytes(record_tree), lookup.bytes(), visitor));
  return {};
}

}  // namespace

Status get_by_primary_key(TreeStore& store, const Collection& collection, std::string_view record_tree,
                          const Value& key, RecordSink& sink) {
  return read_by_primary_key(store, collection, record_tree, key, [&sink](ByteView record) -> Status {
    // Appending lets several gets share one sink: records of 3 and then 5 bytes leave `ends` at 3,
    // 8, so the second record is bytes 3 to 7.
    sink.bytes.insert(sink.bytes.end(), record.begin(), record.end());
    sink.ends.push_back(sink.bytes.size());
    return {};
  });
}

Status find_by_primary_key(TreeStore& store, const Collection& collection, const Value& key,
                           const TreeName& record_tree, const ValueVisitor& visitor) {
  return read_by_primary_key(store, collection, record_tree.view(), key, visitor);
}

Status find_by_unique_index(const Value& value, TreeStore& store, const Index& index, std::string_view record_tree,
                            const ValueVisitor& visitor, const Collection& collection) {
  LookupKey lookup;
  if (!lookup.encode_fast(value) && !lookup.encode_general(value)) return fail(Error::internal(kNotAKey));
  const TreeName index_tree = index_tree_name(index.id);
  // One pointer captured, so that the visitor lives inside the function
  // object and the read allocates nothing.
  struct Fetch {
    TreeStore& store;
    std::string_view record_tree;
    const Collection& collection;
    const ValueVisitor& visitor;
  } fetch{store, record_tree, collection, visitor};
  // The lambda holds a pointer to `fetch` on this frame, so it must not be kept beyond this call.
  TAMSOR_TRY(store.visit(index_tree.bytes(), lookup.bytes(), [f = &fetch](ByteView primary_key) -> Status {
    return visit_indexed_record(f->store, f->record_tree, f->collection.name, primary_key, f->visitor);
  }));
  return {};
}

}  // namespace tamsor

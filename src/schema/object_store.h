// Storing one object in its collection: the record under its encoded
// primary key in "\0rec/<collection id>", one entry per indexed value in
// "\0idx/<index id>", and the collection's auto-increment counter
// "next/<collection id>" in "\0meta".
//
// Checks come before writes, in a fixed order, so that the error a caller
// sees does not depend on the state of the trees: the primary key's length,
// the record's length, the index keys' lengths, (put) a damaged replaced
// record, the counter, unique values in index order, (insert) a taken
// primary key. Every object operation runs through
// WriteTxn::run_operation: a refused object leaves the transaction as it
// was (an insert has written nothing of it, a put has put the replaced
// record back), and any other failure leaves it able only to end; so does
// a refusal from a step after the record's write, which only the engine's
// own fault could cause (fault_after_change).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "format/object/key.h"
#include "format/object/record.h"
#include "format/object/schema.h"
#include "format/object/value.h"
#include "schema/index_entries.h"
#include "schema/layout_binding.h"
#include "schema/object_scratch.h"
#include "schema/opened_schema.h"
#include "txn/write_txn.h"

namespace tamsor {

// How an object's primary key relates to the auto-increment counter.
enum class CounterUse : uint8_t {
  NoCounter = 0,  // no counter, or one the key does not move
  Drawn = 1,      // drawn from the counter; the number is the counter's next value
  Explicit = 2,   // the object's own int key in an auto-increment collection
};

enum class StoreMode : uint8_t {
  Insert = 0,  // refuses a primary key that is stored
  Put = 1,     // replaces the stored object
};

// The largest number an auto-increment counter gives; a counter past it is
// exhausted.
inline constexpr uint64_t kLastAutoIncrement = (uint64_t{1} << 63) - 1;

// The collection an operation works on, in the write transaction.
struct CollectionContext {
  WriteTxn& txn;
  const OpenedSchema& schema;
  size_t position = 0;

  const Collection& collection() const { return schema.collection(position); }
  const CollectionNames& names() const { return schema.names[position]; }
  const std::vector<uint64_t>& field_order() const { return schema.field_orders[position]; }
};

// The context of a collection that find_collection found; `ref` must
// outlive it.
inline CollectionContext collection_context(WriteTxn& txn, const CollectionRef& ref) {
  return CollectionContext{txn, *ref.schema, ref.position};
}

// Runs `operation` on the collection called `name` as one operation of the
// transaction, the lookup of the collection included: the lookup reads the
// stored schema (once per transaction), and a read that fails spoils the
// transaction as a failure of the operation's own would; an unknown name
// is refused before anything is written. The ways in by a collection's
// name (insert_objects, store_object_values, update_object,
// delete_object_by_key) run through it.
template <typename Operation>
auto run_on_collection(WriteTxn& txn, std::string_view name, Operation&& operation)
    -> std::invoke_result_t<Operation&, const CollectionContext&> {
  using Outcome = std::invoke_result_t<Operation&, const CollectionContext&>;
  return txn.run_operation([&]() -> Outcome {
    TAMSOR_ASSIGN_OR_RETURN(CollectionRef ref, find_collection(txn, name));
    return operation(collection_context(txn, ref));
  });
}

// The binding of a class to the collection, for every way objects of a
// class are written (insert_objects, store_object_values, update_object
// with a layout). The class is matched as every read matches it, before
// anything is written: a class that leaves out a field, at any level of
// embedded objects, would otherwise store null or a default in its place.
// A class that does not match is bind_layout's Error::InvalidArgument.
Result<std::shared_ptr<const LayoutBinding>> bind_class(const CollectionContext& context, const LayoutShape& layout);

// One object ready to be stored. The key is owned (it is the result); the
// bytes are borrowed.
struct PreparedObject {
  CounterUse counter_use = CounterUse::NoCounter;
  // Drawn: the counter value to stage (the drawn number plus one).
  // Explicit: the object's key as an unsigned number (negative keys never
  // move the counter). Unused otherwise.
  uint64_t counter_number = 0;
  bool explicit_key_negative = false;
  Value primary_key;
  ByteView primary_key_bytes;
  ByteView record;
  const IndexKeyBatch* index_keys = nullptr;
};

// Whether the batch holds `key` for the index at `index_position`.
bool batch_holds(const IndexKeyBatch& batch, size_t index_position, ByteView key);

// An encoded record, read through the offsets of its fields, with its
// settled primary key; the bytes are borrowed.
struct EncodedObject {
  ByteView record;
  std::span<const FieldOffset> offsets;
  Value primary_key;
  CounterUse counter_use = CounterUse::NoCounter;
  uint64_t counter_number = 0;
};

// Computes the index keys of an encoded record and stores it. Gives the
// primary-key buffer and the index-key buffers of the transaction's scratch
// back whatever the outcome.
Result<Value> insert_record(const CollectionContext& context, EncodedObject object,
                            std::vector<uint8_t>& primary_key_bytes, StoreMode mode);

// Every check and write of one object; returns its primary key.
Result<Value> store_object(const CollectionContext& context, PreparedObject& object, StoreMode mode);

// The collection's next auto-increment number (1 when none is stored); a
// value staged in the transaction is seen first.
Result<uint64_t> read_auto_increment_counter(const CollectionContext& context);
// Stages the counter for the commit to store.
Status stage_auto_increment_counter(WriteTxn& txn, ByteView counter_key, uint64_t value);
// "`{}` has used every auto-increment number" when the counter is past the
// last number it gives.
Status check_counter_left(const Collection& collection, uint64_t counter);
// The number an object without a key takes: the counter's next, refused
// when every number is used. Every way in draws through it; nothing is
// staged, the counter moves only when store_object stores the object.
Result<uint64_t> draw_auto_increment(const CollectionContext& context);

// Whether some new entry of a unique index is not among the replaced ones.
bool unique_entries_changed(const IndexKeyBatch& new_keys, const IndexKeyBatch& replaced_keys,
                            const Collection& collection);

// What a put knows of the record it replaced, to put it back.
struct ReplacedRecord {
  enum class Kind : uint8_t { NothingReplaced, UniquesUnchanged, KeptCopy } kind = Kind::NothingReplaced;
  std::vector<uint8_t> copy;
};

// The error of a step that runs after its operation's first change. All a
// step works with was checked before that change, so a refusal from it is
// not the caller's but the engine's fault: it comes back as Error::Internal
// (its text kept), which spoils the transaction, where a refusal would leave
// the change in it (WriteTxn::run_operation). Other errors are kept.
Error fault_after_change(Error error);

// After the record write (or before an insert's, with `written` null): a
// value of a unique index that another object holds is refused with
// Error::DuplicateKey "another object of `{}` holds this value of its unique
// field `{}`", once the written record has been put back as `written` says;
// after the record write, that is the check's only refusal.
Status check_unique_values(const CollectionContext& context, ByteView primary_key, const IndexKeyBatch& keys,
                           const IndexKeyBatch& replaced_keys, const ReplacedRecord* written);
// Deletes the replaced entries the new keys do not hold, then puts the new
// entries the replaced keys do not hold. It runs after the record's write,
// so it refuses nothing (fault_after_change).
Status move_index_entries(const CollectionContext& context, ByteView primary_key, const IndexKeyBatch& keys,
                          const IndexKeyBatch& replaced_keys);

// Error::InvalidArgument "an object of `{}`: {}".
Error invalid_object_error(const Collection& collection, std::string_view message);
// The limits of a record written for an object and of its index entries:
// Error::InvalidArgument "an object of `{}` is 4 GiB long or more", then
// key_too_long_error (LongKeySource::Object) for an index key past `limit`.
Status check_record_limits(const Collection& collection, ByteView record, const IndexKeyBatch& keys, size_t limit);

}  // namespace tamsor

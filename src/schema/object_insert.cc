/*
 * Stores objects given as named values, as encoded records or as rows of flat values. Each form
 * settles the primary key, drawing one from the counter where needed, builds a record in field
 * order and hands it on with its key bytes. The forms feed one another: a flat row becomes a
 * record, which is inserted directly when nothing in it needs checking or filling in and otherwise
 * goes the way of given records, and a record with fields that are not scalars is decoded and goes
 * the way of named values. Working buffers are borrowed from the transaction's scratch space for
 * one object at a time.
 */
#include "schema/object_insert.h"

#include <algorithm>
#include <format>

#include "format/object/key.h"
#include "format/object/record.h"
#include "format/object/typed_decode.h"
#include "format/object/utf8.h"
#include "format/object/value_writer.h"
#include "format/object/varint.h"
#include "schema/index_entries.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

using K = FieldType::Kind;

// How a primary key was settled.
struct KeySettlement {
  // Stays null when the object gives no key and none is drawn. It then goes to encode_primary_key
  // as it is.
  Value key;
  CounterUse use = CounterUse::NoCounter;
  // For a drawn key this is the number after it, for an explicit key the key itself, so it can be
  // read only together with `use`.
  uint64_t counter_number = 0;
  bool drawn = false;
  int64_t drawn_number = 0;
};

// The key drawn from the counter: the counter's next number.
KeySettlement drawn_key(uint64_t counter) {
  // A counter at 7 gives the key 7 and the counter number 8.
  KeySettlement out;
  out.key = Value::integer(static_cast<int64_t>(counter));
  out.use = CounterUse::Drawn;
  out.counter_number = counter + 1;
  out.drawn = true;
  out.drawn_number = static_cast<int64_t>(counter);
  return out;
}

// Settles the key from the key field's value (nullptr when the object has
// none): an auto-increment collection draws one for a missing or null key.
Result<KeySettlement> settle_key(const CollectionContext& context, const Value* value) {
  const Collection& collection = context.collection();
  KeySettlement out;
  // Without a counter the value is passed on unjudged, and a missing one becomes a null key.
  if (!collection.auto_increment) {
    if (value != nullptr) out.key = *value;
    return out;
  }
  // A negative key wraps to a large number in this cast, so counter_number alone does not show the
  // sign. store_value_object passes the sign on separately.
  if (value != nullptr && value->is(ValueKind::Int)) {
    out.key = *value;
    out.use = CounterUse::Explicit;
    out.counter_number = static_cast<uint64_t>(value->as_int());
    return out;
  }
  // A key of another kind is neither replaced by a drawn one nor refused here. It leaves the
  // counter alone and is left to encode_primary_key.
  if (value != nullptr && !value->is_null()) {
    out.key = *value;
    return out;
  }
  TAMSOR_ASSIGN_OR_RETURN(uint64_t counter, draw_auto_increment(context));
  return drawn_key(counter);
}

// Looks the key field up by id, since slots, offsets and plans are all addressed by position.
// Callers treat a collection without one as an internal error.
std::optional<size_t> key_position(const Collection& collection) {
  for (size_t i = 0; i < collection.fields.size(); ++i)
    if (collection.fields[i].id == collection.primary_key_field) return i;
  return std::nullopt;
}

Error record_error(const Collection& collection, std::string_view message) {
  return Error::invalid_argument(std::format("a record for `{}`: {}", collection.name, message));
}

// Writes one flat value as a record field; whether anything was written.
size_t write_flat_value(const FlatValue& value, uint64_t field_id, std::vector<uint8_t>& out) {
  // The result is the offset of the value itself, just past its field id. Zero can stand for a
  // null, which writes nothing, because a written value has at least its id in front of it.
  if (value.kind == FlatValue::Kind::Null) return 0;
  append_varint(out, field_id);
  const size_t offset = out.size();
  switch (value.kind) {
    case FlatValue::Kind::Null: break;
    case FlatValue::Kind::Bool: append_record_bool(out, value.bool_value); break;
    case FlatValue::Kind::Int: append_record_int(out, value.int_value); break;
    case FlatValue::Kind::Float: append_record_float(out, value.float_value); break;
    case FlatValue::Kind::String: append_record_string(out, value.bytes); break;
    case FlatValue::Kind::Bytes: append_record_bytes(out, value.bytes); break;
  }
  return offset;
}

constexpr CodecMessage kRecordStrayFieldId = "a record holds a field id its collection does not have";

// The errors of a record given as bytes: "a record for `{}`: {}".
Error record_error_of(const void* collection, CodecMessage message) {
  // The sink carries the collection as an untyped pointer, so the collection must outlive the
  // reading that uses the sink.
  return record_error(*static_cast<const Collection*>(collection), message);
}
RecordErrorSink record_errors(const Collection& collection) { return RecordErrorSink{&collection, record_error_of}; }

// Checks a record of an all-scalar collection in place and records where
// each field's value is; the first fault is its error.
Status check_scalar_record(ByteView record, const Collection& collection, std::vector<FieldOffset>& offsets) {
  const RecordErrorSink errors = record_errors(collection);
  const std::span<const Field> fields = collection.fields;
  TAMSOR_ASSIGN_OR_RETURN(RecordFieldReader reader, begin_record_read(record, errors));
  // Record and field list are walked together by ascending id, and this position never goes back.
  // With fields 1, 2 and 4 and a record holding 1 and 4, field 2 is passed over and simply gets no
  // offset.
  size_t next_field = 0;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(bool more, read_next_field_id(reader));
    if (!more) break;
    while (next_field < fields.size() && fields[next_field].id < reader.field_id) ++next_field;
    if (next_field == fields.size() || fields[next_field].id != reader.field_id)
      return errors.fail(kRecordStrayFieldId);
    const Field& field = fields[next_field];
    const size_t at = reader.offset;
    // The tag byte is read next, so a record that stops right after a field id has to be caught
    // first.
    if (at >= record.size()) return errors.fail(kRecordEndsEarly);
    if (!record_tag_is_scalar_of(record[at], field.type)) {
      // The general reader's message: the value's own fault first, then its
      // conversion's.
      RecordCursor cursor{record, at};
      auto untyped = decode_record_value(cursor, 0);
      if (!untyped) return errors.fail(untyped.error());
      auto converted = convert_record_value(*untyped, field.type);
      if (!converted) return errors.fail(converted.error());
      // A value that could be converted is still refused: the bytes are to be stored as they are,
      // under a tag that fits the field.
      return errors.fail(kRecordOtherType);
    }
    // The view is made only to check the value and is then dropped. The offset is recorded once
    // the reader has passed the value too, so the offsets cover checked values only.
    auto view = read_scalar_view_at(record, at, field.type);
    if (!view) return errors.fail(view.error());
    TAMSOR_TRY(read_field_value(reader));
    offsets.push_back({next_field, at});
  }
  return end_record_read(reader);
}

// The entries of a record given as bytes for a collection with fields that
// are not scalars, each value read by its field's type.
Result<ObjectEntries> record_entries(ByteView record, const Collection& collection) {
  const RecordErrorSink errors = record_errors(collection);
  TAMSOR_ASSIGN_OR_RETURN(RecordFieldReader reader, begin_record_read(record, errors));
  ObjectEntries entries;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(bool more, read_next_field_id(reader));
    if (!more) break;
    const Field* field = collection.field_by_id(reader.field_id);
    if (field == nullptr) return errors.fail(kRecordStrayFieldId);
    // The typed decode moves a cursor of its own, whose end is handed back to the reader below.
    // Otherwise the reader would take the value's bytes for the next field id.
    RecordCursor cursor{record, reader.offset};
    auto value = decode_typed_value(cursor, field->type, 0);
    if (!value) return errors.fail(value.error());
    reader.offset = cursor.offset;  // at the next field's id
    entries.push_back(ObjectEntry{EntryName(field->name), std::move(*value)});
  }
  TAMSOR_TRY(end_record_read(reader));
  // The entries come in the record's order of field ids, but match_object_fields walks names in
  // ascending order and would miss fields in an unsorted list.
  std::ranges::sort(entries, [](const ObjectEntry& a, const ObjectEntry& b) {
    return compare_names(a.name.view(), b.name.view()) < 0;
  });
  return entries;
}

// The bodies of the ways in below; each public way runs its body as one
// operation of the transaction (WriteTxn::run_operation).
Result<Value> store_value_object(const CollectionContext& context, ObjectEntries entries, StoreMode mode);
Result<Value> store_record_bytes(const CollectionContext& context, ByteView record, StoreMode mode);

}  // namespace

// Decides whether a record can be checked and copied in place by offsets or has to be decoded into
// values.
bool all_fields_scalar(std::span<const Field> fields) {
  return std::ranges::all_of(fields, [](const Field& f) {
    return f.type.is(K::Bool) || f.type.is(K::Int) || f.type.is(K::Float) || f.type.is(K::String) ||
           f.type.is(K::Bytes);
  });
}

ObjectSlots match_object_fields(const ObjectEntries& entries, const Collection& collection,
                                std::span<const uint64_t> field_order) {
  ObjectSlots out;
  out.slots.assign(collection.fields.size(), nullptr);
  // Both sides are walked in name order, field_order giving the field positions sorted by name.
  // Entries a and c against fields a, b and c fill two slots and leave b null. An entry with no
  // field is skipped, and the lower `matched` count lets the name check notice it.
  for (size_t i = 0, j = 0; i < entries.size() && j < field_order.size();) {
    const auto c = compare_names(entries[i].name.view(), collection.fields[field_order[j]].name);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      // The slot points into the entries, so they must stay in place and unchanged while the slots
      // are in use.
      out.slots[field_order[j]] = &entries[i].value;
      ++out.matched;
      ++i;
      ++j;
    }
  }
  return out;
}

Status write_object_record(const Collection& collection, const ObjectEntries& entries, const ObjectSlots& object,
                           const LinkLookup& links, std::vector<uint8_t>& out) {
  out.clear();
  // How many fields will be written is not known yet, so the number of declared fields holds the
  // place of the count and is replaced at the end.
  const uint64_t declared = collection.fields.size();
  append_varint(out, declared);
  const size_t count_length = out.size();
  auto written = write_record_fields(collection.fields, object.slots, links, out);
  // The names are checked even when writing failed, and a fault in them is reported before the
  // fault in a value.
  if (auto names = check_field_names(entries, collection.fields, written.has_value(), object.matched); !names)
    return fail(invalid_object_error(collection, names.error()));
  if (!written) return fail(invalid_object_error(collection, written.error()));
  splice_varint(out, 0, count_length, *written, declared);
  return {};
}

namespace {

Result<Value> store_value_object(const CollectionContext& context, ObjectEntries entries, StoreMode mode) {
  const Collection& collection = context.collection();
  const std::vector<uint64_t>& order = context.field_order();
  // Matching by name needs each field's position in the order. An order of another length would
  // leave fields unmatched or reach outside the list.
  if (order.size() != collection.fields.size())
    return fail(Error::internal("a collection has no order of its fields"));
  const std::optional<size_t> key_at = key_position(collection);
  if (!key_at) return fail(Error::internal("a collection has no key field"));

  ObjectSlots object = match_object_fields(entries, collection, order);
  std::vector<const Value*>& slots = object.slots;
  // The key is settled before anything is encoded, since both the record and the index keys are
  // built from it.
  TAMSOR_ASSIGN_OR_RETURN(KeySettlement key, settle_key(context, slots[*key_at]));
  // The slot will point at this value, so it is declared out here to last until the record and the
  // index keys are written.
  Value drawn;
  if (key.drawn) {
    drawn = key.key;
    slots[*key_at] = &drawn;
  }

  ObjectScratch& scratch = object_scratch(context.txn);
  ScratchLoan<uint8_t> pk(scratch.primary_key);
  ScratchLoan<uint8_t> record(scratch.record);
  KeyBatchLoan keys(scratch.new_keys);
  TAMSOR_TRY(encode_primary_key(collection, key.key, *pk));
  TAMSOR_TRY(write_object_record(collection, entries, object, context.schema.link_lookup(), *record));
  // The keys are built from the slots, which by now include a drawn key, and need the encoded
  // primary key made above.
  TAMSOR_TRY(index_keys_of_object(*keys, collection, ObjectFields::of_values(slots), *pk, nullptr));

  PreparedObject prepared;
  prepared.counter_use = key.use;
  prepared.counter_number = key.counter_number;
  // This reads the key, so it has to come before the key is moved out below.
  prepared.explicit_key_negative = key.use == CounterUse::Explicit && key.key.as_int() < 0;
  prepared.primary_key = std::move(key.key);
  prepared.primary_key_bytes = *pk;
  prepared.record = *record;
  // Only a pointer to the batch is passed, so its loan must last until store_object returns.
  prepared.index_keys = &*keys;
  return store_object(context, prepared, mode);
}

}  // namespace

namespace {

Result<std::vector<Value>> store_value_objects(const CollectionContext& context, const LayoutShape& layout,
                                               std::vector<ObjectEntries> objects, StoreMode mode) {
  // Only the check that the class fits the collection is wanted here. The values are matched by
  // name and not through the binding's plan.
  TAMSOR_TRY(bind_class(context, layout));
  std::vector<Value> keys;
  keys.reserve(objects.size());
  for (ObjectEntries& entries : objects) {
    // The first failure ends the loop with earlier objects already written in the transaction, so
    // the whole list has to run as one operation.
    TAMSOR_ASSIGN_OR_RETURN(Value key, store_value_object(context, std::move(entries), mode));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

std::expected<void, std::string> complete_record(std::span<const Field> fields, ByteView record,
                                                 std::span<const FieldOffset> offsets, const DrawnKey* drawn,
                                                 std::vector<uint8_t>& out, std::vector<FieldOffset>& out_offsets) {
  out.clear();
  out_offsets.clear();
  out.reserve(16 * fields.size() + 16);
  append_varint(out, fields.size());
  const size_t count_length = out.size();
  uint64_t written = 0;
  // Rebuilds the record in field order. A value already present wins, then a drawn key, then
  // optional fields are left out, then defaults are written, and a field with none of these is an
  // error.
  for (size_t p = 0; p < fields.size(); ++p) {
    const Field& field = fields[p];
    auto view = read_record_field(record, offsets, p, field.type);
    if (!view) return std::unexpected(std::string(view.error()));
    if (*view) {
      // The search cannot miss, because the view just read came from this same pair. The value's
      // encoded bytes are then copied unchanged, tag included.
      const size_t at = std::ranges::find(offsets, p, &FieldOffset::position)->offset;
      auto end = record_value_end(record, at);
      if (!end) return std::unexpected(std::string(end.error()));
      append_varint(out, field.id);
      out_offsets.push_back({p, out.size()});
      out.insert(out.end(), record.begin() + static_cast<ptrdiff_t>(at),
                 record.begin() + static_cast<ptrdiff_t>(*end));
    } else if (drawn != nullptr && drawn->position == p) {
      // The drawn key is tried before the optional and default cases, so the number that was drawn
      // is the one stored.
      append_varint(out, field.id);
      out_offsets.push_back({p, out.size()});
      append_record_int(out, drawn->number);
    } else if (field.optional) {
      // Leaving here skips the count of written fields. An optional field's default is not stored
      // either: absent_field_index_value supplies it when the field is indexed.
      continue;
    } else if (field.default_value) {
      append_varint(out, field.id);
      // The offset is noted before the value is written but recorded only afterwards, so a default
      // that fails to encode leaves no offset behind.
      const size_t at = out.size();
      if (auto r = write_field_value(*field.default_value, field.type, LinkLookup::none(), out); !r)
        return std::unexpected(std::format("`{}` holds {}", field.name, r.error()));
      out_offsets.push_back({p, at});
    } else {
      return std::unexpected(std::format("`{}` is required", field.name));
    }
    ++written;
  }
  splice_varint(out, 0, count_length, written, fields.size());
  // The offsets moved with the count when its length changed.
  const size_t shifted = varint_size(written);
  // If the count shrinks from two bytes to one, everything behind it moves forward by one and an
  // offset of 10 becomes 9. Offsets left as they were would point into the middle of values.
  if (shifted != count_length) {
    for (FieldOffset& pair : out_offsets) pair.offset = pair.offset - count_length + shifted;
  }
  return {};
}

namespace {

Result<Value> store_record_bytes(const CollectionContext& context, ByteView record, StoreMode mode) {
  const Collection& collection = context.collection();
  if (!all_fields_scalar(collection.fields)) {
    // Values that are not scalars have no offsets to work with, so the record is taken apart and
    // stored like an object of named values.
    TAMSOR_ASSIGN_OR_RETURN(ObjectEntries entries, record_entries(record, collection));
    return store_value_object(context, std::move(entries), mode);
  }

  ObjectScratch& scratch = object_scratch(context.txn);
  ScratchLoan<FieldOffset> offsets(scratch.offsets);
  // The whole record is checked before a key is settled, so a malformed one draws no number from
  // the counter.
  TAMSOR_TRY(check_scalar_record(record, collection, *offsets));
  const std::optional<size_t> key_at = key_position(collection);
  if (!key_at) return fail(Error::internal("a collection has no key field"));
  const Field& key_field = collection.fields[*key_at];
  auto view = read_record_field(record, *offsets, *key_at, key_field.type);
  if (!view) return fail(record_error(collection, view.error()));
  std::optional<Value> stored_key;
  if (*view) {
    auto value = decode_view_value(**view, key_field.type);
    if (!value) return fail(record_error(collection, value.error()));
    stored_key = std::move(*value);
  }
  TAMSOR_ASSIGN_OR_RETURN(KeySettlement key, settle_key(context, stored_key ? &*stored_key : nullptr));

  // These bytes are handed to insert_record and not held as a loan, so each way out before that
  // call has to give the buffer back itself.
  std::vector<uint8_t> pk = take_buffer(scratch.primary_key);
  if (auto encoded = encode_primary_key(collection, key.key, pk); !encoded) {
    recycle_buffer(pk, scratch.primary_key);
    return fail(std::move(encoded).error());
  }
  ScratchLoan<uint8_t> completed(scratch.completed);
  ScratchLoan<FieldOffset> completed_offsets(scratch.completed_offsets);
  // Without a draw the number here is a meaningless zero, and complete_record gets a null pointer
  // in place of this.
  DrawnKey drawn{*key_at, key.drawn_number};
  if (auto done = complete_record(collection.fields, record, *offsets, key.drawn ? &drawn : nullptr, *completed,
                                  *completed_offsets);
      !done) {
    recycle_buffer(pk, scratch.primary_key);
    return fail(invalid_object_error(collection, done.error()));
  }
  return insert_record(context, {*completed, *completed_offsets, std::move(key.key), key.use, key.counter_number}, pk,
                       mode);
}

}  // namespace

namespace {

Result<std::vector<Value>> store_flat_objects(const CollectionContext& context, const LayoutShape& layout,
                                              std::span<const FlatValue> values, size_t per_object, StoreMode mode) {
  // Six values at three per object make two objects, and seven are refused. The case of zero per
  // object is split off so that the remainder is not taken by zero.
  if (per_object != layout.fields.size() || (per_object == 0 ? !values.empty() : values.size() % per_object != 0))
    return fail(Error::internal("flat values that do not make whole objects of their layout"));
  for (const LayoutShapeField& field : layout.fields)
    if (field.nested) return fail(Error::internal("flat values for a layout with embedded objects"));
  TAMSOR_ASSIGN_OR_RETURN(std::shared_ptr<const LayoutBinding> binding, bind_class(context, layout));
  const Collection& collection = context.collection();
  const std::vector<FieldPlan>& plan = *binding->field_plan;
  const bool scalar = all_fields_scalar(collection.fields);
  const std::optional<size_t> key_at = key_position(collection);
  ObjectScratch& scratch = object_scratch(context.txn);

  std::vector<Value> keys;
  const size_t objects = per_object == 0 ? 0 : values.size() / per_object;
  keys.reserve(objects);
  for (size_t o = 0; o < objects; ++o) {
    std::span<const FlatValue> object = values.subspan(o * per_object, per_object);
    ScratchLoan<uint8_t> record(scratch.record);
    ScratchLoan<FieldOffset> offsets(scratch.offsets);
    record->reserve(16 * plan.size() + 16);
    offsets->reserve(plan.size());
    // As many fields as the plan has are announced first. The count is corrected below when nulls
    // leave some out.
    append_varint(*record, plan.size());
    const size_t count_length = record->size();

    std::optional<uint64_t> drawn;
    // Stays true while the record can be inserted just as it is written here. Anything that needs
    // a check, a default or a refusal clears it and sends the record through store_record_bytes.
    bool as_is = scalar;
    for (size_t p = 0; p < plan.size(); ++p) {
      // The plan runs in the collection's field order while the row is in the class's order, and
      // value_position leads from one to the other.
      const FlatValue& value = object[plan[p].value_position];
      if (value.kind == FlatValue::Kind::Null) {
        if (binding->auto_increment && p == binding->key_position) {
          // The number goes straight into the record at the key's place. If another field clears
          // as_is, the record carries the number along and it is settled there as an explicit key.
          TAMSOR_ASSIGN_OR_RETURN(uint64_t counter, draw_auto_increment(context));
          append_varint(*record, plan[p].field_id);
          offsets->push_back({p, record->size()});
          append_record_int(*record, static_cast<int64_t>(counter));
          drawn = counter;
        } else if (!collection.fields[p].optional) {
          // A null in a field that is not optional may still have a default. complete_record
          // knows, and either writes the default or refuses the object.
          as_is = false;
        }
        continue;
      }
      const size_t at = write_flat_value(value, plan[p].field_id, *record);
      offsets->push_back({p, at});
      // The tag shows whether the value suits the field, so an Int given for a String field goes
      // the checked way and gets its error there.
      if (as_is && !record_tag_is_scalar_of((*record)[at], collection.fields[p].type)) as_is = false;
      // Text that is not UTF-8 goes the checked way, which refuses it.
      if (as_is && value.kind == FlatValue::Kind::String && !is_valid_utf8(value.bytes)) as_is = false;
    }
    // Fewer offsets than planned fields means that nulls were left out. The count is then
    // rewritten, and the offsets move with it if it takes a different number of bytes.
    if (offsets->size() != plan.size()) {
      splice_varint(*record, 0, count_length, offsets->size(), plan.size());
      const size_t shifted = varint_size(offsets->size());
      for (FieldOffset& pair : *offsets) pair.offset = pair.offset - count_length + shifted;
    }

    // Wrapping the choice of route in a lambda lets each of its returns end this object only,
    // while the loop goes on to the next.
    Result<Value> stored = [&]() -> Result<Value> {
      if (!as_is) return store_record_bytes(context, *record, mode);
      if (!key_at) return fail(Error::internal("a collection has no key field"));
      KeySettlement key;
      // The number is already in the record, so settling again would take it for an explicit key
      // and lose the fact that it came from the counter.
      if (drawn) {
        key = drawn_key(*drawn);
      } else {
        const Field& key_field = collection.fields[*key_at];
        auto view = read_record_field(*record, *offsets, *key_at, key_field.type);
        if (!view) return fail(Error::internal(view.error()));
        std::optional<Value> stored_key;
        if (*view) {
          auto value = decode_view_value(**view, key_field.type);
          if (!value) return fail(Error::internal(value.error()));
          stored_key = std::move(*value);
        }
        // A key to draw is written into the record: the checked way does both.
        if (collection.auto_increment && (!stored_key || stored_key->is_null()))
          return store_record_bytes(context, *record, mode);
        // The check above leaves nothing to draw, so this either takes the explicit key or passes
        // the value through.
        TAMSOR_ASSIGN_OR_RETURN(key, settle_key(context, stored_key ? &*stored_key : nullptr));
      }
      std::vector<uint8_t> pk = take_buffer(scratch.primary_key);
      if (auto encoded = encode_primary_key(collection, key.key, pk); !encoded) {
        recycle_buffer(pk, scratch.primary_key);
        return fail(std::move(encoded).error());
      }
      return insert_record(context, {*record, *offsets, std::move(key.key), key.use, key.counter_number}, pk, mode);
    }();
    if (!stored) return fail(std::move(stored).error());
    keys.push_back(std::move(*stored));
  }
  return keys;
}

}  // namespace

Result<Value> store_object_value(const CollectionContext& context, ObjectEntries entries, StoreMode mode) {
  // The entries are moved into the body, so it can run only once for each call.
  return context.txn.run_operation(
      [&]() -> Result<Value> { return store_value_object(context, std::move(entries), mode); });
}

Result<std::vector<Value>> store_object_values(const CollectionContext& context, const LayoutShape& layout,
                                               std::vector<ObjectEntries> objects, StoreMode mode) {
  return context.txn.run_operation(
      [&]() -> Result<std::vector<Value>> { return store_value_objects(context, layout, std::move(objects), mode); });
}

Result<Value> store_encoded_record(const CollectionContext& context, ByteView record, StoreMode mode) {
  return context.txn.run_operation([&]() -> Result<Value> { return store_record_bytes(context, record, mode); });
}

Result<std::vector<Value>> insert_objects(const CollectionContext& context, const LayoutShape& layout,
                                          std::span<const FlatValue> values, size_t per_object, StoreMode mode) {
  return context.txn.run_operation(
      [&]() -> Result<std::vector<Value>> { return store_flat_objects(context, layout, values, per_object, mode); });
}

Result<std::vector<Value>> insert_objects(WriteTxn& txn, std::string_view collection, const LayoutShape& layout,
                                          std::span<const FlatValue> values, size_t per_object, StoreMode mode) {
  return run_on_collection(txn, collection, [&](const CollectionContext& context) -> Result<std::vector<Value>> {
    // With no values the answer comes before the class is bound, so a layout that does not fit
    // goes unreported here. The overload taking a context binds first, even for an empty list.
    if (values.empty()) return std::vector<Value>();
    return store_flat_objects(context, layout, values, per_object, mode);
  });
}

Result<std::vector<Value>> store_object_values(WriteTxn& txn, std::string_view collection, const LayoutShape& layout,
                                               std::vector<ObjectEntries> objects, StoreMode mode) {
  return run_on_collection(txn, collection, [&](const CollectionContext& context) -> Result<std::vector<Value>> {
    // As with flat values, an empty list returns before the layout is compared with the
    // collection.
    if (objects.empty()) return std::vector<Value>();
    return store_value_objects(context, layout, std::move(objects), mode);
  });
}

}  // namespace tamsor

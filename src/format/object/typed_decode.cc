/*
 * Bytes are read through one cursor that each step moves forward: a field count, then pairs of id
 * and value. A value whose tag fits its declared type is built straight from the bytes; lists and
 * mismatched tags are decoded untyped and then converted, so a rule changed in one way must be
 * changed in the other. Entries come out in declared order and are put in name order at the end.
 * The entry points that take a whole buffer also refuse bytes left over after the value.
 */
#include "format/object/typed_decode.h"

#include <algorithm>
#include <bit>

#include "format/object/utf8.h"

namespace tamsor {

namespace {

// Objects of up to this many entries are sorted by insertion.
constexpr size_t kInsertionSortLimit = 20;

// The order is that of compare_names, which object_find_field needs for its binary search.
// Insertion keeps equal names in their given order and std::ranges::sort need not, so the result
// is settled only when the names are distinct.
void sort_by_name(ObjectEntries& entries) {
  auto less = [](const ObjectEntry& a, const ObjectEntry& b) {
    return compare_names(a.name.view(), b.name.view()) < 0;
  };
  if (entries.size() > kInsertionSortLimit) {
    std::ranges::sort(entries, less);
    return;
  }
  // With c, a, b the first round gives a, c, b and the second moves b one place left and stops at
  // a. Lists of zero or one entry do not enter the loop.
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0 && less(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
  }
}

// The entry a declared field gets when the record does not hold it.
CodecResult<Value> missing_value(const Field& field) {
  // The default is tested first, so an optional field that has one gets the default and not null.
  // It is cloned because the declaration serves further records.
  if (field.default_value) return field.default_value->clone();
  if (field.optional) return Value::null();
  return codec_fail(kRecordLacksRequired);
}

// Expects the cursor to be past the tag. The text is checked before it is copied, so ill-formed
// bytes fail here and do not become a String value.
CodecResult<Value> decode_string(RecordCursor& c) {
  auto text = read_cursor_payload(c);
  if (!text) return codec_fail(text.error());
  if (!is_valid_utf8(*text)) return codec_fail(kRecordStringNotUtf8);
  return Value::string(std::string(reinterpret_cast<const char*>(text->data()), text->size()));
}

CodecResult<Value> decode_bytes(RecordCursor& c) {
  auto payload = read_cursor_payload(c);
  if (!payload) return codec_fail(payload.error());
  return Value::bytes(*payload);
}

// Zigzag keeps the sign in the lowest bit: a stored 2 reads as 1 and a stored 5 as -3.
CodecResult<Value> decode_int(RecordCursor& c) {
  auto v = read_cursor_varint(c);
  if (!v) return codec_fail(v.error());
  return Value::integer(zigzag_decode(*v));
}

// Stored pairs (ascending ids) matched with declared fields, in declared
// order: the Object conversion of an untyped value.
CodecResult<ObjectEntries> convert_object(const RecordValue::Fields& stored, std::span<const Field> fields) {
  ObjectEntries entries;
  entries.reserve(fields.size());
  // Only moves forward, so both lists are walked once and both must ascend by id. With stored ids
  // 1 and 9 and declared ids 1, 2 and 3, field 1 matches, then `s` rests on 9 while 2 and 3 are
  // filled as missing.
  size_t s = 0;
  for (const Field& field : fields) {
    while (s < stored.size() && stored[s].id < field.id) ++s;
    // A match leaves `s` in place; the larger id of the next declared field moves it on.
    CodecResult<Value> value = s < stored.size() && stored[s].id == field.id
                                   ? convert_record_value(stored[s].value, field.type)
                                   : missing_value(field);
    if (!value) return codec_fail(value.error());
    entries.push_back(ObjectEntry{EntryName(field.name), std::move(*value)});
  }
  sort_by_name(entries);
  return entries;
}

// Whether `order` is a permutation of 0..n-1 that can be applied in place.
bool usable_order(std::span<const uint64_t> order, size_t n) {
  // The bound of 64 comes from `seen` here and `placed` in apply_order, which hold one bit per
  // position.
  if (order.size() != n || n == 0 || n > 64) return false;
  uint64_t seen = 0;
  for (uint64_t p : order) {
    // The range test comes first because a shift by 64 or more would be undefined. {0, 0, 1} fails
    // at its second 0, whose bit is already set.
    if (p >= n || (seen >> p) & 1) return false;
    seen |= uint64_t{1} << p;
  }
  return true;
}

// Entry k becomes the entry at position order[k], following the
// permutation's cycles; `placed` marks the positions already filled.
void apply_order(ObjectEntries& entries, std::span<const uint64_t> order) {
  // Needs an order that usable_order accepted; with a repeated position a cycle might not come
  // back to its start. For c, a, b and {1, 2, 0}, c is held, a moves to 0, b to 1, and c fills 2.
  uint64_t placed = 0;
  for (size_t start = 0; start < entries.size(); ++start) {
    if ((placed >> start) & 1) continue;
    // Taken out first because this slot is the first to be overwritten; it goes back into the last
    // slot of the cycle.
    ObjectEntry held = std::move(entries[start]);
    size_t k = start;
    for (;;) {
      placed |= uint64_t{1} << k;
      const size_t from = static_cast<size_t>(order[k]);
      if (from == start) {
        entries[k] = std::move(held);
        break;
      }
      entries[k] = std::move(entries[from]);
      k = from;
    }
  }
}

}  // namespace

// Merges two ascending lists, the stored ids and the declared fields. On success entry k belongs
// to declared field k, which decode_object_ordered needs to apply its order. Bytes after the last
// field are left to the caller.
CodecResult<ObjectEntries> decode_object_fields(RecordCursor& c, std::span<const Field> fields, unsigned depth) {
  auto count = read_record_count(c, 2);
  if (!count) return codec_fail(count.error());
  ObjectEntries entries;
  // The declaration fixes how many entries there will be, so the count read from the record plays
  // no part in the allocation.
  entries.reserve(fields.size());
  size_t next = 0;  // the first declared field without its entry
  uint64_t previous = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    auto id = read_cursor_varint(c);
    if (!id) return codec_fail(id.error());
    // Equal ids fail too, so a field cannot be stored twice. The test on `i` lets the first id be
    // 0, the value `previous` starts with.
    if (i > 0 && *id <= previous) return codec_fail(kRecordIdsOutOfOrder);
    previous = *id;
    // Since ids ascend, declared fields below this id can no longer turn up and are filled now.
    // With fields 1 to 4 declared and 1 and 9 stored, id 9 fills 2, 3 and 4.
    for (; next < fields.size() && fields[next].id < *id; ++next) {
      auto value = missing_value(fields[next]);
      if (!value) return codec_fail(value.error());
      entries.push_back(ObjectEntry{EntryName(fields[next].name), std::move(*value)});
    }
    if (next < fields.size() && fields[next].id == *id) {
      auto value = decode_typed_value(c, fields[next].type, depth);
      if (!value) return codec_fail(value.error());
      entries.push_back(ObjectEntry{EntryName(fields[next].name), std::move(*value)});
      ++next;
    } else {
      // A field the declaration does not have: checked, then dropped.
      auto ignored = decode_record_value(c, depth);
      // The decoding also moves the cursor to the next id, so the loop depends on it even though
      // the value is unused.
      if (!ignored) return codec_fail(ignored.error());
    }
  }
  // Declared fields above the last stored id; for a record with no fields this fills them all.
  for (; next < fields.size(); ++next) {
    auto value = missing_value(fields[next]);
    if (!value) return codec_fail(value.error());
    entries.push_back(ObjectEntry{EntryName(fields[next].name), std::move(*value)});
  }
  return entries;
}

// Does not test for leftover bytes, because its callers report them with different messages.
CodecResult<ObjectEntries> decode_embedded_object(RecordCursor& c, std::span<const Field> fields, unsigned depth) {
  auto entries = decode_object_fields(c, fields, depth);
  if (!entries) return entries;
  sort_by_name(*entries);
  return entries;
}

CodecResult<ObjectEntries> decode_object(ByteView record, std::span<const Field> fields) {
  RecordCursor c{record, 0};
  auto entries = decode_embedded_object(c, fields, 0);
  if (!entries) return entries;
  if (c.remaining() != 0) return codec_fail(kRecordTrailing);
  return entries;
}

CodecResult<ObjectEntries> decode_object_ordered(ByteView record, std::span<const Field> fields,
                                                 std::span<const uint64_t> order) {
  RecordCursor c{record, 0};
  auto entries = decode_object_fields(c, fields, 0);
  if (!entries) return entries;
  if (c.remaining() != 0) return codec_fail(kRecordTrailing);
  // Positions refer to declared order, so the entries must not be sorted before this. The test
  // proves a permutation, not that it gives name order; that is up to the caller.
  if (usable_order(order, entries->size())) {
    apply_order(*entries, order);
  } else {
    sort_by_name(*entries);
  }
  return entries;
}

// In the switch, a `return` is final, while a `break` sends the value to the untyped way at the
// end. The tag is only looked at until a case accepts it.
CodecResult<Value> decode_typed_value(RecordCursor& c, const FieldType& type, unsigned depth) {
  if (depth >= kMaxRecordDepth) return codec_fail(kRecordNestsTooDeeply);
  if (c.remaining() == 0) return codec_fail(kRecordEndsEarly);
  const size_t start = c.offset;
  const uint8_t tag = c.bytes[c.offset];
  switch (type.kind()) {
    case FieldType::Kind::Bool:
      if (tag != record_tag::kFalse && tag != record_tag::kTrue) break;
      ++c.offset;
      return Value::boolean(tag == record_tag::kTrue);
    case FieldType::Kind::Int:
      if (tag != record_tag::kInt) break;
      ++c.offset;
      return decode_int(c);
    case FieldType::Kind::Float:
      if (tag != record_tag::kFloat) break;
      // Nine bytes are the tag and the eight of the double. The cursor has moved by the time they
      // are loaded, hence the address taken from `start`.
      if (c.remaining() < 9) return codec_fail(kRecordEndsEarly);
      c.offset += 9;
      return Value::floating(std::bit_cast<double>(load_u64_le(c.bytes.data() + start + 1)));
    case FieldType::Kind::String:
      if (tag != record_tag::kString) break;
      ++c.offset;
      return decode_string(c);
    case FieldType::Kind::Bytes:
      if (tag != record_tag::kBytes) break;
      ++c.offset;
      return decode_bytes(c);
    case FieldType::Kind::Link: {
      // The key counts as one level deeper, so at depth 63 under a limit of 64 this shortcut steps
      // aside and the untyped way reports the nesting.
      if (tag != record_tag::kLink || depth + 1 >= kMaxRecordDepth || c.remaining() < 2) break;
      const uint8_t inner = c.bytes[c.offset + 1];
      if (inner != record_tag::kInt && inner != record_tag::kString && inner != record_tag::kBytes) break;
      c.offset += 2;
      if (inner == record_tag::kInt) return decode_int(c);
      return inner == record_tag::kString ? decode_string(c) : decode_bytes(c);
    }
    case FieldType::Kind::Object: {
      if (tag != record_tag::kRecord) break;
      ++c.offset;
      auto payload = read_cursor_payload(c);
      if (!payload) return codec_fail(payload.error());
      // Bounded by the payload, so an embedded record cannot read on into the outer record's next
      // field.
      RecordCursor inner{*payload, 0};
      auto entries = decode_embedded_object(inner, type.fields(), depth + 1);
      if (!entries) return codec_fail(entries.error());
      if (inner.remaining() != 0) return codec_fail(kEmbeddedRecordTrailing);
      return Value::object(std::move(*entries));
    }
    case FieldType::Kind::List: break;
  }
  // Lists, and tags that do not fit the type: decoded untyped, then checked.
  c.offset = start;
  // The value is decoded in full before its type is judged, so broken bytes are reported ahead of
  // a mismatch.
  auto untyped = decode_record_value(c, depth);
  if (!untyped) return codec_fail(untyped.error());
  return convert_record_value(*untyped, type);
}

CodecResult<Value> convert_record_value(const RecordValue& value, const FieldType& type) {
  using RK = RecordValue::Kind;
  switch (type.kind()) {
    case FieldType::Kind::Bool:
      if (value.kind() == RK::Bool) return Value::boolean(value.as_bool());
      break;
    case FieldType::Kind::Int:
      if (value.kind() == RK::Int) return Value::integer(value.as_int());
      break;
    case FieldType::Kind::Float:
      if (value.kind() == RK::Float) return Value::floating(value.as_float());
      break;
    case FieldType::Kind::String:
      if (value.kind() == RK::String) return Value::string(value.as_string());
      break;
    case FieldType::Kind::Bytes:
      if (value.kind() == RK::Bytes) return Value::bytes(value.as_bytes());
      break;
    case FieldType::Kind::Link: {
      if (value.kind() != RK::Link) break;
      const RecordValue& key = value.link_target();
      // The link is dropped and its key kept. Any of the three key kinds passes; whether it is the
      // kind the linked collection uses is not checked here.
      switch (key.kind()) {
        case RK::Int: return Value::integer(key.as_int());
        case RK::String: return Value::string(key.as_string());
        case RK::Bytes: return Value::bytes(key.as_bytes());
        default: return codec_fail(kRecordLinkNotKey);
      }
    }
    case FieldType::Kind::List: {
      if (value.kind() != RK::List) break;
      ValueList items;
      items.reserve(value.as_list().size());
      for (const RecordValue& item : value.as_list()) {
        // One item of the wrong kind fails the whole list, with the item's own message. An empty
        // list fits every element type.
        auto converted = convert_record_value(item, type.element());
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      return Value::list(std::move(items));
    }
    case FieldType::Kind::Object: {
      if (value.kind() != RK::Object) break;
      auto entries = convert_object(value.as_object(), type.fields());
      if (!entries) return codec_fail(entries.error());
      return Value::object(std::move(*entries));
    }
  }
  return codec_fail(kRecordOtherType);
}

CodecResult<Value> decode_field_value(ByteView encoded, const FieldType& type) {
  RecordCursor c{encoded, 0};
  auto value = decode_typed_value(c, type, 0);
  if (!value) return value;
  if (c.remaining() != 0) return codec_fail(kRecordValueTrailing);
  return value;
}

CodecResult<Value> decode_view_value(const FieldView& view, const FieldType& type) {
  switch (view.kind) {
    case FieldView::Kind::Bool:
      if (type.is(FieldType::Kind::Bool)) return Value::boolean(view.bool_value);
      break;
    case FieldView::Kind::Int:
      if (type.is(FieldType::Kind::Int)) return Value::integer(view.int_value);
      break;
    case FieldView::Kind::Float:
      if (type.is(FieldType::Kind::Float)) return Value::floating(view.float_value);
      break;
    case FieldView::Kind::String:
      if (!type.is(FieldType::Kind::String)) break;
      // The bytes of a String view are checked here, before text() is turned into a value.
      if (!is_valid_utf8(view.bytes)) return codec_fail(kRecordStringNotUtf8);
      return Value::string(view.text());
    case FieldView::Kind::Bytes:
      if (type.is(FieldType::Kind::Bytes)) return Value::bytes(view.bytes);
      break;
    case FieldView::Kind::Encoded: {
      // These bytes start with a tag and hold one whole value. Lists, links and objects can be
      // read from a view only in this form, since the other cases accept just their own scalar
      // type.
      RecordCursor c{view.bytes, 0};
      auto untyped = decode_record_value(c, 0);
      if (!untyped) return codec_fail(untyped.error());
      if (c.remaining() != 0) return codec_fail(kRecordValueTrailing);
      return convert_record_value(*untyped, type);
    }
  }
  return codec_fail(kRecordOtherType);
}

CodecResult<FieldView> read_scalar_view_at(ByteView record, size_t tag_offset, const FieldType& type) {
  // An offset equal to the size is already past the end, so the tag below is read only when it
  // exists.
  if (tag_offset >= record.size()) return codec_fail(kRecordEndsEarly);
  if (!record_tag_is_scalar_of(record[tag_offset], type)) return codec_fail(kRecordOtherType);
  return read_field_view_at(record, tag_offset);
}

}  // namespace tamsor

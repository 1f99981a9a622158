/*
 * Turns records between their byte form and RecordValue trees, and picks single fields out of the
 * bytes without building a tree. Full decoding recurses through the fields and values with one
 * shared RecordCursor, and each embedded record gets a cursor of its own. Field lookup instead
 * steps over values by their encoded size and stops as soon as the ascending ids settle the
 * answer. Writing appends to the caller's buffer, and a length known only afterwards is spliced in
 * behind the data already written. The typed readers at the end expect a value already cut out of
 * its record and report through the caller's error sink.
 */
#include "format/object/record.h"

#include <bit>
#include <cstring>

#include "format/object/utf8.h"

namespace tamsor {

// ---- RecordValue -------------------------------------------------------

RecordValue::RecordValue(const RecordValue& other) : v_(false) {
  // The emplace indices must follow the order of Kind, because kind() is simply the variant's
  // index cast to the enum. The switch is needed because a link is held by unique_ptr, which
  // cannot be copied; a link's target is cloned, so the two values share nothing.
  switch (other.kind()) {
    case Kind::Bool: v_.emplace<0>(other.as_bool()); break;
    case Kind::Int: v_.emplace<1>(other.as_int()); break;
    case Kind::Float: v_.emplace<2>(other.as_float()); break;
    case Kind::String: v_.emplace<3>(other.as_string()); break;
    case Kind::Bytes: v_.emplace<4>(other.as_bytes()); break;
    case Kind::List: v_.emplace<5>(other.as_list()); break;
    case Kind::Object: v_.emplace<6>(other.as_object()); break;
    case Kind::Link: v_.emplace<7>(std::make_unique<RecordValue>(other.link_target())); break;
  }
}

RecordValue& RecordValue::operator=(const RecordValue& other) {
  // The copy is finished before the old contents go, so an exception while copying leaves this
  // value as it was, and `other` may be an element inside this value's own list. Assigning the
  // temporary picks the move assignment, so this does not recurse.
  if (this != &other) *this = RecordValue(other);
  return *this;
}

bool operator==(const RecordValue& a, const RecordValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case RecordValue::Kind::Float:
      // By bits, a NaN equals a NaN with the same payload, while 0.0 and -0.0 differ.
      return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    // Compares the targets, not the pointers, and so recurses along a chain of links.
    case RecordValue::Kind::Link: return a.link_target() == b.link_target();
    case RecordValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case RecordValue::Kind::Int: return a.as_int() == b.as_int();
    case RecordValue::Kind::String: return a.as_string() == b.as_string();
    case RecordValue::Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case RecordValue::Kind::List: return a.as_list() == b.as_list();
    case RecordValue::Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

// ---- Reading -----------------------------------------------------------

namespace {

// Skips one value at `depth` (the structure is checked, nothing is built).
CodecResult<void> skip_value(RecordCursor& c, unsigned depth) {
  // Depths 0 to 63 pass. The check comes before anything is read, which bounds the recursion
  // whatever the input holds.
  if (depth >= kMaxRecordDepth) return codec_fail(kRecordNestsTooDeeply);
  if (c.remaining() == 0) return codec_fail(kRecordEndsEarly);
  const uint8_t tag = c.bytes[c.offset++];
  switch (tag) {
    case record_tag::kFalse:
    case record_tag::kTrue: return {};
    case record_tag::kInt: {
      auto v = read_cursor_varint(c);
      if (!v) return codec_fail(v.error());
      return {};
    }
    case record_tag::kFloat:
      if (c.remaining() < 8) return codec_fail(kRecordEndsEarly);
      c.offset += 8;
      return {};
    case record_tag::kString:
    case record_tag::kBytes:
    // The stored length is enough to jump over all three. Text is not checked as UTF-8 here, so
    // bytes that skip cleanly can still fail to decode.
    case record_tag::kRecord: {
      auto p = read_cursor_payload(c);
      if (!p) return codec_fail(p.error());
      return {};
    }
    case record_tag::kList: {
      // The smallest element is a bool, which is its tag alone, so a list cannot hold more
      // elements than bytes left.
      auto count = read_record_count(c, 1);
      if (!count) return codec_fail(count.error());
      for (uint64_t i = 0; i < *count; ++i) {
        auto r = skip_value(c, depth + 1);
        if (!r) return r;
      }
      return {};
    }
    // A link is a bare tag before another value, without a length, so a run of link tags is
    // stopped only by the depth check.
    case record_tag::kLink: return skip_value(c, depth + 1);
    default: return codec_fail(kRecordUnknownTag);
  }
}

}  // namespace

CodecResult<uint64_t> read_record_count(RecordCursor& cursor, size_t min_size) {
  auto count = read_cursor_varint(cursor);
  if (!count) return codec_fail(count.error());
  uint64_t need;
  // Without saturation a count of 2^63 with two bytes an item would wrap to 0 and pass the check
  // below.
  if (__builtin_mul_overflow(*count, static_cast<uint64_t>(min_size), &need)) need = UINT64_MAX;
  // With min_size 2, a count of 5 needs at least 10 bytes after it. The cursor already stands past
  // the count when this fails.
  if (need > cursor.remaining()) return codec_fail(kRecordCountsTooMuch);
  return *count;
}

// Each case builds its value from what follows the tag. On failure the cursor stays where reading
// stopped, so the caller must give up on the record and not resume from it.
CodecResult<RecordValue> decode_record_value(RecordCursor& c, unsigned depth) {
  if (depth >= kMaxRecordDepth) return codec_fail(kRecordNestsTooDeeply);
  if (c.remaining() == 0) return codec_fail(kRecordEndsEarly);
  const uint8_t tag = c.bytes[c.offset++];
  switch (tag) {
    case record_tag::kFalse: return RecordValue::boolean(false);
    case record_tag::kTrue: return RecordValue::boolean(true);
    case record_tag::kInt: {
      auto v = read_cursor_varint(c);
      if (!v) return codec_fail(v.error());
      // Zigzag keeps small negative numbers short: a stored 3 is -2 and a stored 4 is 2.
      return RecordValue::integer(zigzag_decode(*v));
    }
    case record_tag::kFloat: {
      if (c.remaining() < 8) return codec_fail(kRecordEndsEarly);
      uint64_t bits = load_u64_le(c.bytes.data() + c.offset);
      c.offset += 8;
      return RecordValue::floating(std::bit_cast<double>(bits));
    }
    case record_tag::kString: {
      auto text = read_cursor_payload(c);
      if (!text) return codec_fail(text.error());
      if (!is_valid_utf8(*text)) return codec_fail(kRecordStringNotUtf8);
      // The text is copied, so the result does not depend on the input bytes staying alive.
      return RecordValue::string(std::string(reinterpret_cast<const char*>(text->data()), text->size()));
    }
    case record_tag::kBytes: {
      auto payload = read_cursor_payload(c);
      if (!payload) return codec_fail(payload.error());
      return RecordValue::bytes(ByteString(payload->begin(), payload->end()));
    }
    case record_tag::kList: {
      auto count = read_record_count(c, 1);
      if (!count) return codec_fail(count.error());
      RecordValue::List items;
      // The count is bounded only by the bytes left, and a RecordValue is much larger than one
      // byte. A list of 100000 bools reserves room for 256 and grows as elements really arrive.
      items.reserve(static_cast<size_t>(std::min<uint64_t>(*count, kMaxReserveFromCount)));
      for (uint64_t i = 0; i < *count; ++i) {
        auto item = decode_record_value(c, depth + 1);
        if (!item) return codec_fail(item.error());
        items.push_back(std::move(*item));
      }
      return RecordValue::list(std::move(items));
    }
    case record_tag::kRecord: {
      auto payload = read_cursor_payload(c);
      if (!payload) return codec_fail(payload.error());
      // The inner cursor sees only the payload, so a field with a wrong length fails there and
      // cannot read into the outer record. The outer cursor is already past the payload.
      RecordCursor inner{*payload, 0};
      auto fields = decode_record_fields(inner, depth + 1);
      if (!fields) return codec_fail(fields.error());
      if (inner.remaining() != 0) return codec_fail(kEmbeddedRecordTrailing);
      return RecordValue::object(std::move(*fields));
    }
    case record_tag::kLink: {
      auto inner = decode_record_value(c, depth + 1);
      if (!inner) return codec_fail(inner.error());
      return RecordValue::link(std::move(*inner));
    }
    default: return codec_fail(kRecordUnknownTag);
  }
}

CodecResult<RecordValue::Fields> decode_record_fields(RecordCursor& c, unsigned depth) {
  // A field takes at least two bytes, one for its id and one for its tag.
  auto count = read_record_count(c, 2);
  if (!count) return codec_fail(count.error());
  RecordValue::Fields fields;
  fields.reserve(static_cast<size_t>(std::min<uint64_t>(*count, kMaxReserveFromCount)));
  for (uint64_t i = 0; i < *count; ++i) {
    auto id = read_cursor_varint(c);
    if (!id) return codec_fail(id.error());
    // Strict order also rules out duplicate ids. The test on `i` keeps back() off an empty vector
    // and lets the first id be 0.
    if (i > 0 && *id <= fields.back().id) return codec_fail(kRecordIdsOutOfOrder);
    // Values take `depth` unchanged, since the caller has already added the level for an embedded
    // record.
    auto value = decode_record_value(c, depth);
    if (!value) return codec_fail(value.error());
    fields.push_back(RecordField{*id, std::move(*value)});
  }
  return fields;
}

CodecResult<RecordValue::Fields> decode_record(ByteView bytes) {
  RecordCursor c{bytes, 0};
  auto fields = decode_record_fields(c, 0);
  if (!fields) return fields;
  if (c.remaining() != 0) return codec_fail(kRecordTrailing);
  return fields;
}

CodecResult<size_t> skip_record_value(ByteView bytes, size_t offset) {
  // `offset` must not lie past the end, because remaining() is an unsigned subtraction. Depth
  // restarts at 0, so the nesting limit counts from this value and not from the record around it.
  RecordCursor c{bytes, offset};
  auto r = skip_value(c, 0);
  if (!r) return codec_fail(r.error());
  return c.offset;
}

namespace {

// The walk that find_record_field and record_field_offset share: leaves the
// cursor at the wanted field's tag and answers true, or answers false when
// the record does not hold the field.
CodecResult<bool> seek_field(RecordCursor& c, uint64_t wanted) {
  auto count = read_record_count(c, 2);
  if (!count) return codec_fail(count.error());
  // An empty record has no id to read, and the countdown below relies on at least one field.
  if (*count == 0) return false;
  auto id = read_cursor_varint(c);
  if (!id) return codec_fail(id.error());
  uint64_t left = *count;
  for (;;) {
    // With ids 2, 5 and 9 and 4 wanted, the walk steps over the value of 2, reads 5 and stops.
    // Whatever follows that point stays unchecked.
    if (*id > wanted) return false;
    if (*id == wanted) return true;
    // Step over the value of a field below the wanted one.
    auto end = record_value_end(c.bytes, c.offset);
    if (!end) return codec_fail(end.error());
    c.offset = *end;
    // The value just passed was the last, so there is no further id to read.
    if (--left == 0) return false;
    uint64_t previous = *id;
    id = read_cursor_varint(c);
    if (!id) return codec_fail(id.error());
    // Stopping early is right only while ids ascend, so each new id is checked before it is
    // compared with the wanted one.
    if (*id <= previous) return codec_fail(kRecordIdsOutOfOrder);
  }
}

}  // namespace

CodecResult<std::optional<FieldView>> find_record_field(ByteView bytes, uint64_t field_id) {
  RecordCursor c{bytes, 0};
  auto found = seek_field(c, field_id);
  if (!found) return codec_fail(found.error());
  if (!*found) return std::optional<FieldView>();
  // The walk stops at the tag without looking at the value, so a damaged value is first noticed
  // here. The view points into `bytes`, which must outlive it.
  auto view = read_field_view_at(bytes, c.offset);
  if (!view) return codec_fail(view.error());
  return *view;
}

CodecResult<FieldView> read_field_view_at(ByteView bytes, size_t tag_offset) {
  RecordCursor c{bytes, tag_offset};
  // This must come before the tag is read, and it also keeps remaining() from wrapping for an
  // offset past the end.
  if (tag_offset >= bytes.size()) return codec_fail(kRecordEndsEarly);
  const uint8_t tag = c.bytes[c.offset++];
  FieldView view;
  switch (tag) {
    case record_tag::kFalse:
    case record_tag::kTrue:
      view.kind = FieldView::Kind::Bool;
      view.bool_value = tag == record_tag::kTrue;
      return view;
    case record_tag::kInt: {
      auto v = read_cursor_varint(c);
      if (!v) return codec_fail(v.error());
      view.kind = FieldView::Kind::Int;
      view.int_value = zigzag_decode(*v);
      return view;
    }
    case record_tag::kFloat:
      if (c.remaining() < 8) return codec_fail(kRecordEndsEarly);
      view.kind = FieldView::Kind::Float;
      view.float_value = std::bit_cast<double>(load_u64_le(c.bytes.data() + c.offset));
      return view;
    case record_tag::kString:
    case record_tag::kBytes: {
      auto payload = read_cursor_payload(c);
      if (!payload) return codec_fail(payload.error());
      view.bytes = *payload;
      if (tag == record_tag::kString) {
        if (!is_valid_utf8(view.bytes)) return codec_fail(kRecordStringNotUtf8);
        view.kind = FieldView::Kind::String;
      } else {
        view.kind = FieldView::Kind::Bytes;
      }
      return view;
    }
    default: {
      // Measures again from the tag, not from the cursor, which is already past it. An unknown tag
      // also arrives here and fails in the skip.
      auto end = skip_record_value(bytes, tag_offset);
      if (!end) return codec_fail(end.error());
      view.kind = FieldView::Kind::Encoded;
      // The slice keeps its tag, so it can be passed to decode_record_value as it is.
      view.bytes = bytes.subspan(tag_offset, *end - tag_offset);
      return view;
    }
  }
}

uint16_t record_field_offset(ByteView bytes, uint64_t field_id) {
  RecordCursor c{bytes, 0};
  auto found = seek_field(c, field_id);
  if (!found) return kFieldOffsetUnknown;
  // 0 cannot be a real offset: the count and the id before the tag take at least one byte each.
  if (!*found) return 0;
  // An offset equal to the marker counts as unknown too, as the two could not be told apart.
  return c.offset >= kFieldOffsetUnknown ? kFieldOffsetUnknown : static_cast<uint16_t>(c.offset);
}

// ---- Writing -----------------------------------------------------------

void append_record_float(std::vector<uint8_t>& out, double d) {
  // The tag and the eight little-endian bytes are gathered first so that the buffer grows once.
  uint8_t buf[9];
  buf[0] = record_tag::kFloat;
  store_u64_le(buf + 1, std::bit_cast<uint64_t>(d));
  out.insert(out.end(), buf, buf + 9);
}

// `payload` must not point into `out`, since appending can move the buffer's storage.
void append_record_payload(std::vector<uint8_t>& out, uint8_t tag, ByteView payload) {
  out.push_back(tag);
  append_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Recurses without a depth check, so a value meant to be read back must stay within
// kMaxRecordDepth.
void RecordValue::encode(std::vector<uint8_t>& out) const {
  switch (kind()) {
    case Kind::Bool: out.push_back(as_bool() ? record_tag::kTrue : record_tag::kFalse); return;
    case Kind::Int: append_record_int(out, as_int()); return;
    case Kind::Float: append_record_float(out, as_float()); return;
    case Kind::String: append_record_payload(out, record_tag::kString, tamsor::as_bytes(as_string())); return;
    case Kind::Bytes: append_record_payload(out, record_tag::kBytes, ByteView(as_bytes())); return;
    case Kind::List:
      out.push_back(record_tag::kList);
      append_varint(out, as_list().size());
      for (const RecordValue& item : as_list()) item.encode(out);
      return;
    case Kind::Object: {
      // The fields go straight into `out` after a one-byte length, which is
      // widened in place once their size is known.
      out.push_back(record_tag::kRecord);
      // Kept as an index because the buffer may move while the fields are written.
      const size_t length_at = out.size();
      out.push_back(0);
      encode_record_fields(as_object(), out);
      const uint64_t length = out.size() - length_at - 1;
      // A body of 200 bytes needs a two-byte length, so the body moves up by one. The placeholder
      // is the varint of 0, and a body has at least its count byte, so the splice always writes.
      // Nested records are finished before this length is taken.
      splice_varint(out, length_at, 1, length, 0);
      return;
    }
    case Kind::Link:
      out.push_back(record_tag::kLink);
      link_target().encode(out);
      return;
  }
}

void encode_record_fields(std::span<const RecordField> fields, std::vector<uint8_t>& out) {
  append_varint(out, fields.size());
  // Fields are written as given, without sorting, and readers refuse ids that do not ascend.
  for (const RecordField& f : fields) {
    append_varint(out, f.id);
    f.value.encode(out);
  }
}

void write_int_field(FieldWriter writer, int64_t value) {
  append_varint(writer.buffer, writer.field_id);
  // The pointer is null when the field is not part of a counted record. Only the number is raised
  // here; putting it into the buffer is left to the caller.
  if (writer.field_count) ++*writer.field_count;
  append_record_int(writer.buffer, value);
}

void splice_varint(std::vector<uint8_t>& buffer, size_t offset, size_t old_length, uint64_t new_number,
                   uint64_t old_number) {
  // Equal numbers have equal varints, so the bytes in place already stand.
  if (new_number == old_number) return;
  uint8_t varint[kMaxVarintSize];
  const size_t new_length = put_varint(varint, new_number);
  if (new_length > old_length) {
    // Going from 127 to 128 needs a second byte. The gap opens right behind the old varint, and
    // its zeros are overwritten below.
    buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(offset + old_length), new_length - old_length, 0);
  } else if (new_length < old_length) {
    buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(offset + new_length),
                 buffer.begin() + static_cast<std::ptrdiff_t>(offset + old_length));
  }
  // data() is taken only now, because the insert may have moved the storage.
  std::memcpy(buffer.data() + offset, varint, new_length);
}

std::optional<RecordValue> default_to_record_value(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Bool: return RecordValue::boolean(value.as_bool());
    case ValueKind::Int: return RecordValue::integer(value.as_int());
    case ValueKind::Float: return RecordValue::floating(value.as_float());
    case ValueKind::String: return RecordValue::string(value.as_string());
    case ValueKind::Bytes: return RecordValue::bytes(value.as_bytes());
    case ValueKind::List: {
      RecordValue::List items;
      items.reserve(value.as_list().size());
      for (const Value& item : value.as_list()) {
        auto converted = default_to_record_value(item);
        // One element without a record form drops the whole list; a shortened list would be a
        // different default.
        if (!converted) return std::nullopt;
        items.push_back(std::move(*converted));
      }
      return RecordValue::list(std::move(items));
    }
    case ValueKind::Null:
    case ValueKind::Object: return std::nullopt;
  }
  return std::nullopt;
}

// ---- Field readers -----------------------------------------------------

Result<RecordFieldReader> begin_record_read(ByteView bytes, RecordErrorSink errors) {
  RecordCursor c{bytes, 0};
  auto count = read_record_count(c, 2);
  if (!count) return errors.fail(count.error());
  // The reader starts just past the count, at the first id, or at the end of an empty record.
  return RecordFieldReader{bytes, errors, c.offset, *count};
}

Result<int64_t> read_int_field(ByteView value, RecordErrorSink errors) {
  // The empty check must come first, since the next line reads the tag byte.
  if (value.empty()) return errors.fail(kRecordNullForRequired);
  if (value[0] != record_tag::kInt) return errors.fail(kRecordOtherType);
  // Bytes after the number are not looked at, so `value` should be the exact slice that
  // read_field_value gives.
  auto v = read_varint(value, 1);
  if (!v) return errors.fail(v.error());
  return zigzag_decode(v->value);
}

Result<ByteView> read_length_prefixed_field(ByteView value, uint8_t expected_tag, RecordErrorSink errors) {
  if (value.empty()) return errors.fail(kRecordNullForRequired);
  if (value[0] != expected_tag) return errors.fail(kRecordOtherType);
  // Starts past the tag, at the length. The value 06 02 68 69 read with tag 0x06 gives the two
  // bytes 68 69, still borrowed from `value`.
  RecordCursor c{value, 1};
  auto payload = read_cursor_payload(c);
  if (!payload) return errors.fail(payload.error());
  return *payload;
}

}  // namespace tamsor

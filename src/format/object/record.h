// The record: the byte form of an object. A varint field count, then for each
// field in strictly ascending id order the id (varint) and one tagged value.
// Null has no tag: a null field is not written.
//
// Readers return fixed messages (codec.h); callers add the context.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/codec.h"
#include "format/object/field_offset.h"
#include "format/object/utf8.h"
#include "format/object/value.h"
#include "format/object/varint.h"

namespace tamsor {

// Tag bytes of record values.
namespace record_tag {
inline constexpr uint8_t kFalse = 0x02;
inline constexpr uint8_t kTrue = 0x03;
inline constexpr uint8_t kInt = 0x04;
inline constexpr uint8_t kFloat = 0x05;
inline constexpr uint8_t kString = 0x06;
inline constexpr uint8_t kBytes = 0x07;
inline constexpr uint8_t kList = 0x08;
inline constexpr uint8_t kRecord = 0x09;
inline constexpr uint8_t kLink = 0x0A;
}  // namespace record_tag

// Values below this depth may be read; containers nest at most 63 deep
// below the top level.
inline constexpr unsigned kMaxRecordDepth = 64;

// Readers reserve no more than this many elements from a stored count.
inline constexpr size_t kMaxReserveFromCount = 256;

inline constexpr CodecMessage kRecordCountsTooMuch = "a record counts more than it holds";
inline constexpr CodecMessage kRecordNestsTooDeeply = "a record nests too deeply";
inline constexpr CodecMessage kRecordUnknownTag = "a record has an unknown tag";
inline constexpr CodecMessage kRecordStringNotUtf8 = "a record holds a string that is not UTF-8";
inline constexpr CodecMessage kEmbeddedRecordTrailing = "an embedded record has bytes after its last field";
inline constexpr CodecMessage kRecordIdsOutOfOrder = "a record's field ids are out of order";
inline constexpr CodecMessage kRecordTrailing = "a record has bytes after its last field";
inline constexpr CodecMessage kRecordNullForRequired = "a record holds null for a required field";
inline constexpr CodecMessage kRecordOtherType = "a record holds a value of another type than its field";

struct RecordField;

// The untyped decoded form of a tagged value. It has no null.
class RecordValue {
 public:
  enum class Kind : uint8_t { Bool, Int, Float, String, Bytes, List, Object, Link };
  using List = std::vector<RecordValue>;
  using Fields = std::vector<RecordField>;

  RecordValue() : v_(false) {}
  RecordValue(const RecordValue& other);
  RecordValue(RecordValue&&) noexcept;
  RecordValue& operator=(const RecordValue& other);
  RecordValue& operator=(RecordValue&&) noexcept;
  ~RecordValue();

  static RecordValue boolean(bool b) { return RecordValue(Storage(std::in_place_index<0>, b)); }
  static RecordValue integer(int64_t i) { return RecordValue(Storage(std::in_place_index<1>, i)); }
  static RecordValue floating(double d) { return RecordValue(Storage(std::in_place_index<2>, d)); }
  static RecordValue string(std::string s) { return RecordValue(Storage(std::in_place_index<3>, std::move(s))); }
  static RecordValue string(const char* s) { return string(std::string(s)); }
  static RecordValue bytes(ByteString b) { return RecordValue(Storage(std::in_place_index<4>, std::move(b))); }
  static RecordValue list(List items);
  // Pairs in the record's order; the writer expects ascending ids.
  static RecordValue object(Fields fields);
  static RecordValue link(RecordValue inner);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool as_bool() const { return *std::get_if<0>(&v_); }
  int64_t as_int() const { return *std::get_if<1>(&v_); }
  double as_float() const { return *std::get_if<2>(&v_); }
  const std::string& as_string() const { return *std::get_if<3>(&v_); }
  const ByteString& as_bytes() const { return *std::get_if<4>(&v_); }
  const List& as_list() const { return std::get_if<5>(&v_)->items; }
  const Fields& as_object() const;
  const RecordValue& link_target() const { return **std::get_if<7>(&v_); }

  // Appends the tagged value.
  void encode(std::vector<uint8_t>& out) const;

  // Same kind and payload; floats compared by their bits.
  friend bool operator==(const RecordValue& a, const RecordValue& b);

 private:
  using Storage = std::variant<bool, int64_t, double, std::string, ByteString, detail::Held<List>,
                               detail::Held<Fields>, std::unique_ptr<RecordValue>>;
  explicit RecordValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

struct RecordField {
  uint64_t id;
  RecordValue value;

  friend bool operator==(const RecordField& a, const RecordField& b) = default;
};

inline RecordValue::RecordValue(RecordValue&&) noexcept = default;
inline RecordValue& RecordValue::operator=(RecordValue&&) noexcept = default;
inline RecordValue::~RecordValue() = default;
inline RecordValue RecordValue::list(List items) {
  return RecordValue(Storage(std::in_place_index<5>, detail::Held<List>(std::move(items))));
}
inline RecordValue RecordValue::object(Fields fields) {
  return RecordValue(Storage(std::in_place_index<6>, detail::Held<Fields>(std::move(fields))));
}
inline RecordValue RecordValue::link(RecordValue inner) {
  return RecordValue(Storage(std::in_place_index<7>, std::make_unique<RecordValue>(std::move(inner))));
}
inline const RecordValue::Fields& RecordValue::as_object() const { return std::get_if<6>(&v_)->items; }

// A record's bytes and the reading position.
struct RecordCursor {
  ByteView bytes;
  size_t offset = 0;

  size_t remaining() const { return bytes.size() - offset; }
};

// Reads the varint at the cursor and steps past it.
inline CodecResult<uint64_t> read_cursor_varint(RecordCursor& cursor) {
  auto r = read_varint(cursor.bytes, cursor.offset);
  if (!r) return codec_fail(r.error());
  cursor.offset = r->next;
  return r->value;
}

// Reads a length at the cursor and steps over that many bytes, which must
// all be there; returns them.
inline CodecResult<ByteView> read_cursor_payload(RecordCursor& cursor) {
  auto length = read_cursor_varint(cursor);
  if (!length) return codec_fail(length.error());
  if (*length > cursor.remaining()) return codec_fail(kRecordEndsEarly);
  ByteView payload = cursor.bytes.subspan(cursor.offset, static_cast<size_t>(*length));
  cursor.offset += payload.size();
  return payload;
}

// A field found by find_record_field, borrowing from the record.
struct FieldView {
  enum class Kind : uint8_t { Bool, Int, Float, String, Bytes, Encoded };

  Kind kind = Kind::Bool;
  bool bool_value = false;
  int64_t int_value = 0;
  double float_value = 0;
  // String: the text (checked UTF-8); Bytes: the payload; Encoded: the slice
  // from the tag of a list, embedded record or link to the end of its value.
  ByteView bytes;

  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

// ---- Readers -----------------------------------------------------------

// Reads a count and checks that `min_size` bytes an item fit in what is left
// after it (the product saturates).
CodecResult<uint64_t> read_record_count(RecordCursor& cursor, size_t min_size);

// The whole record at depth 0; every byte must be used.
CodecResult<RecordValue::Fields> decode_record(ByteView bytes);
// One tagged value at the cursor.
CodecResult<RecordValue> decode_record_value(RecordCursor& cursor, unsigned depth);
// A count and that many fields with ascending ids, values at `depth`.
CodecResult<RecordValue::Fields> decode_record_fields(RecordCursor& cursor, unsigned depth);
// Checks the structure of the value at `offset` without building it and
// returns the offset after it. Embedded records are not looked into.
CodecResult<size_t> skip_record_value(ByteView bytes, size_t offset);
// The field with the id, absent, or a failure; fields after it are not read.
CodecResult<std::optional<FieldView>> find_record_field(ByteView bytes, uint64_t field_id);

// The tagged value that starts at `tag_offset` of a record, as
// find_record_field gives it.
CodecResult<FieldView> read_field_view_at(ByteView bytes, size_t tag_offset);

// The offset of the field's tag within the record: 0 when the record does
// not hold the field, kFieldOffsetUnknown when the record is malformed up to
// it or the offset does not fit (the caller reads the record whole then).
uint16_t record_field_offset(ByteView bytes, uint64_t field_id);

// The offset just after the tagged value at `offset`, without building it.
// Booleans, numbers, strings and bytes are measured here; lists, embedded
// records and links are checked by skip_record_value.
[[gnu::always_inline]] inline CodecResult<size_t> record_value_end(ByteView bytes, size_t offset) {
  if (offset >= bytes.size()) return codec_fail(kRecordEndsEarly);
  switch (bytes[offset]) {
    case record_tag::kFalse:
    case record_tag::kTrue: return offset + 1;
    case record_tag::kInt: {
      auto v = read_varint(bytes, offset + 1);
      if (!v) return codec_fail(v.error());
      return v->next;
    }
    case record_tag::kFloat:
      if (bytes.size() - offset < 9) return codec_fail(kRecordEndsEarly);
      return offset + 9;
    case record_tag::kString:
    case record_tag::kBytes: {
      auto length = read_varint(bytes, offset + 1);
      if (!length) return codec_fail(length.error());
      if (length->value > bytes.size() - length->next) return codec_fail(kRecordEndsEarly);
      return length->next + static_cast<size_t>(length->value);
    }
    default: return skip_record_value(bytes, offset);
  }
}

// The kind of value a tag begins; none for a byte that is no tag.
inline std::optional<RecordValue::Kind> record_tag_kind(uint8_t tag) {
  using K = RecordValue::Kind;
  switch (tag) {
    case record_tag::kFalse:
    case record_tag::kTrue: return K::Bool;
    case record_tag::kInt: return K::Int;
    case record_tag::kFloat: return K::Float;
    case record_tag::kString: return K::String;
    case record_tag::kBytes: return K::Bytes;
    case record_tag::kList: return K::List;
    case record_tag::kRecord: return K::Object;
    case record_tag::kLink: return K::Link;
    default: return std::nullopt;
  }
}

// ---- Scalars read in place ---------------------------------------------
//
// The fast path of scans that test a field straight on a record's bytes.
// Each reads the value whose tag is at `at` (inside the record) when it has
// the reader's kind and reads plainly, and answers false otherwise: another
// tag, a value that runs past the record, a number or a length in more bytes
// than the reader takes, text that is not UTF-8. The caller then reads the
// record the general way, which gives the value or the exact message.

// The varint at p[i] (advancing i past it) when it takes at most
// `max_bytes` bytes and lies inside `size`; false otherwise.
[[gnu::always_inline]] inline bool read_short_varint(const uint8_t* p, size_t size, unsigned max_bytes, size_t& i,
                                                     uint64_t& out) {
  out = 0;
  for (unsigned n = 0; n < max_bytes && i < size; ++n) {
    const uint8_t b = p[i++];
    out |= uint64_t(b & 0x7f) << (7 * n);
    if (!(b & 0x80)) return true;
  }
  return false;
}

[[gnu::always_inline]] inline bool peek_record_bool(ByteView record, size_t at, bool& out) {
  const uint8_t tag = record[at];
  if (tag != record_tag::kFalse && tag != record_tag::kTrue) return false;
  out = tag == record_tag::kTrue;
  return true;
}

// An int whose zigzag varint takes at most nine bytes.
[[gnu::always_inline]] inline bool peek_record_int(ByteView record, size_t at, int64_t& out) {
  if (record[at] != record_tag::kInt) return false;
  uint64_t u = 0;
  size_t i = at + 1;
  if (!read_short_varint(record.data(), record.size(), 9, i, u)) return false;
  out = zigzag_decode(u);
  return true;
}

[[gnu::always_inline]] inline bool peek_record_float(ByteView record, size_t at, double& out) {
  if (record[at] != record_tag::kFloat || record.size() - at < 9) return false;
  out = std::bit_cast<double>(load_u64_le(record.data() + at + 1));
  return true;
}

// The payload of a string (`tag` kString) or of bytes (kBytes) whose length
// takes at most three bytes (a record is far shorter than 2^21 bytes in a
// page). Text is not checked here.
[[gnu::always_inline]] inline bool peek_record_payload(ByteView record, size_t at, uint8_t tag, ByteView& out) {
  if (record[at] != tag) return false;
  size_t i = at + 1;
  uint64_t length = 0;
  if (!read_short_varint(record.data(), record.size(), 3, i, length)) return false;
  if (length > record.size() - i) return false;
  out = ByteView(record.data() + i, size_t(length));
  return true;
}

// A string's text, checked UTF-8.
[[gnu::always_inline]] inline bool peek_record_string(ByteView record, size_t at, ByteView& out) {
  return peek_record_payload(record, at, record_tag::kString, out) && is_valid_utf8(out);
}

[[gnu::always_inline]] inline bool peek_record_bytes(ByteView record, size_t at, ByteView& out) {
  return peek_record_payload(record, at, record_tag::kBytes, out);
}

// ---- Writers -----------------------------------------------------------

// The count, then id and value of each field in the given order.
void encode_record_fields(std::span<const RecordField> fields, std::vector<uint8_t>& out);

// Where a field goes: the buffer, the field's id and, inside a record, the
// record's running field count.
struct FieldWriter {
  std::vector<uint8_t>& buffer;
  uint64_t field_id;
  uint64_t* field_count = nullptr;
};

// Writes the id, raises the count and writes the int as a tagged value.
void write_int_field(FieldWriter writer, int64_t value);

inline void append_record_int(std::vector<uint8_t>& out, int64_t v) {
  out.push_back(record_tag::kInt);
  append_varint(out, zigzag_encode(v));
}
inline void append_record_bool(std::vector<uint8_t>& out, bool b) {
  out.push_back(b ? record_tag::kTrue : record_tag::kFalse);
}
void append_record_float(std::vector<uint8_t>& out, double d);
void append_record_payload(std::vector<uint8_t>& out, uint8_t tag, ByteView payload);
inline void append_record_string(std::vector<uint8_t>& out, std::string_view text) {
  append_record_payload(out, record_tag::kString, tamsor::as_bytes(text));
}
// A string given as its bytes.
inline void append_record_string(std::vector<uint8_t>& out, ByteView text) {
  append_record_payload(out, record_tag::kString, text);
}
inline void append_record_bytes(std::vector<uint8_t>& out, ByteView bytes) {
  append_record_payload(out, record_tag::kBytes, bytes);
}
// An embedded record whose bytes (a field count and the fields) are written.
inline void append_record_object(std::vector<uint8_t>& out, ByteView record) {
  append_record_payload(out, record_tag::kRecord, record);
}
// The tag and the count of a list; the caller appends that many values.
inline void append_record_list_head(std::vector<uint8_t>& out, uint64_t count) {
  out.push_back(record_tag::kList);
  append_varint(out, count);
}

// Replaces the varint of `old_number` (old_length bytes at `offset`) by the
// varint of `new_number`, moving the rest of the buffer when the lengths
// differ. Writers that learn a count only at the end correct it this way.
void splice_varint(std::vector<uint8_t>& buffer, size_t offset, size_t old_length, uint64_t new_number,
                   uint64_t old_number);

// The record form of a field's default: bools, ints, floats, strings and
// bytes as themselves, lists element by element. Null, objects and lists
// holding them at any depth have no record form (none).
std::optional<RecordValue> default_to_record_value(const Value& value);

// ---- Field readers of the typed decoder --------------------------------

// Makes the Error for a failure: the caller's context and the message.
using RecordErrorMaker = Error (*)(const void* context, CodecMessage message);

struct RecordErrorSink {
  const void* context;
  RecordErrorMaker make;

  std::unexpected<Error> fail(CodecMessage message) const { return tamsor::fail(make(context, message)); }
};

// Walks a record's fields in stored order: read_next_field_id, then
// read_field_value for the field's value, until no field is left; then
// end_record_read.
struct RecordFieldReader {
  ByteView bytes;
  RecordErrorSink errors;
  size_t offset;              // at the next field id, or at the value of the field read last
  uint64_t fields_remaining;  // fields whose id is still to read
  uint64_t field_id = 0;      // the id read last
  bool id_read = false;       // whether an id has been read
};

Result<RecordFieldReader> begin_record_read(ByteView bytes, RecordErrorSink errors);

// Reads the next field's id into `field_id`, leaving the reader at its
// value; false when every field has been read. Ids must ascend.
[[gnu::always_inline]] inline Result<bool> read_next_field_id(RecordFieldReader& reader) {
  if (reader.fields_remaining == 0) return false;
  auto id = read_varint(reader.bytes, reader.offset);
  if (!id) return reader.errors.fail(id.error());
  if (reader.id_read && id->value <= reader.field_id) return reader.errors.fail(kRecordIdsOutOfOrder);
  reader.offset = id->next;
  --reader.fields_remaining;
  reader.field_id = id->value;
  reader.id_read = true;
  return true;
}

// The value at the reader, from its tag to its end; the reader steps past it.
[[gnu::always_inline]] inline Result<ByteView> read_field_value(RecordFieldReader& reader) {
  auto end = record_value_end(reader.bytes, reader.offset);
  if (!end) return reader.errors.fail(end.error());
  ByteView value = reader.bytes.subspan(reader.offset, *end - reader.offset);
  reader.offset = *end;
  return value;
}

// Fails unless the fields read so far end the record.
inline Status end_record_read(const RecordFieldReader& reader) {
  if (reader.offset != reader.bytes.size()) return reader.errors.fail(kRecordTrailing);
  return {};
}

// The readers below take a field's encoded value from its tag to its end,
// empty when the record does not hold the field (which they refuse).
inline Result<bool> read_bool_field(ByteView value, RecordErrorSink errors) {
  if (value.empty()) return errors.fail(kRecordNullForRequired);
  if (value[0] == record_tag::kTrue) return true;
  if (value[0] == record_tag::kFalse) return false;
  return errors.fail(kRecordOtherType);
}
Result<int64_t> read_int_field(ByteView value, RecordErrorSink errors);
inline Result<double> read_float_field(ByteView value, RecordErrorSink errors) {
  if (value.empty()) return errors.fail(kRecordNullForRequired);
  if (value[0] != record_tag::kFloat) return errors.fail(kRecordOtherType);
  if (value.size() < 9) return errors.fail(kRecordEndsEarly);
  return std::bit_cast<double>(load_u64_le(value.data() + 1));
}
// The payload of a string (0x06), bytes (0x07) or embedded record (0x09).
Result<ByteView> read_length_prefixed_field(ByteView value, uint8_t expected_tag, RecordErrorSink errors);
// A string's bytes, not checked as text.
inline Result<ByteView> read_string_field(ByteView value, RecordErrorSink errors) {
  return read_length_prefixed_field(value, record_tag::kString, errors);
}
inline Result<ByteView> read_bytes_field(ByteView value, RecordErrorSink errors) {
  return read_length_prefixed_field(value, record_tag::kBytes, errors);
}
// An embedded record's bytes, which begin_record_read reads.
inline Result<ByteView> read_object_field(ByteView value, RecordErrorSink errors) {
  return read_length_prefixed_field(value, record_tag::kRecord, errors);
}
// The value a link holds (the linked object's key as a tagged value),
// not checked.
inline Result<ByteView> read_link_field(ByteView value, RecordErrorSink errors) {
  if (value.empty()) return errors.fail(kRecordNullForRequired);
  if (value[0] != record_tag::kLink) return errors.fail(kRecordOtherType);
  return value.subspan(1);
}

// A list's element count and the offset of its first element in the value;
// the elements follow back to back (record_value_end finds each end).
struct RecordListHead {
  uint64_t count;
  size_t first;
};
inline Result<RecordListHead> read_list_field(ByteView value, RecordErrorSink errors) {
  if (value.empty()) return errors.fail(kRecordNullForRequired);
  if (value[0] != record_tag::kList) return errors.fail(kRecordOtherType);
  auto count = read_varint(value, 1);
  if (!count) return errors.fail(count.error());
  if (count->value > value.size() - count->next) return errors.fail(kRecordCountsTooMuch);
  return RecordListHead{count->value, count->next};
}

}  // namespace tamsor

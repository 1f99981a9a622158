// Order-preserving keys: the encoding under which the byte order of two keys
// is the order of their values (compare_values). Record trees are keyed by
// the encoded primary key, index trees by the encoded indexed value, followed
// by the primary key unless the index is unique and the value not null.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/codec.h"
#include "format/object/key_tag.h"
#include "format/object/record.h"
#include "format/object/schema.h"
#include "format/object/value.h"

namespace tamsor {

inline constexpr CodecMessage kNotAKey = "a list or an object is not a key";
inline constexpr CodecMessage kKeyEndsBeforeTag = "a key ends before its tag";
inline constexpr CodecMessage kKeyZeroOutOfPlace = "a key has a zero byte out of place";
inline constexpr CodecMessage kKeyEndsInString = "a key ends inside a string";
inline constexpr CodecMessage kKeyEndsInNumber = "a key ends inside a number";
inline constexpr CodecMessage kKeyEndsInInt = "a key ends inside an int";
inline constexpr CodecMessage kKeyUnknownTag = "a key has an unknown tag";
inline constexpr CodecMessage kKeyIntTooLong = "a key holds an int in more bytes than it needs";
inline constexpr CodecMessage kKeyIntWrongSign = "a key holds an int whose sign is not its tag's";
inline constexpr CodecMessage kKeyStringNotUtf8 = "a string key is not UTF-8";
inline constexpr CodecMessage kKeyTrailingBytes = "a key has bytes after its value";

// The most bytes the key of an int takes: its tag and eight bytes.
inline constexpr size_t kMaxIntKeySize = 9;

// Bytes an int needs in its key: up to its most significant non-zero byte;
// a negative int counts those of its complement, and takes at least one.
inline unsigned int_key_size(int64_t v) {
  const uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const unsigned n = (64 - static_cast<unsigned>(std::countl_zero(magnitude)) + 7) / 8;
  return v < 0 && n == 0 ? 1 : n;
}

// Writes the key of an int at `out` (room for kMaxIntKeySize bytes): a tag
// that counts its bytes, then only the bytes it needs, most significant
// first. Returns its size.
inline size_t put_int_key(uint8_t* out, int64_t v) {
  const unsigned n = int_key_size(v);
  out[0] = static_cast<uint8_t>(v < 0 ? key_tag::kZero - n : key_tag::kZero + n);
  const uint64_t u = static_cast<uint64_t>(v);
  for (unsigned i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(u >> (8 * (n - 1 - i)));
  return 1 + n;
}

// Appends the key of an int (put_int_key).
void encode_int_key(int64_t v, std::vector<uint8_t>& out);
// Appends the key of a float: 0x15 and the order bits, most significant first.
void encode_float_key(double d, std::vector<uint8_t>& out);
// Appends the tag, the bytes with every 0x00 written 0x00 0xFF, and the
// terminator 0x00 0x00.
void encode_key_bytes(uint8_t tag, ByteView bytes, std::vector<uint8_t>& out);

// Appends what the key of every string that begins with `prefix` begins
// with: the string's tag and the escaped bytes of the prefix, without the
// terminator.
void encode_string_key_prefix(std::string_view prefix, std::vector<uint8_t>& out);

// The keys of the values of one scalar type lie in [first, end) in byte
// order: `first` is the tag of its least key, `end` the tag after its
// greatest.
struct KeyTagSpan {
  uint8_t first;
  uint8_t end;
};
inline KeyTagSpan key_tag_span(const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::Bool: return {key_tag::kFalse, key_tag::kTrue + 1};
    case FieldType::Kind::Int: return {key_tag::kMostNegativeInt, key_tag::kMostPositiveInt + 1};
    case FieldType::Kind::Float: return {key_tag::kFloat, key_tag::kFloat + 1};
    case FieldType::Kind::String: return {key_tag::kString, key_tag::kString + 1};
    default: return {key_tag::kBytes, key_tag::kBytes + 1};  // Bytes
  }
}

// Whether the key's first value is null.
inline bool key_starts_with_null(ByteView key) { return !key.empty() && key[0] == key_tag::kNull; }

// The longest string or bytes that put_short_key writes.
inline constexpr size_t kMaxShortKeyContent = 61;
// The most bytes put_short_key writes.
inline constexpr size_t kMaxShortKeySize = kMaxShortKeyContent + 3;

// Writes the key of an Int, or of a String or Bytes of at most
// kMaxShortKeyContent bytes without a zero byte, at `out` (room for
// kMaxShortKeySize bytes), and returns its size: the same bytes encode_key
// appends. Any other value writes nothing and gives 0.
inline size_t put_short_key(uint8_t* out, const Value& value) {
  switch (value.kind()) {
    case ValueKind::Int: return put_int_key(out, value.as_int());
    case ValueKind::String:
    case ValueKind::Bytes: {
      const ByteView content = value.byte_view();
      if (content.size() > kMaxShortKeyContent ||
          (!content.empty() && std::memchr(content.data(), 0, content.size()) != nullptr))
        return 0;
      out[0] = value.is(ValueKind::String) ? key_tag::kString : key_tag::kBytes;
      if (!content.empty()) std::memcpy(out + 1, content.data(), content.size());
      out[1 + content.size()] = 0;
      out[2 + content.size()] = 0;
      return content.size() + 3;
    }
    default: return 0;
  }
}

// Appends the key of a value; a list or an object appends nothing and fails.
CodecResult<void> encode_key(const Value& value, std::vector<uint8_t>& out);

// Appends a value as a primary key of the collection: an Int for an Int key
// field, a String for a String one, Bytes for Bytes. Another kind, or a
// collection without its key field, is an invalid argument:
// "{} is not a primary key of `{}`".
Status encode_primary_key(const Collection& collection, const Value& value, std::vector<uint8_t>& out);

// The index keys of one record while it is stored: the keys back to back in
// one buffer, and for each the position of its index in the collection's
// index list with the end offset of the key.
struct IndexKeyBatch {
  struct Entry {
    size_t index_position;
    size_t end;
  };
  std::vector<uint8_t> bytes;
  std::vector<Entry> entries;

  void clear() {
    bytes.clear();
    entries.clear();
  }
  ByteView key(size_t i) const {
    size_t start = i == 0 ? 0 : entries[i - 1].end;
    return ByteView(bytes).subspan(start, entries[i].end - start);
  }
};

// The fast path of index keys: when the view's kind is the indexed field's
// scalar type (Bool, Int, Float, String or Bytes), appends the key (the
// value, then the primary key unless the index is unique) with its entry and
// answers true. Any other view, and lists, embedded objects and links,
// write nothing and answer false: the caller decodes the value then.
bool encode_index_key(IndexKeyBatch& batch, size_t index_position, bool unique, const FieldView& view,
                      const FieldType& field_type, ByteView primary_key);

// The length of the first encoded value of a key.
CodecResult<size_t> key_value_length(ByteView key);

struct IndexKeyParts {
  ByteView value;
  ByteView primary_key;
};

// Takes an index entry apart: the value is the first encoded value of the
// key; the primary key is the entry's value in a unique index, else the rest
// of the key.
CodecResult<IndexKeyParts> split_index_entry(ByteView key, bool unique, ByteView entry_value);

// Decodes a key that holds exactly one value, strictly: the shortest int
// form with its tag's sign, UTF-8 strings, nothing after the value.
CodecResult<Value> decode_key(ByteView key);

}  // namespace tamsor

/*
 * Turns values into bytes whose unsigned order is the order of the values, and reads them back.
 * The encoders append to the caller's buffer without clearing it, so a primary key can follow an
 * indexed value in the same buffer. An encoded value marks its own end, by its tag or by a
 * terminator, and key_value_length finds that end. split_index_entry cuts there, and decode_key
 * indexes the payload only after that length has been checked.
 */
#include "format/object/key.h"

#include <bit>
#include <cstring>
#include <format>

#include "format/object/utf8.h"

namespace tamsor {

void encode_int_key(int64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[kMaxIntKeySize];
  const size_t n = put_int_key(buf, v);
  out.insert(out.end(), buf, buf + n);
}

void encode_float_key(double d, std::vector<uint8_t>& out) {
  uint8_t buf[9];
  buf[0] = key_tag::kFloat;
  // The order bits compare as unsigned numbers, so the highest byte must go first: 1.0 is 3F F0
  // 00..., its order bits are BF F0 00..., and the key is 15 BF F0 00...
  const uint64_t bits = float_order_bits(d);
  for (unsigned i = 0; i < 8; ++i) buf[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  out.insert(out.end(), buf, buf + 9);
}

namespace {

// The tag and the bytes with every 0x00 written 0x00 0xFF.
void append_escaped_key_bytes(uint8_t tag, ByteView bytes, std::vector<uint8_t>& out) {
  out.push_back(tag);
  const uint8_t* p = bytes.data();
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (!zero) {
      out.insert(out.end(), p, end);
      break;
    }
    // The zero is copied along with the run before it, then marked. For "a\0b" the first pass
    // appends 61 00 FF, and the second finds no zero and appends 62.
    out.insert(out.end(), p, zero + 1);
    out.push_back(0xFF);
    p = zero + 1;
  }
}

}  // namespace

void encode_key_bytes(uint8_t tag, ByteView bytes, std::vector<uint8_t>& out) {
  append_escaped_key_bytes(tag, bytes, out);
  // The terminator sorts below an escaped zero and below any other byte, so a string comes before
  // its extensions: "a" is 16 61 00 00, "a\0" is 16 61 00 FF 00 00, "a\x01" is 16 61 01 00 00.
  out.push_back(0);
  out.push_back(0);
}

void encode_string_key_prefix(std::string_view prefix, std::vector<uint8_t>& out) {
  append_escaped_key_bytes(key_tag::kString, as_bytes(prefix), out);
}

CodecResult<void> encode_key(const Value& value, std::vector<uint8_t>& out) {
  switch (value.kind()) {
    case ValueKind::Null: out.push_back(key_tag::kNull); return {};
    case ValueKind::Bool: out.push_back(value.as_bool() ? key_tag::kTrue : key_tag::kFalse); return {};
    case ValueKind::Int: encode_int_key(value.as_int(), out); return {};
    case ValueKind::Float: encode_float_key(value.as_float(), out); return {};
    case ValueKind::String: encode_key_bytes(key_tag::kString, value.byte_view(), out); return {};
    case ValueKind::Bytes: encode_key_bytes(key_tag::kBytes, value.byte_view(), out); return {};
    case ValueKind::List:
    case ValueKind::Object: break;
  }
  return codec_fail(kNotAKey);
}

Status encode_primary_key(const Collection& collection, const Value& value, std::vector<uint8_t>& out) {
  const Field* key = collection.key_field();
  bool fits = false;
  // A missing key field leaves `fits` false. The kinds are compared before anything is encoded, so
  // a refused value leaves `out` as it was.
  if (key != nullptr) {
    switch (key->type.kind()) {
      case FieldType::Kind::Int: fits = value.is(ValueKind::Int); break;
      case FieldType::Kind::String: fits = value.is(ValueKind::String); break;
      case FieldType::Kind::Bytes: fits = value.is(ValueKind::Bytes); break;
      default: break;
    }
  }
  if (!fits) {
    return fail(
        Error::invalid_argument(std::format("{} is not a primary key of `{}`", value.debug_text(), collection.name)));
  }
  (void)encode_key(value, out);  // an int, a string or bytes always encodes
  return {};
}

bool encode_index_key(IndexKeyBatch& batch, size_t index_position, bool unique, const FieldView& view,
                      const FieldType& field_type, ByteView primary_key) {
  using K = FieldType::Kind;
  // Each case checks the field type before it appends. Bytes left by a refused view would become
  // the front of the next key, because IndexKeyBatch::key starts a key where the entry before it
  // ends.
  std::vector<uint8_t>& out = batch.bytes;
  switch (view.kind) {
    case FieldView::Kind::Bool:
      if (!field_type.is(K::Bool)) return false;
      out.push_back(view.bool_value ? key_tag::kTrue : key_tag::kFalse);
      break;
    case FieldView::Kind::Int:
      if (!field_type.is(K::Int)) return false;
      encode_int_key(view.int_value, out);
      break;
    case FieldView::Kind::Float:
      if (!field_type.is(K::Float)) return false;
      encode_float_key(view.float_value, out);
      break;
    case FieldView::Kind::String:
      if (!field_type.is(K::String)) return false;
      encode_key_bytes(key_tag::kString, view.bytes, out);
      break;
    case FieldView::Kind::Bytes:
      if (!field_type.is(K::Bytes)) return false;
      encode_key_bytes(key_tag::kBytes, view.bytes, out);
      break;
    case FieldView::Kind::Encoded: return false;
  }
  if (!unique) out.insert(out.end(), primary_key.begin(), primary_key.end());
  batch.entries.push_back({index_position, out.size()});
  return true;
}

CodecResult<size_t> key_value_length(ByteView key) {
  if (key.empty()) return codec_fail(kKeyEndsBeforeTag);
  const uint8_t tag = key[0];
  if (tag >= key_tag::kNull && tag <= key_tag::kTrue) return size_t{1};
  if (tag == key_tag::kString || tag == key_tag::kBytes) {
    size_t i = 1;
    for (;;) {
      // After an escape `i` can equal the key's size, as in 17 00 FF, so the bound is tested
      // before the search.
      const void* zero = i < key.size() ? std::memchr(key.data() + i, 0, key.size() - i) : nullptr;
      if (!zero) return codec_fail(kKeyEndsInString);
      i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - key.data());
      if (i + 1 >= key.size()) return codec_fail(kKeyEndsInString);
      if (key[i + 1] == 0x00) return i + 2;
      if (key[i + 1] != 0xFF) return codec_fail(kKeyZeroOutOfPlace);
      i += 2;
    }
  }
  if (tag == key_tag::kFloat) {
    if (key.size() < 9) return codec_fail(kKeyEndsInNumber);
    return size_t{9};
  }
  if (tag >= key_tag::kMostNegativeInt && tag <= key_tag::kMostPositiveInt) {
    // The distance of the tag from kZero is the number of payload bytes: 0x0A gives 1 + 2 = 3, and
    // 0x0C gives 1, the tag alone.
    const size_t n = 1 + static_cast<size_t>(tag > key_tag::kZero ? tag - key_tag::kZero : key_tag::kZero - tag);
    if (key.size() < n) return codec_fail(kKeyEndsInInt);
    return n;
  }
  return codec_fail(kKeyUnknownTag);
}

CodecResult<IndexKeyParts> split_index_entry(ByteView key, bool unique, ByteView entry_value) {
  auto length = key_value_length(key);
  if (!length) return codec_fail(length.error());
  IndexKeyParts parts;
  // Both parts are views into the caller's bytes and must not outlive them.
  parts.value = key.first(*length);
  parts.primary_key = unique ? entry_value : key.subspan(*length);
  return parts;
}

CodecResult<Value> decode_key(ByteView key) {
  auto length = key_value_length(key);
  if (!length) return codec_fail(length.error());
  if (*length != key.size()) return codec_fail(kKeyTrailingBytes);
  const uint8_t tag = key[0];
  switch (tag) {
    case key_tag::kNull: return Value::null();
    case key_tag::kFalse: return Value::boolean(false);
    case key_tag::kTrue: return Value::boolean(true);
    case key_tag::kFloat: {
      uint64_t bits = 0;
      for (unsigned i = 0; i < 8; ++i) bits = (bits << 8) | key[1 + i];
      // Undoes the order bits: a set top bit means a non-negative number and is cleared, otherwise
      // all bits are flipped back, so 40 0F FF... becomes BF F0 00..., which is -1.0.
      bits = (bits & 0x8000000000000000ull) ? bits & ~0x8000000000000000ull : ~bits;
      return Value::floating(std::bit_cast<double>(bits));
    }
    case key_tag::kString:
    case key_tag::kBytes: {
      std::string content;
      content.reserve(key.size() - 3);
      // Stops before the two terminator bytes. In 16 61 00 FF 62 00 00 `i` takes 1, 2 and 4,
      // giving "a\0b".
      for (size_t i = 1; i + 2 < key.size(); ++i) {
        content.push_back(static_cast<char>(key[i]));
        if (key[i] == 0) ++i;  // the 0xFF of an escaped zero
      }
      if (tag == key_tag::kBytes) return Value::bytes(as_bytes(content));
      if (!is_valid_utf8(as_bytes(content))) return codec_fail(kKeyStringNotUtf8);
      return Value::string(std::move(content));
    }
    default: break;
  }
  // An int of n bytes, sign-extended from its tag's sign.
  const bool negative = tag < key_tag::kZero;
  const unsigned n = static_cast<unsigned>(*length - 1);
  // Starting from all ones extends the sign of a negative int: 0B 00 becomes FF...FF 00, which is
  // -256. Tag kZero has no payload and leaves 0.
  uint64_t u = negative ? ~uint64_t{0} : 0;
  for (unsigned i = 0; i < n; ++i) u = (u << 8) | key[1 + i];
  const int64_t v = static_cast<int64_t>(u);
  // Only eight payload bytes can overwrite the whole starting value and so change the sign. Zero
  // passes here and is left to the size check, which accepts it only without payload.
  if (v != 0 && (v < 0) != negative) return codec_fail(kKeyIntWrongSign);
  if (int_key_size(v) != n) return codec_fail(kKeyIntTooLong);
  return Value::integer(v);
}

}  // namespace tamsor

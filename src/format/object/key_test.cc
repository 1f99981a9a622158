/*
 * Checks the key encoding from three sides: fixed byte strings for chosen values, generated pairs
 * whose byte order must match compare_values, and damaged keys that must fail with an exact
 * message. The helpers that build or inspect keys by another route, such as put_short_key and
 * key_tag_span, are held to what encode_key writes. The last tests cover index entries, written in
 * a batch and split again, and the kinds a primary key may have.
 */
#include "format/object/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "format/object/test_values.h"

namespace tamsor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A failed encoding is recorded by EXPECT and does not stop the test; the caller then gets
// whatever was appended.
std::vector<uint8_t> key_of(const Value& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_key(v, out).has_value());
  return out;
}

using testing::hex;

TEST(KeyEncoding, WorkedExamples) {
  struct Case {
    Value v;
    const char* want;
  };
  // The size of a negative int comes from its complement. For -257 that is 256, two bytes, so the
  // tag is 0x0C - 2 = 0x0A and the payload FE FF; for -256 it is 255, one byte, giving 0B 00. Both
  // zeros share one key, and so do both NaNs, whatever their sign and payload.
  const Case cases[] = {
      {Value::integer(-257), "0A FE FF"},
      {Value::integer(-256), "0B 00"},
      {Value::integer(-1), "0B FF"},
      {Value::integer(0), "0C"},
      {Value::integer(1), "0D 01"},
      {Value::integer(255), "0D FF"},
      {Value::integer(256), "0E 01 00"},
      {Value::integer(std::numeric_limits<int64_t>::max()), "14 7F FF FF FF FF FF FF FF"},
      {Value::integer(std::numeric_limits<int64_t>::min()), "04 80 00 00 00 00 00 00 00"},
      {Value::floating(1.0), "15 BF F0 00 00 00 00 00 00"},
      {Value::floating(-1.0), "15 40 0F FF FF FF FF FF FF"},
      {Value::floating(0.0), "15 80 00 00 00 00 00 00 00"},
      {Value::floating(-0.0), "15 80 00 00 00 00 00 00 00"},
      {Value::floating(std::nan("")), "15 FF F8 00 00 00 00 00 00"},
      {Value::floating(std::bit_cast<double>(0xFFF0000000000042ull)), "15 FF F8 00 00 00 00 00 00"},
      {Value::floating(-kInf), "15 00 0F FF FF FF FF FF FF"},
      {Value::floating(kInf), "15 FF F0 00 00 00 00 00 00"},
      {Value::string(std::string("a\0b", 3)), "16 61 00 FF 62 00 00"},
      {Value::string(""), "16 00 00"},
      {Value::bytes(ByteString{0}), "17 00 FF 00 00"},
      {Value::null(), "01"},
      {Value::boolean(false), "02"},
      {Value::boolean(true), "03"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_of(c.v), hex(c.want)) << c.v.debug_text();
}

TEST(KeyEncoding, ListsAndObjectsAreNotKeys) {
  // The buffer starts with a byte of its own, so the last check shows that a failure neither
  // appends nor clears.
  std::vector<uint8_t> out = {9};
  auto r = encode_key(Value::list({}), out);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error(), "a list or an object is not a key");
  EXPECT_FALSE(encode_key(Value::object({}), out));
  EXPECT_EQ(out, std::vector<uint8_t>{9});
}

TEST(KeyEncoding, OrderOfNamedValues) {
  // Each value encodes strictly below the next.
  const Value ascending[] = {
      Value::null(),
      Value::boolean(false),
      Value::boolean(true),
      Value::integer(std::numeric_limits<int64_t>::min()),
      Value::integer(-257),
      Value::integer(-256),
      Value::integer(-1),
      Value::integer(0),
      Value::integer(1),
      Value::integer(255),
      Value::integer(256),
      Value::integer(std::numeric_limits<int64_t>::max()),
      Value::floating(-kInf),
      Value::floating(-1.0),
      Value::floating(0.0),
      Value::floating(kInf),
      Value::floating(std::nan("")),
      Value::string(""),
      Value::string("a"),
      Value::string(std::string("a\0", 2)),
      Value::string("a\x01"),
      Value::bytes(ByteString{}),
  };
  // Comparing neighbours is enough, since the order of vectors is transitive. Vectors of uint8_t
  // compare byte by byte as unsigned numbers, and a vector that is a prefix of another comes
  // first.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(key_of(ascending[i]), key_of(ascending[i + 1])) << ascending[i].debug_text();
}

int memcmp_sign(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  // Empty vectors may have a null data pointer, so memcmp is not called for a length of 0. When
  // the common bytes are equal, the shorter key comes first.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c == 0) c = a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

FieldType::Kind field_kind_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool: return FieldType::Kind::Bool;
    case ValueKind::Int: return FieldType::Kind::Int;
    case ValueKind::Float: return FieldType::Kind::Float;
    case ValueKind::String: return FieldType::Kind::String;
    // Bytes is the fallback for every kind not listed; the caller leaves Null out before it asks.
    default: return FieldType::Kind::Bytes;
  }
}

// The helpers that read or write keys without encode_key agree with it: a
// value's key lies in its type's span, a string's key begins with the key
// start of each of its prefixes, and a short key written in place is the
// same bytes.
void expect_key_helpers_agree(const Value& v, const std::vector<uint8_t>& key) {
  // Null belongs to no scalar field type, so it has no span to lie in. A failed ASSERT in this
  // function returns from here only, and the calling loop goes on.
  if (!v.is(ValueKind::Null)) {
    const KeyTagSpan span = key_tag_span(FieldType::scalar(field_kind_of(v.kind())));
    ASSERT_GE(key[0], span.first) << v.debug_text();
    ASSERT_LT(key[0], span.end) << v.debug_text();
  }
  ASSERT_EQ(key_starts_with_null(key), v.is(ValueKind::Null));
  if (v.is(ValueKind::String)) {
    const std::string& text = v.as_string();
    // Runs from the empty prefix to the whole text. Prefixes are cut at bytes, so one may end
    // inside a UTF-8 sequence; the key start depends on the bytes alone.
    for (size_t n = 0; n <= text.size(); ++n) {
      std::vector<uint8_t> start;
      encode_string_key_prefix(std::string_view(text).substr(0, n), start);
      // The size is checked first because std::equal reads as many bytes of `key` as `start` has.
      ASSERT_LE(start.size(), key.size());
      ASSERT_TRUE(std::equal(start.begin(), start.end(), key.begin())) << v.debug_text() << " prefix " << n;
    }
  }
  uint8_t buf[kMaxShortKeySize];
  const size_t n = put_short_key(buf, v);
  const bool has_zero = (v.is(ValueKind::String) || v.is(ValueKind::Bytes)) &&
                        std::find(v.byte_view().begin(), v.byte_view().end(), 0) != v.byte_view().end();
  // The length limit is not part of this expectation: a string or bytes value without a zero byte
  // must have at most kMaxShortKeyContent bytes, or the check below fails. The limit itself is
  // tested in StringPrefixesAndSpansOfTypes.
  const bool fits = v.is(ValueKind::Int) || ((v.is(ValueKind::String) || v.is(ValueKind::Bytes)) && !has_zero);
  ASSERT_EQ(n != 0, fits) << v.debug_text();
  if (fits) {
    ASSERT_EQ(std::vector<uint8_t>(buf, buf + n), key) << v.debug_text();
  }
}

TEST(KeyEncoding, ByteOrderIsValueOrderAndKeysDecode) {
  testing::ValueGenerator gen(0x5EED);
  for (int i = 0; i < 20000; ++i) {
    Value a = gen.key_value(), b = gen.key_value();
    auto ka = key_of(a), kb = key_of(b);
    auto order = compare_values(a, b);
    // The sign must match exactly, so values that compare equal must also have identical keys, not
    // merely neighbouring ones.
    int want = order < 0 ? -1 : order > 0 ? 1 : 0;
    ASSERT_EQ(memcmp_sign(ka, kb), want) << a.debug_text() << " vs " << b.debug_text();

    auto back = decode_key(ka);
    ASSERT_TRUE(back) << a.debug_text() << ": " << back.error();
    ASSERT_TRUE(compare_values(*back, a) == 0) << a.debug_text();
    // NaN and zero are held only to compare_values above. Their keys do not keep the sign of a
    // zero or the payload of a NaN, so the decoded value can differ from `a` in its bits.
    if (!(a.is(ValueKind::Float) && (std::isnan(a.as_float()) || a.as_float() == 0))) {
      ASSERT_EQ(*back, a);
    }
    ASSERT_EQ(key_value_length(ka), ka.size());
    expect_key_helpers_agree(a, ka);
  }
}

TEST(KeyEncoding, StringPrefixesAndSpansOfTypes) {
  // A prefix's key start: the tag and the escaped bytes, no terminator.
  std::vector<uint8_t> p;
  encode_string_key_prefix(std::string_view("a\0b", 3), p);
  EXPECT_EQ(p, hex("16 61 00 FF 62"));
  p.clear();
  encode_string_key_prefix("", p);
  EXPECT_EQ(p, hex("16"));
  // The spans of the types follow each other in type order.
  using K = FieldType::Kind;
  // Each span must begin where the one before it ended: Bool 02 to 04, Int 04 to 15, Float 15 to
  // 16, String 16 to 17, Bytes 17 to 18, in hex with the end excluded. A gap or an overlap breaks
  // the chain at the first EXPECT_EQ.
  uint8_t end = key_tag::kFalse;
  for (K kind : {K::Bool, K::Int, K::Float, K::String, K::Bytes}) {
    const KeyTagSpan span = key_tag_span(FieldType::scalar(kind));
    EXPECT_EQ(span.first, end);
    EXPECT_LT(span.first, span.end);
    end = span.end;
  }
  EXPECT_EQ(end, key_tag::kBytes + 1);
  EXPECT_FALSE(key_starts_with_null({}));
  EXPECT_TRUE(key_starts_with_null(key_of(Value::null())));
  EXPECT_FALSE(key_starts_with_null(key_of(Value::boolean(false))));
  uint8_t buf[kMaxShortKeySize];
  // One byte past the limit gives 0; exactly 61 bytes give 61 + 3 = 64, which fills the buffer.
  EXPECT_EQ(put_short_key(buf, Value::string(std::string(kMaxShortKeyContent + 1, 'a'))), 0u);
  EXPECT_EQ(put_short_key(buf, Value::string(std::string(kMaxShortKeyContent, 'a'))), kMaxShortKeySize);
}

// put_short_key copies the bytes as they are, so any zero byte, the last
// one included, leaves the value to encode_key, which escapes it.
TEST(KeyEncoding, ShortKeysLeaveEveryZeroByteToTheGeneralEncoder) {
  using namespace std::string_literals;
  uint8_t buf[kMaxShortKeySize];
  // The `s` suffix keeps the zero bytes, where a plain literal would end at the first one. The
  // last case has 61 zeros and is within the length limit, so its zeros alone must cause the
  // refusal.
  for (const std::string& content : {"\0"s, "\0\0"s, "a\0"s, "ab\0\0"s, "\0a"s, "a\0b"s, std::string(61, '\0')}) {
    for (const Value& v : {Value::string(content), Value::bytes(as_bytes(content))}) {
      EXPECT_EQ(put_short_key(buf, v), 0u) << v.debug_text();
      const std::vector<uint8_t> key = key_of(v);
      const size_t zeros = size_t(std::ranges::count(content, '\0'));
      // Tag and terminator take 3 bytes and each zero takes one more for its mark: "ab\0\0" gives
      // 3 + 4 + 2 = 9.
      EXPECT_EQ(key.size(), 3 + content.size() + zeros) << v.debug_text();
      EXPECT_EQ(key_value_length(key), key.size()) << v.debug_text();
    }
  }
  EXPECT_EQ(put_short_key(buf, Value::string("ab")), 5u);
}

TEST(KeyDecoding, RefusesDamage) {
  struct Case {
    const char* key;
    const char* want;
  };
  // Most cases miss a valid key by little. 0x18 is one past the last tag, 0E 01 promises two bytes
  // and has one, and 0E 00 05 spends two bytes on 5, which needs one. In 0A FF FF the value is -1,
  // whose key is 0B FF. The FF in 16 FF 00 00 follows no zero, so it is content and not an escape
  // mark, and fails as UTF-8.
  const Case cases[] = {
      {"", "a key ends before its tag"},
      {"18", "a key has an unknown tag"},
      {"00", "a key has an unknown tag"},
      {"16 61 00 01", "a key has a zero byte out of place"},
      {"16 61 00", "a key ends inside a string"},
      {"16 61", "a key ends inside a string"},
      {"17 00 FF", "a key ends inside a string"},
      {"0E 01", "a key ends inside an int"},
      {"15 00", "a key ends inside a number"},
      {"0E 00 05", "a key holds an int in more bytes than it needs"},
      {"0D 00", "a key holds an int in more bytes than it needs"},
      {"0A FF FF", "a key holds an int in more bytes than it needs"},
      {"14 80 00 00 00 00 00 00 00", "a key holds an int whose sign is not its tag's"},
      {"04 7F 00 00 00 00 00 00 00", "a key holds an int whose sign is not its tag's"},
      {"0D 05 FF", "a key has bytes after its value"},
      {"16 FF 00 00", "a string key is not UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = decode_key(hex(c.key));
    ASSERT_FALSE(r) << c.key;
    // The error is a C string, so its text is compared and not its address.
    EXPECT_STREQ(r.error(), c.want) << c.key;
  }
}

TEST(IndexKeys, Split) {
  // The value 5 is followed by the primary key 256. The buffers are named variables because
  // `parts` only views them.
  auto k = hex("0D 05 0E 01 00");
  auto parts = split_index_entry(k, false, {});
  ASSERT_TRUE(parts);
  EXPECT_EQ(std::vector<uint8_t>(parts->value.begin(), parts->value.end()), hex("0D 05"));
  EXPECT_EQ(std::vector<uint8_t>(parts->primary_key.begin(), parts->primary_key.end()), hex("0E 01 00"));

  // The zero followed by FF is content, so the value runs to the final 00 00 and takes the whole
  // key. The pointer check below shows that the primary key is the entry's value itself and not a
  // copy.
  auto uk = hex("16 61 00 FF 00 00");
  auto pk = hex("0D 09");
  parts = split_index_entry(uk, true, pk);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->value.size(), uk.size());
  EXPECT_EQ(parts->primary_key.data(), pk.data());
}

TEST(IndexKeys, FastPathWritesOnlyMatchingKinds) {
  IndexKeyBatch batch;
  auto pk = hex("0D 01");
  FieldView v;
  v.kind = FieldView::Kind::Int;
  v.int_value = 256;
  EXPECT_TRUE(encode_index_key(batch, 2, false, v, FieldType::scalar(FieldType::Kind::Int), pk));
  // The refused calls use position 3 between two accepted ones. If they left bytes or an entry
  // behind, the count of entries or the second key would come out wrong.
  EXPECT_FALSE(encode_index_key(batch, 3, false, v, FieldType::scalar(FieldType::Kind::Float), pk));
  EXPECT_FALSE(encode_index_key(batch, 3, false, v, FieldType::link(1), pk));
  FieldView s;
  s.kind = FieldView::Kind::String;
  const uint8_t text[] = {'a', 0};
  s.bytes = ByteView(text);
  EXPECT_TRUE(encode_index_key(batch, 4, true, s, FieldType::scalar(FieldType::Kind::String), pk));
  FieldView e;
  e.kind = FieldView::Kind::Encoded;
  EXPECT_FALSE(encode_index_key(batch, 5, false, e, FieldType::list(FieldType::scalar(FieldType::Kind::Int)), pk));
  ASSERT_EQ(batch.entries.size(), 2u);
  EXPECT_EQ(batch.entries[0].index_position, 2u);
  EXPECT_EQ(batch.entries[1].index_position, 4u);
  // The first key ends at offset 5, with the primary key 0D 01 inside it. The second runs from 5
  // to 11 and has no primary key, since its index is unique.
  auto k0 = batch.key(0), k1 = batch.key(1);
  EXPECT_EQ(std::vector<uint8_t>(k0.begin(), k0.end()), hex("0E 01 00 0D 01"));
  EXPECT_EQ(std::vector<uint8_t>(k1.begin(), k1.end()), hex("16 61 00 FF 00 00"));
}

Collection keyed_collection(FieldType::Kind key_kind) {
  Collection c;
  c.name = "users";
  c.fields.push_back(Field{"key", FieldType::scalar(key_kind), std::nullopt, 3, false});
  // Must equal the 3 given to the field above; the test below sets 4 to get a collection without
  // its key field.
  c.primary_key_field = 3;
  return c;
}

TEST(PrimaryKeys, KindMustMatchTheKeyField) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_primary_key(keyed_collection(FieldType::Kind::Int), Value::integer(5), out));
  EXPECT_EQ(out, hex("0D 05"));
  // Encoding appends, so the buffer is emptied before the refusals; it must stay empty through
  // them, or the last comparison fails too.
  out.clear();
  auto r = encode_primary_key(keyed_collection(FieldType::Kind::String), Value::integer(5), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(r.error().text(), "Int(5) is not a primary key of `users`");
  EXPECT_TRUE(out.empty());
  Collection keyless = keyed_collection(FieldType::Kind::String);
  keyless.primary_key_field = 4;
  r = encode_primary_key(keyless, Value::string("x"), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "String(\"x\") is not a primary key of `users`");
  // A Float field is refused as a primary key even when the value is a Float, although encode_key
  // would accept that value.
  EXPECT_FALSE(encode_primary_key(keyed_collection(FieldType::Kind::Float), Value::floating(1.0), out));
  ASSERT_TRUE(encode_primary_key(keyed_collection(FieldType::Kind::Bytes), Value::bytes(ByteString{0}), out));
  EXPECT_EQ(out, hex("17 00 FF 00 00"));
}

}  // namespace
}  // namespace tamsor

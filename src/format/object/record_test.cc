/*
 * Checks the record format from both sides: exact bytes for small records, and exact messages for
 * malformed ones. The writer's output goes through the full decoder, the field finders, the
 * skipper, the in-place peeks and the step-by-step field reader, which must agree on values and
 * end offsets. Random records extend this beyond the hand-written cases. Codec functions report
 * plain C-string messages, while the field readers pass theirs through an error sink that adds a
 * context. Many results are views, so the tests keep the underlying buffer in a named variable
 * wherever they read the viewed bytes later.
 */
#include "format/object/record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "format/object/test_values.h"

namespace tamsor {
namespace {

using testing::hex;

using Fields = RecordValue::Fields;

std::vector<uint8_t> encode(const Fields& fields) {
  std::vector<uint8_t> out;
  encode_record_fields(fields, out);
  return out;
}

// The ids leave a gap at 3 and 4, so that the same bytes can also serve to look up an absent id
// between two present ones.
Fields first_example() {
  return {{1, RecordValue::integer(-2)},
          {2, RecordValue::string("hi")},
          {5, RecordValue::list({RecordValue::boolean(true), RecordValue::floating(1.5)})}};
}

TEST(RecordEncoding, WorkedExamples) {
  // Count 3; id 1, int tag 04, -2 as zigzag 3; id 2, string tag 06, length 2, "hi"; id 5, list tag
  // 08, two items: 03 for true, then 05 and the eight little-endian bytes of 1.5.
  const auto first = hex("03 01 04 03 02 06 02 68 69 05 08 02 03 05 00 00 00 00 00 00 F8 3F");
  EXPECT_EQ(encode(first_example()), first);
  auto decoded = decode_record(first);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, first_example());

  // One field: id 4, record tag 09, length 5, then a complete record with its own count. 300
  // becomes 600 by zigzag, which is 4 * 128 + 88 and so is written D8 04.
  const auto second = hex("01 04 09 05 01 01 04 D8 04");
  Fields embedded = {{4, RecordValue::object({{1, RecordValue::integer(300)}})}};
  EXPECT_EQ(encode(embedded), second);
  decoded = decode_record(second);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, embedded);
}

TEST(RecordEncoding, EmbeddedRecordLengthWidensPastOneByte) {
  // The inner record takes 205 bytes: count, id, tag, a two-byte string length and 200 characters.
  // Its own length therefore needs two varint bytes, at offsets 3 and 4. The link behind it would
  // decode wrongly if the following bytes were misplaced.
  Fields inner = {{1, RecordValue::string(std::string(200, 'x'))}};
  Fields outer = {{2, RecordValue::object(inner)}, {3, RecordValue::link(RecordValue::bytes({1, 2}))}};
  auto bytes = encode(outer);
  auto inner_bytes = encode(inner);
  ASSERT_GE(inner_bytes.size(), 128u);
  EXPECT_EQ(bytes[2], record_tag::kRecord);
  auto len = read_varint(bytes, 3);
  ASSERT_TRUE(len);
  EXPECT_EQ(len->value, inner_bytes.size());
  EXPECT_EQ(len->next, 5u);
  auto decoded = decode_record(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, outer);
}

TEST(Varint, TenthByteRules) {
  struct Case {
    const char* bytes;
    std::optional<uint64_t> value;
    const char* message;
  };
  // Nine bytes carry 63 bits, so the tenth may add only bit 0. 02 sets a bit beyond 64 and is too
  // large; 80 and 81 have acceptable payload bits but ask for an eleventh byte, so they are too
  // long. FF breaks both rules and reports too large, so the size check comes first. A padded
  // zero, 80 00, is accepted.
  const Case cases[] = {
      {"FF FF FF FF FF FF FF FF FF 01", UINT64_MAX, nullptr},
      {"FF FF FF FF FF FF FF FF FF 00", INT64_MAX, nullptr},
      {"FF FF FF FF FF FF FF FF FF 02", std::nullopt, "a record has a number too large"},
      {"FF FF FF FF FF FF FF FF FF 81", std::nullopt, "a record has a number too long"},
      {"FF FF FF FF FF FF FF FF FF 80", std::nullopt, "a record has a number too long"},
      {"FF FF FF FF FF FF FF FF FF FF", std::nullopt, "a record has a number too large"},
      {"80 00", 0, nullptr},
      {"80", std::nullopt, "a record ends early"},
      {"", std::nullopt, "a record ends early"},
      {"7F", 127, nullptr},
      {"AC 02", 300, nullptr},
  };
  for (const Case& c : cases) {
    auto r = read_varint(hex(c.bytes), 0);
    if (c.value) {
      ASSERT_TRUE(r) << c.bytes;
      EXPECT_EQ(r->value, *c.value) << c.bytes;
    } else {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_STREQ(r.error(), c.message) << c.bytes;
    }
  }
  // 127 and 128 sit on either side of the step from one byte to two; 2^63 and UINT64_MAX need all
  // ten.
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 63, UINT64_MAX}) {
    std::vector<uint8_t> out;
    append_varint(out, v);
    EXPECT_EQ(out.size(), varint_size(v));
    auto r = read_varint(out, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->next, out.size());
  }
  // Zigzag puts small magnitudes of either sign on small numbers: 0, -1, 1 become 0, 1, 2.
  // INT64_MIN becomes UINT64_MAX, the end where a plain negation would overflow.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MIN, INT64_MAX})
    EXPECT_EQ(zigzag_decode(zigzag_encode(v)), v);
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
}

// Writes the count, id 1 and depth - 1 lists of one item each; innermost must supply the last
// list, with a leading space. Depth 3 gives "01 01 08 01 08 01" followed by innermost.
std::string nested_lists(int depth, const char* innermost) {
  std::string s = "01 01";
  for (int i = 0; i < depth - 1; ++i) s += " 08 01";
  s += innermost;
  return s;
}

TEST(RecordDecoding, Refusals) {
  struct Case {
    // An owning string, because nested_lists() returns temporaries that a plain pointer would
    // outlive.
    std::string bytes;
    const char* message;
  };
  // Each message also fixes which check speaks first. A count is held against the bytes left
  // before any field is read, so a count of UINT64_MAX must be refused without overflowing or
  // reserving room for it. An equal id is refused just like a falling one. In the two nesting
  // cases the 64 lists themselves are allowed; the value inside the last one, at depth 64, is not.
  const Case cases[] = {
      {"02 01 02", "a record counts more than it holds"},
      {"01 01 05 00 00", "a record ends early"},
      {"02 02 02 02 03", "a record's field ids are out of order"},
      {"02 02 02 01 03", "a record's field ids are out of order"},
      {"01 01 0B", "a record has an unknown tag"},
      {"01 01 00", "a record has an unknown tag"},
      {"01 01 01", "a record has an unknown tag"},
      {"01 01 06 01 FF", "a record holds a string that is not UTF-8"},
      {"01 01 06 02 61", "a record ends early"},
      {"02 01 02 80 02", "a record ends early"},
      {"01 01", "a record counts more than it holds"},
      {"01 01 02 00", "a record has bytes after its last field"},
      {"01 01 08 03 02 02", "a record counts more than it holds"},
      {"FF FF FF FF FF FF FF FF FF 01 00", "a record counts more than it holds"},
      // The embedded record claims one byte more than its fields use.
      {"01 04 09 06 01 01 04 D8 04 02", "an embedded record has bytes after its last field"},
      // ... or one byte less: its last value is cut short.
      {"01 04 09 04 01 01 04 D8 04", "a record ends early"},
      {nested_lists(64, " 08 01 04 02"), "a record nests too deeply"},
      {nested_lists(64, " 08 01 0A 04 02"), "a record nests too deeply"},
  };
  for (const Case& c : cases) {
    auto r = decode_record(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_STREQ(r.error(), c.message) << c.bytes;
  }
}

TEST(RecordDecoding, SixtyFourNestedListsDecode) {
  // 64 lists, the innermost empty: the deepest list sits at depth 63.
  auto bytes = hex(nested_lists(64, " 08 00"));
  auto r = decode_record(bytes);
  ASSERT_TRUE(r) << r.error();
  // Offset 2 is the tag of the outermost list, behind the count and the id.
  auto skipped = skip_record_value(bytes, 2);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, bytes.size());
  // One more level is refused, by the decoder and the skipper alike.
  auto deeper = hex(nested_lists(65, " 08 00"));
  EXPECT_STREQ(decode_record(deeper).error(), "a record nests too deeply");
  EXPECT_STREQ(skip_record_value(deeper, 2).error(), "a record nests too deeply");
  // Embedded records count one level each, too.
  std::vector<uint8_t> rec = hex("01 01 04 02");
  // Each round wraps the record as field 1 of a new one, with its length as a varint since it soon
  // passes 127. The outermost record is not itself a value, so after 64 rounds the innermost int
  // sits at depth 64.
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> outer = {1, 1, record_tag::kRecord};
    append_varint(outer, rec.size());
    outer.insert(outer.end(), rec.begin(), rec.end());
    rec = std::move(outer);
  }
  EXPECT_STREQ(decode_record(rec).error(), "a record nests too deeply");
}

TEST(RecordDecoding, NaNPayloadKeepsItsBits) {
  // A negative NaN with its quiet bit clear. Any arithmetic on it, or a conversion, could set that
  // bit, and NaN never equals itself, so only the raw bits can be compared. Likewise -0.0 equals
  // 0.0, hence signbit below.
  const uint64_t bits = 0xFFF4000000000123ull;
  Fields f = {{1, RecordValue::floating(std::bit_cast<double>(bits))}, {2, RecordValue::floating(-0.0)}};
  auto bytes = encode(f);
  auto back = decode_record(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::bit_cast<uint64_t>((*back)[0].value.as_float()), bits);
  EXPECT_TRUE(std::signbit((*back)[1].value.as_float()));
  auto view = find_record_field(bytes, 1);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ(std::bit_cast<uint64_t>((*view)->float_value), bits);
}

TEST(RecordFind, WalksOnlyUpToTheWantedField) {
  // Field 1 is the int 1, and field 3 has the unknown tag 0B. Looking for 2 stops at id 3 without
  // judging its tag; looking for 3 has to read the tag and fails.
  auto bytes = hex("02 01 04 02 03 0B");
  auto f1 = find_record_field(bytes, 1);
  ASSERT_TRUE(f1 && *f1);
  EXPECT_EQ((*f1)->kind, FieldView::Kind::Int);
  EXPECT_EQ((*f1)->int_value, 1);
  auto f2 = find_record_field(bytes, 2);
  ASSERT_TRUE(f2);
  EXPECT_FALSE(*f2);
  auto f3 = find_record_field(bytes, 3);
  ASSERT_FALSE(f3);
  EXPECT_STREQ(f3.error(), "a record has an unknown tag");

  // Only the first id is read: the missing tag after it is not looked at.
  auto short_record = hex("01 05 02");
  auto absent = find_record_field(short_record, 2);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(*find_record_field(hex("00"), 1));
  EXPECT_STREQ(find_record_field(hex("02 02 02 02 03"), 3).error(), "a record's field ids are out of order");
}

TEST(RecordFind, OffsetsOfFields) {
  const auto first = hex("03 01 04 03 02 06 02 68 69 05 08 02 03 05 00 00 00 00 00 00 F8 3F");
  // The offset is that of the field's tag, not its id: in these bytes id 5 is at 9 and its tag at
  // 10. Zero can mean absent because byte 0 always belongs to the count.
  EXPECT_EQ(record_field_offset(first, 5), 10);
  EXPECT_EQ(record_field_offset(first, 3), 0);
  EXPECT_EQ(record_field_offset(first, 1), 2);
  EXPECT_EQ(record_field_offset(first, 9), 0);
  // The wanted field's tag is located but not checked. In the next case the same tag must be
  // stepped over to reach field 2, which cannot be done, so the answer is unknown rather than
  // absent.
  EXPECT_EQ(record_field_offset(hex("01 01 0B"), 1), 2);
  EXPECT_EQ(record_field_offset(hex("02 01 0B 02 02"), 2), kFieldOffsetUnknown);
  EXPECT_EQ(record_field_offset(hex("02 01 02"), 1), kFieldOffsetUnknown);

  // A field whose tag sits at 0xFFFF or beyond reports the fallback.
  Fields big = {{1, RecordValue::bytes(ByteString(70000, 7))}, {2, RecordValue::integer(3)}};
  auto bytes = encode(big);
  EXPECT_EQ(record_field_offset(bytes, 2), kFieldOffsetUnknown);
  auto view = find_record_field(bytes, 2);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->int_value, 3);
}

TEST(RecordFind, ViewsOfEveryKind) {
  Fields f = {{1, RecordValue::boolean(true)},
              {2, RecordValue::integer(-9)},
              {3, RecordValue::floating(2.5)},
              {4, RecordValue::string("s\xC3\xA9")},
              {5, RecordValue::bytes({0, 1})},
              {6, RecordValue::list({RecordValue::integer(1)})},
              {7, RecordValue::object({{1, RecordValue::boolean(false)}})},
              {8, RecordValue::link(RecordValue::string("k"))}};
  auto bytes = encode(f);
  // Dereferences the result and the optional inside it, so it may be called only with ids present
  // in f. The views point into bytes, which must stay alive and unchanged.
  auto get = [&](uint64_t id) { return **find_record_field(bytes, id); };
  EXPECT_TRUE(get(1).bool_value);
  EXPECT_EQ(get(2).int_value, -9);
  EXPECT_EQ(get(3).float_value, 2.5);
  EXPECT_EQ(get(4).kind, FieldView::Kind::String);
  EXPECT_EQ(get(4).text(), "s\xC3\xA9");
  EXPECT_EQ(get(5).kind, FieldView::Kind::Bytes);
  EXPECT_EQ(get(5).bytes.size(), 2u);
  // Lists, objects and links come back still encoded, tag included, so decoding starts at 0 and
  // must end exactly at the end of the view. f[id - 1] works because the ids run from 1 without
  // gaps.
  for (uint64_t id : {6u, 7u, 8u}) {
    FieldView v = get(id);
    ASSERT_EQ(v.kind, FieldView::Kind::Encoded);
    RecordCursor c{v.bytes, 0};
    auto value = decode_record_value(c, 0);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, f[id - 1].value);
    EXPECT_EQ(c.offset, v.bytes.size());
  }
}

// Random records: the decoders agree with each other and with the writer.
RecordValue random_record_value(testing::ValueGenerator& gen, int depth) {
  // The first five cases are scalars. From depth 3 on only those are drawn, so the recursion ends,
  // far below the nesting limit.
  switch (gen.below(depth < 3 ? 8 : 5)) {
    case 0: return RecordValue::boolean(gen.below(2));
    case 1: return RecordValue::integer(gen.int_value());
    case 2: return RecordValue::floating(gen.float_value());
    case 3: return RecordValue::string(gen.raw_text(true));
    case 4: {
      std::string b = gen.raw_text(false);
      return RecordValue::bytes(ByteString(b.begin(), b.end()));
    }
    case 5: {
      RecordValue::List items;
      for (size_t i = gen.below(4); i > 0; --i) items.push_back(random_record_value(gen, depth + 1));
      return RecordValue::list(std::move(items));
    }
    case 6: {
      Fields fields;
      uint64_t id = 0;
      for (size_t i = gen.below(4); i > 0; --i) {
        // Adding at least 1 keeps the ids strictly rising, and gaps of up to 300 produce ids of
        // more than one varint byte.
        id += 1 + gen.below(300);
        fields.push_back({id, random_record_value(gen, depth + 1)});
      }
      return RecordValue::object(std::move(fields));
    }
    default: return RecordValue::link(random_record_value(gen, depth + 1));
  }
}

// The in-place scalar readers give the decoded value, or refuse a value of
// another kind.
void expect_peeks_agree(ByteView bytes, size_t at, const RecordValue& value) {
  bool b = false;
  int64_t i = 0;
  double d = 0;
  ByteView payload;
  using K = RecordValue::Kind;
  ASSERT_EQ(peek_record_bool(bytes, at, b), value.kind() == K::Bool);
  if (value.kind() == K::Bool) {
    ASSERT_EQ(b, value.as_bool());
  }
  // Ints of ten varint bytes are left to the general reader.
  const bool short_int = value.kind() == K::Int && varint_size(zigzag_encode(value.as_int())) <= 9;
  ASSERT_EQ(peek_record_int(bytes, at, i), short_int);
  if (short_int) {
    ASSERT_EQ(i, value.as_int());
  }
  ASSERT_EQ(peek_record_float(bytes, at, d), value.kind() == K::Float);
  if (value.kind() == K::Float) {
    ASSERT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(value.as_float()));
  }
  ASSERT_EQ(peek_record_string(bytes, at, payload), value.kind() == K::String);
  if (value.kind() == K::String) {
    ASSERT_EQ(std::string(payload.begin(), payload.end()), value.as_string());
  }
  ASSERT_EQ(peek_record_bytes(bytes, at, payload), value.kind() == K::Bytes);
  if (value.kind() == K::Bytes) {
    ASSERT_EQ(ByteString(payload.begin(), payload.end()), value.as_bytes());
  }
  ASSERT_EQ(record_tag_kind(bytes[at]), value.kind());
}

TEST(RecordDecoding, RandomRecordsRoundTripAndFindersAgree) {
  // A fixed seed, so that a failing round comes up again on the next run.
  testing::ValueGenerator gen(0xC0FFEE);
  for (int round = 0; round < 3000; ++round) {
    Fields fields;
    uint64_t id = gen.below(3);
    for (size_t i = gen.below(8); i > 0; --i) {
      // About one id in four jumps by up to 100000, for ids of several bytes; the others move by 1
      // to 3, so that neighbouring ids occur as well. No id is 0, which keeps f.id - 1 below from
      // wrapping.
      id += 1 + (gen.below(4) == 0 ? gen.bits() % 100000 : gen.below(3));
      fields.push_back({id, random_record_value(gen, 0)});
    }
    auto bytes = encode(fields);
    auto decoded = decode_record(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(*decoded, fields);
    std::vector<uint8_t> again;
    encode_record_fields(*decoded, again);
    // Byte equality holds because these bytes came from the writer. Input with padded varints
    // would decode too, but encode again to something shorter.
    ASSERT_EQ(again, bytes);

    // Every id from 0 to past the last: find and offset agree with the decode.
    std::vector<uint64_t> wanted = {0, 1};
    // The neighbours of each id land in gaps, on other fields or past the end, so both the present
    // and the absent answer are exercised.
    for (const RecordField& f : fields) wanted.insert(wanted.end(), {f.id - 1, f.id, f.id + 1});
    for (uint64_t want : wanted) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const RecordField& f) { return f.id == want; });
      auto view = find_record_field(bytes, want);
      ASSERT_TRUE(view);
      uint16_t offset = record_field_offset(bytes, want);
      if (it == fields.end()) {
        ASSERT_FALSE(*view);
        ASSERT_EQ(offset, 0);
        continue;
      }
      ASSERT_TRUE(*view);
      ASSERT_NE(offset, 0);
      // These records stay short enough for a 16-bit offset, so the fallback value would be an
      // error here.
      ASSERT_NE(offset, kFieldOffsetUnknown);
      RecordCursor c{bytes, offset};
      auto value = decode_record_value(c, 0);
      ASSERT_TRUE(value);
      ASSERT_EQ(*value, it->value);
      // The decoder's cursor, the skipper and record_value_end each find the end of the value in
      // their own way and must stop at the same byte.
      auto end = skip_record_value(bytes, offset);
      ASSERT_TRUE(end);
      ASSERT_EQ(*end, c.offset);
      ASSERT_EQ(record_value_end(bytes, offset), c.offset);
      expect_peeks_agree(bytes, offset, it->value);
      const FieldView& v = **view;
      switch (it->value.kind()) {
        case RecordValue::Kind::Int: ASSERT_EQ(v.int_value, it->value.as_int()); break;
        case RecordValue::Kind::String: ASSERT_EQ(v.text(), it->value.as_string()); break;
        case RecordValue::Kind::List:
        case RecordValue::Kind::Object:
        case RecordValue::Kind::Link:
          ASSERT_EQ(v.kind, FieldView::Kind::Encoded);
          // The view must start at the tag inside the record's own buffer, which shows that
          // nothing was copied.
          ASSERT_EQ(v.bytes.data(), bytes.data() + offset);
          ASSERT_EQ(v.bytes.size(), c.offset - offset);
          break;
        default: break;
      }
    }
  }
}

TEST(RecordWriting, SpliceVarint) {
  std::vector<uint8_t> buf = {0xAA, 5, 0xBB, 0xCC};
  // The arguments are the position, the bytes the old varint takes, the new value and the old one.
  // Writing 5 over 5 changes nothing; 5 to 300 widens the varint to AC 02 and moves the tail up by
  // one; 300 to 7 closes the gap again.
  splice_varint(buf, 1, 1, 5, 5);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xAA, 5, 0xBB, 0xCC}));
  splice_varint(buf, 1, 1, 300, 5);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xAA, 0xAC, 0x02, 0xBB, 0xCC}));
  splice_varint(buf, 1, 2, 7, 300);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xAA, 7, 0xBB, 0xCC}));
}

TEST(RecordWriting, IntFieldsCountThemselves) {
  // The first byte is room for the count, filled in once both writes have raised count to 2. Id
  // 200 is written C8 01, and the values -2 and 300 as 3 and 600.
  std::vector<uint8_t> buf = {0};
  uint64_t count = 0;
  write_int_field({buf, 1, &count}, -2);
  write_int_field({buf, 200, &count}, 300);
  splice_varint(buf, 0, 1, count, 0);
  EXPECT_EQ(buf, hex("02 01 04 03 C8 01 04 D8 04"));
  auto decoded = decode_record(buf);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[1].value.as_int(), 300);
}

TEST(RecordWriting, DefaultsToRecordValues) {
  EXPECT_EQ(default_to_record_value(Value::integer(5)), RecordValue::integer(5));
  EXPECT_EQ(default_to_record_value(Value::list({Value::string("a"), Value::floating(1.0)})),
            RecordValue::list({RecordValue::string("a"), RecordValue::floating(1.0)}));
  // Null and objects have no record value as a default, and a null at any depth makes the whole
  // list fail instead of being dropped.
  EXPECT_FALSE(default_to_record_value(Value::null()));
  EXPECT_FALSE(default_to_record_value(Value::object({})));
  EXPECT_FALSE(default_to_record_value(Value::list({Value::list({Value::null()})})));
}

// The sink hands its context back as an untyped pointer. Here it must be a C string that outlives
// the sink, such as the literal "ctx", which then begins every message expected below.
Error make_test_error(const void* context, CodecMessage message) {
  return Error::invalid_argument(std::string(static_cast<const char*>(context)) + ": " + message);
}

// The message of a failed read; a read that should have failed and did not
// shows as such instead of being asked for an error it does not hold.
template <typename T>
std::string failure(const Result<T>& r) {
  return r ? "(read)" : r.error().text();
}

// A record that stops right after a field's id, where the field's tag should
// be. In a page the next bytes belong to something else, so the record is
// viewed inside a longer buffer whose next byte reads as a whole value (true):
// a reader that looks one byte past the end finds a value there instead of
// reporting the record cut short.
TEST(RecordReaders, ARecordEndingWhereATagShouldBeEndsEarly) {
  // {1: "hi", 2: <no tag>}, then 03 (true) outside the record.
  const std::vector<uint8_t> buffer = hex("02 01 06 02 68 69 02 03");
  // The view covers 7 of the 8 bytes, so missing_tag is 7, the index of the 03 that lies just
  // outside.
  const ByteView record = ByteView(buffer).first(7);
  const size_t missing_tag = record.size();
  auto message = [](const auto& r) { return r ? std::string("(read)") : std::string(r.error()); };
  const std::string early = "a record ends early";

  EXPECT_EQ(message(decode_record(record)), early);
  // The wanted field is the cut one, or lies past it.
  EXPECT_EQ(message(find_record_field(record, 2)), early);
  EXPECT_EQ(message(find_record_field(record, 3)), early);
  EXPECT_EQ(record_field_offset(record, 3), kFieldOffsetUnknown);
  EXPECT_EQ(message(read_field_view_at(record, missing_tag)), early);
  EXPECT_EQ(message(record_value_end(record, missing_tag)), early);
  EXPECT_EQ(message(skip_record_value(record, missing_tag)), early);
  RecordCursor cursor{record, missing_tag};
  EXPECT_EQ(message(decode_record_value(cursor, 0)), early);

  // The field walk of the typed decoder.
  RecordErrorSink sink{"ctx", make_test_error};
  // Id and value are read in turn. The second id is still complete and reads as 2; only reading
  // its value runs into the end of the record.
  auto reader = begin_record_read(record, sink);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(*read_next_field_id(*reader));
  ASSERT_TRUE(read_field_value(*reader));
  ASSERT_TRUE(*read_next_field_id(*reader));
  EXPECT_EQ(reader->field_id, 2u);
  EXPECT_EQ(failure(read_field_value(*reader)), "ctx: " + early);
}

TEST(RecordFieldReaders, TypedReads) {
  RecordErrorSink sink{"ctx", make_test_error};
  const std::vector<uint8_t> two_fields = hex("02 01 04 03 02 06 01 61");  // the reader views these bytes
  auto reader = begin_record_read(two_fields, sink);
  ASSERT_TRUE(reader);
  // The reader stands just past the count, at the first field id.
  EXPECT_EQ(reader->offset, 1u);
  EXPECT_EQ(reader->fields_remaining, 2u);
  EXPECT_EQ(failure(begin_record_read(hex("02 01 02"), sink)), "ctx: a record counts more than it holds");

  // These readers take one value starting at its tag. An empty view stands for a field without a
  // value, which is reported as null and not as a record cut short.
  EXPECT_EQ(*read_int_field(hex("04 03"), sink), -2);
  EXPECT_EQ(failure(read_int_field({}, sink)), "ctx: a record holds null for a required field");
  EXPECT_EQ(failure(read_int_field(hex("05 00"), sink)),
            "ctx: a record holds a value of another type than its field");
  EXPECT_EQ(failure(read_int_field(hex("04 80"), sink)), "ctx: a record ends early");

  auto payload = read_length_prefixed_field(hex("06 02 68 69"), record_tag::kString, sink);
  ASSERT_TRUE(payload);
  // Only the size is looked at, because the buffer made by hex() is gone once the statement that
  // read it ends.
  EXPECT_EQ(payload->size(), 2u);
  EXPECT_EQ(failure(read_length_prefixed_field(hex("06 03 68 69"), record_tag::kString, sink)),
            "ctx: a record ends early");
  EXPECT_EQ(failure(read_length_prefixed_field(hex("07 00"), record_tag::kString, sink)),
            "ctx: a record holds a value of another type than its field");
  EXPECT_EQ(failure(read_length_prefixed_field({}, record_tag::kRecord, sink)),
            "ctx: a record holds null for a required field");

  EXPECT_EQ(*read_bool_field(hex("03"), sink), true);
  EXPECT_EQ(*read_bool_field(hex("02"), sink), false);
  EXPECT_EQ(failure(read_bool_field(hex("04 00"), sink)),
            "ctx: a record holds a value of another type than its field");
  EXPECT_EQ(*read_float_field(hex("05 00 00 00 00 00 00 F8 3F"), sink), 1.5);
  EXPECT_EQ(failure(read_float_field(hex("05 00 00 00 00 00 00 F8"), sink)), "ctx: a record ends early");
  EXPECT_EQ(failure(read_float_field(hex("04 00"), sink)),
            "ctx: a record holds a value of another type than its field");
  EXPECT_EQ(read_bytes_field(hex("07 01 00"), sink)->size(), 1u);
  EXPECT_EQ(failure(read_string_field(hex("07 01 00"), sink)),
            "ctx: a record holds a value of another type than its field");
  // The two bytes inside are returned unexamined: read as a record, 01 01 would be refused for
  // counting more than it holds.
  EXPECT_EQ(read_object_field(hex("09 02 01 01"), sink)->size(), 2u);
  const std::vector<uint8_t> link_field = hex("0A 04 02");  // the link read views these bytes
  auto link = read_link_field(link_field, sink);
  ASSERT_TRUE(link);
  // The link's own tag 0A is dropped, but the tag of the value it wraps is kept.
  EXPECT_EQ(std::vector<uint8_t>(link->begin(), link->end()), hex("04 02"));
  EXPECT_EQ(failure(read_link_field(hex("04 02"), sink)),
            "ctx: a record holds a value of another type than its field");
  auto list = read_list_field(hex("08 02 03 02"), sink);
  ASSERT_TRUE(list);
  // first is the offset of the first item within the field's bytes, behind the list tag and the
  // count.
  EXPECT_EQ(list->count, 2u);
  EXPECT_EQ(list->first, 2u);
  EXPECT_EQ(failure(read_list_field(hex("08 03 03 02"), sink)), "ctx: a record counts more than it holds");
  EXPECT_EQ(failure(read_list_field(hex("08 80"), sink)), "ctx: a record ends early");
}

TEST(RecordFieldReaders, WalkFieldsInOrderAndRefuseWhatARecordMayNotHold) {
  RecordErrorSink sink{"ctx", make_test_error};
  // {1: -2, 2: "hi", 5: [true, 1.5]}
  const auto bytes = hex("03 01 04 03 02 06 02 68 69 05 08 02 03 05 00 00 00 00 00 00 F8 3F");
  auto reader = begin_record_read(bytes, sink);
  ASSERT_TRUE(reader);
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> seen;
  // read_next_field_id sets field_id, or returns false after the last field. The value must be
  // taken before the next id is asked for, since that moves the reader past it. The value's bytes
  // include its tag.
  for (;;) {
    auto more = read_next_field_id(*reader);
    ASSERT_TRUE(more);
    if (!*more) break;
    auto value = read_field_value(*reader);
    ASSERT_TRUE(value);
    seen.emplace_back(reader->field_id, std::vector<uint8_t>(value->begin(), value->end()));
  }
  const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> want = {
      {1, hex("04 03")}, {2, hex("06 02 68 69")}, {5, hex("08 02 03 05 00 00 00 00 00 00 F8 3F")}};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(end_record_read(*reader));

  struct Case {
    const char* record;
    const char* message;
  };
  // The failures surface at different steps: order errors when the next id is read, truncated
  // values and unknown tags when the value is read, and the spare byte of the last case only in
  // end_record_read.
  const Case cases[] = {
      {"02 02 03 02 02", "a record's field ids are out of order"},
      {"02 02 03 01 02", "a record's field ids are out of order"},
      {"01 01 04 80", "a record ends early"},
      {"01 01 06 05 61", "a record ends early"},
      {"01 01 06 02 61", "a record ends early"},                  // a string one byte short
      {"01 01 05 00 00", "a record ends early"},
      {"01 01 05 00 00 00 00 00 00 00", "a record ends early"},  // a float one byte short
      {"01 01 0B", "a record has an unknown tag"},
      {"01 01 03 00", "a record has bytes after its last field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const std::vector<uint8_t> record = hex(c.record);  // the reader views these bytes
    auto r = begin_record_read(record, sink);
    ASSERT_TRUE(r);
    Status status;
    for (;;) {
      auto more = read_next_field_id(*r);
      if (!more) {
        status = fail(more.error());
        break;
      }
      if (!*more) {
        status = end_record_read(*r);
        break;
      }
      auto value = read_field_value(*r);
      if (!value) {
        status = fail(value.error());
        break;
      }
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), std::string("ctx: ") + c.message);
  }
}

TEST(RecordPeeks, RefuseWhatTheyCannotReadPlainly) {
  // Left unset, since a peek's output is meaningful only after it has returned true.
  bool b;
  int64_t i;
  double d;
  ByteView payload;
  // A ten-byte varint, a float cut short, a length past the end, a length in
  // four bytes, text that is not UTF-8.
  EXPECT_FALSE(peek_record_int(hex("04 FF FF FF FF FF FF FF FF FF 01"), 0, i));
  // Nine bytes are the longest int a peek takes. These hold 2^63 - 1, the zigzag form of -2^62.
  EXPECT_TRUE(peek_record_int(hex("04 FF FF FF FF FF FF FF FF 7F"), 0, i));
  EXPECT_FALSE(peek_record_int(hex("04 80"), 0, i));
  EXPECT_FALSE(peek_record_float(hex("05 00 00 00 00 00 00 F8"), 0, d));
  EXPECT_FALSE(peek_record_bytes(hex("07 03 61 62"), 0, payload));
  // The limit is on the bytes a length takes, not on its value: both this length and the next are
  // a padded zero, yet four bytes are refused and three accepted.
  EXPECT_FALSE(peek_record_bytes(hex("07 80 80 80 00"), 0, payload));
  EXPECT_TRUE(peek_record_bytes(hex("07 80 80 00"), 0, payload));
  EXPECT_TRUE(payload.empty());
  EXPECT_FALSE(peek_record_string(hex("06 01 FF"), 0, payload));
  EXPECT_TRUE(peek_record_bytes(hex("07 01 FF"), 0, payload));
  EXPECT_FALSE(peek_record_bool(hex("04 00"), 0, b));
  // The reader starts at the tag it is given.
  ASSERT_TRUE(peek_record_int(hex("03 04 05"), 1, i));
  // Zigzag 5 is -3. Starting at offset 0 would have met the tag of true instead.
  EXPECT_EQ(i, -3);
}

TEST(RecordWriting, NamedWritersWriteTheirTags) {
  std::vector<uint8_t> out;
  append_record_bool(out, true);
  append_record_bool(out, false);
  append_record_string(out, std::string_view("hi"));
  append_record_bytes(out, hex("00"));
  append_record_object(out, hex("01 01 03"));
  append_record_list_head(out, 2);
  append_record_int(out, 1);
  append_record_int(out, -1);
  // The writers append bare values, without ids or a count, so this is a sequence of values and
  // not a record. The list head is only 08 02; the caller owes it exactly two values, here 1 and
  // -1, written as 2 and 1.
  EXPECT_EQ(out, hex("03 02 06 02 68 69 07 01 00 09 03 01 01 03 08 02 04 02 04 01"));
}

}  // namespace
}  // namespace tamsor

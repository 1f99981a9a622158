/*
 * Checks the value type from outside: ordering, object fields, entry names, conversion from
 * borrowed operands, debug text and UTF-8 validation. Two tables drive the ordering and debug text
 * tests, so a new case there is one more row. Objects are mostly built through a helper that
 * inserts by name, because building an object directly requires entries already sorted and free of
 * duplicates. Expected strings are exact bytes, so a change to the wording, escapes or number
 * format of the debug text fails here.
 */
#include "format/object/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "format/object/utf8.h"

namespace tamsor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the double from raw bits because arithmetic gives no control over the sign and payload of
// a NaN.
double nan_with(uint64_t bits) { return std::bit_cast<double>(bits); }

// Inserting through object_set_field puts the pairs in name order, so callers may list them in any
// order and still meet the precondition of Value::object. A repeated name would keep its last
// value.
Value obj(std::initializer_list<std::pair<const char*, Value>> entries) {
  ObjectEntries out;
  for (auto& [name, value] : entries) object_set_field(out, name, value);
  return Value::object(std::move(out));
}

// Turns the ordering into a number so that the table can negate the expected result when the
// operands are swapped.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(ValueOrder, KindsAndSameKindRules) {
  struct Case {
    Value a, b;
    int want;
  };
  // The kind decides before the payload: the largest int still sorts below minus infinity, and
  // "zzz" below empty bytes. Strings compare as unsigned bytes, so 0xFF (255) follows 'a' (97),
  // where a signed comparison would see -1 and put it first.
  const Case cases[] = {
      {Value::integer(1), Value::floating(0.5), -1},
      {Value::floating(2.0), Value::integer(1), 1},
      {Value::floating(-0.0), Value::floating(0.0), 0},
      {Value::floating(nan_with(0x7FF8000000000001)), Value::floating(kInf), 1},
      {Value::floating(nan_with(0xFFF0000000000123)), Value::floating(std::nan("")), 0},
      {Value::floating(-kInf), Value::floating(-1e308), -1},
      {Value::floating(-1.0), Value::floating(-0.5), -1},
      {Value::list({Value::integer(1)}), Value::object({}), 0},
      {Value::list({Value::integer(1)}), Value::list({}), 0},
      {Value::string("ab"), Value::string("abc"), -1},
      {Value::string("b"), Value::string("abc"), 1},
      {Value::string("\xFF"), Value::string("a"), 1},
      {Value::string("zzz"), Value::bytes(ByteString{}), -1},
      {Value::boolean(true), Value::integer(std::numeric_limits<int64_t>::min()), -1},
      {Value::boolean(false), Value::boolean(true), -1},
      {Value::null(), Value::boolean(false), -1},
      {Value::integer(-5), Value::integer(3), -1},
      {Value::integer(std::numeric_limits<int64_t>::max()), Value::floating(-kInf), -1},
      {Value::bytes(ByteString{1}), Value::list({}), -1},
      {Value::null(), Value::null(), 0},
  };
  for (const Case& c : cases) {
    // The text of both operands is streamed because a failure would otherwise not tell which row
    // it came from.
    EXPECT_EQ(sign(compare_values(c.a, c.b)), c.want) << c.a.debug_text() << " vs " << c.b.debug_text();
    EXPECT_EQ(sign(compare_values(c.b, c.a)), -c.want) << c.b.debug_text() << " vs " << c.a.debug_text();
  }
}

TEST(ValueObject, SetFindGet) {
  ObjectEntries e;
  // An empty result means the name was new and got inserted; a replacement returns the old value.
  EXPECT_FALSE(object_set_field(e, "a", Value::integer(1)));
  EXPECT_FALSE(object_set_field(e, "c", Value::integer(3)));
  EXPECT_FALSE(object_set_field(e, "b", Value::integer(2)));
  // The explicit length keeps the NUL in the name. Without it the string would end at "a" and this
  // call would replace the first entry instead of adding a fourth.
  EXPECT_FALSE(object_set_field(e, std::string("a\0", 2), Value::integer(4)));
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].name.view(), "a");
  EXPECT_EQ(e[1].name.view(), std::string_view("a\0", 2));
  EXPECT_EQ(e[2].name.view(), "b");
  EXPECT_EQ(e[3].name.view(), "c");

  auto old = object_set_field(e, "b", Value::string("x"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, Value::integer(2));
  EXPECT_EQ(e.size(), 4u);
  EXPECT_EQ(*object_get_field(e, "b"), Value::string("x"));
  EXPECT_EQ(object_get_field(e, "bb"), nullptr);

  // "bb" follows its prefix "b" at index 2 and precedes "c" at index 3, so it would be inserted at
  // 3.
  FieldSearch s = object_find_field(e, "bb");
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.index, 3u);
  s = object_find_field(e, "");
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.index, 0u);
  s = object_find_field(e, "\xC3");
  EXPECT_EQ(s.index, 4u);  // bytes compare unsigned
  s = object_find_field(e, "c");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.index, 3u);
}

TEST(ValueObject, NamesInlineUpTo22Bytes) {
  EntryName inline22(std::string(22, 'x'));
  EntryName heap23(std::string(23, 'y'));
  EXPECT_TRUE(inline22.is_inline());
  EXPECT_FALSE(heap23.is_inline());
  EXPECT_EQ(inline22.view(), std::string(22, 'x'));
  EXPECT_EQ(heap23.view(), std::string(23, 'y'));

  // Deep copies keep the form; moves leave the source empty.
  Value v = obj({{"short", Value::integer(1)}});
  // Forty 'n' bytes sort before "short", so the long name becomes entry 0, the one the checks
  // below look at.
  object_set_field(v.as_object(), std::string(40, 'n'), Value::list({Value::string("s")}));
  Value copy = v.clone();
  EXPECT_EQ(copy, v);
  // Different data pointers show that the copy has its own name buffer.
  EXPECT_NE(copy.as_object()[0].name.view().data(), v.as_object()[0].name.view().data());
  EXPECT_FALSE(copy.as_object()[0].name.is_inline());
  EntryName moved = std::move(heap23);
  EXPECT_EQ(moved.view(), std::string(23, 'y'));
  EXPECT_EQ(heap23.view(), "");  // NOLINT: checking the moved-from state
  // Assigning a short name over one held in a heap buffer has to switch the form back to inline.
  moved = inline22;
  EXPECT_TRUE(moved.is_inline());
}

TEST(ValueFromRef, Forms) {
  const uint8_t bad[] = {0xFF, 0x41};
  // The expected literal is split before "A" because A is a hex digit and would otherwise be read
  // as part of the \xBD escape.
  EXPECT_EQ(value_from_ref(ValueRef::string(ByteView(bad))), Value::string("\xEF\xBF\xBD"
                                                                           "A"));
  // One replacement per maximal ill-formed subpart: E2 82 is one, F0 80 two.
  const uint8_t parts[] = {0xE2, 0x82, 0x41, 0xF0, 0x80, 0xED, 0xA0, 0x80};
  // ED A0 80 would encode a surrogate. A0 cannot follow ED, so the three bytes become three
  // replacements, which makes six in total.
  EXPECT_EQ(value_from_ref(ValueRef::string(ByteView(parts))).as_string(),
            "\xEF\xBF\xBD"
            "A"
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(value_from_ref(ValueRef::null()), Value::null());
  EXPECT_EQ(value_from_ref(ValueRef::boolean(true)), Value::boolean(true));
  EXPECT_EQ(value_from_ref(ValueRef::integer(-7)), Value::integer(-7));
  EXPECT_EQ(value_from_ref(ValueRef::floating(2.5)), Value::floating(2.5));
  EXPECT_EQ(value_from_ref(ValueRef::bytes(ByteView(bad))), Value::bytes(ByteString{0xFF, 0x41}));
  Value nested = Value::list({obj({{"k", Value::bytes(ByteString{0})}})});
  EXPECT_EQ(value_from_ref(ValueRef::of(nested)), nested);
}

TEST(ValueDebugText, Exact) {
  struct Case {
    Value v;
    const char* want;
  };
  // Plain notation gives way to an exponent at 1e16 and below 0.0001. Whole numbers keep ".0", and
  // minus zero keeps its sign while NaN loses it.
  const Case cases[] = {
      {Value::null(), "Null"},
      {Value::boolean(true), "Bool(true)"},
      {Value::boolean(false), "Bool(false)"},
      {Value::integer(-3), "Int(-3)"},
      {Value::integer(std::numeric_limits<int64_t>::min()), "Int(-9223372036854775808)"},
      {Value::floating(1.0), "Float(1.0)"},
      {Value::floating(0.5), "Float(0.5)"},
      {Value::floating(-0.0), "Float(-0.0)"},
      {Value::floating(0.0), "Float(0.0)"},
      {Value::floating(1e16), "Float(1e16)"},
      {Value::floating(-1e16), "Float(-1e16)"},
      {Value::floating(9999999999999998.0), "Float(9999999999999998.0)"},
      {Value::floating(123.25), "Float(123.25)"},
      {Value::floating(0.0001), "Float(0.0001)"},
      {Value::floating(1e-5), "Float(1e-5)"},
      {Value::floating(1.5e-7), "Float(1.5e-7)"},
      {Value::floating(0.1), "Float(0.1)"},
      {Value::floating(1.7976931348623157e308), "Float(1.7976931348623157e308)"},
      {Value::floating(5e-324), "Float(5e-324)"},
      {Value::floating(std::nan("")), "Float(NaN)"},
      {Value::floating(-std::nan("")), "Float(NaN)"},
      {Value::floating(kInf), "Float(inf)"},
      {Value::floating(-kInf), "Float(-inf)"},
      {Value::string("\n"), "String(\"\\n\")"},
      {Value::string(std::string("a\"\\'\0\t\r\x01\x7F", 9)), "String(\"a\\\"\\\\'\\0\\t\\r\\u{1}\\u{7f}\")"},
      {Value::string("h\xC3\xA9 \xE2\x80\xA8\xC2\xAD\xEE\x80\x80"),
       "String(\"h\xC3\xA9 \\u{2028}\\u{ad}\\u{e000}\")"},
      {Value::bytes(ByteString{}), "Bytes([])"},
      {Value::bytes(ByteString{0, 255}), "Bytes([0, 255])"},
      {Value::list({}), "List([])"},
      {Value::list({Value::integer(1), Value::null()}), "List([Int(1), Null])"},
      {Value::object({}), "Object({})"},
      {obj({{"b", Value::null()}, {"a", Value::integer(1)}}), "Object({\"a\": Int(1), \"b\": Null})"},
      {obj({{"q\"", Value::list({})}}), "Object({\"q\\\"\": List([])})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.debug_text(), c.want);
}

TEST(ValueDebugText, IllFormedUtf8ShowsReplacement) {
  std::string out;
  const uint8_t text[] = {'a', 0xC3, 0xE0, 0x80, 'b', 0xF4, 0x90};
  // C3 needs a continuation byte and finds E0, so decoding starts again at E0. The result is three
  // replacements before 'b' and two after it.
  append_quoted_text(out, ByteView(text));
  // C3 alone; E0 then 80 (not a valid second byte after E0); F4 then 90.
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(ValueDebugText, FloatTextRoundTrips) {
  // The shortest form must read back as the same double.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step: the fixed seed repeats the same bit patterns on each run, and a nonzero
    // state never becomes zero.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d = std::bit_cast<double>(x);
    // Infinities and NaNs are skipped, since the text of a NaN does not carry its bits.
    if (!std::isfinite(d)) continue;
    std::string text;
    append_float_text(text, d);
    double back = std::strtod(text.c_str(), nullptr);
    // Comparing bits also tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d)) << text;
  }
}

TEST(Utf8, Validation) {
  auto valid = [](std::string_view s) { return is_valid_utf8(as_bytes(s)); };
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("plain ascii text over eight bytes"));
  // The edges of the valid ranges: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+10000 and U+10FFFF.
  EXPECT_TRUE(valid("\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(valid("\xC0\x80"));           // overlong
  // These bytes would decode to U+07FF, which fits in two bytes.
  EXPECT_FALSE(valid("\xE0\x9F\xBF"));       // overlong
  EXPECT_FALSE(valid("\xED\xA0\x80"));       // surrogate
  EXPECT_FALSE(valid("\xF4\x90\x80\x80"));   // above U+10FFFF
  EXPECT_FALSE(valid("abcdefgh\xC3"));       // cut short after an ASCII run
  // A continuation byte cannot start a sequence.
  EXPECT_FALSE(valid("\x80"));
}

}  // namespace
}  // namespace tamsor

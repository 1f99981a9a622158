/*
 * Checks the exact bytes and the exact refusal messages of the writers, for single values,
 * embedded objects and the fields of a record. The helper `written` returns either the hex of what
 * was appended or the refusal, so one expected string covers both outcomes. It also checks that a
 * refusal restores the buffer, and unless given another schema it resolves links in the one from
 * keyed_collections.
 */
#include "format/object/value_writer.h"

#include <gtest/gtest.h>

#include <format>

#include "format/object/test_schemas.h"
#include "format/object/test_values.h"
#include "format/object/typed_decode.h"

namespace tamsor {
namespace {

using testing::hex;
using K = FieldType::Kind;

using testing::field;
using testing::scalar;

Value object(std::vector<std::pair<std::string, Value>> entries) {
  ObjectEntries out;
  for (auto& [name, value] : entries) object_set_field(out, std::move(name), std::move(value));
  return Value::object(std::move(out));
}

// A schema whose collection 1 has an Int key and collection 2 a String key.
Schema keyed_collections() {
  Schema s;
  Collection ints;
  ints.id = 1;
  ints.fields = {field("id", scalar(K::Int), 1)};
  ints.primary_key_field = 1;
  Collection strings;
  strings.id = 2;
  strings.fields = {field("code", scalar(K::String), 4)};
  strings.primary_key_field = 4;
  s.collections = {ints, strings};
  return s;
}

// Gives the error text in place of a value, so a failed decode shows its reason in the comparison
// instead of being dereferenced.
std::string shown_or(const CodecResult<Value>& v) { return v ? v->debug_text() : v.error(); }

// The default schema is a temporary that lives until the end of the caller's full expression, so
// the address held by the lookup stays valid during the write.
std::string written(const Value& v, const FieldType& type, const Schema& links = keyed_collections()) {
  // A marker byte stands before the output: a rollback that cleared the whole buffer, rather than
  // returning to its earlier size, would lose it.
  std::vector<uint8_t> out = {0xEE};
  auto r = write_field_value(v, type, LinkLookup::of(links), out);
  if (!r) {
    EXPECT_EQ(out, std::vector<uint8_t>{0xEE}) << "nothing is left behind";
    return r.error();
  }
  std::string hexed;
  // Starts at 1 to leave the marker out of the text.
  for (size_t i = 1; i < out.size(); ++i) hexed += std::format("{}{:02X}", i > 1 ? " " : "", out[i]);
  return hexed;
}

TEST(ValueWriter, ScalarsAndTheirRefusals) {
  struct Case {
    Value v;
    FieldType type;
    const char* want;
  };
  // Ints are zigzag varints, so -2 becomes 3 and is written 04 03, while 1 in the list becomes 02.
  // The list of 1 and "x" fails only at its second element, after bytes were appended, so it
  // exercises the rollback. Collection 9 does not exist, so its link has no key type and is
  // refused as a link.
  const Case cases[] = {
      {Value::boolean(true), scalar(K::Bool), "03"},
      {Value::integer(-2), scalar(K::Int), "04 03"},
      {Value::floating(1.5), scalar(K::Float), "05 00 00 00 00 00 00 F8 3F"},
      {Value::string("hi"), scalar(K::String), "06 02 68 69"},
      {Value::bytes(ByteString{0}), scalar(K::Bytes), "07 01 00"},
      {Value::integer(1), scalar(K::Float), "a value that is not a float"},
      {Value::floating(1), scalar(K::Int), "a value that is not an int"},
      {Value::null(), scalar(K::Bool), "a value that is not a bool"},
      {Value::string("a"), scalar(K::Bytes), "a value that is not bytes"},
      {Value::bytes(ByteString{}), scalar(K::String), "a value that is not a string"},
      {Value::integer(1), FieldType::list(scalar(K::Int)), "a value that is not a list"},
      {Value::list({Value::integer(1), Value::string("x")}), FieldType::list(scalar(K::Int)),
       "a value that is not an int"},
      {Value::list({Value::integer(1)}), FieldType::list(scalar(K::Int)), "08 01 04 02"},
      {Value::string("a"), FieldType::link(2), "0A 06 01 61"},
      {Value::integer(3), FieldType::link(2), "a value that is not a string"},
      {Value::integer(3), FieldType::link(1), "0A 04 06"},
      {Value::integer(3), FieldType::link(9), "a value that is not a link"},
      {Value::list({}), FieldType::object({}, 1), "a value that is not an object"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.v, c.type), c.want) << c.v.debug_text();
}

TEST(ValueWriter, EmbeddedObjectsAndTheirNestedMessages) {
  // One field of each sort: `n` is required, `o` optional and `d` required with a default. Giving
  // only `n` = 1 yields tag 09, length 07 and count 02, then 01 04 02 for `n` and 03 04 00 for
  // `d`.
  const FieldType inner = FieldType::object({field("n", scalar(K::Int), 1), field("o", scalar(K::Int), 2, true),
                                             field("d", scalar(K::Int), 3, false, Value::integer(0))},
                                            4);
  const FieldType outer = FieldType::object({field("in", inner, 2)}, 3);

  // The optional field is left out, the defaulted one written, the count
  // corrected to what was written.
  EXPECT_EQ(written(object({{"n", Value::integer(1)}, {"o", Value::null()}}), inner), "09 07 02 01 04 02 03 04 00");
  // Reading the bytes back shows `o` as Null although nothing was written for it, and `d` with the
  // default that was stored.
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(write_field_value(object({{"n", Value::integer(1)}}), inner, LinkLookup::none(), bytes));
  EXPECT_EQ(shown_or(decode_field_value(bytes, inner)), "Object({\"d\": Int(0), \"n\": Int(1), \"o\": Null})");

  EXPECT_EQ(written(object({{"in", object({{"n", Value::string("x")}})}}), outer),
            "`in` holds `n` holds a value that is not an int");
  // Both an empty object and an explicit null leave `n` missing, and as the first declared field
  // it is the one reported.
  EXPECT_EQ(written(object({{"in", object({})}}), outer), "`in` holds `n` is required");
  EXPECT_EQ(written(object({{"in", object({{"n", Value::null()}})}}), outer), "`in` holds `n` is required");
  // An unknown name wins over a missing required field.
  EXPECT_EQ(written(object({{"in", object({{"zz", Value::integer(1)}})}}), outer), "`in` holds `zz` is not a field");
}

TEST(ValueWriter, RecordFieldsInDeclaredOrder) {
  const std::vector<Field> fields = {field("a", scalar(K::Int), 1), field("b", scalar(K::String), 2, true),
                                     field("c", scalar(K::Int), 5, false, Value::integer(0))};
  const Value a = Value::integer(7);
  const Value null;
  // Covers the two ways to be missing: a pointer to a null value for `b` and no pointer for `c`.
  // So 7 is written as 01 04 0E, `b` is skipped, and `c` gets its default as 05 04 00.
  std::vector<const Value*> table = {&a, &null, nullptr};
  std::vector<uint8_t> out;
  auto count = write_record_fields(fields, table, LinkLookup::none(), out);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(out, hex("01 04 0E 05 04 00"));

  // The Int in the slot of `b` is also wrong, but writing stops at `a`, so only the missing field
  // is reported.
  table = {nullptr, &a, nullptr};
  out.clear();
  auto refused = write_record_fields(fields, table, LinkLookup::none(), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "`a` is required") << "not wrapped in `{}` holds";
  // Here `a` is written before `b` is refused, so the empty buffer below shows that earlier fields
  // are removed too.
  table = {&a, &a, nullptr};
  refused = write_record_fields(fields, table, LinkLookup::none(), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "`b` holds a value that is not a string");
  EXPECT_TRUE(out.empty());
}

TEST(ValueWriter, FieldNamesAreCheckedAfterWriting) {
  const std::vector<Field> fields = {field("a", scalar(K::Int), 1)};
  const Value entries = object({{"a", Value::integer(1)}, {"b", Value::integer(2)}});
  // Claims two matches although only `a` is declared, which shows that the names are not searched
  // when the counts agree.
  EXPECT_TRUE(check_field_names(entries.as_object(), fields, true, 2));
  auto r = check_field_names(entries.as_object(), fields, true, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "`b` is not a field");
  EXPECT_TRUE(check_field_names(object({{"a", Value::integer(1)}}).as_object(), fields, false, 0))
      << "every name is a field: the writing's own failure stands";
}

}  // namespace
}  // namespace tamsor

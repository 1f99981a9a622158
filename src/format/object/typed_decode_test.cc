/*
 * Decodes literal bytes and records encoded from untyped values, then compares the result as text,
 * so that a value and a failure are checked by the same kind of expectation. In the hex, a record
 * is a field count followed by an id, a tag and a value for each field. For example, 01 01 04 02
 * is one field with id 1 holding Int(1), as 04 is the integer tag and 02 the zigzag form of 1.
 */
#include "format/object/typed_decode.h"

#include <gtest/gtest.h>

#include "format/object/test_schemas.h"
#include "format/object/test_values.h"

namespace tamsor {
namespace {

using testing::hex;
using RV = RecordValue;
using K = FieldType::Kind;

using testing::field;
using testing::scalar;

std::vector<uint8_t> record(const RV::Fields& fields) {
  std::vector<uint8_t> out;
  encode_record_fields(fields, out);
  return out;
}

// Entries as "name=debug text" joined by spaces, or the message.
std::string shown(const CodecResult<ObjectEntries>& entries) {
  // The text keeps the order of the entries, so each comparison checks the sorting as well as the
  // values.
  if (!entries) return entries.error();
  std::string out;
  for (const ObjectEntry& e : *entries) {
    if (!out.empty()) out += ' ';
    out += std::string(e.name.view()) + "=" + e.value.debug_text();
  }
  return out;
}

std::string shown(const CodecResult<Value>& value) { return value ? value->debug_text() : value.error(); }

TEST(TypedDecoding, FieldsAreMatchedByIdAndSortedByName) {
  // Ids ascend as the decoder needs, but the names do not, so z has to move from first to last.
  // The other three are not stored and cover null, a default, and a default on an optional field,
  // where the default wins.
  const std::vector<Field> fields = {field("z", scalar(K::Int), 1), field("opt", scalar(K::String), 2, true),
                                     field("dflt", scalar(K::Int), 3, false, Value::integer(5)),
                                     field("both", scalar(K::Int), 4, true, Value::integer(7))};
  // Field 9 is not declared: its value is checked, then ignored.
  EXPECT_EQ(shown(decode_object(record({{1, RV::integer(1)}, {9, RV::list({RV::boolean(true)})}}), fields)),
            "both=Int(7) dflt=Int(5) opt=Null z=Int(1)");
  // Field 9 is a list of one item whose tag, 0B, is unknown. The record fails although the field
  // is not declared.
  EXPECT_EQ(shown(decode_object(hex("02 01 04 02 09 08 01 0B"), fields)), "a record has an unknown tag");
  // Only field 2 is stored, and field 1 has neither a default nor the optional mark.
  EXPECT_EQ(shown(decode_object(record({{2, RV::string("x")}}), fields)), "a record lacks a required field");
  // The count is one, so the last 00 belongs to no field.
  EXPECT_EQ(shown(decode_object(hex("01 01 04 02 00"), fields)), "a record has bytes after its last field");
  // Id 1 comes twice: equal ids are refused like falling ones.
  EXPECT_EQ(shown(decode_object(hex("02 01 04 02 01 04 02"), fields)), "a record's field ids are out of order");
}

// A record that stops where its last field's tag should be, viewed inside a
// longer buffer whose next byte (03) reads as true: no typed reader takes
// that value.
TEST(TypedDecoding, ARecordEndingWhereATagShouldBeEndsEarly) {
  // Two fields: id 1 is the string "hi" (68 69), then comes id 2 as the seventh byte. Cutting
  // after seven bytes leaves the id inside the view and the tag 03 outside.
  const std::vector<uint8_t> buffer = hex("02 01 06 02 68 69 02 03");
  const ByteView cut = ByteView(buffer).first(7);
  const std::vector<Field> fields = {field("s", scalar(K::String), 1), field("n", scalar(K::Bool), 2, true)};
  // A usable order for s and n, so this call would take the path without name comparison if the
  // record were whole.
  const std::vector<uint64_t> order = {1, 0};
  EXPECT_EQ(shown(decode_object(cut, fields)), "a record ends early");
  EXPECT_EQ(shown(decode_object_ordered(cut, fields, order)), "a record ends early");
  auto view = read_scalar_view_at(cut, cut.size(), scalar(K::Bool));
  EXPECT_EQ(view ? std::string("read a bool") : std::string(view.error()), "a record ends early");
  // Starts at the end of the view, so nothing remains for the tag.
  RecordCursor cursor{cut, cut.size()};
  EXPECT_EQ(shown(decode_typed_value(cursor, scalar(K::Bool), 0)), "a record ends early");
}

TEST(TypedDecoding, ValuesMustHaveTheirFieldsKind) {
  struct Case {
    FieldType type;
    RV stored;
    const char* want;
  };
  // Int and Float do not stand in for each other even when the number is the same. Links fail in
  // two ways: a stored link whose key is a boolean or a list has its own message, while a bare
  // string in a link field is a plain mismatch.
  const Case cases[] = {
      {scalar(K::Int), RV::floating(1.0), "a record holds a value of another type than its field"},
      {scalar(K::Float), RV::integer(1), "a record holds a value of another type than its field"},
      {scalar(K::Bool), RV::boolean(true), "Bool(true)"},
      {scalar(K::Bytes), RV::bytes({0, 255}), "Bytes([0, 255])"},
      {FieldType::link(3), RV::link(RV::string("a")), "String(\"a\")"},
      {FieldType::link(3), RV::link(RV::integer(-4)), "Int(-4)"},
      {FieldType::link(3), RV::link(RV::boolean(true)), "a record links by a key that cannot be one"},
      {FieldType::link(3), RV::link(RV::list({})), "a record links by a key that cannot be one"},
      {FieldType::link(3), RV::string("a"), "a record holds a value of another type than its field"},
      {FieldType::list(scalar(K::Int)), RV::list({RV::integer(1), RV::string("a")}),
       "a record holds a value of another type than its field"},
      {FieldType::list(scalar(K::Int)), RV::list({}), "List([])"},
      {FieldType::list(FieldType::link(1)), RV::list({RV::link(RV::bytes({7}))}), "List([Bytes([7])])"},
      {FieldType::list(scalar(K::String)), RV::string("a"), "a record holds a value of another type than its field"},
  };
  // Each case runs twice, as the only field of a record and as a value on its own, and both must
  // give the same text.
  for (const Case& c : cases) {
    const std::vector<Field> fields = {field("f", c.type, 1)};
    auto entries = decode_object(record({{1, c.stored}}), fields);
    const std::string got = entries ? (*entries)[0].value.debug_text() : entries.error();
    // Kinds are printed as numbers to tell which row of the table failed.
    EXPECT_EQ(got, c.want) << int(c.stored.kind()) << " against kind " << int(c.type.kind());
    std::vector<uint8_t> encoded;
    c.stored.encode(encoded);
    EXPECT_EQ(shown(decode_field_value(encoded, c.type)), c.want) << "decode_field_value";
  }
}

TEST(TypedDecoding, EmbeddedObjectsUseTheirOwnFieldIds) {
  // The ids 1 and 2 here are separate from the outer record's id 5. The names are again against id
  // order, so the embedded entries must be sorted too.
  const std::vector<Field> inner = {field("b", scalar(K::Int), 1), field("a", scalar(K::String), 2, true)};
  const std::vector<Field> fields = {field("obj", FieldType::object(inner, 3), 5)};
  // Inner field 7 is not declared and is dropped; a is not stored and becomes Null.
  auto entries = decode_object(record({{5, RV::object({{1, RV::integer(3)}, {7, RV::boolean(false)}})}}), fields);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ((*entries)[0].value.debug_text(), "Object({\"a\": Null, \"b\": Int(3)})");
  // The same rules for a value already decoded untyped.
  auto converted = convert_record_value(RV::object({{1, RV::integer(3)}}), fields[0].type);
  EXPECT_EQ(shown(converted), "Object({\"a\": Null, \"b\": Int(3)})");
  // Field b, with id 1, is required, and only id 2 is given.
  EXPECT_EQ(shown(convert_record_value(RV::object({{2, RV::string("x")}}), fields[0].type)),
            "a record lacks a required field");
  // An embedded record one byte longer than its fields.
  EXPECT_EQ(shown(decode_object(hex("01 05 09 05 01 01 04 06 00"), fields)),
            "an embedded record has bytes after its last field");
}

TEST(TypedDecoding, FieldOrderPlacesEntriesWithoutComparingNames) {
  const std::vector<Field> fields = {field("c", scalar(K::Int), 1), field("a", scalar(K::Int), 2),
                                     field("b", scalar(K::Int), 3)};
  const auto bytes = record({{1, RV::integer(1)}, {2, RV::integer(2)}, {3, RV::integer(3)}});
  // Sorted by name, a is at declared position 1, b at 2 and c at 0.
  const std::vector<uint64_t> order = {1, 2, 0};
  EXPECT_EQ(shown(decode_object_ordered(bytes, fields, order)), "a=Int(2) b=Int(3) c=Int(1)");
  // An order that does not fit the fields is not trusted: names decide.
  const std::vector<uint64_t> wrong = {0, 0, 1};
  // Position 0 is given twice and position 2 is absent, so usable_order refuses it.
  EXPECT_EQ(shown(decode_object_ordered(bytes, fields, wrong)), "a=Int(2) b=Int(3) c=Int(1)");
  auto trailing = bytes;
  trailing.push_back(0);
  // The leftover byte is found before the entries are ordered.
  EXPECT_EQ(shown(decode_object_ordered(trailing, fields, order)), "a record has bytes after its last field");

  // 65 fields: past the order's reach, sorted by comparing names.
  std::vector<Field> many;
  RV::Fields stored;
  for (uint64_t i = 0; i < 65; ++i) {
    // Names run from f64 down to f0 while ids rise from 1, so declared order is not name order.
    many.push_back(field("f" + std::to_string(64 - i), scalar(K::Int), i + 1));
    stored.push_back({i + 1, RV::integer(int64_t(i))});
  }
  std::vector<uint64_t> many_order(65);
  // A true permutation that leaves everything in place. If it were applied, the entries would stay
  // in declared order and the loop below would fail. The 65 entries also exceed the insertion
  // limit, so this covers the library sort.
  for (uint64_t i = 0; i < 65; ++i) many_order[i] = i;
  auto entries = decode_object_ordered(record(stored), many, many_order);
  ASSERT_TRUE(entries);
  for (size_t i = 1; i < entries->size(); ++i)
    EXPECT_TRUE(compare_names((*entries)[i - 1].name.view(), (*entries)[i].name.view()) < 0);
}

TEST(TypedDecoding, SingleValuesAndViews) {
  EXPECT_EQ(shown(decode_field_value(hex("04 02"), scalar(K::Int))), "Int(1)");
  EXPECT_EQ(shown(decode_field_value(hex("04 02 00"), scalar(K::Int))), "a record's value has bytes after its end");
  EXPECT_EQ(shown(decode_field_value(hex(""), scalar(K::Int))), "a record ends early");
  // A Float needs eight bytes after its tag and has two.
  EXPECT_EQ(shown(decode_field_value(hex("05 00 00"), scalar(K::Float))), "a record ends early");

  // Filled by hand; decoding reads only the member that goes with `kind`, so the others can stay
  // unset.
  FieldView view;
  view.kind = FieldView::Kind::Int;
  view.int_value = 9;
  EXPECT_EQ(shown(decode_view_value(view, scalar(K::Int))), "Int(9)");
  EXPECT_EQ(shown(decode_view_value(view, scalar(K::Float))),
            "a record holds a value of another type than its field");
  // A list (08) of two items, 04 02 and 04 04. The view refers to these bytes, so they must
  // outlive its use.
  const auto list = hex("08 02 04 02 04 04");
  view.kind = FieldView::Kind::Encoded;
  view.bytes = list;
  EXPECT_EQ(shown(decode_view_value(view, FieldType::list(scalar(K::Int)))), "List([Int(1), Int(2)])");
  // The count is one, so the list ends after 04 02 and the last 04 is left over.
  const auto longer = hex("08 01 04 02 04");
  view.bytes = longer;
  EXPECT_EQ(shown(decode_view_value(view, FieldType::list(scalar(K::Int)))),
            "a record's value has bytes after its end");
}

TEST(TypedDecoding, ScalarViewsAtAnOffsetNeedTheirFieldsType) {
  struct Case {
    const char* bytes;
    K kind;
    bool tag_fits;     // record_tag_is_scalar_of
    const char* want;  // the view's value, or the message
  };
  // FF is filler that puts the tag at offset 1. The bytes 04 80 show the order of the checks: as a
  // String they fail by their tag, as an Int they fail because 80 announces another varint byte
  // that is not there.
  const Case cases[] = {
      {"FF 03", K::Bool, true, "Bool(true)"},
      {"FF 02", K::Bool, true, "Bool(false)"},
      {"FF 04 05", K::Int, true, "Int(-3)"},
      {"FF 05 00 00 00 00 00 00 F8 3F", K::Float, true, "Float(1.5)"},
      {"FF 06 01 61", K::String, true, "String(\"a\")"},
      {"FF 07 01 00", K::Bytes, true, "Bytes([0])"},
      // Another type is refused before its bytes are read.
      {"FF 04 80", K::String, false, "a record holds a value of another type than its field"},
      {"FF 06 01 61", K::Bytes, false, "a record holds a value of another type than its field"},
      {"FF 08 00", K::List, false, "a record holds a value of another type than its field"},
      {"FF 04 80", K::Int, true, "a record ends early"},
      {"FF 06 01 FF", K::String, true, "a record holds a string that is not UTF-8"},
      {"FF", K::Int, false, "a record ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    // A list type needs an element type, so it cannot be made from the kind alone.
    const FieldType type = c.kind == K::List ? FieldType::list(scalar(K::Int)) : scalar(c.kind);
    auto view = read_scalar_view_at(bytes, 1, type);
    // The message can come from either call: the view may be refused, or the value made from it.
    EXPECT_EQ(view ? shown(decode_view_value(*view, type)) : std::string(view.error()), c.want);
    // The size is tested first because the row with FF alone has no byte at offset 1.
    EXPECT_EQ(bytes.size() > 1 && record_tag_is_scalar_of(bytes[1], type), c.tag_fits);
  }
}

TEST(TypedDecoding, LinksNearTheDepthLimitTakeTheGeneralWay) {
  // A link whose inner value would sit at depth 64 nests too deeply.
  const auto link = hex("0A 04 02");
  RecordCursor c{link, 0};
  EXPECT_EQ(shown(decode_typed_value(c, FieldType::link(1), 63)), "a record nests too deeply");
  // Depth 62 puts the key at 63, the deepest level allowed. A second cursor is used so that the
  // failed call cannot affect the start.
  RecordCursor at62{link, 0};
  EXPECT_EQ(shown(decode_typed_value(at62, FieldType::link(1), 62)), "Int(1)");
}

}  // namespace
}  // namespace tamsor

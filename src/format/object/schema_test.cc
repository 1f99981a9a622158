/*
 * Checks that schemas survive encoding and decoding, that the decoder refuses damaged input with a
 * fixed message, and that the helpers on schemas behave. A minimal schema has its bytes spelled
 * out, and a rich one is the starting point for the damage cases. Damage enters at two levels:
 * edited() and damaged() alter the generic record, for states a Schema cannot hold, while the
 * invariant cases alter a Schema and rely on encode() to write it unchecked. decode_message()
 * turns each outcome into text, so accepted and refused inputs fit in one table.
 */
#include "format/object/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "format/object/test_schemas.h"
#include "format/object/test_values.h"

namespace tamsor {
namespace {

using testing::hex;
using RV = RecordValue;
using K = FieldType::Kind;

using testing::scalar;

// One collection "a" with its automatic key "id".
Schema small_schema() {
  // Each next id must lie above the ids in use, so key field 1 gives next_field_id 2 and
  // collection 1 gives next_collection_id 2. The members of Field are name, type, default, id and
  // optional, in that order.
  Schema s;
  s.version = 1;
  Collection c;
  c.name = "a";
  c.id = 1;
  c.fields.push_back(Field{"id", scalar(K::Int), std::nullopt, 1, false});
  c.next_field_id = 2;
  c.primary_key_field = 1;
  c.auto_increment = true;
  s.collections.push_back(std::move(c));
  s.next_collection_id = 2;
  return s;
}

// Two collections linking to each other, with an embedded object, lists,
// defaults and indexes.
Schema rich_schema() {
  // The ids leave gaps and differ from positions, so mixing up the two shows: address is at
  // position 2 with id 4, best at position 3 with id 6. The damage tables below depend on these
  // exact ids and on the gaps, such as collection id 4 and people's field id 3.
  Schema s;
  s.version = 7;
  Collection people;
  people.name = "people";
  people.id = 3;
  people.fields.push_back(Field{"id", scalar(K::Int), std::nullopt, 1, false});
  people.fields.push_back(
      Field{"tags", FieldType::list(scalar(K::String)), Value::list({Value::string("x")}), 2, false});
  // Embedded fields are numbered on their own: 1 and 4 also occur among the ids of people, and
  // their bound is the 5 passed to FieldType::object, not people.next_field_id.
  std::vector<Field> address = {Field{"street", scalar(K::String), std::nullopt, 1, false},
                                Field{"zip", scalar(K::Int), Value::integer(0), 4, true}};
  people.fields.push_back(Field{"address", FieldType::object(address, 5), std::nullopt, 4, true});
  // A link forward to a collection that is stored later, so link targets can be judged only once
  // all collection ids are known.
  people.fields.push_back(Field{"best", FieldType::link(5), std::nullopt, 6, true});
  people.next_field_id = 7;
  people.primary_key_field = 1;
  people.auto_increment = true;
  // An Index starts with its own id, then the id of its field. Index ids are unique over the whole
  // schema, so places goes on with 5 and next_index_id is 6.
  people.indexes = {Index{2, 2, false}, Index{4, 6, true}};
  Collection places;
  places.name = "places";
  places.id = 5;
  places.fields.push_back(Field{"code", scalar(K::Bytes), std::nullopt, 1, false});
  places.fields.push_back(Field{"visitors", FieldType::list(FieldType::link(3)), Value::list({}), 2, false});
  places.fields.push_back(Field{"area", scalar(K::Float), Value::floating(-1.5), 3, false});
  places.next_field_id = 4;
  places.primary_key_field = 1;
  places.indexes = {Index{5, 2, false}};
  s.collections = {people, places};
  s.next_collection_id = 6;
  s.next_index_id = 6;
  return s;
}

// A round trip cannot notice a change made alike in encoder and decoder, so the bytes themselves
// are pinned here. A failure means that the stored form has changed.
TEST(StoredSchema, EncodingOfASmallSchemaByteForByte) {
  const auto field = "04 01 04 02 02 06 02 69 64 03 09 04 01 01 04 04 04 02";
  const auto collection =
      std::string("07 01 04 02 02 06 01 61 03 08 01 09 12 ") + field + " 04 04 04 05 04 02 06 03 07 08 00";
  const auto schema = std::string("05 01 04 02 02 04 02 03 08 01 09 2A ") + collection + " 04 04 04 05 04 02";
  EXPECT_EQ(small_schema().encode(), hex(schema));
  EXPECT_EQ(Schema::empty().encode(), hex("05 01 04 02 02 04 00 03 08 00 04 04 02 05 04 02"));
}

TEST(StoredSchema, EncodeThenDecodeIsTheIdentity) {
  for (const Schema& s : {Schema::empty(), small_schema(), rich_schema()}) {
    auto back = Schema::decode(s.encode());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
  }
  // The seed alone determines the schema, so the seed in a failure message is enough to rebuild
  // it. Comparing the bytes as well catches a difference that schema equality would not see.
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const Schema s = testing::SchemaGenerator(seed).schema();
    const auto bytes = s.encode();
    auto back = Schema::decode(bytes);
    ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().message;
    EXPECT_EQ(*back, s) << "seed " << seed;
    EXPECT_EQ(back->encode(), bytes) << "seed " << seed;
  }
}

// Numbers are stored as signed 64-bit integers, so encode() lowers larger ones to 2^63 - 1 instead
// of letting them turn negative, which the decoder refuses. Both 2^64 - 1 and 2^63, the first
// value past the limit, come back as 2^63 - 1, so a round trip is exact only up to there.
TEST(StoredSchema, NumbersPastTheSignedRangeAreClamped) {
  Schema s = Schema::empty();
  s.version = std::numeric_limits<uint64_t>::max();
  s.next_index_id = uint64_t{1} << 63;
  auto back = Schema::decode(s.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, (uint64_t{1} << 63) - 1);
  EXPECT_EQ(back->next_index_id, (uint64_t{1} << 63) - 1);
}

TEST(StoredSchema, DefaultsAreWrittenOnlyWhenThereIsOne) {
  Schema s = small_schema();
  s.collections[0].fields.push_back(Field{"s", scalar(K::String), std::nullopt, 2, true});
  s.collections[0].fields.push_back(Field{"e", scalar(K::String), Value::string(""), 3, true});
  s.collections[0].next_field_id = 4;
  auto record = decode_record(s.encode());
  ASSERT_TRUE(record);
  // Positions are one below the field ids, as the ids run from 1 without gaps here: [2] is field 3
  // of the schema, its collections, [0] the first collection, and the next [2] is that
  // collection's field 3, its list of fields.
  const RV::List& fields = (*record)[2].value.as_list()[0].as_object()[2].value.as_list();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].as_object().size(), 4u) << "no field 5 without a default";
  // With a default the record has five fields, and the default, id 5, comes last at position 4.
  // The size is asserted first because that position does not exist in a record of four.
  ASSERT_EQ(fields[2].as_object().size(), 5u);
  EXPECT_EQ(fields[2].as_object()[4].value, RV::string(""));
}

// ---- Damaged schema records ---------------------------------------------

// Rebuilds `node` with the field `id` at the end of `path` (field ids of
// records and indexes of lists, alternating as the record nests) set to
// `value`, or removed when it is none.
RV edited(const RV& node, std::span<const uint64_t> path, uint64_t id, const std::optional<RV>& value) {
  // The kind of the node decides how the next path entry is read: as a position in a list, as a
  // field id in a record. The path has to end on a record, since a list takes path[0] without
  // looking whether there is one.
  if (node.kind() == RV::Kind::List) {
    RV::List items = node.as_list();
    items[path[0]] = edited(items[path[0]], path.subspan(1), id, value);
    return RV::list(std::move(items));
  }
  RV::Fields fields = node.as_object();
  if (!path.empty()) {
    // An id that no field has leaves the record unchanged, so a mistyped path yields an undamaged
    // schema, and a case that expects a message then reports "decodes".
    for (RecordField& f : fields)
      if (f.id == path[0]) f.value = edited(f.value, path.subspan(1), id, value);
    return RV::object(std::move(fields));
  }
  // Replacing is a removal followed by an insertion before the first larger id, which keeps the
  // ids ascending. Setting id 4 among 1, 2, 3, 4, 5 leaves 1, 2, 3, 5 and inserts before the 5;
  // setting id 6 finds no larger id and appends.
  std::erase_if(fields, [&](const RecordField& f) { return f.id == id; });
  if (value) {
    auto at = std::ranges::find_if(fields, [&](const RecordField& f) { return f.id > id; });
    fields.insert(at, RecordField{id, *value});
  }
  return RV::object(std::move(fields));
}

// Reads the schema's bytes as a plain record, edits that and writes it with the record encoder.
// The result is still a well-formed record, so an objection comes from the schema decoder. This
// reaches states a Schema cannot express, such as a missing field or a version of -1.
std::vector<uint8_t> damaged(const Schema& s, std::vector<uint64_t> path, uint64_t id, std::optional<RV> value) {
  auto fields = decode_record(s.encode());
  EXPECT_TRUE(fields);
  RV root = edited(RV::object(std::move(*fields)), path, id, value);
  std::vector<uint8_t> out;
  encode_record_fields(root.as_object(), out);
  return out;
}

// Paths into rich_schema(): collection 0 ("people"), its field 3
// ("address"), that field's type, and its index 0.
const std::vector<uint64_t> kPeople = {3, 0};
// Field ids and list positions alternate: field 3 is the schema's collections, 0 the first of
// them, field 3 its fields, and 2 the position of address, whose own id is 4.
const std::vector<uint64_t> kAddress = {3, 0, 3, 2};
const std::vector<uint64_t> kAddressType = {3, 0, 3, 2, 3};
// Goes on from the type of address through its field 4, the embedded fields, to position 1, which
// is zip.
const std::vector<uint64_t> kZip = {3, 0, 3, 2, 3, 4, 1};
const std::vector<uint64_t> kFirstIndex = {3, 0, 7, 0};

// The format is looked at before the message because an unsupported format need not come with one,
// and building a string from a null pointer is undefined.
std::string decode_message(ByteView bytes) {
  auto r = Schema::decode(bytes);
  if (r) return "decodes";
  if (r.error().unsupported_format()) return "unsupported format " + std::to_string(r.error().format);
  return r.error().message;
}

// Each case after the first makes one change to rich_schema(), so the message belongs to the rule
// that this change breaks. The unknown ids 6 and 8 still decode: a field added to a record does
// not stop this decoder while the format number stays 1.
TEST(StoredSchema, DamagedRecordsAreRefusedWithTheirMessage) {
  const Schema s = rich_schema();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  // Several values are chosen to fit rich_schema(): zip's new id 5 equals the next id of its
  // object, index id 5 already belongs to places, and field 3 is a gap in the ids of people. The
  // bad defaults go on address, which has none, so there the edit adds a field.
  const Case cases[] = {
      {"not a record", hex("01 01 0B"), "a record has an unknown tag"},
      {"no format", damaged(s, {}, 1, std::nullopt), "the schema lacks a field"},
      {"format 2", damaged(s, {}, 1, RV::integer(2)), "unsupported format 2"},
      {"format as text", damaged(s, {}, 1, RV::string("1")), "the schema holds a field of the wrong type"},
      {"negative version", damaged(s, {}, 2, RV::integer(-1)), "the schema holds a negative number"},
      {"collections not a list", damaged(s, {}, 3, RV::integer(1)), "the schema holds a field of the wrong type"},
      {"collection not a record", damaged(s, {}, 3, RV::list({RV::integer(1)})),
       "the schema holds a field of the wrong type"},
      {"no next collection id", damaged(s, {}, 4, std::nullopt), "the schema lacks a field"},
      {"no primary key id", damaged(s, kPeople, 5, std::nullopt), "the schema lacks a field"},
      {"auto-increment as int", damaged(s, kPeople, 6, RV::integer(1)), "the schema holds a field of the wrong type"},
      {"kind 0", damaged(s, kAddressType, 1, RV::integer(0)), "the schema names an unknown kind"},
      {"kind 9", damaged(s, kAddressType, 1, RV::integer(9)), "the schema names an unknown kind"},
      {"type not a record", damaged(s, kAddress, 3, RV::integer(8)), "the schema holds a field of the wrong type"},
      {"object without fields", damaged(s, kAddressType, 4, std::nullopt), "the schema lacks a field"},
      {"default is a record", damaged(s, kAddress, 5, RV::object({})), "a default is not a plain value"},
      {"default is a link", damaged(s, kAddress, 5, RV::link(RV::integer(1))), "a default is not a plain value"},
      {"extra schema field", damaged(s, {}, 6, RV::string("later")), "decodes"},
      {"extra collection field", damaged(s, kPeople, 8, RV::integer(1)), "decodes"},
      {"embedded id at its own next", damaged(s, kZip, 1, RV::integer(5)), "the schema's field ids are inconsistent"},
      {"index id repeated", damaged(s, kFirstIndex, 1, RV::integer(5)), "the schema's index ids are inconsistent"},
      {"index on an embedded object", damaged(s, kFirstIndex, 2, RV::integer(4)),
       "an index is on a field that cannot have one"},
      {"index on no field", damaged(s, kFirstIndex, 2, RV::integer(3)),
       "an index is on a field that cannot have one"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_message(c.bytes), c.want) << c.what;
}

// These schemas are well formed as records and break a rule between their values, which encode()
// does not check. The one that expects "decodes" marks where such a rule ends.
TEST(StoredSchema, BrokenInvariantsAreRefusedWithTheirMessage) {
  struct Case {
    const char* what;
    std::function<void(Schema&)> damage;
    const char* want;
  };
  // Functions instead of references, because each case works on a Schema that does not exist yet
  // when the table is built. The damage lambdas capture these two locals by reference, so the
  // table must not outlive the test body.
  Collection& (*people)(Schema&) = [](Schema& s) -> Collection& { return s.collections[0]; };
  Collection& (*places)(Schema&) = [](Schema& s) -> Collection& { return s.collections[1]; };
  const Case cases[] = {
      {"two collections with id 3",
       [&](Schema& s) {
         // Once places takes id 3, the link to 5 leads nowhere. Pointing it at 3 leaves the
         // repeated id as the only thing wrong, so the result does not depend on whether ids or
         // links are checked first.
         places(s).id = 3;
         people(s).fields[3].type = FieldType::link(3);
       },
       "the schema's collection ids are inconsistent"},
      {"an id at next collection id", [&](Schema& s) { s.next_collection_id = 5; },
       "the schema's collection ids are inconsistent"},
      {"field ids 2 then 2", [&](Schema& s) { people(s).fields[2].id = 2; },
       "the schema's field ids are inconsistent"},
      {"field ids 3 then 1", [&](Schema& s) { std::swap(people(s).fields[0].id, people(s).fields[1].id); },
       "the schema's field ids are inconsistent"},
      {"a field id at next field id", [&](Schema& s) { people(s).next_field_id = 6; },
       "the schema's field ids are inconsistent"},
      {"a link to nothing", [&](Schema& s) { people(s).fields[3].type = FieldType::link(4); },
       "a link points at no collection"},
      {"a list of links to nothing",
       [&](Schema& s) { places(s).fields[1].type = FieldType::list(FieldType::link(9)); },
       "a link points at no collection"},
      {"a list of lists",
       [&](Schema& s) { places(s).fields[1].type = FieldType::list(FieldType::list(scalar(K::Int))); },
       "a list holds lists or objects"},
      {"a bytes default 5", [&](Schema& s) { places(s).fields[0].default_value = Value::integer(5); },
       "a field's default does not have the field's type"},
      {"a list default holding a string",
       [&](Schema& s) { people(s).fields[1].type = FieldType::list(scalar(K::Int)); },
       "a field's default does not have the field's type"},
      {"a list of links with a default",
       [&](Schema& s) { places(s).fields[1].default_value = Value::list({Value::integer(1)}); },
       "a field's default does not have the field's type"},
      {"an optional key", [&](Schema& s) { people(s).fields[0].optional = true; },
       "a collection's primary key is not a key field"},
      {"a float key", [&](Schema& s) { people(s).fields[0].type = scalar(K::Float); },
       "a collection's primary key is not a key field"},
      {"a key that is no field", [&](Schema& s) { places(s).primary_key_field = 9; },
       "a collection's primary key is not a key field"},
      {"an index id at next index id", [&](Schema& s) { s.next_index_id = 5; },
       "the schema's index ids are inconsistent"},
      {"two indexes with one id", [&](Schema& s) { places(s).indexes[0].id = 2; },
       "the schema's index ids are inconsistent"},
      {"an empty collection name", [&](Schema& s) { places(s).name = ""; },
       "the schema's collection names are inconsistent"},
      {"two collections with one name", [&](Schema& s) { places(s).name = "people"; },
       "the schema's collection names are inconsistent"},
      {"two fields with one name", [&](Schema& s) { places(s).fields[2].name = "code"; },
       "the schema's field names are inconsistent"},
      {"embedded ids past the collection's next but below their own",
       [&](Schema& s) {
         // zip gets id 8, above people's next_field_id of 7 but below the object's own 9, so this
         // passes only if embedded ids are measured against their object.
         people(s).fields[2].type = FieldType::object({Field{"street", scalar(K::String), std::nullopt, 1, false},
                                                       Field{"zip", scalar(K::Int), std::nullopt, 8, true}},
                                                      9);
       },
       "decodes"},
      {"an empty embedded field name", [&](Schema& s) { people(s).fields[2].type.fields()[0].name = ""; },
       "the schema's field names are inconsistent"},
      {"auto-increment on a bytes key", [&](Schema& s) { places(s).auto_increment = true; },
       "a collection's auto-increment key is not an int"},
  };
  // Every case starts from a new schema, as the damage would otherwise add up.
  for (const Case& c : cases) {
    Schema s = rich_schema();
    c.damage(s);
    EXPECT_EQ(decode_message(s.encode()), c.want) << c.what;
  }
}

// Only the field id differs between the two attempts, so the kind of the field decides. Index id 1
// is accepted after 2 and 4: index ids must be unique and below next_index_id but, unlike field
// ids, need not ascend. Field 6 then has two indexes, which is allowed too.
TEST(StoredSchema, IndexesOnListsAndLinksAreAccepted) {
  Schema s = rich_schema();
  s.collections[0].indexes.push_back(Index{1, 4, false});
  EXPECT_EQ(decode_message(s.encode()), "an index is on a field that cannot have one");
  s.collections[0].indexes.back().field_id = 6;  // a link
  EXPECT_EQ(decode_message(s.encode()), "decodes");
}

TEST(StoredSchema, WithOptionalFieldsRelaxesEveryFieldAndNothingElse) {
  const Schema s = rich_schema();
  const Schema relaxed = s.with_optional_fields();
  EXPECT_TRUE(relaxed.collections[0].fields[0].optional) << "the key too";
  EXPECT_TRUE(relaxed.collections[0].fields[2].type.fields()[0].optional) << "inside embedded objects";
  // Puts the optional flags back one by one and compares with the source, so anything else that
  // with_optional_fields() changed remains as a difference.
  Schema back = relaxed;
  for (size_t c = 0; c < s.collections.size(); ++c) {
    for (size_t f = 0; f < s.collections[c].fields.size(); ++f) {
      back.collections[c].fields[f].optional = s.collections[c].fields[f].optional;
    }
  }
  // The loops reach top-level fields only. Of the embedded fields street alone was required, so
  // another required one in rich_schema() would need its own reset here.
  back.collections[0].fields[2].type.fields()[0].optional = false;
  EXPECT_EQ(back, s);
}

// find_field points into the vector it is given, so addresses are compared and the result is valid
// no longer than that vector. Names match by exact case. link_key_type gives the type of the
// target's primary key, bytes for places, and null for id 4, which no collection has.
TEST(StoredSchema, FindFieldAndLinkKeyTypes) {
  const Schema s = rich_schema();
  EXPECT_EQ(find_field(s.collections[0].fields, "tags"), &s.collections[0].fields[1]);
  EXPECT_EQ(find_field(s.collections[0].fields, "Tags"), nullptr);
  ASSERT_NE(link_key_type(s, 5), nullptr);
  EXPECT_EQ(*link_key_type(s, 5), scalar(K::Bytes));
  EXPECT_EQ(link_key_type(s, 4), nullptr);
}

// Floats compare by number, so -0.0 equals 0.0, yet an int 1 and a float 1.0 differ by type. No
// default is not the same as a default of 0, and lists of different length are unequal.
TEST(StoredSchema, DefaultsCompareAsValuesListsElementByElement) {
  EXPECT_TRUE(same_default(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_default(Value::integer(0), std::nullopt));
  EXPECT_TRUE(same_default(Value::floating(-0.0), Value::floating(0.0)));
  EXPECT_FALSE(same_default(Value::integer(1), Value::floating(1.0)));
  EXPECT_TRUE(same_default(Value::list({Value::integer(1)}), Value::list({Value::integer(1)})));
  EXPECT_FALSE(same_default(Value::list({Value::integer(1)}), Value::list({Value::integer(2)})));
  EXPECT_FALSE(same_default(Value::list({}), Value::list({Value::integer(2)})));
}

}  // namespace
}  // namespace tamsor

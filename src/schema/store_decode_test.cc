/*
 * Feeds damaged index keys and a mistyped record to the store decoders and checks that each comes
 * back as corruption carrying the store's path and an exact message. A bare store opened as "/db"
 * supplies that path.
 */
#include "schema/store_decode.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "format/object/record.h"
#include "format/object/test_schemas.h"
#include "format/object/test_values.h"
#include "support/bare_tree_store.h"

namespace tamsor {
namespace {

using testing::field;
using testing::hex;
using testing::scalar;
using K = FieldType::Kind;
using RV = RecordValue;

std::vector<uint8_t> record(const RV::Fields& fields) {
  std::vector<uint8_t> out;
  encode_record_fields(fields, out);
  return out;
}

TEST(StoreDecode, DamagedIndexEntryIsCorruptionOfTheFile) {
  const std::pair<const char*, const char*> damaged[] = {
      {"16 61 00 01", "an entry of index 7: a key has a zero byte out of place"},
      {"16 61 00", "an entry of index 7: a key ends inside a string"},
      {"0E 01", "an entry of index 7: a key ends inside an int"},
      {"", "an entry of index 7: a key ends before its tag"},
      {"18", "an entry of index 7: a key has an unknown tag"},
  };
  testing::BareTreeStore store("/db");
  // The 7 is the id that the expected messages repeat.
  const Index index{7, 1, false};
  for (auto [key, want] : damaged) {
    auto r = split_index_key(store, index, hex(key), {});
    // An assertion stops the test here, because the lines below read an error that only a failed
    // result holds.
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<err::Corrupted>());
    EXPECT_EQ(r.error().as<err::Corrupted>()->path, "/db");
    EXPECT_EQ(r.error().as<err::Corrupted>()->detail, want);
  }
}

TEST(StoreDecode, DecodeIntoReportsDamageWithThePath) {
  Collection c;
  c.name = "people";
  c.fields = {field("n", scalar(K::Int), 1)};
  testing::BareTreeStore store("/db");
  ObjectEntries slot;
  // Also fills the slot with the integer 4, so that the failing decode below has an earlier value
  // to preserve.
  ASSERT_TRUE(decode_object_into(c, nullptr, record({{1, RV::integer(4)}}), store, slot));
  ASSERT_EQ(slot.size(), 1u);
  // The encoder is given no collection, so it accepts a string under field 1; the mismatch with
  // the declared Int shows only on decoding.
  auto r = decode_object_into(c, nullptr, record({{1, RV::string("x")}}), store, slot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Corrupted);
  EXPECT_EQ(r.error().text(),
            "`/db` is damaged: an object of `people`: a record holds a value of another type than its field");
  EXPECT_EQ(slot[0].value, Value::integer(4)) << "a failed decode leaves the slot as it was";
}

}  // namespace
}  // namespace tamsor

/*
 * Checks the byte layout of catalog values, the refusals of their decoder and the text of a
 * catalog error. A sample descriptor with every field set is encoded and decoded back, and the
 * damaged values are made from its bytes. The offsets are written out as numbers here, so a change
 * of layout fails even if encode and decode still agree with each other.
 */
#include "format/catalog_entry.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamsor {
namespace {

TreeDescriptor sample() {
  TreeDescriptor d;
  d.tree_id = 16;
  d.root.page = 5;
  d.root.commit = 9;
  // Sixteen different bytes, A0 to AF, so that a shifted or reordered tag fails the round trip;
  // only its first byte is checked in place.
  for (size_t i = 0; i < 16; ++i) d.root.tag[i] = static_cast<uint8_t>(0xA0 + i);
  d.entry_count = 1234;
  return d;
}

TEST(TreeDescriptor, RoundTripsAndLaysOutItsFields) {
  auto bytes = sample().encode();
  EXPECT_EQ(load_u64_le(bytes.data()), 16u);
  EXPECT_EQ(load_u64_le(bytes.data() + 8), 5u);
  EXPECT_EQ(load_u64_le(bytes.data() + 16), 9u);
  EXPECT_EQ(bytes[24], 0xA0);
  EXPECT_EQ(load_u64_le(bytes.data() + 40), 1234u);
  EXPECT_EQ(load_u64_le(bytes.data() + 48), 0u);
  auto decoded = TreeDescriptor::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, sample());
}

TEST(TreeDescriptor, AnEmptyTreeIsStoredWithZeroRootAndCount) {
  TreeDescriptor d;
  d.tree_id = 40;
  d.root.commit = 3;  // meaningless without a page; not stored
  auto bytes = d.encode();
  // The range takes in byte 16, where the commit of 3 would have gone, and the reserved bytes from
  // 48.
  for (size_t i = 8; i < 56; ++i) EXPECT_EQ(bytes[i], 0) << i;
  auto decoded = TreeDescriptor::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->root.empty());
  EXPECT_EQ(decoded->entry_count, 0u);
}

TEST(TreeDescriptor, RefusesWhatNoSoundCatalogHolds) {
  // Each bad value below changes one thing in this good one, so the message shows which check
  // refused it.
  auto good = sample().encode();
  std::vector<uint8_t> short_value(good.begin(), good.end() - 1);
  std::vector<uint8_t> long_value(good.begin(), good.end());
  long_value.push_back(0);
  EXPECT_STREQ(TreeDescriptor::decode(short_value).error(), "a catalog entry is not a tree descriptor");
  EXPECT_STREQ(TreeDescriptor::decode(long_value).error(), "a catalog entry is not a tree descriptor");

  auto reserved = good;
  // 15 is the highest id refused; the sample's 16 is the lowest accepted.
  store_u64_le(reserved.data(), 15);
  EXPECT_STREQ(TreeDescriptor::decode(reserved).error(), "a catalog entry names a tree id reserved for the engine");

  auto no_root = good;
  store_u64_le(no_root.data() + 8, 0);  // root page 0, count 1234
  EXPECT_STREQ(TreeDescriptor::decode(no_root).error(), "a catalog entry's root and entry count disagree");
  auto no_count = good;
  store_u64_le(no_count.data() + 40, 0);  // root page 5, count 0
  EXPECT_STREQ(TreeDescriptor::decode(no_count).error(), "a catalog entry's root and entry count disagree");

  auto reserved_bytes = good;  // bytes 48..56 are not read
  for (size_t i = 48; i < 56; ++i) reserved_bytes[i] = 0xEE;
  EXPECT_TRUE(TreeDescriptor::decode(reserved_bytes));
}

TEST(CatalogError, NamesTheCatalog) {
  EXPECT_EQ(catalog_error("/db", "a catalog entry is not a tree descriptor").text(),
            "`/db` is damaged: the catalog: a catalog entry is not a tree descriptor");
}

}  // namespace
}  // namespace tamsor

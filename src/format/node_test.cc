/*
 * Builds leaf and branch pages, damages or misplaces chosen bytes, and checks that
 * validate_node_page either accepts the page or answers with the exact refusal text. Page bytes
 * and header are made apart, so a test can pair a page with a count or form that its bytes do not
 * have. The refusal helper turns either outcome into one string, while the round-trip tests look
 * inside the node they get back. The shared leaf rules run under both leaf layouts; separate tests
 * cover varint lengths, branch keys, prefixes and heads, page kinds and overflow references.
 */
#include "format/node.h"
#include "support/leaf_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace tamsor {
namespace {

using namespace node_page;

// The result is a view into s, so the string must outlive it. A literal passed here becomes a
// temporary that lasts to the end of the full expression, which is long enough for a
// write_leaf_entry call.
ByteView B(const std::string& s) { return as_bytes(s); }
std::string S(ByteView v) { return std::string(v.begin(), v.end()); }

using E = testing::LeafEntry;
using testing::leaf_header;
using testing::leaf_page;
using testing::sample_ref;

// A branch page with child references 1.. and the keys packed down.
std::vector<uint8_t> branch_page(const std::vector<std::string>& keys, size_t page_size = 4096) {
  // Nothing here sets the page's kind, count or level; a matching NodeHeader has to be passed
  // beside the page.
  std::vector<uint8_t> page(page_size, 0);
  size_t n = keys.size();
  // n keys separate n + 1 children, hence the <=. Child i gets page 100 + i and a nonzero second
  // field, because the check refuses a reference in which either of its first two words is zero.
  for (size_t i = 0; i <= n; ++i) {
    PageRef r{100 + i, 5, {}};
    r.encode(page.data() + kContent + 32 * i);
  }
  // Keys go down from the content end, each as a 2-byte length and then its bytes. With "b" and
  // "d", the first starts at end - 3 and the second at end - 6.
  size_t at = content_end(page_size);
  for (size_t i = 0; i < n; ++i) {
    at -= 2 + keys[i].size();
    store_u16_le(page.data() + at, uint16_t(keys[i].size()));
    std::memcpy(page.data() + at + 2, keys[i].data(), keys[i].size());
    // The slot's place depends on n as well as i, since the children come first. A header with
    // another count would make the check look for the slots elsewhere.
    store_u16_le(page.data() + branch_key_slot(n, i), uint16_t(at));
  }
  return page;
}

NodeHeader branch_header(size_t count, uint8_t level = 1) {
  NodeHeader h;
  h.commit = 9;
  h.tree = 16;
  h.count = uint16_t(count);
  h.level = level;
  h.form = NodeForm::Branch;
  return h;
}

// The page is taken by value, so a test can pass the same vector again after changing a few more
// bytes. Success becomes the word "accepted", which lets one EXPECT_EQ cover both outcomes and
// show the refusal text on a mismatch.
std::string refusal(std::vector<uint8_t> page, const NodeHeader& h) {
  auto r = validate_node_page(std::move(page), h);
  return r ? std::string("accepted") : std::string(r.error());
}

class LeafForms : public ::testing::TestWithParam<LeafLayout> {};

TEST_P(LeafForms, SoundLeafRoundTripsEveryEntry) {
  LeafLayout layout = GetParam();
  // The set holds the edges of key order: the empty key, keys that are prefixes of the next, a key
  // ending in a zero byte (the s suffix keeps that byte in the string) and a key of the greatest
  // length, 957. The empty first key forces a shared prefix of 0.
  std::vector<E> es = {{"", "empty key"}, {"a", ""},         {"ab", "x"},
                       {"ab\0"s, "y"},    {"abc", "", true}, {std::string(957, 'z'), "max key"}};
  auto r = validate_node_page(leaf_page(layout, es), leaf_header(layout, es.size()));
  ASSERT_TRUE(r) << r.error();
  const Node& n = **r;
  ASSERT_EQ(n.count(), es.size());
  EXPECT_EQ(n.prefix_len, 0);
  for (size_t i = 0; i < es.size(); ++i) {
    auto e = n.leaf_entry(i);
    ASSERT_TRUE(e);
    EXPECT_EQ(S(e->key), es[i].key);
    EXPECT_EQ(e->value.overflow, es[i].overflow);
    if (es[i].overflow) {
      EXPECT_EQ(e->value.ref, sample_ref(5000));
    } else {
      EXPECT_EQ(S(e->value.bytes), es[i].value);
    }
    auto [off, size] = leaf_entry_span(layout, n.page.data(), i);
    EXPECT_EQ(size, leaf_entry_size(layout, es[i].key.size(), e->value));
    (void)off;
  }
  // An entry's cost is its span plus the 2 bytes of its slot, the same sum the check keeps while
  // it walks the entries.
  size_t used = 0;
  for (size_t i = 0; i < es.size(); ++i) used += leaf_entry_span(layout, n.page.data(), i).second + 2;
  EXPECT_EQ(n.used, used);
  // The entries are packed downwards in slot order, so the last slot holds the lowest offset.
  EXPECT_EQ(n.lowest_entry, load_u16_le(n.page.data() + kContent + 2 * (es.size() - 1)));
}

TEST_P(LeafForms, RefusalsOfLeafPages) {
  LeafLayout layout = GetParam();
  auto h1 = leaf_header(layout, 1);
  EXPECT_EQ(refusal(leaf_page(layout, {{"a", "1"}}), leaf_header(layout, 0)), "a leaf holds no entry");
  // 2100 slots of 2 bytes need 4200 bytes, more than the whole 4096-byte page, so the check stops
  // before it reads a slot.
  EXPECT_EQ(refusal(leaf_page(layout, {{"a", "1"}}), leaf_header(layout, 2100)),
            "a leaf's slots run past its content");
  {
    auto p = leaf_page(layout, {{"a", "1"}});
    // Offset 57 falls inside the slot array, whose one slot takes bytes 56 and 57. The next case
    // tries the other side: an entry may not start at the content end itself.
    store_u16_le(p.data() + kContent, 57);
    EXPECT_EQ(refusal(p, h1), "a leaf entry lies outside the page");
    store_u16_le(p.data() + kContent, uint16_t(content_end(4096)));
    EXPECT_EQ(refusal(p, h1), "a leaf entry lies outside the page");
  }
  {
    // Entry runs past the content end.
    std::vector<uint8_t> p(4096, 0);
    // The page is all zeros, so the start of the entry decodes as an inline value with an empty
    // key. Plain then lacks room for the 2-byte value length, and Varint finds no byte left for
    // its second length.
    store_u16_le(p.data() + kContent, uint16_t(content_end(4096) - (layout == LeafLayout::Plain ? 3 : 1)));
    EXPECT_EQ(refusal(p, h1), "a leaf entry lies outside the page");
  }
  // 957 is the longest key a 4096-byte page allows. Both entries would fit in the page, so the
  // length limit alone decides between this case and the next.
  EXPECT_EQ(refusal(leaf_page(layout, {{std::string(958, 'k'), "v"}}), h1),
            "a leaf key is longer than the page allows");
  EXPECT_EQ(refusal(leaf_page(layout, {{std::string(957, 'k'), "v"}}), h1), "accepted");
  // Keys must rise strictly: a duplicate is refused just like "ba" before "b", where the shorter
  // key sorts first.
  EXPECT_EQ(refusal(leaf_page(layout, {{"b", "1"}, {"b", "2"}}), leaf_header(layout, 2)),
            "a leaf's keys are out of order");
  EXPECT_EQ(refusal(leaf_page(layout, {{"ba", "1"}, {"b", "2"}}), leaf_header(layout, 2)),
            "a leaf's keys are out of order");
  {
    auto p = leaf_page(layout, {{"a", "", true}});
    size_t at = load_u16_le(p.data() + kContent);
    // The reference follows the entry's lengths and its 1-byte key: Plain has a 2-byte key length
    // and a kind byte, Varint two 1-byte lengths. Within the reference, the page number is at 0,
    // the page count at 16 and the value length at 20.
    size_t ref_at = at + (layout == LeafLayout::Plain ? 3 : 2) + 1;
    store_u64_le(p.data() + ref_at, 0);
    EXPECT_EQ(refusal(p, h1), "an overflow reference points at no page");
    p = leaf_page(layout, {{"a", "", true}});
    // A 5000-byte value needs two overflow pages at 4024 bytes a page, so a count of 1 contradicts
    // the length.
    store_u32_le(p.data() + ref_at + 16, 1);
    EXPECT_EQ(refusal(p, h1), "an overflow reference's page count does not fit its length");
    p = leaf_page(layout, {{"a", "", true}});
    // The old page count does not fit this length either; the expected text pins that the size
    // limit is reported first.
    store_u64_le(p.data() + ref_at + 20, uint64_t(1) << 40);
    EXPECT_EQ(refusal(p, h1), "an overflow reference claims a value of 4 GiB or more");
  }
}

TEST_P(LeafForms, EntriesOutOfSlotOrderPassUnlessTheyShareBytes) {
  LeafLayout layout = GetParam();
  // Entry 1 above entry 0, as in-place edits leave it.
  std::vector<uint8_t> p(4096, 0);
  size_t end = content_end(4096);
  const std::string vv = "vv";
  LeafValue v = LeafValue::inline_bytes(B(vv));
  // With a 1-byte key and a 2-byte value this is 8 bytes in Plain and 5 in Varint. Entries at end
  // - 2 * s0 and end - s0 therefore touch without sharing a byte.
  size_t s0 = leaf_entry_size(layout, 1, v);
  write_leaf_entry(layout, p.data(), end - s0, B("b"), v);  // entry 1 at the top
  write_leaf_entry(layout, p.data(), end - 2 * s0, B("a"), v);
  store_u16_le(p.data() + kContent, uint16_t(end - 2 * s0));
  store_u16_le(p.data() + kContent + 2, uint16_t(end - s0));
  EXPECT_EQ(refusal(p, leaf_header(layout, 2)), "accepted");
  // Overlap by one byte.
  std::vector<uint8_t> q(4096, 0);
  write_leaf_entry(layout, q.data(), end - s0, B("b"), v);
  // Entry 0 now ends one byte inside entry 1. Once "b" is written again, the last value byte of
  // "a" is the first length byte of "b", yet both entries still decode, so the overlap is the one
  // fault left to report.
  write_leaf_entry(layout, q.data(), end - 2 * s0 + 1, B("a"), v);
  store_u16_le(q.data() + kContent, uint16_t(end - 2 * s0 + 1));
  store_u16_le(q.data() + kContent + 2, uint16_t(end - s0));
  // Writing "b" after "a" would clobber a's last byte; rewrite b last.
  write_leaf_entry(layout, q.data(), end - s0, B("b"), v);
  EXPECT_EQ(refusal(q, leaf_header(layout, 2)), "two leaf entries share bytes");
}

INSTANTIATE_TEST_SUITE_P(Both, LeafForms, ::testing::Values(LeafLayout::Plain, LeafLayout::Varint));

// The first length is the key's. The second holds the value: an even number is twice the inline
// length, 1 marks an overflow reference, and other odd numbers are refused.
TEST(NodePage, VarintLengthRules) {
  auto h = leaf_header(LeafLayout::Varint, 1);
  size_t at = 4000;
  auto page_with = [&](std::vector<uint8_t> bytes) {
    std::vector<uint8_t> p(4096, 0);
    std::memcpy(p.data() + at, bytes.data(), bytes.size());
    store_u16_le(p.data() + kContent, uint16_t(at));
    return p;
  };
  // 0x85 0x00 spells 5 in two bytes where 0x05 would do.
  EXPECT_EQ(refusal(page_with({0x85, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}), h),
            "a leaf entry's length is written in more bytes than it needs");
  // A third byte that still has its high bit set asks for a fourth, which the check refuses.
  EXPECT_EQ(refusal(page_with({0xff, 0xff, 0x80}), h), "a leaf entry's length is longer than a page");
  EXPECT_EQ(refusal(page_with({0x01, 0x03, 'a', 'x'}), h), "a leaf entry's value is of no known kind");
  EXPECT_EQ(refusal(page_with({0x01, 0x00, 'a'}), h), "accepted");  // empty inline value
  // A LEB128 that runs into the tag.
  std::vector<uint8_t> p(4096, 0);
  p[content_end(4096) - 1] = 0x81;
  store_u16_le(p.data() + kContent, uint16_t(content_end(4096) - 1));
  EXPECT_EQ(refusal(p, h), "a leaf entry lies outside the page");
}

TEST(NodePage, PlainKindByteIsCheckedFirst) {
  std::vector<uint8_t> p(4096, 0);
  // Exactly three bytes are left before the content end, enough to reach the kind byte but not the
  // value length. A kind of 0 here would give the outside-the-page refusal, so the text shows
  // which test comes first.
  size_t at = content_end(4096) - 3;
  p[at + 2] = 2;
  store_u16_le(p.data() + kContent, uint16_t(at));
  EXPECT_EQ(refusal(p, leaf_header(LeafLayout::Plain, 1)), "a leaf entry's value is of no known kind");
}

TEST(NodePage, BranchRefusals) {
  EXPECT_EQ(refusal(branch_page({"b", "d"}), branch_header(2)), "accepted");
  EXPECT_EQ(refusal(branch_page({"b"}), branch_header(0)), "a branch holds no key");
  // 88 + 34 * 120 is 4168, past the end of a 4096-byte page.
  EXPECT_EQ(refusal(branch_page({"b"}), branch_header(120)), "a branch's children run past its content");
  {
    auto p = branch_page({"b"});
    store_u64_le(p.data() + kContent, 0);
    EXPECT_EQ(refusal(p, branch_header(1)), "a branch points at no page");
    p = branch_page({"b"});
    // This clears the second word of child 1, where the case before cleared the first word of
    // child 0; either zero is enough for a refusal.
    store_u64_le(p.data() + kContent + 32 + 8, 0);
    EXPECT_EQ(refusal(p, branch_header(1)), "a branch points at no page");
  }
  EXPECT_EQ(refusal(branch_page({std::string(958, 'k')}), branch_header(1)), "a branch key lies outside the page");
  EXPECT_EQ(refusal(branch_page({std::string(957, 'k')}), branch_header(1)), "accepted");
  {
    auto p = branch_page({"b"});
    // With one key, the children and slots end at 88 + 34 = 122, so offset 100 lies among them.
    // The next offset leaves one byte where the key's length needs two.
    store_u16_le(p.data() + branch_key_slot(1, 0), 100);
    EXPECT_EQ(refusal(p, branch_header(1)), "a branch key lies outside the page");
    store_u16_le(p.data() + branch_key_slot(1, 0), uint16_t(content_end(4096) - 1));
    EXPECT_EQ(refusal(p, branch_header(1)), "a branch key lies outside the page");
  }
  EXPECT_EQ(refusal(branch_page({"d", "b"}), branch_header(2)), "a branch's keys are out of order");
  EXPECT_EQ(refusal(branch_page({"b", "b"}), branch_header(2)), "a branch's keys are out of order");
  // The form alone decides here: validate_node_page refuses an overflow header before it looks at
  // the page's bytes.
  NodeHeader ov = branch_header(1, 0);
  ov.form = NodeForm::Overflow;
  EXPECT_EQ(refusal(branch_page({"b"}), ov), "a tree points at an overflow page");
}

// The writer's encoder lays branch keys byte for byte as branch_page lays
// them by hand, and the check and the key accessor read them back.
TEST(NodePage, EncodedBranchKeysMatchTheLayoutAndReadBack) {
  const std::vector<std::vector<std::string>> key_sets = {
      {"b"},
      {""s, "a"s, "a\0b"s, "zz"s},
      {std::string(957, 'k')},
      {"user/0001", "user/0002", "user/0003"},
  };
  for (const auto& keys : key_sets) {
    SCOPED_TRACE(keys.size());
    std::vector<uint8_t> page = branch_page(keys);
    const size_t children_end = kContent + 32 * (keys.size() + 1);
    // Clearing the slots and keys makes the encoder produce them itself; comparing whole pages
    // afterwards also catches a write into the children or the page's tail.
    std::memset(page.data() + children_end, 0, page.size() - children_end);  // keep only the children
    encode_branch_keys(page.data(), page.size(), keys.size(), [&keys](size_t i) { return B(keys[i]); });
    EXPECT_EQ(page, branch_page(keys));
    // The ByteView overload checks a copy, so page stays intact for the key reads below.
    auto node = validate_node_page(ByteView(page), branch_header(keys.size()));
    ASSERT_TRUE(node) << node.error();
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(S(branch_key(page.data(), keys.size(), i)), keys[i]);
  }
}

TEST(NodePage, PrefixAndHeads) {
  auto r = validate_node_page(leaf_page(LeafLayout::Varint, {{"abc", ""}, {"abxy", ""}}),
                              leaf_header(LeafLayout::Varint, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->prefix_len, 2);
  EXPECT_EQ(S((*r)->prefix()), "ab");
  // A head is the first four bytes after the shared prefix, high byte first and padded with zeros:
  // past "ab", "c" gives 0x63000000 and "xy" gives 0x78790000. That order lets heads compare as
  // integers.
  EXPECT_EQ((*r)->heads, (std::vector<uint32_t>{0x63000000, 0x78790000}));
  std::string p12 = "0123456789ab";
  auto r2 = validate_node_page(leaf_page(LeafLayout::Plain, {{p12 + "1", ""}, {p12 + "2", ""}}),
                               leaf_header(LeafLayout::Plain, 2));
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)->prefix_len, 12);
  EXPECT_EQ(S((*r2)->prefix()), p12);
  auto b = validate_node_page(branch_page({"user/a", "user/b"}), branch_header(2));
  ASSERT_TRUE(b);
  // A key costs its 6 bytes plus 36 for its length, slot and child; the extra child adds 32, which
  // makes 116.
  EXPECT_EQ((*b)->used, (6 + 36) * 2 + 32);
  EXPECT_EQ((*b)->child_ref(2).page, 102u);
}

TEST(NodePage, NodeFormOfKindAndLevel) {
  // node_form_of returns null on success and gives the form through the pointer, so f is read only
  // after a null result.
  NodeForm f;
  EXPECT_EQ(node_form_of(1, 0, &f), nullptr);
  EXPECT_EQ(f, NodeForm::PlainLeaf);
  EXPECT_EQ(node_form_of(4, 0, &f), nullptr);
  EXPECT_EQ(f, NodeForm::VarintLeaf);
  EXPECT_EQ(node_form_of(2, 3, &f), nullptr);
  EXPECT_EQ(f, NodeForm::Branch);
  EXPECT_STREQ(node_form_of(2, 0, &f), "the page's level does not match its kind");
  EXPECT_STREQ(node_form_of(1, 1, &f), "the page's level does not match its kind");
  EXPECT_STREQ(node_form_of(3, 2, &f), "the page's level does not match its kind");
  EXPECT_STREQ(node_form_of(5, 0, &f), "the page is of no known kind");
  EXPECT_STREQ(node_form_of(0, 0, &f), "the page is of no known kind");
}

TEST(OverflowRefCodec, CountMustFitLength) {
  uint8_t buf[44];
  auto with = [&](uint64_t length, uint32_t pages) {
    OverflowRef r = sample_ref(length);
    r.pages = pages;
    r.encode(buf);
    auto d = OverflowRef::decode(buf, 4096);
    return d ? std::string("ok") : std::string(d.error());
  };
  // An empty value still takes one overflow page. The next cases sit on the edge of a page: 4024
  // bytes fit in one, and 4025 need two.
  EXPECT_EQ(with(0, 1), "ok");
  EXPECT_EQ(with(0, 0), "an overflow reference's page count does not fit its length");
  EXPECT_EQ(with(4024, 1), "ok");
  EXPECT_EQ(with(4025, 2), "ok");
  EXPECT_EQ(with(4025, 1), "an overflow reference's page count does not fit its length");
  EXPECT_EQ(with((uint64_t(1) << 32) - 1, uint32_t(overflow_page_count((uint64_t(1) << 32) - 1, 4096))), "ok");
  // The page count is computed from the length and so agrees with it, leaving the 4 GiB limit as
  // the reason for refusal. One byte less, just above, passes.
  EXPECT_EQ(with(uint64_t(1) << 32, uint32_t(overflow_page_count(uint64_t(1) << 32, 4096))),
            "an overflow reference claims a value of 4 GiB or more");
  OverflowRef r = sample_ref(10);
  r.encode(buf);
  auto d = OverflowRef::decode(buf, 4096);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, r);
}

}  // namespace
}  // namespace tamsor

// Node pages read into a thread's spare page buffers, heads and node blocks
// against the same pages read into new ones: for every leaf layout, a branch, the page sizes at
// both ends and sealed or plain pages, the nodes are equal, and a spare's
// stale bytes never stand in for a read that failed or a page that is damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <format>
#include <string>
#include <tuple>
#include <vector>

#include "format/page_buffers.h"
#include "storage/node_store.h"
#include "support/memory_file.h"

namespace tamsor {
namespace {

using namespace node_page;
using testing::FileCall;
using testing::MemoryFile;

constexpr PageNo kAt = 3;

void drop_spares() { drop_spare_page_buffers(); }

void fill_spares(size_t page_size, uint8_t byte) {
  for (size_t i = 0; i < kSparePageBuffers; ++i) give_back_page_buffer(PageBytes(page_size, byte));
}

// A node page with header, entries or keys laid out as the writer lays them,
// not yet sealed. Leaves: entries packed up from the slots in reverse slot
// order every third page, so the overlap check takes its other branch.
std::vector<uint8_t> node_image(NodeForm form, size_t page_size, int variant) {
  std::vector<uint8_t> page(page_size, 0);
  PageHeader h;
  h.commit = 9;
  h.tree = 16;
  const size_t n = page_size / 200;
  h.entry_count = uint16_t(n);
  if (form == NodeForm::Branch) {
    h.kind = kKindBranch;
    h.level = 1;
    for (size_t i = 0; i <= n; ++i) PageRef{100 + i, 5, {}}.encode(page.data() + kContent + 32 * i);
    size_t at = content_end(page_size);
    for (size_t i = 0; i < n; ++i) {
      const std::string key = std::format("branch-key-{:05}", i * 7 + size_t(variant));
      at -= 2 + key.size();
      store_u16_le(page.data() + at, uint16_t(key.size()));
      std::memcpy(page.data() + at + 2, key.data(), key.size());
      store_u16_le(page.data() + branch_key_slot(n, i), uint16_t(at));
    }
  } else {
    const LeafLayout layout = leaf_layout_of(form);
    h.kind = layout == LeafLayout::Plain ? kKindPlainLeaf : kKindVarintLeaf;
    size_t down = content_end(page_size), up = kContent + 2 * n;
    for (size_t i = 0; i < n; ++i) {
      const std::string key = std::format("leaf-key-{:05}", i * 3 + size_t(variant));
      const std::string value(30 + i % 50, char('a' + i % 26));
      const LeafValue v = LeafValue::inline_bytes(as_bytes(value));
      const size_t size = leaf_entry_size(layout, key.size(), v);
      size_t at;
      if (variant % 3 == 2 && i % 2 == 1) {
        at = up;
        up += size;
      } else {
        down -= size;
        at = down;
      }
      write_leaf_entry(layout, page.data(), at, as_bytes(key), v);
      store_u16_le(page.data() + kContent + 2 * i, uint16_t(at));
    }
  }
  h.write(page.data());
  return page;
}

void expect_same_node(const Node& a, const Node& b) {
  // The heads the check noted on its walk are those a pass over the keys gives.
  EXPECT_EQ(a.heads, key_heads(a.page.data(), a.form, a.count(), a.prefix_len));
  EXPECT_EQ(a.page, b.page);
  EXPECT_EQ(a.heads, b.heads);
  EXPECT_EQ(a.tree_id, b.tree_id);
  EXPECT_EQ(a.commit_id, b.commit_id);
  EXPECT_EQ(a.inline_prefix, b.inline_prefix);
  EXPECT_EQ(a.used, b.used);
  EXPECT_EQ(a.lowest_entry, b.lowest_entry);
  EXPECT_EQ(a.prefix_len, b.prefix_len);
  EXPECT_EQ(a.level, b.level);
  EXPECT_EQ(a.form, b.form);
  EXPECT_EQ(a.weight(), b.weight());
}

class SparePageBuffers : public ::testing::TestWithParam<std::tuple<NodeForm, size_t, CipherKind>> {};

TEST_P(SparePageBuffers, NodesReadIntoSparesEqualNodesReadIntoNewBuffers) {
  const auto [form, page_size, cipher] = GetParam();
  auto mem = MemoryFile::make();
  SecretKey key(ByteView(std::vector<uint8_t>(32, 3)));
  Pager pager("/db/file", *PageSeal::make(cipher, key), mem->open(), page_size);
  ASSERT_TRUE(pager.set_page_count(kAt + 3));
  for (int variant = 0; variant < 3; ++variant) {
    std::vector<uint8_t> image = node_image(form, page_size, variant);
    auto tags = pager.write_run(kAt + PageNo(variant), image);
    ASSERT_TRUE(tags) << tags.error().text();
    const PageRef ref{kAt + PageNo(variant), 9, tags->front()};

    drop_spares();
    auto fresh = read_node(pager, ref);
    ASSERT_TRUE(fresh) << fresh.error().text();

    // Spares full of other bytes: the read takes one and the node is the same.
    fill_spares(page_size, 0xA5);
    auto reused = read_node(pager, ref);
    ASSERT_TRUE(reused) << reused.error().text();
    EXPECT_EQ(spare_page_buffers(), kSparePageBuffers - 1) << "the read took a spare";
    expect_same_node(**fresh, **reused);

    // A node that goes gives its page buffer, heads and block back; the next
    // node read takes them.
    const Node* block = reused->get();
    const uint8_t* buffer = (*reused)->page.data();
    const uint32_t* heads = (*reused)->heads.data();
    *reused = NodePtr();
    EXPECT_EQ(spare_page_buffers(), kSparePageBuffers);
    auto again = read_node(pager, ref);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), block);
    EXPECT_EQ((*again)->page.data(), buffer);
    EXPECT_EQ((*again)->heads.data(), heads);
    expect_same_node(**fresh, **again);
  }
  drop_spares();
}

INSTANTIATE_TEST_SUITE_P(FormsAndSizes, SparePageBuffers,
                         ::testing::Combine(::testing::Values(NodeForm::PlainLeaf, NodeForm::VarintLeaf,
                                                              NodeForm::Branch),
                                            ::testing::Values(size_t(4096), size_t(65536)),
                                            ::testing::Values(CipherKind::None, CipherKind::XChaCha20Poly1305)));

// A spare that holds the good opened image of the very page: a damaged copy
// on disk, or a read that fails, is still reported.
TEST(SparePageBuffersTest, StaleBytesNeverPassForAFailedRead) {
  auto mem = MemoryFile::make();
  Pager pager("/db/file", PageSeal::checksum(), mem->open(), 4096);
  ASSERT_TRUE(pager.set_page_count(kAt + 1));
  std::vector<uint8_t> image = node_image(NodeForm::VarintLeaf, 4096, 0);
  auto tags = pager.write_run(kAt, image);
  ASSERT_TRUE(tags);
  const PageRef ref{kAt, 9, tags->front()};
  auto good = pager.read_node_page(kAt, ref.tag);
  ASSERT_TRUE(good);

  drop_spares();
  give_back_page_buffer(PageBytes(*good));
  mem->fail_call(FileCall::Read, 1, EIO);
  auto failed = read_node(pager, ref);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<err::Io>()) << failed.error().text();

  drop_spares();
  give_back_page_buffer(PageBytes(*good));
  const uint8_t flipped = uint8_t(image[2000] ^ 0x01);
  ASSERT_TRUE(pager.write_at(ByteView(&flipped, 1), kAt * 4096 + 2000));
  auto damaged = read_node(pager, ref);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), std::format("`/db/file` is damaged: page {} fails its check", kAt));
  drop_spares();
}

TEST(SparePageBuffersTest, OnlyPageSizedBuffersAreKeptAndNoMoreThanTheBound) {
  drop_spares();
  give_back_page_buffer(PageBytes(100));
  give_back_page_buffer(PageBytes(131072));
  EXPECT_EQ(spare_page_buffers(), 0u);
  PageBytes roomy;
  roomy.reserve(8192);
  roomy.resize(4096);
  give_back_page_buffer(std::move(roomy));
  EXPECT_EQ(spare_page_buffers(), 0u) << "a buffer with room to spare";
  fill_spares(4096, 1);
  fill_spares(4096, 2);
  EXPECT_EQ(spare_page_buffers(), kSparePageBuffers);
  // A size that is not the newest spare's is made new, zeroed.
  PageBytes other = take_page_buffer(8192);
  EXPECT_EQ(other, PageBytes(8192, 0));
  EXPECT_EQ(spare_page_buffers(), kSparePageBuffers);
  EXPECT_EQ(take_page_buffer(4096), PageBytes(4096, 1));
  drop_spares();
}

}  // namespace
}  // namespace tamsor

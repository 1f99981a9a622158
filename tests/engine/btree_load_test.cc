// Every refusal of a stored node and of an overflow run, with its exact
// text, and the copy-on-write loads of the writer.
#include <gtest/gtest.h>

#include <cstring>
#include <format>

#include "btree_harness.h"
#include "format/checksum.h"
#include "support/memory_file.h"

namespace tamsor::testing {
namespace {

ByteView B(const std::string& s) { return as_bytes(s); }

class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : mem_(MemoryFile::make()), h_(mem_->open(), 4096, true, PageSeal::checksum()) {}

  // Seals and writes one page at `page`, returning the reference to it.
  PageRef write_page(PageNo page, std::vector<uint8_t> bytes, CommitId commit) {
    auto tags = h_.pager().write_run(page, bytes);
    EXPECT_TRUE(tags);
    return PageRef{page, commit, (*tags)[0]};
  }
  // Builds a leaf with one entry, which has `key` and an empty inline value. The entry is placed
  // so that it ends at byte 4080, leaving the last 16 bytes of the page alone, and its offset goes
  // into the two bytes at 56.
  std::vector<uint8_t> leaf_page(CommitId commit, TreeId tree, const std::string& key) {
    std::vector<uint8_t> p(4096, 0);
    PageHeader{node_page::kKindVarintLeaf, 0, 1, commit, tree, 0}.write(p.data());
    size_t at = 4080 - leaf_entry_size(LeafLayout::Varint, key.size(), LeafValue::inline_bytes({}));
    write_leaf_entry(LeafLayout::Varint, p.data(), at, B(key), LeafValue::inline_bytes({}));
    store_u16_le(p.data() + 56, uint16_t(at));
    return p;
  }
  // Loads through the harness's own store, so a node that one call caches is there for the next
  // call in the same test. Success comes back as "loaded", which lets both outcomes be compared as
  // text.
  std::string refusal(const PageRef& ref, bool check_level = false, uint8_t level = 0, TreeId tree = 16) {
    auto r = load_node(h_.store(), ref, tree, check_level, level);
    return r ? "loaded" : r.error().text();
  }
  std::string damaged(PageNo p, const std::string& m) {
    return std::format("`/test.tamsor` is damaged: page {}: {}", p, m);
  }

  // Must stay ahead of `h_`: members are initialised in declaration order, and the harness opens
  // its file from `mem_`.
  std::shared_ptr<MemoryFile> mem_;
  TreeHarness h_;
};

TEST_F(LoadTest, RefusalsOfAPageAgainstItsParent) {
  // The order of the checks below matters. The first load finds an empty cache, the second fills
  // it, and the mismatches after that meet the cached node.
  PageRef ref = write_page(3, leaf_page(5, 16, "k"), 5);
  EXPECT_EQ(refusal(ref, true, 1), damaged(3, "sits at another level than its parent expects"));  // fresh read
  EXPECT_EQ(h_.store().nodes->size(), 0u);  // a refused fresh page is not cached
  EXPECT_EQ(refusal(ref), "loaded");
  EXPECT_EQ(h_.store().nodes->size(), 1u);
  // Page and tag are unchanged, so the lookup still hits; only the commit disagrees, 6 in the
  // reference against 5 in the page.
  PageRef other_commit = ref;
  other_commit.commit = 6;
  EXPECT_EQ(refusal(other_commit), damaged(3, "written by another commit than its parent says"));
  EXPECT_EQ(refusal(ref, false, 0, 17), damaged(3, "belongs to another tree than its parent's"));
  EXPECT_EQ(refusal(ref, true, 1), damaged(3, "sits at another level than its parent expects"));
  EXPECT_EQ(h_.store().nodes->size(), 1u);  // a cached node that fails stays cached
  // The cache is looked up by page and tag, so one flipped tag bit misses the cached node and the
  // page is checked against the wrong tag.
  PageRef wrong_tag = ref;
  wrong_tag.tag[0] ^= 1;
  EXPECT_EQ(refusal(wrong_tag), "`/test.tamsor` is damaged: page 3 fails its check");
}

TEST_F(LoadTest, RefusalsOfThePageItself) {
  auto page = leaf_page(5, 16, "k");
  page[node_page::kKind] = 2;
  EXPECT_EQ(refusal(write_page(4, page, 5)), damaged(4, "the page's level does not match its kind"));
  page[node_page::kKind] = 9;
  EXPECT_EQ(refusal(write_page(4, page, 5)), damaged(4, "the page is of no known kind"));
  page[node_page::kKind] = node_page::kKindOverflow;
  EXPECT_EQ(refusal(write_page(4, page, 5)), damaged(4, "a tree points at an overflow page"));
  page = leaf_page(5, 16, "k");
  store_u16_le(page.data() + node_page::kCount, 0);
  EXPECT_EQ(refusal(write_page(4, page, 5)), damaged(4, "a leaf holds no entry"));
  page = leaf_page(5, 16, "k");
  // Kind and level change together, so the two agree and the refusal is about the child reference.
  page[node_page::kKind] = node_page::kKindBranch;
  page[node_page::kLevel] = 1;
  EXPECT_EQ(refusal(write_page(4, page, 5)), damaged(4, "a branch points at no page"));
}

class OverflowTest : public LoadTest {
 protected:
  // A run written the way the writer writes it.
  OverflowRef run_of(const std::string& value) {
    // The run is read back through the pager without a commit. As nothing is committed, a second
    // call in the same test starts from the same free space and may reuse the pages of the first
    // run.
    h_.begin();
    auto r = write_overflow(h_.store(), h_.space(), 16, B(value));
    EXPECT_TRUE(r);
    return *r;
  }
  std::string read(const OverflowRef& r) {
    auto v = read_overflow(h_.pager(), r, 16);
    return v ? std::string(v->begin(), v->end()) : "error: " + v.error().text();
  }
};

TEST_F(OverflowTest, ReadsBackAndRefusesForeignPages) {
  // Two pages of 4024 value bytes and a third five bytes short of full. The pages start at
  // different letters, since 4024 % 26 is 20 ('u') and 8048 % 26 is 14 ('o'), so pages joined in
  // the wrong order would not compare equal.
  std::string value(3 * 4024 - 5, 'q');
  for (size_t i = 0; i < value.size(); ++i) value[i] = char('a' + i % 26);
  OverflowRef r = run_of(value);
  EXPECT_EQ(read(r), value);
  EXPECT_EQ(read_overflow(h_.pager(), r, 17).error().text(),
            damaged(r.first, "is not the overflow page its reference names"));
  // The second page carrying run position 2.
  auto run = h_.pager().read_run(r.first + 1, 1);
  ASSERT_TRUE(run);
  store_u64_le(run->pages.data() + node_page::kRunPosition, 2);
  // Sealing the page again keeps its own check valid, so the refusal has to come from the run
  // position.
  auto retag = h_.pager().write_run(r.first + 1, run->pages);
  ASSERT_TRUE(retag);
  EXPECT_EQ(read(r), "error: " + damaged(r.first + 1, "is not the overflow page its reference names"));
}

TEST_F(OverflowTest, RunCheckCoversTheTags) {
  OverflowRef r = run_of(std::string(5000, 'x'));
  r.check[3] ^= 0x40;
  EXPECT_EQ(read(r), "error: " + damaged(r.first, "starts a run that fails its run check"));
  // An empty value still takes one page, so its reference has a real first page.
  OverflowRef empty = run_of("");
  EXPECT_EQ(empty.pages, 1u);
  EXPECT_EQ(read(empty), "");
}

TEST_F(OverflowTest, ClaimedLengthIsCheckedBeforeAnyBuffer) {
  OverflowRef r = run_of(std::string(100, 'x'));
  // A reference as a damaged leaf could claim it: far more pages than the file has.
  OverflowRef huge = r;
  // The largest length below the 4 GiB limit. The page count is derived from it so that the two
  // agree, and the end of the file is what refuses the read.
  huge.length = (uint64_t(1) << 32) - 1;
  huge.pages = uint32_t(overflow_page_count(huge.length, 4096));
  EXPECT_EQ(
      read(huge),
      std::format("error: `/test.tamsor` is damaged: a read from page {} on runs past the end of the file", r.first));
  OverflowRef past = r;
  // The page count stays as it was; the length alone must be enough for the refusal.
  past.length = uint64_t(1) << 40;
  EXPECT_EQ(read(past), "error: " + damaged(r.first, "an overflow reference claims a value of 4 GiB or more"));
}

class CopyOnWriteTest : public LoadTest {
 protected:
  // One committed leaf; the next transaction's base is `base`.
  PageRef committed_leaf() {
    // Commits as number 1 on a fresh harness. The commit also caches the node, so the tests below
    // start with it in the cache.
    h_.begin();
    PutRequest p;
    std::string k = "key", v = "value";
    p.key = B(k);
    p.value = B(v);
    EXPECT_TRUE(Tree::put(h_.store(), h_.space(), 16, h_.root_slot(), p));
    EXPECT_TRUE(h_.commit());
    return h_.root();
  }
};

TEST_F(CopyOnWriteTest, DurableNodesAreCopiedAndStayCached) {
  PageRef root = committed_leaf();
  // The base equals the leaf's commit, so the leaf counts as durable and the writer must leave the
  // cached node in place.
  SpaceMap space("/test.tamsor", 4096, h_.page_count(), root.commit, root.commit + 1, true);
  auto d = load_dirty_node(h_.store(), space, root, 16, false, 0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(h_.store().nodes->lookup(root.page, root.tag));
}

TEST_F(CopyOnWriteTest, NewerNodeNobodyHoldsIsTakenOver) {
  PageRef root = committed_leaf();
  // Kept only to compare addresses. The inner scope drops `cached` before the load, because
  // holding it would count as a reader and force a copy.
  const uint8_t* buffer;
  {
    NodePtr cached = h_.store().nodes->lookup(root.page, root.tag);
    ASSERT_TRUE(cached);
    buffer = cached->page.data();
  }
  // With the leaf at commit 1 the base is 0, which makes the leaf newer than the last durable
  // commit.
  SpaceMap space("/test.tamsor", 4096, h_.page_count(), root.commit - 1, root.commit + 1, true);
  auto d = load_dirty_node(h_.store(), space, root, 16, false, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->page.data(), buffer);  // no copy
  EXPECT_FALSE(h_.store().nodes->lookup(root.page, root.tag));
  EXPECT_EQ(h_.store().nodes->total_weight(), 0u);
}

TEST_F(CopyOnWriteTest, NewerNodeAReaderHoldsIsCopiedAndPutBack) {
  PageRef root = committed_leaf();
  // Held across the load, this pointer is what keeps the writer from taking the node over.
  NodePtr reader = h_.store().nodes->lookup(root.page, root.tag);
  SpaceMap space("/test.tamsor", 4096, h_.page_count(), root.commit - 1, root.commit + 1, true);
  auto d = load_dirty_node(h_.store(), space, root, 16, false, 0);
  ASSERT_TRUE(d);
  EXPECT_NE((*d)->page.data(), reader->page.data());
  EXPECT_EQ(h_.store().nodes->lookup(root.page, root.tag).get(), reader.get());
  // The reader's node must still be intact after the writer got its copy.
  EXPECT_EQ(reader->key(0).size(), 3u);
}

TEST_F(CopyOnWriteTest, FailedLoadChangesNothing) {
  PageRef root = committed_leaf();
  h_.begin();
  // The page and tag are right but the commit is 7 too high, so the load fails on the commit
  // comparison.
  Child slot = Child::stored(PageRef{root.page, root.commit + 7, root.tag});
  uint64_t changes = h_.space().changes();
  auto r = load_for_change(h_.store(), h_.space(), slot, 16, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), damaged(root.page, "written by another commit than its parent says"));
  // The slot must still name the stored page, and that page must not be listed as freed, or a
  // failed load would lose a page the tree still uses.
  EXPECT_TRUE(slot.is_stored());
  EXPECT_EQ(h_.space().changes(), changes);
  const SpaceMap::FreedRuns freed = h_.space().freed_runs();
  EXPECT_TRUE(freed.up_to_base.empty());
  EXPECT_TRUE(freed.newer.empty());
}

TEST_F(CopyOnWriteTest, PlainLeafComesBackInTheVarintLayout) {
  // Has to come before the commit, since `begin` passes the flag to the space map. The map built
  // below asks for varint again, so the load has to convert the leaf.
  h_.set_varint(false);
  PageRef root = committed_leaf();
  SpaceMap space("/test.tamsor", 4096, h_.page_count(), root.commit, root.commit + 1, true);
  auto d = load_dirty_node(h_.store(), space, root, 16, false, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->layout, LeafLayout::Varint);
  EXPECT_EQ((*d)->holes, 0u);
  EXPECT_EQ(std::string((*d)->entry(0)->value.bytes.begin(), (*d)->entry(0)->value.bytes.end()), "value");
}

}  // namespace
}  // namespace tamsor::testing

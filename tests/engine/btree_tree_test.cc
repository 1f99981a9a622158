// Targeted cases of the tree writers and readers: thresholds, splits,
// repairs, overflow runs, callbacks, cursors and the write-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "btree_harness.h"
#include "crypto/secret.h"
#include "format/checksum.h"
#include "support/memory_file.h"

namespace tamsor::testing {
namespace {

using namespace std::string_literals;

// Drives the B-tree's put, remove, find, in-place rewrite and cursors through small hand-built
// trees and checks the resulting nodes, free page counts and file pages. The fixture opens a
// transaction on an in-memory file; a test changes the tree hanging from the harness's root slot
// and looks at its nodes there. A commit then writes the changed nodes, and dropping the cache
// makes the following reads come from the file. Writing again needs a new begin. Many expected
// numbers are worked out from a 4096-byte page, whose capacity is 4024 bytes and whose quarter is
// 1006.
ByteView B(const std::string& s) { return as_bytes(s); }
std::string S(ByteView v) { return std::string(v.begin(), v.end()); }
std::string S(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Holds one tree with a transaction already open, so that a test body can write at once. The
// defaults matter: tests that count bytes or pages, such as the 1006-byte inline limit or the
// 4024-byte overflow payload, hold for 4096-byte pages with varint leaves.
class TreeTest : public ::testing::Test {
 protected:
  explicit TreeTest(uint32_t page_size = 4096, bool varint = true)
      : mem_(MemoryFile::make()), h_(mem_->open(), page_size, varint, PageSeal::checksum()) {
    h_.begin();
  }

  // The request holds views of `k` and `v`, not copies, so both strings have to live until
  // Tree::put returns. The outcome tells a new key from a replaced or a kept one; `replace` set to
  // false asks for an existing value to stay.
  Result<PutOutcome> put(const std::string& k, const std::string& v, bool replace = true) {
    PutRequest r;
    r.key = B(k);
    r.value = B(v);
    r.replace = replace;
    return Tree::put(h_.store(), h_.space(), h_.tree(), h_.root_slot(), r);
  }
  // The result has two layers: the outer one says whether the removal ran without an error, the
  // inner bool whether the key was there. Hence the tests write `*del(...)` to check that a key
  // was really removed.
  Result<bool> del(const std::string& k, bool lookup_first = false) {
    DeleteRequest r;
    r.key = B(k);
    r.lookup_first = lookup_first;
    return Tree::remove(h_.store(), h_.space(), h_.tree(), h_.root_slot(), r);
  }
  // Reads through the open transaction, so it sees changes that are not committed yet. The root is
  // taken from whichever form the slot has: a node in memory, a stored page to load, or none,
  // which means an empty tree and no value. A value kept in an overflow run is read back in full,
  // so callers compare contents without caring where they lie.
  std::optional<std::string> get(const std::string& k) {
    NodeRef root;
    if (h_.root_slot().is_owned()) {
      root = NodeRef(h_.root_slot().node.get());
    } else if (h_.root_slot().is_stored()) {
      // A root can have any level and nothing here knows it beforehand, so the level check is
      // switched off.
      auto n = load_node(h_.store(), h_.root_slot().ref, h_.tree(), false, 0);
      EXPECT_TRUE(n);
      root = NodeRef(*n);
    } else {
      return std::nullopt;
    }
    auto f = Tree::find(h_.store(), h_.tree(), root, B(k));
    EXPECT_TRUE(f) << f.error().text();
    if (!*f) return std::nullopt;
    auto v = (*f)->leaf.value((*f)->index);
    EXPECT_TRUE(v);
    if (!v->overflow) return S(v->bytes);
    auto bytes = read_overflow(h_.pager(), v->ref, h_.tree());
    EXPECT_TRUE(bytes) << bytes.error().text();
    return S(*bytes);
  }
  // Collects the keys in cursor order from the open transaction's root slot, uncommitted changes
  // included. It gathers keys and leaves the values out, so a test of values needs `get` as well.
  std::vector<std::string> scan(KeyBound lo, KeyBound hi, bool reverse) {
    auto c = Cursor::range_from_root(h_.store(), h_.tree(), h_.root_slot(), std::move(lo), std::move(hi), reverse);
    EXPECT_TRUE(c) << c.error().text();
    std::vector<std::string> keys;
    for (;;) {
      auto item = c->next();
      EXPECT_TRUE(item) << item.error().text();
      // A failed step and the end of the range are different things: the outer result is empty on
      // an error, the inner one at the end. The outer one has to be tested first, because the
      // inner one exists only on success.
      if (!item || !*item) break;
      keys.push_back(S((*item)->key));
    }
    return keys;
  }
  // Leaves the tree as a stored root with no node of it in memory. Without dropping the cache,
  // later reads could be answered by nodes kept from the write-out and would not test the written
  // pages. After this the root slot holds a reference, so `root_node` must wait until a write has
  // copied the root.
  void commit_and_reopen() {
    ASSERT_TRUE(h_.commit());
    h_.drop_cache();
    h_.begin();
  }
  // Valid only while the slot owns its node, that is after a write in the current transaction that
  // left the tree non-empty. On a stored or empty slot there is no node to refer to.
  const DirtyNode& root_node() { return *h_.root_slot().node; }

  // Has to stay declared before `h_`: members are initialised in declaration order, and the
  // harness is built from a handle that this file opens.
  std::shared_ptr<MemoryFile> mem_;
  TreeHarness h_;
};

TEST_F(TreeTest, InlineUpToAQuarterPageThenOverflow) {
  // varint: key 10 + value V + 1 + leb(2V) + 2 slot bytes; 1006 stays inline.
  std::string key(10, 'k');
  // The value gets 1006 - 10 - 1 - 2 - 2 = 991 bytes, so the entry with its slot takes exactly a
  // quarter page. The length field needs two bytes, since 2 x 991 = 1982 does not fit in the 7
  // bits of a single one.
  std::string v_inline(1006 - 10 - 1 - 2 - 2, 'v');
  ASSERT_TRUE(put(key, v_inline));
  EXPECT_FALSE(root_node().entry(0)->value.overflow);
  ASSERT_TRUE(put(key, v_inline + "v"));
  auto e = root_node().entry(0);
  ASSERT_TRUE(e->value.overflow);
  EXPECT_EQ(e->value.ref.pages, 1u);
  EXPECT_EQ(get(key), v_inline + "v");
  // 3 x payload takes 3 pages, one byte more 4; the check is over the tags.
  std::string three(3 * 4024, 'x'), four(3 * 4024 + 1, 'y');
  ASSERT_TRUE(put("three", three));
  ASSERT_TRUE(put("four", four));
  auto [i3, f3] = root_node().search_leaf(B("three"));
  auto [i4, f4] = root_node().search_leaf(B("four"));
  ASSERT_TRUE(f3 && f4);
  OverflowRef r3 = root_node().entry(i3)->value.ref, r4 = root_node().entry(i4)->value.ref;
  EXPECT_EQ(r3.pages, 3u);
  EXPECT_EQ(r4.pages, 4u);
  auto run = h_.pager().read_run(r3.first, 3);
  ASSERT_TRUE(run);
  std::vector<uint8_t> tags;
  for (auto& t : run->tags) tags.insert(tags.end(), t.begin(), t.end());
  // The reference's check is a hash over the page tags of the run, joined in page order, and not
  // over the value's bytes. The tags therefore have to be gathered first to last.
  EXPECT_EQ(xxh3_128_parts({ByteView(tags)}), r3.check);
  EXPECT_EQ(get("four"), four);
}

// Follows the free page count through each outcome of a put and a delete. At 4024 bytes a page,
// the values of 5000 and 6000 bytes take two pages each.
TEST_F(TreeTest, ReplacingAndKeepingFreeTheRightRuns) {
  std::string big(5000, 'b');
  ASSERT_EQ(*put("k", big), PutOutcome::Inserted);
  // Copied by value, because the entry it comes from may be changed by the next put while the
  // comparison still needs the old reference.
  OverflowRef first = root_node().entry(0)->value.ref;
  // Kept: the new run is written, then freed again; the old one stays.
  ASSERT_EQ(*put("k", std::string(6000, 'c'), false), PutOutcome::Kept);
  EXPECT_EQ(root_node().entry(0)->value.ref, first);
  EXPECT_EQ(get("k"), big);
  size_t free_pages = h_.space().free_page_count();
  // The 6000-byte value was written to two pages before the existing key was found to be kept, and
  // those two came back.
  EXPECT_EQ(free_pages, 2u);
  // Replaced: the old run's pages are freed (reused by the new run first).
  ASSERT_EQ(*put("k", "small"), PutOutcome::Replaced);
  free_pages = h_.space().free_page_count();
  // The two pages from the kept put plus the two of the old 5000-byte run. The new value is inline
  // and takes none.
  EXPECT_EQ(free_pages, 4u);
  // Deleting a value in a run frees exactly its pages.
  ASSERT_TRUE(put("k", std::string(3 * 4024 + 1, 'd')));
  // Taken after the put, so that the difference below measures the delete alone, whichever pages
  // the new run was given.
  size_t before = h_.space().free_page_count();
  ASSERT_TRUE(*del("k"));
  size_t after = h_.space().free_page_count();
  EXPECT_EQ(after, before + 4 + 1);  // the run and the emptied root leaf
  EXPECT_TRUE(h_.root_slot().is_none());
}

// An error from on_replace or on_delete must reach the caller unchanged and leave the old value
// readable. The put case is the harder one, since a 5000-byte value already has its overflow run
// when the callback is asked.
TEST_F(TreeTest, CallbacksThatFailChangeNothing) {
  ASSERT_TRUE(put("a", "1"));
  PutRequest r;
  std::string key = "a", value(5000, 'n');
  r.key = B(key);
  r.value = B(value);
  std::string seen;
  r.on_replace = [&](ByteView v) {
    seen = S(v);
    return Status(fail(Error::invalid_argument("no")));
  };
  auto out = Tree::put(h_.store(), h_.space(), h_.tree(), h_.root_slot(), r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "no");
  EXPECT_EQ(seen, "1");
  EXPECT_EQ(get("a"), "1");
  size_t free_pages = h_.space().free_page_count();
  EXPECT_EQ(free_pages, 2u);  // the new value's run went back

  DeleteRequest d;
  d.key = B(key);
  d.on_delete = [](ByteView) { return Status(fail(Error::invalid_argument("keep"))); };
  auto gone = Tree::remove(h_.store(), h_.space(), h_.tree(), h_.root_slot(), d);
  ASSERT_FALSE(gone);
  EXPECT_EQ(get("a"), "1");
}

// Grows a tree of several levels by appends and then empties it from the front. An entry takes 9 +
// 100 + 3 bytes and its slot 2, together 114, so 35 of them fill 3990 of the 4024 bytes.
TEST_F(TreeTest, AscendingInsertsFillLeavesAndRootsGrowAndCollapse) {
  std::string v(100, 'v');
  char buf[16];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(buf, sizeof buf, "key%06d", i);
    ASSERT_TRUE(put(buf, v));
  }
  ASSERT_FALSE(root_node().leaf);
  EXPECT_GE(root_node().level, 1);
  // Append splits leave every leaf but the last nearly full.
  const DirtyNode* branch = &root_node();
  while (branch->level > 1) branch = branch->children[0].node.get();
  // The bound is 3894, which 34 entries (3876 bytes) miss and 35 (3990 bytes) meet. This has to
  // run before the commit, while the children are still nodes in memory. The last child is left
  // out because it is still being filled.
  for (size_t i = 0; i + 1 < branch->children.size(); ++i)
    EXPECT_GT(branch->children[i].node->fill(), 4024u - 130) << i;
  commit_and_reopen();
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(buf, sizeof buf, "key%06d", i);
    // Alternates between looking the key up first and copying the path straight away, so that both
    // ways of deleting meet the same repairs and root collapses.
    ASSERT_TRUE(*del(buf, i % 2 == 0)) << i;
  }
  EXPECT_TRUE(h_.root_slot().is_none());
  ASSERT_TRUE(h_.commit());
  EXPECT_TRUE(h_.root().empty());
}

// Each new key is smaller than those before it, so it goes to the front of the leftmost leaf, the
// opposite of the append case. The full scan shows that no key was lost or doubled by the splits.
TEST_F(TreeTest, DescendingInsertsSplitBalanced) {
  std::string v(100, 'v');
  char buf[16];
  for (int i = 999; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "key%06d", i);
    ASSERT_TRUE(put(buf, v));
  }
  EXPECT_EQ(scan(KeyBound::unbounded(), KeyBound::unbounded(), false).size(), 1000u);
}

// A delete that looks first must leave the slot as the same stored reference and take no new page,
// so a miss costs no writes. Without the lookup the path is copied before the key is known to be
// missing, and the root becomes owned although nothing was removed.
TEST_F(TreeTest, LookupFirstCopiesNothingForAMissingKey) {
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(put("k" + std::to_string(i), std::string(50, 'v')));
  commit_and_reopen();
  PageRef before = h_.root();
  ASSERT_FALSE(*del("nope", true));
  EXPECT_TRUE(h_.root_slot().is_stored());
  EXPECT_EQ(h_.root_slot().ref, before);
  EXPECT_EQ(h_.space().page_count(), h_.page_count());
  ASSERT_FALSE(*del("nope", false));
  EXPECT_TRUE(h_.root_slot().is_owned());  // the path was copied
}

// Replaces one value in a tree of 3000 entries and counts the nodes written by the commit. One
// node per level is expected, from the changed leaf up to the root.
TEST_F(TreeTest, WriteOutTouchesOnlyThePathOfAChange) {
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(put("k" + std::to_string(100000 + i), std::string(30, 'v')));
  commit_and_reopen();
  auto root = load_node(h_.store(), h_.root(), h_.tree(), false, 0);
  ASSERT_TRUE(root);
  // Leaves are level 0, so a root at level 1 means a height of 2.
  size_t height = (*root)->level + 1;
  ASSERT_TRUE(put("k101234", "changed"));
  ASSERT_TRUE(h_.commit());
  EXPECT_EQ(h_.last_written(), height);
  // A branch changed only in its child references keeps its key bytes.
  auto new_root = load_node(h_.store(), h_.root(), h_.tree(), false, 0);
  ASSERT_TRUE(new_root);
  size_t n = (*root)->count();
  ASSERT_EQ((*new_root)->count(), n);
  // The comparison starts where the branch's key slots begin, past the child references, which do
  // change, and stops before the 16-byte tag at the end of the page, which changes with them.
  size_t keys_from = node_page::branch_key_slot(n, 0);
  EXPECT_TRUE(std::equal((*root)->page.begin() + ptrdiff_t(keys_from), (*root)->page.end() - 16,
                         (*new_root)->page.begin() + ptrdiff_t(keys_from)));
}

// Deleting an entry leaves a gap in the leaf. The node must still report the right lowest entry
// offset, both straight after the commit and when rebuilt from the file.
TEST_F(TreeTest, LeafWithHolesIsWrittenInPlace) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(put("k" + std::to_string(i), std::string(40, char('a' + i))));
  ASSERT_TRUE(*del("k0"));
  size_t holes = root_node().holes;
  EXPECT_GT(holes, 0u);
  ASSERT_TRUE(h_.commit());
  auto n = load_node(h_.store(), h_.root(), h_.tree(), false, 0);
  ASSERT_TRUE(n);
  // Starts from the end of the entry area: 4096 bytes less the 16-byte tag. The loop then takes
  // the smallest of the two-byte slot offsets, which begin at byte 56.
  size_t lowest = 4080;
  for (size_t i = 0; i < (*n)->count(); ++i)
    lowest = std::min<size_t>(lowest, load_u16_le((*n)->page.data() + 56 + 2 * i));
  EXPECT_EQ((*n)->lowest_entry, lowest);
  h_.drop_cache();
  auto reread = load_node(h_.store(), h_.root(), h_.tree(), false, 0);
  ASSERT_TRUE(reread) << reread.error().text();
  EXPECT_EQ((*reread)->lowest_entry, lowest);
}

// Leaves whose first keys are one byte long under a branch full of one-byte
// separators; emptying most of one leaf makes its repair pick a long key as
// the new separator, which no longer fits the branch.
TEST_F(TreeTest, RepairThatLengthensASeparatorSplitsTheParent) {
  // Sized to stay inline: a long key has 950 bytes, so its entry takes 950 + 49 + 1 + 1 bytes and
  // the slot 2, together 1003 of the 1006 allowed. Four such entries take 4012 of a leaf's 4024
  // bytes, so a leaf can't hold a fifth.
  std::string value(49, 'v');
  auto long_key = [](int c, int j) { return std::string(1, char(c)) + std::string(949, char(j)); };
  for (int c = 1; c <= 160; ++c) {
    ASSERT_TRUE(put(std::string(1, char(c)), ""));
    for (int j = 1; j <= 4; ++j) ASSERT_TRUE(put(long_key(c, j), value));
  }
  commit_and_reopen();
  // Find a level-1 branch that is nearly full.
  auto root = load_node(h_.store(), h_.root(), h_.tree(), false, 0);
  ASSERT_TRUE(root);
  ASSERT_GE((*root)->level, 2);
  auto branch = load_node(h_.store(), (*root)->child_ref(0), h_.tree(), true, uint8_t((*root)->level - 1));
  ASSERT_TRUE(branch);
  while ((*branch)->level > 1) {
    auto down = load_node(h_.store(), (*branch)->child_ref(0), h_.tree(), true, uint8_t((*branch)->level - 1));
    ASSERT_TRUE(down);
    branch = down;
  }
  // Makes sure the case is really reached: with more than 3074 bytes used, fewer than 950 are
  // free, too few for a long key as an extra separator.
  ASSERT_GT((*branch)->used, 4024 - 950);
  int c = (*branch)->key(10)[0];  // a leaf in the middle of that branch
  // Removes the short key and three of the four long ones, so that of this group only the long key
  // ending in bytes of 4 is left.
  ASSERT_TRUE(*del(std::string(1, char(c))));
  for (int j = 1; j <= 3; ++j) ASSERT_TRUE(*del(long_key(c, j)));
  ASSERT_TRUE(h_.commit()) << "the write-out refused an overfull node";
  h_.drop_cache();
  auto pages = h_.reachable();
  ASSERT_TRUE(pages) << pages.error().text();
  h_.begin();
  auto keys = scan(KeyBound::unbounded(), KeyBound::unbounded(), false);
  // 160 groups of five keys, less the four deleted, gives 796.
  EXPECT_EQ(keys.size(), 160u * 5 - 4);
  EXPECT_EQ(get(long_key(c, 4)), value);
}

// The last guard before a page is written: a node larger than its page must stop the write-out
// rather than be cut short.
TEST_F(TreeTest, WriteOutRefusesAnOverfullNode) {
  ASSERT_TRUE(put("a", "1"));
  ASSERT_TRUE(put("b", "2"));
  ASSERT_TRUE(h_.commit());
  h_.begin();
  ASSERT_TRUE(put("c", "3"));
  // A branch whose keys overrun its page, as a missed split would leave it.
  KeyIndex keys;
  std::vector<Child> children;
  // Six keys of 901 bytes come to 5406, well over the 4024 available. A branch has one child more
  // than it has keys, hence seven below; they can all refer to the same published root, since it
  // is the keys that make the node too large.
  for (int i = 0; i < 6; ++i) keys.insert_key(size_t(i), B(std::string(1, char('a' + i)) + std::string(900, 'x')));
  for (int i = 0; i < 7; ++i) children.push_back(Child::stored(h_.root()));
  Child bad = Child::owned(99, DirtyNode::branch(std::move(keys), std::move(children), 1));
  std::vector<WrittenNode> written;
#ifndef NDEBUG
  // A debug build stops at the cause; an optimised one refuses the commit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Tree::write_node(h_.pager(), 5, h_.tree(), std::move(bad), written),
               "assertion failed: .*a node does not fit in its page");
#else
  auto r = Tree::write_node(h_.pager(), 5, h_.tree(), std::move(bad), written);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "internal error, which is a bug in Tamsor: a node does not fit in its page");
#endif
}

// Takes one key through the outcomes of update_value: missing, unchanged, shortened in place,
// moved out to an overflow run and brought back inline. The neighbour "b" is read at the end to
// show that it was not disturbed.
TEST_F(TreeTest, RewriteInPlace) {
  ASSERT_TRUE(put("a", "0123456789"));
  ASSERT_TRUE(put("b", "x"));
  std::vector<uint8_t> out;
  // The returned function keeps its own copy of `nv`, so it does not depend on the string passed
  // in here.
  auto rewrite = [&](const std::string& nv, bool change) -> RewriteFn {
    return [nv, change](ByteView, std::vector<uint8_t>& o) -> Result<RewriteOutcome> {
      if (!change) return RewriteOutcome::Unchanged;
      o.assign(nv.begin(), nv.end());
      return RewriteOutcome::Changed;
    };
  };
  int calls = 0;
  auto missing = Tree::update_value(h_.store(), h_.space(), h_.tree(), h_.root_slot(), false, 0, B("zz"), out,
                                    [&](ByteView, std::vector<uint8_t>&) -> Result<RewriteOutcome> {
                                      ++calls;
                                      return RewriteOutcome::Changed;
                                    });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, UpdateResult::NotFound);
  // With no current value to show, the callback must not run at all.
  EXPECT_EQ(calls, 0);
  auto same = Tree::update_value(h_.store(), h_.space(), h_.tree(), h_.root_slot(), false, 0, B("a"), out,
                                 rewrite("", false));
  EXPECT_EQ(same->kind, UpdateResult::Unchanged);
  out.clear();
  auto shorter = Tree::update_value(h_.store(), h_.space(), h_.tree(), h_.root_slot(), false, 0, B("a"), out,
                                    rewrite("01234567", true));
  EXPECT_EQ(shorter->kind, UpdateResult::Rewritten);
  // The value went from 10 bytes to 8 without moving, so the two bytes it gave up are counted as
  // holes.
  EXPECT_EQ(root_node().holes, 2u);
  // Growing past a quarter page moves the value to a run; shrinking brings
  // it back inline and hands the old run to the caller.
  out.clear();
  auto grown = Tree::update_value(h_.store(), h_.space(), h_.tree(), h_.root_slot(), false, 0, B("a"), out,
                                  rewrite(std::string(3000, 'g'), true));
  EXPECT_FALSE(grown->old.overflow);
  EXPECT_TRUE(root_node().entry(0)->value.overflow);
  out.clear();
  auto shrunk = Tree::update_value(h_.store(), h_.space(), h_.tree(), h_.root_slot(), false, 0, B("a"), out,
                                   rewrite("tiny", true));
  EXPECT_TRUE(shrunk->old.overflow);
  EXPECT_EQ(get("a"), "tiny");
  EXPECT_EQ(get("b"), "x");
}

// Checks both ways out of the callback with an empty current value: the outcome comes back as
// given, and an error keeps its text.
TEST(CallRewrite, PassesTheRewritesAnswerOn) {
  std::vector<uint8_t> out;
  auto ok = call_rewrite(
      [](ByteView, std::vector<uint8_t>& o) -> Result<RewriteOutcome> {
        o.resize(10);
        return RewriteOutcome::Changed;
      },
      {}, out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, RewriteOutcome::Changed);
  auto err = call_rewrite(
      [](ByteView, std::vector<uint8_t>&) -> Result<RewriteOutcome> { return fail(Error::invalid_argument("nope")); },
      {}, out);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "nope");
}

TEST_F(TreeTest, CursorBoundsOverSeparatorsBothDirections) {
  for (auto k : {"a", "b", "c", "d"}) ASSERT_TRUE(put(k, "v"));
  using V = std::vector<std::string>;
  EXPECT_EQ(scan(KeyBound::included(B("b")), KeyBound::excluded(B("d")), false), (V{"b", "c"}));
  EXPECT_EQ(scan(KeyBound::included(B("b")), KeyBound::excluded(B("d")), true), (V{"c", "b"}));
  EXPECT_EQ(scan(KeyBound::excluded(B("b")), KeyBound::included(B("d")), false), (V{"c", "d"}));
  // Both bounds lie between the neighbouring keys "b" and "c", so the range is empty although
  // neither bound is a key.
  EXPECT_EQ(scan(KeyBound::included(B("bb")), KeyBound::included(B("bc")), false), V{});
  EXPECT_EQ(scan(KeyBound::included(B("bb")), KeyBound::included(B("bc")), true), V{});
}

// Every bound shape against lower_bound/upper_bound over a multi-level tree,
// in memory and after a reload.
TEST_F(TreeTest, CursorsAgainstTheOrderedSet) {
  // Builds keys that are hard to order: many share the prefix "ab", some have a zero byte after
  // it, and every fifth is cut to three bytes. The cuts produce duplicates, so the list is sorted
  // and made unique before it serves as the expected order.
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) {
    std::string k = "ab";
    if (i % 3 == 1) k.push_back('\0');
    k += std::to_string(i * 7 % 400);
    if (i % 5 == 0) k = k.substr(0, 3);
    keys.push_back(k);
  }
  keys.push_back("ab");
  // The `s` suffix keeps the zero byte; a plain literal would end at it and give "ab" again.
  keys.push_back("ab\0"s);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (auto& k : keys) ASSERT_TRUE(put(k, std::string(60, 'v')));
  // Every key is also a probe, and the four added ones are no keys: two sort before the first key,
  // one falls among the keys and one after the last.
  std::vector<std::string> probes = keys;
  probes.push_back("");
  probes.push_back("a");
  probes.push_back("ab\0\0"s);
  probes.push_back("zz");
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t pi = 0; pi < probes.size(); pi += 7) {
      for (size_t qi = pi; qi < probes.size(); qi += 11) {
        // The added probes stand out of order at the end of the list, so the pair has to be
        // ordered here. The inner loop starts at `pi`, so equal bounds are tried too.
        const std::string& lo = std::min(probes[pi], probes[qi]);
        const std::string& hi = std::max(probes[pi], probes[qi]);
        for (int lk = 0; lk < 3; ++lk) {
          for (int hk = 0; hk < 3; ++hk) {
            std::vector<std::string> want;
            // Kind 0 includes the bound, 1 excludes it and 2 leaves that side open. An included
            // low bound starts at the first key not below it, an excluded one at the first key
            // above it; the high side is the mirror image.
            auto from = lk == 0   ? std::lower_bound(keys.begin(), keys.end(), lo)
                        : lk == 1 ? std::upper_bound(keys.begin(), keys.end(), lo)
                                  : keys.begin();
            auto to = hk == 0   ? std::upper_bound(keys.begin(), keys.end(), hi)
                      : hk == 1 ? std::lower_bound(keys.begin(), keys.end(), hi)
                                : keys.end();
            // With equal bounds on an existing key, both excluded, `from` lies one past `to`. The
            // check leaves `want` empty instead of copying a reversed range.
            if (from < to) want.assign(from, to);
            auto bound = [](int kind, const std::string& k) {
              return kind == 0   ? KeyBound::included(B(k))
                     : kind == 1 ? KeyBound::excluded(B(k))
                                 : KeyBound::unbounded();
            };
            ASSERT_EQ(scan(bound(lk, lo), bound(hk, hi), false), want) << pass << " " << lo << " " << hi;
            std::reverse(want.begin(), want.end());
            ASSERT_EQ(scan(bound(lk, lo), bound(hk, hi), true), want) << pass << " " << lo << " " << hi;
          }
        }
      }
    }
    // The first pass runs on nodes in memory; this makes the second one read the same tree from
    // the file.
    commit_and_reopen();
  }
}

// Walks whole leaves instead of single entries. An entry with its slot takes 49 bytes, so a leaf
// holds at most 82 and the 100 keys below "k0100" have to come from more than one span.
TEST_F(TreeTest, LeafSpansCutAtTheEndBound) {
  char buf[16];
  for (int i = 0; i < 500; ++i) {
    std::snprintf(buf, sizeof buf, "k%04d", i);
    ASSERT_TRUE(put(buf, std::string(40, 'v')));
  }
  commit_and_reopen();
  std::string hi = "k0100";
  auto c = Cursor::range(h_.store(), h_.tree(), h_.root(), KeyBound::unbounded(), KeyBound::excluded(B(hi)), false);
  ASSERT_TRUE(c);
  size_t seen = 0;
  for (;;) {
    auto span = c->leaf_span();
    ASSERT_TRUE(span);
    if (!*span) break;
    EXPECT_TRUE(c->leaf_ref().has_value());
    seen += (*span)->end - (*span)->first;
    // A cut span means that the end bound fell inside this leaf, so nothing after it belongs to
    // the range and the walk stops without advancing.
    if ((*span)->cut) break;
    ASSERT_TRUE(c->advance());
  }
  EXPECT_EQ(seen, 100u);
  auto all =
      Cursor::range(h_.store(), h_.tree(), h_.root(), KeyBound::unbounded(), KeyBound::included(B("zzz")), false);
  size_t total = 0;
  for (;;) {
    auto span = all->leaf_span();
    // The bound "zzz" sorts after every key, so this walk ends by running out of leaves, after
    // which the cursor reports itself exhausted.
    if (!*span) break;
    total += (*span)->end - (*span)->first;
    ASSERT_TRUE(all->advance());
  }
  EXPECT_EQ(total, 500u);
  EXPECT_TRUE(all->exhausted());
}

// An empty root reference is a valid tree without entries: the cursor opens, and its first step
// succeeds with no item. The last lines check that "ab", a mere prefix of the stored "abc", is not
// taken for it.
TEST_F(TreeTest, EmptyTreeCursorAndFind) {
  auto c = Cursor::range(h_.store(), h_.tree(), PageRef{}, KeyBound::unbounded(), KeyBound::unbounded(), false);
  ASSERT_TRUE(c);
  auto item = c->next();
  ASSERT_TRUE(item);
  EXPECT_FALSE(*item);
  EXPECT_FALSE(*c->leaf_span());
  ASSERT_TRUE(put("abc", "1"));
  EXPECT_EQ(get("ab"), std::nullopt);
  EXPECT_EQ(get("abc"), "1");
}

// The same tree in an encrypted file: the write-out seals a copy and caches
// the plaintext node; a reload opens every page.
TEST(TreeEncrypted, RoundTripsThroughSealedPages) {
  std::vector<uint8_t> key(32, 7);
  for (CipherKind cipher : {CipherKind::XChaCha20Poly1305, CipherKind::Xaes256Gcm}) {
    auto seal = PageSeal::make(cipher, SecretKey(key));
    ASSERT_TRUE(seal);
    auto mem = MemoryFile::make();
    TreeHarness h(mem->open(), 4096, true, std::move(*seal));
    h.begin();
    std::map<std::string, std::string> model;
    // 37 and 600 share no factor, so each of the 600 keys is put once, in scattered order. Every
    // seventh value has 5000 bytes, more than a page, so overflow runs are sealed as well as
    // nodes.
    for (int i = 0; i < 600; ++i) {
      std::string k = "key" + std::to_string(i * 37 % 600);
      std::string v(i % 7 == 0 ? 5000 : 50, char('a' + i % 26));
      PutRequest p;
      p.key = B(k);
      p.value = B(v);
      ASSERT_TRUE(Tree::put(h.store(), h.space(), h.tree(), h.root_slot(), p));
      model[k] = v;
    }
    ASSERT_TRUE(h.commit());
    // The first pass may use nodes cached by the write-out. The cache is dropped after it, so the
    // second has to open the sealed pages from the file.
    for (int pass = 0; pass < 2; ++pass) {
      auto c = Cursor::range(h.store(), h.tree(), h.root(), KeyBound::unbounded(), KeyBound::unbounded(), false);
      ASSERT_TRUE(c);
      auto it = model.begin();
      for (;;) {
        auto item = c->next();
        ASSERT_TRUE(item) << item.error().text();
        if (!*item) break;
        ASSERT_EQ(S((*item)->key), it->first);
        ASSERT_EQ(S((*item)->value), it->second);
        ++it;
      }
      EXPECT_EQ(it, model.end());
      h.drop_cache();
    }
    auto pages = h.reachable();
    ASSERT_TRUE(pages) << pages.error().text();
  }
}

}  // namespace
}  // namespace tamsor::testing

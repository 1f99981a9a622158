// The tree against std::map: random puts, replacements, deletes and in-place
// rewrites, for several page sizes and both leaf forms, checked after every
// step, after every write-out and after reloading from the file. Every
// reachable page must pass the node check, and the file's pages must split
// exactly into reachable, free and freed ones.
//
// TAMSOR_LONG_TESTS=1 runs many more steps and seeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "btree_harness.h"
#include "support/memory_file.h"

namespace tamsor::testing {
namespace {

using Model = std::map<std::string, std::string>;

bool long_run() {
  const char* v = std::getenv("TAMSOR_LONG_TESTS");
  return v != nullptr && *v != '\0' && *v != '0';
}

ByteView B(const std::string& s) { return as_bytes(s); }
std::string S(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Params {
  uint32_t page_size;
  bool varint;
  bool upgrade_midway;  // plain leaves first, then a file upgraded to varint leaves
  uint64_t seed;
  bool long_only = false;  // registered always, run only with TAMSOR_LONG_TESTS
};

class BtreeModel : public ::testing::TestWithParam<Params> {
 protected:
  void SetUp() override {
    const Params& p = GetParam();
    if (p.long_only && !long_run()) GTEST_SKIP() << "set TAMSOR_LONG_TESTS to run";
    rng_.seed(p.seed);
    h_ = std::make_unique<TreeHarness>(MemoryFile::make()->open(), p.page_size, p.upgrade_midway ? false : p.varint,
                                       PageSeal::checksum(), 1 << 20);
    max_key_ = node_page::max_key_length(p.page_size);
    quarter_ = node_page::quarter(p.page_size);
  }

  std::string random_key() {
    // Few distinct short keys so that replacements and deletes hit, some
    // long ones with shared prefixes so that separators are long.
    switch (rng_() % 6) {
      case 0: return std::string(1, char('a' + rng_() % 8));
      case 1: return "k" + std::to_string(rng_() % 200);
      case 2: return "shared/prefix/" + std::to_string(rng_() % 100);
      case 3: {
        std::string k(1 + rng_() % max_key_, 'x');
        k[k.size() - 1] = char('0' + rng_() % 10);
        return k;
      }
      case 4: return std::string(max_key_ - rng_() % 3, char('m' + rng_() % 3));
      default: {
        std::string k(1 + rng_() % 40, '\0');
        for (char& c : k) c = char(rng_() % 4);
        return k;
      }
    }
  }

  std::string random_value(size_t key_len) {
    size_t len;
    switch (rng_() % 5) {
      case 0: len = rng_() % 20; break;
      case 1: {  // around the overflow threshold
        size_t at = quarter_ > key_len + 12 ? quarter_ - key_len - 7 : 0;
        len = at + (rng_() % 21) - std::min<size_t>(at, 10);
        break;
      }
      case 2: len = 3 * overflow_payload(GetParam().page_size) + rng_() % 3 - 1; break;
      case 3: len = rng_() % 300; break;
      default: len = rng_() % 60;
    }
    std::string v(len, '\0');
    for (char& c : v) c = char('A' + rng_() % 26);
    return v;
  }

  void step() {
    SpaceMap& space = h_->space();
    const NodeStore& store = h_->store();
    std::string key = random_key();
    int op = int(rng_() % 10);
    if (op < 5) {
      std::string value = random_value(key.size());
      PutRequest req;
      req.key = B(key);
      req.value = B(value);
      req.replace = rng_() % 4 != 0;
      auto r = Tree::put(store, space, h_->tree(), h_->root_slot(), req);
      ASSERT_TRUE(r) << r.error().text();
      auto it = model_.find(key);
      if (it == model_.end()) {
        EXPECT_EQ(*r, PutOutcome::Inserted);
        model_[key] = value;
      } else if (req.replace) {
        EXPECT_EQ(*r, PutOutcome::Replaced);
        it->second = value;
      } else {
        EXPECT_EQ(*r, PutOutcome::Kept);
      }
    } else if (op < 8) {
      if (!model_.empty() && rng_() % 2) {
        auto it = model_.lower_bound(key);
        if (it == model_.end()) it = model_.begin();
        key = it->first;
      }
      DeleteRequest req;
      req.key = B(key);
      req.lookup_first = rng_() % 2;
      std::string seen;
      req.on_delete = [&seen](ByteView v) {
        seen.assign(v.begin(), v.end());
        return Status();
      };
      const std::optional<size_t> count_before = leaf_count_of(key);
      auto r = Tree::remove(store, space, h_->tree(), h_->root_slot(), req);
      ASSERT_TRUE(r) << r.error().text();
      auto it = model_.find(key);
      EXPECT_EQ(*r, it != model_.end());
      if (it != model_.end()) {
        EXPECT_EQ(seen, it->second);
        model_.erase(it);
        ASSERT_TRUE(count_before);
        ASSERT_NO_FATAL_FAILURE(expect_repaired(key, *count_before));
      }
    } else {
      if (!model_.empty()) {
        auto it = model_.lower_bound(key);
        if (it == model_.end()) it = model_.begin();
        key = it->first;
      }
      std::string value = random_value(key.size());
      bool change = rng_() % 5 != 0;
      std::vector<uint8_t> out;
      std::string seen;
      auto r = Tree::update_value(store, space, h_->tree(), h_->root_slot(), false, 0, B(key), out,
                                  [&](ByteView cur, std::vector<uint8_t>& o) -> Result<RewriteOutcome> {
                                    seen.assign(cur.begin(), cur.end());
                                    if (!change) return RewriteOutcome::Unchanged;
                                    o.assign(value.begin(), value.end());
                                    return RewriteOutcome::Changed;
                                  });
      if (h_->root_slot().is_none()) {
        // update_value starts from a slot that holds a node.
        return;
      }
      ASSERT_TRUE(r) << r.error().text();
      auto it = model_.find(key);
      if (it == model_.end()) {
        EXPECT_EQ(r->kind, UpdateResult::NotFound);
        return;
      }
      EXPECT_EQ(seen, it->second);
      if (!change) {
        EXPECT_EQ(r->kind, UpdateResult::Unchanged);
        return;
      }
      EXPECT_EQ(r->kind, UpdateResult::Rewritten);
      if (r->old.overflow) free_overflow(space, r->old.ref);
      if (r->split) {
        ASSERT_TRUE(grow_root(space, h_->root_slot(), std::move(*r->split)));
      }
      it->second = value;
    }
  }

  // The entry count of the leaf whose range holds `key`, when the key is there.
  std::optional<size_t> leaf_count_of(const std::string& key) {
    NodeRef root;
    const Child& slot = h_->root_slot();
    if (slot.is_owned()) {
      root = NodeRef(slot.node.get());
    } else if (slot.is_stored()) {
      auto n = load_node(h_->store(), slot.ref, h_->tree(), false, 0);
      if (!n) return std::nullopt;
      root = NodeRef(*n);
    } else {
      return std::nullopt;
    }
    auto f = Tree::find(h_->store(), h_->tree(), root, B(key));
    if (!f || !*f) return std::nullopt;
    return (*f)->leaf.count();
  }

  // After a delete, the leaf at the key's place is repaired when it became
  // underfull beside a neighbour: merged (it gained the neighbour's entries)
  // or shared (both halves well filled). Left as the delete made it, it
  // holds one entry fewer than before and less than a quarter page.
  void expect_repaired(const std::string& key, size_t count_before) {
    if (count_before < 2 || !h_->root_slot().is_owned()) return;  // an emptied leaf is dropped
    const DirtyNode* node = h_->root_slot().node.get();
    const DirtyNode* parent = nullptr;
    while (!node->leaf) {
      const Child& c = node->children[node->keys.search(B(key))];
      ASSERT_TRUE(c.is_owned()) << "the delete's path is copied";
      parent = node;
      node = c.node.get();
    }
    if (parent == nullptr || parent->children.size() < 2 || node->fill() >= quarter_) return;
    EXPECT_NE(node->count, count_before - 1) << "an underfull leaf beside a neighbour was left unrepaired";
  }

  void expect_matches_model(bool stored) {
    auto c = stored ? Cursor::range(h_->store(), h_->tree(), h_->root(), KeyBound::unbounded(), KeyBound::unbounded(),
                                    false)
                    : Cursor::range_from_root(h_->store(), h_->tree(), h_->root_slot(), KeyBound::unbounded(),
                                              KeyBound::unbounded(), false);
    ASSERT_TRUE(c) << c.error().text();
    auto it = model_.begin();
    for (;;) {
      auto item = c->next();
      ASSERT_TRUE(item) << item.error().text();
      if (!*item) break;
      ASSERT_NE(it, model_.end());
      ASSERT_EQ(S((*item)->key), it->first);
      ASSERT_EQ(S((*item)->value), it->second) << "key of " << it->first.size() << " bytes";
      ++it;
    }
    EXPECT_EQ(it, model_.end());
  }

  void commit_and_check() {
    auto before = h_->reachable();
    ASSERT_TRUE(before) << before.error().text();
    ASSERT_TRUE(h_->commit());
    // No page that the published commit reached was handed out again.
    for (PageNo p : h_->allocated_at_commit()) ASSERT_FALSE(before->contains(p)) << "page " << p;
    auto after = h_->reachable();
    ASSERT_TRUE(after) << after.error().text();
    // Reachable, free and freed pages are disjoint and cover the file.
    std::vector<int> owner(h_->page_count(), 0);
    for (PageNo p : *after) owner.at(p)++;
    for (auto [first, count] : h_->extents_at_commit())
      for (uint64_t i = 0; i < count; ++i) owner.at(first + i)++;
    for (PageNo p : h_->last_freed()) owner.at(p)++;
    for (PageNo p = 1; p < h_->page_count(); ++p) ASSERT_EQ(owner[p], 1) << "page " << p;
    expect_matches_model(true);
    h_->drop_cache();
    expect_matches_model(true);
    if (!h_->root().empty()) {
      auto root = load_node(h_->store(), h_->root(), h_->tree(), false, 0);
      ASSERT_TRUE(root);
      max_level_ = std::max<int>(max_level_, (*root)->level);
    }
  }

  std::mt19937_64 rng_;
  std::unique_ptr<TreeHarness> h_;
  Model model_;
  size_t max_key_ = 0;
  size_t quarter_ = 0;
  int max_level_ = 0;
};

TEST_P(BtreeModel, RandomOperationsAgainstMap) {
  int txns = long_run() ? 200 : 12;
  int steps = long_run() ? 300 : 60;
  for (int t = 0; t < txns; ++t) {
    if (GetParam().upgrade_midway && t == txns / 2) h_->set_varint(true);
    h_->begin();
    for (int s = 0; s < steps; ++s) {
      ASSERT_NO_FATAL_FAILURE(step());
      if (s % 10 == 0) {
        ASSERT_NO_FATAL_FAILURE(expect_matches_model(false));
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches_model(false));
    ASSERT_NO_FATAL_FAILURE(commit_and_check());
  }
  // Delete everything: the tree empties and the file's pages all come free.
  h_->begin();
  for (auto& [k, v] : Model(model_)) {
    DeleteRequest req;
    req.key = B(k);
    auto r = Tree::remove(h_->store(), h_->space(), h_->tree(), h_->root_slot(), req);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    model_.erase(k);
  }
  EXPECT_TRUE(h_->root_slot().is_none());
  ASSERT_NO_FATAL_FAILURE(commit_and_check());
  EXPECT_TRUE(h_->root().empty());
  // The run grew trees of several levels (long keys make them deep).
  if (GetParam().page_size <= 8192) {
    EXPECT_GE(max_level_, 2);
  }
  std::printf("deepest root level %d, %llu pages\n", max_level_, (unsigned long long)h_->page_count());
}

// The long-only cases are registered in every run, so that ctest, which
// lists the tests once after the build, knows them; they skip themselves
// unless TAMSOR_LONG_TESTS is set.
std::vector<Params> model_params() {
  std::vector<Params> ps;
  for (uint32_t size : {4096u, 8192u})
    for (bool varint : {false, true}) ps.push_back({size, varint, false, 11 + size + varint});
  for (bool varint : {false, true}) ps.push_back({65536, varint, false, uint64_t(12 + varint), true});
  ps.push_back({4096, true, true, 5});
  ps.push_back({16384, true, true, 6});
  for (uint64_t seed = 100; seed < 120; ++seed) ps.push_back({4096, seed % 2 == 0, seed % 3 == 0, seed, true});
  return ps;
}

INSTANTIATE_TEST_SUITE_P(Trees, BtreeModel, ::testing::ValuesIn(model_params()),
                         [](const ::testing::TestParamInfo<Params>& i) {
                           return "p" + std::to_string(i.param.page_size) + (i.param.varint ? "_varint" : "_plain") +
                                  (i.param.upgrade_midway ? "_upgraded" : "") + "_s" + std::to_string(i.param.seed);
                         });

}  // namespace
}  // namespace tamsor::testing

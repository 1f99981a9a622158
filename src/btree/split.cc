// Where full nodes split.
#include <algorithm>
#include <numeric>

#include "btree/tree.h"
#include "common/assert.h"

namespace tamsor {

// Decides where an overfull leaf or branch is divided and builds the halves, then puts a new root
// above a root that split. Split points are chosen from per-entry byte sizes held against the page
// capacity. Leaves go through balanced_split_point, while split_branch can first try a place near
// the last insertion and falls back to balance. A leaf split keeps its separator as the right
// half's first key, whereas a branch split moves its middle key up and out of both halves.
bool split_fits(const std::vector<size_t>& sizes, size_t m, size_t capacity) {
  size_t left = std::accumulate(sizes.begin(), sizes.begin() + ptrdiff_t(m), size_t(0));
  size_t right = std::accumulate(sizes.begin() + ptrdiff_t(m), sizes.end(), size_t(0));
  return left <= capacity && right <= capacity;
}

// For sizes 50, 30, 40, 60 and capacity 120, m = 1 leaves 130 on the right and is skipped, m = 2
// gives 80 and 100, m = 3 gives 120 and 60, so the result is 2. None also comes back when no m
// fits both sides.
std::optional<size_t> balanced_split_point(const std::vector<size_t>& sizes, size_t capacity) {
  size_t n = sizes.size();
  if (n < 2) return std::nullopt;
  size_t total = std::accumulate(sizes.begin(), sizes.end(), size_t(0));
  std::optional<size_t> best;
  size_t best_diff = SIZE_MAX;
  size_t left = 0;
  for (size_t m = 1; m < n; ++m) {
    left += sizes[m - 1];
    size_t right = total - left;
    if (left > capacity || right > capacity) continue;
    size_t diff = left > right ? left - right : right - left;
    if (diff < best_diff) {
      best_diff = diff;
      best = m;
    }
  }
  return best;
}

Result<LeafSplit> split_leaf_by_size(const std::vector<LeafEntry>& entries, size_t page_size, LeafLayout layout) {
  std::vector<size_t> sizes;
  sizes.reserve(entries.size());
  // The 2 added bytes are the entry's slot, which counts against the capacity too.
  for (const LeafEntry& e : entries) sizes.push_back(leaf_entry_size(layout, e.key.size(), e.value()) + 2);
  auto m = balanced_split_point(sizes, node_page::capacity(page_size));
  if (!m) return fail(Error::internal("a leaf that cannot be split"));
  std::vector<LeafEntry> left_entries(entries.begin(), entries.begin() + ptrdiff_t(*m));
  std::vector<LeafEntry> right_entries(entries.begin() + ptrdiff_t(*m), entries.end());
  LeafSplit s;
  TAMSOR_ASSIGN_OR_RETURN(s.left, leaf_from_entries(page_size, layout, left_entries));
  TAMSOR_ASSIGN_OR_RETURN(s.right, leaf_from_entries(page_size, layout, right_entries));
  s.separator = entries[*m].key;
  return s;
}

Result<Split> split_branch(SpaceMap& space, DirtyNode& branch, size_t capacity, bool sequential, size_t position) {
  KeyIndex& keys = branch.keys;
  size_t count = keys.count();
  TAMSOR_DCHECK(branch.children.size() == count + 1);
  std::vector<size_t> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = keys.key(i).size() + 36;
  // prefix[i] = sum of s[0 .. i)
  std::vector<size_t> prefix(count + 1, 0);
  for (size_t i = 0; i < count; ++i) prefix[i + 1] = prefix[i] + s[i];
  size_t total = prefix[count] + 32;
  std::optional<size_t> at;
  SplitKind kind = SplitKind::Balanced;
  if (sequential && count >= 3) {
    // Clamping v to 1 .. count - 2 leaves at least one key on each side. With 5 keys, position 4
    // gives v = 3 and counts as Append, since only key 4 goes right.
    size_t v = position == 0 ? 1 : std::min(position, count - 2);
    if (prefix[v] + 32 <= capacity && total - prefix[v + 1] <= capacity) {
      at = v;
      kind = position > v ? SplitKind::Append : SplitKind::Sequential;
    }
  }
  if (!at) {
    if (count < 3) return fail(Error::internal("a branch that cannot be split"));
    size_t best_diff = SIZE_MAX;
    for (size_t v = 1; v + 1 < count; ++v) {
      size_t left = prefix[v] + 32;
      size_t right = prefix[count] - prefix[v + 1] + 32;
      if (left > capacity || right > capacity) continue;
      size_t diff = left > right ? left - right : right - left;
      if (diff < best_diff) {
        best_diff = diff;
        at = v;
      }
    }
    if (!at) return fail(Error::internal("a branch that cannot be split"));
    kind = SplitKind::Balanced;
  }
  size_t v = *at;
  // Both choices above start at the second key.
  TAMSOR_INVARIANT(v > 0, "a branch split without a middle key");
  TAMSOR_DCHECK(v + 1 <= count);
  // The page is taken only once a split point is known, so a refused split allocates nothing and
  // leaves the branch as it was.
  TAMSOR_ASSIGN_OR_RETURN(PageNo page, space.allocate());
  keys.own_keys();
  ByteView middle = keys.key(v);
  // The separator is copied out because branch.keys is replaced below.
  std::vector<uint8_t> separator(middle.begin(), middle.end());
  KeyIndex right_keys = keys.slice(v + 1, count);
  KeyIndex left_keys = keys.slice(0, v);
  std::vector<Child> right_children;
  right_children.reserve(count - v);
  for (size_t i = v + 1; i <= count; ++i) right_children.push_back(std::move(branch.children[i]));
  // Left keeps v keys and v + 1 children. With 5 keys and v = 2, children 0 to 2 stay and 3 to 5
  // move right.
  branch.children.resize(v + 1);
  branch.keys = std::move(left_keys);
  auto right = DirtyNode::branch(std::move(right_keys), std::move(right_children), branch.level);
  return Split{Child::owned(page, std::move(right)), std::move(separator), kind};
}

Status grow_root(SpaceMap& space, Child& root, Split split) {
  // A split below the root made the root this transaction's own.
  TAMSOR_INVARIANT(root.is_owned(), "expected a page of this transaction");
  TAMSOR_ASSIGN_OR_RETURN(PageNo page, space.allocate());
  // The level is read before the old root is moved into the child list; the old root keeps its
  // page and becomes the left child.
  uint8_t level = uint8_t(root.node->node_level() + 1);
  std::vector<Child> children;
  children.reserve(2);
  children.push_back(std::move(root));
  children.push_back(std::move(split.right));
  root = Child::owned(page, DirtyNode::branch(KeyIndex::build(split.separator), std::move(children), level));
  return {};
}

}  // namespace tamsor

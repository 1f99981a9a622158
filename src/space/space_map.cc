/*
 * Hands out and takes back a file's pages during a write transaction. Single pages come from the
 * reusable list, then the lowest free extent, then the file's end; runs skip the reusable list.
 * Pages handed out are kept in allocated_, by which free() tells the transaction's own pages from
 * older ones. begin_commit() trims the free tail and makes free() fill the reusable list, whose
 * leftovers retain_reusable() moves to the freed pages.
 */
#include "space/space_map.h"

#include <sys/random.h>

#include <random>

namespace tamsor {

namespace {
// The seed of the allocated-page set, drawn for every write transaction.
// std::random_device may read the processor's own generator, which costs
// tens of microseconds on some virtual machines, as much as a deferred
// commit; one getrandom call costs a fraction of one. It is not drawn
// through the engine's random source, so that a test's replacement source
// serves exactly the bytes that nonces, salts and keys ask of it.
uint64_t random_seed() {
  uint64_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting for the kernel's generator; a failed or
  // short read falls through to std::random_device.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == ssize_t(sizeof seed)) return seed;
  std::random_device rd;
  return (uint64_t(rd()) << 32) ^ rd();
}
}  // namespace

SpaceMap::SpaceMap(std::string path, uint32_t page_size, uint64_t page_count, CommitId base, CommitId commit,
                   bool varint, std::map<PageNo, uint64_t> free_extents)
    : allocated_(0, SeededHash{random_seed()}),
      commit_id_(commit),
      free_extents_(std::move(free_extents)),
      page_count_(page_count),
      max_page_count_((uint64_t(1) << 62) / page_size),
      base_commit_(base),
      varint_leaves_(varint),
      path_(std::move(path)),
      page_size_(page_size) {}

Result<PageNo> SpaceMap::grow(uint64_t n) {
  // Subtracting avoids an overflow of page_count_ + n, and the first test keeps the subtraction
  // from wrapping. With a maximum of 100 and 98 pages in use, 2 more pass and 3 are refused.
  if (n > max_page_count_ || page_count_ > max_page_count_ - n)
    return fail(Error::io(
        path_, IoError::engine(IoKind::Other, "the database has reached the largest size a file may have")));
  PageNo first = page_count_;
  page_count_ += n;
  return first;
}

void SpaceMap::note_allocated(PageNo first, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) allocated_.insert(first + i);
  ++changes_;
}

Result<PageNo> SpaceMap::allocate() {
  // These pages are still in allocated_, so handing one out again needs no new entry and leaves
  // changes_ alone.
  if (!reusable_.empty()) {
    PageNo p = reusable_.back();
    reusable_.pop_back();
    return p;
  }
  if (free_extents_.empty()) return allocate_at_end(1);
  auto it = free_extents_.begin();
  auto [first, count] = *it;
  free_extents_.erase(it);
  if (count > 1) free_extents_.emplace(first + 1, count - 1);
  note_allocated(first, 1);
  return first;
}

Result<PageNo> SpaceMap::allocate_run(uint64_t n) {
  if (auto found = allocate_run_below(n, UINT64_MAX)) return *found;
  return allocate_at_end(n);
}

std::optional<PageNo> SpaceMap::allocate_run_below(uint64_t n, uint64_t limit) {
  std::optional<PageNo> first = find_free_run(n, limit);
  if (first) note_allocated(*first, n);
  return first;
}

Result<PageNo> SpaceMap::allocate_at_end(uint64_t n) {
  TAMSOR_ASSIGN_OR_RETURN(PageNo first, grow(n));
  note_allocated(first, n);
  return first;
}

std::optional<PageNo> SpaceMap::find_free_run(uint64_t n, uint64_t limit) {
  for (auto it = free_extents_.begin(); it != free_extents_.end(); ++it) {
    auto [p, c] = *it;
    uint64_t end = p > UINT64_MAX - n ? UINT64_MAX : p + n;
    // Extents are in page order, so once a run starting here would end past the limit, every later
    // one would too. With extents {4:1, 10:5}, n = 3 and limit 12, page 4 is too short and page 10
    // would end at 13: none.
    if (end > limit) return std::nullopt;
    if (c >= n) {
      free_extents_.erase(it);
      if (c > n) free_extents_.emplace(p + n, c - n);
      return p;
    }
  }
  return std::nullopt;
}

void SpaceMap::free(PageNo page, CommitId commit) {
  if (allocated_.contains(page)) {
    if (committing_) {
      reusable_.push_back(page);
    } else {
      allocated_.erase(page);
      insert_free_run(page, 1);
    }
    return;
  }
  // With a base commit of 5, a page passed with commit 5 goes to freed_ and one with 6 to
  // freed_newer_.
  if (commit > base_commit_) {
    freed_newer_.push_back(page);
  } else {
    freed_.push_back(page);
  }
  ++changes_;
}

// Joins the run with its neighbours so that no two extents touch: adding 7:2 to {5:2, 9:3} gives
// {5:7}. The run must not overlap an extent; that is not checked here.
void SpaceMap::insert_free_run(PageNo first, uint64_t count) {
  auto next = free_extents_.lower_bound(first);
  if (next != free_extents_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == first) {
      first = prev->first;
      count += prev->second;
      free_extents_.erase(prev);
    }
  }
  auto after = free_extents_.find(first + count);
  if (after != free_extents_.end()) {
    count += after->second;
    free_extents_.erase(after);
  }
  free_extents_.emplace(first, count);
  ++changes_;
}

void SpaceMap::begin_commit() {
  while (!free_extents_.empty()) {
    auto last = std::prev(free_extents_.end());
    // An extent {90:10} in a file of 100 pages is dropped and the file ends at page 90.
    if (last->first + last->second != page_count_) break;
    page_count_ = last->first;
    free_extents_.erase(last);
    ++changes_;
  }
  committing_ = true;
}

bool SpaceMap::retain_reusable() {
  if (reusable_.empty()) return false;
  for (PageNo page : reusable_) {
    allocated_.erase(page);
    freed_newer_.push_back(page);
  }
  reusable_.clear();
  ++changes_;
  return true;
}

SpaceMap::FreeExtentChanges SpaceMap::free_extent_changes(const std::map<PageNo, uint64_t>& held) const {
  FreeExtentChanges changes;
  auto h = held.begin();
  auto c = free_extents_.begin();
  while (h != held.end() || c != free_extents_.end()) {
    // Walks both sorted maps in step. Held {3:1, 8:2} against current {8:1, 20:4} gives 3 as gone
    // and 8:1 and 20:4 as stored.
    if (c == free_extents_.end() || (h != held.end() && h->first < c->first)) {
      changes.gone.push_back(h->first);
      ++h;
    } else if (h == held.end() || c->first < h->first) {
      changes.stored.push_back({c->first, c->second});
      ++c;
    } else {
      if (h->second != c->second) changes.stored.push_back({c->first, c->second});
      ++h;
      ++c;
    }
  }
  return changes;
}

SpaceMap::FreedRuns SpaceMap::freed_runs() const { return {join_page_runs(freed_), join_page_runs(freed_newer_)}; }

uint64_t SpaceMap::free_page_count() const {
  uint64_t total = 0;
  for (const auto& [first, count] : free_extents_) total += count;
  return total;
}

const char* SpaceMap::add_free_run(PageNo first, uint64_t count) {
  if (first > UINT64_MAX - count) return "a run of pages past any file";
  if (first == 0 || count == 0 || first + count > page_count_) return "a run of pages lies outside the file";
  // Only the last extent starting before the run's end needs a look, as extents do not overlap.
  // With {5:4}, the run 8:2 is refused because that extent ends at 9.
  auto it = free_extents_.lower_bound(first + count);
  if (it != free_extents_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second > first) return "a page is both free and retained";
  }
  insert_free_run(first, count);
  return nullptr;
}

}  // namespace tamsor

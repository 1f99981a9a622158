#include "space/space_map.h"

#include <sys/random.h>

#include <random>

#include "common/bytes.h"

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
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == ssize_t(sizeof seed)) return seed;
  std::random_device rd;
  return (uint64_t(rd()) << 32) ^ rd();
}
}  // namespace

SpaceMap::SpaceMap(std::string path, uint32_t page_size, uint64_t page_count_, CommitId base, CommitId commit,
                   bool varint)
    : allocated(0, SeededHash{random_seed()}),
      commit_id(commit),
      page_count(page_count_),
      max_page_count((uint64_t(1) << 62) / page_size),
      base_commit(base),
      varint_leaves(varint),
      path_(std::move(path)),
      page_size_(page_size) {}

Result<PageNo> SpaceMap::grow(uint64_t n) {
  if (n > max_page_count || page_count > max_page_count - n)
    return fail(Error::io(path_, IoError::engine(IoKind::Other,
                                                 "the database has reached the largest size a file may have")));
  PageNo first = page_count;
  page_count += n;
  return first;
}

Result<PageNo> SpaceMap::allocate() {
  if (!reusable.empty()) {
    PageNo p = reusable.back();
    reusable.pop_back();
    return p;
  }
  PageNo p;
  if (!free_extents.empty()) {
    auto it = free_extents.begin();
    auto [first, count] = *it;
    free_extents.erase(it);
    if (count > 1) free_extents.emplace(first + 1, count - 1);
    p = first;
  } else {
    TAMSOR_ASSIGN_OR_RETURN(p, grow(1));
  }
  allocated.insert(p);
  ++changes;
  return p;
}

Result<PageNo> SpaceMap::allocate_run(uint64_t n) {
  PageNo first;
  if (auto found = find_free_run(n, UINT64_MAX)) {
    first = *found;
  } else {
    TAMSOR_ASSIGN_OR_RETURN(first, grow(n));
  }
  for (uint64_t i = 0; i < n; ++i) allocated.insert(first + i);
  ++changes;
  return first;
}

std::optional<PageNo> SpaceMap::find_free_run(uint64_t n, uint64_t limit) {
  for (auto it = free_extents.begin(); it != free_extents.end(); ++it) {
    auto [p, c] = *it;
    uint64_t end = p > UINT64_MAX - n ? UINT64_MAX : p + n;
    if (end > limit) return std::nullopt;
    if (c >= n) {
      free_extents.erase(it);
      if (c > n) free_extents.emplace(p + n, c - n);
      return p;
    }
  }
  return std::nullopt;
}

void SpaceMap::free(PageNo page, CommitId commit) {
  if (allocated.contains(page)) {
    if (committing) {
      reusable.push_back(page);
    } else {
      allocated.erase(page);
      insert_free_run(page, 1);
    }
    return;
  }
  if (commit > base_commit) {
    freed_newer.push_back(page);
  } else {
    freed.push_back(page);
  }
  ++changes;
}

void SpaceMap::insert_free_run(PageNo first, uint64_t count) {
  auto next = free_extents.lower_bound(first);
  if (next != free_extents.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == first) {
      first = prev->first;
      count += prev->second;
      free_extents.erase(prev);
    }
  }
  auto after = free_extents.find(first + count);
  if (after != free_extents.end()) {
    count += after->second;
    free_extents.erase(after);
  }
  free_extents.emplace(first, count);
  ++changes;
}

const char* SpaceMap::add_free_run(PageNo first, uint64_t count) {
  if (first > UINT64_MAX - count) return "a run of pages past any file";
  if (first == 0 || count == 0 || first + count > page_count) return "a run of pages lies outside the file";
  auto it = free_extents.lower_bound(first + count);
  if (it != free_extents.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second > first) return "a page is both free and retained";
  }
  insert_free_run(first, count);
  return nullptr;
}

std::expected<std::vector<PageRun>, const char*> decode_retained_runs(ByteView value) {
  if (value.size() % kRetainedRunSize != 0) return std::unexpected("a retained tree value is not a list of runs");
  std::vector<PageRun> runs;
  runs.reserve(value.size() / kRetainedRunSize);
  for (size_t i = 0; i < value.size(); i += kRetainedRunSize)
    runs.push_back(PageRun{load_u64_le(value.data() + i), load_u32_le(value.data() + i + 8)});
  return runs;
}

}  // namespace tamsor

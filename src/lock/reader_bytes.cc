// The reader map of FileLocks: which commits this process reads, and the
// questions writers ask about readers of every process before they reuse
// pages that older commits could still reach.
#include <algorithm>
#include <new>

#include "lock/file_locks.h"

namespace tamsor {
namespace {

// Groups are ascending and "not free" is monotone over them: once a group is
// not free, no later one is. Returns the index of the first group of
// [0, count) that is not free (count when all are).
template <typename IsFree>
std::expected<size_t, IoError> first_not_free(std::span<const CommitId> groups, size_t count, IsFree is_free) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    auto free = is_free(groups[mid]);
    if (!free) return std::unexpected(std::move(free).error());
    if (*free) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The newest free group of the first n (ascending) groups, where is_busy
// tells whether some reader needs a group; n > 0. The newest group is tested
// first, since usually every group is free.
template <typename IsBusy>
std::expected<std::optional<CommitId>, LockFailure> newest_free(std::span<const CommitId> groups, size_t n,
                                                                IsBusy is_busy) {
  auto is_free = [&](CommitId g) -> std::expected<bool, IoError> {
    auto busy = is_busy(g);
    if (!busy) return std::unexpected(std::move(busy).error());
    return !*busy;
  };
  auto newest = is_free(groups[n - 1]);
  if (!newest) return std::unexpected(LockFailure::from(std::move(newest).error()));
  if (*newest) return groups[n - 1];
  auto first = first_not_free(groups, n - 1, is_free);
  if (!first) return std::unexpected(LockFailure::from(std::move(first).error()));
  if (*first == 0) return std::nullopt;
  return groups[*first - 1];
}

}  // namespace

bool FileLocks::join_reader(const ReaderLock&, CommitId c) {
  auto it = readers_.find(c);
  if (it == readers_.end()) return false;
  it->second.count += 1;
  it->second.released_at.reset();
  return true;
}

LockStatus FileLocks::take_reader(const ReaderLock&, CommitId c, const Deadline& deadline) {
  auto offset = reader_byte(c);
  if (!offset) return std::unexpected(LockFailure::from(std::move(offset).error()));
  if (auto s = poll(*offset, false, deadline); !s) return std::unexpected(std::move(s).error());
  try {
    readers_[c] = ReaderEntry{1, std::nullopt};
  } catch (const std::bad_alloc&) {
    // Out of memory for the entry: the byte goes again, or nothing would.
    (void)unlock(*offset);
    throw;
  }
  // Readers of older commits that have ended need their bytes no longer
  // (released as they are met: nothing to allocate once the reader holds).
  for (auto it = readers_.begin(); it != readers_.end() && it->first < c;) {
    const CommitId old = it->first;
    const bool idle = it->second.released_at.has_value();
    ++it;
    if (idle) release_reader_locked(old);
  }
  return {};
}

void FileLocks::release_reader(const ReaderLock&, CommitId c) { release_reader_locked(c); }

void FileLocks::release_reader_locked(CommitId c) {
  readers_.erase(c);
  if (auto offset = reader_byte(c)) (void)unlock(*offset);
}

bool FileLocks::end_reader(CommitId c) {
  std::lock_guard l(readers_mutex_);
  auto it = readers_.find(c);
  if (it == readers_.end() || it->second.count == 0) return false;
  if (--it->second.count > 0) return false;
  it->second.released_at = mono_now();
  return true;
}

void FileLocks::release_if_idle(CommitId c) {
  std::lock_guard l(readers_mutex_);
  auto it = readers_.find(c);
  if (it != readers_.end() && it->second.count == 0) release_reader_locked(c);
}

std::optional<MonoTime> FileLocks::sweep_readers(const std::optional<MonoTime>& cutoff) {
  std::lock_guard l(readers_mutex_);
  std::vector<CommitId> due;
  std::optional<MonoTime> earliest;
  for (const auto& [commit, entry] : readers_) {
    if (!entry.released_at) continue;
    if (!cutoff || *entry.released_at < *cutoff) {
      due.push_back(commit);
    } else if (!earliest || *entry.released_at < *earliest) {
      earliest = entry.released_at;
    }
  }
  for (CommitId c : due) release_reader_locked(c);
  return earliest;
}

std::optional<CommitId> FileLocks::oldest_local_reader() {
  std::lock_guard l(readers_mutex_);
  if (readers_.empty()) return std::nullopt;
  return readers_.begin()->first;
}

std::optional<ReaderEntry> FileLocks::reader_entry(CommitId c) {
  std::lock_guard l(readers_mutex_);
  auto it = readers_.find(c);
  if (it == readers_.end()) return std::nullopt;
  return it->second;
}

std::expected<bool, IoError> FileLocks::any_reader_between(CommitId low, CommitId high) {
  if (low >= high || high - low <= 1) return false;
  if (high > kLastReaderCommit) return std::unexpected(commit_past_last_error());
  {
    std::lock_guard l(readers_mutex_);
    auto it = readers_.upper_bound(low);
    if (it != readers_.end() && it->first < high) return true;
  }
  return probe(kReaderBytesStart + low + 1, high - low - 1);
}

std::expected<bool, IoError> FileLocks::any_reader_below(CommitId g, const std::optional<CommitId>& oldest) {
  if (g == 0) return false;
  if (oldest && *oldest < g) return true;
  if (g > kLastReaderCommit) return std::unexpected(commit_past_last_error());
  return probe(kReaderBytesStart, g);
}

std::expected<std::optional<CommitId>, LockFailure> FileLocks::newest_free_group(std::span<const CommitId> groups) {
  const std::optional<CommitId> oldest = oldest_local_reader();
  size_t n = groups.size();
  // With a reader here, only groups at or below its commit can be free.
  if (oldest) n = size_t(std::upper_bound(groups.begin(), groups.end(), *oldest) - groups.begin());
  if (n == 0) return std::nullopt;
  return newest_free(groups, n, [&](CommitId g) { return any_reader_below(g, oldest); });
}

std::expected<std::optional<CommitId>, LockFailure> FileLocks::newest_free_group_after(
    CommitId low, std::span<const CommitId> groups) {
  if (groups.empty()) return std::nullopt;
  return newest_free(groups, groups.size(), [&](CommitId g) { return any_reader_between(low, g); });
}

}  // namespace tamsor

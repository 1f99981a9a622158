// Instances over real database files for the instance tests: a file with a
// header page and one commit record, opened through a file backend whose
// reads and syncs can be made to fail.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "format/commit_record.h"
#include "format/header.h"
#include "instance/instance.h"
#include "storage/db_file.h"
#include "storage/pager.h"
#include "support/forwarding_calls.h"

namespace tamsor::testing {

inline constexpr uint32_t kTestPageSize = 4096;

inline FileId test_file_id() {
  FileId id;
  for (size_t i = 0; i < 16; ++i) id[i] = uint8_t(0xA0 + i);
  return id;
}

// Writes a file of two pages: the header, commit 1 in slot 0 (published,
// durable), and a zero second page.
inline void write_test_database(const std::string& path) {
  std::vector<uint8_t> image(2 * kTestPageSize, 0);
  Header header;
  header.page_size = kTestPageSize;
  header.file_id = test_file_id();
  auto block = header.encode();
  std::memcpy(image.data(), block.data(), block.size());
  CommitRecord first;
  first.commit_id = 1;
  first.page_count = 2;
  first.next_tree_id = 16;
  auto record = first.encode(0);
  std::memcpy(image.data() + commit_slot_offset(0), record.data(), record.size());
  image[kSelectorOffset] = 0;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
}

// Commit 2, following commit 1: durable, or not durable since `micros`.
inline CommitRecord second_commit(bool durable, uint64_t micros = 0) {
  CommitRecord r;
  r.commit_id = 2;
  r.durable_id = 1;
  r.page_count = 2;
  r.next_tree_id = 16;
  r.oldest_not_durable_micros = durable ? 0 : micros;
  r.not_durable_pages = durable ? 0 : 1;
  return r;
}

// Writes one record into a slot and the selector byte, as a commit would.
inline void publish_record(const std::string& path, uint8_t slot, const CommitRecord& record, uint8_t selector) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto bytes = record.encode(slot);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(commit_slot_offset(slot))), ssize_t(bytes.size()));
  ASSERT_EQ(pwrite(fd, &selector, 1, kSelectorOffset), 1);
  close(fd);
}

inline uint8_t read_selector(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t b = 0xFF;
  EXPECT_EQ(pread(fd, &b, 1, kSelectorOffset), 1);
  close(fd);
  return b;
}

// Holds the writes that pass it after they were made, until opened: a write
// the kernel is slow to return from.
class WriteGate {
 public:
  void hold() {
    std::unique_lock l(mutex_);
    holding_ = true;
    opened_cv_.wait(l, [&] { return open_; });
    holding_ = false;
  }
  bool holding() const {
    std::lock_guard l(mutex_);
    return holding_;
  }
  void open() {
    std::lock_guard l(mutex_);
    open_ = true;
    opened_cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool holding_ = false;
  bool open_ = false;
};

// The real system calls, with reads and syncs that fail on request.
class FaultyCalls final : public testing::ForwardingCalls {
 public:
  explicit FaultyCalls(int fd) : ForwardingCalls(fd) {}

  // Writes of the selector byte pass `gate` once made. Set before any other
  // thread writes through these calls.
  void hold_selector_writes(std::shared_ptr<WriteGate> gate) { selector_gate_ = std::move(gate); }
  // The syncs of the "tamsor-sync" thread pass `gate` before they are made:
  // its flush of a deferred commit is slow. Set before that thread starts.
  void hold_sync_thread_syncs(std::shared_ptr<WriteGate> gate) { sync_thread_gate_ = std::move(gate); }

  // The nth read from now on fails with EIO (1 = the next one).
  void fail_nth_read(int n) { reads_until_failure_ = n; }
  void fail_syncs(int error) { sync_error_ = error; }
  int syncs() const { return syncs_; }
  int writes() const { return writes_; }

  ssize_t pread(void* buf, size_t len, uint64_t offset) override {
    int left = reads_until_failure_.load();
    if (left > 0 && reads_until_failure_.fetch_sub(1) == 1) return -EIO;
    return ForwardingCalls::pread(buf, len, offset);
  }
  ssize_t pwrite(const void* buf, size_t len, uint64_t offset) override {
    ++writes_;
    const ssize_t written = ForwardingCalls::pwrite(buf, len, offset);
    if (selector_gate_ && offset == kSelectorOffset && len == 1) selector_gate_->hold();
    return written;
  }
  ssize_t pwritev(const struct iovec* iov, int count, uint64_t offset) override {
    ++writes_;
    return ForwardingCalls::pwritev(iov, count, offset);
  }
  int fdatasync() override {
    ++syncs_;
    if (sync_thread_gate_ && on_sync_thread()) sync_thread_gate_->hold();
    if (int e = sync_error_.load()) return -e;
    return ForwardingCalls::fdatasync();
  }

 private:
  std::atomic<int> reads_until_failure_{0};
  std::atomic<int> sync_error_{0};
  std::atomic<int> syncs_{0};
  std::atomic<int> writes_{0};
  std::shared_ptr<WriteGate> selector_gate_;
  std::shared_ptr<WriteGate> sync_thread_gate_;

  static bool on_sync_thread() {
    char name[16] = {};
    return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && std::string_view(name) == "tamsor-sync";
  }
};

struct OpenedInstance {
  std::shared_ptr<Instance> instance;
  FaultyCalls* calls = nullptr;  // owned by the instance's file
};

// Opens the file the way the open path does for an existing plain file: the
// locks (alone or among others), the pager, the instance, then the published
// state and the open byte held shared.
inline OpenedInstance open_test_instance(const std::string& path, Duration busy_timeout = 5s,
                                         Duration deferred_delay = 1s,
                                         std::optional<SecretKey> mac_key = std::nullopt) {
  OpenedInstance opened;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto calls = std::make_unique<FaultyCalls>(fd);
  opened.calls = calls.get();
  auto file = std::make_shared<DbFile>(std::move(calls));
  FileLocks::Ptr locks = FileLocks::create(LockFile{fd, file});
  auto others = locks->lock_on_open(busy_timeout);
  EXPECT_TRUE(others);
  InstanceParts parts;
  parts.locks = std::move(locks);
  parts.path = path;
  parts.busy_timeout = busy_timeout;
  parts.deferred_delay = deferred_delay;
  parts.pager = std::make_shared<Pager>(path, PageSeal::checksum(), file, kTestPageSize);
  parts.store = NodeStore::make(parts.pager, std::make_shared<NodeCache>(parts.cache_size));
  parts.header.page_size = kTestPageSize;
  parts.header.file_id = test_file_id();
  parts.mac_key = std::move(mac_key);
  opened.instance = Instance::create(std::move(parts));
  EXPECT_TRUE(opened.instance->read_published());
  if (others && !*others) {
    EXPECT_TRUE(opened.instance->hold_open_shared());
  }
  return opened;
}

// Records a deferred commit of this process (commit 2) due at `due`, as a
// deferred commit does, and starts the sync thread.
inline void note_own_deferred_commit(Instance& instance, uint64_t micros, Deadline due) {
  auto d = instance.deferred.lock();
  DeferredCommit commit;
  commit.commit = 2;
  commit.time_micros = micros;
  commit.due = due;
  d->commit = std::move(commit);
  instance.start_sync_thread(*d);
}

}  // namespace tamsor::testing

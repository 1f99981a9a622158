// Seams for crash tests over in-memory files: a backend that calls back
// before each write, sync and length change reaches the file, and lock state
// on a lock file of its own for an instance that holds its file alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lock/file_locks.h"
#include "storage/storage_file.h"

namespace tamsor::testing {

class WatchedFile final : public StorageFile {
 public:
  WatchedFile(std::shared_ptr<StorageFile> inner, std::function<void()> before)
      : inner_(std::move(inner)), before_(std::move(before)) {}
  std::string describe() const override { return "WatchedFile"; }
  IoStatus read_exact_at(MutableByteView b, uint64_t o) override { return inner_->read_exact_at(b, o); }
  IoStatus write_all_at(ByteView b, uint64_t o) override {
    before_();
    return inner_->write_all_at(b, o);
  }
  IoStatus write_all_vectored_at(std::span<const ByteView> s, uint64_t o) override {
    before_();
    return inner_->write_all_vectored_at(s, o);
  }
  IoStatus sync() override {
    before_();
    return inner_->sync();
  }
  IoResult<uint64_t> len() override { return inner_->len(); }
  IoStatus set_len(uint64_t n) override {
    before_();
    return inner_->set_len(n);
  }

 private:
  std::shared_ptr<StorageFile> inner_;
  std::function<void()> before_;
};

// Locks on a file of their own, taken as the file's only opener. The locks
// belong to each FileLocks, so an instance of the same lock file dropped just
// before may still hold its share while its teardown finishes on a
// background thread: the helper waits for that, as a second open would.
inline FileLocks::Ptr alone_locks(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  auto fd_owner = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    FileLocks::Ptr locks = FileLocks::create(LockFile{fd, fd_owner});
    auto alone = locks->lock_on_open(std::chrono::seconds(5));
    if ((alone && !*alone) || std::chrono::steady_clock::now() > give_up) {
      EXPECT_TRUE(alone && !*alone);
      return locks;
    }
    locks.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tamsor::testing

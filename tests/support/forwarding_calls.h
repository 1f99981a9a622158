// The real system calls of a descriptor, for test doubles that change a few
// of them: derive, and override only the calls that should fail or count.
#pragma once

#include "storage/db_file.h"

namespace tamsor::testing {

class ForwardingCalls : public FileCalls {
 public:
  explicit ForwardingCalls(int fd) : real_(fd) {}

  ssize_t pread(void* buf, size_t len, uint64_t offset) override { return real_.pread(buf, len, offset); }
  ssize_t pwrite(const void* buf, size_t len, uint64_t offset) override { return real_.pwrite(buf, len, offset); }
  ssize_t pwritev(const struct iovec* iov, int count, uint64_t offset) override {
    return real_.pwritev(iov, count, offset);
  }
  int fdatasync() override { return real_.fdatasync(); }
  int ftruncate(uint64_t length) override { return real_.ftruncate(length); }
  int64_t size() override { return real_.size(); }
  int fd() const override { return real_.fd(); }

 private:
  PosixFileCalls real_;
};

}  // namespace tamsor::testing

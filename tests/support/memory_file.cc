/*
 * Stands in for a file and its disk with three pieces of state under one mutex: the current bytes,
 * the bytes as of the last successful sync, and a log of the changes made since. A backend call
 * locks, asks admit() for an error or a byte allowance, trims its transfer with limit(), then
 * reads the bytes or changes them through write_locked() or resize_locked(), which also log the
 * change. A sync moves the durable copy forward and empties the log. Crash images replay a chosen
 * part of that log over the durable copy.
 */
#include "support/memory_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace tamsor::testing {

// A failure is returned as a negative errno value; errno itself is not set.
class MemoryFile::Calls final : public FileCalls {
 public:
  explicit Calls(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}

  ssize_t pread(void* buf, size_t len, uint64_t offset) override {
    MemoryFile& f = *file_;
    std::lock_guard lock(f.mu_);
    int64_t admitted = f.admit(FileCall::Read);
    if (admitted < 0) return ssize_t(admitted);
    // Besides reporting end of file, this keeps the subtraction below from wrapping around.
    if (offset >= f.bytes_.size()) return 0;
    size_t n = f.limit(std::min<uint64_t>(len, f.bytes_.size() - offset), admitted);
    std::memcpy(buf, f.bytes_.data() + offset, n);
    return ssize_t(n);
  }

  ssize_t pwrite(const void* buf, size_t len, uint64_t offset) override {
    MemoryFile& f = *file_;
    std::lock_guard lock(f.mu_);
    int64_t admitted = f.admit(FileCall::Write);
    if (admitted < 0) return ssize_t(admitted);
    size_t n = f.limit(len, admitted);
    f.write_locked(static_cast<const uint8_t*>(buf), n, offset);
    return ssize_t(n);
  }

  ssize_t pwritev(const struct iovec* iov, int count, uint64_t offset) override {
    MemoryFile& f = *file_;
    std::lock_guard lock(f.mu_);
    // Refused before admit(), so a bad count neither advances the call number nor meets a fault
    // rule.
    if (count <= 0 || count > 1024) return -EINVAL;  // the kernel's IOV_MAX
    int64_t admitted = f.admit(FileCall::WriteVectored);
    if (admitted < 0) return ssize_t(admitted);
    if (f.no_pwritev_) return -ENOSYS;
    // Joined first, so that a short transfer can stop inside any buffer and the call is logged as
    // one change.
    std::vector<uint8_t> joined;
    for (int i = 0; i < count; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
      joined.insert(joined.end(), p, p + iov[i].iov_len);
    }
    size_t n = f.limit(joined.size(), admitted);
    f.write_locked(joined.data(), n, offset);
    return ssize_t(n);
  }

  int fdatasync() override {
    MemoryFile& f = *file_;
    std::lock_guard lock(f.mu_);
    int64_t admitted = f.admit(FileCall::Sync);
    if (admitted < 0) return int(admitted);
    // A sync that admit() fails has returned by now, leaving the durable copy and the log as they
    // were.
    f.durable_ = f.bytes_;
    f.pending_.clear();
    return 0;
  }

  int ftruncate(uint64_t length) override {
    MemoryFile& f = *file_;
    std::lock_guard lock(f.mu_);
    int64_t admitted = f.admit(FileCall::Truncate);
    if (admitted < 0) return int(admitted);
    f.resize_locked(length);
    return 0;
  }

  int64_t size() override {
    MemoryFile& f = *file_;
    std::lock_guard lock(f.mu_);
    int64_t admitted = f.admit(FileCall::Size);
    if (admitted < 0) return admitted;
    return int64_t(f.bytes_.size());
  }

  int fd() const override { return -1; }

 private:
  std::shared_ptr<MemoryFile> file_;
};

MemoryFile::MemoryFile() = default;

// Copying bytes_ into durable_ relies on bytes_ being declared first, since members are
// initialized in declaration order.
MemoryFile::MemoryFile(std::vector<uint8_t> image) : bytes_(std::move(image)), durable_(bytes_) {}

std::shared_ptr<MemoryFile> MemoryFile::make(std::vector<uint8_t> image) {
  return std::make_shared<MemoryFile>(std::move(image));
}

std::shared_ptr<DbFile> MemoryFile::open() {
  return std::make_shared<DbFile>(std::make_unique<Calls>(shared_from_this()));
}

int64_t MemoryFile::admit(FileCall kind) {
  size_t k = size_t(kind);
  if (interrupt_) {
    // Every call is interrupted once; its retry goes through.
    interrupted_last_[k] = !interrupted_last_[k];
    if (interrupted_last_[k]) return -EINTR;
  }
  // An interrupted attempt returned before this, so its retry gets the call number that the rules
  // are matched against.
  uint64_t n = ++calls_[k];
  // The earliest added rule that matches wins; a spent rule stays in the list but its range is no
  // longer reached.
  for (const Rule& r : rules_) {
    if (r.kind == kind && n >= r.first && n <= r.last) return r.error != 0 ? -int64_t(r.error) : int64_t(r.max_bytes);
  }
  return INT64_MAX;
}

void MemoryFile::write_locked(const uint8_t* p, size_t len, uint64_t offset) {
  // A write that was allowed no bytes must neither extend the file to its offset nor add to the
  // log.
  if (len == 0) return;
  if (bytes_.size() < offset + len) bytes_.resize(offset + len, 0);
  std::memcpy(bytes_.data() + offset, p, len);
  pending_.push_back({false, offset, std::vector<uint8_t>(p, p + len)});
}

void MemoryFile::resize_locked(uint64_t length) {
  bytes_.resize(length, 0);
  pending_.push_back({true, length, {}});
}

void MemoryFile::fail_call(FileCall kind, uint64_t nth, int error, uint64_t count) {
  std::lock_guard lock(mu_);
  // Rules hold absolute call numbers: after 5 calls of the kind, nth 2 with count 3 covers calls 7
  // to 9.
  uint64_t first = calls_[size_t(kind)] + nth;
  rules_.push_back({kind, first, first + count - 1, error, 0});
}

void MemoryFile::fail_calls_from(FileCall kind, uint64_t nth, int error) {
  std::lock_guard lock(mu_);
  rules_.push_back({kind, calls_[size_t(kind)] + nth, UINT64_MAX, error, 0});
}

void MemoryFile::accept_nothing_on_write(uint64_t nth) {
  std::lock_guard lock(mu_);
  // Writes are counted per call kind; the rule follows whichever kind the
  // nth write turns out to be, so arm both.
  for (FileCall kind : {FileCall::Write, FileCall::WriteVectored}) {
    uint64_t at = calls_[size_t(kind)] + nth;
    rules_.push_back({kind, at, at, 0, 0});
  }
}

void MemoryFile::short_call(FileCall kind, uint64_t nth, size_t max_bytes) {
  std::lock_guard lock(mu_);
  uint64_t at = calls_[size_t(kind)] + nth;
  // Zero is raised to 1 because a rule with zero bytes would make a read look like end of file.
  rules_.push_back({kind, at, at, 0, max_bytes == 0 ? 1 : max_bytes});
}

void MemoryFile::interrupt_every_call(bool on) {
  std::lock_guard lock(mu_);
  interrupt_ = on;
  // Cleared so that the next call of each kind is the interrupted one, whatever an earlier use
  // left behind.
  std::fill(std::begin(interrupted_last_), std::end(interrupted_last_), false);
}

void MemoryFile::limit_transfers(size_t max_bytes) {
  std::lock_guard lock(mu_);
  max_transfer_ = max_bytes;
}

void MemoryFile::remove_vectored_write(bool removed) {
  std::lock_guard lock(mu_);
  no_pwritev_ = removed;
}

// Call counts are kept, as faults armed later are numbered from them.
void MemoryFile::clear_faults() {
  std::lock_guard lock(mu_);
  rules_.clear();
  interrupt_ = false;
  max_transfer_ = 0;
  no_pwritev_ = false;
}

uint64_t MemoryFile::calls(FileCall kind) const {
  std::lock_guard lock(mu_);
  return calls_[size_t(kind)];
}

std::vector<uint8_t> MemoryFile::contents() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

uint64_t MemoryFile::size() const {
  std::lock_guard lock(mu_);
  return bytes_.size();
}

std::vector<uint8_t> MemoryFile::durable_image() const {
  std::lock_guard lock(mu_);
  return durable_;
}

// The caller holds mu_. The order of the result gives the piece numbers that crash_image() passes
// to `keep`.
std::vector<MemoryFile::Change> MemoryFile::pieces_locked() const {
  std::vector<Change> pieces;
  for (const Change& c : pending_) {
    if (c.is_length) {
      pieces.push_back(c);
      continue;
    }
    // A write reaches the disk sector by sector: any of them may be lost.
    uint64_t pos = c.offset;
    uint64_t end = c.offset + c.bytes.size();
    while (pos < end) {
      // Cuts at multiples of the sector size in the file, not in the write: 600 bytes at offset
      // 500 give pieces 500-512, 512-1024 and 1024-1100.
      uint64_t next = std::min(end, (pos / kSectorSize + 1) * kSectorSize);
      auto from = c.bytes.begin() + ptrdiff_t(pos - c.offset);
      pieces.push_back({false, pos, std::vector<uint8_t>(from, from + ptrdiff_t(next - pos))});
      pos = next;
    }
  }
  return pieces;
}

size_t MemoryFile::pending_pieces() const {
  std::lock_guard lock(mu_);
  return pieces_locked().size();
}

std::vector<uint8_t> MemoryFile::crash_image(const std::function<bool(size_t)>& keep) const {
  std::vector<Change> pieces;
  std::vector<uint8_t> image;
  {
    // Log and durable copy are taken under one lock so that they match; it is released before
    // `keep` runs, which may therefore call back into this file.
    std::lock_guard lock(mu_);
    pieces = pieces_locked();
    image = durable_;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!keep(i)) continue;
    const Change& c = pieces[i];
    if (c.is_length) {
      image.resize(c.offset, 0);
    } else {
      // A kept piece may lie past the end when earlier ones were dropped; the gap reads as zeros.
      if (image.size() < c.offset + c.bytes.size()) image.resize(c.offset + c.bytes.size(), 0);
      std::memcpy(image.data() + c.offset, c.bytes.data(), c.bytes.size());
    }
  }
  return image;
}

std::vector<uint8_t> MemoryFile::random_crash_image(uint64_t seed) const {
  std::mt19937_64 rng(seed);
  // One draw per piece, in order, so the same seed over the same log gives the same image.
  return crash_image([&](size_t) { return (rng() & 1) != 0; });
}

}  // namespace tamsor::testing

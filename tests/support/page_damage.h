// Damage done to database files on purpose, for the check and salvage tests:
// raw damage that the seals catch (flipped bits, zeroed pages, torn writes,
// lost header blocks and commit slots), and damage behind a valid seal: a
// plain file's page changed and re-sealed with a fresh checksum, with the
// reference that names it (a parent entry or the published commit record)
// updated to match, so that only the deeper checks can find the fault.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree/tree.h"
#include "format/catalog_entry.h"
#include "format/checksum.h"
#include "format/commit_record.h"
#include "format/node.h"
#include "storage/node_store.h"

namespace tamsor::testing {

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

inline std::vector<uint8_t> read_bytes_at(const std::string& path, uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), n, off_t(offset)), ssize_t(n));
  ::close(fd);
  return out;
}

inline void write_bytes_at(const std::string& path, uint64_t offset, ByteView bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
  ::close(fd);
}

inline void flip_bit(const std::string& path, uint64_t offset, int bit = 0) {
  auto b = read_bytes_at(path, offset, 1);
  b[0] ^= uint8_t(1 << bit);
  write_bytes_at(path, offset, b);
}

// A bit in the middle of the page's content.
inline void flip_page_bit(const std::string& path, PageNo page, uint32_t page_size) {
  flip_bit(path, page * page_size + page_size / 2, 3);
}

inline void zero_bytes(const std::string& path, uint64_t offset, size_t n) {
  write_bytes_at(path, offset, std::vector<uint8_t>(n, 0));
}

inline void zero_page(const std::string& path, PageNo page, uint32_t page_size) {
  zero_bytes(path, page * page_size, page_size);
}

// A write that stopped half way: the second half of the page holds zeros.
inline void tear_page(const std::string& path, PageNo page, uint32_t page_size) {
  zero_bytes(path, page * page_size + page_size / 2, page_size / 2);
}

inline void zero_commit_slot(const std::string& path, uint8_t slot) {
  zero_bytes(path, commit_slot_offset(slot), kCommitRecordSize);
}

// The static header block, and its copy at 128 (format 6).
inline void lose_header(const std::string& path) { zero_bytes(path, 0, 64); }
inline void lose_header_copy(const std::string& path) { zero_bytes(path, 128, 64); }

// Changes a page of a plain file and seals it again; returns the new tag.
inline PageTag reseal_page(const std::string& path, PageNo page, uint32_t page_size,
                           const std::function<void(uint8_t* page)>& change) {
  auto bytes = read_bytes_at(path, page * page_size, page_size);
  change(bytes.data());
  Checksum128 tag = xxh3_128_after_number(page, ByteView(bytes).first(page_size - 16));
  std::memcpy(bytes.data() + page_size - 16, tag.data(), 16);
  write_bytes_at(path, page * page_size, bytes);
  return tag;
}

// The slot the selector publishes.
inline uint8_t published_slot(const std::string& path) { return read_bytes_at(path, kSelectorOffset, 1)[0] & 3; }

// Rewrites the published commit record of a plain file, checksum included.
inline void change_published_record(const std::string& path, const std::function<void(CommitRecord&)>& change) {
  const uint8_t slot = published_slot(path);
  auto raw = read_bytes_at(path, commit_slot_offset(slot), kCommitRecordSize);
  auto decoded = CommitRecord::decode(slot, raw);
  ASSERT_TRUE(decoded && *decoded);
  CommitRecord record = **decoded;
  change(record);
  auto encoded = record.encode(slot);
  write_bytes_at(path, commit_slot_offset(slot), encoded);
}

inline CommitRecord published_record(const std::string& path) {
  const uint8_t slot = published_slot(path);
  auto raw = read_bytes_at(path, commit_slot_offset(slot), kCommitRecordSize);
  auto decoded = CommitRecord::decode(slot, raw);
  EXPECT_TRUE(decoded && *decoded);
  return decoded && *decoded ? **decoded : CommitRecord{};
}

// The pages of one tree, found by walking it from its root.
struct TreePages {
  std::vector<PageNo> branches;
  std::vector<PageNo> leaves;
  std::vector<OverflowRef> runs;
};

inline TreePages tree_pages(const NodeStore& store, TreeId tree, const PageRef& root) {
  TreePages out;
  if (root.empty()) return out;
  std::vector<PageRef> stack{root};
  while (!stack.empty()) {
    PageRef ref = stack.back();
    stack.pop_back();
    auto node = read_node(*store.pager, ref);
    EXPECT_TRUE(node) << node.error().text();
    if (!node) continue;
    const Node& n = **node;
    EXPECT_EQ(node_parent_problem(n, ref.commit, tree, false, 0), nullptr);
    if (!n.is_leaf()) {
      out.branches.push_back(ref.page);
      for (size_t i = 0; i <= n.count(); ++i) stack.push_back(n.child_ref(i));
      continue;
    }
    out.leaves.push_back(ref.page);
    for (size_t i = 0; i < n.count(); ++i) {
      auto entry = n.leaf_entry(i);
      if (entry && entry->value.overflow) out.runs.push_back(entry->value.ref);
    }
  }
  return out;
}

}  // namespace tamsor::testing

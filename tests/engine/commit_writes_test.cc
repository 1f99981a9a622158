// The system calls a commit makes to write its pages. A commit writes the
// pages of one run with one call, whatever trees they belong to; the commit
// record and the selector are a write each.
#include <gtest/gtest.h>

#include <format>
#include <string>

#include "database/new_database.h"
#include "database/open_file.h"
#include "support/crash_files.h"
#include "support/memory_file.h"
#include "support/test_paths.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using testing::FileCall;
using testing::MemoryFile;

struct Writes {
  uint64_t single = 0;
  uint64_t vectored = 0;
  uint64_t syncs = 0;
};

class CommitWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto image = make_new_file_image("mem", OpenOptions());
    ASSERT_TRUE(image);
    memory_ = MemoryFile::make(image->page);
    auto opened = open_instance(testing::alone_locks(dir_.file("a.lock")), memory_->open(), false, "mem",
                                OpenOptions(), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    instance_ = *opened;
  }

  // The write calls of one commit of `entries` into tree `tree`.
  Writes commit(const std::string& tree, int first, int count) {
    const Writes before = now();
    auto txn = WriteTxn::begin(instance_);
    EXPECT_TRUE(txn) << txn.error().text();
    for (int i = first; i < first + count; ++i) {
      auto put = (*txn)->put(as_bytes(tree), as_bytes(std::format("key {:06}", i)),
                             as_bytes(std::format("value {:06} {}", i, std::string(40, 'v'))));
      EXPECT_TRUE(put) << put.error().text();
    }
    auto committed = WriteTxn::commit(std::move(*txn));
    EXPECT_TRUE(committed) << committed.error().text();
    const Writes after = now();
    return {after.single - before.single, after.vectored - before.vectored, after.syncs - before.syncs};
  }

  Writes now() const {
    return {memory_->calls(FileCall::Write), memory_->calls(FileCall::WriteVectored), memory_->calls(FileCall::Sync)};
  }

  testing::ScratchDir dir_;
  std::shared_ptr<MemoryFile> memory_;
  std::shared_ptr<Instance> instance_;
};

// With no free page in the file every page a commit writes is new and the
// pages follow one another: the user trees, the catalog, the free tree and the
// retained tree all go out in one vectored write, then the record, the sync
// and the selector.
TEST_F(CommitWrites, PagesThatLieInOneRunGoOutInOneCall) {
  for (const auto& [tree, count] : {std::pair{"first", 1}, std::pair{"second", 2000}}) {
    SCOPED_TRACE(tree);
    const Writes w = commit(tree, 0, count);
    EXPECT_EQ(w.vectored, 1u);
    EXPECT_EQ(w.single, 2u) << "the commit record and the selector only";
    EXPECT_EQ(w.syncs, 1u);
  }
}

}  // namespace
}  // namespace tamsor

#include "format/page_buffers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/fork_while_held.h"

namespace tamsor {
namespace {

// More blocks than a thread keeps as spares, so that they come from and go
// back to the process's pool.
void churn_blocks(size_t count) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) blocks.push_back(take_node_block(kNodeBlockSize));
  for (void* b : blocks) give_back_node_block(b, kNodeBlockSize);
}

// A thread holds the pool when another forks: the fork waits for it, so the
// child does not inherit a pool locked by a thread it does not have.
TEST(NodeBlocks, ForkWhileAnotherThreadHoldsThePool) {
  churn_blocks(64);  // the pool exists
  const std::string fate = fork_while_another_thread_holds(pool_of_size(kNodeBlockSize), [] {
    churn_blocks(64);
    return true;
  });
  EXPECT_EQ(fate, "");
}

TEST(NodeBlocks, BlocksAreAlignedAndComeBack) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) {
    void* b = take_node_block(kNodeBlockSize);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    blocks.push_back(b);
  }
  for (void* b : blocks) give_back_node_block(b, kNodeBlockSize);
  // Given back to the thread's spares and then to the pool, they are taken
  // again before any new memory.
  std::set<void*> again;
  for (int i = 0; i < 100; ++i) again.insert(take_node_block(kNodeBlockSize));
  EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.end()));
  for (void* b : again) give_back_node_block(b, kNodeBlockSize);
}

}  // namespace
}  // namespace tamsor

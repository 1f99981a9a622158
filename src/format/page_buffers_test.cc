#include "format/page_buffers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    pool_of_size(kNodeBlockSize).lock_for_fork();
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pool_of_size(kNodeBlockSize).unlock_after_fork();
  });
  while (!holding) std::this_thread::yield();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a child stuck on the inherited lock dies of the alarm
    churn_blocks(64);
    _exit(0);
  }
  holder.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status)) : "child failed");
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

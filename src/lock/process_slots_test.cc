#include "lock/process_slots.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tamsor {
namespace {

TEST(ProcessSlots, AProcessKeepsItsSlotAndAForkedChildClaimsAnother) {
  ProcessSlots<int> slots;
  auto& mine = slots.slot_of_process();
  EXPECT_EQ(&slots.slot_of_process(), &mine);
  EXPECT_EQ(mine.owner.load(), this_process().word());
  {
    auto locked = slots.lock_slot();
    *locked = 7;
  }
  // A thread of the parent holds the slot while the process forks: the child
  // must not wait for that mutex.
  auto held = slots.lock_slot();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto& theirs = slots.slot_of_process();
    bool ok = &theirs != &mine && theirs.owner.load() == this_process().word();
    auto locked = slots.lock_slot();
    ok = ok && *locked == 0;
    *locked = 8;
    // A descendant given this child's pid (its identity drawn again, the pid
    // kept) claims a slot of its own too, though the child's is held.
    draw_identity_again_for_testing();
    auto& descendant = slots.slot_of_process();
    ok = ok && &descendant != &theirs && &descendant != &mine && *slots.lock_slot() == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*held, 7);
}

}  // namespace
}  // namespace tamsor

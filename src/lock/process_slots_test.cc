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

// Past the first fifteen processes of a line of forks, every process has the
// last slot. A process that finds it owned by an ancestor, whose thread may
// have held its mutex at the fork, takes it afresh: it never waits on a lock
// only the ancestor could release, and never sees the ancestor's value.
TEST(ProcessSlots, PastTheFirstFifteenAProcessTakesTheLastSlotAfresh) {
  ProcessSlots<int> slots;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each identity drawn anew stands for the next process down the line.
    for (size_t i = 0; i < ProcessSlots<int>::kSlots; ++i) {
      draw_identity_again_for_testing();
      *slots.lock_slot() = int(i) + 1;
    }
    auto& last = slots.slot_of_process();
    auto held = slots.lock_slot();  // as an ancestor's thread holds it at the fork
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      alarm(10);  // stuck on the inherited mutex, it dies of this
      auto& again = slots.slot_of_process();
      bool ok = &again == &last && again.owner.load() == this_process().word();
      auto locked = slots.lock_slot();
      ok = ok && *locked == 0;
      *locked = 99;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    const bool ok = grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0 && *held == int(ProcessSlots<int>::kSlots);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tamsor

#include "platform/thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <latch>

namespace {

// A fault handler can run on a thread that overflowed its stack only on a signal stack of the
// thread's own.
TEST(ThreadTest, EveryThreadHasItsOwnSignalStack) {
  stack_t stacks[2] = {};
  {
    // Both threads live until both have looked: a finished thread's stack may be reused.
    std::latch both(2);
    platform::Thread a("A", platform::ThreadPriority::Normal, [&] {
      sigaltstack(nullptr, &stacks[0]);
      both.arrive_and_wait();
    });
    platform::Thread b("B", platform::ThreadPriority::Lowest, [&] {
      sigaltstack(nullptr, &stacks[1]);
      both.arrive_and_wait();
    });
  }
  for (const stack_t& s : stacks) {
    EXPECT_EQ(s.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(s.ss_size, std::size_t{64 * 1024});
  }
  EXPECT_NE(stacks[0].ss_sp, stacks[1].ss_sp);

  // Asking again (as the crash handler's installation does) keeps the stack the thread has.
  stack_t first{}, again{};
  platform::Thread other("C", platform::ThreadPriority::Normal, [&] {
    sigaltstack(nullptr, &first);
    EXPECT_TRUE(platform::EnsureSignalStack());
    sigaltstack(nullptr, &again);
  });
  other.Join();
  EXPECT_EQ(first.ss_sp, again.ss_sp);
}

}  // namespace

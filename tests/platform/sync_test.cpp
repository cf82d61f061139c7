#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread.h"

namespace platform {
namespace {

TEST(SyncTest, EventKinds) {
  Event manual(true);
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0)) << "a manual-reset event stays set";
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));

  Event automatic(false);
  automatic.Set();
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0)) << "an auto-reset event is consumed by one wait";
}

TEST(SyncTest, SemaphoreRespectsMaximum) {
  Semaphore s(0, 2);
  EXPECT_TRUE(s.Release());
  EXPECT_TRUE(s.Release());
  EXPECT_FALSE(s.Release()) << "past the maximum";
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(0));
}

TEST(SyncTest, WaitAnyReturnsFirstSignaledAndWakesAcrossThreads) {
  Event a, b;
  b.Set();
  a.Set();
  EXPECT_EQ(WaitAny({&a, &b}, 0), 0) << "the first in order wins";
  EXPECT_EQ(WaitAny({&a, &b}, 0), 1);
  EXPECT_EQ(WaitAny({&a, &b}, 0), -1);

  Thread t("setter", ThreadPriority::Normal, [&] { b.Set(); });
  EXPECT_EQ(WaitAny({&a, &b}, kInfinite), 1);
}

TEST(SyncTest, PeriodicTimerMixesWithEvents) {
  PeriodicTimer timer;
  ASSERT_TRUE(timer.Start(1000));
  Event never;
  int ticks = 0;
  for (int i = 0; i < 5; ++i)
    if (WaitAny({&never, &timer}, 1000) == 1) ++ticks;
  EXPECT_EQ(ticks, 5);
  EXPECT_GE(timer.LastExpirations(), 1u);
}

}  // namespace
}  // namespace platform

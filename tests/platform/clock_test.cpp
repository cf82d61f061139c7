#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace platform {
namespace {

TEST(ClockTest, FakeClockMovesOnlyWhenToldAndSleepAdvancesIt) {
  FakeClock fake(1'000'000);
  ScopedClock scope(fake);
  const auto t0 = PerfCounter();
  const auto w0 = Clock().Now();
  EXPECT_EQ(PerfCounter(), t0);
  SleepMs(5000);  // returns at once
  EXPECT_EQ(PerfCounter() - t0, 5'000'000'000);
  EXPECT_EQ(Clock().Now().seconds - w0.seconds, 5);
  fake.AdvanceMs(250);
  EXPECT_EQ((Clock().Now().milliseconds - w0.milliseconds + 1000) % 1000, 250);
}

TEST(ClockTest, SystemClockIsMonotonic) {
  const auto a = PerfCounter();
  const auto b = PerfCounter();
  EXPECT_LE(a, b);
  EXPECT_GT(Clock().Now().seconds, 1'600'000'000);
}

// Process-wide threads read the clock while tests install and destroy their own: once SetClock
// has returned, no call may still run on the clock it replaced (the sanitizers see a late one).
TEST(ClockTest, ReplacedClockIsNoLongerInUseOnceSetClockReturns) {
  constexpr std::int64_t kFakeBeforeNs = 2'000'000'000;  // a fake starts at 1 s
  std::atomic<bool> stop{false};
  std::atomic<int> fake_reads{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      SleepMs(0);
      (void)Clock().Now();
      if (PerfCounter() < kFakeBeforeNs) fake_reads.fetch_add(1);
    }
  });
  int met = 0;
  for (int i = 0; i < 500; ++i) {
    auto fake = std::make_unique<FakeClock>();
    SetClock(fake.get());
    // Uninstalled once the reader is at it, so that it is likely inside the next call.
    const int before = fake_reads.load();
    for (int spin = 0; spin < 100'000 && fake_reads.load() == before; ++spin)
      std::this_thread::yield();
    met += fake_reads.load() != before;
    SetClock(nullptr);
  }  // each fake is destroyed right after it is uninstalled
  stop.store(true, std::memory_order_relaxed);
  reader.join();
  EXPECT_GT(met, 0);
}

}  // namespace
}  // namespace platform

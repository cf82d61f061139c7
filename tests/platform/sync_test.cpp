#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread.h"
#include "support/wait_until.h"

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

// Reset skips its lock only while the event is certainly clear: after any Set, a wait that
// consumed it, or a start set, it still clears the event.
TEST(SyncTest, ResetClearsWhateverCameBefore) {
  const struct {
    const char* what;
    bool manual, initially_set, set, consume;
  } cases[] = {
      {"never set", true, false, false, false},
      {"started set", true, true, false, false},
      {"set", true, false, true, false},
      {"automatic, set", false, false, true, false},
      {"automatic, set and consumed", false, false, true, true},
      {"automatic, started set and consumed", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Event e(c.manual, c.initially_set);
    if (c.set) e.Set();
    if (c.consume) {
      ASSERT_TRUE(e.Wait(0));
    }
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.IsSet()) << "set again after the resets";
    e.Reset();
    EXPECT_FALSE(e.IsSet());
  }
  // A Reset racing Sets of another thread: whatever the order, the last call decides.
  Event e(true);
  std::atomic<bool> stop{false};
  {
    Thread setter("setter", ThreadPriority::Normal, [&] {
      while (!stop.load()) e.Set();
    });
    for (int i = 0; i < 20000; ++i) e.Reset();
    stop = true;
  }
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  e.Set();
  EXPECT_TRUE(e.IsSet());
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

// A ping-pong between two threads: a lost wake-up hangs it, a missing ordering shows as a wrong
// value (or a ThreadSanitizer report).
TEST(SyncTest, WakeupHandsWorkAcrossThreadsWithoutLosingASignal) {
  Wakeup to_worker, to_owner;
  int value = 0;  // written before each signal, read after each wait
  int seen_sum = 0;
  constexpr int kRounds = 2000;
  Thread worker("worker", ThreadPriority::Normal, [&] {
    for (int i = 0; i < kRounds; ++i) {
      to_worker.Wait();
      seen_sum += value;
      to_owner.Signal();
    }
  });
  int want_sum = 0;
  for (int i = 1; i <= kRounds; ++i) {
    value = i;
    want_sum += i;
    to_worker.Signal();
    to_owner.Wait();
  }
  worker.Join();
  EXPECT_EQ(seen_sum, want_sum);

  // Signals before the wait collapse into one.
  Wakeup w;
  w.Signal();
  w.Signal();
  w.Wait();
  std::atomic<bool> woke{false};
  Thread waiter("waiter", ThreadPriority::Normal, [&] {
    w.Wait();
    woke = true;
  });
  EXPECT_FALSE(woke.load());
  w.Signal();
  waiter.Join();
  EXPECT_TRUE(woke.load());
}

// Numbered work handed from an owner to a worker through a lingering wake-up, with the worker
// parked on the futex, polling, and crossing between the two. A lost wake-up leaves a number
// undone (the owner's bounded wait fails, then signals again to free the worker); a missing
// ordering shows as a wrong number or a ThreadSanitizer report.
TEST(SyncTest, LingeringWakeupLosesNoWorkParkedOrPolling) {
  constexpr std::int64_t kPollUs = 50;
  enum class Owner { WaitsForPark, PostsAtOnce, Alternates };
  const struct {
    const char* what;
    std::int64_t linger_us;
    Owner owner;
    int rounds;
  } cases[] = {
      {"parked: every post wakes it through the kernel", 0, Owner::WaitsForPark, 300},
      {"polling: it never parks within its linger", 60'000'000, Owner::PostsAtOnce, 300},
      {"across: posts at once and after it parked", 200, Owner::Alternates, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wakeup wake(kPollUs, c.linger_us);
    int work = 0;  // written before each signal, read after each wait
    std::atomic<int> done{0};
    std::atomic<bool> wrong{false}, quit{false};
    Thread worker("worker", ThreadPriority::Normal, [&] {
      for (int i = 1;; ++i) {
        wake.Wait();
        if (quit.load()) return;
        if (work != i) wrong = true;
        done.store(i, std::memory_order_release);
      }
    });
    // Waits without sleeping, so that a post can come while the worker still lingers.
    const auto spin_until = [](auto pred) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::seconds(10 * testing_support::kWaitScale);
      while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      return true;
    };
    int posted_parked = 0, posted_polling = 0;
    for (int i = 1; i <= c.rounds; ++i) {
      if (c.owner == Owner::WaitsForPark || (c.owner == Owner::Alternates && i % 2 == 0)) {
        EXPECT_TRUE(spin_until([&] { return wake.Parked(); })) << "round " << i;
      }
      const bool parked = wake.Parked();
      (parked ? posted_parked : posted_polling) += 1;
      work = i;
      wake.Signal();
      if (!spin_until([&] { return done.load(std::memory_order_acquire) == i; })) {
        ADD_FAILURE() << "work " << i << " lost";
        break;
      }
    }
    quit = true;
    wake.Signal();
    worker.Join();
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(posted_parked > 0, c.owner != Owner::PostsAtOnce);
    EXPECT_EQ(posted_polling > 0, c.owner != Owner::WaitsForPark);
  }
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

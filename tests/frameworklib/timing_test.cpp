/*
 * Drives timers and phases on a fake clock that the tests advance by hand, so a deadline can be
 * checked one millisecond before it and exactly on it. Phases write to a log and enter a list that
 * both outlive a single test, so several checks compare with a count taken beforehand.
 */
#include "frameworklib/timing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {

std::string LastLogLine() {
  LogEntry e{};
  QELlog* log = GetLog();
  // Produced() counts entries, so the newest has the index Produced() - 1. The check for 0 keeps
  // that index from wrapping around on an empty log.
  if (log->Produced() == 0 || !log->ReadEntry(log->Produced() - 1, e)) return "";
  return log->CategoryName(e.category).data() + std::string(" ") + e.text;
}

class TimingTest : public ::testing::Test {
 protected:
  // Must be declared before scoped_, which refers to it: members are destroyed in reverse order,
  // so the clock outlives its user.
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{clock_};
};

TEST_F(TimingTest, DelayedFlagShowsChangesAfterTheirDelay) {
  DelayedFlag f;
  f.onDelay = 500;
  f.Set(1);
  EXPECT_FALSE(f.Get());
  clock_.AdvanceMs(100);
  f.Set(0);  // no off-delay: the running on-delay goes on
  EXPECT_FALSE(f.Get());
  clock_.AdvanceMs(399);
  EXPECT_FALSE(f.Get()) << "held until t + 500 ms";
  clock_.AdvanceMs(1);
  EXPECT_FALSE(f.Get()) << "then the input, which is 0";
  EXPECT_EQ(f.deadline, 0);

  f.Set(1);
  clock_.AdvanceMs(499);
  EXPECT_FALSE(f.Get());
  clock_.AdvanceMs(1);
  EXPECT_TRUE(f.Get());

  DelayedFlag both;
  both.onDelay = 200;
  both.offDelay = 1000;
  both.Set(1);
  clock_.AdvanceMs(200);
  EXPECT_TRUE(both.Get());
  both.Set(0);
  clock_.AdvanceMs(999);
  EXPECT_TRUE(both.Get()) << "the off-delay holds the old output";
  // The off-delay has 1 ms left, yet the new input ends it: the output turns to the opposite of
  // that input at once and waits a full on-delay of 200 ms.
  both.Set(1);
  EXPECT_FALSE(both.Get()) << "every change restarts the deadline with the opposite output";
  clock_.AdvanceMs(200);
  EXPECT_TRUE(both.Get());

  DelayedFlag none;
  for (int v : {1, 0, 7, 0}) {
    none.Set(v);
    EXPECT_EQ(none.Get(), v != 0);
  }
}

TEST_F(TimingTest, IntervalTimerFiresAndRestartsAtTheCall) {
  IntervalTimer t;
  EXPECT_FALSE(t.Elapsed(100)) << "the first call starts the timer";
  std::vector<bool> fired;
  for (int i = 0; i < 8; ++i) {
    clock_.AdvanceMs(30);
    fired.push_back(t.Elapsed(100));
  }
  // Calls come every 30 ms, so the 100 ms are first exceeded at 120, not at 90. The timer restarts
  // at that call and fires again at 240; counting on from 100 would have fired at 210.
  EXPECT_EQ(fired, (std::vector<bool>{false, false, false, true, false, false, false, true}));
  EXPECT_EQ(t.lastInterval, 120'000'000);

  IntervalTimer zero;
  EXPECT_FALSE(zero.Elapsed(0));
  EXPECT_TRUE(zero.Elapsed(0));
  EXPECT_TRUE(zero.Elapsed(0));

  IntervalTimer off;
  off.disabled = 1;
  off.Elapsed(0);
  clock_.AdvanceMs(10);
  EXPECT_FALSE(off.Elapsed(0));
  EXPECT_EQ(off.start, 0);

  IntervalTimer idle;
  idle.Elapsed(1000);
  // 200 days are 17,280,000,000 ms, more than 32 bits hold. The LL on the first factor makes the
  // whole product 64-bit.
  clock_.AdvanceMs(200LL * 24 * 3600 * 1000);  // 200 days between two calls
  EXPECT_TRUE(idle.Elapsed(1000)) << "a long gap counts as elapsed, never as negative";
}

TEST_F(TimingTest, PhaseSetNamesTheState) {
  static const char* const kNames[] = {"IDLE", "RUN", "END", nullptr};
  QELphase p;
  p.SetStateTable("Feeder", kNames);
  EXPECT_STREQ(p.label, "Feeder:");
  EXPECT_EQ(p.stateCount, 3);
  EXPECT_STREQ(p.stateName.load(), "IDLE");
  const std::uint64_t before = GetLog()->Produced();
  p.Set(1);
  EXPECT_EQ(GetLog()->Produced(), before) << "logging is off";
  p.log = 1;
  p.Set(2);
  EXPECT_STREQ(p.stateName.load(), "END");
  EXPECT_EQ(LastLogLine(), "A.Loop Feeder: END");
  const std::uint64_t logged = GetLog()->Produced();
  p.Set(2);
  EXPECT_EQ(GetLog()->Produced(), logged) << "the current state again logs nothing";
  p.Set(1);
  EXPECT_STREQ(p.stateName.load(), "RUN");
  // State 5 lies beyond the three names, so the number itself becomes the name, as it does for -1
  // below.
  p.Set(5);
  EXPECT_EQ(p.currentState, 5);
  EXPECT_EQ(p.requestedState, 5);
  EXPECT_STREQ(p.stateName.load(), "5");
  EXPECT_EQ(p.StateName(), "5");
  p.Set(-1);
  EXPECT_STREQ(p.stateName.load(), "-1");
  p.Set(2);
  p.Set(2);
  EXPECT_EQ(p.StateName(), "END");

  QELphase bare;
  bare.Set(3);
  EXPECT_EQ(bare.currentState, 3);
  EXPECT_EQ(bare.StateName(), "") << "without a table the name stays";
}

TEST_F(TimingTest, PhaseList) {
  static const char* const kNames[] = {"A", nullptr};
  const int before = PhaseCount();
  auto labels = [] {
    std::vector<std::string> out;
    ForEachPhase([&](QELphase& p) { out.push_back(p.label); });
    return out;
  };
  {
    // The two Twins share one entry, which ends up with second. Destroying first, which lost its
    // place, must not lower the count once more.
    QELphase first, second, other;
    first.SetStateTable("Twin", kNames);
    other.SetStateTable("Other", kNames);
    second.SetStateTable("Twin", kNames);
    EXPECT_EQ(PhaseCount(), before + 2) << "the second Twin replaces the first";
    std::vector<std::string> l = labels();
    EXPECT_EQ(std::vector<std::string>(l.end() - 2, l.end()),
              (std::vector<std::string>{"Twin:", "Other:"}));
    second.SetStateTable("Twin", kNames);
    EXPECT_EQ(PhaseCount(), before + 2) << "defining again keeps one entry";
  }
  EXPECT_EQ(PhaseCount(), before) << "destroyed phases leave the list";

  std::vector<std::unique_ptr<QELphase>> many;
  for (int i = 0; i < QELphase::kListSize + 5; ++i) {
    many.push_back(std::make_unique<QELphase>());
    many.back()->SetStateTable(std::string("P").append(std::to_string(i)).c_str(), kNames);
  }
  // The labels P0, P1 and so on differ, so none replaces another. Phases that find no room can
  // still be used, and destroying P0 frees its place without one of them moving in.
  EXPECT_EQ(PhaseCount(), QELphase::kListSize) << "no entry beyond the list's room";
  many.back()->Set(0);
  many.erase(many.begin());
  EXPECT_EQ(PhaseCount(), QELphase::kListSize - 1);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworklib/automation/qelauto.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace {

using automation_test::FakeBus;
using automation_test::FakeWait;
using automation_test::LogCapture;
using automation_test::Trace;
using automation_test::TraceDevice;

void NoteCallback(void* trace) { static_cast<Trace*>(trace)->Add("cb"); }
void CountCallback(void* counter) { ++*static_cast<int*>(counter); }

// One automation object on a scripted fieldbus, stepped on the fake clock.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : scoped_(clock_), bus_(&trace_), automation_(&bus_), wait_(clock_) {}

  void Cycles(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(automation_.RunCycle(wait_));
  }

  testing_support::TempWorkDir dir_;
  platform::FakeClock& clock_ = automation_test::TestClock();
  platform::ScopedClock scoped_;
  Trace trace_;
  FakeBus bus_;
  QELauto automation_;
  FakeWait wait_;
};

TEST_F(LoopTest, CycleOrderAndWarmUp) {
  TraceDevice a("A", &trace_), b("B", &trace_);
  automation_.AddDevice(&a);
  automation_.AddDevice(&b);
  automation_.AddCycleCallback(NoteCallback, &trace_);
  automation_.BeginLoop();

  const std::vector<std::string> quiet = {"latch", "RA", "RB", "EA", "EB", "WA", "WB", "send"};
  for (int cycle = 1; cycle <= 20; ++cycle) {
    SCOPED_TRACE(cycle);
    Cycles(1);
    EXPECT_EQ(trace_.Take(), quiet);
  }
  Cycles(1);
  const std::vector<std::string> full = {"latch", "RA", "RB", "EA", "EB", "cb", "WA", "WB", "send"};
  EXPECT_EQ(trace_.Take(), full);
  EXPECT_EQ(automation_.Statistics().cycles, 21u);
}

TEST_F(LoopTest, NoDevicesNoCallbacksStillLatchesAndSends) {
  automation_.BeginLoop();
  Cycles(3);
  EXPECT_EQ(trace_.Take(),
            (std::vector<std::string>{"latch", "send", "latch", "send", "latch", "send"}));
}

// Inputs are copied after every read and before any execute; outputs after the callbacks and
// before every write.
TEST_F(LoopTest, BoundValuesMoveWithinOneCycle) {
  TraceDevice drive("Drive", nullptr);
  int position = 0;
  std::uint8_t ready = 0, power = 0;
  drive.BindAxisValue(0, &position);
  drive.BindInput(0, "Ready", &ready);
  drive.BindOutput(0, "Power", &power);
  int reads = 0;
  std::vector<int> seen_in_execute, power_in_execute;
  drive.on_read = [&] {
    drive.Axis(0)->actual_value = ++reads * 10;
    drive.Axis(0)->ready = static_cast<std::uint8_t>(reads & 1);
  };
  drive.on_execute = [&] {
    seen_in_execute.push_back(position + ready);
    power_in_execute.push_back(drive.Axis(0)->power);
  };
  automation_.AddDevice(&drive);
  automation_.AddCycleCallback([](void* p) { *static_cast<std::uint8_t*>(p) ^= 1; }, &power);
  automation_.BeginLoop();
  Cycles(23);
  ASSERT_EQ(seen_in_execute.size(), 23u);
  EXPECT_EQ(seen_in_execute[0], 11);
  EXPECT_EQ(seen_in_execute[1], 20);
  EXPECT_EQ(seen_in_execute[22], 231);
  // The callback toggles power from cycle 21 on; the device sees it at the next cycle's copy.
  EXPECT_EQ(power_in_execute[20], 0);
  EXPECT_EQ(power_in_execute[21], 1);
  EXPECT_EQ(power_in_execute[22], 0);
}

TEST_F(LoopTest, CallbackTableTakesEachPairOnceAndHoldsAHundredTwentyEight) {
  int counters[129] = {};
  for (int i = 0; i < 129; ++i) automation_.AddCycleCallback(CountCallback, &counters[i]);
  automation_.AddCycleCallback(CountCallback, &counters[0]);
  automation_.AddCycleCallback(nullptr, &counters[0]);
  EXPECT_EQ(automation_.CallbackCount(), 128);
  automation_.BeginLoop();
  Cycles(22);
  EXPECT_EQ(counters[0], 2);
  EXPECT_EQ(counters[127], 2);
  EXPECT_EQ(counters[128], 0);
}

TEST_F(LoopTest, LateCycles) {
  TraceDevice slow("Slow", nullptr);
  std::int64_t work_ms = 0;
  slow.on_execute = [&] { clock_.AdvanceMs(work_ms); };
  automation_.AddDevice(&slow);
  automation_.SetCycleTimeLimit(0);
  automation_.BeginLoop();
  EXPECT_EQ(automation_.CycleTimeLimit(), 10);

  constexpr std::int64_t kMs = 1'000'000;
  const struct {
    const char* what;
    std::int64_t wait_ms, work_ms, sdo_rx_ms, sdo_tx_ms;
    std::uint32_t sdo_count;
    bool late, late_wait, logged, sdo_line;
  } cases[] = {
      {"on time", 1, 8, 0, 0, 0, false, false, false, false},
      {"exactly the limit", 1, 9, 0, 0, 0, false, false, false, false},
      {"12 ms without SDO", 1, 11, 0, 0, 0, true, false, true, false},
      {"12 ms of which 5 ms SDO", 1, 11, 3, 2, 2, true, false, false, false},
      {"12 ms of which 1 ms SDO", 1, 11, 1, 0, 1, true, false, true, true},
      {"the wait alone is late", 11, 0, 0, 0, 0, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LoopStatistics& s = automation_.Statistics();
    const std::uint32_t late = s.late_cycles, late_waits = s.late_waits;
    wait_.wait_ms = c.wait_ms;
    work_ms = c.work_ms;
    bus_.next_counters = {};
    bus_.next_counters.rx_ticks = c.sdo_rx_ms * kMs;
    bus_.next_counters.tx_ticks = c.sdo_tx_ms * kMs;
    bus_.next_counters.rx_count = c.sdo_count;
    LogCapture log;
    Cycles(1);
    EXPECT_EQ(s.late_cycles - late, c.late ? 1u : 0u);
    EXPECT_EQ(s.late_waits - late_waits, c.late_wait ? 1u : 0u);
    EXPECT_EQ(log.Count("Cycle Abs:"), c.logged ? 1 : 0);
    EXPECT_EQ(log.Count("Slp: "), c.logged ? 1 : 0);
    EXPECT_EQ(log.Count("TxSdo: "), c.sdo_line ? 1 : 0);
  }
  LogCapture log;
  wait_.wait_ms = 1;
  work_ms = 11;
  bus_.next_counters = {};
  Cycles(1);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Cycle Abs:12ms, MxAbs:12ms, Avg:0.0ms, MxAvg:0.0ms, SC:5 FL:0");
  EXPECT_EQ(lines[1], "Slp: 1.000 Rcv: 0.000, Rd+Exc: 11.000, Fnc+Wr: 0.000, Send: 0.000");
}

TEST_F(LoopTest, LimitSetByTheBuilderHolds) {
  TraceDevice slow("Slow", nullptr);
  slow.on_execute = [&] { clock_.AdvanceMs(20); };
  automation_.AddDevice(&slow);
  automation_.SetCycleTimeLimit(25);
  automation_.BeginLoop();
  Cycles(1);
  EXPECT_EQ(automation_.Statistics().late_cycles, 0u);
}

class CountingAccessor final : public AccessorCore {
 public:
  void SetSimulatedPDO(int, int, std::uint64_t) override {}
};

TEST_F(LoopTest, StatisticsIntervalClosesAfterTenSeconds) {
  TraceDevice slow("Slow", nullptr);
  CountingAccessor accessor;
  slow.AttachAccessor(nullptr, &accessor);
  int cycle = 0;
  slow.on_execute = [&] { clock_.AdvanceMs(++cycle % 10 == 0 ? 20 : 0); };  // every 10th late
  automation_.AddDevice(&slow);
  automation_.BeginLoop();
  bus_.tx_total = 100;
  bus_.rx_total = 40;
  accessor.tx_count = 7;
  accessor.rx_count = 3;
  bus_.next_counters.tx_count = 1;
  wait_.wait_ms = 2;
  wait_.by_event = true;
  // Ten cycles take 40 ms: the interval closes with the cycle that ends at 10,002 ms.
  Cycles(2500);
  const LoopStatistics& s = automation_.Statistics();
  EXPECT_EQ(s.tx_pdo_interval, 0u);
  Cycles(1);
  EXPECT_EQ(s.late_percent, 250u * 100 / 2501);
  EXPECT_EQ(s.event_percent, 100u);
  EXPECT_FLOAT_EQ(s.average_period_ms, 10002.0f / 2501);
  EXPECT_FLOAT_EQ(s.longest_average_period_ms, 10002.0f / 2501);
  EXPECT_EQ(s.tx_sdo_interval, 2501u);
  EXPECT_EQ(s.tx_pdo_interval, 100u);
  EXPECT_EQ(s.rx_pdo_interval, 40u);
  EXPECT_EQ(s.tx_pdo_per_device[0], 7u);
  EXPECT_EQ(s.rx_pdo_per_device[0], 3u);
  EXPECT_EQ(accessor.tx_snapshot, 7u);
  EXPECT_EQ(s.longest_cycle_ticks, 22'000'000);

  accessor.tx_count = 10;
  Cycles(2500);  // the next interval is still open
  EXPECT_EQ(s.tx_pdo_per_device[0], 7u);
  Cycles(1);
  EXPECT_EQ(s.tx_pdo_per_device[0], 3u);
  EXPECT_EQ(s.tx_pdo_interval, 0u);
  EXPECT_EQ(s.tx_sdo_total, 5002u);
}

TEST_F(LoopTest, FatalFirstErrorsEndTheLoopOthersAreShown) {
  automation_.BeginLoop();
  const struct {
    int code;
    bool goes_on;
  } cases[] = {{413, true}, {422, true}, {419, false}, {420, false}, {421, false}, {427, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    bus_.first = {};
    bus_.first.code = c.code;
    EXPECT_EQ(automation_.RunCycle(wait_), c.goes_on);
    EXPECT_EQ(bus_.first.code, c.goes_on ? 0 : c.code);
  }
}

TEST_F(LoopTest, SendFailureRaisesTheFirstErrorOnly) {
  automation_.BeginLoop();
  bus_.send_ok = false;
  Cycles(1);
  EXPECT_EQ(bus_.clears, 0);  // nothing recorded: nothing to raise

  trace_.Take();
  automation_.AddCycleCallback([](void* bus) { static_cast<FakeBus*>(bus)->first.code = 420; },
                               &bus_);
  automation_.BeginLoop();
  for (int i = 0; i < 20; ++i) Cycles(1);
  EXPECT_FALSE(automation_.RunCycle(wait_));  // the callback's 420 shows at the send
  EXPECT_EQ(bus_.clears, 1);
}

TEST_F(LoopTest, EndLoopUnloadsForgetsAndSendsOnce) {
  TraceDevice a("A", &trace_), b("B", &trace_);
  automation_.AddDevice(&a);
  automation_.AddDevice(&b);
  automation_.AddCycleCallback(NoteCallback, &trace_);
  automation_.EndLoop();
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"UA", "UB", "send"}));
  EXPECT_EQ(automation_.DeviceCount(), 0);
  EXPECT_EQ(automation_.CallbackCount(), 0);
  EXPECT_EQ(automation_.GetDevice(0), nullptr);
}

TEST(LoopPacing, PeriodOfEachTimingMode) {
  const struct {
    int mode, period_ms;
    bool event;
  } cases[] = {{0, 1, true},  {1, 5, false}, {2, 1, false}, {3, 2, false},
               {4, 3, false}, {5, 4, false}, {6, 5, false}, {-1, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(QELauto::PeriodMs(c.mode), c.period_ms);
    EXPECT_EQ(QELauto::WakesOnEvent(c.mode), c.event);
  }
}

}  // namespace

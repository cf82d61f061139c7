// The supervision threads' ticks stepped by hand on a fake clock (the machine control is not
// started, so no thread ticks beside the test).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "platform/clock.h"
#include "print/print_path.h"
#include "recording_host.h"
#include "support/temp_dir.h"

namespace {

// Keeps only the code of each error, as no test here compares the sub-code.
class Errors final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(record->code);
    return false;
  }
  std::vector<int> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(codes, {});
  }
  std::mutex mutex;
  std::vector<int> codes;
};

// How often the idle work asked for a head cleaning, counted by the CTRL_HeadsCleaningEntry hook
// that the fixture installs.
int g_cleanings = 0;

class ThreadsTest : public ::testing::Test {
 protected:
  ThreadsTest() {
    ModelId = 1;
    for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{
             {"InkSupply.Recirculation.OnIdleDurationON", 2},
             {"InkSupply.Recirculation.OnIdleDurationOFF", 3},
             {"InkSupply.Recirculation.Enable", 0},
             {"InkSupply.Recirculation.OnIdleFreq", 10},
             {"InkSupply.Recirculation.OnIdleDuration", 60},
             {"InkSupply.OnIdleCleaning.Enable", 0},
             {"InkSupply.OnIdleCleaning.Freq", 5},
             {"InkSupply.Spitting.OnIdleEnable", 0},
             {"InkSupply.Spitting.OnIdleCount", 1},
             {"InkSupply.Spitting.OnIdleFreq", 30},
             {"HeadsLayout.NumberOfColors", 4},
             {"Settings.HeadsDriverTimeout", 1},
             {"Settings.EventLog.EnableLog", 1},
             {"Settings.EventLog.RemoteModeTimeout", 2}})
      parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&errors_);
    CtrlSimulation = true;  // the carriage counts as over the capping station
    Ctrl().RemoteMode = 0;
    Ctrl().CappingWatch = 0;
    Ctrl().StatusWord = 0;
    JobState = kJobIdle;
    // The supervision state outlives a test, so its flags are put back to rest here. FoldCount is
    // not among them, and the fold test compares it with its value at the start.
    SupervisionState& s = Supervision();
    s.CoversOpen = 0;
    s.RearProtection = 0;
    s.RecirculationActive = 0;
    s.SpittingActive = 0;
    s.RemoteIdleStamp = 0;
    Heads().state = -1;
    g_cleanings = 0;
    // Replaces the real cleaning with a counter, so no cleaning sequence runs during a tick.
    CTRL_HeadsCleaningEntry = [](int) { return ++g_cleanings; };
    ClearCalls();
  }
  ~ThreadsTest() override {
    CTRL_HeadsCleaningEntry = nullptr;
    // Has to come before errors_ is destroyed, because the registry holds a pointer to it.
    GetErrorRegistry().RemoveFilter(&errors_);
    CtrlSimulation = false;
    Ctrl().RemoteMode = 0;
    Ctrl().CappingWatch = 0;
    Heads().state = -1;
    JobState = kJobIdle;
    for (int i = 0; i < 8; ++i) Units().StatusImage[163 + i] = 0;
    Units().StatusImage[83] = 0;
    ModelId = 0;
  }
  // One timed-events period: 100 ms, then the tick.
  void Tick() {
    // Time passes before the tick, so a tick after AdvanceMs(n) sees n + 100 ms. The tests' waits
    // include this.
    clock_.AdvanceMs(100);
    CTRL_CheckTimedEventsTick(tick_++);
  }
  // Counts exact matches among the calls the host recorded. Nothing is removed by counting, so the
  // number covers the whole test since ClearCalls.
  int CountCalls(const std::string& call) {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock use_clock_{clock_};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  machine_testing::RecordingHost host_;
  Errors errors_;
  int tick_ = 0;
};

TEST_F(ThreadsTest, CappingWatchGivesUpAtTheThirtiethTick) {
  Ctrl().CappingWatch = 1;
  Ctrl().CappingOpenRequest = 0;
  // Without an answer from the sensor, 29 ticks stay silent and the 30th reports error 42 and ends
  // the watch.
  for (int i = 0; i < 29; ++i) CTRL_CheckPendingCommandsTick();
  EXPECT_TRUE(errors_.Take().empty());
  CTRL_CheckPendingCommandsTick();
  EXPECT_EQ(errors_.Take(), std::vector<int>{42});
  EXPECT_EQ(Ctrl().CappingWatch, 0);
  // A sensor that answers: the watch ends after the 500-ms settle, without error.
  Ctrl().CappingWatch = 1;
  Ctrl().CappingOpenRequest = 1;
  CTRL_CheckPendingCommandsTick();
  Units().StatusImage[34] = 1;
  // The settle time passes inside the tick itself. It runs on the fake clock, so the difference is
  // exactly 500 ms.
  const std::int64_t before = platform::MonotonicMs();
  CTRL_CheckPendingCommandsTick();
  EXPECT_EQ(platform::MonotonicMs() - before, 500);
  EXPECT_EQ(Ctrl().CappingWatch, 0);
  EXPECT_TRUE(errors_.Take().empty());
  Units().StatusImage[34] = 0;
}

TEST_F(ThreadsTest, RecirculationPulsesTwentyOnThirtyOneOff) {
  Supervision().RecirculationActive = 1;
  Ctrl().RemoteMode = 1;  // keeps the idle work from ending it
  std::string pattern;
  // At 100 ms a tick, 2 s on gives 20 ticks, and the 3 s off show as 31. Two full rounds make 2 x
  // 51 = 102 ticks.
  for (int i = 0; i < 102; ++i) {
    Supervision().RecirculationActive = 1;
    Tick();
    pattern += Supervision().RecirculationPump ? '1' : '0';
  }
  EXPECT_EQ(pattern, std::string(20, '1') + std::string(31, '0') + std::string(20, '1') +
                         std::string(31, '0'));
}

TEST_F(ThreadsTest, CoversInRemoteModeAndInStateOne) {
  app_.SetMachineState(3);
  Tick();
  Ctrl().RemoteMode = 1;
  Supervision().CoversOpen = 1;
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_EQ(Ctrl().StatusWord & 1u, 1u);
  EXPECT_TRUE(host_.TakePages().empty());
  // In state 1 the same change only rebuilds the page.
  app_.SetMachineState(1);
  Ctrl().RemoteMode = 1;
  // The covers were open, so 0 is a change again. The status bit follows it, but remote mode is
  // left alone in this state.
  Supervision().CoversOpen = 0;
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 1);
  EXPECT_EQ(Ctrl().StatusWord & 1u, 0u);
  EXPECT_EQ(host_.TakePages(), std::vector<std::string>{""}) << "the page shown again";
  // Fold during a job: once until the flag is cleared.
  JobState = kJobPrinting;
  CurrentJob().fold_handled = 0;
  const int folds = Supervision().FoldCount;
  Units().StatusImage[83] = 1;
  Tick();
  // The fold bit is still set in the second tick, so the count would rise by two if the job's
  // handled flag did not hold it back.
  Tick();
  EXPECT_EQ(Supervision().FoldCount, folds + 1);
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_NE(Ctrl().StatusWord & 4u, 0u);
}

TEST_F(ThreadsTest, RemoteModeTimesOutWithoutAJob) {
  Tick();
  Ctrl().RemoteMode = 1;
  const std::int64_t start = platform::Clock().Now().seconds;
  Supervision().RemoteIdleStamp = start;
  // The time-out parameter is 2, meaning minutes here. The ticks come 119.1 s and 120.2 s after
  // the stamp, on either side of 120 s.
  clock_.AdvanceMs(119000);
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 1);
  EXPECT_TRUE(host_.TakeEvents().empty());
  clock_.AdvanceMs(1000);
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_EQ(Supervision().RemoteIdleStamp, 0);
  // One operator event for the panel to record, before local mode clears the stamp.
  EXPECT_EQ(host_.TakeEvents(), (std::vector<std::pair<int, int>>{{33, 0}}));
  // Remote mode is on again but the stamp is 0, and without a stamp no idle time is measured.
  Ctrl().RemoteMode = 1;
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 1) << "the stamp is spent";
  EXPECT_TRUE(host_.TakeEvents().empty());

  // Without the event log no time-out.
  QELparm::Find("Settings.EventLog.EnableLog")->Set(0, false);
  // The old stamp is put back although it is long overdue, so only the disabled event log keeps
  // the time-out away.
  Supervision().RemoteIdleStamp = start;
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 1);
  EXPECT_TRUE(host_.TakeEvents().empty());
}

TEST_F(ThreadsTest, CountdownsAndStartupSignal) {
  Tick();
  SupervisionState& s = Supervision();
  CTRL_StartStartupSignal();
  // The countdowns are in ticks and run side by side: the head drivers go at tick 3, output 47
  // (pump 2) at tick 4 and the heaters at tick 5.
  s.HeadDriverCountdown = 3;
  s.HeadHeaterCountdown = 5;
  s.CappingPumpCountdown[2] = 4;
  CTRL_SetOutput(47, 1);
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(CountCalls("ZavHC_SetHeadDriverAndHeater(0,1)"), 1);
  EXPECT_EQ(CTRL_GetStatus(47), 1);
  Tick();
  EXPECT_EQ(CTRL_GetStatus(47), 0);
  Tick();
  EXPECT_EQ(CountCalls("HEAD_SetHeadTemperatures(0)"), 1);
  // With the five before, this makes twelve ticks, by which the startup signal has ended.
  for (int i = 0; i < 7; ++i) Tick();
  EXPECT_EQ(s.StartupSignal, 0);
  EXPECT_EQ(s.HeadDriverCountdown, 0);
}

TEST_F(ThreadsTest, IdleCleaningSkipsEmptyTanksAndRestartsItsInterval) {
  QELparm::Find("InkSupply.OnIdleCleaning.Enable")->Set(1, false);
  // The fixture does not restore this hook, so the test saves it and puts it back at the end.
  const auto installed = CTRL_InstalledInks;
  // Four installed inks, one for each of the four tank bits set below, so that every installed
  // tank counts as empty.
  CTRL_InstalledInks = [] { return std::uint8_t{0x0F}; };
  Tick();
  for (int i = 0; i < 4; ++i) Units().StatusImage[163 + i] = 1;
  // The interval of 5 minutes is over, but with all tanks empty the cleaning is skipped.
  clock_.AdvanceMs(5 * 60 * 1000);
  Tick();
  EXPECT_EQ(g_cleanings, 0);
  // The interval started again: not before another five minutes.
  for (int i = 0; i < 4; ++i) Units().StatusImage[163 + i] = 0;
  // Counted from the skipped cleaning, the next ticks come after about 4 and 5 minutes, and only
  // the second may clean.
  clock_.AdvanceMs(4 * 60 * 1000);
  Tick();
  EXPECT_EQ(g_cleanings, 0);
  clock_.AdvanceMs(60 * 1000);
  Tick();
  EXPECT_EQ(g_cleanings, 1);
  CTRL_InstalledInks = installed;
}

TEST_F(ThreadsTest, SpittingOnIdleStartsAndEnds) {
  QELparm::Find("InkSupply.Spitting.OnIdleEnable")->Set(1, false);
  Heads().state = 3;
  Tick();
  // The first tick starts the idle time; this jump takes it past the 30 s set for OnIdleFreq.
  clock_.AdvanceMs(30000);
  Tick();
  EXPECT_EQ(Supervision().SpittingActive, 1);
  EXPECT_EQ(CountCalls("ZavHC_Spit(2,0)"), 1);
  Tick();  // the controllers report it done
  EXPECT_EQ(Supervision().SpittingActive, 0);
  EXPECT_EQ(CountCalls("ZavHC_SetHeadDriverAndHeater(0,0)"), 1);
  EXPECT_EQ(CountCalls("ZavHC_Spit(4,0)"), 0);
}

}  // namespace

// The supervision threads' ticks stepped by hand on a fake clock (the machine control is not
// started, so no thread ticks beside the test).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_events.h"
#include "app/core/plx_startup.h"
#include "app/plx_app.h"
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
#include "print/waveform.h"
#include "support/temp_dir.h"
#include "ui/plx_panel.h"

namespace {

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
    SupervisionState& s = Supervision();
    s.CoversOpen = 0;
    s.RearProtection = 0;
    s.RecirculationActive = 0;
    s.SpittingActive = 0;
    s.RemoteIdleStamp = 0;
    Heads().state = -1;
    g_cleanings = 0;
    CTRL_HeadsCleaningEntry = [](int) { return ++g_cleanings; };
    ClearCalls();
  }
  ~ThreadsTest() override {
    CTRL_HeadsCleaningEntry = nullptr;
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
    clock_.AdvanceMs(100);
    CTRL_CheckTimedEventsTick(tick_++);
  }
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
  PlxApp app_;
  Errors errors_;
  int tick_ = 0;
};

TEST_F(ThreadsTest, CappingWatchGivesUpAtTheThirtiethTick) {
  Ctrl().CappingWatch = 1;
  Ctrl().CappingOpenRequest = 0;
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
  // In state 1 the same change only rebuilds the page.
  app_.SetMachineState(1);
  Ctrl().RemoteMode = 1;
  Supervision().CoversOpen = 0;
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 1);
  EXPECT_EQ(Ctrl().StatusWord & 1u, 0u);
  // Fold during a job: once until the flag is cleared.
  JobState = kJobPrinting;
  CurrentJob().fold_handled = 0;
  const int folds = Supervision().FoldCount;
  Units().StatusImage[83] = 1;
  Tick();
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
  clock_.AdvanceMs(119000);
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 1);
  EXPECT_TRUE(app_.ReadEventLog().empty());
  clock_.AdvanceMs(1000);
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_EQ(Supervision().RemoteIdleStamp, 0);
  // One event, timed from the remote-mode start, as long as the time-out.
  const std::vector<OperatorEventRecord> log = app_.ReadEventLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, kEventRemoteModeTimeout);
  EXPECT_EQ(log[0].description, "Remote mode timeout");
  EXPECT_EQ(log[0].time, static_cast<std::int32_t>(start));
  EXPECT_EQ(log[0].duration, 120);
  EXPECT_TRUE(log[0].notes.empty());
  Ctrl().RemoteMode = 1;
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 1) << "the stamp is spent";

  // Without the event log neither the time-out nor its event.
  QELparm::Find("Settings.EventLog.EnableLog")->Set(0, false);
  Supervision().RemoteIdleStamp = start;
  Tick();
  EXPECT_EQ(Ctrl().RemoteMode, 1);
  EXPECT_EQ(PlxPanel::RecordOperatorEvent(33, 0), true);
  EXPECT_EQ(app_.ReadEventLog().size(), 1u);
}

TEST_F(ThreadsTest, InkLevelEventsNameTheirRowAndColour) {
  const std::string colour = print::InkColourName(app_.InkSet().colour_indices[1]);
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(38, 1));
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(39, 1));
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(39, 8));  // no such row: nothing written
  const std::vector<OperatorEventRecord> log = app_.ReadEventLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, kEventInkLow);
  EXPECT_EQ(log[0].description, "Ink low");
  EXPECT_EQ(log[1].code, kEventInkEnd);
  EXPECT_EQ(log[1].description, "Ink end");
  for (const OperatorEventRecord& r : log) {
    EXPECT_EQ(r.notes, "Color 2 (" + colour + ")");
    EXPECT_EQ(r.duration, 0);
    EXPECT_EQ(r.time, static_cast<std::int32_t>(platform::Clock().Now().seconds));
  }
  QELparm::Find("Settings.EventLog.EnableLog")->Set(0, false);
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(38, 0));
  EXPECT_EQ(app_.ReadEventLog().size(), 2u);
}

TEST_F(ThreadsTest, CountdownsAndStartupSignal) {
  Tick();
  SupervisionState& s = Supervision();
  CTRL_StartStartupSignal();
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
  for (int i = 0; i < 7; ++i) Tick();
  EXPECT_EQ(s.StartupSignal, 0);
  EXPECT_EQ(s.HeadDriverCountdown, 0);
}

TEST_F(ThreadsTest, IdleCleaningSkipsEmptyTanksAndRestartsItsInterval) {
  QELparm::Find("InkSupply.OnIdleCleaning.Enable")->Set(1, false);
  const auto installed = CTRL_InstalledInks;
  CTRL_InstalledInks = [] { return std::uint8_t{0x0F}; };
  Tick();
  for (int i = 0; i < 4; ++i) Units().StatusImage[163 + i] = 1;
  clock_.AdvanceMs(5 * 60 * 1000);
  Tick();
  EXPECT_EQ(g_cleanings, 0);
  // The interval started again: not before another five minutes.
  for (int i = 0; i < 4; ++i) Units().StatusImage[163 + i] = 0;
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

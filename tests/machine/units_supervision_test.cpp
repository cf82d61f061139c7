// The supervision tasks stepped cycle by cycle on a fake clock, with simulated boards stepped
// by hand in between (no loop thread runs).

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine_sim/recording_factory.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace {

using machine_sim::SimBoard;

// Collects each reported error as a (code, sub1) pair, so a test can compare the exact list of
// errors a cycle raised.
class Errors final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.emplace_back(record->code, record->sub1);
    return false;
  }
  // Hands over the list and leaves it empty in one locked step. Each call therefore covers only
  // the errors since the previous one, which is how the tests tell "once" from "again".
  std::vector<std::pair<int, int>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(codes, {});
  }
  std::mutex mutex;
  std::vector<std::pair<int, int>> codes;
};

// The dryer kind the fixture's CTRL_DryerKind hook returns. The hook is a plain function pointer,
// so its lambda can capture nothing and has to read a global.
int g_dryer_kind = 0;

class SupervisionTest : public ::testing::Test {
 protected:
  SupervisionTest() {
    ModelId = 12;
    // The two time-outs start at 0. A test that needs one sets it and then calls
    // CTRL_RefreshTaskSettings before the next cycle.
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, double>>{{"Settings.Belt.WasherTimeout", 0},
                                                     {"Settings.Belt.StaticBarsTimeout", 0},
                                                     {"Status.ElectrostaticBars.Enable", 1},
                                                     {"Status.ElectrostaticBars.Power", 50},
                                                     {"Status.ElectrostaticBars.Discharge", 1},
                                                     {"Motion.Carriage.CappingPositionZ", 1000},
                                                     {"Motion.Belt.MaxSpeedRange", 200}})
      parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&errors_);
    CTRL_ResetTaskState();
    saved_kind_ = CTRL_DryerKind;
    CTRL_DryerKind = [] { return g_dryer_kind; };
    Ctrl().StatusWord = 0;
    Ctrl().RemoteMode = 1;
    JobState = kJobIdle;
    // The window queue outlives a single test, so commands left from earlier are thrown away
    // before the test counts its own.
    Drain();
  }
  // Puts the shared machine state back, since Units(), Ctrl(), JobState and the hook outlive the
  // fixture.
  ~SupervisionTest() override {
    CTRL_DryerKind = saved_kind_;
    for (SafetyInput& row : Units().SafetyInputs) row.number = 0;
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    // The registry was given a pointer to the member errors_, so the filter has to be taken out
    // before that member is destroyed.
    GetErrorRegistry().RemoveFilter(&errors_);
    Ctrl().RemoteMode = 0;
    Ctrl().StatusWord = 0;
    JobState = kJobIdle;
    CTRL_ResetTaskState();
    Drain();
    ModelId = 0;
  }
  // The panel commands posted since the last call.
  static std::vector<std::pair<int, int>> Drain() {
    std::vector<std::pair<int, int>> commands;
    // Reads until the queue is empty. Messages of other kinds are dropped, not put back.
    while (auto msg = platform::MainWindowQueue().Get(0))
      if (msg->message == kWmPanelCommand)
        commands.emplace_back(static_cast<int>(msg->wparam), static_cast<int>(msg->lparam));
    return commands;
  }
  // Creates a simulated board and adds it to the plotter's devices. The fixture never deletes it;
  // the destructor calls CTRL_ReleaseDevices. The caller still has to assign the result to the
  // slot the task looks at, such as XAxisDevice.
  SimBoard* Board(const char* name) {
    auto* b = new SimBoard({"SIM", name, 1, "", ""}, FieldBusManager::Instance());
    Plotter().AddDevice(b);
    return b;
  }
  // One cycle: the boards, then the task, then 1 ms.
  void Cycle(void (*task)(void*), std::initializer_list<SimBoard*> boards = {}) {
    // Boards run first, so the task sees their newest state in the same cycle. A board left out of
    // the list stands still in time, which shows what the task does on its own.
    for (SimBoard* b : boards) b->Execute();
    task(nullptr);
    // Time moves after the task, so a stamp taken in one cycle is already 1 ms old in the next.
    // The waits in the tests allow for this.
    clock_.AdvanceMs(1);
  }

  // The order of the members matters: the clock and the registry come before the scoped objects
  // that install them, and the parameters are destroyed before the registry.
  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock use_clock_{clock_};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  Errors errors_;
  int (*saved_kind_)() = nullptr;
};

// Fills the safety table from the first row, numbered from 1, with every input closed (1). In
// these tests kind 1 is a cover and kind 2 an emergency stop. One row beyond the given ones is
// written too, so the table needs room for it.
void FillSafety(std::initializer_list<std::pair<int, const char*>> rows) {
  int i = 0;
  for (const auto& [kind, text] : rows) {
    SafetyInput& row = Units().SafetyInputs[i];
    row.number = static_cast<std::uint8_t>(i + 1);
    row.kind = static_cast<std::uint8_t>(kind);
    row.text = text;
    row.input = 1;
    row.delayed.onDelay = 3000;
    ++i;
  }
  // Number 0 marks the row after the last one in use. FillSafety({}) puts it into the first row,
  // which gives an empty table.
  Units().SafetyInputs[i].number = 0;
}

TEST_F(SupervisionTest, CoversFirstOpenEntryWinsAndEntersLocalMode) {
  FillSafety({{1, "Front cover"}, {1, "Rear cover"}, {2, "Emergency stop"}});
  UnitsRecord& u = Units();
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(Ctrl().StatusWord & 3u, 0u);
  EXPECT_TRUE(Drain().empty());
  // Both inputs open within one cycle. The table order decides, not the order of these lines: row
  // 1, the cover, is reported before row 2, the stop.
  u.SafetyInputs[2].input = 0;
  u.SafetyInputs[1].input = 0;
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(Ctrl().StatusWord & 3u, 1u) << "the cover comes first";
  EXPECT_STREQ(u.CoverText.load(), "Rear cover");
  EXPECT_EQ(u.StatusImage[61], 1);
  EXPECT_EQ(u.StatusImage[97], 0);
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_EQ(Drain(), (std::vector<std::pair<int, int>>{{105, 0}}));
  // No change, no second reaction.
  Ctrl().RemoteMode = 1;
  // Remote mode was switched back on by hand with the cover still open. A task that reacted to the
  // state and not to its change would clear it again here.
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(Ctrl().RemoteMode, 1);
  // The cover closes: the stop behind it shows.
  u.SafetyInputs[1].input = 1;
  // Going from cover (1) to stop (2) is a change, so the task leaves remote mode a second time.
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(Ctrl().StatusWord & 3u, 2u);
  EXPECT_STREQ(u.StopText.load(), "Emergency stop");
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  // The delayed flags follow their inputs.
  EXPECT_EQ(u.SafetyInputs[0].delayed.input, 1);
  EXPECT_EQ(u.SafetyInputs[2].delayed.input, 0);

  // Every input open under "-debug_auto": nothing reports.
  Ctrl().StatusWord = 0;
  app_.debugAutomation = true;
  for (int i = 0; i < 3; ++i) u.SafetyInputs[i].input = 0;
  Ctrl().RemoteMode = 1;
  Cycle(CTRL_CoversTask);
  app_.debugAutomation = false;
  EXPECT_EQ(Ctrl().StatusWord & 3u, 0u);
  EXPECT_EQ(Ctrl().RemoteMode, 1);
  EXPECT_EQ(u.StatusImage[61], 0);
}

TEST_F(SupervisionTest, CoversPauseRequestFailuresAndLampBlink) {
  FillSafety({});
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  // The request stays at 1 for both cycles, so a second command would mean that the level was
  // counted and not the edge.
  m.Safety.pause_request = 1;
  Cycle(CTRL_CoversTask);
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(Drain(), (std::vector<std::pair<int, int>>{{9, 1}})) << "once per rising edge";
  // Bit 6 of a unit's status is what raises the failure here. The same bit in unit 6 must leave it
  // at 0.
  m.ExternalUnitRecords[4].status = 1u << 6;
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(u.ExternalUnitFailure, 1);
  m.ExternalUnitRecords[4].status = 0;
  m.ExternalUnitRecords[6].status = 1u << 6;  // units 6 and 7 do not count
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(u.ExternalUnitFailure, 0);
  m.ExternalUnitRecords[6].status = 0;

  app_.SetLogin("service", 4, false, 0);
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(m.Safety.service_mode_lamp, 1);
  u.ServiceModeBlink = 1;
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(m.Safety.service_mode_lamp, 0);
  // With the flag first seen at time T, the next two cycles run at T+499 and T+501, one on each
  // side of a 500 ms blink.
  clock_.AdvanceMs(498);  // the cycle itself took 1 ms
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(u.ServiceModeBlink, 1);
  clock_.AdvanceMs(1);
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(u.ServiceModeBlink, 0);
  // The lamp is checked one cycle after the flag has dropped to 0.
  Cycle(CTRL_CoversTask);
  EXPECT_EQ(m.Safety.service_mode_lamp, 1);
  app_.Logout();
}

TEST_F(SupervisionTest, FoldHaltsAlwaysAndReportsOncePerLatch) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  SimBoard* x = Board("X");
  m.XAxisDevice = x;
  // The move never ends by itself, so only a halt can stop it.
  x->motion_cycles = SimBoard::kNever;
  // No reading yet: nothing at all.
  u.StatusImage[84] = 1;
  Cycle(CTRL_FoldTask);
  EXPECT_EQ(x->Axis(0)->halt, 0);
  // Until now the raw reading was 0 and the sensor bit 84 had no effect. With a reading present
  // the same bit latches the fold in 83.
  m.FoldAbortInput.raw = 100;
  Cycle(CTRL_FoldTask);
  EXPECT_EQ(u.StatusImage[83], 1);
  EXPECT_EQ(x->Axis(0)->halt, 1) << "halted although still";
  EXPECT_TRUE(errors_.Take().empty());
  x->Move(0, 0, 5000, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  // X is not stepped, so its move stays under way for three cycles, yet the error may come only
  // once. While X stood still there was a halt but no error.
  for (int i = 0; i < 3; ++i) Cycle(CTRL_FoldTask);
  EXPECT_EQ(errors_.Take(), (std::vector<std::pair<int, int>>{{71, 2}}));
  EXPECT_EQ(x->Axis(0)->halt, 1);
  u.StatusImage[84] = 0;
  u.StatusImage[86] = 0;
  Cycle(CTRL_FoldTask);
  EXPECT_EQ(u.StatusImage[83], 0);
  EXPECT_EQ(x->Axis(0)->halt, 1) << "held until X stands";
  // The board ends the halted move; the halt is let go, so the next move runs.
  Cycle(CTRL_FoldTask, {x});
  EXPECT_FALSE(x->IsBusy(0));
  EXPECT_EQ(x->Axis(0)->halt, 0);
  x->Move(0, 0, 5000, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  Cycle(CTRL_FoldTask, {x});
  EXPECT_TRUE(x->IsBusy(0)) << "a later move is not stopped";
  u.StatusImage[84] = 1;
  Cycle(CTRL_FoldTask);
  EXPECT_EQ(errors_.Take(), (std::vector<std::pair<int, int>>{{71, 2}})) << "a new latch";
  u.StatusImage[84] = 0;
}

TEST_F(SupervisionTest, ZDurabilityCyclesMeasuresAndTimesOut) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  SimBoard* z = Board("Z");
  m.ZAxisDevice = z;
  u.ZDurabilityRun = 1;
  u.ZDurabilityCount = 9999;
  u.ZDurabilityFault = 0;
  z->motion_cycles = 3;
  // The board runs before the task, so this cycle only starts the move to 3000. The count wraps to
  // 0 in the same cycle.
  Cycle(CTRL_ZDurabilityTask, {z});
  EXPECT_EQ(u.ZDurabilityCount, 0) << "9999 -> 0";
  EXPECT_EQ(z->Axis(0)->move_target, 3000);
  u.ZDurabilityRun = 0;  // the running round completes
  // Five cycles are enough for a move of three board cycles to end and for the task to notice it.
  for (int i = 0; i < 5; ++i) Cycle(CTRL_ZDurabilityTask, {z});
  EXPECT_EQ(z->Axis(0)->actual_value, 3000);
  z->Axis(0)->actual_value = 2940;  // 60 counts short when measured
  // The position is measured only after a pause, which this jump covers. The error is 3000 - 2940
  // = 60, enough to set the fault, and the return move to 0 starts all the same.
  clock_.AdvanceMs(300);
  Cycle(CTRL_ZDurabilityTask, {z});
  EXPECT_EQ(u.ZDurabilityError, 60);
  EXPECT_EQ(u.ZDurabilityFault, 1);
  EXPECT_EQ(z->Axis(0)->move_target, 0);
  for (int i = 0; i < 5; ++i) Cycle(CTRL_ZDurabilityTask, {z});
  clock_.AdvanceMs(300);
  Cycle(CTRL_ZDurabilityTask, {z});
  EXPECT_EQ(u.ZDurabilityError, 0);
  // One more cycle gives a third move the chance to start. The count stays at 2, out and back.
  Cycle(CTRL_ZDurabilityTask, {z});
  EXPECT_EQ(z->moves_counted, 2) << "stopped with the run flag";

  // A move that never ends: 75/1 after 30 s.
  z->motion_cycles = SimBoard::kNever;
  u.ZDurabilityRun = 1;
  Cycle(CTRL_ZDurabilityTask, {z});
  u.ZDurabilityRun = 0;
  // The move started at T, so the two checks run at T+29991 and T+30012, just before and just
  // after 30 s.
  clock_.AdvanceMs(29990);
  Cycle(CTRL_ZDurabilityTask, {z});
  EXPECT_TRUE(errors_.Take().empty());
  clock_.AdvanceMs(20);
  Cycle(CTRL_ZDurabilityTask, {z});
  EXPECT_EQ(errors_.Take(), (std::vector<std::pair<int, int>>{{75, 1}}));
}

TEST_F(SupervisionTest, WasherParksAfterItsIdleTimeAndTimesRuns) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  SimBoard* washer = Board("Washer");
  SimBoard* y = Board("Y");
  m.WasherDevice = washer;
  m.YAxisDevice = y;
  u.WasherInstalled = 1;
  // Away from position 0, so a parking move would have somewhere to go and would show in
  // moves_counted.
  washer->Axis(0)->actual_value = 1;
  // Timeout 0: never parked.
  for (int i = 0; i < 100; ++i) Cycle(CTRL_WasherTimeoutTask, {washer});
  clock_.AdvanceMs(100000);
  Cycle(CTRL_WasherTimeoutTask, {washer});
  EXPECT_EQ(washer->moves_counted, 0);
  QELparm::Find("Settings.Belt.WasherTimeout")->Set(2, false);
  CTRL_RefreshTaskSettings();
  Cycle(CTRL_WasherTimeoutTask, {washer});
  clock_.AdvanceMs(1500);
  JobState = kJobPrinting;  // a job restarts the time
  Cycle(CTRL_WasherTimeoutTask, {washer});
  JobState = kJobIdle;
  Cycle(CTRL_WasherTimeoutTask, {washer});
  // The next cycles come about 1.9 s and 2.1 s after the job, around the 2 s time-out. Had the
  // 1500 ms before the job counted, 1500 + 1900 would already have parked the washer.
  clock_.AdvanceMs(1900);
  Cycle(CTRL_WasherTimeoutTask, {washer});
  EXPECT_FALSE(washer->IsBusy(0));
  clock_.AdvanceMs(200);
  Cycle(CTRL_WasherTimeoutTask, {washer});
  EXPECT_TRUE(washer->IsMoving(0));
  EXPECT_EQ(washer->Axis(0)->move_target, 0);

  u.WasherRunTime = 1000;
  Cycle(CTRL_WasherTimeoutTask);
  EXPECT_EQ(u.WasherTimedRun, 1);
  // The run starts at T and is checked at T+991 and T+1002, around its 1000 ms. At the end the
  // requested time is cleared too, so the run does not repeat.
  clock_.AdvanceMs(990);
  Cycle(CTRL_WasherTimeoutTask);
  EXPECT_EQ(u.WasherTimedRun, 1);
  clock_.AdvanceMs(10);
  Cycle(CTRL_WasherTimeoutTask);
  EXPECT_EQ(u.WasherTimedRun, 0);
  EXPECT_EQ(u.WasherRunTime, 0);

  // The Y cooler: only while Y moves.
  u.YCoolerOverload = 1;
  Cycle(CTRL_WasherTimeoutTask);
  EXPECT_TRUE(errors_.Take().empty());
  y->motion_cycles = SimBoard::kNever;
  y->Move(0, 0, 100, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  Cycle(CTRL_WasherTimeoutTask);
  EXPECT_EQ(errors_.Take(), (std::vector<std::pair<int, int>>{{74, 0}}));
  EXPECT_EQ(y->Axis(0)->halt, 1);
  u.YCoolerOverload = 0;
  // Y is stepped first and ends its halted move, so the task finds it standing and lets go of the
  // halt in the same cycle.
  Cycle(CTRL_WasherTimeoutTask, {y});
  EXPECT_FALSE(y->IsBusy(0));
  EXPECT_EQ(y->Axis(0)->halt, 0) << "let go once Y stands";
}

TEST_F(SupervisionTest, MediaEndAfterTwoSecondsInRemoteMode) {
  UnitsRecord& u = Units();
  CurrentJob().media_end = 0;
  JobState = kJobPrinting;
  u.StatusImage[92] = 1;
  // The job has to see media before a loss can count, as the last part of this test shows.
  Cycle(CTRL_MediaDetectTask);
  Cycle(CTRL_MediaDetectTask);
  u.StatusImage[92] = 0;
  Cycle(CTRL_MediaDetectTask);
  clock_.AdvanceMs(1500);
  u.StatusImage[92] = 1;  // back: counting starts again
  Cycle(CTRL_MediaDetectTask);
  u.StatusImage[92] = 0;
  Cycle(CTRL_MediaDetectTask);
  // Media was lost again at T, so the checks run at T+1991 and T+2002. If the first gap of 1500 ms
  // were added, the first check would already report the end.
  clock_.AdvanceMs(1990);
  Cycle(CTRL_MediaDetectTask);
  EXPECT_EQ(CurrentJob().media_end, 0);
  clock_.AdvanceMs(10);
  Cycle(CTRL_MediaDetectTask);
  EXPECT_EQ(CurrentJob().media_end, 1);
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  // Disabled until the job ends; a job that starts without media never checks.
  u.StatusImage[92] = 1;
  Ctrl().RemoteMode = 1;
  Cycle(CTRL_MediaDetectTask);
  JobState = kJobIdle;
  // A cycle without a job arms the check again, so it is the missing media and not the earlier
  // switch-off that keeps the next job quiet.
  Cycle(CTRL_MediaDetectTask);
  JobState = kJobPrinting;
  u.StatusImage[92] = 0;
  CurrentJob().media_end = 0;
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(3000);
    Cycle(CTRL_MediaDetectTask);
  }
  EXPECT_EQ(CurrentJob().media_end, 0);
}

TEST_F(SupervisionTest, StaticBarsSwitchOffAfterTheIdleTime) {
  UnitsRecord& u = Units();
  Cycle(CTRL_StaticBarsTask);
  EXPECT_EQ(u.EsbEnable, 1);
  EXPECT_EQ(u.EsbDischargeEnable, 1);
  // Power 50 times a gain of 20.47 is 1023.5, and the raw output is expected as 1023.
  u.EsbPowerOut.gain = 2047.0 / 100.0;
  Cycle(CTRL_StaticBarsTask);
  EXPECT_EQ(u.EsbPowerOut.raw, 1023);
  QELparm::Find("Settings.Belt.StaticBarsTimeout")->Set(5, false);
  CTRL_RefreshTaskSettings();
  Cycle(CTRL_StaticBarsTask);
  // The two checks fall just under and just over the 5 s of idle time.
  clock_.AdvanceMs(4990);
  Cycle(CTRL_StaticBarsTask);
  EXPECT_EQ(u.EsbEnable, 1);
  clock_.AdvanceMs(20);
  Cycle(CTRL_StaticBarsTask);
  EXPECT_EQ(u.EsbEnable, 0);
  EXPECT_EQ(u.EsbDischargeEnable, 0);
  // Feeding counts as use, so the bars come back on in the very next cycle.
  Plotter().MediaFeeding.value = 1;
  Cycle(CTRL_StaticBarsTask);
  EXPECT_EQ(u.EsbEnable, 1);
  Plotter().MediaFeeding.value = 0;
}

TEST_F(SupervisionTest, MediaMotionAndDryerLinks) {
  PLOTTER& m = Plotter();
  SimBoard* y = Board("Y");
  m.YAxisDevice = y;
  Units().MediaSpeedFactor = 0.001;
  // 400 times the factor 0.001 gives the 0.4 expected as feeding speed.
  y->Axis(0)->actual_velocity = 400;
  Cycle(CTRL_MediaMotionTask);
  clock_.AdvanceMs(5);
  Cycle(CTRL_MediaMotionTask);
  EXPECT_FLOAT_EQ(app_.mediaFeedingSpeed.value.load(), 0.4f);
  EXPECT_DOUBLE_EQ(app_.mediaFeedForward.value.load(), 200.0);
  EXPECT_EQ(m.MediaIsMoving.value.load(), 0) << "no safety controller";

  // Kind 7: speeds and bits to the PLC, the dryer's status byte into the status word.
  g_dryer_kind = 7;
  CTRL_RefreshTaskSettings();
  m.PlcOutputs.analog[0].gain = 1.0;
  JobState = kJobPrinting;
  m.ExternalUnitRecords[2].status = 1u << 6;
  Cycle(CTRL_DryerLinkTask);
  EXPECT_EQ(m.PlcOutputs.analog[0].raw, 480);  // 0.4 m/s x 60 x 1000 / 50
  EXPECT_EQ(m.PlcOutputs.bits[0], 1);
  EXPECT_EQ(m.PlcOutputs.bits[1], 0);
  EXPECT_EQ(m.PlcOutputs.bits[2], 1);
  EXPECT_EQ(Ctrl().StatusWord & ((1u << 14) | (1u << 15)), (1u << 14) | (1u << 15));
  // Bit 6 of the dryer's status had set bits 14 and 15 of the status word; bit 5 alone clears
  // both. The negative velocity turns PLC bit 1 on.
  m.ExternalUnitRecords[2].status = 1u << 5;
  y->Axis(0)->actual_velocity = -400;
  Cycle(CTRL_DryerLinkTask);
  EXPECT_EQ(Ctrl().StatusWord & ((1u << 14) | (1u << 15)), 0u);
  EXPECT_EQ(m.PlcOutputs.bits[1], 1);

  // Kind 6: a fault entering, once.
  g_dryer_kind = 6;
  CTRL_RefreshTaskSettings();
  m.DryerFault.value = true;
  m.DryerMaxDiamReached.value = true;
  // The fault stays on for two cycles, but only its arrival posts a command and leaves remote
  // mode.
  Cycle(CTRL_DryerLinkTask);
  Cycle(CTRL_DryerLinkTask);
  EXPECT_EQ(Drain(), (std::vector<std::pair<int, int>>{{105, 0}}));
  EXPECT_NE(Ctrl().StatusWord & (1u << 11), 0u);
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  // The plotter record is shared and the fixture does not reset these fields, so the test does it.
  m.DryerFault.value = false;
  m.DryerMaxDiamReached.value = false;
  m.ExternalUnitRecords[2].status = 0;
}

}  // namespace

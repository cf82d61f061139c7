// A RIP job printed on the whole simulated model-12 machine: DataPort, the job engine and
// head-controller stand-ins feed the printer-control thread, which drives the machine through the
// program's own adapter and motion plan, the real builder, drivers and loop, after the machine's
// initialisation and in remote mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "app/plx_print_control_link.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/model12_builder.h"
#include "machine/model12_record.h"
#include "machine/sim_machine_e2e.h"
#include "machine/units/ext_rolls.h"
#include "machine_sim/model12_machine.h"
#include "print/job_record.h"
#include "print/print_control.h"
#include "print/print_path.h"
#include "print/rip_job_road.h"
#include "support/wait_until.h"
#include "ui/plx_panel_commands.h"

namespace {

using testing_support::WaitUntil;
const std::vector<machine_testing::Raised> kNoError;

class Model12RipJobE2E : public machine_e2e::SimMachineE2ETest {
 protected:
  ~Model12RipJobE2E() override {
    if (machine_) {
      Machine().Keypad().Release(12, 1);
      Machine().Keypad().Release(4, 1);
    }
    print::ClearJobRecord();
    ::Heads().state.store(head_state_);
    PressureRollAppliedMode = 0;
    JobState = kJobIdle;
  }

  // The machine started, initialised and in remote mode; the heads simulated.
  void StartInitialised(const std::map<std::string, double>& extra = {}) {
    // The pressure roll's unnamed enabling parameter, off until the test enables it.
    parms_.push_back(std::make_unique<QELparm>("Status.PressureRoll", 0, 0, 1,
                                               static_cast<double*>(nullptr), 50, "%.0lf"));
    std::map<std::string, double> overrides{
        {"NVram.ExtUnwinderRollDirection", 1},
        {"NVram.ExtWinderRollDirection", -1},
        {"Status.Washer", 0},
        {"Motion.Carriage.PrintingPosition", 100},
        {"Motion.Carriage.Width", 10},
        {"Motion.Carriage.ReturnSpeed", 50},
        {"Motion.Carriage.AccelerationRamp", 1},
        {"Motion.Carriage.DecelerationRamp", 1},
        {"Settings.Carriage.SpeedLimit", 100},
        {"Motion.Belt.MaxSpeed", 80},
        {"Motion.Belt.AccelerationLimiter", 100},
        {"Settings.Belt.PressureRollTimeout", 2},
        {"Options.WasherMovingBlade", 1},
        {"Settings.Washer.BladeCleaningFrequency", 0}};
    for (const auto& [name, value] : extra) overrides[name] = value;
    Start({.model = 12}, CTRL_BuildModel12Machine, overrides);
    while (platform::MainWindowQueue().Get(0)) {
    }
    ASSERT_TRUE(CTRL_StartInitSequence());
    ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
    ASSERT_EQ(app_.MachineState(), 3) << testing::PrintToString(filter_.TakeRaised()) << ShowLog();
    CTRL_EnterRemoteMode();
    ASSERT_TRUE(WaitUntil([] { return Ctrl().RemoteMode.load() == 1; }));
    ASSERT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();
    head_state_ = ::Heads().state.exchange(9);
  }
  std::string ShowLog() const { return machine_e2e::MachineLog(log_); }
  // The pressure roll enabled in mode 2 goes down, and up again once idle for its time-out; then
  // the time-out is made long enough that it stays where the test puts it.
  void LiftThePressureRollInModeTwo() {
    PressureRollAppliedMode = 2;
    parms[50].Set(1, false);
    {
      machine_testing::FastForward ff(10);
      ASSERT_TRUE(WaitUntil([] { return Plotter().Introduction.PressureRollLifted == 1; }, 120000))
          << ShowLog();
      ASSERT_TRUE(WaitUntil([] { return CTRL_GetStatus(96) == 0; }, 120000)) << ShowLog();
    }
    QELparm::Find("Settings.Belt.PressureRollTimeout")->Set(600, false);
  }
  machine_sim::Model12Machine& Machine() {
    return static_cast<machine_sim::Model12Machine&>(*machine_);
  }

  automation_test::LogCapture log_;
  std::int32_t head_state_ = ::Heads().state.load();
};

// 200 lines in 2 passes: 11 swathes.
rip::JobSpec TwoPassJob() {
  rip::JobSpec spec;
  spec.width = 300;
  spec.height = 200;
  spec.passes = 2;
  spec.direction = 1;
  spec.drops_per_dot = 7;
  spec.colors = 4;
  return spec;
}
constexpr int kSwathes = 11;
constexpr int kBladeRotation = 5;  // the washer control's output

// The belt speed of each feed the drive was told, in the order of the feeds.
std::vector<int> FeedSpeeds(const automation_test::LogCapture& log) {
  std::vector<int> speeds;
  for (const std::string& line : log.Lines())
    if (const auto at = line.find("Rel Move to Pos="); at != std::string::npos)
      if (const auto speed = line.find("Speed=", at); speed != std::string::npos)
        speeds.push_back(std::atoi(line.c_str() + speed + 6));
  return speeds;
}

// The job prints to its end: the carriage makes its passes and parks, the belt feeds, no machine
// error. With the keypad's "Unwinder Feed" and "Unwinder Rev" keys held the first pass feeds at a
// quarter of the belt speed; the external unwinder's speed control is started at the job's start
// and updated at the feeds (its roll direction learned); the pressure roll, lifted after its idle
// time-out, is lowered by the job's start, which goes on once it is down; a blade cleaning asked
// for runs once.
TEST_F(Model12RipJobE2E, ARipJobPrintsToItsEnd) {
  StartInitialised();
  Model12Record& keys = Model12();
  Machine().Keypad().Press(12, 1);
  Machine().Keypad().Press(4, 1);
  ASSERT_TRUE(WaitUntil([&] { return keys.UnwinderFeedKey == 1 && keys.UnwinderRevKey == 1; }));
  ExtRollUnit& unwinder = ExtRolls().unit[kExtUnwinderSide];
  ASSERT_EQ(unwinder.kind, 2);
  // The job must lower the pressure roll, lifted after its idle time-out.
  ASSERT_NO_FATAL_FAILURE(LiftThePressureRollInModeTwo());
  // The moving blade, brought up once after the start, is asked for a cleaning.
  PLOTTER& m = Plotter();
  ASSERT_NE(m.WasherDevice, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    return Machine().WasherOutputRises(kBladeRotation) >= 1 && !m.WasherDevice->IsMoving(3);
  })) << ShowLog();
  const int blade_turns = Machine().WasherOutputRises(kBladeRotation);
  m.BladeCleaningRequest = 1;
  // The process-wide record may hold a job's before.
  unwinder.printPid.Enable(false);
  unwinder.printPid.last_step_time = 0;
  std::unique_ptr<print::PrintControlMachine> link = MakeControlLink(false);
  std::unique_ptr<print::PlanMachine> plan = MakePlanLink();
  print::PrintJobControl control(*link, plan.get());
  const std::int32_t y_before = CTRL_GetStatus(5);
  const std::int32_t x_capping = CTRL_GetStatus(19);
  {
    print_test::RipJobRoad road(control, 2540);
    auto printed = std::async(std::launch::async, [&] { return road.Print(TwoPassJob()); });
    // The carriage leaves the capping for the printing area (100 mm on).
    EXPECT_TRUE(WaitUntil([&] { return CTRL_GetStatus(19) > x_capping + 50 * machine_testing::kMm; },
                          120000))
        << ShowLog();
    EXPECT_EQ(printed.get(), std::vector<int>{1}) << ShowLog();
  }
  EXPECT_FALSE(control.ThreadRunning());
  // Every pass moved the carriage, which parked at the capping again; the belt fed the first feed
  // and one after each pass but the last.
  EXPECT_EQ(log_.Count("Drive Halted"), 0) << ShowLog();
  EXPECT_EQ(CTRL_GetStatus(19), x_capping);
  EXPECT_GT(CTRL_GetStatus(5), y_before);
  const std::vector<int> speeds = FeedSpeeds(log_);
  ASSERT_EQ(speeds.size(), static_cast<std::size_t>(kSwathes));
  // The first pass's feeds (the start's and the one after it) at a quarter, the rest at the full
  // speed.
  const int full = speeds.back();
  EXPECT_GT(full, 0);
  EXPECT_EQ(speeds[0], full / 4) << testing::PrintToString(speeds);
  EXPECT_EQ(speeds[1], full / 4) << testing::PrintToString(speeds);
  EXPECT_EQ(std::count(speeds.begin() + 2, speeds.end(), full), kSwathes - 2)
      << testing::PrintToString(speeds);
  EXPECT_TRUE(unwinder.printPid.enabled);
  EXPECT_NE(unwinder.printPid.last_step_time.Load(), 0);
  // The job's start lowered the roll and went on once it was down.
  const std::vector<std::string> lines = log_.Lines();
  const auto at = [&](const std::string& text, std::size_t from) {
    for (std::size_t k = from; k < lines.size(); ++k)
      if (lines[k].find(text) != std::string::npos) return k;
    return lines.size();
  };
  const std::size_t opening = at("PrintJobControl::OpenCapping 1", 0);
  const std::size_t lowered = at("UpDown [MOVE_DOWN]", opening);
  EXPECT_LT(lowered, at("PrintJobControl::OpenCapping -2", opening)) << ShowLog();
  // One blade cleaning: the blade turned down and up again.
  EXPECT_EQ(m.BladeCleaningRequest, 0);
  EXPECT_EQ(Machine().WasherOutputRises(kBladeRotation), blade_turns + 1);
  EXPECT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();
}

// In mode 2 a lowering still pending when the print path lowers the roll (the media feed's
// request) first moves the roll's drive forward, by 100 mm and short of its range, and the path
// goes on once the drive has ended that move and the roll is down.
TEST_F(Model12RipJobE2E, ModeTwoMovesTheRollForwardBeforeLoweringIt) {
  StartInitialised({{"Motion.PressureRoll.MaxRange", 270000}});
  ASSERT_NO_FATAL_FAILURE(LiftThePressureRollInModeTwo());
  cia402_sim::Cia402Drive* motor = Machine().Drive("Roll Motor");
  ASSERT_NE(motor, nullptr);
  const auto drive_position = [&] {
    return motor->With([](cia402_sim::DriveModel& d) { return d.Position(); });
  };
  const std::int32_t before = CTRL_GetStatus(88);
  const double drive_before = drive_position();
  const double range = QELparm::Find("Motion.PressureRoll.MaxRange")->Value();
  const double per_mm = Plotter().Introduction.RollCountsPerMm.Load();
  ASSERT_GT(per_mm, 0.0);
  const auto distance = static_cast<int>(std::min(range - before - 300, 100 * per_mm));
  ASSERT_GT(distance, 0) << "the roll starts short of its range";

  std::unique_ptr<print::PrintControlMachine> link = MakeControlLink(false);
  print::PrintJobControl control(*link, nullptr);
  // A job under way in remote mode: the roll's motor is powered.
  JobState = kJobPrinting;
  ASSERT_TRUE(WaitUntil([&] {
    return motor->With([](cia402_sim::DriveModel& d) { return d.CurrentState(); }) ==
           fieldbus::cia402::State::OperationEnabled;
  })) << ShowLog();
  CurrentJob().pressure_roll_down_request.store(1);
  EXPECT_NO_THROW(control.LowerPressureRoll()) << ShowLog();
  JobState = kJobIdle;
  EXPECT_FALSE(link->PressureRollMoving());
  EXPECT_EQ(CurrentJob().pressure_roll_down_request.load(), 0);
  EXPECT_NE(CTRL_GetStatus(96), 0) << "the roll is down";
  EXPECT_NEAR(drive_position() - drive_before, distance, 2.0) << ShowLog();
  EXPECT_NEAR(CTRL_GetStatus(88) - before, distance, 2.0);
  bool down = false;
  Machine().WithMovingRoll([&](machine_sim::MovingRollModel& mr) { down = mr.Lift() == 1.0; });
  EXPECT_TRUE(down);
  EXPECT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();
}

}  // namespace

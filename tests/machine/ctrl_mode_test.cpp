// Local and remote mode on a machine of stand-in axes that finish every motion at once: the
// return to an interrupted pass, the job-active steps, the exhauster and the UV lamps, the wait
// for the running pass, and local mode entered by the crash callback of a crashing process.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/crash_handler.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "print/print_path.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

constexpr double kResolution = 2540.0;  // counts per inch: 1 mm = 100 counts
constexpr std::int32_t kWipingZ = 1000;
constexpr std::int32_t kZOffset = 500;
constexpr std::int32_t kCappingX = 5000;

struct Motion {
  std::string axis;
  int target, speed;
  bool operator==(const Motion&) const = default;
};

// An axis that takes up its target at once and finishes, unless told to hold the motion.
class QuickAxis final : public QELdrv {
 public:
  QuickAxis(const char* name, std::vector<Motion>* log, std::mutex* mutex)
      : QELdrv(name, 1), log_(log), mutex_(mutex) {
    Axis(0)->ready = 1;
  }
  bool Move(int, int, int target, int speed, int, int, int) override {
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      log_->push_back({Name(), target, speed});
    }
    Axis(0)->actual_value = target;
    if (!hold) Axis(0)->done.Set();
    return true;
  }
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg) override {
    config =
        std::string(key) + " " + std::to_string(first.Int()) + " " + std::to_string(second.Int());
    return 1;
  }
  std::atomic<bool> hold{false};
  std::string config;

 private:
  std::vector<Motion>* log_;
  std::mutex* mutex_;
};

struct Machine {
  std::mutex mutex;
  std::vector<Motion> motions;
  QuickAxis x{"X", &motions, &mutex}, y{"Y", &motions, &mutex}, z{"Z", &motions, &mutex};
  std::vector<Motion> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(motions, {});
  }
};
Machine* g_machine = nullptr;

bool Build(PLOTTER& m) {
  for (QuickAxis* a : {&g_machine->x, &g_machine->y, &g_machine->z}) m.AddDevice(a);
  m.XAxisDevice = &g_machine->x;
  m.YAxisDevice = &g_machine->y;
  m.ZAxisDevice = &g_machine->z;
  return true;
}
void Release(PLOTTER& m) {
  m.ClearDevices();
  m.XAxisDevice = m.YAxisDevice = m.ZAxisDevice = nullptr;
}

class ModeTest : public ::testing::Test {
 protected:
  ModeTest() {
    ModelId = 10;
    CtrlSimulation = false;
    NoMotionUnit = false;
    UvOption = false;
    const struct {
      const char* name;
      double value;
    } values[] = {
        {"Motion.Carriage.WipingPositionZ", kWipingZ},
        {"Motion.CarriageHeight.Offset", kZOffset},
        {"Motion.Carriage.CappingPosition", kCappingX},
        {"Motion.Carriage.CappingPositionZ", 0},
        {"Motion.CarriageHeight.EncoderResolution", kResolution},
        {"Motion.Carriage.EncoderResolution", kResolution},
        {"Motion.Belt.EncoderResolution", kResolution},
        {"Motion.Carriage.JogSpeed", 51},
        {"Motion.Carriage.MaxSpeedRange", 1000},
        {"Motion.Belt.MaxSpeed", 30},
        {"Motion.Belt.MaxSpeedRange", 700},
        {"HeadsLayout.HeadsPerColor", 2},
        {"Settings.Enable.InkDustExauster", 1},
    };
    for (const auto& v : values)
      parms_.push_back(std::make_unique<QELparm>(v.name, -1e7, v.value, 1e7,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    parms_.push_back(std::make_unique<QELparm>("", 0.0f, 3.25f, 100.0f,
                                               static_cast<float*>(nullptr), 181, "%.2f"));
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&filter_);
    g_machine = &machine_;
    CTRL_SetMachineBuilder(kBuilderModel10, {Build, Release});
    EXPECT_EQ(CTRL_Control(1), 1);
    CTRL_ClearCommandError();
    Ctrl().RemoteMode = 0;
    // The heads stand above the belt.
    machine_.z.Axis(0)->actual_value = 5000;
    // The carriage may pass: the wiper is down and its sensors are clear.
    IoStore(*CTRL_ChannelByte(39), std::uint8_t{1});
    ClearCalls();
    // The rolls take up every change of their automatic mode as the roll tasks would.
    rolls_ = std::thread([this] {
      while (!stop_rolls_) {
        if (platform::Event* e = CTRL_CommandEvent(CMD_UW_SETOPMODE); e && !e->IsSet()) e->Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~ModeTest() override {
    stop_rolls_ = true;
    rolls_.join();
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    CTRL_SetMachineBuilder(kBuilderModel10, {});
    GetErrorRegistry().RemoveFilter(&filter_);
    IoStore(*CTRL_ChannelByte(39), std::uint8_t{0});
    JobState = kJobIdle;
    CurrentJob().pass_interrupted = 0;
    CurrentJob().paused = 0;
    UvOption = false;
    ModelId = 0;
  }

  // Errors reach the unit-error hook as the application's filter hands them on.
  class Filter final : public ErrorFilter {
   public:
    bool FilterError(ErrorRecord* record) override {
      CTRL_HandleUnitError(record);
      return false;
    }
  };

  platform::FakeClock clock_;
  platform::ScopedClock scoped_clock_{clock_};
  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  Filter filter_;
  Machine machine_;
  std::atomic<bool> stop_rolls_{false};
  std::thread rolls_;
};

TEST_F(ModeTest, RemoteModeWithoutAJobTouchesNoOutput) {
  CTRL_SetStatusFlag(kStatusEndOfMedia, true);
  // The fold sensor says so too: the supervision tick renews the flag from it.
  Units().StatusImage[83] = 1;
  CTRL_SetStatusFlag(kStatusFoldDetected, true);
  CurrentJob().fold_handled = 1;
  CTRL_SetOutput(9, 0);
  CTRL_SetOutput(3, 0);
  CTRL_EnterRemoteMode();
  EXPECT_EQ(CTRL_IsRemoteMode(), 1);
  EXPECT_TRUE(CTRL_RemoteModeEvent()->IsSet());
  EXPECT_FALSE(CTRL_StatusFlag(kStatusEndOfMedia));
  EXPECT_TRUE(CTRL_StatusFlag(kStatusFoldDetected));
  EXPECT_EQ(CurrentJob().fold_handled, 0);
  EXPECT_EQ(CTRL_GetStatusBits({9, 3, 0}), 0u);
  EXPECT_EQ(IoLoad(Plotter().Exauster), 0);
  EXPECT_TRUE(machine_.Take().empty());
  EXPECT_EQ(machine_.y.config, "");
  Units().StatusImage[83] = 0;
  CTRL_SetStatusFlag(kStatusFoldDetected, false);
}

TEST_F(ModeTest, InterruptedPassReturnsHeadsThenCarriage) {
  // Head height 3.25 mm above the offset; carriage speeds from jog speed 51 % of 1000, halved
  // first in whole numbers: 25 x 1000 / 100 and 51 x 1000 / 100.
  const struct {
    int model;
    std::vector<Motion> want;
  } cases[] = {
      {3,
       {{"Z", kZOffset + 375, QELdrv::kKeep},
        {"Z", kZOffset + 325, QELdrv::kKeep},
        {"X", 7000, 250},
        {"X", 9000, 510}}},
      {10, {{"Z", kZOffset + 325, QELdrv::kKeep}, {"X", 7000, 250}, {"X", 9000, 510}}},
  };
  // Rolls already measured: entering remote mode does not measure them again.
  Units().WinderDiameter.offset = 300.0;
  Units().UnwinderDiameter.offset = 300.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ModelId = static_cast<std::int8_t>(c.model);
    CTRL_EnterLocalMode(0);
    machine_.Take();
    ClearCalls();
    JobState = kJobPrinting;
    CurrentJob().pass_interrupted = 1;
    CurrentJob().interrupted_x_return[0] = 7000;
    CurrentJob().interrupted_x_return[1] = 9000;
    machine_.x.Axis(0)->actual_value = kCappingX;
    CTRL_EnterRemoteMode();
    EXPECT_EQ(machine_.Take(), c.want);
    EXPECT_EQ(Calls(), std::vector<std::string>{"HEAD_SuspendPrinting(0)"});
    EXPECT_EQ(CurrentJob().pass_interrupted, 0);
    EXPECT_EQ(CTRL_IsRemoteMode(), 1);
    EXPECT_TRUE(CTRL_RemoteModeEvent()->IsSet());
  }
}

TEST_F(ModeTest, AFailedXReturnKeepsThePassAndLocalMode) {
  ModelId = 3;
  JobState = kJobPrinting;
  CurrentJob().pass_interrupted = 1;
  CurrentJob().interrupted_x_return[0] = 7000;
  CurrentJob().interrupted_x_return[1] = 9000;
  // The drive faults during the first X move: the command-error event ends its wait.
  machine_.x.hold = true;
  std::thread fault([&] {
    testing_support::WaitUntil([&] { return !CTRL_CommandEvent(CMD_X_POSITION)->IsSet(); }, 20000);
    CTRL_CommandEvent(CMD_ERROR)->Set();
  });
  CTRL_EnterRemoteMode();
  fault.join();
  const std::vector<Motion> moves = machine_.Take();
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), (Motion{"X", 7000, 250}));  // no second X move
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_FALSE(CTRL_RemoteModeEvent()->IsSet());
  EXPECT_EQ(CurrentJob().pass_interrupted, 1);
  EXPECT_TRUE(Calls().empty());  // the heads stay suspended
  machine_.x.hold = false;
  CTRL_ClearCommandError();
}

TEST_F(ModeTest, JobActiveStepsAndWhatLocalModeParks) {
  const struct {
    int model;
    bool y_stays_enabled;
  } cases[] = {{3, false}, {7, false}, {9, false}, {8, true}, {10, true}, {14, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ModelId = static_cast<std::int8_t>(c.model);
    UvOption = true;
    JobState = kJobPrinting;
    machine_.y.config.clear();
    CTRL_EnterRemoteMode();
    EXPECT_EQ(CTRL_GetStatusBits({9, 3, 0}), 0b11u);
    EXPECT_TRUE(Plotter().PrintingON.value.load());
    EXPECT_EQ(IoLoad(Plotter().Exauster), 1);
    // The belt may catch up on the last requested position: 2 heads x 110 mm, at the belt's
    // top speed 30 x 700 / 100.
    EXPECT_EQ(machine_.y.config, "MoveToLastRequestedPosition 22000 210");

    Plotter().UvLamps.lamp[0] = 1;
    Plotter().UvLamps.lamp[1] = 1;
    CTRL_EnterLocalMode(0);
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(CTRL_GetStatus(3), 0);
    EXPECT_FALSE(Plotter().PrintingON.value.load());
    EXPECT_EQ(CTRL_GetStatus(9), c.y_stays_enabled ? 1 : 0);
    EXPECT_EQ(IoLoad(Plotter().Exauster), 0);
    EXPECT_EQ(Plotter().UvLamps.lamp[0], 0);
    EXPECT_EQ(Plotter().UvLamps.lamp[1], 0);
    EXPECT_EQ(CurrentJob().paused, 1);
    EXPECT_EQ(Ctrl().BeltRestartPause, 1);
  }
  // Without the UV option the lamps are not the local mode's to switch.
  UvOption = false;
  Plotter().UvLamps.lamp[0] = 1;
  CTRL_EnterLocalMode(0);
  EXPECT_EQ(Plotter().UvLamps.lamp[0], 1);
  Plotter().UvLamps.lamp[0] = 0;
}

TEST_F(ModeTest, LocalModeWithWaitWaitsForTheRunningPass) {
  JobState = kJobPrinting;
  CTRL_EnterRemoteMode();
  machine_.x.hold = true;
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_X_POSITION, 12000, 0, 500, 0, 0, 0), 0);
  automation_test::LogCapture log;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    CTRL_EnterLocalMode(1);
    returned = true;
  });
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return log.Count("CTRL_EnterLocalMode - Waiting") == 1; }, 20000));
  // Remote mode ends at once; the call returns only once the pass's X move is done.
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_FALSE(returned);
  machine_.x.Axis(0)->done.Set();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return returned.load(); }, 20000));
  caller.join();
  EXPECT_EQ(log.Count("Wait pending CMD_X_POSITION = DONE"), 1);
  EXPECT_EQ(log.Count("Wait pending CMD_Y_POSITION = DONE"), 1);
}

// Runs this program's crashing child in dir and gives the lines of its logs.
std::vector<std::string> RunCrashingChild(const std::string& dir, std::optional<int>* code) {
  platform::Process child;
  EXPECT_TRUE(
      child.Start({platform::ModulePath(), "--gtest_filter=CrashChild.DISABLED_InRemoteMode",
                   "--gtest_also_run_disabled_tests"},
                  true, dir));
  *code = child.Wait(120'000);
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(dir) / "Logs", ec)) {
    if (e.path().extension() != ".log") continue;
    std::ifstream in(e.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::size_t Find(const std::vector<std::string>& lines, const std::string& part) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) return i;
  return lines.size();
}

[[gnu::noinline]] void CrashByWrite(volatile int* p) { *p = 1; }

volatile int* ProtectedPage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}

// The child: printing in remote mode when a fault ends the process.
TEST(CrashChild, DISABLED_InRemoteMode) {
  OpenLogFile(GetLog(), false);
  const char* categories[] = {"MainApp", "Control",     "Automat",
                              "Network", "PrintEngine", "HeadDriver"};
  for (int i = 0; i < 6; ++i) AppLogCategories[i] = RegisterLogCategory(GetLog(), categories[i]);
  InstallCrashHandler(true, &CTRL_OnCrash);
  Plotter();
  Ctrl().RemoteMode = 1;
  JobState = kJobPrinting;
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], "printing");
  CrashByWrite(ProtectedPage());
}

TEST(CrashTest, ACrashingProcessEntersLocalModeBeforeItsCrashLines) {
  testing_support::TempWorkDir dir;
  std::optional<int> code;
  const std::vector<std::string> log = RunCrashingChild(dir.path(), &code);
  ASSERT_EQ(code, 3);
  const std::size_t printing = Find(log, "printing");
  const std::size_t local = Find(log, "CTRL_EnterLocalMode");
  const std::size_t fatal = Find(log, "FATAL ERROR");
  ASSERT_LT(fatal, log.size());
  EXPECT_LT(printing, local);
  EXPECT_LT(local, fatal);
}

}  // namespace

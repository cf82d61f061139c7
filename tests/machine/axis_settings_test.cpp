// Drive settings pushed from the motion parameters, and the carriage speed calibration and dual
// encoder check on a simulated machine: the general builders make the wiper and carriage boards,
// a test builder adds the X and Y drives and the legacy unit's measured speed as a stand-in.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine_sim/carriage_speed_sim.h"
#include "machine_sim/recording_factory.h"
#include "print/print_path.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using machine_sim::SimBoard;

constexpr int kWz = 5000;
constexpr int kZoff = 1000;
constexpr int kZcap = 3000;
constexpr int kXcap = 100000;
constexpr int kXmaint = 300000;

// The legacy motion unit as CTRL_ApplyAxisSettings sees it: X on axis 0, Y on axis 1.
class LegacyUnit final : public QELdrv {
 public:
  LegacyUnit() : QELdrv("Motion", 1) {}
  int SetConfig(const char* key, ConfigArg a, ConfigArg b, ConfigArg c) override {
    configs.push_back({key, a.Int(), b.Int(), c.Int(), a.Text()});
    return 1;
  }
  bool UpdateParameters() override {
    ++updates;
    return true;
  }
  std::vector<machine_sim::ConfigCall> configs;
  int updates = 0;
};

class ParmsFixture : public ::testing::Test {
 protected:
  void Define(const char* name, double value) {
    parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                               static_cast<double*>(nullptr), 0, "%.0lf"));
  }
  static void Set(const char* name, double value) { QELparm::Find(name)->Set(value, false); }
  static double Value(const char* name) { return QELparm::Find(name)->Value(); }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
};

class AxisSettingsTest : public ParmsFixture {
 protected:
  AxisSettingsTest() {
    ModelId = 5;
    CtrlSimulation = false;
    NoMotionUnit = false;
    for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{
             {"Motion.Carriage.AccelerationRamp", 400},
             {"Motion.Carriage.DecelerationRamp", 300},
             {"Motion.Belt.AccelerationRamp", 1000},
             {"Motion.Belt.DecelerationRamp", 0},
             {"Motion.Carriage.Approach", 11},
             {"Motion.Carriage.MinimumThreshold", 12},
             {"Motion.Belt.Approach", 21},
             {"Motion.Belt.MinimumThreshold", 22},
             {"Motion.Belt.SlowTorque", 31},
             {"Motion.Belt.FastTorque", 32},
             {"Motion.Belt.JogSpeed", 50},
             {"Motion.Belt.MaxSpeedRange", 3000},
             {"Motion.Carriage.JogSpeed", 40},
             {"Motion.Carriage.MaxSpeedRange", 1000},
             {"Motion.Carriage.ForwardResetSpeed", 700},
             {"Motion.Carriage.ReverseResetSpeed", 800},
             {"Motion.Carriage.MinPulsesLimit", -500},
             {"Motion.Carriage.MaxPulsesLimit", 900000},
             {"Motion.CarriageHeight.MinPulsesLimit", -50},
             {"Motion.CarriageHeight.MaxPulsesLimit", 90000},
             {"Motion.CarriageHeight.EncoderResolution", 2540},
             {"InkSupply.PMU.NegativePressureMin", -90},
             {"InkSupply.PMU.NegativePressureMax", -10},
             {"InkSupply.PMU.PositivePressureMin", 100},
             {"InkSupply.PMU.PositivePressureMax", 400},
             {"Settings.Belt.IRpower", 50},
             {"Settings.Belt.HeatersTimeout", 600},
             {"Settings.Belt.DryerPower", 70},
             {"Settings.Belt.DryerTemperature", 45},
             {"Motion.Belt.KExtraction", 2},
             {"Settings.Belt.ExtractionCompensation", 50},
             {"Status.Extraction", 1},
             {"Settings.Belt.PressureRollTimeout", 33}})
      Define(name, value);
    QELparm::Load();
    PLOTTER& m = Plotter();
    m.MotionPlcDevice = &unit_;
    m.XAxisDevice = &unit_;
    m.XAxis = 0;
    m.YAxisDevice = &unit_;
    m.YAxis = 1;
    m.BeltDeceleration = 77;
    m.StatusLine.MachineReadyFlag = 1;
    AxisSettings().IrPowerOut.gain = 10.0;
    AxisSettings().IrPowerOut.offset = 5.0;
  }
  ~AxisSettingsTest() override {
    PLOTTER& m = Plotter();
    m.MotionPlcDevice = m.XAxisDevice = m.YAxisDevice = m.ZAxisDevice = nullptr;
    m.YAxis = 0;
    m.StatusLine.MachineReadyFlag = 0;
    ModelId = 0;
    CtrlSimulation = false;
    NoMotionUnit = false;
  }

  LegacyUnit unit_;
};

TEST_F(AxisSettingsTest, LegacyUnitRampsOptionsAndAxisRecords) {
  automation_test::LogCapture log;
  CTRL_ApplyAxisSettings(1, 0);
  PLOTTER& m = Plotter();
  EXPECT_EQ(m.CarriageAcceleration, 250) << "a ramp of 400 gives 250";
  EXPECT_EQ(m.CarriageDeceleration, 333);
  EXPECT_EQ(m.BeltAcceleration, 100);
  EXPECT_EQ(m.BeltDeceleration, 77) << "a ramp of 0 keeps the value";
  EXPECT_EQ(log.Count("CTRL_ApplyAxisSettings: Motion.Belt.DecelerationRamp=0 ignored"), 1);

  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> want = {
      {"Approach", {0, 11, 0}},
      {"MinThreshold", {0, 12, 0}},
      {"Approach", {1, 21, 0}},
      {"MinThreshold", {1, 22, 0}},
      {"KeepPosition", {1, 31, 32}}};
  ASSERT_EQ(unit_.configs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(unit_.configs[i].key, want[i].first);
    EXPECT_EQ(
        (std::vector<std::int64_t>{unit_.configs[i].a, unit_.configs[i].b, unit_.configs[i].c}),
        want[i].second);
  }
  const QELaxis& x = *unit_.Axis(0);
  EXPECT_EQ(x.jog_speed, 400);
  EXPECT_EQ(x.home_params[0], 700);
  EXPECT_EQ(x.home_params[1], 800);
  EXPECT_EQ(x.settings[QELaxis::kSoftLimitMin], -500);
  EXPECT_EQ(x.settings[QELaxis::kSoftLimitMax], 900000);
  EXPECT_EQ(x.jog_acc, 250);
  EXPECT_EQ(x.jog_dec, 333);
  const QELaxis& y = *unit_.Axis(1);
  EXPECT_EQ(y.jog_speed, 1500);
  EXPECT_EQ(y.jog_acc, 100);
  EXPECT_EQ(y.jog_dec, 77);

  const AxisSettingsRecord& s = AxisSettings();
  EXPECT_EQ(s.PmuNegativeMin, -90);
  EXPECT_EQ(s.PmuNegativeMax, -10);
  EXPECT_EQ(s.PmuPositiveMin, 100);
  EXPECT_EQ(s.PmuPositiveMax, 400);
  EXPECT_EQ(s.ZPositionTolerance, 30);
  EXPECT_EQ(s.IrPowerRaw, 505);
  EXPECT_EQ(s.HeatersTimeout, 600);
  EXPECT_EQ(s.HeatersTimeoutPage, 600);
  EXPECT_EQ(s.HeatersTimeoutPageValue, 100);
  EXPECT_EQ(s.DryerPower, 70);
  EXPECT_EQ(s.DryerTemperature, 45);
  EXPECT_FLOAT_EQ(s.ExtractionFactor, 3.0f);
  EXPECT_EQ(s.ExtractionDelay, 1000);
  EXPECT_EQ(s.PressureRollTimeout, 33);
  EXPECT_EQ(unit_.updates, 1);
}

TEST_F(AxisSettingsTest, NoParameterTransferBeforeReadyOrWithoutTheUnit) {
  const struct {
    const char* what;
    bool ready, simulation, no_motion;
    int push, updates;
  } cases[] = {
      {"ready, push", true, false, false, 1, 1}, {"ready, no push", true, false, false, 0, 0},
      {"not ready", false, false, false, 1, 0},  {"-no_ctrl", true, true, false, 1, 0},
      {"-no_motion", true, false, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unit_.updates = 0;
    Plotter().StatusLine.MachineReadyFlag = c.ready ? 1 : 0;
    CtrlSimulation = c.simulation;
    NoMotionUnit = c.no_motion;
    CTRL_ApplyAxisSettings(c.push, 0);
    EXPECT_EQ(unit_.updates, c.updates);
  }
}

TEST_F(AxisSettingsTest, WithoutTheLegacyUnitOnlyTheDrivesAxisRecords) {
  PLOTTER& m = Plotter();
  LegacyUnit x_drive;
  LegacyUnit z_drive;
  m.MotionPlcDevice = nullptr;
  m.XAxisDevice = &x_drive;
  m.ZAxisDevice = &z_drive;
  m.CarriageAcceleration = 1234;
  ModelId = 2;
  CTRL_ApplyAxisSettings(1, 0);
  EXPECT_EQ(m.CarriageAcceleration, 1234) << "the builder's value stays";
  EXPECT_EQ(x_drive.Axis(0)->jog_acc, 1234);
  EXPECT_EQ(x_drive.Axis(0)->home_params[0], 0) << "reset speeds only on the legacy unit";
  EXPECT_EQ(z_drive.Axis(0)->settings[QELaxis::kSoftLimitMin], -50);
  EXPECT_EQ(z_drive.Axis(0)->settings[QELaxis::kSoftLimitMax], 90000);
  EXPECT_EQ(AxisSettings().ZPositionTolerance, 0) << "models 0 to 2";
  EXPECT_TRUE(x_drive.configs.empty());
  EXPECT_EQ(x_drive.updates + unit_.updates, 0);
  m.ZAxisDevice = nullptr;
}

TEST_F(AxisSettingsTest, StopAllAxesStopsTheJogsThatExist) {
  PLOTTER& m = Plotter();
  LegacyUnit x_drive;
  LegacyUnit y_drive;
  m.XAxisDevice = &x_drive;
  m.YAxisDevice = &y_drive;
  m.YAxis = 0;
  for (LegacyUnit* d : {&x_drive, &y_drive}) {
    d->Jog(0, 1, 1, 500, 10, 20);
    ASSERT_TRUE(d->RequestPending(0, QELdrv::kJogRequest));
  }
  CTRL_StopAllAxes();
  for (LegacyUnit* d : {&x_drive, &y_drive}) {
    EXPECT_EQ(d->Axis(0)->jog_speed, 500) << "the other values are kept";
    EXPECT_EQ(d->Axis(0)->jog_acc, 10);
  }
}

TEST(CalibrationTargetTest, FitsOrRefuses) {
  EXPECT_EQ(CTRL_CalibrationTarget(0, 2540, 600), 84666);
  EXPECT_EQ(CTRL_CalibrationTarget(2, 2540, 600), 169333);
  EXPECT_EQ(CTRL_CalibrationTarget(2, 1e9, 600), -1) << "beyond 32 bits";
  EXPECT_EQ(CTRL_CalibrationTarget(0, 2540, 0), -1);
  EXPECT_EQ(CTRL_CalibrationTarget(0, -2540, 600), -1);
}

struct Rig {
  SimBoard* x = nullptr;
  SimBoard* y = nullptr;
  machine_sim::CarriageSpeedModel speed;
};
Rig* g_rig = nullptr;

SimBoard* Sim(const char* model, const char* name, int unit, const char* address) {
  QELdrv* d = CTRL_CreateDevice({model, name, unit, address, ""});
  if (d) Plotter().AddDevice(d);
  return static_cast<SimBoard*>(d);
}

void AdvanceClock(void*) { automation_test::TestClock().AdvanceMs(1); }

bool BuildSimulatedMachine(PLOTTER& m) {
  Rig& r = *g_rig;
  CTRL_AddWiper();
  CTRL_AddCarriage(true);
  r.x = Sim("LXM32i", "Xaxis", 1, "ixxat_can:1");
  r.y = Sim("LXM32i", "Yaxis", 2, "ixxat_can:2");
  m.XAxisDevice = r.x;
  m.YAxisDevice = r.y;
  // The legacy motion unit behind status 189.
  m.MotionPlcDevice = Sim("SIM", "Motion", 20, "ixxat_can:20");
  r.speed.x_device = r.x;
  r.speed.last_target = r.speed.from = 0;
  m.AddCycleCallback(AdvanceClock, nullptr);
  m.AddCycleCallback(machine_sim::CarriageSpeedStandIn, &r.speed);
  return true;
}

void ReleaseSimulatedMachine(PLOTTER&) {
  g_rig->x = g_rig->y = nullptr;
  g_rig->speed.x_device = nullptr;
}

class CarriageProceduresTest : public ParmsFixture {
 protected:
  CarriageProceduresTest() {
    ModelId = 12;
    CtrlSimulation = false;
    NoMotionUnit = false;
    for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{
             {"Motion.Carriage.WipingPositionZ", kWz},
             {"Motion.CarriageHeight.Offset", kZoff},
             {"Motion.Carriage.CappingPosition", kXcap},
             {"Motion.Carriage.CappingPositionZ", kZcap},
             {"Motion.Carriage.MaintenancePosition", kXmaint},
             {"Motion.CarriageHeight.EncoderResolution", 2540},
             {"Motion.Carriage.EncoderResolution", 2540},
             {"Motion.Belt.EncoderResolution", 2540},
             {"Motion.Carriage.JogSpeed", 40},
             {"Motion.Carriage.MaxSpeedRange", 1000},
             {"Motion.Carriage.PrintingWidth", 401.5},
             {"HeadsLayout.NumberOfColors", 4},
             {"Options.EnableMovingRoll", 0},
             {"Status.Vacuum", 1}})
      Define(name, value);
    for (int i = 1; i <= 3; ++i)
      for (const char* dir : {"Forward", "Reverse"})
        Define(("Motion.Carriage.CalibratedSpeed" + std::to_string(i) + dir).c_str(), 0);
    QELparm::Load();
    g_rig = &rig_;
    GetErrorRegistry().SetApplicationFilter(&filter_);
    CTRL_SetMachineBuilder(kBuilderModel12, {BuildSimulatedMachine, ReleaseSimulatedMachine});
    Heads().speed_divisor = HeadLink::kCarriageSpeedDivisor;
  }
  ~CarriageProceduresTest() override {
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    CTRL_SetMachineBuilder(kBuilderModel12, {});
    GetErrorRegistry().RemoveFilter(&filter_);
    CTRL_ClearCommandError();
    ModelId = 0;
  }
  void Start() {
    ASSERT_EQ(CTRL_Control(1), 1);
    ASSERT_TRUE(Plotter().Running());
    // Parked at the capping position, the wiper down.
    PLOTTER& m = Plotter();
    rig_.x->Axis(0)->actual_value = kXcap;
    m.ZAxisDevice->Axis(0)->actual_value = kZcap;
    m.WiperDevice->Axis(0)->home_input = 1;
    const std::uint32_t seen = m.Statistics().cycles;
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return m.Statistics().cycles > seen + 20; }, 30000));
  }

  class NoFilter final : public ErrorFilter {
   public:
    bool FilterError(ErrorRecord* record) override {
      CTRL_HandleUnitError(record);
      return false;
    }
  };

  platform::ScopedClock clock_{automation_test::TestClock()};
  PlxAppCore app_;
  machine_sim::RecordingFactory factory_;
  NoFilter filter_;
  Rig rig_;
};

TEST_F(CarriageProceduresTest, SpeedCalibrationConvergesOnTheMeasuredSpeed) {
  rig_.speed.forward_gain = 400.0;
  rig_.speed.reverse_gain = 380.0;
  Start();
  automation_test::LogCapture log;
  EXPECT_EQ(CTRL_CalibrateCarriageSpeed(), 1);
  const char* names[3][2] = {
      {"Motion.Carriage.CalibratedSpeed1Forward", "Motion.Carriage.CalibratedSpeed1Reverse"},
      {"Motion.Carriage.CalibratedSpeed2Forward", "Motion.Carriage.CalibratedSpeed2Reverse"},
      {"Motion.Carriage.CalibratedSpeed3Forward", "Motion.Carriage.CalibratedSpeed3Reverse"}};
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const double target = CTRL_CalibrationTarget(s, 2540, 600);
    for (int d = 0; d < 2; ++d) {
      const double measured = Value(names[s][d]) * (d == 0 ? 400.0 : 380.0);
      EXPECT_LT(std::fabs(measured - target), target * 0.005) << names[s][d];
      EXPECT_EQ(AxisSettings().CalibrationProgress[s][d], 3);
    }
  }
  EXPECT_EQ(log.Count("REV_OK["), 3);
  EXPECT_EQ(rig_.x->Axis(0)->actual_value, kXcap) << "back at the capping position";
  EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->actual_value, kZcap) << "the capping closed";
}

TEST_F(CarriageProceduresTest, SpeedCalibrationStopsAfterNineHalvings) {
  // A carriage far too slow: every search runs up to 511 and ends when the step is spent.
  rig_.speed.forward_gain = 1.0;
  rig_.speed.reverse_gain = 1.0;
  Start();
  const int before = rig_.x->moves_counted;
  EXPECT_EQ(CTRL_CalibrateCarriageSpeed(), 1);
  EXPECT_EQ(rig_.x->moves_counted - before, 3 * 9 * 2 + 1);
  EXPECT_EQ(Value("Motion.Carriage.CalibratedSpeed3Forward"), 511);
  EXPECT_EQ(Value("Motion.Carriage.CalibratedSpeed1Reverse"), 511);
}

TEST_F(CarriageProceduresTest, SpeedCalibrationEndsEarlyOnAFailedMove) {
  rig_.speed.forward_gain = 400.0;
  rig_.speed.reverse_gain = 400.0;
  Start();
  automation_test::LogCapture log;
  rig_.x->fail_code = 505;
  EXPECT_EQ(CTRL_CalibrateCarriageSpeed(), 0) << "the return fails too";
  EXPECT_EQ(log.Count("CTRL_CalibrateCarriageSpeed aborted (1)"), 1);
  rig_.x->fail_code = 0;
}

TEST_F(CarriageProceduresTest, DualEncoderCheckRecordsEachPositionAndReturns) {
  rig_.speed.encoder_offset[0] = 3;
  rig_.speed.encoder_offset[1] = -2;
  Start();
  EXPECT_EQ(CTRL_CheckDualXEncoders(), 1);
  std::ifstream file("dual_x_enc_check.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  // 400, 400.5 and 401 mm at 100 counts a millimetre.
  EXPECT_EQ(lines, (std::vector<std::string>{"40000,40003,39998", "40050,40053,40048",
                                             "40100,40103,40098"}));
  EXPECT_EQ(CTRL_GetStatus(19), kXcap);
  EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->actual_value, kZcap);
}

TEST_F(CarriageProceduresTest, DualEncoderCheckStopsOnItsFlag) {
  // 800 positions across the width: the page's stop comes long before the last.
  Set("Motion.Carriage.PrintingWidth", 800);
  Start();
  std::thread stopper([] {
    testing_support::WaitUntil(
        [] {
          std::ifstream file("dual_x_enc_check.txt");
          std::string line;
          return static_cast<bool>(std::getline(file, line));
        },
        30000);
    AxisSettings().DualEncoderCheckRunning = 0;
  });
  EXPECT_EQ(CTRL_CheckDualXEncoders(), 1);
  stopper.join();
  std::ifstream file("dual_x_enc_check.txt");
  int lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  EXPECT_GE(lines, 1);
  EXPECT_LT(lines, 800) << "the flag is read before every step";
  EXPECT_EQ(CTRL_GetStatus(19), kXcap);
}

TEST_F(CarriageProceduresTest, DualEncoderCheckFailedMoveEndsTheSteps) {
  Start();
  rig_.x->fail_code = 505;
  EXPECT_EQ(CTRL_CheckDualXEncoders(), 0) << "the return fails while the drive fails";
  rig_.x->fail_code = 0;
  std::ifstream file("dual_x_enc_check.txt");
  std::string line;
  EXPECT_FALSE(std::getline(file, line)) << "no position reached";
}

}  // namespace

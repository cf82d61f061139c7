// The PMU task stepped call by call on the fake clock against the tank model: one call and one
// step of the tanks per millisecond.

#include "machine/pmu.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "error_filters.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine_sim/tank_model.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace {

using machine_testing::Raised;
using machine_testing::RecordingFilter;

// Every test starts with both tanks inside their limits, vacuum 800 within 780 to 850 and pressure
// 5500 within 5400 to 5800, so nothing is pumped until a test disturbs a value. The PMU, unit and
// plotter records are reached through global functions, which is why the constructor puts them
// back itself.
class PmuTest : public ::testing::Test {
 protected:
  PmuTest() {
    // The limits of plus and minus 1e9 let a test set whatever value it needs. With the
    // calibration mbar at 0 and no board attached, the task goes to idle without a zero
    // calibration.
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, double>>{{"InkSupply.PMU.NegativePressureMin", 780},
                                                     {"InkSupply.PMU.NegativePressureMax", 850},
                                                     {"InkSupply.PMU.PositivePressureMin", 5400},
                                                     {"InkSupply.PMU.PositivePressureMax", 5800},
                                                     {"InkSupply.PMU.Calib_ReadRawValue", 0},
                                                     {"InkSupply.PMU.Calib_InputMbarValue", 0},
                                                     {"InkSupply.Color1.TargetMeniscus", 30},
                                                     {"HeadsLayout.NumberOfColors", 0},
                                                     {"Motion.Carriage.InkTanksHeight", 0}})
      parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    CTRL_ApplyAxisSettings(0, 0);
    CTRL_RefreshInkLoopSettings();
    GetErrorRegistry().SetApplicationFilter(&filter_);
    CTRL_ResetPmuTask();
    UnitsRecord& u = Units();
    u.ExternalAirSource = 0;
    u.PmuPumpOut = 0;
    u.NegativeTankLoad = 0;
    u.PositiveTankLoad = 0;
    u.DegasserTrapAlarm = 0;
    Plotter().InkSupplyDevice = nullptr;
    // At machine state 0 the task stays in kPmuConfig, so a raised state is needed before a test
    // can reach idle.
    app_.SetMachineState(3);
    tanks_.vacuum = 800;
    tanks_.pressure = 5500;
    tanks_.Install();
  }
  ~PmuTest() override {
    // The registry holds a pointer to filter_, a member of this fixture, so it must be taken out
    // before the member is destroyed.
    GetErrorRegistry().RemoveFilter(&filter_);
    CTRL_ResetPmuTask();
  }
  // The clock moves first, then the tanks, then the task, so each call of the task sees the tank
  // values that belong to its own millisecond.
  void Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      automation_test::TestClock().AdvanceMs(1);
      tanks_.Step(1);
      CTRL_PmuPressureTask(nullptr);
    }
  }
  // Runs until the status is reached, at most ms.
  bool RunUntil(int status, int ms) {
    // The status is looked at after every single call, so even one that lasts only one millisecond
    // is caught. If it is already reached, no time passes.
    for (int i = 0; i < ms && Pmu().Status != status; ++i) Run(1);
    return Pmu().Status == status;
  }
  MachineCounters& Counters() { return app_.MachineData().counters(); }

  testing_support::TempWorkDir dir_;
  platform::ScopedClock clock_{automation_test::TestClock()};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  RecordingFilter filter_;
  machine_sim::TankModel tanks_;
};

TEST_F(PmuTest, BothTanksCycleNegativeFirstAndCountTwicePerCycle) {
  ASSERT_TRUE(RunUntil(kPmuIdle, 100));
  EXPECT_EQ(Pmu().Version, 1);
  EXPECT_EQ(Pmu().CalibrationSource, 0) << "no board data, mbar 0: no calibration";
  Run(1);
  EXPECT_EQ(Ctrl().InkSupplyReady, 1);
  // Both values fall below their minimum, 700 under 780 and 5000 under 5400, so one start has to
  // serve both tanks.
  tanks_.vacuum = 700;
  tanks_.pressure = 5000;
  MachineCounters& c = Counters();
  // The counters are running totals, so the checks below compare differences and not absolute
  // values.
  const int starts = c.pump_starts;
  const int vacuum = c.vacuum_tank_cycles;
  const int pressure = c.pressure_tank_cycles;
  ASSERT_TRUE(RunUntil(kPmuStart, 10));
  EXPECT_EQ(Units().PmuPumpOut, 1);
  ASSERT_TRUE(RunUntil(kPmuRunNegative, 300));
  EXPECT_STREQ(Pmu().StatusText, "Negative pressure tank cycle");
  EXPECT_EQ(Units().NegativeTankLoad, 1);
  ASSERT_TRUE(RunUntil(kPmuRunPositive, 20000));
  // The negative tank's valve is closed by the time the positive one opens, so the pump loads one
  // tank at a time.
  EXPECT_EQ(Units().NegativeTankLoad, 0);
  EXPECT_EQ(Units().PositiveTankLoad, 1);
  ASSERT_TRUE(RunUntil(kPmuIdle, 20000));
  EXPECT_EQ(Units().PmuPumpOut, 0);
  // One pass from start back to idle adds 2 to each tank's counter, and the pump, which served
  // both tanks, also counts 2.
  EXPECT_EQ(c.vacuum_tank_cycles - vacuum, 2);
  EXPECT_EQ(c.pressure_tank_cycles - pressure, 2);
  EXPECT_EQ(c.pump_starts - starts, 2);
  EXPECT_STREQ(Pmu().StatusText, "Idle");
  EXPECT_TRUE(filter_.Take().empty());
}

// A restart of the machine control holds the machine state at 0 for longer than the board
// check's 5 s: a working board is no board failure (61/8) once the state rises again.
TEST_F(PmuTest, ALongRestartIsNoBoardFailure) {
  ASSERT_TRUE(RunUntil(kPmuIdle, 100));
  app_.SetMachineState(0);
  Run(6000);
  // State 0 sends the task back from idle to kPmuConfig and keeps it there for the whole 6000 ms.
  EXPECT_EQ(Pmu().Status, kPmuConfig);
  app_.SetMachineState(1);
  EXPECT_TRUE(RunUntil(kPmuIdle, 100));
  EXPECT_EQ(filter_.Take(), std::vector<Raised>{});
}

TEST_F(PmuTest, TimeOutsAndStallsFault) {
  // A rate of 0 is reported as a stall after about 20 s. The slow rates, per second, still climb
  // but miss the minimum in 150 s: 700 + 0.5 x 150 = 775 stays under 780, and 5000 + 2.6 x 150 =
  // 5390 under 5400. In each case only one tank is out of its limits, so the error names that one.
  const struct {
    const char* what;
    double vacuum, pressure, vacuum_rate, pressure_rate;
    int fault_after_ms;
    Raised error;
  } cases[] = {
      {"vacuum stalls", 700, 5500, 0.0, 200.0, 20300, {61, 1, 2}},
      {"pressure stalls", 800, 5000, 20.0, 0.0, 20300, {61, 1, 1}},
      {"vacuum too slow", 700, 5500, 0.5, 200.0, 150300, {61, 4, 0}},
      {"pressure too slow", 800, 5000, 20.0, 2.6, 150300, {61, 5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset comes before the filter is emptied, so nothing from the previous case is counted
    // in this one.
    CTRL_ResetPmuTask();
    filter_.Take();
    ASSERT_TRUE(RunUntil(kPmuIdle, 100));
    tanks_.vacuum = c.vacuum;
    tanks_.pressure = c.pressure;
    tanks_.vacuum_rate = c.vacuum_rate;
    tanks_.pressure_rate = c.pressure_rate;
    ASSERT_TRUE(RunUntil(kPmuStart, 10));
    // Together with the 2000 ms below this brackets the fault: for 20300 it may come no earlier
    // than 19.3 s and no later than 21.3 s after the start.
    Run(c.fault_after_ms - 1000);
    EXPECT_NE(Pmu().Status, kPmuWaitReset) << "not before its time";
    ASSERT_TRUE(RunUntil(kPmuWaitReset, 2000));
    EXPECT_EQ(filter_.Take(), std::vector<Raised>{c.error});
    EXPECT_EQ(Pmu().FaultLatch, 1);
    EXPECT_EQ(Units().PmuPumpOut, 0);
    EXPECT_EQ(Units().NegativeTankLoad + Units().PositiveTankLoad, 0);
    // Cleared by the operator: the PMU starts again.
    tanks_.vacuum = 800;
    // The tanks are refilled before the latch is cleared; otherwise the task would start pumping
    // again at the rate that has just failed.
    tanks_.pressure = 5500;
    Pmu().FaultLatch = 0;
    EXPECT_TRUE(RunUntil(kPmuIdle, 100));
  }
}

TEST_F(PmuTest, ZeroCalibrationChecksTheZeroAndTheSpan) {
  // The first two zeros are out of range although their spans, 501 and 399 counts, are wide. The
  // next two have a good zero but a span of 5 and of -100. Only the last, 1000 with a span of 400,
  // passes both checks.
  const struct {
    std::int16_t zero;
    int calibration_raw;
    bool fault;
  } cases[] = {{899, 1400, true},
               {1101, 1500, true},
               {1000, 1005, true},
               {1000, 900, true},
               {1000, 1400, false}};
  // A value other than 0 makes the parameters the calibration source, which is the 1 expected
  // below.
  QELparm::Find("InkSupply.PMU.Calib_InputMbarValue")->Set(40.0, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zero);
    SCOPED_TRACE(c.calibration_raw);
    CTRL_ResetPmuTask();
    filter_.Take();
    QELparm::Find("InkSupply.PMU.Calib_ReadRawValue")->Set(c.calibration_raw, false);
    Plotter().InkSupply.meniscus.SetRaw(c.zero);
    ASSERT_TRUE(RunUntil(kPmuCalibrating, 100));
    EXPECT_EQ(Pmu().CalibrationSource, 1);
    EXPECT_STREQ(Pmu().StatusText, "Zero calibration");
    // 4900 ms is still inside the calibration and 5100 ms is past it, which pins its length to 5 s
    // within 100 ms.
    Run(4900);
    EXPECT_EQ(Pmu().Status, kPmuCalibrating);
    Run(200);
    if (c.fault) {
      EXPECT_EQ(Pmu().Status, kPmuWaitReset);
      EXPECT_EQ(filter_.Take(), (std::vector<Raised>{{61, 7, 0}}));
    } else {
      EXPECT_EQ(Pmu().Status, kPmuIdle);
      // The scaled value is in hundredths of a mbar: 40 mbar over 1400 - 1000 = 400 counts gives
      // 10 per count, so raw 1000 reads 0 and raw 1400 reads 4000.
      EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.gain, 40.0 * 100 / 400);
      EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.Value(), 0.0);
    }
  }
}

TEST_F(PmuTest, PlantAirNeverPumpedOnlyChecked) {
  Units().ExternalAirSource = 1;
  // 4400 is below the 5400 at which the pressure tank would otherwise be pumped, so it shows that
  // plant air only leads to an error.
  tanks_.plant_air = 4400;
  ASSERT_TRUE(RunUntil(kPmuIdle, 100));
  // The low pressure has to last before it is reported: nothing yet after 450 ms, an error by 550
  // ms.
  Run(450);
  EXPECT_TRUE(filter_.Take().empty());
  Run(100);
  EXPECT_EQ(Pmu().Status, kPmuIdle) << "no cycle for the pressure tank";
  EXPECT_EQ(Units().PmuPumpOut, 0);
  const auto raised = filter_.Take();
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised[0], (Raised{61, 10, 0}));
}

TEST_F(PmuTest, DegasserTrapWarnsOncePerRise) {
  ASSERT_TRUE(RunUntil(kPmuIdle, 100));
  Units().DegasserTrapAlarm = 1;
  // The alarm is present for ten calls but must be reported once, so the task has to react to the
  // change and not to the level. Its fall reports nothing.
  Run(10);
  Units().DegasserTrapAlarm = 0;
  Run(10);
  EXPECT_EQ(filter_.Take(), (std::vector<Raised>{{61, 9, 0}}));
  EXPECT_EQ(Pmu().Status, kPmuIdle) << "a warning, no fault";
}

TEST_F(PmuTest, MeniscusControllerStatesAndOverflowFault) {
  PLOTTER& m = Plotter();
  ASSERT_TRUE(RunUntil(kPmuIdle, 100));
  // The controller runs only with all of these in place: the PID enabled, the job idle and output
  // 123 open.
  m.PmuPid.Enable(true);
  JobState = kJobIdle;
  CTRL_SetOutput(123, 1);
  // The meniscus reads 0 mbar against a target of 30: the integral keeps growing.
  m.InkSupply.meniscus.SetRaw(992);
  Run(5);
  EXPECT_EQ(Pmu().PidState, kPidInit);
  EXPECT_DOUBLE_EQ(m.PmuPid.ki, 0.1);
  Run(2000);
  EXPECT_EQ(Pmu().PidState, kPidRunning);
  // Output 123 closes: paused; open again: disabled for 3 s, then running.
  CTRL_SetOutput(123, 0);
  Run(2);
  EXPECT_EQ(Pmu().PidState, kPidPaused);
  CTRL_SetOutput(123, 1);
  // Reopening the output does not resume at once: the state goes from paused to disabled and
  // returns to running only after the 3 s below.
  Run(2);
  EXPECT_EQ(Pmu().PidState, kPidDisabled);
  Run(3000);
  EXPECT_EQ(Pmu().PidState, kPidRunning);
  // Drops whatever was raised so far, so that the list checked at the end covers only the overflow
  // phase.
  filter_.Take();
  // Every 2 s one update; the integral passes 20 and stays clamped: the eleventh overflow in a
  // row faults the PMU.
  bool overflow_text = false;
  // At most 40 updates, 80 s, so a controller that never faults ends the loop and fails below
  // instead of hanging.
  for (int i = 0; i < 40 && Pmu().Status != kPmuWaitReset; ++i) {
    Run(2000);
    EXPECT_LE(m.PmuPid.i_term, 20.0);
    // Remembered across the rounds, because the status text can change again once the PMU faults.
    overflow_text =
        overflow_text || std::string(Pmu().StatusText) == "Negative pressure adjustment overflow";
  }
  EXPECT_TRUE(overflow_text);
  EXPECT_EQ(Pmu().Status, kPmuWaitReset);
  const auto raised = filter_.Take();
  ASSERT_FALSE(raised.empty());
  // Only the last error is compared, since others may be raised before the one that stops the PMU.
  EXPECT_EQ(raised.back(), (Raised{61, 6, 0}));
  EXPECT_EQ(m.PmuPid.i_term, 0.0) << "terms cleared";
  m.PmuPid.Enable(false);
}

TEST_F(PmuTest, BoardVersionAndCalibrationSources) {
  // The source is 0 for none, 1 for the parameters and 2 for the board, whose text carries the raw
  // count and the mbar. Version 2 uses neither, even though both are supplied.
  const struct {
    const char* what;
    int version;
    const char* board_data;
    double parameter_mbar;
    std::int16_t zero_raw;
    int want_version, want_source, want_status;
    std::vector<Raised> errors;
  } cases[] = {
      {"high-precision sensor", 2, "1400 40", 40, 1000, 2, 0, kPmuIdle, {}},
      {"calibration from the board", 1, "1400 40", 0, 1000, 1, 2, kPmuIdle, {}},
      {"calibration from the parameters", 1, "", 40, 1000, 1, 1, kPmuIdle, {}},
      {"no calibration", 1, "", 0, 1000, 1, 0, kPmuIdle, {}},
      {"zero reading out of range", 1, "1400 40", 0, 1101, 1, 2, kPmuWaitReset, {{61, 7, 0}}},
  };
  Plotter().InkSupplyDevice = &tanks_.board;
  tanks_.simulate_meniscus = true;
  QELparm::Find("InkSupply.PMU.Calib_ReadRawValue")->Set(1400, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CTRL_ResetPmuTask();
    filter_.Take();
    // All inputs are set between the reset and the run to kPmuInit, because version and source are
    // settled by the time that status is reached.
    tanks_.board.version = c.version;
    tanks_.board.calibration_data = c.board_data;
    tanks_.zero_raw = c.zero_raw;
    tanks_.meniscus_mbar = 0;
    QELparm::Find("InkSupply.PMU.Calib_InputMbarValue")->Set(c.parameter_mbar, false);
    ASSERT_TRUE(RunUntil(kPmuInit, 10));
    EXPECT_EQ(Pmu().Version, c.want_version);
    EXPECT_EQ(Pmu().CalibrationSource, c.want_source);
    // The zero calibration vents the meniscus through valve 131 for 5 s.
    EXPECT_TRUE(RunUntil(c.want_status, 5300));
    EXPECT_EQ(filter_.Take(), c.errors);
    // Without a calibration, or after a failed one, there is no new zero to compare. The tolerance
    // of 1.0 is a hundredth of a mbar.
    if (c.want_source != 0 && c.errors.empty()) {
      EXPECT_EQ(Pmu().ZeroRaw, c.zero_raw);
      EXPECT_NEAR(Plotter().InkSupply.meniscus.Value(), 0.0, 1.0);
    }
  }
  // The board is part of tanks_ and goes with the fixture, so the global plotter must not keep
  // pointing at it.
  Plotter().InkSupplyDevice = nullptr;
}

TEST_F(PmuTest, MeniscusHeldOnTheTankModelUntilTheCarriageLeaks) {
  PLOTTER& m = Plotter();
  Units().PressureRegulatorOut.gain = 2360.0 / 7500.0;
  Units().PressureRegulatorOut.offset = 0.0;
  tanks_.simulate_meniscus = true;
  // No calibration runs here, so the model's zero has to sit at 992, the count that the
  // uncalibrated sensor reads as 0 mbar.
  tanks_.zero_raw = 992;
  ASSERT_TRUE(RunUntil(kPmuIdle, 100));
  m.PmuPid.Enable(true);
  JobState = kJobIdle;
  CTRL_SetOutput(123, 1);
  Run(60000);
  EXPECT_EQ(Pmu().PidState, kPidRunning);
  // Dividing by 100 turns the scaled value into mbar, so the reading must lie between 28.5 and
  // 31.5 after 60 s of control.
  EXPECT_NEAR(m.InkSupply.meniscus.Value() / 100, 30.0, 1.5) << "held at the target";
  EXPECT_EQ(Pmu().Overflows, 0);
  EXPECT_TRUE(filter_.Take().empty());
  // A leak the regulator cannot make up for: the integral overflows until the PMU faults.
  tanks_.carriage_leak = 200.0;
  // Allows up to 120 s for the fault, since the integral first has to climb from its settled value
  // to the clamp and then overflow repeatedly.
  for (int i = 0; i < 60 && Pmu().Status != kPmuWaitReset; ++i) Run(2000);
  EXPECT_EQ(Pmu().Status, kPmuWaitReset);
  const auto raised = filter_.Take();
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back(), (Raised{61, 6, 0}));
  m.PmuPid.Enable(false);
}

}  // namespace

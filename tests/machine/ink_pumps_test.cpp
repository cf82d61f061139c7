// The pumps and the fill-up stepped call by call on the fake clock against the tank model: one
// call of each task and one step of the model per millisecond.

#include "machine/ink_pumps.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_startup.h"
#include "error_filters.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/pmu.h"
#include "machine_sim/tank_model.h"
#include "support/temp_dir.h"

namespace {

using machine_testing::Raised;
using machine_testing::RecordingFilter;

std::uint8_t g_installed = 0x0F;

// Outputs 115+m, 99+m, 139+m, 45+m, 107+m, 123+m, 131+m as a text ("1000010").
std::string Valves(int m) {
  // Each character is one output of ink m in the order of the list: "1000010" means that 115 + m
  // and 123 + m are on, the state an ink returns to after a fill-up.
  std::string t;
  for (int base : {115, 99, 139, 45, 107, 123, 131}) t += CTRL_GetStatus(base + m) != 0 ? '1' : '0';
  return t;
}

struct Step {
  int state;
  std::string valves;
  bool operator==(const Step&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to sit in Step's namespace;
// without it a failed trace would print raw bytes.
void PrintTo(const Step& s, std::ostream* os) { *os << "{" << s.state << ", " << s.valves << "}"; }

// Run() drives the tests: each simulated millisecond advances the clock, steps the tank model and
// calls both tasks. A test changes the model or a request, runs on, and reads the states in
// InkPumps() and the outputs. The records outlive a test, so the constructor sets a resting state
// with tanks at 60 % and no ink closed.
class InkPumpsTest : public ::testing::Test {
 protected:
  InkPumpsTest() {
    auto add = [this](const std::string& name, double value) {
      parms_.push_back(std::make_unique<QELparm>(name.c_str(), -1e9, value, 1e9,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    };
    add("HeadsLayout.NumberOfColors", 4);
    add("InkSupply.NumberOftanks", 0);
    add("InkSupply.PMU.pwm_factor", 16);
    add("Motion.Carriage.InkTanksHeight", 0);
    for (int c = 1; c <= 8; ++c) add("InkSupply.Color" + std::to_string(c) + ".TargetMeniscus", 30);
    QELparm::Load();
    ModelId = 12;
    TestPmu = false;
    saved_installed_ = CTRL_InstalledInks;
    CTRL_InstalledInks = [] { return g_installed; };
    g_installed = 0x0F;
    GetErrorRegistry().SetApplicationFilter(&filter_);
    ControlState& c = Ctrl();
    c.CommonInkSupply = 0;
    c.InkSupplyHardwareType = 9;
    for (int channel = 1; channel < ChannelImage::kChannels; ++channel)
      IoStore(Plotter().Io.byte[channel], std::uint8_t{0});
    UnitsRecord& u = Units();
    u.PumpMode = 1;
    for (int h = 0; h < 16; ++h) {
      u.PumpRequest[h] = 0;
      u.PumpSpeedOut[h] = 0;
    }
    u.PressureRegulatorOut.gain = 1.0;
    u.PressureRegulatorOut.offset = 0.0;
    InkRecord& ink = Ink();
    for (int i = 0; i < 8; ++i) {
      ink.InkEnd[i] = 0;
      ink.InkFaultClosed[i] = 0;
    }
    // Eight minutes, well beyond the 100 s pump limit, so an ink's end does not cut in before a
    // pump times out.
    ink.InkEndTimeMs = 480000;
    ink.OpenInkMask = 0x0F;
    CTRL_ResetInkPumpTasks();
    // "Init" prepares the task after the reset; the null argument in Run() asks for an ordinary
    // cycle.
    CTRL_InkPumpsTask(const_cast<char*>("Init"));
    CTRL_FillUpTask(const_cast<char*>("Init"));
    ScaledPoint& meniscus = Plotter().InkSupply.meniscus;
    // Raw 992 maps to 0 and raw 1400 to 10000, about 24.5 per count; the zero has to match the
    // zero_raw given to the model.
    meniscus.gain = 10000.0 / (1400.0 - 992.0);
    meniscus.offset = -992.0 * meniscus.gain;
    tanks_.zero_raw = 992;
    tanks_.simulate_carriage = true;
    tanks_.simulate_meniscus = true;
    // 60 % reads as filled and 30 % as low, so the pumps stay idle until a test lowers a tank.
    for (auto& t : tanks_.carriage) t.level = 60.0;
    // Ink channels open, nothing closed.
    for (int i = 0; i < 4; ++i) CTRL_SetOutput(115 + i, 1);
    tanks_.Step(0);
    filter_.Take();
  }
  ~InkPumpsTest() override {
    // The registry holds a pointer to a member of this object, so the filter has to leave before
    // the object does.
    GetErrorRegistry().RemoveFilter(&filter_);
    CTRL_InstalledInks = saved_installed_;
    CTRL_ResetInkPumpTasks();
    TestPmu = false;
    ModelId = 0;
    Ctrl().CommonInkSupply = 0;
  }
  void Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      // The order matters: the tasks see the inputs of this millisecond, while the model sees
      // their outputs in the next one.
      automation_test::TestClock().AdvanceMs(1);
      tanks_.Step(1);
      CTRL_InkPumpsTask(nullptr);
      CTRL_FillUpTask(nullptr);
    }
  }
  // Runs until the pump or fill-up reaches the state, at most ms; the milliseconds it took.
  int RunUntilPump(int h, int state, int ms) {
    // 0 means the state was already there and -1 that it was not seen in time, which is why
    // callers assert a value of at least 0. A state entered and left within one millisecond goes
    // unnoticed.
    int n = 0;
    while (n < ms && InkPumps().pump_state[h] != state) {
      Run(1);
      ++n;
    }
    return InkPumps().pump_state[h] == state ? n : -1;
  }
  int RunUntilFill(int m, int state, int ms) {
    int n = 0;
    while (n < ms && InkPumps().fill_state[m] != state) {
      Run(1);
      ++n;
    }
    return InkPumps().fill_state[m] == state ? n : -1;
  }
  // Runs the fill-up of ink m and records each change of (state, valves).
  std::vector<Step> Trace(int m, int ms, auto on_step) {
    std::vector<Step> trace;
    for (int i = 0; i < ms; ++i) {
      // on_step runs every millisecond, not just on a change, so it can count time in a state and
      // change requests. Returning false ends the trace after that step is recorded. Of several
      // changes within one millisecond, the last is kept.
      Run(1);
      Step now{InkPumps().fill_state[m], Valves(m)};
      if (trace.empty() || !(trace.back() == now)) trace.push_back(now);
      if (!on_step(now)) break;
    }
    return trace;
  }

  testing_support::TempWorkDir dir_;
  platform::ScopedClock clock_{automation_test::TestClock()};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  RecordingFilter filter_;
  machine_sim::TankModel tanks_;
  std::uint8_t (*saved_installed_)() = nullptr;
};

TEST_F(InkPumpsTest, PumpKicksEveryFiveSecondsAndRunsOnForOneSecond) {
  UnitsRecord& u = Units();
  // From 30 % at 0.8 % per second, twelve and a half seconds end at 40 %, where the input
  // switches. That leaves room for kicks at 5 s and 10 s but not at 15 s.
  tanks_.fill_per_speed = 0.05;  // 0.8 % per second at speed 16: twelve and a half seconds
  tanks_.carriage[1].level = 30.0;
  ASSERT_GE(RunUntilPump(1, kPumpStart, 10), 0);
  EXPECT_EQ(u.PumpRequest[1], 1);
  EXPECT_EQ(CTRL_GetStatus(148), 1) << "ink 1 loading";
  int kicks = 0;
  int ms = 0;
  // The input is nonzero while the tank reads low, so the loop ends on the cycle in which it is
  // full, with the pump already in its stop state.
  while (u.CarriageInputsOdd[1] && ms < 20000) {
    Run(1);
    ++ms;
    if (u.PumpSpeedOut[1] == 18) ++kicks;
    EXPECT_TRUE(u.PumpSpeedOut[1] == 16 || u.PumpSpeedOut[1] == 18) << ms;
  }
  EXPECT_EQ(kicks, 2) << "one cycle at pwm + 2 after 5 s and after 10 s";
  EXPECT_EQ(InkPumps().pump_state[1], kPumpStop);
  const int run_on = RunUntilPump(1, kPumpIdle, 2000);
  EXPECT_GE(run_on, 999);
  EXPECT_LE(run_on, 1001);
  EXPECT_EQ(u.PumpSpeedOut[1], 0);
  Run(1);
  EXPECT_EQ(CTRL_GetStatus(148), 0);
  EXPECT_TRUE(filter_.Take().empty());
}

TEST_F(InkPumpsTest, TankThatNeverFillsClosesItsInkAfterOneHundredSeconds) {
  // Tanks and inks count from 0, the error's last number from 1. In pump mode 2, tank 9 is the
  // rear tank of ink 9 - 8 = 1, so that ink is closed and the error names 10.
  const struct {
    int pump_mode, tank, ink;
    Raised error;
  } cases[] = {{1, 2, 2, {62, 51, 3}}, {2, 9, 1, {62, 51, 10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tank);
    Units().PumpMode = static_cast<std::uint8_t>(c.pump_mode);
    CTRL_ResetInkPumpTasks();
    CTRL_InkPumpsTask(const_cast<char*>("Init"));
    CTRL_SetOutput(139 + c.ink, 0);
    tanks_.carriage[c.tank].stuck_empty = true;
    ASSERT_GE(RunUntilPump(c.tank, kPumpStart, 10), 0);
    // Nothing may happen by 99.9 s, and 200 ms more are allowed after that, which pins the limit
    // to 100 s within a tenth of a second.
    Run(99900);
    EXPECT_EQ(InkPumps().pump_state[c.tank], kPumpStart) << "not before its time";
    EXPECT_TRUE(filter_.Take().empty());
    ASSERT_GE(RunUntilPump(c.tank, kPumpIdle, 200), 0);
    EXPECT_EQ(filter_.Take(), std::vector<Raised>{c.error});
    EXPECT_EQ(CTRL_GetStatus(139 + c.ink), 1) << "ink closed";
    EXPECT_EQ(Units().PumpRequest[c.tank], 0);
    EXPECT_EQ(CTRL_GetStatus(147 + c.ink), 0);
    // The tank still reads empty, so the closed ink is what holds the pump back.
    Run(1000);
    EXPECT_EQ(Units().PumpRequest[c.tank], 0) << "a closed ink's pump stays off";
    tanks_.carriage[c.tank].stuck_empty = false;
  }
}

TEST_F(InkPumpsTest, MaxLevelStopsThePumpAtOnce) {
  const struct {
    const char* what;
    double level;  // 30: the pump runs when the overfill comes
    int state_before;
  } cases[] = {{"idle", 60.0, kPumpIdle}, {"running", 30.0, kPumpStart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tanks_.carriage[3].level = c.level;
    ASSERT_GE(RunUntilPump(3, c.state_before, 10), 0);
    tanks_.carriage[3].overfill = true;
    // An overfill skips the one second of run-on: request and speed are 0 within two cycles, and
    // the error names tank 3 as 4.
    Run(2);
    EXPECT_EQ(InkPumps().pump_state[3], kPumpQuickStop);
    EXPECT_EQ(Units().PumpRequest[3], 0);
    EXPECT_EQ(Units().PumpSpeedOut[3], 0);
    EXPECT_EQ(filter_.Take(), (std::vector<Raised>{{64, 31, 4}}));
    // The quick stop ends once the overfill is gone; the level of 60 keeps the pump from starting
    // again.
    tanks_.carriage[3].overfill = false;
    tanks_.carriage[3].level = 60.0;
    ASSERT_GE(RunUntilPump(3, kPumpIdle, 10), 0);
  }
}

TEST_F(InkPumpsTest, InkEndAtOnceAtStartElseAfterTheDelay) {
  // Shortened from eight minutes to test the delay. Ink 0 is empty before the first cycle, which
  // counts as its end at once; ink 1 still has ink there and has to wait.
  Ink().InkEndTimeMs = 3000;
  tanks_.ink_empty[0] = true;
  tanks_.carriage[0].level = 30.0;
  tanks_.carriage[1].level = 30.0;
  Run(1);
  EXPECT_EQ(Ink().InkEnd[0], 1) << "already empty at the first call";
  EXPECT_EQ(Units().PumpRequest[0], 0) << "no pump for an ink at its end";
  EXPECT_EQ(InkPumps().pump_state[1], kPumpStart);
  // Ink 1 empties later: its end comes after the delay.
  ASSERT_GE(RunUntilPump(1, kPumpIdle, 5000), 0);
  tanks_.ink_empty[1] = true;
  Run(2990);
  EXPECT_EQ(Ink().InkEnd[1], 0);
  Run(20);
  EXPECT_EQ(Ink().InkEnd[1], 1);
  tanks_.ink_empty[0] = false;
  // Clearing the end has no delay. Tank 0 is still at 30 %, so its pump starts within the same two
  // cycles.
  Run(2);
  EXPECT_EQ(Ink().InkEnd[0], 0);
  EXPECT_EQ(InkPumps().pump_state[0], kPumpStart) << "refilled: the pump starts again";
}

TEST_F(InkPumpsTest, ManualPumpAndClosedInk) {
  // The tank is at 60 %, so the manual request is what starts this pump.
  InkPumps().ManualPump[2] = 1;
  Run(2);
  EXPECT_EQ(Units().PumpRequest[2], 1);
  EXPECT_EQ(Units().PumpSpeedOut[2], 16);
  EXPECT_EQ(CTRL_GetStatus(149), 1);
  InkPumps().ManualPump[2] = 0;
  // The other way round: the tank is low, but this output marks the ink closed and no loading
  // starts.
  CTRL_SetOutput(139 + 2, 1);
  tanks_.carriage[2].level = 30.0;
  Run(2);
  EXPECT_EQ(Units().PumpRequest[2], 0);
  EXPECT_EQ(Units().PumpSpeedOut[2], 0);
  EXPECT_EQ(InkPumps().pump_state[2], kPumpIdle) << "a closed ink's tank is not loaded";
}

TEST_F(InkPumpsTest, FourTanksAndRearPumpsReadTheirOwnInputs) {
  QELparm::Find("HeadsLayout.NumberOfColors")->Set(8, false);
  QELparm::Find("InkSupply.NumberOftanks")->Set(1, false);
  Units().PumpMode = 2;
  CTRL_RefreshInkLoopSettings();
  CTRL_ResetInkPumpTasks();
  CTRL_InkPumpsTask(const_cast<char*>("Init"));
  // A closed ink's pump stays off, so inks 0 to 7 are all opened first.
  for (int i = 0; i < 8; ++i) CTRL_SetOutput(139 + i, 0);
  tanks_.carriage[6].level = 30.0;   // tank 7: also counts for tank 2
  tanks_.carriage[10].level = 30.0;  // tank 11: the rear tank of ink 3
  Run(2);
  // Pumps 1 and 6 both answer to tank 7's input, and pump 10 is the rear pump of ink 10 - 8 = 2,
  // so positions 1, 6 and 10 are set.
  std::string running;
  for (int h = 0; h < 16; ++h) running += Units().PumpRequest[h] ? '1' : '0';
  EXPECT_EQ(running, "0100001000100000");
  EXPECT_EQ(CTRL_GetStatus(149), 1) << "ink 3 loading through its rear pump";
}

TEST_F(InkPumpsTest, OneInkFillsThroughEveryStepOnThePmuBoard) {
  tanks_.carriage[0].level = 25.0;
  InkPumps().FillUpRequest[0].request = 1;
  int purge_ms = 0;
  const auto trace = Trace(0, 60000, [&](const Step& s) {
    // Purge time runs while the tank reads low, so just those cycles are counted against the 2 s.
    if (s.state == kFillPurge && Units().CarriageInputsOdd[0]) ++purge_ms;
    if (s.state == kFillLoad) {
      EXPECT_EQ(Pmu().FillUpActive, 1);
    }
    // Withdrawing the request is what lets the fill-up go on to its end.
    if (s.state == kFillWaitDischarge) InkPumps().FillUpRequest[0].request = 0;
    return s.state != kFillIdle;
  });
  // Load and purge appear twice because their valves switch after the state does. The ink ends
  // with 115 and 123 on and the closed output 139 off.
  const std::vector<Step> want = {
      {kFillBegin, "1000000"},         {kFillLoad, "1000000"},
      {kFillLoad, "0000010"},          {kFillReadyToPurge, "0000010"},
      {kFillRaisePressure, "0000010"}, {kFillPurge, "0000010"},
      {kFillPurge, "1111100"},         {kFillReadyToDischarge, "0011100"},
      {kFillAirDischarge, "0011100"},  {kFillWaitDischarge, "0011001"},
      {kFillEnd, "0001001"},           {kFillIdle, "1000010"},
  };
  EXPECT_EQ(trace, want);
  EXPECT_GE(purge_ms, 1999);
  EXPECT_LE(purge_ms, 2001);
  EXPECT_EQ(InkPumps().FillUpRequest[0].status, 0);
  EXPECT_EQ(InkPumps().FillUpRequest[0].load_seconds, 1) << "about 1.3 s of loading";
  EXPECT_EQ(Pmu().FillUpActive, 0);
  EXPECT_EQ(Units().PressureRegulatorOut.Raw(), 12000) << "set when the fill-up began";
  EXPECT_TRUE(filter_.Take().empty());
}

TEST_F(InkPumpsTest, StepTimingsByModelAndTestMode) {
  const struct {
    const char* what;
    int model, hardware;
    bool test_pmu;
    int raise_ms, purge_ms, discharge_ms;
  } cases[] = {
      {"newer model", 12, 9, false, 0, 2000, -1},
      {"older model", 4, 0, false, 0, 5000, 8500},
      {"PMU test mode", 12, 0, true, 5000, 500, 8500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelId = static_cast<std::int8_t>(c.model);
    Ctrl().InkSupplyHardwareType = static_cast<std::uint8_t>(c.hardware);
    TestPmu = c.test_pmu;
    tanks_.carriage[1].level = 30.0;
    InkPumps().FillUpRequest[1].request = 1;
    ASSERT_GE(RunUntilFill(1, kFillRaisePressure, 10000), 0);
    const int raise = RunUntilFill(1, kFillPurge, 10000);
    EXPECT_NEAR(raise, c.raise_ms, 2);
    if (c.test_pmu) {
      EXPECT_EQ(CTRL_GetStatus(108), 1) << "the pressure valve opens while raising";
    }
    // The purge's time counts only while the tank reads low: hold it low from here.
    tanks_.carriage[1].stuck_empty = true;
    EXPECT_NEAR(RunUntilFill(1, kFillReadyToDischarge, 10000), c.purge_ms, 2);
    tanks_.carriage[1].stuck_empty = false;
    // With the tank filled again and the request withdrawn, the discharge runs through without
    // stopping to wait.
    tanks_.carriage[1].level = 60.0;
    InkPumps().FillUpRequest[1].request = 0;
    if (c.discharge_ms >= 0) {
      ASSERT_GE(RunUntilFill(1, kFillAirDischarge, 10), 0);
      EXPECT_NEAR(RunUntilFill(1, kFillEnd, 20000), c.discharge_ms, 3);
    }
    ASSERT_GE(RunUntilFill(1, kFillIdle, 20000), 0);
    EXPECT_EQ(CTRL_GetStatus(116), c.test_pmu ? 0 : 1) << "END opens the channel unless testing";
  }
}

TEST_F(InkPumpsTest, CancelPaths) {
  // A cancel while loading goes straight to the end; from waiting to purge onwards, the air
  // discharge has to run first.
  const struct {
    const char* what;
    int cancel_in;
    int how;  // 0 request cleared, 1 waste tank full, 2 ink empty
    std::vector<int> then;
  } cases[] = {
      {"request cleared while loading", kFillLoad, 0, {kFillEnd, kFillIdle}},
      {"waste tank full while loading", kFillLoad, 1, {kFillEnd, kFillIdle}},
      {"ink empty while purging",
       kFillPurge,
       2,
       {kFillReadyToDischarge, kFillAirDischarge, kFillWaitDischarge, kFillEnd, kFillIdle}},
      {"request cleared while waiting to purge",
       kFillReadyToPurge,
       0,
       {kFillReadyToDischarge, kFillAirDischarge, kFillWaitDischarge, kFillEnd, kFillIdle}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tanks_.carriage[2].level = 30.0;
    InkPumps().FillUpRequest[2].request = 1;
    if (c.cancel_in == kFillReadyToPurge) {
      // Held there: with a common supply it waits for ink 3, whose tank takes longer to load.
      Ctrl().CommonInkSupply = 1;
      tanks_.carriage[3].level = 0.0;
      InkPumps().FillUpRequest[3].request = 1;
    }
    ASSERT_GE(RunUntilFill(2, c.cancel_in, 30000), 0);
    if (c.how == 0) InkPumps().FillUpRequest[2].request = 0;
    if (c.how == 1) IoStore(Plotter().Io.byte[42], std::uint8_t{1});
    if (c.how == 2) tanks_.ink_empty[2] = true;
    std::vector<int> states;
    for (int i = 0; i < 30000 && (states.empty() || states.back() != kFillIdle); ++i) {
      Run(1);
      const int s = InkPumps().fill_state[2];
      // The state being cancelled is left out, so the list begins with the first state after it.
      if (s != c.cancel_in && (states.empty() || states.back() != s)) states.push_back(s);
    }
    EXPECT_EQ(states, c.then);
    // For a full waste tank or an empty ink, the fill-up itself withdraws the request.
    EXPECT_EQ(InkPumps().FillUpRequest[2].request, 0);
    IoStore(Plotter().Io.byte[42], std::uint8_t{0});
    tanks_.ink_empty[2] = false;
    InkPumps().FillUpRequest[3].request = 0;
    // Ink 3 takes part in the last row alone and has to finish before the common supply is
    // switched off. In the other rows it is idle and this returns 0.
    ASSERT_GE(RunUntilFill(3, kFillIdle, 30000), 0);
    Ctrl().CommonInkSupply = 0;
  }
}

TEST_F(InkPumpsTest, CommonSupplyFillsTheRequestedInksTogether) {
  Ctrl().CommonInkSupply = 1;
  for (int m : {0, 1}) {
    tanks_.carriage[m].level = 30.0;
    InkPumps().FillUpRequest[m].request = 1;
  }
  tanks_.carriage[1].level = 10.0;  // loads longer: ink 0 waits for it
  // Ink 0 is done loading from 30 % while ink 1 still comes up from 10 %. Outputs 141 and 117 are
  // 139 + 2 and 115 + 2: ink 2 is shut off while the others fill.
  ASSERT_GE(RunUntilFill(0, kFillReadyToPurge, 10000), 0);
  EXPECT_EQ(CTRL_GetStatus(141), 1) << "ink 2, not requested, is closed";
  EXPECT_EQ(CTRL_GetStatus(117), 0);
  const int waited = RunUntilFill(0, kFillRaisePressure, 10000);
  EXPECT_GT(waited, 100);
  // Ink 0's step moved both; ink 1's own step then went on to PURGE in the same cycle.
  EXPECT_GE(InkPumps().fill_state[1], kFillRaisePressure) << "both move together";
  // Both loads are measured when the group moves on.
  EXPECT_EQ(InkPumps().FillUpRequest[0].load_seconds, 2);
  EXPECT_EQ(InkPumps().FillUpRequest[1].load_seconds, 2);
  // Ink 2 asked for now waits in BEGIN while the others are past LOAD.
  tanks_.carriage[2].level = 30.0;
  InkPumps().FillUpRequest[2].request = 1;
  Run(5);
  EXPECT_EQ(InkPumps().fill_state[2], kFillBegin);
  EXPECT_EQ(InkPumps().FillUpRequest[2].status, 3);
  ASSERT_GE(RunUntilFill(0, kFillWaitDischarge, 20000), 0);
  EXPECT_EQ(InkPumps().fill_state[1], kFillWaitDischarge);
  InkPumps().FillUpRequest[0].request = 0;
  InkPumps().FillUpRequest[1].request = 0;
  ASSERT_GE(RunUntilFill(0, kFillEnd, 20000), 0);
  // The regulator goes back the cycle after the end: the target of 30 times 100 gives 3000,
  // against the 12000 of a fill-up.
  Run(1);
  EXPECT_EQ(Units().PressureRegulatorOut.Raw(), 3000) << "back to the target meniscus";
  // Ink 2 begins once the others are back to loading or done.
  ASSERT_GE(RunUntilFill(2, kFillLoad, 20000), 0);
  ASSERT_GE(RunUntilFill(0, kFillIdle, 5000), 0);
  // Ink 2 is loading, so this is a cancel that ends without a purge.
  InkPumps().FillUpRequest[2].request = 0;
  ASSERT_GE(RunUntilFill(2, kFillIdle, 20000), 0);
  EXPECT_EQ(Pmu().FillUpActive, 0);
  for (int m = 0; m < 4; ++m) {
    EXPECT_EQ(CTRL_GetStatus(139 + m), 0) << m;
    EXPECT_EQ(CTRL_GetStatus(115 + m), 1) << m;
  }
  EXPECT_EQ(CTRL_GetStatus(143), 1) << "ink 4 is not installed and stays closed";
}

TEST_F(InkPumpsTest, RequestForAnInkBeyondTheColourCountIsRefused) {
  // Ink 5 lies beyond the four colours: the request is cleared within ten cycles and no fill-up
  // starts.
  InkPumps().FillUpRequest[5].request = 1;
  Run(10);
  EXPECT_EQ(InkPumps().fill_state[5], kFillIdle);
  EXPECT_EQ(InkPumps().FillUpRequest[5].request, 0);
  EXPECT_EQ(Pmu().FillUpActive, 0);
}

}  // namespace

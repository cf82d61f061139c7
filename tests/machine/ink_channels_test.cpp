// The ink side's settings, status and alarms on the machine record, with parameters of our own
// and the fake clock.

#include "machine/ink_channels.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "platform/byte_order.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace {

// Bit i stands for ink i, counted from 0. The hook CTRL_InstalledInks is a plain function pointer,
// so the lambda put there cannot capture the fixture and reads this variable instead.
std::uint8_t g_installed = 0;
std::vector<std::pair<int, int>> g_events;

// An ink-supply unit that counts the parameter transfers it is asked for, and a wiper that keeps
// its options.
class CountingUnit final : public QELdrv {
 public:
  CountingUnit() : QELdrv("InkSupply", 104) {}
  bool UpdateParameters() override {
    ++transfers;
    return true;
  }
  int SetConfig(const char* key, ConfigArg first, ConfigArg, ConfigArg) override {
    last_key = key;
    last_value = first.Int();
    return 1;
  }
  int transfers = 0;
  std::string last_key;
  std::int64_t last_value = 0;
};

// The machine records behind Ctrl(), Ink(), Plotter() and Heads() outlive a test, so the
// constructor sets a common starting state and the destructor takes back what would reach the next
// test. A test that changes other fields, such as Heads().ink_rows, resets them itself.
class InkChannelsTest : public ::testing::Test {
 protected:
  InkChannelsTest() {
    auto add = [this](const std::string& name, double value, double lo = -1e9, double hi = 1e9) {
      parms_.push_back(std::make_unique<QELparm>(name.c_str(), lo, value, hi,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    };
    add("HeadsLayout.NumberOfColors", 4);
    add("HeadsLayout.HeadsPerColor", 2);
    add("InkSupply.NumberOftanks", 0);
    add("InkSupply.TempSensorRangeMax", 50);
    add("InkSupply.MaxTempWarning", 50);
    add("InkSupply.PMU.pwm_factor", 16);
    add("Motion.Carriage.InkTanksHeight", 0);
    add("Motion.Wiper.DownPos", 459000);
    // Eight colours are registered although the count is 4, because one test writes all eight
    // targets and another raises the count to 8.
    for (int c = 1; c <= 8; ++c) {
      add("InkSupply.Color" + std::to_string(c) + ".TargetMeniscus", 30);
      add("InkSupply.Color" + std::to_string(c) + ".TargetTemperature", 32);
      add("InkSupply.Color" + std::to_string(c) + ".NegPressFeedbackOffset", 0);
      for (int r = 1; r <= 8; ++r)
        add("HeadsLayout.Color" + std::to_string(c) + "Row" + std::to_string(r) + ".Port", 0);
    }
    QELparm::Load();
    ModelId = 1;
    CtrlSimulation = false;
    TestPmu = false;
    ControlState& c = Ctrl();
    c.InkChannelMode = 0;
    c.CommonInkSupply = 0;
    c.InkSupplyHardwareType = 0;
    c.InkSupplyReady = 1;
    c.StatusWord = 0;
    for (int channel = 1; channel < ChannelImage::kChannels; ++channel)
      IoStore(Plotter().Io.byte[channel], std::uint8_t{0});
    InkRecord& r = Ink();
    for (int i = 0; i < 8; ++i) {
      r.InkFaultClosed[i] = 0;
      r.InkEnd[i] = 0;
      r.InkAlarmBits[i] = 0;
      r.NegativePressure[i] = 0;
      for (auto& t : r.HeadTemperature[i]) t = 0.0f;
    }
    r.InkEndTimeMs = 0;
    CTRL_ResetInkStatus();
    g_installed = 0x0F;
    g_events.clear();
    saved_installed_ = CTRL_InstalledInks;
    saved_event_ = CTRL_RecordInkEvent;
    CTRL_InstalledInks = [] { return g_installed; };
    CTRL_RecordInkEvent = [](int kind, int ink) {
      g_events.emplace_back(kind, ink);
      return true;
    };
    // -1 means no link to the heads, which keeps the temperature alarm bits off until a test sets
    // another state.
    Heads().state = -1;
    JobState = kJobIdle;
  }
  ~InkChannelsTest() override {
    // A unit error the test handled leaves the command error set and inks closed, both kept for
    // the process's life.
    CTRL_ClearCommandError();
    for (auto& closed : Ink().InkFaultClosed) closed = 0;
    CTRL_InstalledInks = saved_installed_;
    CTRL_RecordInkEvent = saved_event_;
    // The units a test installs are locals of its body and are already destroyed here, so the
    // pointers to them must not stay.
    Plotter().InkSupplyPlcDevice = nullptr;
    Plotter().WiperDevice = nullptr;
    Plotter().StatusLine.MachineReadyFlag = 0;
    CtrlSimulation = false;
    ModelId = 0;
  }
  static void SetParm(const std::string& name, double value) {
    QELparm::Find(name.c_str())->Set(value, false);
  }
  static double GetParm(const std::string& name) { return QELparm::Find(name.c_str())->Value(); }
  static std::string Target(int ink) {
    // Inks count from 0 in the code and from 1 in parameter names: Target(0) is
    // InkSupply.Color1.TargetMeniscus.
    return "InkSupply.Color" + std::to_string(ink + 1) + ".TargetMeniscus";
  }
  // Outputs base .. base + 7 as one text ("10010000").
  static std::string Block(int base) {
    // The leftmost character is output base, so the text runs opposite to a binary literal: inks
    // 0, 2 and 3 are 0b1101 as a mask but start "1011" here.
    std::string bits;
    for (int i = 0; i < 8; ++i) bits += IoLoad(Plotter().Io.byte[base + i]) ? '1' : '0';
    return bits;
  }
  static std::vector<int> TargetBytes() {
    std::vector<int> bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(Ink().InkTargetByte[i]);
    return bytes;
  }

  // Members are built from here down and destroyed in reverse: the working directory comes first
  // so that files such as envlog.dat land in it, and the registry precedes the parameters so that
  // it outlives them.
  testing_support::TempWorkDir dir_;
  platform::ScopedClock clock_{automation_test::TestClock()};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  std::uint8_t (*saved_installed_)() = nullptr;
  bool (*saved_event_)(int, int) = nullptr;
};

TEST_F(InkChannelsTest, OpenInkMaskByChannelMode) {
  // Each row gives the inputs for inks 0 to 3 and what one call must leave behind. In the first
  // row the mask 0b1101 and the nonzero targets agree on inks 0, 2 and 3, so outputs 123 on start
  // "1011", and 300 is handed over as 300 - 256 = 44 while its parameter stays 300. In the mode 1
  // row with mask 0b0110 the targets 40, 99, 20, 77 become 40, 40, 20, 20, yet just inks 1 and 2
  // open.
  const struct {
    const char* what;
    int model, mode, common;
    std::uint8_t installed;
    std::array<int, 4> targets;
    std::array<int, 4> fault_closed;
    std::vector<int> bytes;
    std::vector<int> targets_after;  // the four target parameters afterwards
    std::string valve_123, closed_139, channel_115;
  } cases[] = {
      {"mode 0: own target and installed flag; 300 gives its low byte 44",
       1,
       0,
       0,
       0b1101,
       {30, 0, 300, 25},
       {0, 0, 0, 0},
       {30, 0, 44, 25, 0, 0, 0, 0},
       {30, 0, 300, 25},
       "10110000",
       "00001111",
       "10110000"},
      {"mode 0: a fault-closed ink opens but hands no target",
       1,
       0,
       0,
       0b0001,
       {30, 30, 30, 30},
       {1, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {30, 30, 30, 30},
       "10000000",
       "10001111",
       "00000000"},
      {"mode 1: odd inks take the even ink's target",
       1,
       1,
       0,
       0b0110,
       {40, 99, 20, 77},
       {0, 0, 0, 0},
       {40, 40, 20, 20, 0, 0, 0, 0},
       {40, 40, 20, 20},
       "01100000",
       "00001111",
       "01100000"},
      {"mode 1: both inks of a pair closed hand no target",
       1,
       1,
       0,
       0b1111,
       {40, 99, 20, 77},
       {1, 1, 0, 0},
       {0, 0, 20, 20, 0, 0, 0, 0},
       {40, 40, 20, 20},
       "11110000",
       "11001111",
       "00110000"},
      {"mode 2: ink 0's target 0 opens nothing",
       4,
       2,
       0,
       0b1111,
       {0, 30, 30, 30},
       {0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0},
       "00000000",
       "00001111",
       "11110000"},
      {"mode 2 with a common supply: every supply valve follows the mask",
       4,
       2,
       1,
       0b0111,
       {35, 30, 30, 30},
       {0, 0, 1, 0},
       {35, 35, 35, 35, 0, 0, 0, 0},
       {35, 35, 35, 35},
       "11111111",
       "00101111",
       "11000000"},
      {"newer model: only the closed block switches",
       12,
       2,
       1,
       0b1111,
       {35, 30, 30, 30},
       {0, 1, 0, 0},
       {35, 35, 35, 35, 0, 0, 0, 0},
       {35, 35, 35, 35},
       "00000000",
       "01001111",
       "00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelId = static_cast<std::int8_t>(c.model);
    Ctrl().InkChannelMode = c.mode;
    Ctrl().CommonInkSupply = static_cast<std::uint8_t>(c.common);
    g_installed = c.installed;
    // Outputs 115 and 123 on start at 0 and 107 on at 1, so both opening and closing show as a
    // change. Inks 4 to 7 get target 55 but lie beyond the four colours: their target bytes stay 0
    // and their closed outputs are 1.
    for (int i = 0; i < 8; ++i) {
      IoStore(Plotter().Io.byte[115 + i], std::uint8_t{0});
      IoStore(Plotter().Io.byte[123 + i], std::uint8_t{0});
      IoStore(Plotter().Io.byte[107 + i], std::uint8_t{1});
      SetParm(Target(i), i < 4 ? c.targets[static_cast<std::size_t>(i)] : 55);
      Ink().InkFaultClosed[i] = i < 4 ? static_cast<std::uint8_t>(c.fault_closed[i]) : 0;
    }
    CTRL_ApplyInkSettings(1, 1);
    EXPECT_EQ(TargetBytes(), c.bytes);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(GetParm(Target(i)), c.targets_after[i]) << i;
    EXPECT_EQ(Block(123), c.valve_123);
    EXPECT_EQ(Block(139), c.closed_139);
    EXPECT_EQ(Block(115), c.channel_115);
    if (c.model != 12) {
      EXPECT_EQ(Block(107), "00000000") << "the other supply valves close";
    }
  }
}

TEST_F(InkChannelsTest, FeedOutputsFollowFaultsAndTheFourTankPairs) {
  SetParm("HeadsLayout.NumberOfColors", 8);
  Ink().InkFaultClosed[1] = 1;
  Ink().InkFaultClosed[2] = 1;
  Ink().InkFaultClosed[5] = 1;
  CTRL_ApplyInkSettings(0, 0);
  // With separate tanks the feed outputs are the inverse of the closed ones: inks 1, 2 and 5 read
  // 0 here and 1 in the next check.
  EXPECT_EQ(Block(155), "10011011");
  EXPECT_EQ(Block(139), "01100100");
  SetParm("InkSupply.NumberOftanks", 1);
  CTRL_ApplyInkSettings(0, 0);
  // Ink 1 gets its feed back because its tank partner is still open; a shared tank is cut off when
  // both of its inks are closed.
  EXPECT_EQ(Block(155), "11011011") << "inks 2 and 5 share a tank and both are closed";
}

TEST_F(InkChannelsTest, InkClosedByAUnitFaultStaysClosedWhenSettingsApply) {
  ErrorRecord record;
  record.code = 500;
  record.unit = 104;
  record.sub1 = 31;
  record.sub2 = 2;  // ink index 1
  // The handler sets InkFaultClosed for the ink that sub2 names, counted from 1. The apply call
  // below reads that flag and keeps it, so ink 1 stays shut and hands over target 0 although it is
  // installed with target 30.
  CTRL_HandleUnitError(&record);
  EXPECT_EQ(Ink().InkFaultClosed[1], 1);
  EXPECT_EQ(Ink().InkFaultClosed[0], 0);
  CTRL_ApplyInkSettings(0, 1);
  EXPECT_EQ(Block(139), "01001111");
  EXPECT_EQ(Block(115), "10110000");
  EXPECT_EQ(Ink().InkTargetByte[1], 0);
  EXPECT_EQ(Ink().InkTargetByte[0], 30);
}

TEST_F(InkChannelsTest, InkEndTimeByModelAndTanks) {
  // The expected time is 1000 / (k * heads) in whole minutes, where k depends on model and tank
  // setting: k 60 with 2 heads gives 1000 / 120 = 8, and k 30 with 2 heads gives 1000 / 60 = 16,
  // or 960000 ms. The row order matters: the last two rows expect the value that the fourth one
  // left.
  const struct {
    int model, heads, tanks;
    std::int32_t want_ms;
  } cases[] = {
      {10, 2, 0, 480000},  // 1000 / 120 = 8 minutes
      {8, 2, 0, 1980000},  // k 15: 1000 / 30 = 33
      {14, 2, 1, 960000},  // four tanks: k 30
      {1, 1, 0, 960000},   // k 60
      {10, 0, 0, 960000},  // no heads: the previous value stays
      {10, 2, 2, 960000},  // a tank setting out of range gives k 0: the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.heads << " " << c.tanks);
    ModelId = static_cast<std::int8_t>(c.model);
    SetParm("HeadsLayout.HeadsPerColor", c.heads);
    SetParm("InkSupply.NumberOftanks", c.tanks);
    CTRL_ApplyInkSettings(0, 0);
    EXPECT_EQ(Ink().InkEndTimeMs, c.want_ms);
  }
}

TEST_F(InkChannelsTest, ParametersGoToTheLegacyUnitOnlyWhenReady) {
  CountingUnit unit;
  CountingUnit wiper;
  Plotter().InkSupplyPlcDevice = &unit;
  Plotter().WiperDevice = &wiper;
  Units().HeaterSetpoint[3].gain = 10.0;
  Units().HeaterSetpoint[3].offset = 0.0;
  SetParm("InkSupply.Color4.TargetTemperature", 42.7);
  // A transfer needs the machine ready, the apply argument set and simulation off; each of the
  // first three rows breaks one of these and the last meets them all.
  const struct {
    bool ready, apply, simulation;
    int want;
  } cases[] = {{false, true, false, 0},
               {true, false, false, 0},
               {true, true, true, 0},
               {true, true, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ready << c.apply << c.simulation);
    unit.transfers = 0;
    Plotter().StatusLine.MachineReadyFlag = c.ready;
    CtrlSimulation = c.simulation;
    CTRL_ApplyInkSettings(c.apply, 0);
    EXPECT_EQ(unit.transfers, c.want);
  }
  // 42.7 times the gain of 10 gives the raw setpoint 427; index 3 is Color4.
  EXPECT_EQ(Units().HeaterSetpoint[3].Raw(), 427);
  EXPECT_EQ(wiper.last_key, "EncoderRoundUp");
  EXPECT_EQ(wiper.last_value, 459000);
  EXPECT_EQ(Ink().TempSensorRangeMax, 50);
}

TEST_F(InkChannelsTest, LevelsRecordEachChangeOnceAndNothingAtFirstSight) {
  SetParm("HeadsLayout.NumberOfColors", 2);
  g_installed = 0b11;
  // The level state is 2 for present, 1 for low and 0 for at its end. Input 163 belongs to ink 0
  // and 164 to ink 1.
  Units().StatusImage[163] = 1;  // empty before the first look
  EXPECT_TRUE(CTRL_UpdateInkStatus());
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(Ink().InkLevelState[0], 1);
  EXPECT_EQ(Ink().InkLevelState[1], 2);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusInkLow));
  EXPECT_FALSE(CTRL_StatusFlag(kStatusInkEmpty));
  Units().StatusImage[164] = 1;
  // The first call sees ink 1 go from 2 to 1 and records kind 38; the second sees no change and
  // must add nothing.
  CTRL_UpdateInkStatus();
  CTRL_UpdateInkStatus();
  EXPECT_EQ(g_events, (std::vector<std::pair<int, int>>{{38, 1}}));
  Ink().InkEnd[1] = 1;
  CTRL_UpdateInkStatus();
  CTRL_UpdateInkStatus();
  EXPECT_EQ(g_events, (std::vector<std::pair<int, int>>{{38, 1}, {39, 1}}));
  EXPECT_EQ(Ink().InkLevelState[1], 0);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusInkEmpty));
  EXPECT_FALSE(CTRL_StatusFlag(kStatusInkLow)) << "low only while no ink is at its end";
  // Not ready: nothing is recorded, and nothing remembered.
  Ctrl().InkSupplyReady = 0;
  // The input drops and rises again, which would be a new change to low for ink 0 if the supply
  // were ready; the count must stay at 2.
  Units().StatusImage[163] = 0;
  CTRL_UpdateInkStatus();
  Units().StatusImage[163] = 1;
  CTRL_UpdateInkStatus();
  EXPECT_EQ(g_events.size(), 2u);
}

TEST_F(InkChannelsTest, PressureByHardwareAndChannelMode) {
  SetParm("Motion.Carriage.InkTanksHeight", 4);
  InkRecord& r = Ink();
  for (int i = 0; i < 8; ++i) r.NegativePressure[i] = static_cast<std::int8_t>(-10 * (i + 1));
  SetParm("InkSupply.Color1.NegPressFeedbackOffset", 3);
  SetParm("InkSupply.Color2.NegPressFeedbackOffset", -7);
  SetParm("InkSupply.Color3.NegPressFeedbackOffset", 5);
  // An ink's pressure is its reading minus its feedback offset plus the tank height of 4: ink 0
  // gives -10 - 3 + 4 = -9, ink 1 gives -20 + 7 + 4 = -9 and ink 2 gives -30 - 5 + 4 = -31.
  // Coupling the inks also copies Color1's offset to Color2, which goes from -7 to 3. The last row
  // changes no offset and still sees that 3.
  const struct {
    const char* what;
    int hardware, mode;
    std::array<float, 4> want;
    double offset2_after;
  } cases[] = {
      {"own readings", 0, 0, {-9, -9, -31, -36}, -7},
      {"odd inks follow the even", 0, 1, {-9, -9, -31, -31}, 3},
      {"every ink follows ink 0", 0, 2, {-9, -9, -9, -9}, 3},
      {"the PMU's meniscus for every ink", 9, 0, {-21, -21, -21, -21}, 3},
  };
  Plotter().InkSupply.meniscus.gain = 1.0;
  Plotter().InkSupply.meniscus.offset = 0.0;
  // At gain 1 the raw value is in hundredths of a mbar, and vacuum counts as negative: -25 + 4 =
  // -21, with no feedback offset taken off.
  Plotter().InkSupply.meniscus.SetRaw(2500);  // 25 mbar of vacuum
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ctrl().InkSupplyHardwareType = static_cast<std::uint8_t>(c.hardware);
    Ctrl().InkChannelMode = c.mode;
    CTRL_UpdateInkStatus();
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r.InkPressure[i], c.want[i]) << i;
    EXPECT_EQ(GetParm("InkSupply.Color2.NegPressFeedbackOffset"), c.offset2_after);
  }
}

TEST_F(InkChannelsTest, HeadTemperaturesByPort) {
  // The tens of a port name the controller and the units the head, both from 1: 11 reads
  // temperature[0][0] and 28 reads temperature[1][7], in hundredths of a degree.
  SetParm("HeadsLayout.Color1Row1.Port", 11);
  SetParm("HeadsLayout.Color1Row2.Port", 28);
  SetParm("HeadsLayout.Color2Row1.Port", 99);  // names no controller's head: not read
  SetParm("HeadsLayout.Color2Row2.Port", 170);
  Heads().ink_rows = 2;
  Heads().temperature[0][0] = 3150;
  Heads().temperature[1][7] = 2990;
  Ink().HeadTemperature[1][0] = -1.0f;
  Ink().HeadTemperature[1][1] = -1.0f;
  CTRL_UpdateInkStatus();
  EXPECT_FLOAT_EQ(Ink().HeadTemperature[0][0], 31.5f);
  EXPECT_FLOAT_EQ(Ink().HeadTemperature[0][1], 29.9f);
  EXPECT_FLOAT_EQ(Ink().HeadTemperature[1][0], -1.0f);
  EXPECT_FLOAT_EQ(Ink().HeadTemperature[1][1], -1.0f);
  // The constructor does not reset this field, so it must not carry over to other tests.
  Heads().ink_rows = 0;
}

TEST_F(InkChannelsTest, EnvironmentSampledOncePerQuarterHourOnTheQuarter) {
  InkRecord& r = Ink();
  r.EnvTemperatureIn.gain = 0.1;
  r.EnvHumidityIn.gain = 0.1;
  r.EnvTemperatureIn.SetRaw(215);
  r.EnvHumidityIn.SetRaw(100);  // 10 %: not valid
  CTRL_UpdateInkStatus();
  EXPECT_EQ(r.EnvValid, 0);
  r.EnvHumidityIn.SetRaw(456);
  // This moment lies 200 s into a quarter hour. The twenty calls are a minute apart and reach 200
  // + 19 * 60 = 1340 s, so they cross one boundary at 900 s and touch two quarters.
  automation_test::TestClock().SetWallSeconds(1'765'000'000 + 100);
  for (int i = 0; i < 20; ++i) {
    CTRL_UpdateInkStatus();
    automation_test::TestClock().AdvanceMs(60 * 1000);
  }
  // The raw 215 and 456 scale to 21.5 and 45.6, and the fraction is cut off, not rounded.
  EXPECT_EQ(r.EnvTemperature, 21);
  EXPECT_EQ(r.EnvHumidity, 45);
  std::ifstream in("envlog.dat", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  // A record takes 8 bytes: the start of its quarter hour as a little-endian 32-bit number, then
  // temperature at byte 4 and humidity at byte 5. The reads below need this size, hence ASSERT.
  ASSERT_EQ(bytes.size(), 16u) << "two quarter hours in twenty minutes";
  const std::uint32_t first = platform::LoadLe32(bytes.data());
  EXPECT_EQ(first % 900, 0u);
  EXPECT_EQ(platform::LoadLe32(bytes.data() + 8) - first, 900u);
  EXPECT_EQ(bytes[4], 21);
  EXPECT_EQ(bytes[5], 45);
}

TEST_F(InkChannelsTest, SimulationShowsFixedValues) {
  CtrlSimulation = true;
  // Outside simulation this ink would read level 0; here the fixed level 2 must win.
  Ink().InkEnd[0] = 1;
  CTRL_UpdateInkStatus();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Ink().InkLevelState[i], 2);
    EXPECT_FLOAT_EQ(Ink().InkPressure[i], -5.0f);
  }
  EXPECT_EQ(Ink().EnvTemperature, 23);
  EXPECT_EQ(Ink().EnvHumidity, 55);
  EXPECT_EQ(Ink().EnvValid, 1);
  EXPECT_TRUE(g_events.empty());
}

TEST_F(InkChannelsTest, LampsAndBeeperSummariseTheLevels) {
  // Red lights when no ink is installed or an installed one is at its end, yellow when one is low
  // and red is off. The beeper sounds for low and ended inks but not when none is installed. Its
  // pause is 1000 ms with red on and 5000 ms otherwise.
  const struct {
    const char* what;
    std::uint8_t installed;
    std::array<int, 4> levels;
    int red, yellow, beeper, off_ms;
  } cases[] = {
      {"no ink installed", 0, {2, 2, 2, 2}, 1, 0, 0, 1000},
      {"all present", 0b1111, {2, 2, 2, 2}, 0, 0, 0, 5000},
      {"one low", 0b1111, {2, 1, 2, 2}, 0, 1, 1, 5000},
      {"one at its end", 0b1111, {2, 1, 0, 2}, 1, 0, 1, 1000},
      {"an uninstalled ink at its end counts for nothing", 0b0111, {2, 2, 2, 0}, 0, 0, 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_installed = c.installed;
    for (int i = 0; i < 4; ++i) Ink().InkLevelState[i] = static_cast<std::uint8_t>(c.levels[i]);
    CTRL_UpdateInkAlarms();
    EXPECT_EQ(IoLoad(Plotter().Io.byte[76]), c.red);
    EXPECT_EQ(IoLoad(Plotter().Io.byte[77]), c.yellow);
    EXPECT_EQ(IoLoad(Plotter().Io.byte[80]), c.beeper);
    EXPECT_EQ(IoLoad(Plotter().Io.beeper_ms[0]), 1000);
    EXPECT_EQ(IoLoad(Plotter().Io.beeper_ms[1]), c.off_ms);
    // Bit 2 marks an ink whose level is below 2. Testing the whole mask is enough, since ink 1 is
    // installed in each row whose mask is not 0.
    EXPECT_EQ((Ink().InkAlarmBits[1] >> 2) & 1u, c.installed && c.levels[1] < 2 ? 1u : 0u);
  }
}

TEST_F(InkChannelsTest, AlarmBitsForPressureAndTemperatures) {
  InkRecord& r = Ink();
  for (int i = 0; i < 4; ++i) r.InkLevelState[i] = 2;
  // A pressure of -31 sets bit 0 and one of 11 sets bit 1, provided the ink's channel output is
  // on; 115 and 116 belong to inks 0 and 1.
  r.InkPressure[0] = -31.0f;
  r.InkPressure[1] = 11.0f;
  r.InkPressure[2] = -31.0f;  // channel closed: its bits stay
  CTRL_SetOutput(115, 1);
  CTRL_SetOutput(116, 1);
  // Ink 2's pressure would set bit 0 and the preset is bit 1, so finding 0b10 afterwards shows
  // that its bits were neither set nor cleared.
  r.InkAlarmBits[2] = 0b10;
  // Ink 3's second head is hot; ink 0's second head (port set, in the selected bank) is cold.
  r.HeadTemperature[3][1] = 51.0f;
  // The target is 32: 29.5 counts as warming up and 30.5, set further down, no longer does. Ink
  // 3's 51 lies above the warning limit of 50.
  r.HeadTemperature[0][0] = 32.0f;
  r.HeadTemperature[0][1] = 29.5f;
  SetParm("HeadsLayout.Color1Row2.Port", 12);
  Heads().first_bank = 1;
  Heads().bank_count = 1;
  CTRL_UpdateInkAlarms();
  EXPECT_EQ(r.InkAlarmBits[0], 0b1u) << "no link: no temperature bits";
  EXPECT_EQ(r.InkAlarmBits[1], 0b10u);
  EXPECT_EQ(r.InkAlarmBits[2], 0b10u);
  EXPECT_EQ(r.InkAlarmBits[3], 0u);
  // With a link and a job printing, the temperatures set above now raise bit 7 for the cold head
  // and bit 4 for the hot one.
  Heads().state = 3;
  JobState = kJobPrinting;
  CTRL_UpdateInkAlarms();
  EXPECT_EQ(r.InkAlarmBits[0], 0b10000001u) << "warming up";
  EXPECT_EQ(r.InkAlarmBits[3], 0b10000u) << "too hot";
  r.HeadTemperature[0][1] = 30.5f;
  CTRL_UpdateInkAlarms();
  EXPECT_EQ(r.InkAlarmBits[0], 0b1u);
  // Colder than before, so bit 7 would come back during a job; without one it must stay off, and
  // the bit 3 set by hand must go. Bit 0 remains because the pressure is still -31.
  r.HeadTemperature[0][1] = 20.0f;
  JobState = kJobIdle;
  r.InkAlarmBits[0] = r.InkAlarmBits[0] | 0b1000u;
  CTRL_UpdateInkAlarms();
  EXPECT_EQ(r.InkAlarmBits[0], 0b1u) << "bits 7 and 3 clear without a job";
  Heads().state = -1;
  Heads().first_bank = 0;
  Heads().bank_count = 0;
}

}  // namespace

// The logical status channels above the axes, the I/O image the builders bind, and the machine
// status word with its masks.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern bool HeadSimulation;

namespace {

// A drive whose axis 0 the test sets.
class StubDrive final : public QELdrv {
 public:
  explicit StubDrive(const char* name) : QELdrv(name, 30) {}
};

// The legacy motion unit as far as status 189 goes: asked to read its status object, it
// delivers the next value.
class StubMotionUnit final : public QELdrv {
 public:
  StubMotionUnit() : QELdrv("Motion", 103) {}
  bool ReadStatus() override {
    ++reads;
    IoStore(*CTRL_ChannelWord(189), next_status.load());
    return true;
  }
  bool UpdateEncoders() override { return true; }
  std::atomic<int> reads{0};
  std::atomic<std::int32_t> next_status{0};
};

void SetInput(int channel, int value) {
  IoStore(*CTRL_ChannelByte(channel), static_cast<std::uint8_t>(value));
}

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    ModelId = 10;
    CtrlSimulation = false;
    NoMotionUnit = false;
    HeadSimulation = false;
    for (const char* name : {"Options.ExternalUnitCheck", "NVram.WiperWaterChanged"})
      parms_.push_back(std::make_unique<QELparm>(name, 0.0, 0.0, 1e12,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
  }
  ~StatusTest() override {
    PLOTTER& m = Plotter();
    m.WinderDevice = m.UnwinderDevice = m.FeederDevice = m.FrontWinderDevice = nullptr;
    m.MovingRollDevice = m.MotionPlcDevice = nullptr;
    for (std::uint8_t& b : m.Io.byte) IoStore(b, std::uint8_t{0});
    IoStore(m.Io.external_stop_input, std::uint8_t{0});
    IoStore(m.Io.winder_upper_limit_input, std::uint8_t{0});
    Ctrl().StatusWord = 0;
    ModelId = 0;
    HeadSimulation = false;
  }
  void SetParm(const char* name, double value) { QELparm::Find(name)->Set(value, false); }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
};

TEST_F(StatusTest, InputsReadAsBoundAndByModel) {
  // Plain inputs read back what the bound device point delivered.
  for (int channel : {2,  40, 42, 63, 64,  65,  66,  75,  83,  84,  86,  92,  93,
                      94, 95, 96, 97, 172, 184, 185, 186, 187, 188, 163, 166, 170}) {
    SCOPED_TRACE(channel);
    SetInput(channel, 1);
    EXPECT_EQ(CTRL_GetStatus(channel), 1);
    SetInput(channel, 0);
    EXPECT_EQ(CTRL_GetStatus(channel), 0);
  }
  // The water tank has an input only on the newer models.
  SetInput(41, 1);
  for (int model = 0; model <= 14; ++model) {
    ModelId = static_cast<std::int8_t>(model);
    EXPECT_EQ(CTRL_GetStatus(41), model == 8 || model >= 10 ? 1 : 0) << model;
  }
  // Inputs without a channel of their own stand behind computed ones.
  SetParm("Options.ExternalUnitCheck", 0);
  EXPECT_EQ(CTRL_GetStatus(62), 0);
  SetParm("Options.ExternalUnitCheck", 1);
  EXPECT_EQ(CTRL_GetStatus(62), 1);  // the stop input is active low
  IoStore(Plotter().Io.external_stop_input, std::uint8_t{1});
  EXPECT_EQ(CTRL_GetStatus(62), 0);
  EXPECT_EQ(CTRL_GetStatus(171), 1);
  IoStore(Plotter().Io.winder_upper_limit_input, std::uint8_t{1});
  EXPECT_EQ(CTRL_GetStatus(171), 0);

  // Heads power reads on under the head simulation whatever the output.
  CTRL_SetOutput(68, 0);
  EXPECT_EQ(CTRL_GetStatus(68), 0);
  HeadSimulation = true;
  EXPECT_EQ(CTRL_GetStatus(68), 1);
  for (int feed : {-1, 0, 1}) {
    Plotter().MediaFeeding.value = feed;
    EXPECT_EQ(CTRL_GetStatus(67), feed);
  }
  Plotter().MediaFeeding.value = 0;
  // Outputs 69-73 read back; 81 and 82 are 32-bit and no status.
  for (int channel : {69, 70, 71, 72, 73}) {
    CTRL_SetOutput(channel, 1);
    EXPECT_EQ(CTRL_GetStatus(channel), 1) << channel;
    CTRL_SetOutput(channel, 0);
  }
  CTRL_SetOutput(81, 70000);
  EXPECT_EQ(IoLoad(*CTRL_ChannelWord(81)), 70000);
  EXPECT_EQ(CTRL_GetStatus(81), 0);
  // Entries that exist and those that do not.
  EXPECT_EQ(CTRL_ChannelByte(0), nullptr);
  EXPECT_EQ(CTRL_ChannelByte(190), nullptr);
  EXPECT_NE(CTRL_ChannelByte(189), nullptr);
  EXPECT_EQ(CTRL_ChannelWord(6), nullptr);
  EXPECT_EQ(CTRL_ChannelWord(-1), nullptr);
}

bool Listed(std::initializer_list<std::pair<int, int>> ranges, int channel) {
  for (const auto& [first, last] : ranges)
    if (channel >= first && channel <= last) return true;
  return false;
}

TEST_F(StatusTest, UnlistedChannelsReadZeroAndWriteNothing) {
  const auto outputs = {std::pair{1, 1}, {3, 4},   {7, 9},   {16, 18}, {26, 28}, {43, 52},
                        {61, 61},        {68, 74}, {76, 77}, {79, 82}, {98, 162}};
  // 155 + m is an output only: its status reads 0.
  const auto status = {std::pair{1, 3}, {5, 6},   {8, 15},    {17, 25},  {27, 73},
                       {75, 75},        {83, 154}, {163, 172}, {184, 189}};
  for (int model : {0, 3, 4, 5, 8, 10, 12}) {
    SCOPED_TRACE(model);
    ModelId = static_cast<std::int8_t>(model);
    // A write to a channel that is no output leaves every status as it was.
    std::vector<std::int32_t> before;
    for (int channel = 1; channel <= kCtrlStatus; ++channel)
      before.push_back(CTRL_GetStatus(channel));
    for (int channel = 1; channel <= kCtrlOutputs; ++channel)
      if (!Listed(outputs, channel)) CTRL_SetOutput(channel, 1);
    for (int channel = 1; channel <= kCtrlStatus; ++channel)
      EXPECT_EQ(CTRL_GetStatus(channel), before[static_cast<std::size_t>(channel - 1)]) << channel;
    // A status that is not listed reads 0 whatever its image entry holds.
    for (int channel = 1; channel <= kCtrlStatus; ++channel) {
      if (Listed(status, channel)) continue;
      SetInput(channel, 1);
      EXPECT_EQ(CTRL_GetStatus(channel), 0) << channel;
      SetInput(channel, 0);
    }
  }
}

TEST_F(StatusTest, RollDrivesAndMovingRollReadZeroWithoutTheirDevice) {
  PLOTTER& m = Plotter();
  const struct {
    QELdrv* PLOTTER::*slot;
    int position, ready;
  } rolls[] = {
      {&PLOTTER::WinderDevice, 53, 54},
      {&PLOTTER::UnwinderDevice, 55, 56},
      {&PLOTTER::FeederDevice, 57, 58},
      {&PLOTTER::FrontWinderDevice, 59, 60},
  };
  for (const auto& r : rolls) {
    SCOPED_TRACE(r.position);
    EXPECT_EQ(CTRL_GetStatus(r.position), 0);
    EXPECT_EQ(CTRL_GetStatus(r.ready), 0);
    StubDrive drive("Roll");
    drive.Axis(0)->actual_value = -123456;
    drive.Axis(0)->ready = 1;
    m.*r.slot = &drive;
    EXPECT_EQ(CTRL_GetStatus(r.position), -123456);
    EXPECT_EQ(CTRL_GetStatus(r.ready), 1);
    m.*r.slot = nullptr;
  }
  for (int channel : {89, 90, 91}) EXPECT_EQ(CTRL_GetStatus(channel), 0);
  StubDrive roll("MovingRoll");
  m.MovingRollDevice = &roll;
  roll.Axis(0)->ref_done = 1;
  EXPECT_EQ(CTRL_GetStatusBits({89, 90, 91, 0}), 0b001u);
  roll.Axis(0)->ref_done = 0;
  roll.Axis(0)->ready = 1;
  roll.Axis(0)->home_input = 1;
  EXPECT_EQ(CTRL_GetStatusBits({89, 90, 91, 0}), 0b110u);
  m.MovingRollDevice = nullptr;

  // The S position comes from the image where a builder bound it.
  IoStore(*CTRL_ChannelWord(88), std::int32_t{-77});
  EXPECT_EQ(CTRL_GetStatus(88), -77);
  IoStore(*CTRL_ChannelWord(88), std::int32_t{0});
}

TEST_F(StatusTest, FoldValuesAreScaledAndTruncated) {
  PLOTTER& m = Plotter();
  const struct {
    double gain, offset;
    std::int16_t raw;
    std::int32_t want;
  } cases[] = {
      {65535.0 / 4095.0, 0.0, 4095, 65535},  // the fold board's full scale
      {65535.0 / 4095.0, 0.0, 1, 16},        // 16.003 truncated
      {1.0, -0.5, 0, 0},                     // -0.5 truncates toward zero
      {1.0, -100.25, 0, -100},
      {1e9, 0.0, 32767, INT32_MAX},  // beyond 32 bits: held at the limit
      {1e9, 0.0, -32768, INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gain << " x " << c.raw << " + " << c.offset);
    for (ScaledPoint* p : {&m.FoldAbortInput, &m.FoldPauseInput}) {
      p->gain = c.gain;
      p->offset = c.offset;
      p->SetRaw(c.raw);
    }
    EXPECT_EQ(CTRL_GetStatus(85), c.want);
    EXPECT_EQ(CTRL_GetStatus(87), c.want);
  }
  for (ScaledPoint* p : {&m.FoldAbortInput, &m.FoldPauseInput}) {
    p->gain = 1.0;
    p->offset = 0.0;
    p->SetRaw(0);
  }
}

TEST_F(StatusTest, MotionUnitStatusIsReadAfresh) {
  EXPECT_EQ(CTRL_GetStatus(189), 0);  // no legacy motion unit
  StubMotionUnit unit;
  Plotter().MotionPlcDevice = &unit;
  unit.next_status = 4711;
  EXPECT_EQ(CTRL_GetStatus(189), 4711);
  unit.next_status = -5;
  EXPECT_EQ(CTRL_GetStatus(189), -5);
  EXPECT_EQ(unit.reads, 2);
  Plotter().MotionPlcDevice = nullptr;
}

TEST_F(StatusTest, WiperWaterNeverRunsIntoAFullWasteTank) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  clock.SetWallSeconds(5'000'000);
  const struct {
    int model;
    bool tank_full;
    int want;
  } cases[] = {
      {10, false, 1}, {10, true, 0}, {8, true, 0},
      {13, true, 0},  {3, true, 1},  // the legacy motion unit's water output has no tank input
      {5, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " full " << c.tank_full);
    ModelId = static_cast<std::int8_t>(c.model);
    CTRL_SetOutput(43, 0);
    SetInput(42, c.tank_full ? 1 : 0);
    CTRL_SetOutput(43, 2);
    EXPECT_EQ(CTRL_GetStatus(43), c.want);
  }
}

TEST_F(StatusTest, BoundPointsReachTheImageThroughTheLoopCopies) {
  // A device on the virtual accessor with the wiper board's tank inputs and pump output bound
  // to the channels, copied as the loop copies them.
  class Board final : public QELdrv {
   public:
    Board() : QELdrv("Wiper", 8) {}
    void BindDigitalInput(int, int point, std::uint8_t* variable) override {
      MutableBindings().AddDigitalInput(variable, &inputs, point - 1);
    }
    void BindDigitalOutput(int, int point, std::uint8_t* variable) override {
      MutableBindings().AddDigitalOutput(&outputs, variable, point - 1);
    }
    std::uint8_t inputs = 0;
    std::uint8_t outputs = 0;
  } board;
  ASSERT_NE(FieldBusManager::Instance().Create("Wiper", "virtual_can:8", &board), nullptr);
  board.BindDigitalInput(0, 1, CTRL_ChannelByte(41));
  board.BindDigitalInput(0, 2, CTRL_ChannelByte(42));
  board.BindDigitalOutput(0, 1, CTRL_ChannelByte(43));
  board.inputs = 0b10;
  board.CopyInputs();
  EXPECT_EQ(CTRL_GetStatus(41), 0);
  EXPECT_EQ(CTRL_GetStatus(42), 1);
  CTRL_SetOutput(43, 2);  // waste tank full: the pump stays off
  board.CopyOutputs();
  EXPECT_EQ(board.outputs, 0);
  board.inputs = 0b01;
  board.CopyInputs();
  EXPECT_EQ(CTRL_GetStatus(41), 1);
  CTRL_SetOutput(43, 2);
  board.CopyOutputs();
  EXPECT_EQ(board.outputs, 1);
  FieldBusManager::Instance().DeleteAccessors();
}

TEST_F(StatusTest, StatusWordBitsTextsAndMasks) {
  // The masks as a start sets them.
  ControlState& c = Ctrl();
  c.StatusMasks[kStatusMaskIgnored] = 0;
  c.StatusMasks[kStatusMaskIgnorable] = 1024;
  c.StatusMasks[kStatusMaskRemoteMode] = 0x1FADDF;
  c.StatusMasks[kStatusMaskMediaFeed] = 2;
  c.StatusMasks[kStatusMaskPages] = 2;

  const struct {
    int bit;
    const char* text;
    bool blocks_remote;
  } bits[] = {
      {kStatusCoversOpen, nullptr, true},
      {kStatusRearProtection, nullptr, true},
      {kStatusFoldDetected, "<Fold detected!>", true},
      {kStatusExternalStop, "<External module stopped!>", true},
      {kStatusEndOfMedia, "<End of media>", true},
      {kStatusUnwinderFailure, "<Unwinder failure>", false},
      {kStatusFeederNotReady, "<Feeder not ready>", true},
      {kStatusUnwinderNotReady, "<Unwinder not ready>", true},
      {kStatusBuiltInUnwinderNotReady, "<Built-in unwinder not ready>", true},
      {kStatusWinderFailure, "<Winder failure>", false},
      {kStatusWinderNotReady, "<Winder not ready>", true},
      {kStatusWinderMaxDiameter, "<Winder max diameter reached>", true},
      {kStatusMediaNearEnd, "<Media near end>", false},
      {13, nullptr, true},
      {kStatusDryerFailure, "<Dryer failure>", false},
      {kStatusDryerNotReady, "<Dryer not ready>", true},
      {kStatusCarriageVacuumTrap, "<Carriage vacuum trap!>", true},
      {kStatusDegasserVacuumTrap, "<Degasser vacuum trap!>", true},
      {kStatusInkEmpty, "<Ink empty>", true},
      {kStatusInkLow, "<Low ink level>", false},
  };
  for (const auto& b : bits) {
    SCOPED_TRACE(b.bit);
    EXPECT_STREQ(CTRL_StatusFlagText(b.bit), b.text);
    CTRL_SetStatusFlag(b.bit, true);
    EXPECT_TRUE(CTRL_StatusFlag(b.bit));
    EXPECT_EQ(CTRL_ActiveStatusFlags(kStatusMaskRemoteMode) != 0, b.blocks_remote);
    EXPECT_EQ(CTRL_ActiveStatusFlags(kStatusMaskMediaFeed) != 0, b.bit == 1);
    CTRL_SetStatusFlag(b.bit, false);
    EXPECT_EQ(c.StatusWord.load(), 0u);
  }
  // A flag the operator chose to ignore no longer blocks remote mode; the others still do.
  CTRL_SetStatusFlag(kStatusWinderNotReady, true);
  c.StatusMasks[kStatusMaskIgnored] = 1024;
  EXPECT_EQ(CTRL_ActiveStatusFlags(kStatusMaskRemoteMode), 0u);
  CTRL_SetStatusFlag(kStatusCoversOpen, true);
  EXPECT_EQ(CTRL_ActiveStatusFlags(kStatusMaskRemoteMode), 1u);
  // Bits and masks outside the word: nothing.
  for (int bit : {-1, 32, 1000}) {
    CTRL_SetStatusFlag(bit, true);
    EXPECT_FALSE(CTRL_StatusFlag(bit));
    EXPECT_EQ(CTRL_StatusFlagText(bit), nullptr);
  }
  EXPECT_EQ(c.StatusWord.load(), (1u << 10) | 1u);
  EXPECT_EQ(CTRL_ActiveStatusFlags(5), 0u);
  EXPECT_EQ(CTRL_ActiveStatusFlags(-1), 0u);
  c.StatusMasks[kStatusMaskIgnored] = 0;
}

}  // namespace

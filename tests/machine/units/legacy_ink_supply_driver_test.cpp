// The ink-supply unit's driver through the CANopen accessor and the real loop against the
// simulated unit: the packing of the per-ink outputs, the decoded inputs (tanks, loading,
// pressures, environment, ink end), the parameter object sent on change only and retried, the
// unit's error numbers, the reset handshake and the start-up results.

#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <vector>

#include "app/core/plx_startup.h"
#include "canopen_sim/legacy_units.h"
#include "fieldbus/acc_sdo.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/errors.h"
#include "legacy_unit_fixture.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "machine/units/legacy_builder.h"
#include "machine/units/legacy_ink_supply.h"
#include "platform/canopen/master.h"

namespace {

namespace co = platform::canopen;

using Raised = std::tuple<int, int, int>;  // code, sub-codes
using RaisedList = std::vector<Raised>;

RaisedList Drain() {
  RaisedList out;
  while (auto m = platform::MainWindowQueue().Get(0))
    if (const auto* r = dynamic_cast<const ErrorRecord*>(m->payload.get()))
      out.emplace_back(r->code, r->sub1, r->sub2);
  return out;
}

int Be16(const std::vector<std::uint8_t>& o, int at) {
  return static_cast<std::int16_t>(o[at] << 8 | o[at + 1]);
}
int Be32(const std::vector<std::uint8_t>& o, int at) {
  return o[at] << 24 | o[at + 1] << 16 | o[at + 2] << 8 | o[at + 3];
}

class LegacyInkSupplyDriverTest : public legacy_test::LegacyUnitFixture {
 protected:
  canopen_sim::LegacyUnitNode& UnitNode() override { return units_->ink_supply; }
  QELdrv* MakeUnit() override {
    unit_ = Legacy_InkSupply_PLC::Create("InkSupply3", "InkSupply", 104, "ixxat_can:104", manager_);
    return unit_;
  }
  void ResetRecord() override {
    PLOTTER& m = Plotter();
    for (auto& b : m.Io.byte) IoStore(b, std::uint8_t{0});
    InkRecord& ink = Ink();
    for (int i = 0; i < 8; ++i) {
      ink.InkTargetByte[i] = 0;
      ink.InkEnd[i] = 0;
      ink.NegativePressure[i] = 0;
    }
    ink.InkEndTimeMs = 0;
    ink.TempSensorRangeMax = 0;
    for (ScaledPoint* p : {&ink.EnvTemperatureIn, &ink.EnvHumidityIn}) {
      p->offset = 0.0;
      p->gain = 1.0;
      p->SetRaw(0);
    }
    InkSettings().tanks = 0;
    UvLampState& uv = m.UvLamps;
    uv.enabled = 0;
    uv.lamp[0] = 0;
    uv.lamp[1] = 0;
    uv.power = 0;
    for (auto& w : uv.window) w = 0;
    Supervision().StartupSignal = 0;
    Supervision().RecirculationPump = 0;
    LegacyMachine().reset_encoder = 0;
    Ctrl().InkSupplyHardwareType = 0;
    Ctrl().InkSupplyReady = 0;
  }
  canopen_sim::LegacyInkSupplyNode& Sim() { return units_->ink_supply; }
  bool Advance() {
    AdvanceGuarded(20, false);
    return false;
  }
  // Collects what is raised until done() holds, letting the unit's timers run.
  template <class Done>
  RaisedList CollectUntil(Done done) {
    RaisedList seen;
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      for (auto& e : Drain()) seen.push_back(e);
      return done(seen) || Advance();
    }));
    for (auto& e : Drain()) seen.push_back(e);
    return seen;
  }
  // The fake clock moves on by ms in steps the node guarding on the same clock follows, a cycle
  // between each two.
  void Pass(int ms) {
    for (int passed = 0; passed < ms;) {
      if (AdvanceGuarded(20, false)) passed += 20;
      Cycles(1);
    }
  }

  Legacy_InkSupply_PLC* unit_ = nullptr;  // owned by the fixture
};

TEST(LegacyInkSupplyTables, ErrorNumbersAndHardwareCodes) {
  const std::array<std::tuple<int, bool, int, int>, 14> kErrors{{
      {30, false, 0, 0}, {31, true, 31, 1}, {33, true, 31, 3}, {38, true, 31, 8},
      {51, true, 51, 1}, {58, true, 51, 8}, {60, true, 60, 1}, {67, true, 60, 8},
      {68, true, 68, 0}, {70, true, 70, 0}, {39, true, 39, 0}, {59, true, 59, 0},
      {-32768, true, -32768, 0}, {32767, true, 32767, 0},
  }};
  for (const auto& [e, raise, sub1, sub2] : kErrors) {
    SCOPED_TRACE(e);
    const LegacyInkErrorRaise r = LegacyInkSupplyUnitError(e);
    EXPECT_EQ(r.raise, raise);
    if (!raise) continue;
    EXPECT_EQ(r.sub1, sub1);
    EXPECT_EQ(r.sub2, sub2);
  }
  const std::pair<int, int> kTypes[] = {{0, 6}, {4, 5}, {5, 4}, {6, 3}, {9, 2},
                                        {10, 1}, {7, -1}, {1, -1}, {255, -1}};
  for (const auto& [code, type] : kTypes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(LegacyInkSupplyHardwareType(code), type);
  }
}

TEST_F(LegacyInkSupplyDriverTest, StartupTakesVersionAndHardwareTypeAndSendsTheObject) {
  for (int i = 0; i < 8; ++i) Ink().InkTargetByte[i] = static_cast<std::uint8_t>(0x10 + i);
  Sim().SetHardwareCode(9);
  Start();
  EXPECT_EQ(unit_->VersionText(), "VEK801 V2.16");
  EXPECT_EQ(Ctrl().InkSupplyHardwareType.load(), 2);
  EXPECT_STREQ(unit_->FirmwareName(), "InkSupply3");
  const auto sent = Sim().Parameters();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_GE(sent[0].size(), 88u);
  EXPECT_EQ(Be16(sent[0], 58), 1600);
  EXPECT_EQ(sent[0][85], 1);
  EXPECT_EQ(sent[0][86], 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sent[0][62 + i], 0x10 + i) << i;
  EXPECT_EQ(Be16(sent[0], 60), 0) << "the UV values wait for the settings";
}

TEST_F(LegacyInkSupplyDriverTest, AnUnknownHardwareCodeKeepsTheType) {
  Ctrl().InkSupplyHardwareType = 5;
  Sim().SetHardwareCode(7);
  Start();
  EXPECT_EQ(Ctrl().InkSupplyHardwareType.load(), 5);
}

TEST_F(LegacyInkSupplyDriverTest, PerInkOutputsArePackedInkOneInTheTopBit) {
  Start();
  PLOTTER& m = Plotter();
  struct Case {
    int channel;
    int bit;
  };
  // Ink 1 and ink 8 of each row; the load flags go inverted.
  const Case cases[] = {
      {107, 7},  {114, 0},  {131, 39}, {138, 32}, {123, 47}, {130, 40}, {115, 55}, {122, 48},
      {99, 63},  {106, 56}, {155, 24}, {162, 17}, {45, 95},  {52, 88},  {98, 25},  {43, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    IoStore(m.Io.byte[c.channel], std::uint8_t{1});
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(c.bit); }));
    IoStore(m.Io.byte[c.channel], std::uint8_t{0});
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(c.bit); }));
  }
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(88 - n); }))
        << "not loading: inverted flag on";
    IoStore(m.Io.byte[138 + n], std::uint8_t{1});
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(88 - n); }));
    IoStore(m.Io.byte[138 + n], std::uint8_t{0});
  }
  // The start-up signal, the recirculation pump and the encoder reset.
  CTRL_StartStartupSignal();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(27); }));
  Supervision().StartupSignal = 0;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(27); }));
  Supervision().RecirculationPump = 1;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(79); }));
  LegacyMachine().reset_encoder = 1;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(12); }));
  // UV lamps: only with the lamps on and a power.
  UvLampState& uv = m.UvLamps;
  uv.lamp[0] = 1;
  uv.lamp[1] = 1;
  uv.enabled = 1;
  Cycles(3);
  EXPECT_FALSE(Sim().Output(13) || Sim().Output(14)) << "no power";
  uv.power = 50;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(13) && Sim().Output(14); }));
  uv.lamp[1] = 0;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(13) && !Sim().Output(14); }));
  EXPECT_FALSE(Sim().Output(26));
}

TEST_F(LegacyInkSupplyDriverTest, WiperWaterIsTheMotionUnitsOnModelsThreeFiveAndSix) {
  const int model = ModelId.load();
  ModelId = 5;
  Start();
  IoStore(Plotter().Io.byte[43], std::uint8_t{1});
  Cycles(3);
  EXPECT_FALSE(Sim().Output(15));
  ModelId = model;
}

TEST_F(LegacyInkSupplyDriverTest, InputsReachTheMachineRecord) {
  Start();
  // The running unit makes the ink supply ready: the pages then offer its valves.
  EXPECT_TRUE(testing_support::WaitUntil([] { return Ctrl().InkSupplyReady.load() == 1; }));
  PLOTTER& m = Plotter();
  InkRecord& ink = Ink();
  const auto channel = [&m](int n) { return IoLoad(m.Io.byte[n]) != 0; };
  // Every main-tank bit on: no tank empty.
  for (int n = 1; n <= 8; ++n) Sim().SetMainTankLow(n, true);
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    for (int i = 0; i < 8; ++i)
      if (channel(163 + i)) return false;
    return true;
  }));
  Sim().SetMainTankLow(6, false);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return channel(168); }));
  // Shared tanks: inks 8 to 5 follow inks 1 to 4, whatever their own bits say.
  InkSettings().tanks = 1;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !channel(168); }));
  Sim().SetMainTankLow(1, false);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return channel(163) && channel(170); }));
  InkSettings().tanks = 0;
  Sim().SetMainTankLow(1, true);
  Sim().SetMainTankLow(6, true);

  // Loading: flag k in bit 2k; secondary tanks of ink i + 1 in bits 55 - i and 63 - i.
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    Sim().SetInput(2 * k, true);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return channel(147 + k); }));
    Sim().SetInput(2 * k, false);
    Sim().SetSecondaryLow(k + 1, true);
    Sim().SetSecondaryFull(k + 1, true);
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      return LegacyMachine().secondary_low[k] != 0 && LegacyMachine().secondary_full[k] != 0 &&
             !channel(147 + k);
    }));
    EXPECT_EQ(Sim().Input(55 - k), true);
    Sim().SetSecondaryLow(k + 1, false);
    Sim().SetSecondaryFull(k + 1, false);
  }

  // Pressures: the signed byte negated; "Neg. Press. 1" gives ink 1.
  Sim().SetPressure(1, static_cast<std::int8_t>(0xF6));
  Sim().SetPressure(8, 25);
  Sim().SetPressure(3, -128);
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return ink.NegativePressure[0] == 10 && ink.NegativePressure[7] == -25 &&
           ink.NegativePressure[2] == 127;
  }));

  // Temperature: raw x 110 / 100 (integer) x range / 255 rounded; humidity raw x 110 / 255.
  ink.TempSensorRangeMax = 100;
  ink.EnvTemperatureIn.offset = 10.0;
  ink.EnvTemperatureIn.gain = 0.5;
  Sim().SetEnvironment(200, 128);
  // t = 220 x 100 / 255 + 0.5 = 86 -> (86 - 10) / 0.5 = 152; h = 128 x 110 / 255 + 0.5 = 55.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return ink.EnvTemperatureIn.Raw() == 152 && ink.EnvHumidityIn.Raw() == 55; }));
}

TEST_F(LegacyInkSupplyDriverTest, AnEmptyTankIsAtItsEndOnlyAfterTheDelay) {
  for (int n = 1; n <= 8; ++n) Sim().SetMainTankLow(n, true);
  Ink().InkEndTimeMs = 5000;
  Start();
  InkRecord& ink = Ink();
  Sim().SetMainTankLow(2, false);
  ASSERT_TRUE(testing_support::WaitUntil([] { return IoLoad(Plotter().Io.byte[164]) != 0; }));
  Pass(4000);
  EXPECT_EQ(ink.InkEnd[1].Load(), 0) << "empty for less than the delay";
  // A single report of ink clears the wait at once.
  Sim().SetMainTankLow(2, true);
  ASSERT_TRUE(testing_support::WaitUntil([] { return IoLoad(Plotter().Io.byte[164]) == 0; }));
  Sim().SetMainTankLow(2, false);
  ASSERT_TRUE(testing_support::WaitUntil([] { return IoLoad(Plotter().Io.byte[164]) != 0; }));
  Pass(4000);
  EXPECT_EQ(ink.InkEnd[1].Load(), 0) << "the wait restarted";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ink.InkEnd[1] != 0 || Advance(); }));
  for (int i = 0; i < 8; ++i) {
    if (i == 1) continue;
    EXPECT_EQ(ink.InkEnd[i].Load(), 0) << i;
  }
  Sim().SetMainTankLow(2, true);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ink.InkEnd[1] == 0; }));
}

// The simulated unit as it comes, tanks untouched: no ink reads as low, nor as at its end once
// the ink-end time has passed.
TEST_F(LegacyInkSupplyDriverTest, AnUntouchedUnitHasInkInEveryTank) {
  Ink().InkEndTimeMs = 1000;
  Start();
  const auto any_empty = [] {
    for (int i = 0; i < 8; ++i)
      if (IoLoad(Plotter().Io.byte[163 + i]) != 0) return true;
    return false;
  };
  ASSERT_TRUE(testing_support::WaitUntil([] { return Ctrl().InkSupplyReady.load() == 1; }));
  Pass(2000);
  EXPECT_FALSE(any_empty());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Ink().InkEnd[i].Load(), 0) << i;
}

TEST_F(LegacyInkSupplyDriverTest, TheObjectIsSentOnlyWhenItsValuesChange) {
  Start();
  Sim().ClearParameters();
  EXPECT_TRUE(unit_->UpdateParameters());
  EXPECT_TRUE(Sim().Parameters().empty());

  UvLampState& uv = Plotter().UvLamps;
  uv.power = 50;
  const std::int32_t kWindows[4] = {1000, 2000, -3000, 400000};  // left, then right
  for (int w = 0; w < 4; ++w) uv.window[w] = kWindows[w];
  Ink().InkTargetByte[4] = 0x42;
  EXPECT_TRUE(unit_->UpdateParameters());
  auto sent = Sim().Parameters();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Be16(sent[0], 60), 50 * 4095 / 100);
  EXPECT_EQ(Be32(sent[0], 8), 1000);
  EXPECT_EQ(Be32(sent[0], 12), 2000);
  EXPECT_EQ(Be32(sent[0], 16), -3000);
  EXPECT_EQ(Be32(sent[0], 20), 400000);
  EXPECT_EQ(sent[0][66], 0x42);
  EXPECT_EQ(Be16(sent[0], 58), 1600);
  EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused_at_start_);

  Sim().ClearParameters();
  EXPECT_TRUE(unit_->UpdateParameters());
  EXPECT_TRUE(Sim().Parameters().empty()) << "unchanged";
}

// A refused object is tried again after a growing pause; the refusals are reported once per
// episode: 414 once four refusals have been counted, never again at each further attempt.
TEST_F(LegacyInkSupplyDriverTest, ARefusedObjectIsRetriedQuietlyAndReportedOnce) {
  Start();
  Drain();
  Sim().ClearParameters();
  Sim().FailParameterWrites(co::kAbortGeneral, 3);
  Plotter().UvLamps.power = 10;
  std::thread caller([&] { unit_->UpdateParameters(); });
  RaisedList raised = CollectUntil([&](const RaisedList&) { return !Sim().Parameters().empty(); });
  caller.join();
  EXPECT_TRUE(raised.empty()) << "three refusals raise nothing";

  Sim().ClearParameters();
  Sim().FailParameterWrites(co::kAbortGeneral, 12);
  Plotter().UvLamps.power = 20;
  std::thread second([&] { unit_->UpdateParameters(); });
  raised = CollectUntil([&](const RaisedList&) { return !Sim().Parameters().empty(); });
  second.join();
  EXPECT_EQ(raised, (RaisedList{{414, 0, 0}}));
  ASSERT_EQ(Sim().Parameters().size(), 1u);
  EXPECT_EQ(Be16(Sim().Parameters()[0], 60), 20 * 4095 / 100);

  // A new episode: four failures were counted before, so its first refusal reports 414, once.
  Sim().ClearParameters();
  Sim().FailParameterWrites(co::kAbortGeneral, 6);
  Plotter().UvLamps.power = 30;
  std::thread third([&] { unit_->UpdateParameters(); });
  raised = CollectUntil([&](const RaisedList&) { return !Sim().Parameters().empty(); });
  third.join();
  EXPECT_EQ(raised, (RaisedList{{414, 0, 0}}));
  EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused_at_start_);
}

TEST_F(LegacyInkSupplyDriverTest, UnitErrorsAreRaisedOnceAndResetByThePulse) {
  Start();
  Drain();
  const std::pair<int, Raised> kCases[] = {
      {33, {500, 31, 3}}, {70, {500, 70, 0}}, {55, {500, 51, 5}}, {61, {500, 60, 2}},
      {1234, {500, 1234, 0}},
  };
  int pulses = 0;
  for (const auto& [number, expected] : kCases) {
    SCOPED_TRACE(number);
    Sim().ReportError(number);
    ASSERT_TRUE(testing_support::WaitUntil([] { return IoLoad(Plotter().Io.byte[2]) != 0; }));
    const RaisedList raised = CollectUntil([&](const RaisedList&) {
      return !Sim().ErrorFlag() && IoLoad(Plotter().Io.byte[2]) == 0;
    });
    EXPECT_EQ(raised, (RaisedList{expected}));
    EXPECT_EQ(Sim().ResetPulses(), ++pulses);
  }
}

TEST_F(LegacyInkSupplyDriverTest, AnUnansweredPulseIsAnAcknowledgeTimeoutAndRepeats) {
  Start();
  Drain();
  Sim().answer_reset = false;
  Sim().ReportError(30);  // raises nothing itself
  const RaisedList raised = CollectUntil([&](const RaisedList& seen) { return seen.size() >= 2; });
  EXPECT_EQ(raised, (RaisedList{{500, 100, 1}, {500, 100, 1}}));
  EXPECT_GE(Sim().ResetPulses(), 2);
}

TEST_F(LegacyInkSupplyDriverTest, FailedStatusReadsAreRetriedAndEveryThirdIsRaised) {
  Start();
  Drain();
  Sim().answer_reset = false;
  // Two failures: read again, then the unit's error once.
  Sim().FailStatusReads(co::kAbortGeneral, 2);
  Sim().ReportError(70);
  RaisedList raised = CollectUntil([&](const RaisedList& seen) { return !seen.empty(); });
  EXPECT_EQ(raised.front(), (Raised{500, 70, 0}));
  Sim().ClearError();
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return IoLoad(Plotter().Io.byte[2]) == 0 || Advance(); }));
  Drain();
  // Three failures: the fieldbus error stands for the unit's, which is not read again.
  Sim().FailStatusReads(co::kAbortGeneral, 3);
  Sim().ReportError(71);
  raised = CollectUntil([&](const RaisedList& seen) { return !seen.empty(); });
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(std::get<0>(raised.front()), 413);
  Cycles(10);
  for (const Raised& r : Drain()) EXPECT_NE(r, (Raised{500, 71, 0}));
}

// A status answered short holds no error number: a failed read, raised on the third as an
// answer out of protocol; the unit's error is not taken as number 0.
TEST_F(LegacyInkSupplyDriverTest, AShortStatusIsAFailedRead) {
  Start();
  Drain();
  Sim().answer_reset = false;
  Sim().AnswerStatusOfLength(Legacy_InkSupply_PLC::kStatusSize - 2);  // no error number
  Sim().ReportError(72);
  const RaisedList raised = CollectUntil([&](const RaisedList& seen) { return !seen.empty(); });
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(std::get<0>(raised.front()), 413);
  EXPECT_EQ(std::get<1>(raised.front()), co::kSdoProtocol);
  Cycles(10);
  for (const Raised& r : Drain()) EXPECT_NE(std::get<0>(r), 500);
  Sim().AnswerStatusOfLength(0);
}

}  // namespace

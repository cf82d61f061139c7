// The motion unit's driver through the CANopen accessor and the real loop against the simulated
// unit: inputs, outputs and encoders, buttons, the beeper, the unit's error report and its reset
// handshake, parameter pages from their sources posted from the cycle with their retries, and the
// firmware update at start-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "canopen_sim/legacy_units.h"
#include "fieldbus/acc_sdo.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "legacy_unit_fixture.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/plotter.h"
#include "machine/units/firmware_update.h"
#include "machine/units/legacy_motion_unit.h"
#include "machine/units/legacy_washer.h"
#include "support/temp_dir.h"

namespace {

struct Posted {
  std::vector<std::pair<int, int>> commands;  // panel command, parameter
  std::vector<std::pair<int, int>> errors;    // code, first sub-code
};

Posted Drain() {
  Posted out;
  while (auto m = platform::MainWindowQueue().Get(0)) {
    if (m->message == kWmPanelCommand)
      out.commands.emplace_back(static_cast<int>(m->wparam), static_cast<int>(m->lparam));
    else if (const auto* r = dynamic_cast<const ErrorRecord*>(m->payload.get()))
      out.errors.emplace_back(r->code, r->sub1);
  }
  return out;
}

class LegacyMotionDriverTest : public legacy_test::LegacyUnitFixture {
 protected:
  canopen_sim::LegacyUnitNode& UnitNode() override { return units_->motion; }
  QELdrv* MakeUnit() override {
    unit_ = Legacy_Motion_PLC::Create("Motion3", "Motion", 103, "ixxat_can:103", manager_);
    return unit_;
  }
  void TearDown() override {
    LegacyUnitFixture::TearDown();
    SetFlashToolPath("");
    ResetFlashedFirmware();
  }
  canopen_sim::LegacyMotionNode& Sim() { return units_->motion; }

  // Lets the unit's timers run while a test waits for an outcome.
  bool Advance() {
    AdvanceGuarded(20, false);
    return false;
  }

  void ResetRecord() override {
    PLOTTER& m = Plotter();
    for (auto& b : m.Io.byte) IoStore(b, std::uint8_t{0});
    for (auto& p : m.Io.position) IoStore(p, 0);
    IoStore(m.Io.external_stop_input, std::uint8_t{0});
    for (auto& ms : m.Io.beeper_ms) IoStore(ms, 0);
    m.FoldAbortInput.SetRaw(0);
    m.FoldPauseInput.SetRaw(0);
    m.FoldAbortInput.offset = 0.0;
    m.FoldAbortInput.gain = 1.0;
    LegacyWasherRaiseCommand() = 0;
  }
  void SetParm(const char* name, double value) {
    if (QELparm* p = QELparm::FindExisting(name)) {
      p->Set(value, false);
      return;
    }
    parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                               static_cast<double*>(nullptr), 0, "%lf"));
  }

  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  // Waits until the axis's request has ended (its done event), letting the timers run. At the
  // default step the clock runs no faster than real time; larger steps are for the waits that
  // must run out.
  bool WaitDone(int axis, int step_ms = 20) {
    return testing_support::WaitUntil(
        [&] {
          if (unit_->Axis(axis)->done.IsSet()) return true;
          AdvanceGuarded(step_ms, step_ms <= 20);
          return false;
        },
        40'000);
  }
  std::vector<std::pair<int, int>> Errors() {
    std::vector<std::pair<int, int>> out;
    for (auto& e : Drain().errors) out.push_back(e);
    return out;
  }
  using Job = canopen_sim::LegacyMotionNode::Job;
  static constexpr canopen_sim::LegacyMotionNode::Timing kNeverStarts{
      canopen_sim::LegacyMotionNode::kNever, 0};
  static constexpr canopen_sim::LegacyMotionNode::Timing kNeverEnds{
      10, canopen_sim::LegacyMotionNode::kNever};

  Legacy_Motion_PLC* unit_ = nullptr;  // owned by the fixture
};

TEST_F(LegacyMotionDriverTest, StartupReadsTheVersionAndSendsBothPages) {
  Start();
  EXPECT_EQ(unit_->VersionText(), "VEK801 V2.16");
  const auto pages = Sim().Parameters();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0][99], 0);
  EXPECT_EQ(pages[1][99], 1);
}

TEST_F(LegacyMotionDriverTest, ButtonsPostOneCommandPerRisingEdge) {
  Start();
  Drain();
  const std::pair<int, int> kButtons[] = {{17, 8}, {16, 103}, {15, 104}, {11, 9}};
  for (const auto& [bit, command] : kButtons) {
    SCOPED_TRACE(bit);
    Sim().SetInput(bit, true);
    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      for (auto& c : Drain().commands) seen.push_back(c);
      return !seen.empty();
    }));
    // Held: nothing more while the unit keeps sending it.
    const std::uint32_t cycles = automation_->Statistics().cycles.Load();
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      for (auto& c : Drain().commands) seen.push_back(c);
      return automation_->Statistics().cycles.Load() > cycles + 10;
    }));
    for (auto& c : Drain().commands) seen.push_back(c);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{command, 1}}));
    Sim().SetInput(bit, false);
  }
}

TEST_F(LegacyMotionDriverTest, AnErrorIsRaisedOnceAndResetByTheHandshake) {
  Start();
  Drain();
  Sim().ReportError(1234);
  std::vector<std::pair<int, int>> errors;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Drain().errors) errors.push_back(e);
    return !Sim().ErrorFlag() || Advance();
  }));
  for (auto& e : Drain().errors) errors.push_back(e);
  EXPECT_EQ(errors, (std::vector<std::pair<int, int>>{{500, 1234}}));
  EXPECT_EQ(Sim().ResetPulses(), 1);
}

TEST_F(LegacyMotionDriverTest, AnUnansweredResetIsAnAcknowledgeTimeout) {
  Start();
  Drain();
  Sim().answer_reset = false;
  Sim().ReportError(30);  // raises nothing itself
  std::vector<std::pair<int, int>> errors;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Drain().errors) errors.push_back(e);
    return !errors.empty() || Advance();
  }));
  EXPECT_EQ(errors.front(), (std::pair<int, int>{500, 100}));
}

TEST_F(LegacyMotionDriverTest, APageIsSentOnlyWhenChangedAndRetriedWhenTheUnitAbortsIt) {
  Start();
  Sim().ClearParameters();
  EXPECT_TRUE(unit_->UpdateParameters());  // nothing changed since the start
  EXPECT_TRUE(Sim().Parameters().empty());

  // Refused three times by the unit, taken the fourth.
  Sim().FailParameterWrites(0x08000020, 3);
  unit_->SetConfig("Approach", 0, 77, 0);
  EXPECT_TRUE(unit_->UpdateParameters());
  ASSERT_EQ(Sim().Parameters().size(), 1u);
  EXPECT_EQ(Sim().Parameters()[0][41], 77);  // big-endian i16 at 40-41
  EXPECT_EQ(Sim().Parameters()[0][99], 0);
  EXPECT_TRUE(Drain().errors.empty());
  EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused_at_start_);

  // Four refusals: 414, once.
  Sim().ClearParameters();
  Sim().FailParameterWrites(0x08000020, 4);
  unit_->SetConfig("Approach", 1, 12, 0);
  unit_->UpdateParameters();
  std::vector<std::pair<int, int>> errors;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Drain().errors) errors.push_back(e);
    return !errors.empty();
  }));
  EXPECT_EQ(errors, (std::vector<std::pair<int, int>>{{414, 0}}));
  EXPECT_TRUE(Sim().Parameters().empty());
}

TEST_F(LegacyMotionDriverTest, StatusIsReadThroughTheCycleAtMostOnceIn50Ms) {
  Start();
  EXPECT_TRUE(unit_->ReadStatus());
  EXPECT_EQ(unit_->StatusValue(), Sim().StatusValue());
  EXPECT_TRUE(unit_->ReadStatus());
  EXPECT_EQ(ACC_SDO::RefusedInCycle(), refused_at_start_);
}

TEST_F(LegacyMotionDriverTest, InputBitsReachTheMachineRecord) {
  Start();
  PLOTTER& m = Plotter();
  const auto channel = [&m](int n) { return [&m, n] { return IoLoad(m.Io.byte[n]) != 0; }; };
  const QELaxis* x = unit_->Axis(0);
  const QELaxis* z = unit_->Axis(2);
  struct Case {
    int bit;
    std::function<bool()> seen;
    bool inverted = false;
  };
  const Case cases[] = {
      {13, channel(1)},   {10, channel(61), true}, {4, channel(66)},   {53, channel(84)},
      {54, channel(86)},  {50, channel(93)},       {52, channel(94)},  {51, channel(63)},
      {17, channel(184)}, {16, channel(185)},      {44, channel(186)}, {46, channel(187)},
      {11, channel(188)}, {12, channel(96)},       {7, channel(97)},   {6, channel(83)},
      {5, channel(92)},   {22, channel(33)},       {21, channel(34)},  {39, channel(40)},
      {59, channel(39)},  {56, channel(37)},       {55, channel(38)},
      {3, [&m] { return IoLoad(m.Io.external_stop_input) != 0; }},
      {40, [x] { return x->home_input != 0; }},  {48, [x] { return x->neg_limit != 0; }},
      {49, [x] { return x->pos_limit != 0; }},   {41, [z] { return z->home_input != 0; }},
      {42, [z] { return z->neg_limit != 0; }},   {43, [z] { return z->pos_limit != 0; }},
      {8, [z] { return z->ref_done != 0; }},     {9, [x] { return x->ref_done != 0; }},
      {2, [x, z] { return x->fault != 0 && z->fault != 0 && !x->ready && !z->ready; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    Sim().SetInput(c.bit, !c.inverted);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return c.seen(); }));
    Sim().SetInput(c.bit, c.inverted);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !c.seen(); }));
  }
  // The fold sensors' raw words, scaled back through their inputs' offset and gain.
  m.FoldAbortInput.offset = 100.0;
  m.FoldAbortInput.gain = 2.0;
  Sim().SetInputWord(3, std::uint64_t{1100} << 32 | std::uint64_t{77} << 48);
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return m.FoldAbortInput.Raw() == 500 && m.FoldPauseInput.Raw() == 77; }));
}

TEST_F(LegacyMotionDriverTest, OutputChannelsReachTheUnit) {
  Start();
  PLOTTER& m = Plotter();
  const std::pair<int, int> kChannels[] = {{17, 3},  {9, 19},  {8, 20},  {27, 21}, {28, 153},
                                           {68, 51}, {71, 11}, {73, 10}, {72, 9},  {70, 7},
                                           {4, 47},  {77, 57}, {76, 56}, {44, 60}, {43, 36}};
  for (const auto& [channel, bit] : kChannels) {
    SCOPED_TRACE(channel);
    IoStore(m.Io.byte[channel], std::uint8_t{1});
    EXPECT_TRUE(testing_support::WaitUntil([&, bit = bit] { return Sim().Output(bit); }));
    IoStore(m.Io.byte[channel], std::uint8_t{0});
    EXPECT_TRUE(testing_support::WaitUntil([&, bit = bit] { return !Sim().Output(bit); }));
  }
  // Keep-position of Y enables Y as well, and of X enables X.
  IoStore(m.Io.byte[28], std::uint8_t{1});
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(21) && Sim().Output(153); }));
  IoStore(m.Io.byte[28], std::uint8_t{0});
  LegacyWasherRaiseCommand() = 1;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(12); }));
  LegacyWasherRaiseCommand() = 0;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(12); }));
  m.PrintingON.Set(true);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(49); }));
  m.PrintingON.Set(false);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(49); }));
}

// The capping drive moves only while enabled, closed (position bit set) unless opening is asked;
// its flags come back as capping closed (33) and open (34).
TEST_F(LegacyMotionDriverTest, TheCappingDriveFollowsTheRequestWhileEnabled) {
  Start();
  ControlState& c = Ctrl();
  auto& io = Plotter().Io;
  const auto capping = [&](bool closed) {
    return IoLoad(io.byte[33]) == (closed ? 1 : 0) && IoLoad(io.byte[34]) == (closed ? 0 : 1);
  };
  c.CappingOpenRequest = 0;
  c.CappingDriveEnable = 0;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(4) && Sim().Output(5); }));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return capping(false); }));  // as the unit starts
  c.CappingDriveEnable = 1;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(4) && capping(true); }));
  c.CappingOpenRequest = 1;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(5) && capping(false); }));
  c.CappingDriveEnable = 0;
  c.CappingOpenRequest = 0;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(4); }));
  EXPECT_TRUE(capping(false)) << "a disabled drive stays where it is";
}

TEST_F(LegacyMotionDriverTest, EncodersReachTheAxesAndTheImage) {
  Start();
  Sim().SetEncoders(-1000, 2000, 3000, -4000);  // X Y S Z
  PLOTTER& m = Plotter();
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return unit_->Axis(0)->actual_value == -1000 && unit_->Axis(1)->actual_value == 2000 &&
           unit_->Axis(2)->actual_value == -4000 && unit_->Axis(3)->actual_value == 3000;
  }));
  EXPECT_EQ(IoLoad(m.Io.position[0]), 2000);   // Y
  EXPECT_EQ(IoLoad(m.Io.position[1]), -4000);  // Z
  EXPECT_EQ(IoLoad(m.Io.position[2]), -1000);  // X
  EXPECT_EQ(IoLoad(m.Io.position[3]), 3000);   // S
}

TEST_F(LegacyMotionDriverTest, TheBeeperAlternatesWhileEnabled) {
  Start();
  PLOTTER& m = Plotter();
  IoStore(m.Io.beeper_ms[0], 300);  // on
  IoStore(m.Io.beeper_ms[1], 700);  // off
  IoStore(m.Io.byte[80], std::uint8_t{1});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(55) || Advance(); }));
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(55) || Advance(); }));
  }
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(55) || Advance(); }));
  IoStore(m.Io.byte[80], std::uint8_t{0});
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(55); }));
}

TEST_F(LegacyMotionDriverTest, PagesCarryTheirSources) {
  SetParm("Settings.Washer.WaterFlow", 10);
  SetParm("Motion.Belt.UnwinderSpeed", 33);
  SetParm("Motion.PressureRoll.MaxRange", 70000);
  SetParm("Motion.PressureRoll.Kspeed", 1.25);
  SetParm("Motion.PressureRoll.PendulumSpeed", 4.5);
  QELparm::Load();
  unit_->Axis(0)->home_params[0] = 1234;  // forward reset speed
  Start();
  const auto pages = Sim().Parameters();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0][7], 0x01);
  EXPECT_EQ(pages[0][82], 33);
  EXPECT_EQ(pages[0][66] << 8 | pages[0][67], 1234);  // big-endian on the wire
  const auto be32 = [](const std::vector<std::uint8_t>& p, int at) {
    return p[at] << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
  };
  EXPECT_EQ(be32(pages[1], 4), 70000);
  EXPECT_EQ(be32(pages[1], 20), 125);
  EXPECT_EQ(pages[1][44] << 8 | pages[1][45], 45);

  // Water flow in tens: up to 50 the low nibble, above it the high one too.
  const std::pair<int, int> kFlows[] = {{55, 0x05}, {100, 0x55}, {10, 0x01}};
  for (const auto& [flow, byte] : kFlows) {
    SCOPED_TRACE(flow);
    Sim().ClearParameters();
    SetParm("Settings.Washer.WaterFlow", flow);
    EXPECT_TRUE(unit_->UpdateParameters());
    const auto sent = Sim().Parameters();
    ASSERT_EQ(sent.size(), 1u) << "page 0 only";
    EXPECT_EQ(sent[0][7], byte);
  }
  // A page-1 change sends page 1 alone.
  Sim().ClearParameters();
  SetParm("Motion.PressureRoll.MaxRange", 80000);
  EXPECT_TRUE(unit_->UpdateParameters());
  const auto sent = Sim().Parameters();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][99], 1);
  EXPECT_EQ(be32(sent[0], 4), 80000);
}

TEST_F(LegacyMotionDriverTest, AnInvalidFirmwareFileEndsTheStartWithoutFlashing) {
  testing_support::TempWorkDir dir;
  SetFlashToolPath(FAKE_FLASH_TOOL_PROGRAM);
  setenv("FAKE_FLASH_RECORD", (dir.path() + "/runs.txt").c_str(), 1);
  dir.Write("Updates/Motion3step2-300.mhx", "S1 not a record\n");
  EXPECT_FALSE(automation_->Start());
  unsetenv("FAKE_FLASH_RECORD");
  std::vector<int> codes;
  for (const auto& e : Drain().errors) codes.push_back(e.first);
  EXPECT_NE(std::find(codes.begin(), codes.end(), 429), codes.end()) << "<Invalid firmware>";
  EXPECT_FALSE(std::ifstream(dir.path() + "/runs.txt").good()) << "the tool never ran";
  EXPECT_TRUE(Sim().Parameters().empty());
}

// The fieldbus start repeats after the flashing; the file is not handed out again in this run.
TEST_F(LegacyMotionDriverTest, AFirmwareFileOfAnotherVersionIsFlashedOnceAndTheStartRepeated) {
  testing_support::TempWorkDir dir;
  SetFlashToolPath(FAKE_FLASH_TOOL_PROGRAM);
  setenv("FAKE_FLASH_RECORD", (dir.path() + "/runs.txt").c_str(), 1);
  setenv("FAKE_FLASH_SCRIPT", (dir.path() + "/script.txt").c_str(), 1);
  dir.Write("script.txt", "bytes=1 exit=0\n");
  dir.Write("Updates/Motion3step2-215.mhx",
            "S00F000068656C6C6F202020202000003C\r\n"
            "S11F00007C0802A6900100049421FFF07C6C1B787C8C23783C6000003863000026\r\n"
            "S9030000FC\r\n");
  ASSERT_TRUE(automation_->Start()) << First().code;
  EXPECT_EQ(unit_->VersionText(), "VEK801 V2.16") << "the simulated board kept its version";
  EXPECT_EQ(Sim().Parameters().size(), 2u);
  unsetenv("FAKE_FLASH_RECORD");
  unsetenv("FAKE_FLASH_SCRIPT");
  std::ifstream runs(dir.path() + "/runs.txt");
  std::string line;
  ASSERT_TRUE(std::getline(runs, line));
  EXPECT_EQ(line.rfind("-reset\t-node=103\t", 0), 0u) << line;
  EXPECT_NE(line.find("Motion3step2-215.mhx"), std::string::npos) << line;
  EXPECT_FALSE(std::getline(runs, line)) << "flashed once";
}

using Pairs = std::vector<std::pair<int, int>>;

TEST_F(LegacyMotionDriverTest, XMoveRefusalsPageCostAndCompletion) {
  Start();
  Drain();
  // Speed 0 never reaches the unit.
  unit_->Move(0, 0, 1000, 0, 100, 100, 0);
  ASSERT_TRUE(WaitDone(0));
  EXPECT_EQ(Errors(), (Pairs{{514, 1}}));
  // The capping is not down: refused with 24 after the page took the new values.
  Sim().SetInput(21, false);
  ASSERT_TRUE(testing_support::WaitUntil([] { return IoLoad(Plotter().Io.byte[34]) == 0; }));
  Sim().ClearParameters();
  unit_->Move(0, 0, 1000, 200, 100, 100, 5);
  ASSERT_TRUE(WaitDone(0));
  EXPECT_EQ(Errors(), (Pairs{{24, 0}}));
  EXPECT_EQ(Sim().Started(Job::kXMove), 0);
  ASSERT_EQ(Sim().Parameters().size(), 1u);
  EXPECT_EQ(Sim().Parameters()[0][48] << 8 | Sim().Parameters()[0][49], 200);
  // Unchanged values start at once, without a page.
  Sim().SetInput(21, true);
  ASSERT_TRUE(testing_support::WaitUntil([] { return IoLoad(Plotter().Io.byte[34]) != 0; }));
  Sim().ClearParameters();
  unit_->Move(0, 0, 1000, 200, 100, 100, 5);
  ASSERT_TRUE(WaitDone(0));
  EXPECT_EQ(Sim().Started(Job::kXMove), 1);
  EXPECT_TRUE(Sim().Parameters().empty());
  EXPECT_TRUE(Errors().empty());
  // The encoders are fetched after the move.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return unit_->Axis(0)->actual_value == 1000; }));
  // Backward with a new speed: one page, the speed in the backward field, then the move.
  unit_->Move(0, 0, 400, 300, 100, 100, 5);
  ASSERT_TRUE(WaitDone(0));
  ASSERT_EQ(Sim().Parameters().size(), 1u);
  EXPECT_EQ(Sim().Parameters()[0][68] << 8 | Sim().Parameters()[0][69], 300);
  EXPECT_EQ(Sim().Started(Job::kXMove), 2);
  EXPECT_FALSE(Sim().Output(26) || Sim().Output(27));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(LegacyMotionDriverTest, HandshakesThatNeverStartOrNeverEnd) {
  Start();
  Drain();
  Sim().SetInput(21, true);
  ASSERT_TRUE(testing_support::WaitUntil([] { return IoLoad(Plotter().Io.byte[34]) != 0; }));
  struct Case {
    const char* name;
    Job job;
    int axis;
    std::function<void()> request;
    canopen_sim::LegacyMotionNode::Timing timing;
    std::pair<int, int> error;
  };
  const Case cases[] = {
      {"X move", Job::kXMove, 0, [&] { unit_->Move(0, 0, 100, 200, 100, 100, 0); }, kNeverStarts, {503, 0}},
      {"X move", Job::kXMove, 0, [&] { unit_->Move(0, 0, 300, 200, 100, 100, 0); }, kNeverEnds, {506, 0}},
      {"Y move", Job::kYMove, 1, [&] { unit_->Move(1, 0, 100, 50, 100, 100, 0); }, kNeverStarts, {503, 0}},
      {"Z move", Job::kZMove, 2, [&] { unit_->Move(2, 0, 100, 50, 100, 100, 0); }, kNeverStarts, {503, 0}},
      {"X home", Job::kXHome, 0, [&] { unit_->Home(0, 1, 2); }, kNeverStarts, {502, 0}},
      {"Z home", Job::kZHome, 2, [&] { unit_->Home(2, 1, 2); }, kNeverStarts, {502, 0}},
      {"Z home", Job::kZHome, 2, [&] { unit_->Home(2, 1, 2); }, kNeverEnds, {505, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim().SetTiming(c.job, c.timing);
    c.request();
    // The 90 s of a handshake that never ends pass in larger steps.
    ASSERT_TRUE(WaitDone(c.axis, c.timing.duration_ms < 0 ? 100 : 20)) << First().code;
    EXPECT_EQ(Errors(), (Pairs{c.error}));
    EXPECT_EQ(unit_->Axis(c.axis)->error_code, c.error.first);
    Sim().SetTiming(c.job, {});
    // Back in IDLE: the next request runs through (the simulated unit stays busy after a
    // handshake that never ends).
    if (c.timing.duration_ms < 0) continue;
    c.request();
    ASSERT_TRUE(WaitDone(c.axis));
    EXPECT_EQ(Errors(), Pairs{});
  }
}

TEST_F(LegacyMotionDriverTest, YAndZMovesAndHomesComplete) {
  Start();
  Drain();
  Sim().ClearParameters();
  unit_->Move(1, 0, 5000, 70, 100, 100, 9);
  ASSERT_TRUE(WaitDone(1));
  ASSERT_EQ(Sim().Parameters().size(), 1u) << "the Y speed and anticipation first";
  EXPECT_EQ(Sim().Encoder(1), 5000);
  unit_->Move(1, 1, 250, 70, 100, 100, 9);
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Sim().Parameters().size(), 1u) << "unchanged: no page";
  EXPECT_EQ(Sim().Encoder(1), 5250);
  // A Z move always sends page 0 with its target.
  unit_->Move(2, 0, 777, 10, 100, 100, 0);
  ASSERT_TRUE(WaitDone(2));
  ASSERT_EQ(Sim().Parameters().size(), 2u);
  EXPECT_EQ(Sim().Encoder(3), 777);
  unit_->Home(0, 1, 2);
  ASSERT_TRUE(WaitDone(0));
  unit_->Home(2, 1, 2);
  ASSERT_TRUE(WaitDone(2));
  EXPECT_EQ(Sim().Started(Job::kXHome), 1);
  EXPECT_EQ(Sim().Started(Job::kZHome), 1);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(LegacyMotionDriverTest, AUnitErrorEndsAMoveAndAWarningDoesNot) {
  Start();
  Drain();
  Sim().SetTiming(Job::kYMove, {10, 2000});
  unit_->Move(1, 0, 100, 70, 100, 100, 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Sim().Input(28) || Advance(); }));
  Sim().ReportError(1234, true);  // a warning: the move goes on
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Sim().Encoder(1), 100);
  Sim().ClearError();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !Sim().Input(30); }));
  Drain();
  unit_->Move(1, 0, 900, 70, 100, 100, 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Sim().Input(28) || Advance(); }));
  Sim().ReportError(1234);
  // The error end wakes the waiter once the unit's flag has dropped (the reset handshake).
  ASSERT_TRUE(WaitDone(1));
  EXPECT_FALSE(Sim().Output(24) || Sim().Output(25));
}

TEST_F(LegacyMotionDriverTest, JogsStartAtOnceAndEndWhenWithdrawn) {
  Start();
  Drain();
  const int kBusy[3] = {24, 23, 19};
  const int kForward[3] = {15, 31, 2};
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    unit_->Jog(axis, 1, 1, 100, 0, 0);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return unit_->Axis(axis)->done.IsSet(); }))
        << "the caller does not wait";
    ASSERT_TRUE(testing_support::WaitUntil([&] { return Sim().Input(kBusy[axis]) || Advance(); }));
    EXPECT_TRUE(Sim().Output(kForward[axis]));
    unit_->Jog(axis, 0, 1, 100, 0, 0);
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return (!Sim().Output(kForward[axis]) && !Sim().Input(kBusy[axis])) || Advance(); }));
  }
  // Withdrawn before the unit answers: no error.
  Sim().SetTiming(Job::kXJog, kNeverStarts);
  unit_->Jog(0, 1, 0, 100, 0, 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(14); }));
  unit_->Jog(0, 0, 0, 100, 0, 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(14); }));
  const std::uint32_t cycles = automation_->Statistics().cycles.Load();
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return automation_->Statistics().cycles.Load() > cycles + 10; }));
  EXPECT_TRUE(Errors().empty());
  // Never answered while held: 501.
  unit_->Jog(0, 1, 1, 100, 0, 0);
  std::vector<std::pair<int, int>> errors;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Errors()) errors.push_back(e);
    return !errors.empty() || Advance();
  }));
  EXPECT_EQ(errors, (Pairs{{501, 0}}));
  EXPECT_FALSE(Sim().Output(15));
}

// The media keys stop the belt and start it the other way at once: the second jog, asked for
// while the unit still stops the first, must run once the unit has stopped.
TEST_F(LegacyMotionDriverTest, AJogAskedForWhileTheLastOneStopsRuns) {
  Start();
  Drain();
  Sim().SetTiming(Job::kYJog, {10, 0, 300});
  unit_->Jog(1, 1, 1, 100, 0, 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Sim().Input(23) || Advance(); }));
  unit_->Jog(1, 0, 1, 100, 0, 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(31); }));
  ASSERT_TRUE(Sim().Input(23)) << "the unit still stops";
  unit_->Jog(1, 1, 0, 100, 0, 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Sim().Output(30) || Advance(); }))
      << "the reverse jog never started";
  EXPECT_TRUE(unit_->IsJogging(1));
  EXPECT_FALSE(Sim().Output(31));
  unit_->Jog(1, 0, 0, 100, 0, 0);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Sim().Output(30) || Advance(); }));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(LegacyMotionDriverTest, WiperCycleMovesAndTheEncoderHandshake) {
  Start();
  Drain();
  platform::Event& done = *Plotter().WiperDoneEvent.load();
  UnitCommandState& c = UnitCommands();
  done.Reset();
  c.WiperCycleRequest.store(1, std::memory_order_release);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return done.IsSet() || Advance(); }));
  EXPECT_EQ(Sim().Started(Job::kWiper), 1);
  const std::pair<int, int> kPositions[] = {{1, 39}, {2, 38}, {0, 37}};
  for (const auto& [position, input] : kPositions) {
    SCOPED_TRACE(position);
    done.Reset();
    c.WiperMoveMode = position;
    c.WiperMoveRequest.store(1, std::memory_order_release);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return done.IsSet() || Advance(); }));
  }
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(IoLoad(Plotter().Io.byte[39]), 1) << "wiper down";
  // Position 3 sets no wiper bit: the unit never starts, 503 on the wiper axis.
  done.Reset();
  c.WiperMoveMode = 3;
  c.WiperMoveRequest.store(1, std::memory_order_release);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return done.IsSet() || Advance(); }));
  EXPECT_EQ(Errors(), (Pairs{{503, 0}}));
  EXPECT_EQ(c.WiperMoveRequest.load(), 0);

  // The encoders fetched on request.
  Sim().SetEncoders(11, 22, 33, 44);
  EXPECT_TRUE(unit_->UpdateEncoders());
  EXPECT_EQ(unit_->Axis(0)->actual_value, 11);
  EXPECT_EQ(unit_->Axis(2)->actual_value, 44);
  Sim().SetTiming(Job::kEncoder, kNeverStarts);
  std::vector<std::pair<int, int>> errors;
  std::thread caller([&] { unit_->UpdateEncoders(); });
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Errors()) errors.push_back(e);
    return !errors.empty() || Advance();
  }));
  caller.join();
  EXPECT_EQ(errors, (Pairs{{500, 100}}));
}

// Every bit of the unit's words set, status answers of the wrong length and a page transfer cut
// off midway: each gets its one error, and the cycle runs on.
TEST_F(LegacyMotionDriverTest, BadProcessDataAndAnswersRaiseTheirErrorAndTheCycleRunsOn) {
  Start();
  const LegacyUnitErrorRaise all_set = LegacyMotionUnitError(-1);
  ASSERT_TRUE(all_set.raise);
  // The error number's word first, as the unit has its number before it raises the flag.
  for (int pdo = 3; pdo >= 0; --pdo) Sim().SetInputWord(pdo, ~std::uint64_t{0});
  Cycles(50);
  std::vector<std::pair<int, int>> errors;
  for (int i = 0; i < 50; ++i) {
    Advance();
    Cycles(1);
  }
  errors = Errors();
  EXPECT_EQ(errors, (std::vector<std::pair<int, int>>{{all_set.code, all_set.sub1}}));
  for (int pdo = 0; pdo < 4; ++pdo) Sim().SetInputWord(pdo, 0);
  Cycles(50);
  EXPECT_TRUE(Errors().empty());

  // The status: its own 20 bytes give the value; a shorter or longer answer is refused with
  // 413 (an answer out of protocol) and the value read before stands.
  Sim().PutStatus32(4, 0x12345678);
  Clock().AdvanceMs(100);
  EXPECT_TRUE(unit_->ReadStatus());
  EXPECT_EQ(unit_->StatusValue(), 0x12345678);
  Sim().PutStatus32(4, 0x0BADF00D);
  for (std::size_t length : {6u, 19u, 21u, 40u}) {
    SCOPED_TRACE(length);
    Sim().AnswerStatusOfLength(length);
    Clock().AdvanceMs(100);
    unit_->ReadStatus();
    EXPECT_EQ(unit_->StatusValue(), 0x12345678);
    std::vector<std::pair<int, int>> refused;
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      for (auto& e : Errors()) refused.push_back(e);
      return !refused.empty();
    }));
    Cycles(5);
    for (auto& e : Errors()) refused.push_back(e);
    EXPECT_EQ(refused, (std::vector<std::pair<int, int>>{{413, platform::canopen::kSdoProtocol}}));
  }
  Sim().AnswerStatusOfLength(0);
  Clock().AdvanceMs(100);
  EXPECT_TRUE(unit_->ReadStatus());
  EXPECT_EQ(unit_->StatusValue(), 0x0BADF00D);

  // A page whose transfer the unit leaves midway: 414 with the time-out, once; the next page
  // goes out whole.
  Sim().Node().CutSegmentedAfter(2);
  Sim().ClearParameters();
  unit_->SetConfig("Approach", 0, 55, 0);
  unit_->UpdateParameters();
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (auto& e : Errors()) errors.push_back(e);
    return errors.size() > 1;
  }));
  EXPECT_EQ(errors.back(), (std::pair<int, int>{414, platform::canopen::kSdoTimeout}));
  Sim().Node().CutSegmentedAfter(-1);
  unit_->SetConfig("Approach", 0, 56, 0);
  EXPECT_TRUE(unit_->UpdateParameters());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !Sim().Parameters().empty(); }));
  EXPECT_EQ(Sim().Parameters().back()[41], 56);
  EXPECT_TRUE(Errors().empty());
}

// A unit whose status comes short at the start gives no version: the start fails rather than
// take version 0 and flash the file that waits.
TEST_F(LegacyMotionDriverTest, AShortStatusFailsTheStartWithoutFlashing) {
  testing_support::TempWorkDir dir;
  SetFlashToolPath(FAKE_FLASH_TOOL_PROGRAM);
  setenv("FAKE_FLASH_RECORD", (dir.path() + "/runs.txt").c_str(), 1);
  dir.Write("Updates/Motion3step2-215.mhx",
            "S00F000068656C6C6F202020202000003C\r\n"
            "S11F00007C0802A6900100049421FFF07C6C1B787C8C23783C6000003863000026\r\n"
            "S9030000FC\r\n");
  Sim().AnswerStatusOfLength(10);
  EXPECT_FALSE(automation_->Start());
  unsetenv("FAKE_FLASH_RECORD");
  Drain();
  EXPECT_FALSE(std::ifstream(dir.path() + "/runs.txt").good()) << "the tool never ran";
  EXPECT_TRUE(Sim().Parameters().empty());
}

}  // namespace

// The service pages run through the real panel against a whole simulated machine: the
// mechanical tree's buttons reach the simulated drives and units, and the speed calibration
// measures the simulated carriage.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/parm.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/machine_host.h"
#include "machine/model12_builder.h"
#include "machine/units/legacy_builder.h"
#include "machine_sim/legacy_machine.h"
#include "machine_sim/model12_machine.h"
#include "panel_machine_e2e.h"
#include "platform/clock.h"
#include "print/print_path.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"
#include "ui/mechanical_tree.h"

namespace {

using testing_support::PanelDriver;
using testing_support::WaitUntil;
using Tree = UI_PAGE_MechanicalParametersTree;

constexpr const char* kTree = "MechanicalParametersTree";
constexpr int kHoldMs = 3200;  // the tree's buttons act after a 3-s hold
constexpr int kXNode = 1;
constexpr int kZNode = 2;
// Model 13 has no belt heater row: its cleaning cycles are the seventh node.
constexpr int kModel13CleaningNode = 7;

double Parm(const char* name) {
  QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : -1;
}
void SetParm(const char* name, double value) {
  QELparm* p = QELparm::FindExisting(name);
  ASSERT_NE(p, nullptr) << name;
  p->Set(value, false);
}

// The panel's host as machine control reaches it, noting the speed calibration page's result
// column each time the calibration redraws the pages on the panel's thread.
class WatchingHost final : public MachineHost {
 public:
  WatchingHost(MachineHost& inner, PanelDriver& d) : inner_(inner), d_(d) {}
  void ShowPage(const char* page) override { inner_.ShowPage(page); }
  void UpdatePages(bool tick) override {
    inner_.UpdatePages(tick);
    if (std::this_thread::get_id() != ui_thread_ || d_.Page() != "SpeedCalibration") return;
    std::vector<std::string> now;
    for (int i = 0; i < 6; ++i) now.push_back(d_.Widget(1626 + i)->text);
    if (seen.empty() || seen.back() != now) seen.push_back(now);
  }
  void SetBusy(bool on) override { inner_.SetBusy(on); }
  bool Busy() override { return inner_.Busy(); }
  bool RecordOperatorEvent(int kind, int row) override {
    return inner_.RecordOperatorEvent(kind, row);
  }
  bool PanelMessageWaiting() override { return inner_.PanelMessageWaiting(); }

  std::vector<std::vector<std::string>> seen;

 private:
  MachineHost& inner_;
  PanelDriver& d_;
  const std::thread::id ui_thread_ = std::this_thread::get_id();
};

class ServicePagesE2E : public machine_e2e::PanelMachineE2ETest {
 protected:
  PanelDriver& d() { return *driver_; }
  void ShowTree(int open) {
    Tree::SetOpenNode(open);
    ASSERT_TRUE(d().panel().ShowPage(kTree));
    d().Pump();
  }
  ~ServicePagesE2E() override { Tree::SetOpenNode(0); }
};

// Model 1: the ink supply page's valves on the ink-supply unit, the Z moves and the speed
// calibration on the motion unit, then the restarts.
TEST_F(ServicePagesE2E, Model1) {
  StartWithPanel(1, CTRL_BuildLegacyMachine, {});
  auto& unit = static_cast<machine_sim::LegacyMachine&>(*machine_).Units().motion;

  // Each valve toggle reaches its bit on the ink-supply unit (ink n in bit 8 - n of the valve's
  // byte) and shows as its status channel; toggled twice it is back as it was.
  auto& ink_supply = static_cast<machine_sim::LegacyMachine&>(*machine_).Units().ink_supply;
  const struct {
    int button, channel, bit;
  } valves[] = {{1114 + 2, 115 + 2, 48 + 8 - 3},   // inlet valve Vi of ink 3
                {1146 + 3, 131 + 3, 32 + 8 - 4}};  // atmospheric valve Vd of ink 4
  ASSERT_TRUE(d().panel().ShowPage("InkSupplyParms3"));
  d().Pump();
  for (const auto& v : valves) {
    SCOPED_TRACE(v.button);
    const int before = CTRL_GetStatus(v.channel);
    for (const int now : {1 - before, before}) {
      ASSERT_TRUE(d().Widget(v.button)->enabled);
      ASSERT_TRUE(d().Tap(v.button));
      EXPECT_EQ(CTRL_GetStatus(v.channel), now);
      EXPECT_EQ(d().Widget(v.button)->value, now);
      EXPECT_TRUE(WaitUntil([&] { return ink_supply.Output(v.bit) == (now != 0); }));
    }
  }

  // The MoveTo buttons: the unit's Z ends at the row's stored height.
  const struct {
    int button;
    const char* height;
    int value;
  } moves[] = {{919, "Motion.CarriageHeight.Offset", 1200},
               {920, "Motion.Carriage.CappingPositionZ", 3400},
               {921, "Motion.Carriage.WipingPositionZ", 5600}};
  for (const auto& m : moves) SetParm(m.height, m.value);
  ShowTree(kZNode);
  for (const auto& m : moves) {
    SCOPED_TRACE(m.height);
    ASSERT_TRUE(d().Hold(m.button, kHoldMs));
    EXPECT_EQ(unit.Encoder(3), m.value);
    EXPECT_EQ(CTRL_GetStatus(10), m.value);
  }

  // The speed calibration: a carriage that runs at the first level's target speed with the
  // search's first value (256) forward and with 200 backward.
  const double resolution = Parm("Motion.Carriage.EncoderResolution");
  const int divisor = Heads().speed_divisor.load();
  const double target0 = static_cast<double>(CTRL_CalibrationTarget(0, resolution, divisor));
  ASSERT_GT(target0, 0);
  unit.forward_gain = target0 / 256;
  unit.reverse_gain = target0 / 200;
  ShowTree(kXNode);
  EXPECT_EQ(d().Widget(Tree::ID_START_CALIBRATION)->value, 0) << "not calibrated yet";
  MachineHost& inner = CTRL_Host();
  WatchingHost host(inner, d());
  CTRL_SetHost(&host);
  const bool held = d().Hold(Tree::ID_START_CALIBRATION, kHoldMs);
  CTRL_SetHost(&inner);
  ASSERT_TRUE(held);
  EXPECT_EQ(d().Page(), "SpeedCalibration");
  ASSERT_FALSE(host.seen.empty());
  EXPECT_EQ(host.seen.front(), (std::vector<std::string>{"...", "...", "", "", "", ""}));
  EXPECT_EQ(host.seen.back(), std::vector<std::string>(6, "done!"));
  for (const auto& lines : host.seen)
    for (const std::string& line : lines)
      EXPECT_TRUE(line.empty() || line == "..." || line == "done!") << line;
  // Each result gives the level's target speed, within the search's 0.5 %, at the gain of the
  // direction the unit ran: the calibration's forward runs to the maintenance position.
  const bool forward_runs_forward = Parm("Motion.Carriage.MaintenancePosition") >
                                    Parm("Motion.Carriage.CappingPosition");
  const double gains[2] = {forward_runs_forward ? unit.forward_gain : unit.reverse_gain,
                           forward_runs_forward ? unit.reverse_gain : unit.forward_gain};
  const char* results[3][2] = {
      {"Motion.Carriage.CalibratedSpeed1Forward", "Motion.Carriage.CalibratedSpeed1Reverse"},
      {"Motion.Carriage.CalibratedSpeed2Forward", "Motion.Carriage.CalibratedSpeed2Reverse"},
      {"Motion.Carriage.CalibratedSpeed3Forward", "Motion.Carriage.CalibratedSpeed3Reverse"}};
  for (int level = 0; level < 3; ++level) {
    const double target = static_cast<double>(CTRL_CalibrationTarget(level, resolution, divisor));
    for (int dir = 0; dir < 2; ++dir) {
      const double value = Parm(results[level][dir]);
      // The search ends at 511: the third level's 512 lies just beyond it.
      EXPECT_LT(std::fabs(value * gains[dir] - target), target * 0.005)
          << results[level][dir] << " " << value;
    }
  }
  // The machine's status 189 is the speed the unit measured last.
  EXPECT_NE(unit.StatusValue(), 0);
  EXPECT_EQ(CTRL_GetStatus(kCtrlStatus), unit.StatusValue());
  EXPECT_EQ(CTRL_GetStatus(19), static_cast<int>(Parm("Motion.Carriage.CappingPosition")))
      << "back at the capping";
  ASSERT_TRUE(d().Widget(UI_PAGE_SpeedCalibration::ID_DONE)->shown);
  ASSERT_TRUE(d().Tap(UI_PAGE_SpeedCalibration::ID_DONE));
  EXPECT_EQ(d().Page(), kTree);
  EXPECT_EQ(d().Widget(Tree::ID_START_CALIBRATION)->value, 1) << "calibrated";

  // The widener's switch restarts machine control 500 ms after the page was shown again;
  // Reconnect restarts it at once.
  const std::size_t devices = factory_.Created().size();
  const auto restarted = [&](std::size_t times) {
    return WaitUntil(
        [&] {
          return !CTRL_Busy() && Plotter().Running() &&
                 factory_.Created().size() == (times + 1) * devices;
        },
        120000);
  };
  ShowTree(0);
  const std::int64_t before = platform::MonotonicMs();
  d().AnswerList(1);
  ASSERT_TRUE(d().Tap(983));
  d().Pump();
  EXPECT_TRUE(d().ScriptDone());
  EXPECT_EQ(Parm("Options.EnableWidener"), 1);
  EXPECT_GE(platform::MonotonicMs() - before, 500);
  EXPECT_TRUE(restarted(1)) << factory_.Created().size();
  ShowTree(0);
  ASSERT_TRUE(d().Tap(Tree::ID_RECONNECT));
  EXPECT_TRUE(restarted(2)) << factory_.Created().size();
}

// Model 13: "Find it" on the wiper's board, the wiper a turning axis whose down sensor is on
// once a turn.
TEST_F(ServicePagesE2E, Model13) {
  StartWithPanel(13, CTRL_BuildModel12Machine,
                 {{"NVram.ExtUnwinderRollDirection", 1},
                  {"NVram.ExtWinderRollDirection", -1},
                  {"Status.BeltHeater", 0}});
  auto& wiper = static_cast<machine_sim::Model12Machine&>(*machine_).Wiper();
  // A turn beyond the 20 steps (1114 counts each) the slow search starts behind the edge.
  constexpr int kTurn = 24000;
  wiper.With([](canopen_sim::AxisBoardModel& m) { m.SetTurn(kTurn, 100, 20); });
  const int homings = wiper.With([](canopen_sim::AxisBoardModel& m) { return m.Homings(); });
  // The wiper moves only with the heads 1 mm above its blade: the tree's MoveTo raises them
  // 2 mm above it, the simulated Z drive ends there.
  const int above_wiper =
      static_cast<int>(Parm("Motion.Carriage.WipingPositionZ") +
                       std::trunc(2 * Parm("Motion.CarriageHeight.EncoderResolution") / 25.4));
  SetParm("Motion.CarriageHeight.Offset", above_wiper);
  ShowTree(kZNode);
  ASSERT_TRUE(d().Hold(919, kHoldMs));
  EXPECT_EQ(CTRL_GetStatus(10), above_wiper);
  cia402_sim::Cia402Drive* z = static_cast<machine_sim::Model12Machine&>(*machine_).Drive("Z Axis");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->With([](cia402_sim::DriveModel& m) { return static_cast<int>(m.Position()); }),
            above_wiper);

  SetParm("Motion.Wiper.DownPos", 777);
  SetParm("InkSupply.Cleaning.CappingType", 0);
  ShowTree(kModel13CleaningNode);
  ASSERT_TRUE(d().Hold(Tree::ID_FIND_WIPER_DOWN, kHoldMs));
  EXPECT_TRUE(WaitUntil([&] { return !d().panel().async_busy(); }, 120000));
  d().Pump();
  // The slow search stops within a few of the board's jog steps past the edge one turn down.
  const double down = Parm("Motion.Wiper.DownPos");
  EXPECT_LE(down, -kTurn) << machine_e2e::MachineLog(log_);
  EXPECT_GT(down, -kTurn - 20 * 20);
  wiper.With([&](canopen_sim::AxisBoardModel& m) {
    EXPECT_EQ(m.Homings() - homings, 3) << "homed before each search and after";
    EXPECT_TRUE(m.HomeSensor()) << "home again";
  });
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

}  // namespace

// The heads cleanings of the main panel's command table, and the test prints, run through the
// real panel against whole simulated machines: model 13 (its ink-supply and carriage boards
// behind tools/machine_sim) and model 10 (the roll machine, whose carriage board carries the
// inks' valves). Each machine is started once. A cleaning is pressed on the cleaning page; its
// second pass runs on the panel's worker, so the simulated wiper is held at its first stroke
// while the test looks at what the boards received and uses the panel meanwhile.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_events.h"
#include "canopen_sim/axis_board.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/heads_cleaning.h"
#include "machine/model10_builder.h"
#include "machine/model12_builder.h"
#include "machine_sim/model12_machine.h"
#include "machine_sim/roll_machine.h"
#include "panel_machine_e2e.h"
#include "platform/display_window.h"
#include "platform/window_messages.h"
#include "print/test_draw_control.h"
#include "support/ink_set.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"
#include "support/wait_until.h"
#include "test_print_rig.h"

namespace {

using testing_support::PanelDriver;
using testing_support::SetParm;
using testing_support::WaitUntil;

constexpr int kColours = 8;
// The carriage board's outputs: the inks' strong-purge valves (outputs 99 + i) are its outputs
// 5-8 for inks 0-3 and 13-16 for inks 4-7.
int StrongPurgeValve(int ink) { return ink < 4 ? 5 + ink : 13 + ink - 4; }
// The ink-supply board's purge valve (output 107).
constexpr int kPurgeValve = 2;

std::array<int, kColours> Selections() {
  std::array<int, kColours> s{};
  for (int k = 0; k < kColours; ++k) s[k] = static_cast<int>(QELparm::ById(131 + k).Value());
  return s;
}

// The operator events the cleaning recorded, as "description / notes".
std::vector<std::string> CleaningEvents() {
  std::vector<std::string> out;
  PlxAppCore* app = GetAppCore();
  if (PlxEventList* events = app != nullptr ? app->EventList() : nullptr)
    for (const OperatorEventRecord& r : events->ReadLog())
      if (r.code >= 140 && r.code <= 142) out.push_back(r.description + " / " + r.notes);
  return out;
}

class PanelCleaningE2E : public machine_e2e::PanelMachineE2ETest {
 protected:
  // The cleaning times at their shortest, the carriage at its full jog speed and the colours'
  // heads 10 mm apart, so that a cycle takes seconds and each of its carriage moves stays well
  // within the 30 s a move may take on the simulated carriage.
  static std::map<std::string, double> CleaningParms() {
    std::map<std::string, double> p = {
        {"InkSupply.Cleaning.PreOpDelay", 1},       {"InkSupply.Cleaning.CleaningTime", 1},
        {"InkSupply.Cleaning.SoftCleaningTime", 3}, {"InkSupply.Cleaning.StrongPurgeTime1", 1},
        {"InkSupply.Cleaning.StrongPurgeTime2", 1}, {"InkSupply.Cleaning.WipingDelay3", 0},
        {"Motion.Carriage.JogSpeed", 100}};
    for (int k = 0; k < kColours; ++k)
      p["HeadsLayout.Color" + std::to_string(k + 1) + "Row1.Offset"] = 10 * k;
    return p;
  }

  // A control of the shown page pressed and released by the operator; the panel handles the
  // press and returns, whatever it handed to its worker.
  void PressWithoutWaiting(int id) {
    PanelDriver& d = *driver_;
    const std::optional<testing_support::WidgetState> w = d.Widget(id);
    ASSERT_TRUE(w && w->shown && w->enabled) << "control " << id << " on " << d.Page();
    const int x = w->left + w->width / 2, y = w->top + w->height / 2;
    EXPECT_FALSE(platform::MainWindowQueue().Post(
        platform::PointerMessage(platform::kWmLButtonDown, x, y, platform::kMkLButton)));
    EXPECT_FALSE(platform::MainWindowQueue().Post(
        platform::PointerMessage(platform::kWmLButtonUp, x, y, 0)));
    d.PumpQueued();
  }

  // The wiper's moves never end while held: a cleaning stops at its first stroke, the purge
  // behind it. Released, the stroke ends.
  static void HoldWiper(canopen_sim::AxisBoardNode& wiper, bool hold) {
    wiper.With([hold](canopen_sim::AxisBoardModel& m) { m.Endless(hold); });
  }
  static bool WiperMoving(canopen_sim::AxisBoardNode& wiper) {
    return wiper.With([](canopen_sim::AxisBoardModel& m) { return m.Executing(); });
  }

  // The cleaning that the press started runs on the worker: held at its first stroke, the
  // panel shows another page meanwhile; then `held` looks at the machine, and the stroke is
  // released and the cycle waited for.
  void RunHeldCleaning(int id, canopen_sim::AxisBoardNode& wiper, const std::string& event,
                       const std::function<void()>& held) {
    PanelDriver& d = *driver_;
    const bool failed_before = HasFailure();
    const automation_test::LogCapture cycle_log;
    HoldWiper(wiper, true);
    PressWithoutWaiting(id);
    const bool reached = WaitUntil([&] { return WiperMoving(wiper); }, 60000);
    EXPECT_TRUE(reached) << "the cleaning never wiped";
    if (reached) {
      EXPECT_TRUE(CTRL_HeadsCleaningActive());
      EXPECT_TRUE(d.panel().async_busy());
      EXPECT_EQ(d.panel().pending_command(), id);
      // The user interface stays live: a page switch is handled while the worker cleans.
      d.app().PostPanelCommand(154, 0);
      d.PumpQueued();
      EXPECT_EQ(d.Page(), "Info_EnvHistory");
      EXPECT_TRUE(CTRL_HeadsCleaningActive());
      held();
    }
    HoldWiper(wiper, false);
    EXPECT_TRUE(WaitUntil([&] { return !d.panel().async_busy(); }, 60000))
        << "the cleaning did not end";
    d.Pump();
    EXPECT_FALSE(CTRL_HeadsCleaningActive());
    // Re-shown: the page shown meanwhile.
    EXPECT_EQ(d.Page(), "Info_EnvHistory");
    EXPECT_EQ(Selections(), (std::array<int, kColours>{})) << "the selections are cleared";
    EXPECT_TRUE(d.ScriptDone());
    const std::vector<std::string> events = CleaningEvents();
    EXPECT_EQ(events.empty() ? std::string() : events.back(), event);
    if (HasFailure() && !failed_before)
      ADD_FAILURE() << "what the machine logged meanwhile:\n" << machine_e2e::MachineLog(cycle_log);
  }

  void ShowCleaningPage() {
    driver_->app().PostPanelCommand(127, 0);
    driver_->Pump();
    ASSERT_EQ(driver_->Page(), "Cleaning");
  }
};

// Model 13: a strong purge of the colours the operator toggled on the cleaning page opens the
// purge valve and the strong-purge valves of those inks alone; a soft cleaning opens the purge
// valve and none of the strong-purge valves; each is recorded as an operator event naming its
// inks, and the selections are cleared after it. Then every test print starts its pattern on the
// test-print page in remote mode and ends back in local mode.
TEST_F(PanelCleaningE2E, Model13) {
  std::map<std::string, double> parms = CleaningParms();
  parms.insert({{"NVram.ExtUnwinderRollDirection", 1},
                {"NVram.ExtWinderRollDirection", -1},
                {"Status.BeltHeater", 0}});
  ASSERT_NO_FATAL_FAILURE(StartWithPanel(13, CTRL_BuildModel12Machine, parms));
  auto& machine = static_cast<machine_sim::Model12Machine&>(*machine_);
  PanelDriver& d = *driver_;
  ASSERT_NO_FATAL_FAILURE(testing_support::InstallInks(d, {1, 8, 11, 6}));
  // Once the purge is over the tanks go back on the regulated vacuum while the inks' channels
  // stay closed until their heads are wiped, and the channels of the inks not cleaned close
  // again before the wiping: the carriage tanks load meanwhile. Loading slowly they stay below
  // their max-level mark (whose input stops the pumps with an error) however long the wiper is
  // held.
  machine.WithTanks([](machine_sim::TankPhysics& t) { t.load_rate = 0.5; });

  struct Cleaning {
    int id;
    std::vector<int> colours;  // toggled on the cleaning page
    const char* event;
  };
  const Cleaning cleanings[] = {{128, {0, 2}, "Heads cleaning (Strong) / Inks: 1, 3"},
                                {130, {1, 3}, "Heads cleaning (Soft) / Inks: 2, 4"}};
  for (const Cleaning& c : cleanings) {
    SCOPED_TRACE("command " + std::to_string(c.id));
    ASSERT_NO_FATAL_FAILURE(ShowCleaningPage());
    std::array<int, kColours> want{};
    for (int k : c.colours) {
      ASSERT_TRUE(d.Tap(131 + k));
      want[k] = 1;
    }
    ASSERT_EQ(Selections(), want);
    std::array<int, 16> valves_before{};
    for (int o = 1; o <= 16; ++o) valves_before[o - 1] = machine.CarriageOutputRises(0, o);
    const int purges_before = machine.PmuOutputRises(kPurgeValve);
    RunHeldCleaning(c.id, machine.Wiper(), c.event, [&] {
      EXPECT_EQ(Selections(), want) << "kept while the cycle runs";
      EXPECT_GT(machine.PmuOutputRises(kPurgeValve), purges_before) << "purge valve";
      for (int k = 0; k < 4; ++k) {
        const int o = StrongPurgeValve(k);
        const bool strong = c.id == 128 && want[k] != 0;
        EXPECT_EQ(machine.CarriageOutputRises(0, o) > valves_before[o - 1], strong)
            << "ink " << k << "'s strong-purge valve";
      }
    });
  }

  // The test prints, from the local-mode page.
  d.panel().ShowPage("LocalModePage");
  d.Pump();
  machine_e2e::TestPrintSetUp test_prints;
  for (int id : {25, 438, 439, 440, 441, 445, 449, 455, 1315, 1316, 1317, 1318, 1319, 1320, 1329,
                 1332}) {
    SCOPED_TRACE("test print " + std::to_string(id));
    // The head controllers' missing link would send remote mode back at once.
    SetParm("Devices.Debug.IgnoreWarnings", 1);
    const automation_test::LogCapture log;
    d.app().PostPanelCommand(id, 0);
    d.Pump();
    EXPECT_TRUE(WaitUntil([&] { return test_prints.engine.Held().has_value(); }))
        << "no job started";
    EXPECT_EQ(log.Count("TestDrawDataThreadFunction " + std::to_string(id) + " begin"), 1);
    EXPECT_EQ(d.Page(), "TestPrintPage");
    EXPECT_EQ(CTRL_IsRemoteMode(), 1);
    test_prints.engine.Release();
    EXPECT_TRUE(WaitUntil([] { return !print::TestPrintRunning(); }));
    d.Tick();
    EXPECT_EQ(d.Page(), "LocalModePage");
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    SetParm("Devices.Debug.IgnoreWarnings", 0);
  }
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

// Model 10 with four tanks: with no colour selected, "yes" to cleaning them all judges colours
// 0 to 3 alone and gives each one's selection to its tank partner 7 - k. Colour 1's loading is
// off, so colour 6 is not cleaned although it could be; colour 5's is off too, yet it is cleaned
// with colour 2. Each intensity runs on that selection; the strong purge opens exactly those
// inks' strong-purge valves on the carriage board.
TEST_F(PanelCleaningE2E, Model10CleansAllWithTheTankPairing) {
  std::map<std::string, double> parms = CleaningParms();
  parms.insert({{"NVram.UnwinderRollDirection", 1},
                {"NVram.WinderRollDirection", -1},
                {"InkSupply.NumberOftanks", 1}});
  ASSERT_NO_FATAL_FAILURE(StartWithPanel(10, CTRL_BuildModel10Machine, parms));
  auto& machine = static_cast<machine_sim::RollMachine&>(*machine_);
  PanelDriver& d = *driver_;
  // Tank partners carry one ink's colour.
  ASSERT_NO_FATAL_FAILURE(testing_support::InstallInks(d, {1, 8, 11, 6, 6, 11, 8, 1}, {1, 5}));
  const std::array<int, kColours> paired = {1, 0, 1, 1, 1, 1, 0, 1};

  struct Cleaning {
    int id;
    const char* event;
  };
  const Cleaning cleanings[] = {{128, "Heads cleaning (Strong) / Inks: 1, 3, 4, 5, 6, 8"},
                                {129, "Heads cleaning (Normal) / Inks: 1, 3, 4, 5, 6, 8"},
                                {130, "Heads cleaning (Soft) / Inks: 1, 3, 4, 5, 6, 8"}};
  for (const Cleaning& c : cleanings) {
    SCOPED_TRACE("command " + std::to_string(c.id));
    ASSERT_NO_FATAL_FAILURE(ShowCleaningPage());
    ASSERT_EQ(Selections(), (std::array<int, kColours>{}));
    std::array<int, 16> valves_before{};
    for (int o = 1; o <= 16; ++o) valves_before[o - 1] = machine.CarriageOutputRises(o);
    d.AnswerBox(1, "Clean all colors?");  // <Yes>
    RunHeldCleaning(c.id, machine.Wiper(), c.event, [&] {
      EXPECT_EQ(Selections(), paired);
      for (int k = 0; k < kColours; ++k) {
        const int o = StrongPurgeValve(k);
        EXPECT_EQ(machine.CarriageOutputRises(o) > valves_before[o - 1],
                  c.id == 128 && paired[k] != 0)
            << "ink " << k << "'s strong-purge valve";
      }
    });
  }
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

}  // namespace

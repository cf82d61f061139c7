// The main panel's command table run through the real panel against whole simulated machines:
// model 13 (tools/machine_sim's boards, drives and rolls) and model 1 (the older generation's
// units on the simulated CAN nodes). Each model's machine is started and initialised once; a
// table with a row per command id then gives each id as the operator or a peer gives it and
// checks what the machine shows afterwards: the page, the parameters, the outputs and what the
// simulated drives and units did.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/core/plx_panel_flags.h"
#include "app/plx_test_print_link.h"
#include "dryer_program.h"
#include "fieldbus/cia402.h"
#include "fieldbus/devices/lxm32.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/share.h"
#include "frameworklib/share_wire.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_units.h"
#include "machine/legacy_builder.h"
#include "machine/model12_builder.h"
#include "machine/plotter.h"
#include "machine_sim/legacy_machine.h"
#include "panel_machine_e2e.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "platform/image_codec.h"
#include "print/canvas.h"
#include "print/print_modes.h"
#include "print/test_draw_control.h"
#include "print/test_patterns.h"
#include "support/no_heads_job_engine.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"
#include "support/wait_until.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_commands.h"

namespace {

using testing_support::PanelDriver;
using testing_support::SetParm;
using testing_support::WaitUntil;

// One command id: how it is given and what the machine shows afterwards.
struct Row {
  int id;
  std::function<void(PanelDriver&)> give;
  std::function<void(PanelDriver&)> check;
};

// The machine's status channels and outputs as machine control keeps them.
int Status(int channel) { return CTRL_GetStatus(channel); }
int Output(int channel) { return IoLoad(*CTRL_ChannelByte(channel)); }
int CarriageX() { return CTRL_GetStatus(19); }
double Parm(const char* name) {
  QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : -1;
}

// The carriage moved by machine control itself (the test's set-up), at the panel's speed, its
// drive powered first. An LXM32 refuses a move with "Driver halted!" while its power stage is
// off (switch on disabled: the initialisation switches the X power off at its end and the drive
// drops the stage after its power time-out), so the move waits until the drive reports the
// stage on.
bool MoveCarriage(int x) {
  CTRL_SetOutput(27, 1);
  if (const auto* lxm = dynamic_cast<const LXM32*>(Plotter().XAxisDevice))
    if (!WaitUntil([lxm] { return fieldbus::cia402::PowerStageOn(lxm->StatusWord()); }))
      return false;
  const int speed = static_cast<int>(Parm("Motion.Carriage.JogSpeed")) *
                    static_cast<int>(Parm("Motion.Carriage.MaxSpeedRange")) / 100;
  return CTRL_ExecuteCommand(CMD_X_POSITION | kCtrlWaitFlag, x, 0, speed) != 0 &&
         CarriageX() == x;
}

// A command posted by another subsystem.
std::function<void(PanelDriver&)> Posted(int id, int param = 0) {
  return [id, param](PanelDriver& d) { d.app().PostPanelCommand(id, param); };
}
// The page shown afterwards.
std::function<void(PanelDriver&)> ShowsPage(const char* page) {
  return [page](PanelDriver& d) { EXPECT_EQ(d.Page(), page); };
}

// The media feeding in the state given (1 forward, -1 back, 0 stopped): the belt drive, where
// machine control drives it itself, jogging in that direction.
std::function<void(PanelDriver&)> Feeding(int state) {
  return [state](PanelDriver&) {
    EXPECT_EQ(Status(67), state);
    PLOTTER& m = Plotter();
    if (m.YAxisDevice != nullptr) {
      EXPECT_TRUE(WaitUntil([&] { return m.YAxisDevice->IsJogging(m.YAxis) == (state != 0); }));
      if (state != 0) {
        EXPECT_EQ(m.YAxisDevice->Axis(m.YAxis)->jog_direction.Load() != 0, state > 0);
      }
    }
  };
}

class PanelCommandsE2E : public machine_e2e::PanelMachineE2ETest {
 protected:
  void RunTable(const std::vector<Row>& rows) {
    PanelDriver& d = *driver_;
    for (const Row& row : rows) {
      SCOPED_TRACE("command " + std::to_string(row.id));
      const bool failed_before = HasFailure();
      const automation_test::LogCapture row_log;
      row.give(d);
      d.Pump();
      row.check(d);
      EXPECT_TRUE(d.ScriptDone());
      if (HasFailure() && !failed_before)
        ADD_FAILURE() << "what the machine logged meanwhile:\n" << machine_e2e::MachineLog(row_log);
    }
  }
};

// The rows every model shares: the page switches, maintenance, local mode, the media keys, the
// outputs of the option buttons, the feed compensation, the users and the clean-all question.
std::vector<Row> CommonRows() {
  std::vector<Row> rows;
  const struct {
    int id;
    const char* page;
  } pages[] = {{127, "Cleaning"},           {153, "Info_PrintedJobs"},
               {154, "Info_EnvHistory"},    {155, "Info_PrintedJobs"},
               {157, "Info_Firmware"},      {170, "Info_Installed_Heads"},
               {171, "MediaAndAlignments"}, {209, "GeneralSettings"},
               {210, "GeneralSettings"},    {224, "SystemSettings"},
               {236, "InkSet"},             {270, "Passwords2"},
               {289, "Diagnostics"},        {1339, "Diagnostics"},
               {290, "HeadsLayout2"},       {432, "HeadsAlignment2"},
               {585, "HeadsVoltages"},      {909, "MechanicalParametersTree"},
               {1091, "InkSupplyParms3"},   {1296, "AdvancedTests"},
               {1334, "HeadsDiagnostics"},  {1436, "LogsPage"},
               {1437, "LogsPage"},          {110, "LocalModePage"}};
  for (const auto& p : pages) rows.push_back({p.id, Posted(p.id), ShowsPage(p.page)});
  rows.push_back({1469, Posted(1469), [](PanelDriver& d) {
                    EXPECT_EQ(d.Page(), "LocalModePage");
                    EXPECT_EQ(Units().ZDurabilityRun.Load(), 0);
                  }});
  // Maintenance, then the state the initialisation left.
  rows.push_back({2, Posted(2), [](PanelDriver& d) {
                    EXPECT_EQ(d.app().MachineState(), 5);
                    EXPECT_EQ(d.Page(), "Diagnostics");
                    d.app().SetMachineState(3);
                    d.panel().ShowPage("LocalModePage");
                  }});
  // In local mode: the pause request stops the media, the local button and the abort without a
  // job leave the local-mode page shown.
  const auto local = [](PanelDriver& d) {
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(d.Page(), "LocalModePage");
    EXPECT_EQ(Status(67), 0);
  };
  rows.push_back({9, Posted(9), local});
  rows.push_back({18, Posted(18), local});
  rows.push_back({22, Posted(22), local});  // no job: nothing
  rows.push_back({30,
                  [](PanelDriver& d) {
                    DryerPanelShown = true;
                    d.app().PostPanelCommand(30, 0);
                  },
                  [](PanelDriver&) { EXPECT_FALSE(DryerPanelShown.load()); }});
  // The media: the belt drive (where machine control drives it itself) feeds forward, stops,
  // feeds back.
  rows.push_back({103, Posted(103, 1), Feeding(1)});
  rows.push_back({105, Posted(105), Feeding(0)});
  rows.push_back({104, Posted(104), Feeding(-1)});
  rows.push_back({104, Posted(104), Feeding(0)});
  // The option buttons' outputs follow their status parameters.
  const struct {
    int id;
    const char* status;
    int output;
  } outputs[] = {{54, "Status.Extraction", 71},
                 {58, "Status.Dryer", 72},
                 {63, "Status.BeltHeater", 73},
                 {85, "Status.IR", 74}};
  for (const auto& o : outputs) {
    for (int on : {1, 0}) {
      rows.push_back({o.id,
                      [o, on](PanelDriver& d) {
                        SetParm(o.status, on);
                        d.app().PostPanelCommand(o.id, 0);
                      },
                      [o, on](PanelDriver&) { EXPECT_EQ(Output(o.output), on); }});
    }
  }
  rows.push_back({46, Posted(46), [](PanelDriver&) { EXPECT_EQ(Output(70), 1); }});
  rows.push_back({46, Posted(46), [](PanelDriver&) { EXPECT_EQ(Output(70), 0); }});
  rows.push_back({68, Posted(68), [](PanelDriver&) { EXPECT_GT(Units().AntifoamCountdownMs.Load(), 0); }});
  // The feed compensation steps by 0.01.
  rows.push_back({108,
                  [](PanelDriver& d) {
                    QELparm::ById(195).Set(1.0, false);
                    d.app().PostPanelCommand(108, 0);
                  },
                  [](PanelDriver&) { EXPECT_NEAR(QELparm::ById(195).Value(), 1.01, 1e-9); }});
  rows.push_back({109, Posted(109),
                  [](PanelDriver&) { EXPECT_NEAR(QELparm::ById(195).Value(), 1.0, 1e-9); }});
  // The users, at the level of their button.
  const struct {
    int id;
    const char* name;
  } users[] = {{277, "ann"}, {278, "bob"}, {279, "cy"}, {280, "dee"}};
  for (const auto& u : users) {
    rows.push_back({u.id,
                    [u](PanelDriver& d) {
                      d.AnswerKeyboard(u.name, true, "Enter user name");
                      d.AnswerKeyboard(std::string("pw-") + u.name, true, "Enter password");
                      d.AnswerKeyboard(std::string("pw-") + u.name, true, "Confirm password");
                      d.app().PostPanelCommand(u.id, 0);
                    },
                    [u](PanelDriver& d) { EXPECT_TRUE(d.app().UserExists(u.name)); }});
  }
  // Cleaning with no colour selected: "no" to cleaning them all starts nothing.
  rows.push_back({129,
                  [](PanelDriver& d) {
                    d.AnswerBox(0, "Clean all colors?");  // <No>
                    d.app().PostPanelCommand(129, 0);
                  },
                  [](PanelDriver& d) {
                    ASSERT_EQ(d.popups().size() > 0, true);
                    EXPECT_EQ(d.popups().back().text, "Clean all colors?");
                    for (int k = 0; k < 4; ++k) EXPECT_EQ(QELparm::ById(131 + k).Value(), 0);
                  }});
  return rows;
}

// The option buttons that ask with a list or the keyboard: the parameter the choice writes, the
// caption it prints and machine control's settings record re-applied from it. A list closed
// without a choice changes nothing.
std::vector<Row> ListRows(bool roll_models) {
  std::vector<Row> rows;
  struct List {
    int id;
    int row;  // -1: closed without a choice
    const char* parm;
    double value;
    int caption;
    const char* text;
  };
  const List lists[] = {
      {44, 3, "Status.ElectrostaticBars.Power", 30, 44, "30%"},
      {44, -1, "Status.ElectrostaticBars.Power", 30, 44, "30%"},
      {60, 5, "Settings.Belt.DryerPower", 50, 60, "50%"},
      {87, 2, "Settings.Belt.IRpower", 20, 86, "20%"},
      {71, 6, "Settings.Washer.WaterFlow", 70, 71, "70%"},
      {57, 7, "Settings.Belt.ExtractionCompensation", -1, 57, "-1%"},
      {57, 10, "Settings.Belt.ExtractionCompensation", 2, 57, "+2%"},
      roll_models ? List{65, 2, "Settings.Belt.HeaterPower", 60, 65, "60\xB0"}
                  : List{65, 4, "Settings.Belt.HeaterPower", 40, 65, "40%"},
  };
  for (const auto& l : lists) {
    rows.push_back({l.id,
                    [l](PanelDriver& d) {
                      d.AnswerList(l.row);
                      d.app().PostPanelCommand(l.id, 0);
                    },
                    [l](PanelDriver& d) {
                      EXPECT_EQ(Parm(l.parm), l.value) << l.parm;
                      // Printed into the caption where the model's page has that button.
                      if (const auto caption = d.Widget(l.caption)) {
                        EXPECT_EQ(caption->text, l.text);
                      }
                    }});
  }
  rows.push_back({60, [](PanelDriver&) {},
                  [](PanelDriver&) {
                    const AxisSettingsRecord& s = AxisSettings();
                    EXPECT_EQ(s.DryerPower.Load(), 50);
                    EXPECT_FLOAT_EQ(s.ExtractionFactor.Load(),
                                    static_cast<float>(Parm("Motion.Belt.KExtraction") * 1.02));
                  }});
  // The tension list writes the grip and the tension setpoint.
  const struct {
    int row;
    int grip;
    int tension;
  } tensions[] = {{3, 3, 10}, {11, 11, 100}, {0, 0, 100}};
  for (const auto& t : tensions) {
    rows.push_back({47,
                    [t](PanelDriver& d) {
                      d.AnswerList(t.row);
                      d.app().PostPanelCommand(47, 0);
                    },
                    [t](PanelDriver&) {
                      EXPECT_EQ(Parm("Motion.EL.WithGrip"), t.grip);
                      EXPECT_EQ(Parm("Motion.EL.TensionSetpoint"), t.tension);
                    }});
  }
  // The pressure roll's mode (model 13: its speed, only in the pendulum mode) and its heater
  // (model 13: a setpoint list; model 1: a switch).
  if (roll_models) {
    rows.push_back({51,
                    [](PanelDriver& d) {
                      PressureRollMode = 1;
                      d.AnswerList(4, "Roll speed");
                      d.app().PostPanelCommand(51, 0);
                    },
                    [](PanelDriver&) {
                      EXPECT_EQ(Parm("Motion.PressureRoll.PendulumSpeed"), 50);
                      PressureRollMode = 0;
                    }});
    rows.push_back({52,
                    [](PanelDriver& d) {
                      d.AnswerList(3);
                      d.app().PostPanelCommand(52, 0);
                    },
                    [](PanelDriver&) {
                      EXPECT_EQ(Parm("Status.PressureRollTemperatureSetpoint"), 50);
                    }});
  } else {
    const struct {
      int row;
      int mode;
      int speed;
    } modes[] = {{2, 1, 50}, {5, 2, 50}, {0, 0, 50}};
    for (const auto& m : modes) {
      rows.push_back({51,
                      [m](PanelDriver& d) {
                        d.AnswerList(m.row, "Pressure roll mode");
                        d.app().PostPanelCommand(51, 0);
                      },
                      [m](PanelDriver&) {
                        EXPECT_EQ(PressureRollMode.load(), m.mode);
                        EXPECT_EQ(Parm("Motion.PressureRoll.PendulumSpeed"), m.speed);
                      }});
    }
    for (int on : {1, 0}) {
      rows.push_back({52,
                      [on](PanelDriver& d) {
                        SetParm("Status.PressureRollTemperatureSetpoint", 1 - on);
                        d.app().PostPanelCommand(52, 0);
                      },
                      [on](PanelDriver&) {
                        EXPECT_EQ(Parm("Status.PressureRollTemperatureSetpoint"), on);
                      }});
    }
  }
  // The dryer temperature through the keyboard; a cancelled keyboard keeps it.
  for (const auto& [typed, accept, value] :
       {std::tuple{"45", true, 45}, std::tuple{"35", false, 45}}) {
    rows.push_back({62,
                    [typed, accept](PanelDriver& d) {
                      d.AnswerKeyboard(typed, accept, "Heater temperature");
                      d.app().PostPanelCommand(62, 0);
                    },
                    [value](PanelDriver&) {
                      EXPECT_EQ(Parm("Settings.Belt.DryerTemperature"), value);
                    }});
  }
  return rows;
}

// The job engine as the test prints see it, with no heads behind it: a pattern's job start is
// held, with the job's name, until the test has looked at the machine, and then refused, which
// ends the pattern. Its direct jobs find one active print mode.
class HeldJobStart final : public testing_support::NoHeadsJobEngine {
 public:
  bool StartInternalJob(const char* name, int, int, int, int, int, int, int) override {
    return Hold(name);
  }
  bool StartDirectJob(const print::DirectJob& job, bool) override { return Hold(job.name); }
  std::optional<print::PrintModeRow> ActiveMode(int index) override {
    if (index != 0) return std::nullopt;
    print::PrintModeRow row;
    row.label = "B600";
    row.x_resolution = 600, row.y_resolution = 600, row.passes = 1, row.drops_per_dot = 3;
    row.grey_level_codes[0] = 1, row.grey_level_codes[1] = 2, row.grey_level_codes[2] = 3;
    return row;
  }

  // The name of the job whose start waits, once one does.
  std::optional<std::string> Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool Hold(std::string name) {
    std::unique_lock lock(mu_);
    held_ = std::move(name);
    released_ = false;
    // Bounded: a test that failed before its release must not leave the pattern thread behind.
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    held_.reset();
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> held_;
  bool released_ = false;
};

// The test prints through the program's test-print host: the id starts its pattern, which puts
// the machine into remote mode on the test-print page and asks for its job. Once the pattern has
// ended, the page's next update ends the test print: local mode again, on the page it came from.
std::vector<Row> TestPrintRows(HeldJobStart& engine) {
  std::vector<Row> rows;
  const auto log = std::make_shared<std::unique_ptr<automation_test::LogCapture>>();
  for (int id : {25, 438, 439, 440, 441, 445, 449, 455, 1315, 1316, 1317, 1318, 1319, 1320, 1329,
                 1332}) {
    rows.push_back(
        {id,
         [id, log](PanelDriver& d) {
           // The head controllers' missing link would send a remote mode back at once.
           SetParm("Devices.Debug.IgnoreWarnings", 1);
           *log = std::make_unique<automation_test::LogCapture>();
           d.app().PostPanelCommand(id, 0);
         },
         [id, log, &engine](PanelDriver& d) {
           EXPECT_TRUE(WaitUntil([&] { return engine.Held().has_value(); })) << "no job started";
           EXPECT_EQ((*log)->Count("TestDrawDataThreadFunction " + std::to_string(id) + " begin"), 1);
           EXPECT_EQ(d.Page(), "TestPrintPage");
           EXPECT_EQ(CTRL_IsRemoteMode(), 1);
           engine.Release();
           EXPECT_TRUE(WaitUntil([] { return !print::TestPrintRunning(); }));
           d.Tick();
           EXPECT_EQ(d.Page(), "LocalModePage");
           EXPECT_EQ(CTRL_IsRemoteMode(), 0);
           SetParm("Devices.Debug.IgnoreWarnings", 0);
         }});
  }
  return rows;
}

// The program's test-print host over the machine and its panel, with the held job engine; the
// patterns' canvases at their smallest, and a small image for the bitmap print.
struct TestPrintSetUp {
  TestPrintSetUp() {
    QELparm::ById(1323).Set(50, false);
    QELparm::ById(1324).Set(50, false);
    print::SetTestPrintHost(host.get());
    print::SetTestJobEngine(&engine);
    print::SetTestImageSource([](const std::string&) {
      platform::DecodedImage image;
      image.width = 8;
      image.height = 4;
      image.bgra.assign(8 * 4 * 4, 0);
      return std::optional<platform::DecodedImage>(image);
    });
  }
  ~TestPrintSetUp() {
    engine.Release();
    print::JoinTestPrintThread();
    print::SetTestImageSource({});
    print::SetTestJobEngine(nullptr);
    print::SetTestPrintHost(nullptr);
  }
  TestPrintSetUp(const TestPrintSetUp&) = delete;
  TestPrintSetUp& operator=(const TestPrintSetUp&) = delete;
  HeldJobStart engine;
  const std::unique_ptr<print::TestPrintHost> host = MakeTestPrintHost();
};

// The panel that the dryer program asked for is closed on its side when the operator leaves
// it: the local button and the remote-mode entry send the "HidePanel" command back to it.
std::vector<Row> DryerPanelRows(const machine_testing::DryerProgram& dryer) {
  std::vector<Row> rows;
  const auto shown = [](int id) {
    return [id](PanelDriver& d) {
      DryerPanelShown = true;
      d.app().PostPanelCommand(id, 0);
    };
  };
  const auto sent = [&dryer](int times) {
    std::string lines;
    for (int k = 0; k < times; ++k) lines += "HidePanel=1\n";
    return [&dryer, lines] {
      EXPECT_TRUE(WaitUntil([&] { return dryer.Received() == lines; })) << dryer.Received();
      EXPECT_FALSE(DryerPanelShown.load());
    };
  };
  rows.push_back({18, shown(18), [check = sent(1)](PanelDriver& d) {
                    check();
                    EXPECT_EQ(d.Page(), "LocalModePage");
                  }});
  rows.push_back({20,
                  [shown](PanelDriver& d) {
                    SetParm("Devices.Debug.IgnoreWarnings", 1);
                    SetParm("Options.DisablePressureRollRequest", 1);
                    shown(20)(d);
                  },
                  [check = sent(2)](PanelDriver& d) {
                    check();
                    EXPECT_EQ(CTRL_IsRemoteMode(), 1);
                    EXPECT_EQ(d.Page(), "RemoteModePage");
                  }});
  rows.push_back({18, Posted(18), [check = sent(2)](PanelDriver& d) {
                    check();  // nothing more: the panel was not shown
                    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
                    EXPECT_EQ(d.Page(), "LocalModePage");
                    SetParm("Devices.Debug.IgnoreWarnings", 0);
                    SetParm("Options.DisablePressureRollRequest", 0);
                  }});
  return rows;
}

// The up and down keys feed while held (back and forward) and stop at their release; the
// pressure-roll question a first down key may ask is not asked here.
std::vector<Row> MediaKeyRows() {
  std::vector<Row> rows;
  for (const auto& [id, state] : {std::pair{1472, 1}, std::pair{1471, -1}}) {
    rows.push_back({id,
                    [id](PanelDriver& d) {
                      d.app().PressureRollStartFlag = false;
                      ASSERT_TRUE(d.Press(id));
                    },
                    [id, state](PanelDriver& d) {
                      Feeding(state)(d);
                      ASSERT_TRUE(d.Release(id));
                      d.Pump();
                      Feeding(0)(d);
                    }});
  }
  return rows;
}

// The move to home (26 or 27) with the carriage moved first to the capping position + `from`
// counts: within half a millimetre (50 counts) of it only the capping closes (machine control
// caps there too), beyond it the carriage goes there first.
Row HomeRow(int id, int from) {
  return {
      id,
      [id, from](PanelDriver& d) {
        if (Status(33) != 0) {
          d.app().PostPanelCommand(28, 0);  // the capping opened first
          d.Pump();
          ASSERT_EQ(Status(33), 0);
        }
        ASSERT_TRUE(MoveCarriage(static_cast<int>(Parm("Motion.Carriage.CappingPosition")) + from))
            << CarriageX();
        d.app().PostPanelCommand(id, 0);
      },
      [from](PanelDriver&) {
        EXPECT_NE(Status(33), 0) << "capped";
        EXPECT_EQ(CarriageX() - static_cast<int>(Parm("Motion.Carriage.CappingPosition")),
                  std::abs(from) > 50 ? 0 : from);
        EXPECT_EQ(Output(28), 0);
      }};
}

// A second asynchronous command while the first still runs after 500 ms is dropped: the heads
// are not capped after the maintenance position, `distance` counts away (seconds of travel at
// the model's carriage speed, within the command's 30 s).
Row DroppedSecondCommandRow(int distance) {
  return {149,
          [distance](PanelDriver& d) {
            SetParm("Motion.Carriage.MaintenancePosition", CarriageX() + distance);
            d.app().PostPanelCommand(149, 0);
            d.app().PostPanelCommand(27, 0);
          },
          [](PanelDriver&) { EXPECT_EQ(Status(33), 0) << "the move to home was dropped"; }};
}

// An arrow held with the capping open: the carriage jogs while it is held and stops at its
// release.
Row JogRow(int id) {
  return {id,
          [id](PanelDriver& d) {
            ASSERT_EQ(Status(33), 0);
            const int x = CarriageX();
            ASSERT_TRUE(d.Press(id));
            d.Pump();
            EXPECT_TRUE(WaitUntil([x] { return CarriageX() != x; })) << "held: not moving";
            ASSERT_TRUE(d.Release(id));
          },
          [](PanelDriver&) {
            PLOTTER& m = Plotter();
            EXPECT_TRUE(WaitUntil([&] { return !m.XAxisDevice->IsJogging(m.XAxis); }))
                << "released: still jogging";
          }};
}

// Capped: the right arrow does nothing, the left one leaves the capping for the printing
// position.
std::vector<Row> CappedArrowRows() {
  std::vector<Row> rows;
  rows.push_back({1474,
                  [](PanelDriver& d) {
                    d.Press(1474);
                    d.Release(1474);
                  },
                  [](PanelDriver&) {
                    EXPECT_NE(Status(33), 0);
                    EXPECT_EQ(CarriageX(),
                              static_cast<int>(Parm("Motion.Carriage.CappingPosition")));
                  }});
  rows.push_back({1473,
                  [](PanelDriver& d) {
                    d.Press(1473);
                    d.Release(1473);
                  },
                  [](PanelDriver&) {
                    EXPECT_EQ(Status(33), 0);
                    EXPECT_EQ(CarriageX(),
                              static_cast<int>(Parm("Motion.Carriage.PrintingPosition")));
                  }});
  return rows;
}

// The rows of a machine whose carriage the panel moves: the move to home either side of half a
// millimetre, the arrows at the capping and the second asynchronous command dropped.
std::vector<Row> CarriageRows() {
  std::vector<Row> rows;
  rows.push_back(HomeRow(27, 50));
  rows.push_back(HomeRow(27, -50));
  // Heads the error dialog raised go back to the head gap before the capping closes.
  rows.push_back({27,
                  [](PanelDriver& d) {
                    ZLiftedForError = true;
                    HomeRow(27, 49).give(d);
                  },
                  [](PanelDriver&) {
                    EXPECT_FALSE(ZLiftedForError.load());
                    EXPECT_NE(Status(33), 0) << "capped";
                    const int gap =
                        static_cast<int>(QELparm::ById(181).Value() *
                                         Parm("Motion.CarriageHeight.EncoderResolution") / 25.4) +
                        static_cast<int>(Parm("Motion.CarriageHeight.Offset"));
                    EXPECT_EQ(Status(10), gap);
                  }});
  rows.push_back(HomeRow(27, 51));
  rows.push_back(HomeRow(26, -51));
  for (const Row& row : CappedArrowRows()) rows.push_back(row);
  rows.push_back(DroppedSecondCommandRow(40000));
  rows.push_back(JogRow(1473));
  rows.push_back(JogRow(1474));
  return rows;
}

// Remote mode entered and left: by the pause request, the local button, the pause-and-park
// request (which also homes the carriage); the abort without a job and a second entry do nothing.
std::vector<Row> RemoteRows() {
  std::vector<Row> rows;
  const auto remote = [](PanelDriver& d) {
    EXPECT_EQ(CTRL_IsRemoteMode(), 1);
    EXPECT_EQ(d.Page(), "RemoteModePage");
    EXPECT_EQ(Status(67), 0);
  };
  const auto local = [](PanelDriver& d) {
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(d.Page(), "LocalModePage");
  };
  // The pressure-roll question the entry may ask is not asked here.
  const auto enter = [](PanelDriver& d) {
    SetParm("Options.DisablePressureRollRequest", 1);
    d.app().PostPanelCommand(20, 0);
  };

  // No head controller answers here: its link's warning blocks remote mode, and the remote-mode
  // page goes back to local mode at once. With the warnings ignored remote mode stays.
  rows.push_back({20, enter, [local](PanelDriver& d) {
                    EXPECT_NE(CTRL_ActiveStatusFlags(kStatusMaskRemoteMode), 0u);
                    local(d);
                  }});
  rows.push_back({20,
                  [enter](PanelDriver& d) {
                    SetParm("Devices.Debug.IgnoreWarnings", 1);
                    enter(d);
                  },
                  remote});
  rows.push_back({20, Posted(20), remote});  // already remote: nothing
  rows.push_back({22, Posted(22), remote});  // no job: nothing
  rows.push_back({9, Posted(9), local});
  rows.push_back({20,
                  [](PanelDriver& d) {
                    d.app().PostPanelCommand(103, 1);  // the media feeding: stopped first
                    d.Pump();
                    ASSERT_EQ(Status(67), 1);
                    DryerPanelShown = true;
                    d.app().PostPanelCommand(20, 0);
                  },
                  [remote](PanelDriver& d) {
                    remote(d);
                    EXPECT_FALSE(DryerPanelShown.load());
                  }});
  rows.push_back({18, Posted(18), local});
  rows.push_back({20, enter, remote});
  rows.push_back({32,
                  [](PanelDriver& d) {
                    if (Status(33) != 0) {
                      d.app().PostPanelCommand(28, 0);
                      d.Pump();
                    }
                    ASSERT_EQ(Status(33), 0);
                    d.app().PostPanelCommand(32, 0);
                  },
                  [](PanelDriver& d) {
                    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
                    EXPECT_EQ(d.Page(), "LocalModePage");
                    EXPECT_NE(Status(33), 0) << "parked";
                    EXPECT_EQ(CarriageX(),
                              static_cast<int>(Parm("Motion.Carriage.CappingPosition")));
                    SetParm("Devices.Debug.IgnoreWarnings", 0);
                    SetParm("Options.DisablePressureRollRequest", 0);
                  }});
  return rows;
}

TEST_F(PanelCommandsE2E, Model13) {
  // A machine that did not initialise fails here alone, not in every row after.
  ASSERT_NO_FATAL_FAILURE(StartWithPanel(13, CTRL_BuildModel12Machine,
                                         {{"NVram.ExtUnwinderRollDirection", 1},
                                          {"NVram.ExtWinderRollDirection", -1},
                                          {"Status.BeltHeater", 0}}));
  RunTable(CommonRows());
  RunTable(ListRows(true));
  // The external unwinder, linked to the safety controller and ready, with its roll direction
  // learned: the media keys are not blocked.
  EXPECT_FALSE(CTRL_StatusFlag(kStatusUnwinderNotReady))
      << "unit 4 status " << static_cast<int>(Plotter().ExternalUnitRecords[4].status.Load());
  RunTable(MediaKeyRows());
  // The heads are capped by lowering them, the carriage within 1.2 mm of the capping position.
  // Beyond half a millimetre the carriage goes to the capping position first; from there the
  // arrows, the maintenance position and the jogs.
  std::vector<Row> carriage{HomeRow(27, 50), HomeRow(27, -50), HomeRow(27, 51), HomeRow(26, -51)};
  for (const Row& row : CappedArrowRows()) carriage.push_back(row);
  for (const Row& row : {DroppedSecondCommandRow(2400), JogRow(1473), JogRow(1474)})
    carriage.push_back(row);
  RunTable(carriage);
  RunTable(RemoteRows());
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

TEST_F(PanelCommandsE2E, Model1) {
  ASSERT_NO_FATAL_FAILURE(StartWithPanel(1, CTRL_BuildLegacyMachine, {}));
  RunTable(CommonRows());
  RunTable(ListRows(false));
  // The re-applied settings reach the motion unit in its parameter object.
  auto& motion = static_cast<machine_sim::LegacyMachine&>(*machine_).Units().motion;
  RunTable({{60, [](PanelDriver&) {},
             [&motion](PanelDriver&) {
               std::vector<std::uint8_t> page;
               EXPECT_TRUE(WaitUntil([&] {
                 const auto objects = motion.Parameters();
                 if (!objects.empty()) page = objects.back();
                 return page.size() > 81 && page[81] == 50;
               })) << "dryer power";
               ASSERT_GT(page.size(), 81u);
               EXPECT_EQ(page[5], 30 * 124 / 100) << "static bars' power";
               // The unit's object is big-endian.
               const std::uint32_t extraction = std::uint32_t{page[36]} << 24 |
                                                std::uint32_t{page[37]} << 16 |
                                                std::uint32_t{page[38]} << 8 | page[39];
               EXPECT_EQ(static_cast<std::int32_t>(extraction), static_cast<std::int32_t>(
                                         static_cast<double>(AxisSettings().ExtractionFactor.Load()) * 1000));
             }}});
  RunTable(MediaKeyRows());
  RunTable(CarriageRows());
  RunTable(RemoteRows());
  {
    TestPrintSetUp test_prints;
    RunTable(TestPrintRows(test_prints.engine));
  }
  machine_testing::DryerProgram dryer(driver_->dir().path());
  const std::uint16_t port = dryer.Start();
  ASSERT_NE(port, 0);
  platform::AddressMap::Instance().Add(
      {"127.0.0.1", static_cast<std::uint16_t>(share::kBasePort + 2)}, {"127.0.0.1", port});
  // The dryer program's command that closes its panel, on the panel's id 30, as machine control
  // links it for dryer kind 6 (without that kind's supervision of the dryer here).
  QELshare& link = driver_->app().dryerLink;
  link.SubscribeCommand("HidePanel", 30, 0);
  link.StartClient("Dryer", 2, true, 0);
  ASSERT_TRUE(WaitUntil([&link] { return link.IsReady() && !CommandSubscribers(30).Entries().empty(); }));
  RunTable(DryerPanelRows(dryer));
  link.Stop();
  dryer.Kill();
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

}  // namespace

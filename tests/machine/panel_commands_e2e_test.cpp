// The main panel's command table run through the real panel against whole simulated machines:
// model 13 (tools/machine_sim's boards, drives and rolls) and model 1 (the older generation's
// units on the simulated CAN nodes). Each model's machine is started and initialised once; a
// table with a row per command id then gives each id as the operator or a peer gives it and
// checks what the machine shows afterwards: the page, the parameters, the outputs and what the
// simulated drives and units did.

#include <gtest/gtest.h>

#include <chrono>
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

#include "app/core/plx_events.h"
#include "app/core/plx_panel_flags.h"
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
#include "machine/model12_builder.h"
#include "machine/plotter.h"
#include "machine/units/legacy_builder.h"
#include "machine/units/washer_unit.h"
#include "machine_sim/keypad_node.h"
#include "machine_sim/legacy_machine.h"
#include "machine_sim/model12_machine.h"
#include "panel_machine_e2e.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "print/test_draw_control.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"
#include "support/wait_until.h"
#include "test_print_rig.h"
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

// What another thread posted to the panel, served until the condition holds.
bool Served(PanelDriver& d, const std::function<bool()>& done) {
  return WaitUntil([&] {
    d.Pump();
    return done();
  });
}

// The panel served while the machine's clock runs on by ms.
void RunFor(PanelDriver& d, int ms) {
  const std::int64_t until = platform::MonotonicMs() + ms;
  EXPECT_TRUE(Served(d, [until] { return platform::MonotonicMs() >= until; }));
}

// The languages the program offers: English and Italian.
void OfferLanguages(PanelDriver& d) {
  d.dir().Write("Languages.csv", "EN;IT\r\nEnglish;Italiano\r\nLanguage;Lingua\r\n");
  ASSERT_TRUE(d.LoadLanguages());
}

// The media counter: kept on "no", zero from here on "yes".
std::vector<Row> MediaCounterRows() {
  std::vector<Row> rows;
  const auto metres = [](PanelDriver& d) {
    return d.app().MachineData().counters().meter_counter_m.load();
  };
  rows.push_back({93,
                  [metres](PanelDriver& d) {
                    ASSERT_NE(metres(d), 0.0f) << "the media was fed before";
                    d.AnswerBox(0, "Reset counter ?");
                    d.app().PostPanelCommand(93, 0);
                  },
                  [metres](PanelDriver& d) { EXPECT_NE(metres(d), 0.0f); }});
  rows.push_back(
      {93,
       [](PanelDriver& d) {
         d.AnswerBox(1, "Reset counter ?");
         d.app().PostPanelCommand(93, 0);
       },
       [metres](PanelDriver& d) { EXPECT_TRUE(WaitUntil([&] { return metres(d) == 0.0f; })); }});
  return rows;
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

// The settings commands: the print start and width keep each other's limits, the printing width
// bounds both, the speed key toggles what the speed label shows, the media code is recorded as an
// operator event, the language is switched, the head banks are selected again, and the vacuum
// plate's power list is offered only by a machine whose builder set its power steps.
std::vector<Row> SettingsRows() {
  std::vector<Row> rows;
  const auto limits = [](int id) {
    QELparm& p = QELparm::ById(id);
    return std::pair{p.Min(), p.Max()};
  };
  const auto printing_width = [] { return Parm("Motion.Carriage.PrintingWidth"); };
  // A new printing width re-applies the model's defaults and limits only on the wide-table
  // models (10, 11, 14): here the page is shown again and the limits are kept.
  rows.push_back({935,
                  [](PanelDriver& d) {
                    for (int id : {40, 41}) QELparm::ById(id).SetRange(0, 0);
                    d.app().PostPanelCommand(935, 0);
                  },
                  [limits](PanelDriver& d) {
                    EXPECT_EQ(limits(40), (std::pair{0.0, 0.0}));
                    EXPECT_EQ(limits(41), (std::pair{0.0, 0.0}));
                    EXPECT_EQ(d.Page(), "LocalModePage");
                  }});
  // The width from the print end; at least 10.
  const struct {
    double start;
    int end;
    double width;
  } starts[] = {{100, 600, 500}, {300, 305, 10}};
  for (const auto& c : starts) {
    rows.push_back({40,
                    [c](PanelDriver& d) {
                      QELparm::ById(40).Set(c.start, false);
                      d.app().PrintEndPosition = c.end;
                      d.app().PostPanelCommand(40, 0);
                    },
                    [c, limits, printing_width](PanelDriver&) {
                      EXPECT_EQ(QELparm::ById(41).Value(), c.width);
                      EXPECT_EQ(limits(41), (std::pair{10.0, printing_width() - c.start}));
                    }});
  }
  rows.push_back({41,
                  [](PanelDriver& d) {
                    QELparm::ById(40).Set(200, false);
                    QELparm::ById(41).Set(300, false);
                    d.app().PostPanelCommand(41, 0);
                  },
                  [](PanelDriver& d) { EXPECT_EQ(d.app().PrintEndPosition.load(), 500); }});
  rows.push_back({55, Posted(55), ShowsPage("LocalModePage")});
  // The speed key: square metres on and off, or, where the speed may be hidden, hidden and shown.
  for (const auto& [allow, hidden, square] : {std::tuple{0, false, 1}, std::tuple{0, false, 0},
                                              std::tuple{1, true, 0}, std::tuple{1, false, 0}}) {
    rows.push_back({92,
                    [allow](PanelDriver& d) {
                      SetParm("Options.AllowHideSpeed", allow);
                      d.app().PostPanelCommand(92, 0);
                    },
                    [hidden, square](PanelDriver&) {
                      EXPECT_EQ(SpeedHidden.load(), hidden);
                      EXPECT_EQ(Parm("Settings.ShowSpeedInSquareMeters"), square);
                      SetParm("Options.AllowHideSpeed", 0);
                    }});
  }
  // The media code: recorded with the event log on and a code set, else nothing.
  const auto before = std::make_shared<std::size_t>(0);
  for (const auto& [log, code, records] :
       {std::tuple{1, "M-17", 1}, std::tuple{1, "", 0}, std::tuple{0, "M-18", 0}}) {
    rows.push_back({173,
                    [log, code, before](PanelDriver& d) {
                      SetParm("Settings.EventLog.EnableLog", log);
                      QELparm::FindExisting("Status.CurrentMediaCode")->SetText(code, false);
                      *before = d.app().ReadEventLog().size();
                      d.app().PostPanelCommand(173, 0);
                    },
                    [code, records, before](PanelDriver& d) {
                      SetParm("Settings.EventLog.EnableLog", 0);
                      const std::vector<OperatorEventRecord> events = d.app().ReadEventLog();
                      ASSERT_EQ(events.size(), *before + static_cast<std::size_t>(records));
                      if (records != 0) {
                        EXPECT_EQ(events.back().code, 104);
                        EXPECT_EQ(events.back().description, "Media code");
                        EXPECT_EQ(events.back().notes, code);
                        EXPECT_EQ(events.back().duration, 0);
                      }
                      EXPECT_EQ(d.Page(), "LocalModePage");
                    }});
  }
  // No head controller answers here: the selection is made from the settings alone.
  const auto log = std::make_shared<std::unique_ptr<automation_test::LogCapture>>();
  rows.push_back({211,
                  [log](PanelDriver& d) {
                    *log = std::make_unique<automation_test::LogCapture>();
                    d.app().PostPanelCommand(211, 0);
                  },
                  [log](PanelDriver&) {
                    EXPECT_EQ((*log)->Count("Banks: "), 1);
                    log->reset();
                  }});
  // The language chosen on parameter 225; the page shown again in it.
  for (const auto& [index, text] : {std::pair{1, L"Lingua"}, std::pair{0, L"Language"}}) {
    rows.push_back({225,
                    [index](PanelDriver& d) {
                      QELparm::ById(225).Set(index, false);
                      d.app().PostPanelCommand(225, 0);
                    },
                    [index, text](PanelDriver& d) {
                      EXPECT_EQ(d.app().Languages().CurrentLanguage(), index);
                      EXPECT_EQ(d.app().Languages().Translate("<Language>"), text);
                      EXPECT_EQ(d.Page(), "LocalModePage");
                    }});
  }
  // Neither machine's builder sets vacuum-plate power steps: no list, parameter 83 kept.
  rows.push_back({84,
                  [](PanelDriver& d) {
                    QELparm::ById(83).Set(2, false);
                    d.ClearPopups();
                    d.app().PostPanelCommand(84, 0);
                  },
                  [](PanelDriver& d) {
                    EXPECT_TRUE(d.popups().empty());
                    EXPECT_EQ(QELparm::ById(83).Value(), 2);
                  }});
  return rows;
}

// What the model's simulated drives and units show: the belt drive's jog-speed step (+1, -1, 0:
// not stepping), the heads' jog while a Z key is held, and the washer's lift command.
struct MachineView {
  std::function<void(PanelDriver&, int step)> speed_step;
  std::function<void(int id)> z_jogging;     // 183 or 184 held
  std::function<void(bool washing)> washer;  // given target 1 (washing), else target 0 or none
};

// The media options: the vacuum only while the media feeds, the speed keys that the keypad shows
// while it feeds, held and released, and the washer started (target 1) only while the media feeds
// forward and stopped (target 0) at any time.
std::vector<Row> FeedingRows(const MachineView& view, const std::vector<Row>& while_feeding = {}) {
  std::vector<Row> rows;
  const auto vacuum = [](int on, int output) {
    return Row{82,
               [on](PanelDriver& d) {
                 SetParm("Status.Vacuum", on);
                 d.app().PostPanelCommand(82, 0);
               },
               [output](PanelDriver&) { EXPECT_EQ(Output(69), output); }};
  };
  const auto washer = [view](int on, bool washing) {
    return Row{66,
               [on](PanelDriver& d) {
                 SetParm("Status.Washer", on);
                 d.app().PostPanelCommand(66, 0);
               },
               [on, washing, view](PanelDriver&) {
                 view.washer(washing);
                 // Machine control's own feed commands start the washer while this is set.
                 if (on != 0) SetParm("Status.Washer", 0);
               }};
  };
  rows.push_back(vacuum(1, 0));  // the media stopped: nothing
  rows.push_back(washer(1, false));
  rows.push_back({103, Posted(103, 1), [](PanelDriver& d) {
                    Feeding(1)(d);
                    for (int id : {106, 107}) {
                      const auto key = d.Widget(id);
                      EXPECT_TRUE(key.has_value() && key->shown) << id;
                    }
                  }});
  rows.push_back(vacuum(1, 1));
  rows.push_back(vacuum(0, 0));
  rows.push_back(washer(1, true));
  rows.push_back(washer(0, false));
  for (const auto& [id, step] : {std::pair{106, 1}, std::pair{107, -1}}) {
    rows.push_back({id, [id](PanelDriver& d) { ASSERT_TRUE(d.Press(id)); },
                    [id, step, view](PanelDriver& d) {
                      view.speed_step(d, step);
                      ASSERT_TRUE(d.Release(id));
                      view.speed_step(d, 0);
                    }});
  }
  rows.insert(rows.end(), while_feeding.begin(), while_feeding.end());
  rows.push_back({105, Posted(105), Feeding(0)});
  return rows;
}

// The heads' keys of the diagnostics page jog Z from press to release.
std::vector<Row> ZJogRows(const MachineView& view) {
  std::vector<Row> rows;
  for (int id : {183, 184}) {
    rows.push_back({id,
                    [id](PanelDriver& d) {
                      d.panel().ShowPage("Diagnostics");
                      d.Pump();
                      ASSERT_TRUE(d.Press(id));
                    },
                    [id, view](PanelDriver& d) {
                      view.z_jogging(id);
                      ASSERT_TRUE(d.Release(id));
                      PLOTTER& m = Plotter();
                      EXPECT_TRUE(WaitUntil([&] { return !m.ZAxisDevice->IsJogging(m.ZAxis); }))
                          << "released: still jogging";
                    }});
  }
  rows.push_back({110, Posted(110), ShowsPage("LocalModePage")});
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

// The test prints through the program's test-print host: the id starts its pattern, which puts
// the machine into remote mode on the test-print page and asks for its job. Once the pattern has
// ended, the page's next update ends the test print: local mode again, on the page it came from.
std::vector<Row> TestPrintRows(machine_e2e::HeldJobStart& engine) {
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

// The capping pumps, from the capped carriage: the capping opened first.
std::vector<Row> CappingRows() {
  std::vector<Row> rows;
  rows.push_back(HomeRow(27, 51));
  const auto pumps = [](int on) {
    return [on](PanelDriver&) {
      EXPECT_EQ(Status(33), 0) << "opened";
      for (int k = 0; k < 8; ++k) EXPECT_EQ(Output(45 + k), on) << "pump " << k;
    };
  };
  rows.push_back({150,
                  [](PanelDriver& d) {
                    ASSERT_NE(Status(33), 0);
                    QELparm::ById(150).Set(1, false);
                    d.app().PostPanelCommand(150, 0);
                  },
                  pumps(1)});
  rows.push_back({150,
                  [](PanelDriver& d) {
                    QELparm::ById(150).Set(0, false);
                    d.app().PostPanelCommand(150, 0);
                  },
                  pumps(0)});
  return rows;
}

// The capping kept open: the parked carriage stays capped until the parameter asks it open.
std::vector<Row> KeepCappingOpenRows() {
  std::vector<Row> rows;
  for (const auto& [keep, capped] : {std::pair{0, true}, std::pair{1, false}}) {
    rows.push_back({1397,
                    [keep](PanelDriver& d) {
                      ASSERT_NE(Status(33), 0) << "parked";
                      QELparm::ById(1397).Set(keep, false);
                      d.app().PostPanelCommand(1397, 0);
                    },
                    [capped](PanelDriver&) {
                      EXPECT_EQ(Status(33) != 0, capped);
                      QELparm::ById(1397).Set(0, false);
                    }});
  }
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
  OfferLanguages(*driver_);
  RunTable(CommonRows());
  RunTable(ListRows(true));
  // The external unwinder, linked to the safety controller and ready, with its roll direction
  // learned: the media keys are not blocked.
  EXPECT_FALSE(CTRL_StatusFlag(kStatusUnwinderNotReady))
      << "unit 4 status " << static_cast<int>(Plotter().ExternalUnitRecords[4].status.Load());
  RunTable(MediaKeyRows());
  auto& machine = static_cast<machine_sim::Model12Machine&>(*machine_);
  machine_sim::KeypadNode& keypad = machine.Keypad();
  // The belt drive's target speed as the simulated drive was given it, the Z drive's position.
  const auto drive_value = [&machine](const char* name, std::uint16_t index) {
    cia402_sim::Cia402Drive* drive = machine.Drive(name);
    EXPECT_NE(drive, nullptr) << name;
    if (drive == nullptr) return std::int64_t{0};
    return drive->With([index](cia402_sim::DriveModel& m) {
      return static_cast<std::int64_t>(static_cast<std::int32_t>(m.Read(index, 0).value_or(0)));
    });
  };
  const auto belt_speed = [drive_value] { return std::llabs(drive_value("Yaxis", 0x60FF)); };
  const auto z_position = [drive_value] { return drive_value("Z Axis", 0x6064); };
  MachineView view;
  view.speed_step = [belt_speed](PanelDriver& d, int step) {
    if (step == 0) {
      // Released: the speed stays where the last step left it for half a second.
      RunFor(d, 100);
      const std::int64_t from = belt_speed();
      RunFor(d, 500);
      EXPECT_EQ(belt_speed(), from) << "released: still stepping";
      return;
    }
    const std::int64_t from = belt_speed();
    EXPECT_TRUE(Served(d, [&] { return step > 0 ? belt_speed() > from : belt_speed() < from; }))
        << "held: the speed stays at " << from << " (step " << step << ")";
  };
  const auto z_moved = std::make_shared<std::map<int, int>>();
  view.z_jogging = [z_position, z_moved](int id) {
    const std::int64_t from = z_position();
    std::int64_t to = from;
    EXPECT_TRUE(WaitUntil([&] { return (to = z_position()) != from; })) << "held: Z not moving";
    (*z_moved)[id] = to > from ? 1 : -1;
    if (z_moved->size() == 2) {
      EXPECT_NE((*z_moved)[183], (*z_moved)[184]) << "up and down";
    }
  };
  view.washer = [&machine](bool washing) {
    // The washer's lift ends its travel before it takes the next request.
    EXPECT_TRUE(WaitUntil([&] {
      return ((machine.WasherOutputs() & 1) != 0) == washing &&
             !Plotter().WasherDevice->IsMoving(WasherUnit::kRaiseAxis);
    })) << "washer move up "
        << (machine.WasherOutputs() & 1);
  };
  // The keypad's belt-speed keys step the speed while the media feeds.
  std::vector<Row> speed_keys;
  for (const auto& [key, step] : {std::pair{2, 1}, std::pair{1, -1}}) {
    speed_keys.push_back({16, [&keypad, key](PanelDriver&) { keypad.Press(9, key); },
                          [&keypad, key, step, view](PanelDriver& d) {
                            view.speed_step(d, step);
                            keypad.Release(9, key);
                            EXPECT_TRUE(
                                Served(d, [] { return Status(186) == 0 && Status(187) == 0; }));
                            view.speed_step(d, 0);
                          }});
  }
  RunTable(FeedingRows(view, speed_keys));
  RunTable(MediaCounterRows());
  RunTable(SettingsRows());
  // The heads are capped by lowering them, the carriage within 1.2 mm of the capping position.
  // Beyond half a millimetre the carriage goes to the capping position first; from there the
  // arrows, the maintenance position and the jogs.
  std::vector<Row> carriage{HomeRow(27, 50), HomeRow(27, -50), HomeRow(27, 51), HomeRow(26, -51)};
  for (const Row& row : CappedArrowRows()) carriage.push_back(row);
  for (const Row& row : {DroppedSecondCommandRow(230000), JogRow(1473), JogRow(1474)})
    carriage.push_back(row);
  RunTable(carriage);
  RunTable(ZJogRows(view));
  RunTable(CappingRows());
  RunTable(RemoteRows());
  RunTable(KeepCappingOpenRows());
  // The keypad's pressure-roll key switches the roll on; pressed again, with the roll on and the
  // moving roll enabled, it leaves the switch as it is. The roll-mode keys choose the mode they
  // hold, and none held stops the roll.
  std::vector<Row> keys;
  keys.push_back({8,
                  [&keypad](PanelDriver&) {
                    QELparm::ById(50).Set(0, false);
                    keypad.Press(10, 1);
                  },
                  [&keypad](PanelDriver& d) {
                    EXPECT_TRUE(Served(d, [] { return QELparm::ById(50).Value() == 1; }));
                    keypad.Release(10, 1);
                  }});
  keys.push_back({8,
                  [&keypad](PanelDriver&) {
                    ASSERT_NE(Units().MovingRollEnable.Load(), 0);
                    keypad.Press(10, 1);
                  },
                  [&keypad](PanelDriver& d) {
                    RunFor(d, 500);
                    EXPECT_EQ(QELparm::ById(50).Value(), 1);
                    keypad.Release(10, 1);
                    QELparm::ById(50).Set(0, false);
                  }});
  for (const auto& [key, mode] : {std::pair{2, 2}, std::pair{1, 1}}) {
    keys.push_back({53, [&keypad, key](PanelDriver&) { keypad.Press(2, key); },
                    [&keypad, key, mode](PanelDriver& d) {
                      EXPECT_TRUE(Served(d, [mode] { return PressureRollMode.load() == mode; }))
                          << PressureRollMode.load();
                      keypad.Release(2, key);
                      EXPECT_TRUE(Served(d, [] { return PressureRollMode.load() == 0; }));
                    }});
  }
  RunTable(keys);
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

TEST_F(PanelCommandsE2E, Model1) {
  ASSERT_NO_FATAL_FAILURE(StartWithPanel(1, CTRL_BuildLegacyMachine, {}));
  OfferLanguages(*driver_);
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
  // What the motion unit is sent: the belt's speed keys as two bits, the Z jog up and down as
  // two others, the washer's raise command.
  MachineView view;
  view.speed_step = [&motion](PanelDriver& d, int step) {
    EXPECT_TRUE(Served(
        d, [&] { return motion.Output(18) == (step > 0) && motion.Output(17) == (step < 0); }))
        << "step " << step;
  };
  const auto z_started =
      std::make_shared<int>(motion.Started(canopen_sim::LegacyMotionNode::kZJog));
  const auto z_bits = std::make_shared<std::map<int, int>>();
  view.z_jogging = [&motion, z_started, z_bits](int id) {
    EXPECT_TRUE(WaitUntil([&] { return motion.Output(1) != motion.Output(2); }))
        << "held: no Z jog";
    (*z_bits)[id] = motion.Output(1) ? 1 : 2;
    if (z_bits->size() == 2) {
      EXPECT_NE((*z_bits)[183], (*z_bits)[184]) << "up and down";
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return motion.Started(canopen_sim::LegacyMotionNode::kZJog) > *z_started; }));
    *z_started = motion.Started(canopen_sim::LegacyMotionNode::kZJog);
  };
  view.washer = [&motion](bool washing) {
    // The washer's lift ends its travel (seconds of the machine's time) before it takes the next
    // request.
    const machine_testing::FastForward fast(10);
    EXPECT_TRUE(WaitUntil([&] {
      return motion.Output(12) == washing && !Plotter().WasherDevice->IsMoving(0);
    })) << "washer raise";
  };
  RunTable(FeedingRows(view));
  RunTable(SettingsRows());
  // The pressure roll switched by the keypad's key (posted) and by the posted command; a pressed
  // control has toggled it already. The roll-mode keys' command: none of them held here.
  RunTable({{8,
             [](PanelDriver& d) {
               QELparm::ById(50).Set(0, false);
               d.app().PostPanelCommand(8, 1);
             },
             [](PanelDriver&) { EXPECT_EQ(QELparm::ById(50).Value(), 1); }},
            {50, Posted(50, 1), [](PanelDriver&) { EXPECT_EQ(QELparm::ById(50).Value(), 0); }},
            {50, Posted(50, 0), [](PanelDriver&) { EXPECT_EQ(QELparm::ById(50).Value(), 0); }},
            {53,
             [](PanelDriver& d) {
               PressureRollMode = 2;
               d.app().PostPanelCommand(53, 1);
             },
             [](PanelDriver&) { EXPECT_EQ(PressureRollMode.load(), 0); }}});
  RunTable(CarriageRows());
  RunTable(ZJogRows(view));
  RunTable(CappingRows());
  RunTable(RemoteRows());
  RunTable(KeepCappingOpenRows());
  {
    machine_e2e::TestPrintSetUp test_prints;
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
  link.SubscribeCommand("ShowPanel", 234, 0);
  link.SubscribeCommand("HidePanel", 30, 0);
  link.StartClient("Dryer", 2, true, 0);
  ASSERT_TRUE(WaitUntil([&link] { return link.IsReady() && !CommandSubscribers(30).Entries().empty(); }));
  // The dryer program shows its panel: the local-mode page is built again in its compact form,
  // without the meters.
  RunTable({{234,
             [&dryer](PanelDriver& d) {
               ASSERT_TRUE(d.Widget(91).has_value());
               ASSERT_TRUE(dryer.Show("ShowPanel=1\n"));
             },
             [](PanelDriver& d) {
               EXPECT_TRUE(Served(d, [] { return DryerPanelShown.load(); }));
               EXPECT_EQ(d.Page(), "LocalModePage");
               EXPECT_FALSE(d.Widget(91).has_value());
             }}});
  RunTable(DryerPanelRows(dryer));
  link.Stop();
  dryer.Kill();
  // Leaving maintenance below level 5 logs the operator out and restarts machine control.
  const std::size_t devices = factory_.Created().size();
  RunTable({{7,
             [](PanelDriver& d) {
               d.app().SetLogin("User", 3, false, platform::Clock().Now().seconds);
               d.app().PostPanelCommand(7, 0);
             },
             [this, devices](PanelDriver& d) {
               EXPECT_EQ(d.app().CurrentLevel(), 0);
               EXPECT_TRUE(WaitUntil(
                   [&] {
                     return !CTRL_Busy() && Plotter().Running() &&
                            factory_.Created().size() == 2 * devices;
                   },
                   120000))
                   << factory_.Created().size();
             }}});
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

}  // namespace

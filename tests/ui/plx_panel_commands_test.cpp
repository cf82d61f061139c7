// The main panel's command table driven as the operator drives it (the real panel, headless, on
// the fake clock), against the machine control it calls: the commands arrive at a recorder in
// machine control's place, devices are stand-ins that note what they are asked. The move to home
// at its half-millimetre threshold, the jogs from press to release, the option buttons that reach
// devices, the users, the Home key's 2-s rule, the dropped second asynchronous command and the
// error dialog's answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "fieldbus/vek/vek204_board.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/page.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/machine_tasks.h"
#include "machine/plotter.h"
#include "machine/units/washer_unit.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"
#include "ui/plx_panel.h"
#include "ui/service_stand_ins.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::ServiceRecorder;
using testing_support::SeenPopup;
using testing_support::SetParm;

using Sent = std::vector<std::string>;

constexpr int kCapping = 5000;  // the carriage's capping position in counts

// A device that notes its configuration calls and moves.
class NotingDevice final : public QELdrv {
 public:
  explicit NotingDevice(const char* name) : QELdrv(name, 90) {}
  int SetConfig(const char* key, ConfigArg first, ConfigArg, ConfigArg) override {
    calls.push_back(std::string(key) + "=" + std::to_string(first.Int()));
    return 0;
  }
  bool Move(int axis, int type, int target, int speed, int, int, int extra) override {
    calls.push_back("Move(" + std::to_string(axis) + "," + std::to_string(type) + "," +
                    std::to_string(target) + (speed == kKeep && extra == kKeep ? ",keep)" : ")"));
    return true;
  }
  std::vector<std::string> calls;
};

std::uint8_t Byte(int channel) { return IoLoad(*CTRL_ChannelByte(channel)); }
void SetByte(int channel, int v) { IoStore(*CTRL_ChannelByte(channel), static_cast<std::uint8_t>(v)); }
void SetCarriage(int x) { IoStore(*CTRL_ChannelWord(19), static_cast<std::int32_t>(x)); }

class PanelCommandTableTest : public ::testing::Test {
 protected:
  PanelCommandTableTest() { SetServiceMachine(&machine); }
  ~PanelCommandTableTest() override {
    SetServiceMachine(nullptr);
    for (int channel : {4, 28, 33, 34, 45, 46, 47, 48}) SetByte(channel, 0);
    SetCarriage(0);
    ZLiftedForError = false;
    JobState = kJobIdle;
    Ctrl().StatusWord = 0;
    Ctrl().StatusMasks[kStatusMaskMediaFeed] = 0;
    Plotter().MovingRollDevice = nullptr;
    Plotter().WasherDevice = nullptr;
    Plotter().MotionPlcDevice = nullptr;
    Plotter().MediaFeeding.Set(0);
    MachineTasks().VacuumZoneCount = 0;
    Units().AntifoamCountdownMs = 0;
  }
  static std::unique_ptr<PanelDriver> Driver(int model) {
    PanelDriverOptions o;
    o.model = model;
    auto d = std::make_unique<PanelDriver>(o);
    SetParm("Motion.Carriage.EncoderResolution", 2540);  // half a millimetre: 50 counts
    SetParm("Motion.Carriage.CappingPosition", kCapping);
    SetParm("Motion.Carriage.PrintingPosition", 20000);
    SetParm("Motion.Carriage.JogSpeed", 10);
    SetParm("Motion.Carriage.MaxSpeedRange", 1000);  // carriage speed 100
    SetParm("Motion.CarriageHeight.EncoderResolution", 2540);
    SetParm("Motion.CarriageHeight.Offset", 500);
    SetParm("HeadsLayout.NumberOfColors", 4);
    QELparm::ById(181).Set(2, false);  // head gap 2 mm: 200 counts above the offset
    return d;
  }
  static void Post(PanelDriver& d, int id, int param = 0) {
    d.app().PostPanelCommand(id, param);
    d.Pump();
  }
  ServiceRecorder machine;
};

// ---- move to home ----

// One count either side of half a millimetre from the capping position; the capping's own state,
// refused steps (output 28 stays as the last step left it), and the heads the error dialog lifted
// on the models that lower them before capping.
TEST_F(PanelCommandTableTest, MoveToHomeAtItsHalfMillimetreThreshold) {
  const std::string open = "CMD_SET_CAPPING+wait(0,0,0,0,0,0)";
  const std::string close = "CMD_SET_CAPPING+wait(1,0,0,0,0,0)";
  const std::string x_move = "CMD_X_POSITION+wait(5000,0,100,0,0,0)";
  const struct {
    const char* what;
    int model, x;
    bool capped, open_already, lifted;
    std::vector<int> refused;
    Sent sent;
    int output28;
    bool lifted_after;
  } cases[] = {
      {"at the threshold: only capped", 1, kCapping + 50, false, false, false, {}, {close}, 0,
       false},
      {"one count beyond", 1, kCapping - 51, false, false, false, {}, {open, x_move, close}, 0,
       false},
      {"beyond, capping open already", 1, kCapping + 51, false, true, false, {}, {x_move, close}, 0,
       false},
      {"already capped: nothing", 1, kCapping + 900, true, false, false, {}, {}, 0, false},
      {"opening refused: output 28 untouched", 1, kCapping + 51, false, false, false,
       {CMD_SET_CAPPING}, {open}, 0, false},
      {"move refused: output 28 stays on", 1, kCapping + 51, false, true, false, {CMD_X_POSITION},
       {x_move}, 1, false},
      {"lifted heads lowered first", 1, kCapping, false, false, true, {},
       {"CMD_Z_POSITION(700,0,0,0,0,0)", close}, 0, false},
      {"model 13 caps without lowering", 13, kCapping - 50, false, false, true, {}, {close}, 0,
       true},
  };
  std::unique_ptr<PanelDriver> d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (d == nullptr || ModelId.load() != c.model) {
      d.reset();
      d = Driver(c.model);
    }
    // Models 3 and above read the capping from the Z height: far from its capping height.
    SetParm("Motion.Carriage.CappingPositionZ", 100000);
    SetCarriage(c.x);
    SetByte(33, c.capped);
    SetByte(34, c.open_already);
    for (int k = 0; k < 4; ++k) SetByte(45 + k, 1);
    ZLiftedForError = c.lifted;
    machine.sent.clear();
    machine.refuse = c.refused;
    Post(*d, 27);
    EXPECT_EQ(machine.sent, c.sent);
    EXPECT_EQ(Byte(28), c.output28);
    EXPECT_EQ(ZLiftedForError.load(), c.lifted_after);
    EXPECT_EQ(Byte(45), c.capped ? 1 : 0) << "capping pumps off unless nothing was done";
    SetByte(28, 0);
  }
}

// ---- jogs and media keys ----

// The keypad's momentary keys act at the press and again at the release.
TEST_F(PanelCommandTableTest, ArrowKeysJogFromPressToRelease) {
  auto d = Driver(1);
  d->app().SetMachineState(3);
  ASSERT_TRUE(d->panel().ShowPage("LocalModePage"));
  d->Tick();
  const struct {
    const char* what;
    int id;
    bool capped, blocked;
    Sent sent;
  } cases[] = {
      {"left", 1473, false, false, {"CMD_X_JOG+wait(1,1,0,0,0,0)", "CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"right", 1474, false, false, {"CMD_X_JOG+wait(1,0,0,0,0,0)", "CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"right while capped: only the release's stop", 1474, true, false,
       {"CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"left while capped leaves the capping", 1473, true, false,
       {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", "CMD_X_POSITION+wait(20000,0,100,0,0,0)",
        "CMD_X_JOG+wait(0,0,0,0,0,0)"}},
      {"up feeds back", 1471, false, false,
       {"CMD_MEDIA_FEED+wait(-1,0,0,0,0,0)", "CMD_MEDIA_FEED+wait(0,0,0,0,0,0)"}},
      {"down feeds forward", 1472, false, false,
       {"CMD_MEDIA_FEED+wait(1,0,0,0,0,0)", "CMD_MEDIA_FEED+wait(0,0,0,0,0,0)"}},
      {"down while motion is blocked", 1472, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetByte(33, c.capped);
    Ctrl().StatusWord = c.blocked ? 1u << kStatusFoldDetected : 0u;
    Ctrl().StatusMasks[kStatusMaskMediaFeed] = c.blocked ? 1u << kStatusFoldDetected : 0u;
    machine.sent.clear();
    ASSERT_TRUE(d->Press(c.id));
    ASSERT_TRUE(d->Release(c.id));
    EXPECT_EQ(machine.sent, c.sent);
  }
}

// Leaving the capping for the printing position (left arrow while capped) or the maintenance
// position: the carriage drive is powered from before the capping opens until the carriage is
// there; a failed step leaves it powered.
TEST_F(PanelCommandTableTest, MovesOffTheCappingPowerTheCarriageDrive) {
  auto d = Driver(1);
  d->app().SetMachineState(3);
  ASSERT_TRUE(d->panel().ShowPage("LocalModePage"));
  d->Tick();
  SetParm("Motion.Carriage.MaintenancePosition", 30000);
  const struct {
    const char* what;
    int id;
    std::vector<int> refused;
    Sent sent;
    int output28;
  } cases[] = {
      {"left",
       1473,
       {},
       {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", "CMD_X_POSITION+wait(20000,0,100,0,0,0)",
        "CMD_X_JOG+wait(0,0,0,0,0,0)"},
       0},
      {"maintenance",
       149,
       {},
       {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", "CMD_X_POSITION+wait(30000,0,100,0,0,0)"},
       0},
      {"maintenance, the move failing",
       149,
       {CMD_X_POSITION},
       {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", "CMD_X_POSITION+wait(30000,0,100,0,0,0)"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetByte(33, 1);
    SetByte(28, 0);
    std::vector<int> powered;
    machine.on_command = [&](int code) {
      if (code == CMD_SET_CAPPING || code == CMD_X_POSITION) powered.push_back(Byte(28));
    };
    machine.sent.clear();
    machine.refuse = c.refused;
    if (c.id == 1473) {
      ASSERT_TRUE(d->Press(c.id));
      ASSERT_TRUE(d->Release(c.id));
    } else {
      Post(*d, c.id);
    }
    EXPECT_EQ(machine.sent, c.sent);
    EXPECT_EQ(powered, (std::vector<int>{1, 1}));
    EXPECT_EQ(Byte(28), c.output28);
  }
}

// ---- option buttons reaching devices ----

TEST_F(PanelCommandTableTest, RollHeaterWasherAntifoamAndVacuumPlate) {
  {
    SCOPED_TRACE("pressure-roll heater, model 13");
    auto d = Driver(13);
    NotingDevice roll("Moving roll");
    Plotter().MovingRollDevice = &roll;
    QELparm& setpoint = *QELparm::FindExisting("Status.PressureRollTemperatureSetpoint");
    const struct {
      int row;
      int setpoint;
      std::vector<std::string> calls;
    } rows[] = {{3, 50, {"SetPoint=500", "Run=1"}},
                {0, 0, {"SetPoint=0", "Run=0"}},
                {-1, 0, {}}};  // closed without a choice: nothing
    for (const auto& r : rows) {
      SCOPED_TRACE(r.row);
      roll.calls.clear();
      d->AnswerList(r.row);
      Post(*d, 52);
      EXPECT_EQ(setpoint.Value(), r.setpoint);
      EXPECT_EQ(roll.calls, r.calls);
    }
    EXPECT_EQ(d->popups().front().choices,
              (std::vector<std::string>{"OFF", "40\xB0", "45\xB0", "50\xB0", "55\xB0", "60\xB0"}));
    Plotter().MovingRollDevice = nullptr;
  }
  {
    SCOPED_TRACE("pressure-roll heater, model 1: a switch");
    auto d = Driver(1);
    QELparm& setpoint = *QELparm::FindExisting("Status.PressureRollTemperatureSetpoint");
    setpoint.Set(0, false);
    Post(*d, 52);
    EXPECT_EQ(setpoint.Value(), 1);
    Post(*d, 52);
    EXPECT_EQ(setpoint.Value(), 0);
    EXPECT_TRUE(d->popups().empty());
  }
  auto d = Driver(13);
  {
    SCOPED_TRACE("washer");
    NotingDevice washer("Washer");
    Plotter().WasherDevice = &washer;
    const struct {
      int on, job, feed;
      std::vector<std::string> calls;
    } rows[] = {{0, kJobIdle, 0, {"Move(0,0,0,keep)"}},
                {1, kJobIdle, 0, {}},
                {1, kJobIdle, -1, {}},
                {1, kJobIdle, 1, {"Move(0,0,1,keep)"}},
                {1, kJobPrinting, 0, {"Move(0,0,1,keep)"}}};
    for (const auto& r : rows) {
      SCOPED_TRACE(testing::Message() << r.on << " job " << r.job << " feed " << r.feed);
      washer.calls.clear();
      SetParm("Status.Washer", r.on);
      JobState = r.job;
      Plotter().MediaFeeding.Set(r.feed);
      Post(*d, 66);
      EXPECT_EQ(washer.calls, r.calls);
    }
    JobState = kJobIdle;
    Plotter().MediaFeeding.Set(0);
    Plotter().WasherDevice = nullptr;
  }
  {
    SCOPED_TRACE("anti-foam: the output on for 5 s");
    Post(*d, 68);
    EXPECT_EQ(Units().AntifoamCountdownMs, 5000);
    CTRL_WasherTimeoutTask(nullptr);
    EXPECT_EQ(IoLoad(WasherIo().antifoam), 1);
    d->clock().AdvanceMs(4999);
    CTRL_WasherTimeoutTask(nullptr);
    EXPECT_EQ(IoLoad(WasherIo().antifoam), 1);
    Post(*d, 68);  // pressed again: 5 s from now
    d->clock().AdvanceMs(10);
    CTRL_WasherTimeoutTask(nullptr);
    EXPECT_EQ(Units().AntifoamCountdownMs, 4990);
    d->clock().AdvanceMs(4990);
    CTRL_WasherTimeoutTask(nullptr);
    EXPECT_EQ(IoLoad(WasherIo().antifoam), 0);
    EXPECT_EQ(Units().AntifoamCountdownMs, 0);
  }
  {
    SCOPED_TRACE("vacuum-plate power");
    QELparm& power = QELparm::ById(83);
    power.Set(0, false);
    Post(*d, 84);  // no scale: no list
    EXPECT_TRUE(d->popups().empty());
    MachineTasks().VacuumZoneCount = 3;
    d->AnswerList(2);
    Post(*d, 84);
    ASSERT_EQ(d->popups().size(), 1u);
    EXPECT_EQ(d->popups()[0].choices, (std::vector<std::string>{"33%", "66%", "100%"}));
    EXPECT_EQ(power.Value(), 2);
    MachineTasks().VacuumZoneCount = 5;
    d->AnswerList(-1);
    Post(*d, 84);
    EXPECT_EQ(d->popups()[1].choices,
              (std::vector<std::string>{"20%", "40%", "60%", "80%", "100%"}));
    EXPECT_EQ(power.Value(), 2) << "closed without a choice";
  }
}

// ---- users ----

TEST_F(PanelCommandTableTest, UsersAddedAtTheLevelOfTheirButton) {
  auto d = Driver(1);
  const struct {
    int id;
    const char* name;
    int list, level;
  } cases[] = {{277, "ann", 0, 1}, {278, "bob", 0, 2}, {279, "cy", 0, 3}, {280, "dee", 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    d->AnswerKeyboard(c.name);
    d->AnswerKeyboard(std::string("pw-") + c.name);
    d->AnswerKeyboard(std::string("pw-") + c.name);
    Post(*d, c.id);
    EXPECT_TRUE(d->ScriptDone());
    EXPECT_TRUE(d->app().UserExists(c.name));
    bool found = false;
    std::string name;
    int level = 0;
    for (int i = 0; d->app().Users().GetUser(c.list, i, &name, &level); ++i) {
      if (name == c.name) {
        found = true;
        EXPECT_EQ(level, c.level);
      }
    }
    EXPECT_TRUE(found);
  }
  // A taken name is refused before any password is asked; a cancelled keyboard adds nobody.
  d->ClearPopups();
  d->AnswerKeyboard("ann");
  d->AnswerBox(0);  // the registry's "name taken" message
  Post(*d, 277);
  ASSERT_EQ(d->popups().size(), 2u);
  EXPECT_EQ(d->popups()[1].kind, SeenPopup::Kind::Box);
  d->AnswerKeyboard("eve");
  d->AnswerKeyboard("x", false);
  Post(*d, 278);
  EXPECT_FALSE(d->app().UserExists("eve"));
  EXPECT_TRUE(d->ScriptDone());
}

// ---- the Home key ----

// Hidden while the heads are capped; after uncapping it shows again at the first tick more than
// 2 s after its last update.
TEST_F(PanelCommandTableTest, HomeKeyFollowsTheCappingEveryTwoSeconds) {
  auto d = Driver(1);
  d->app().SetMachineState(3);
  SetByte(33, 1);
  ASSERT_TRUE(d->panel().ShowPage("LocalModePage"));  // a page change updates it at once
  ASSERT_TRUE(d->Widget(26).has_value());
  EXPECT_FALSE(d->Widget(26)->shown);
  SetByte(33, 0);
  int ms = 0;
  while (!d->Widget(26)->shown && ms < 5000) {
    d->Tick();
    ms += 500;
  }
  EXPECT_GT(ms, 2000);
  EXPECT_LE(ms, 2500);
  SetByte(33, 1);
  d->Tick();
  EXPECT_TRUE(d->Widget(26)->shown) << "not checked again within 2 s";
  d->panel().ShowPage(nullptr);
  EXPECT_FALSE(d->Widget(26)->shown);
}

// ---- asynchronous commands ----

// While one asynchronous command runs, a second is not posted: the framework waits 500 ms for the
// first, then drops the second.
TEST_F(PanelCommandTableTest, SecondAsynchronousCommandDroppedAfterHalfASecond) {
  auto d = Driver(1);
  SetCarriage(kCapping);
  int dropped = -1;
  std::chrono::steady_clock::duration waited{};
  machine.on_command = [&](int code) {
    if (code != CMD_SET_CAPPING || dropped != -1) return;
    // The first command's work is under way on the worker: the operator asks for the maintenance
    // position meanwhile.
    const auto start = std::chrono::steady_clock::now();
    dropped = d->panel().ExecuteAsync(149, true);
    waited = std::chrono::steady_clock::now() - start;
  };
  Post(*d, 27);
  EXPECT_EQ(dropped, 27) << "the running command's id: the new one was not posted";
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(machine.sent, (Sent{"CMD_SET_CAPPING+wait(1,0,0,0,0,0)"}))
      << "no maintenance move after the first command";
}

// Nothing another thread asks of the panel waits for the user-interface thread: while that thread
// waits inside a machine command, the requests are queued (the peek between the wait's steps sees
// them and removes nothing) and carried out once the command has ended.
TEST_F(PanelCommandTableTest, OtherThreadsNeverWaitOnTheUiThreadDuringAMachineWait) {
  auto d = Driver(1);
  bool peeked = false, during = false;
  std::string page_during;
  machine.on_command = [&](int code) {
    if (code != CMD_MEDIA_FEED || during) return;
    during = true;
    std::thread other([&] {
      d->panel().ShowPage("Cleaning");
      d->panel().DrawHeadMap(true);
    });
    other.join();  // returns although the user-interface thread is held here
    const std::size_t queued = platform::MainWindowQueue().Size();
    peeked = PeekPanelMessage(&d->panel());
    EXPECT_EQ(platform::MainWindowQueue().Size(), queued) << "the peek removes nothing";
    page_during = d->panel().CurrentPage();
  };
  ASSERT_TRUE(d->panel().ShowPage("LocalModePage"));
  Post(*d, PlxPanel::kCommandMediaFeedStop);
  EXPECT_TRUE(during);
  EXPECT_TRUE(peeked);
  EXPECT_EQ(page_during, "LocalModePage");
  EXPECT_EQ(d->Page(), "Cleaning") << "carried out after the command";
}

// ---- the error dialog's answers ----

// A clock that notes the reset output each time the caller sleeps (the pulse's 500 ms).
class PulseClock final : public platform::ClockSource {
 public:
  explicit PulseClock(platform::FakeClock& base) : base_(base) {}
  std::int64_t MonotonicNs() override { return base_.MonotonicNs(); }
  platform::WallTime Now() override { return base_.Now(); }
  void SleepMs(std::int64_t ms) override {
    seen.push_back(Byte(4));
    base_.AdvanceMs(ms);
  }
  std::vector<int> seen;

 private:
  platform::FakeClock& base_;
};

std::unique_ptr<ErrorRecord> Record(int flags) {
  auto r = std::make_unique<ErrorRecord>();
  r->unit = 0;
  r->code = 5;
  r->flags = flags;
  std::snprintf(r->messageText, sizeof r->messageText, "Error");
  return r;
}

TEST_F(PanelCommandTableTest, ErrorAnswersRestartPowerOffResetAndRecover) {
  QELdrv motion_unit("Motion unit", 91);
  const struct {
    int flags, button;
    std::vector<int> controls;
    std::optional<int> loop_code;
    int state_after;
    const char* page;
    bool reset_pulse;
  } cases[] = {
      {2 | 16, 0, {2}, std::nullopt, 3, "LocalModePage", false},  // <Restart>
      {1 | 4, 1, {}, 0, 3, "LocalModePage", false},                // <Power off>
      {128, 0, {}, 3, 0, "StartupPage", false},                    // <Restart> of the program
      {32 | 256, 1, {}, std::nullopt, 3, "LocalModePage", true},   // <Reset>
      {1024, 0, {2}, std::nullopt, 3, "LocalModePage", false},     // Recovery
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    auto d = Driver(1);
    Plotter().MotionPlcDevice = &motion_unit;
    d->app().SetMachineState(3);
    ASSERT_TRUE(d->panel().ShowPage("LocalModePage"));
    machine.controls.clear();
    PulseClock pulse(d->clock());
    platform::SetClock(&pulse);
    d->AnswerBox(c.button);
    platform::WindowMessage message;
    message.message = QELpanel::kErrorMessage;
    message.wparam = QELpanel::kErrorTag;
    message.payload = Record(c.flags);
    ASSERT_FALSE(platform::MainWindowQueue().Post(std::move(message)).has_value());
    d->Pump();
    platform::SetClock(&d->clock());
    EXPECT_TRUE(d->ScriptDone());
    EXPECT_EQ(machine.controls, c.controls);
    EXPECT_EQ(d->panel().ended_loop_code(), c.loop_code);
    EXPECT_EQ(d->app().MachineState(), c.state_after);
    EXPECT_EQ(d->Page(), c.page);
    const bool pulsed = std::find(pulse.seen.begin(), pulse.seen.end(), 1) != pulse.seen.end();
    EXPECT_EQ(pulsed, c.reset_pulse);
    EXPECT_EQ(Byte(4), 0) << "the reset is a pulse";
    Plotter().MotionPlcDevice = nullptr;
    ShowEventBusy = false;
  }
  vek::VEK204Board::RequestRecovery(false);
}

}  // namespace

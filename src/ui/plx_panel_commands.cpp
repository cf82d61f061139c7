// The main panel's command table: every id that no shown page took.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_model_link.h"
#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/heads_cleaning.h"
#include "machine/machine_tasks.h"
#include "machine/meter_counter.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "ui/plx_panel.h"
#include "ui/plx_pages.h"
#include "ui/plx_panel_commands.h"
#include "ui/plx_panel_internal.h"
#include "ui/value_keyboards.h"

// Command 51 stores 0 for stopped, 1 for forward/reverse and 2 for automatic. Command 53 adds 1
// and 2 for the two roll keys, so both keys held give 3.
std::atomic<int> PressureRollMode{0};
// The mode as it stood at the last entry into remote mode; RemoteEntry copies it as its final
// step.
std::atomic<int> PressureRollAppliedMode{0};

namespace {

int Category() { return AppLogCategories[kLogMainApp]; }

void Log(const char* text) { LogPrint(GetLog(), Category(), "%s", text); }

// The jog speed is a percentage of the speed range. Both values lose their fraction before the
// product, and the product comes before the division: 50 of 1500 gives 75000 / 100 = 750.
int CarriageSpeed() {
  return static_cast<int>(PanelParm("Motion.Carriage.JogSpeed")) *
         static_cast<int>(PanelParm("Motion.Carriage.MaxSpeedRange")) / 100;
}

// Machine commands go through the service seam: machine control, or a test's recorder.
bool Wait(int code, int a1 = 0, int a2 = 0, int a3 = 0) {
  // True for a non-zero answer of the service. Sequences of several steps test it and stop at the
  // first false, so that no later step runs on a failed one.
  return ServiceCommand(code | kCtrlWaitFlag, a1, a2, a3) != 0;
}

// False before the application core exists and for an index outside 0 to 7, which keeps the read
// inside the array.
bool InkInstalled(int k) {
  const PlxAppCore* app = GetAppCore();
  return app != nullptr && k >= 0 && k < 8 && app->InkSet().installed[k] != 0;
}

// The popup lists of the option buttons.
const std::vector<std::string>& PercentList(bool with_zero) {
  // The handlers compute the value from the line number, so the order and the step of 10 are
  // fixed: with the zero, line c means (c - 1) * 10; without it, c * 10.
  static const std::vector<std::string> zero = {"0%",  "10%", "20%", "30%", "40%", "50%",
                                                "60%", "70%", "80%", "90%", "100%"};
  static const std::vector<std::string> ten(zero.begin() + 1, zero.end());
  return with_zero ? zero : ten;
}
const std::vector<std::string>& CompensationList() {
  static const std::vector<std::string> list = {"-8%", "-7%", "-6%", "-5%", "-4%", "-3%",
                                                "-2%", "-1%", " 0%", "+1%", "+2%", "+3%",
                                                "+4%", "+5%", "+6%", "+7%", "+8%"};
  return list;
}
const std::vector<std::string>& RollHeaterList() {
  static const std::vector<std::string> list = {"OFF", "40\xB0", "45\xB0", "50\xB0", "55\xB0",
                                                "60\xB0"};
  return list;
}
const std::vector<std::string>& BeltHeaterList() {
  // Command 65 computes (c - 1) * 10 + 40 from the line, so the entries must keep their start and
  // step.
  static const std::vector<std::string> list = {"40\xB0", "50\xB0", "60\xB0", "70\xB0", "80\xB0"};
  return list;
}
const std::vector<std::string>& TensionList() {
  static const std::vector<std::string> list = {
      "Speed",       "Tension 5%",  "Tension 7%",  "Tension 10%", "Tension 15%",  "Tension 20%",
      "Tension 30%", "Tension 40%", "Tension 50%", "Tension 60%", "Tension 80%", "Tension 100%"};
  return list;
}
const std::vector<std::string>& RollModeList() {
  static const std::vector<std::string> list = {
      "<Stopped>", "<Forward/Reverse> 25%", "<Forward/Reverse> 50%", "<Forward/Reverse> 75%",
      "<Forward/Reverse> 100%", "<Automatic>"};
  return list;
}

constexpr int kTensionSetpoints[11] = {5, 7, 10, 15, 20, 30, 40, 50, 60, 80, 100};

void SetById(int id, double value) { QELparm::ById(id).Set(value, true); }

// The flag is inverted on its way: variable_only true becomes Set(value, false). A name without a
// parameter is ignored silently.
void SetNamed(const char* name, double value, bool variable_only) {
  if (QELparm* p = QELparm::FindExisting(name)) p->Set(value, !variable_only);
}

}  // namespace

// ExecuteCommand asks this table first, so an id listed here never reaches the test prints or the
// machine and option commands. Null means that the id opens no page.
const char* PageOfCommand(int id) {
  switch (id) {
    case 110: return "LocalModePage";
    case 127: return "Cleaning";
    case 153:
    case 155:
      return PanelParm("Settings.DisablePrintjobList") != 0 ? "Info_Firmware" : "Info_PrintedJobs";
    case 154: return "Info_EnvHistory";
    case 157: return "Info_Firmware";
    case 170: return "Info_Installed_Heads";
    case 171: return "MediaAndAlignments";
    case 209:
    case 210: return "GeneralSettings";
    case 224: return "SystemSettings";
    case 236: return "InkSet";
    case 270: return "Passwords2";
    case 289:
    case 1339: return "Diagnostics";
    case 290: return "HeadsLayout2";
    case 432: return "HeadsAlignment2";
    case 585: return "HeadsVoltages";
    case 909: return "MechanicalParametersTree";
    case 1091: return "InkSupplyParms3";
    case 1296: return "AdvancedTests";
    case 1334: return "HeadsDiagnostics";
    case 1436:
    case 1437: return "LogsPage";
    // Same page as 110; the separate id lets ExecuteCommand also clear ZDurabilityRun after
    // showing it.
    case 1469: return "LocalModePage";
    default: return nullptr;
  }
}

// Asked after the pages and before MachineCommand: an id added here would hide a case of the same
// number there.
bool TestPrintCommand(int id) {
  switch (id) {
    case 25: case 438: case 439: case 440: case 441: case 445: case 449: case 455:
    case 1315: case 1316: case 1317: case 1318: case 1319: case 1320: case 1329: case 1332:
      return true;
    default:
      return false;
  }
}

// Computes the selection for "clean all", always eight entries of 0 or 1. On the paired models
// with tanks, only colours 0 to 3 are tested and each result is mirrored to 7 - k. With eight
// colours of which only colour 1 is not cleanable, the result is 1 0 1 1 1 1 0 1.
std::vector<int> CleanAllSelection(int model, int colours, int tanks,
                                   const std::function<bool(int)>& cleanable) {
  std::vector<int> selected(8, 0);
  const bool paired = (model == 10 || model == 11 || model == 14) && tanks != 0;
  const int last = paired ? 4 : 8;
  for (int k = 0; k < last; ++k) {
    // The colour count is tested first, so cleanable is not called for a colour the printer does
    // not have.
    selected[k] = k < colours && cleanable(k) ? 1 : 0;
    if (paired) selected[7 - k] = selected[k];
  }
  return selected;
}

int PlxPanel::ListChoice(int anchor, const char* title, const std::vector<std::string>& lines,
                         int row_height) {
  // The list opens at the anchor's widget. A negative result becomes 0, so callers need a single
  // test for "nothing chosen" and can use the line number from 1 for their arithmetic.
  QELwidget* widget = GetWidget(anchor);
  QELpopup list(*widget, title, lines, nullptr, row_height);
  const int result = list.Run();
  return result < 0 ? 0 : result;
}

// The carriage drive is powered (output 28) before the capping opens, as the move to home powers
// it: a drive whose power stage has dropped after its time-out refuses the move ("Driver
// halted!", dropped at rest), which would leave the heads uncapped and the carriage where it
// was. The power goes off again once the carriage is there; a failed step leaves it, as the move
// to home does.
bool PlxPanel::MoveOffCapping(int x) {
  CTRL_SetOutput(28, 1);
  // The order matters: the second command is sent only after the capping opened, so a failed
  // opening leaves the carriage in place.
  if (!Wait(CMD_SET_CAPPING, 0) || !Wait(CMD_X_POSITION, x, 0, CarriageSpeed())) return false;
  CTRL_SetOutput(28, 0);
  return true;
}

// For ids 26 and 27 the first pass only queues the command again, and the second pass does the
// work, because the steps wait for the machine. Other ids run the sequence in the calling pass.
void PlxPanel::MoveToHome(int id, bool async_pass) {
  LogPrint(GetLog(), Category(), "Move to home: start (%d)", id);
  // Nothing to do when the heads are already capped, and no motion while a job aborts. Both passes
  // test this, since the state can change between them.
  if (CTRL_GetStatus(33) != 0 || JobState.load() == kJobAborting) return;
  if ((id == 26 || id == 27) && !async_pass) {
    ExecuteAsync(id, true);
    return;
  }
  const int colors = PanelColourCount();
  for (int k = 0; k < colors; ++k) CTRL_SetOutput(45 + k, 0);
  const auto capping = static_cast<std::int64_t>(PanelParm("Motion.Carriage.CappingPosition"));
  // Within half a millimetre, converted to encoder counts, the carriage counts as already at the
  // capping station: neither the opening nor the travel is then commanded.
  const std::int64_t threshold =
      CTRL_MmToCounts(PanelParm("Motion.Carriage.EncoderResolution"), 0.5);
  // A lambda, so that each test reads the carriage position anew instead of reusing the one from
  // the start.
  const auto distance = [&] { return std::llabs(CTRL_GetStatus(19) - capping); };
  if (distance() > threshold) {
    LogPrint(GetLog(), Category(), "Move to home: opening capping (x pos = %d, %d)",
             CTRL_GetStatus(19), static_cast<int>(capping));
    // The capping must be out of the way before the carriage travels. It is opened only when
    // status 34 does not already report it open; a failure ends the sequence before any travel.
    if (CTRL_GetStatus(34) == 0 && !Wait(CMD_SET_CAPPING, 0)) return;
  }
  CTRL_SetOutput(28, 1);
  // Command 150 switches the same outputs from this parameter; clearing it keeps the switch in
  // step with the pumps turned off above.
  QELparm::ById(150).Set(0, false);
  // Printing is suspended before the carriage leaves its place, so the order with the move below
  // must stay.
  if (JobState.load() == kJobPrinting) HEAD_SuspendPrinting(1);
  if (distance() > threshold) {
    Log("Move to home: xpos");
    if (!Wait(CMD_X_POSITION, static_cast<int>(capping), 0, CarriageSpeed())) return;
    Log("Move to home: xpos done!");
  }
  const int model = ModelId.load();
  // Models from 3 on only close the capping. The lower models must also undo a lift that the error
  // dialog made.
  if (model >= 3) {
    if (!Wait(CMD_SET_CAPPING, 1)) return;
  } else {
    const bool lifted = ZLiftedForError.load();
    if (lifted) {
      // A Z move may still be under way, so it is waited for before a new target is sent.
      CTRL_WaitPending(CMD_Z_POSITION, 30);
      // The height in millimetres becomes inches through 25.4, then counts, plus the offset. Each
      // part is truncated separately: height 3, resolution 600 and offset 100 give 1800 / 25.4 =
      // 70, plus 100 = 170.
      const int z = static_cast<int>(QELparm::ById(181).Value() *
                                     PanelParm("Motion.CarriageHeight.EncoderResolution") / 25.4) +
                    static_cast<int>(PanelParm("Motion.CarriageHeight.Offset"));
      // Sent without the wait flag, unlike the other steps; the wait after the capping command
      // collects the end of this move.
      ServiceCommand(CMD_Z_POSITION, z);
    }
    // A failure returns with ZLiftedForError still set, so the next move to home sends the height
    // again.
    if (!Wait(CMD_SET_CAPPING, 1)) return;
    if (lifted) {
      CTRL_WaitPending(CMD_Z_POSITION, 30);
      ZLiftedForError = false;
    }
  }
  // The job state is read again here because the moves above take time and the job may have ended
  // meanwhile.
  if (JobState.load() == kJobPrinting) CurrentJob().pass_interrupted = 1;
  CTRL_SetOutput(28, 0);
  ShowPage(nullptr);
}

void PlxPanel::ToggleMediaFeed(int direction) {
  if (PanelMachineState() < 3 || CTRL_IsRemoteMode()) return;
  // Status 67 is 0 while the media stands. A key pressed during feeding sends 0 whatever its
  // direction, so a reversal takes two presses: one to stop, one to start the other way.
  Wait(CMD_MEDIA_FEED, CTRL_GetStatus(67) == 0 ? direction : 0);
  ShowPage(nullptr);
}

// The offer needs the start flag set, the roll switched off and the option fitted. The result
// tells that the flag was consumed, not that the operator agreed or that a box appeared.
bool PlxPanel::PressureRollPromptTaken() {
  PlxAppCore* app = GetAppCore();
  if (app == nullptr || !app->PressureRollStartFlag.load() || QELparm::ById(50).Value() != 0 ||
      PanelParm("Options.PressureRoll") == 0)
    return false;
  // Cleared before the question, so the offer is not repeated after a No, nor when the request is
  // disabled by its option.
  app->PressureRollStartFlag.store(false);
  if (CTRL_GetStatus(67) == 0 && PanelParm("Options.DisablePressureRollRequest") == 0 &&
      YesNoBox("<Enable pressure roll ?>"))
    ExecuteCommand(50, 1, false);
  return true;
}

// Does nothing unless the dryer panel is shown, so callers can use it without a test. The flag is
// cleared before the pages are shown again, since they make room for the panel by it.
void PlxPanel::LeaveDryerPanel() {
  if (!DryerPanelShown.load()) return;
  DryerPanelShown = false;
  SendCommandState(30, true);
  ShowPage(nullptr);
}

// Goes from local to remote mode in a fixed order: feed stopped, dryer panel left, login,
// pressure-roll offer, operator event, then the switch itself. A refused login or a cancelled
// event returns early and leaves the machine in local mode with the feed already stopped.
void PlxPanel::RemoteEntry(int) {
  if (CTRL_IsRemoteMode()) return;
  Wait(CMD_MEDIA_FEED, 0);
  LeaveDryerPanel();
  QELapp* app = GetApp();
  if (PanelParm("Options.LoginRequiredToPrint") != 0 && app != nullptr &&
      app->CurrentLevel() == 0) {
    Login(true);
    // The level is read again because the login can end without a user; level 0 then refuses the
    // entry.
    if (app->CurrentLevel() == 0) return;
  }
  // No question for an internal test print, in simulation, or with the roll already on. The last
  // matters because command 50 toggles: it would switch a running roll off.
  if (CurrentJob().internal_test_print.load() == 0 && QELparm::ById(50).Value() == 0 &&
      !CtrlSimulation && PanelParm("Options.PressureRoll") != 0 &&
      PanelParm("Options.DisablePressureRollRequest") == 0 &&
      YesNoBox("<Enable pressure roll ?>"))
    ExecuteCommand(50, 1, false);
  // Tested again, since the login and the question above keep the operator busy and the mode may
  // have changed meanwhile; the event and the stamp are then left alone.
  if (!CTRL_IsRemoteMode()) {
    if (!RecordOperatorEvent(20, 0)) return;
    // The one stamp the remote-mode supervision times out from.
    Supervision().RemoteIdleStamp = platform::Clock().Now().seconds;
  }
  CTRL_EnterRemoteMode();
  ShowPage(print::TestPrintRunning() ? "TestPrintPage" : "RemoteModePage");
  PressureRollAppliedMode = PressureRollMode.load();
}

// The first pass settles the selection and asks the operator; the second pass cleans. Only the id
// travels between them, the selection stays in parameters 131 and up.
void PlxPanel::HeadsCleaning(int id, bool async) {
  const int n = PanelColourCount();
  if (!async) {
    int selected = 0;
    for (int k = 0; k < n; ++k) selected += QELparm::ById(131 + k).Value() != 0 ? 1 : 0;
    if (selected == 0) {
      // No selected colour means all of them, but only after a confirmation; No ends the command
      // with nothing queued.
      if (!YesNoBox("<Clean all colors?>")) return;
      const std::vector<int> all = CleanAllSelection(
          ModelId.load(), n, static_cast<int>(PanelParm("InkSupply.NumberOftanks")), [](int k) {
            // The parameter names count colours from 1, the index from 0: k = 0 reads
            // "InkSupply.Color1.DisableInkLoading". A colour also drops out when its ink is not
            // installed or its status 163 + k is set.
            char key[48];
            std::snprintf(key, sizeof key, "InkSupply.Color%d.DisableInkLoading", k + 1);
            return InkInstalled(k) && PanelParm(key) == 0 && CTRL_GetStatus(163 + k) == 0;
          });
      // All eight are written, also those beyond the colour count, so no earlier choice survives.
      for (int k = 0; k < 8; ++k) SetById(131 + k, all[k]);
    }
    ExecuteAsync(id, true);
    return;
  }
  // The ids map downwards: 128 gives 2, 129 gives 1 and 130 gives 0.
  CTRL_HeadsCleaning(id == 128 ? 2 : id == 129 ? 1 : 0);
  // Cleared after the cleaning, so that the next command without a choice asks again instead of
  // repeating this one.
  for (int k = 0; k < n; ++k) SetById(131 + k, 0);
  ShowPage(nullptr);
}

void PlxPanel::AddUserAccount(int id) {
  bool expected = false;
  // Only one account dialog at a time: the exchange succeeds for the first caller, and a second
  // command during the prompts returns at once.
  if (!adding_user_.compare_exchange_strong(expected, true)) return;
  // Resets the flag on every way out, including the early returns of a cancelled prompt; without
  // it no further account could be added.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{adding_user_};
  QELapp* app = GetApp();
  if (app == nullptr) return;
  // Temporary text parameters without a name; they serve the three prompts and disappear with this
  // call.
  QELparm name("", "", 0, "%s", "");
  QELparm password("", "", 0, "%s", "");
  QELparm confirmation("", "", 0, "%s", "");
  if (!EditParameter("Enter user name", &name, false)) return;
  // An existing name is refused before the password prompts, which spares the operator two useless
  // entries.
  if (app->UserExists(name.Text())) {
    app->RaiseError(-1, 0, 0, 0, nullptr);
    return;
  }
  if (!EditParameter("Enter password", &password, true)) return;
  if (!EditParameter("Confirm password", &confirmation, true)) return;
  // The last argument runs from 1 for command 277 to 4 for command 280; the first is 1 for command
  // 280 alone.
  const int result = app->AddUser(id == 280 ? 1 : 0, name.Text(), password.Text(),
                                  confirmation.Text(), id - 276);
  if (result != 0) app->RaiseError(result, 0, 0, 0, nullptr);
}

// True means that the id belongs to this table, even if the command was refused or failed; false
// hands it on to OptionCommand.
bool PlxPanel::MachineCommand(int id, int param, bool async) {
  // Done for every id, listed or not, and therefore relies on the range check in ExecuteCommand.
  // The asynchronous pass reads the key anew, so it sees a release that came in between.
  const bool pressed = GetWidget(id)->pressed();
  switch (id) {
    case 2:
      PlxAppCore::LogEvent(122, "Entering maintenance mode", "");
      PanelSetMachineState(5);
      ShowPage("Diagnostics");
      return true;
    case 7:
      if (GetApp() != nullptr && GetApp()->CurrentLevel() < 5) Login(false);
      GetServiceMachine().Control(2);
      return true;
    case kCommandPause:
      if (CTRL_IsRemoteMode()) {
        Log("EnterLocalMode due to Front/Rear Pause Button pressed");
        CTRL_EnterLocalMode(1);
        ShowPage("LocalModePage");
      } else {
        Wait(CMD_MEDIA_FEED, 0);
        ShowPage(nullptr);
      }
      return true;
    case 18:
      CTRL_EnterLocalMode(1);
      LeaveDryerPanel();
      ShowPage("LocalModePage");
      return true;
    case 20:
      RemoteEntry(param);
      return true;
    case 22:
      // Without a job there is nothing to abort, and neither mode nor page changes.
      if (JobState.load() == kJobIdle) return true;
      LeaveDryerPanel();
      if (CurrentJob().internal_test_print.load() != 0) {
        JobState = kJobAborting;
      } else {
        // Local mode comes before the question, so a No keeps the job but leaves the machine in
        // local mode. An internal test print is aborted without asking.
        CTRL_EnterLocalMode(1);
        if (YesNoBox("<Abort current job?>")) JobState = kJobAborting;
      }
      return true;
    case 30:
      DryerPanelShown = false;
      ShowPage(nullptr);
      return true;
    case 234:
      // The dryer program opened its own panel ("ShowPanel"): the pages make room for it as for
      // the dryer button's press.
      DryerPanelShown = true;
      ShowPage(nullptr);
      return true;
    case kCommandPauseAndPark:
      Log("Pause and park");
      CTRL_EnterLocalMode(1);
      MoveToHome(id, true);
      return true;
    case 26:
    case 27:
      MoveToHome(id, async);
      return true;
    case 173:
      RecordOperatorEvent(37, 0);
      ShowPage(nullptr);
      return true;
    case 1471:
      if (MotionBlocked()) return true;
      Wait(CMD_MEDIA_FEED, pressed ? -1 : 0);
      return true;
    case 1472:
      if (MotionBlocked()) return true;
      // The press that consumes the offer does not feed; the operator must press again. A release
      // skips the offer and sends the stop.
      if (pressed && PressureRollPromptTaken()) return true;
      Wait(CMD_MEDIA_FEED, pressed ? 1 : 0);
      return true;
    case 1473:
      if (!pressed) {
        // Only the direct pass sends the stop. An asynchronous pass that finds the key released
        // ends here without opening the capping.
        if (!async) Wait(CMD_X_JOG, 0, 0);
        return true;
      }
      // With the heads capped, the key does not jog: it takes the carriage off the capping to the
      // printing position, in the worker pass because the steps wait. The move-to-home button
      // appears only once that succeeded.
      if (CTRL_GetStatus(33) != 0) {
        if (!async) {
          ExecuteAsync(id, true);
          return true;
        }
        if (MoveOffCapping(static_cast<int>(PanelParm("Motion.Carriage.PrintingPosition"))))
          GetWidget(26)->Show(true);
        return true;
      }
      if (!async) Wait(CMD_X_JOG, 1, 1);
      return true;
    case 1474:
      if (!pressed) {
        Wait(CMD_X_JOG, 0, 0);
      } else if (CTRL_GetStatus(33) == 0) {
        // This direction jogs only with the heads uncapped; unlike 1473 it does not open the
        // capping itself.
        Wait(CMD_X_JOG, 1, 0);
      }
      return true;
    case 183:
      Wait(CMD_Z_JOG, pressed ? 1 : 0, 0);
      return true;
    case 184:
      // The first argument starts or stops, the second gives the direction: 183 sends 1, 0 and 184
      // sends 1, 1; a release sends 0, 0 for both.
      Wait(CMD_Z_JOG, pressed ? 1 : 0, pressed ? 1 : 0);
      return true;
    case ID_MEDIA_FEED_FWD:
      // ToggleMediaFeed repeats this test, but it is needed here too: a refused press must not use
      // up the pressure-roll offer.
      if (PanelMachineState() < 3 || CTRL_IsRemoteMode()) return true;
      // Asked only for param 0. The result is not used, so the feed toggles whatever the answer,
      // unlike with command 1472.
      if (param == 0) PressureRollPromptTaken();
      ToggleMediaFeed(1);
      return true;
    case ID_MEDIA_FEED_REV:
      ToggleMediaFeed(-1);
      return true;
    case kCommandMediaFeedStop:
      Wait(CMD_MEDIA_FEED, 0);
      ShowPage(nullptr);
      return true;
    case 106:
    case 107: {
      QELdrv* drive = Plotter().YAxisDevice;
      if (drive != nullptr)
        drive->SetConfig("AdjustJogSpeed", Plotter().YAxis, pressed ? (id == 106 ? 1 : -1) : 0,
                         ConfigArg());
      return true;
    }
    case 16: {
      // The keypad posts 1 and 0 for either belt-speed key: the keys say which way.
      QELdrv* drive = Plotter().YAxisDevice;
      // With statuses of 0 and 1, key 187 alone gives 1, key 186 alone gives -1, and both or
      // neither give 0, which ends the adjustment.
      const int step = CTRL_GetStatus(187) - CTRL_GetStatus(186);
      if (drive != nullptr) drive->SetConfig("AdjustJogSpeed", Plotter().YAxis, step, ConfigArg());
      return true;
    }
    case 28:
      // Works as a toggle: a set status 34 closes the capping, a cleared one opens it. The
      // move-to-home button is then shown only while status 33 reports the heads uncapped.
      Wait(CMD_SET_CAPPING, CTRL_GetStatus(34));
      GetWidget(26)->Show(CTRL_GetStatus(33) == 0);
      return true;
    case 149:
      if (!async) {
        ExecuteAsync(id, true);
        return true;
      }
      MoveOffCapping(static_cast<int>(PanelParm("Motion.Carriage.MaintenancePosition")));
      ShowPage(nullptr);
      return true;
    case 150: {
      // The capping is opened before the outputs change; if that fails, they stay as they were.
      if (CTRL_GetStatus(33) != 0 && !Wait(CMD_SET_CAPPING, 0)) return true;
      const int on = QELparm::ById(150).Value() != 0 ? 1 : 0;
      for (int k = 0; k < 8; ++k) CTRL_SetOutput(45 + k, on);
      ShowPage(nullptr);
      return true;
    }
    case 1397:
      if (QELparm::ById(1397).Value() != 0) Wait(CMD_SET_CAPPING, 0);
      return true;
    case 40: {
      PlxAppCore* app = GetAppCore();
      const double start = QELparm::ById(40).Value();
      const double end = app != nullptr ? app->PrintEndPosition.load() : 0;
      // Moving the start keeps the end in place and changes the width, down to 10 at least. With
      // the end at 1000, a start of 200 gives 800, and a start of 995 gives 10 instead of 5.
      const double width = std::max(10.0, end - start);
      QELparm& w = QELparm::ById(41);
      // The limit shrinks as the start grows, so it is set before the width: a printing width of
      // 1600 and a start of 200 allow up to 1400.
      w.SetRange(10, PanelParm("Motion.Carriage.PrintingWidth") - start);
      w.Set(width, true);
      GetWidget(41)->RefreshValue();
      return true;
    }
    case 41:
      // Stores the end that command 40 later holds fixed: start 300 and width 500 give 800; moving
      // the start to 400 then leaves a width of 400.
      if (PlxAppCore* app = GetAppCore())
        app->PrintEndPosition = static_cast<std::int32_t>(QELparm::ById(40).Value() +
                                                          QELparm::ById(41).Value());
      return true;
    case kCommandModelDefaults: {
      ShowPage(nullptr);
      const int model = ModelId.load();
      if (model == 10 || model == 11 || model == 14) ApplyPanelModelDefaults();
      return true;
    }
    case 128:
    case 129:
    case 130:
      HeadsCleaning(id, async);
      return true;
    case 211:
      HEAD_SelectBanks();
      return true;
    case 225: {
      QELparm& language = QELparm::ById(225);
      // An option list's value is the selected option's index.
      if (GetApp() != nullptr) GetApp()->SetLanguage(static_cast<int>(language.Value()));
      ShowPage(nullptr);
      return true;
    }
    case 277:
    case 278:
    case 279:
    case 280:
      AddUserAccount(id);
      return true;
    default:
      return false;
  }
}

bool PlxPanel::OptionCommand(int id, int param) {
  const int model = ModelId.load();
  const bool roll_models = model == 12 || model == 13;
  // Called after the parameter is stored, so that the settings are applied with the new value.
  auto reapply = [] { CTRL_ApplyAxisSettings(1, 0); };
  auto percent_button = [&](int parm_id, int caption_id, const char* format) {
    const int c = ListChoice(id, "", PercentList(true), 35);
    if (c == 0) return;
    SetById(parm_id, (c - 1) * 10);
    reapply();
    GetWidget(caption_id)->Printf(format, (c - 1) * 10);
  };
  switch (id) {
    case 44:
      percent_button(43, 44, "%d%%");
      return true;
    case 46:
      CTRL_SetOutput(70, CTRL_GetStatus(70) == 0 ? 1 : 0);
      UpdatePages(false);
      return true;
    case 47: {
      if (CTRL_IsRemoteMode()) return true;
      const int c = ListChoice(id, "", TensionList(), 35);
      if (c == 1) {
        SetNamed("Motion.EL.WithGrip", 0, true);
      } else if (c >= 2 && c <= 12) {
        SetNamed("Motion.EL.WithGrip", c - 1, true);
        SetNamed("Motion.EL.TensionSetpoint", kTensionSetpoints[c - 2], true);
      }
      UpdatePages(false);
      return true;
    }
    case 50:
      if (roll_models && QELparm::ById(50).Value() != 0 && Plotter().MovingRollDevice != nullptr &&
          Units().MovingRollEnable != 0) {
        Units().MovingRollEnable = 1;
        return true;
      }
      // A non-zero param asks for the toggle here, as the pressure-roll offers and command 8 do.
      // With 0 the value is left as it is.
      if (param != 0) {
        QELparm& roll = QELparm::ById(50);
        roll.Set(roll.Value() == 0 ? 1 : 0, true);
        GetWidget(50)->RefreshValue();
      }
      return true;
    case 51:
      if (roll_models) {
        // Models 12 and 13 choose only the speed here, and only in mode 1; their mode comes from
        // the roll keys of command 53.
        if (PressureRollMode.load() != 1) return true;
        const int c = ListChoice(id, "<Roll speed>", PercentList(false), 35);
        if (c != 0) SetNamed("Motion.PressureRoll.PendulumSpeed", c * 10, false);
        UpdatePages(false);
      } else {
        const int c = ListChoice(id, "<Pressure roll mode>", RollModeList(), 35);
        if (c == 1) {
          PressureRollMode = 0;
        } else if (c >= 2 && c <= 5) {
          PressureRollMode = 1;
          SetNamed("Motion.PressureRoll.PendulumSpeed", (c - 1) * 25, false);
        } else if (c == 6) {
          PressureRollMode = 2;
        }
        reapply();
        UpdatePages(false);
      }
      return true;
    case 52:
      if (roll_models) {
        const int c = ListChoice(id, "", RollHeaterList(), 35);
        if (c == 0) return true;
        const int setpoint = c == 1 ? 0 : 40 + 5 * (c - 2);
        SetNamed("Status.PressureRollTemperatureSetpoint", setpoint, false);
        // The roll control board carries the pressure roll's heater.
        if (QELdrv* heater = Plotter().MovingRollDevice) {
          // The device takes ten times the value, so 50 is sent as 500. The setpoint goes out
          // before the run command, which is 0 for the OFF line.
          heater->SetConfig("SetPoint", setpoint * 10, ConfigArg(), ConfigArg());
          heater->SetConfig("Run", setpoint != 0 ? 1 : 0, ConfigArg(), ConfigArg());
        }
      } else if (QELparm* p = QELparm::FindExisting("Status.PressureRollTemperatureSetpoint")) {
        // On the other models the same parameter serves as a plain switch between 0 and 1, not as
        // a temperature.
        p->Set(p->Value() == 0 ? 1 : 0, false);
      }
      UpdatePages(false);
      return true;
    case 53:
      // The keypad posts either roll key's change: the keys held say which mode.
      PressureRollMode = (Model12().MovingRollPendulumKey.Load() != 0 ? 1 : 0) +
                         2 * (Model12().MovingRollAutoKey.Load() != 0 ? 1 : 0);
      return true;
    case 54:
      CTRL_SetOutput(71, PanelParm("Status.Extraction") != 0 ? 1 : 0);
      UpdatePages(false);
      return true;
    case 55:
    case 131: case 132: case 133: case 134: case 135: case 136: case 137: case 138:
      // The colour switches 131 to 138 act only later, when HeadsCleaning reads them; here the
      // pages just show the change.
      UpdatePages(false);
      return true;
    case 57: {
      const int c = ListChoice(id, "", CompensationList(), 30);
      if (c == 0) return true;
      SetById(56, c - 9);
      reapply();
      GetWidget(57)->Printf("%+d%%", c - 9);
      return true;
    }
    case 58:
      CTRL_SetOutput(72, static_cast<int>(PanelParm("Status.Dryer")));
      UpdatePages(false);
      return true;
    case 60:
      percent_button(59, 60, "%d%%");
      return true;
    case 62:
      if (QELparm* p = QELparm::FindExisting("Settings.Belt.DryerTemperature"))
        EditParameter("<Heater temperature>", p, false);
      UpdatePages(false);
      return true;
    case 63:
      CTRL_SetOutput(73, static_cast<int>(PanelParm("Status.BeltHeater")));
      UpdatePages(false);
      if (roll_models && Plotter().BeltHeaterDevice != nullptr)
        Plotter().BeltHeaterDevice->SetConfig("Run", static_cast<int>(PanelParm("Status.BeltHeater")),
                                             ConfigArg(), ConfigArg());
      return true;
    case 65:
      if (!roll_models) {
        percent_button(64, 65, "%d%%");
      } else {
        const int c = ListChoice(id, "", BeltHeaterList(), 35);
        if (c == 0) return true;
        const int value = (c - 1) * 10 + 40;
        SetById(64, value);
        reapply();
        GetWidget(65)->Printf("%d\xB0", value);
        if (Plotter().BeltHeaterDevice != nullptr)
          Plotter().BeltHeaterDevice->SetConfig("SetPoint", value * 10, ConfigArg(), ConfigArg());
      }
      return true;
    case 66: {
      // Lowering always; raising only while a job runs or the media feeds forward.
      const bool on = PanelParm("Status.Washer") != 0;
      // Status 67 is positive only while feeding forward, so standing or reversing media refuses
      // the raising without a job. Lowering skips this test.
      if (on && JobState.load() == kJobIdle && CTRL_GetStatus(67) <= 0) return true;
      constexpr int K = QELdrv::kKeep;
      Plotter().Move(0, Plotter().WasherDevice, 0, 0, on ? 1 : 0, K, K, K, K);
      return true;
    }
    case 68:
      // A further press starts the five seconds again; it does not add to the time left.
      Units().AntifoamCountdownMs = 5000;
      return true;
    case 84: {
      const int n = MachineTasks().VacuumZoneCount;
      if (n <= 0) return true;
      std::vector<std::string> lines;
      // The multiplication comes before the division, so the last line is always 100%: three zones
      // give 33, 66 and 100.
      for (int k = 0; k < n; ++k) lines.push_back(std::to_string((k + 1) * 100 / n) + "%");
      const int c = ListChoice(id, "", lines, 35);
      if (c == 0) return true;
      // Stored from 0, while the list counts from 1: the first line stores 0.
      SetById(83, c - 1);
      ShowPage(nullptr);
      return true;
    }
    case 71: {
      const int c = ListChoice(id, "", PercentList(false), 35);
      if (c == 0) return true;
      // The list has no zero line, so the smallest value is 10 and line c means c * 10.
      SetById(69, c * 10);
      reapply();
      GetWidget(71)->Printf("%d%%", c * 10);
      return true;
    }
    case 82:
      // With no job and the media at rest the output stays as it is; the parameter alone keeps the
      // operator's choice.
      if (JobState.load() != kJobIdle || CTRL_GetStatus(67) != 0)
        CTRL_SetOutput(69, static_cast<int>(PanelParm("Status.Vacuum")));
      UpdatePages(false);
      return true;
    case 85:
      CTRL_SetOutput(74, static_cast<int>(PanelParm("Status.IR")));
      UpdatePages(false);
      return true;
    case 87:
      percent_button(86, 86, "%d%%");
      return true;
    case 92:
      // One key, two uses: where hiding is allowed it hides or shows the speed, otherwise it
      // switches the square-metre display.
      if (PanelParm("Options.AllowHideSpeed") != 0) {
        SpeedHidden = !SpeedHidden.load();
      } else if (QELparm* p = QELparm::FindExisting("Settings.ShowSpeedInSquareMeters")) {
        p->Set(p->Value() == 0 ? 1 : 0, false);
      }
      return true;
    case 93:
      if (YesNoBox("<Reset counter ?>")) MediaMeterCounter().Reset();
      return true;
    case 108:
    case 109: {
      QELparm& comp = QELparm::ById(195);
      // Steps of 0.01, up for 108 and down for 109. The value is set without the flag, and Changed
      // is then called explicitly.
      comp.Set(comp.Value() + (id == 108 ? 0.01 : -0.01), false);
      comp.Changed(true);
      GetWidget(195)->RefreshValue();
      UpdatePages(false);
      return true;
    }
    case 8:
      ExecuteCommand(50, 1, false);
      return true;
    default:
      return false;
  }
}

// Tries the tables in a fixed order: posted requests, pages, test prints, machine commands,
// options. The first that knows the id ends the search; an id that none knows is dropped without a
// log entry.
void PlxPanel::ExecuteCommand(int id, int param, bool async) {
  // The two requests lie outside the control ids, so they must be handled before the range check,
  // which would refuse them.
  if (id == kRequestValuesChanged) {
    OnValuesChanged();
    return;
  }
  if (id == kRequestHeadMap) {
    DrawHeadMap(param != 0);
    return;
  }
  // Protects the widget lookup in MachineCommand, which uses the id unchecked.
  if (id < 0 || id >= kWidgetCount) {
    LogPrint(GetLog(), Category(), "Panel command %d refused: out of range", id);
    return;
  }
  if (const char* page = PageOfCommand(id)) {
    // Set before the page is shown, so that the page can already tell which of the two commands
    // opened it.
    if (id == 1436 || id == 1437) LogsPageOrigin = id;
    ShowPage(page);
    if (id == 1469) Units().ZDurabilityRun = 0;
    return;
  }
  if (TestPrintCommand(id)) {
    PanelTestDrawControl(id);
    return;
  }
  if (MachineCommand(id, param, async)) return;
  OptionCommand(id, param);
}

/*
 * Carries the program from its command line to its exit code and sorts the errors raised on the
 * way. Run settles the model and the start-up globals, then enters the panel's loop; the loop code
 * that comes back steers ShutDown and then ExitCode. The boot works on its own thread beside that
 * loop, so ShutDown joins it before it stops the heads, the machine, the network and the services
 * in turn. Machine control reaches the panel through a host object installed by the constructor,
 * and FilterError hands errors to machine control, the job and the event log.
 */
#include "app/plx_app.h"

#include <cstdio>
#include <cstring>

#include "app/core/media_store.h"
#include "app/core/plx_model_link.h"
#include "app/core/plx_parms.h"
#include "app/plx_print_link.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/boot_thread.h"
#include "frameworklib/crash_handler.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/languages.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/writefilter.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_entry.h"
#include "machine/machine_errors.h"
#include "machine/model10_builder.h"
#include "machine/model12_builder.h"
#include "machine/model8_machine.h"
#include "machine/units/legacy_builder.h"
#include "platform/can_bus.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "print/print_path.h"
#include "print/printer_ports.h"
#include "print/test_draw_control.h"
#include "ui/media_store_ui.h"
#include "ui/plx_panel.h"

namespace {

// The position of a name is its AppLogCategory value, so both lists must change together:
// "Network" at index 3 is kLogNetwork.
constexpr const char* kCategories[] = {"MainApp", "Control",     "Automat",
                                       "Network", "PrintEngine", "HeadDriver"};

// Reads the file directly because QELparm::Load runs later, on the boot thread, while the model
// must be known before the panel opens.
std::optional<std::string> ReadParameterFileValue(const char* name) {
  return QELparm::ReadFileValue(name);
}

}  // namespace

PlxApp::PlxApp() {
  SetBackupAllowList(BackupAllowPatterns());
  MediaStore::InstallPanelHooks();
  // The host is installed before a panel exists; its methods therefore check for a null panel.
  CTRL_SetHost(&panel_host_);
  // The machine builders of the models whose units exist.
  CTRL_SetMachineBuilder(kBuilderModel8, {CTRL_BuildModel8Machine, CTRL_ReleaseModel8Machine});
  CTRL_SetMachineBuilder(kBuilderModel10, {CTRL_BuildModel10Machine, nullptr});
  CTRL_SetMachineBuilder(kBuilderModel12, {CTRL_BuildModel12Machine, nullptr});
  CTRL_SetMachineBuilder(kBuilderLegacy, {CTRL_BuildLegacyMachine, CTRL_ReleaseLegacyMachine});
}

// The boot thread may still use the panel and the host, both members of this object, so it is
// joined before the host is withdrawn and the members go.
PlxApp::~PlxApp() {
  StopHousekeeping();
  JoinBootThread();
  CTRL_SetHost(nullptr);
}

// The cast gives null both when there is no application object yet and when it is of another type,
// so callers must check the result.
PlxApp* GetPlxApp() { return dynamic_cast<PlxApp*>(GetApp()); }

std::unique_ptr<PlxPanel> PlxApp::CreatePanel() { return std::make_unique<PlxPanel>(); }

std::string PlxApp::ProgramFilePath() const { return platform::ModulePath(); }

void PlxApp::OnCrash() { CTRL_OnCrash(); }

int PlxApp::Run() {
  const std::string program_path = ProgramFilePath();
  InstallCrashHandler(true, &PlxApp::OnCrash);
  QELlog* log = GetLog();
  // Runs before the first LogPrint below, which takes its category from this array.
  for (int i = 0; i < 6; ++i) AppLogCategories[i] = RegisterLogCategory(log, kCategories[i]);

  const StartupChoice choice = ChooseStartup(CommandLine(), program_path, ReadParameterFileValue);
  // Stores the rewritten line, so that HasOption below and the boot's switches see the same
  // options the choice was made from.
  SetCommandLine(choice.command_line);

  panel_ = CreatePanel();
  if (panel_) {
    panel_->SetLayout(800, 600, 8, 10);
    const auto skin = QELparm::ReadFileValue("Settings.Skin");
    panel_->SetSkin(skin ? skin->c_str() : nullptr);
    if (HasOption("-GUI=1024x768")) panel_->SetWindowSize(1024, 768);
  }

  // Must come before ApplyStartupChoice, which needs the names, and before ModelNames is indexed
  // by ModelId below.
  FillModelNames();
  if (choice.simulator) currentLevel.store(3, std::memory_order_release);
  if (choice.bad_simulator_model) {
    LogPrint(log, AppLogCategories[kLogMainApp],
             "Settings.Simulator.Model '%.40s' is no model number, running model 0",
             choice.bad_simulator_model->c_str());
  }
  ApplyStartupChoice(choice);
  std::snprintf(ModelName, sizeof ModelName, "%s", ModelNames[ModelId]);
  std::snprintf(modelName, sizeof modelName, "%s", ModelName);
  if (panel_) panel_->SetBootBackground(choice.boot_background);
  HandOverModelToParameters();
  BindMediaPreset(CurrentMediaPreset(), config.media_preset);

  RegisterApplicationErrors();

  // Without a panel there is no loop to run: the globals and the error table are set up, and Run
  // returns without going through ShutDown.
  if (!panel_) return 0;
  int loop_code;
  // "-window" is tested first, so a simulator started with it gets the "VZ Series" title.
  if (HasOption("-window")) {
    loop_code = panel_->RunWindowed("VZ Series");
  } else if (SimulatorMode) {
    loop_code = panel_->RunWindowed("VZx Simulator");
  } else {
    loop_code = panel_->RunFullScreen();
  }
  ShutDown(loop_code);
  return ExitCode(loop_code);
}

void PlxApp::ShutDown(int loop_code) {
  // The boot ends first (its housekeeping at once), so that nothing it starts runs on after
  // the stops below.
  StopHousekeeping();
  // The stop flag is read by the housekeeping loop and not by BootSequence, so a boot still under
  // way runs to its end before this returns.
  JoinBootThread();
  SetMachineState(0);
  if (panel_) {
    panel_->ShowPage("StartupPage");
    panel_->RedrawNow();
  }
  if (loop_code != QELpanel::kLoopCodeDelayed) {
    SaveCounters();
    RefreshInkSet(false);
  }
  // A test print's pattern ends with its job: abort it while the heads and the machine still
  // run, and join the pattern thread.
  if (print::TestPrintRunning()) JobState.store(kJobAborting);
  print::JoinTestPrintThread();
  HEAD_Control(loop_code);
  CTRL_Control(loop_code);
  // The machine's boards are closed: their buses' delivery threads end with them.
  platform::StopCanBuses();
  NetworkStop();
  // What other programs reach ends here, before the process's own end: no thread of these
  // services may run on into the static destructors.
  print::StatusPortService().ShutdownClients();
  print::ControlPortService().ShutdownClients();
  print::StopResponder();
  shareServer.Stop();
  StopHttpServer();
  if (panel_) panel_->StopThreads();
}

// The state is stored before the semaphore is released, so that a thread woken by it finds the new
// value. Without a semaphore the state is set and nobody is woken.
void PlxApp::SetMachineState(int state) {
  PlxAppCore::SetMachineState(state);
  if (platform::Semaphore* status = StatusSemaphore()) status->Release(1);
}

int PlxApp::ExitCode(int loop_code) {
  if (loop_code == 5 && dryerLink.IsConnected()) {
    if (panel_) panel_->SendCommandState(PlxPanel::kCommandDryerExit, true);
    // At most 50 steps of 100 ms; the exit code is 1 whether or not the link has dropped by then.
    for (int waited = 0; waited < kDryerExitWaitMs && dryerLink.IsConnected();
         waited += kDryerExitStepMs)
      platform::SleepMs(kDryerExitStepMs);
  }
  return ExitCodeForLoopCode(loop_code, SimulatorMode);
}

int PlxApp::ExitCodeForLoopCode(int loop_code, bool simulator) {
  switch (loop_code) {
    case 0:
      return 2;
    case 2:
      return simulator ? -1 : 0;
    case 3:
    case 7:
      return 3;
    case 5:
      return 1;
    default:
      return 0;
  }
}

// The order of the tests matters: the two special cases return false before anything is logged, a
// filtered error returns true after entering local mode, and the remaining errors go through the
// log, machine control, the job and the event list. A null record returns false.
bool PlxApp::FilterError(ErrorRecord* record) {
  if (record == nullptr) return false;
  QELparm& roll_switch = parms[215];
  // All three numbers must match; another sub-code of error 500 on unit 103 still passes through
  // with the switch on.
  if (roll_switch.Value() != 0 && record->unit == 103 && record->code == 500 && record->sub1 == 58)
    return false;
  if (record->code == 905 && record->sub1 == 2) {
    PostPanelCommand(30, 0);
    return false;
  }
  // Either text may be null, and building a std::string from null is undefined, so empty texts
  // stand in.
  const char* id = record->idText ? record->idText : "";
  const char* message = record->message ? record->message : "";
  if (record->flags & 0x40) {
    CTRL_EnterLocalMode(0);
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "EnterLocalMode due to filtered error %s", id);
    return true;
  }
  LogPrint(GetLog(), AppLogCategories[kLogControl], "SetError: %s = %s", id, message);
  // A service the printer could not open (another program holds its port) is also told to
  // whoever started the program from a shell.
  if (record->code >= 243 && record->code <= 246)
    std::fprintf(stderr, "%s\n", StripKeyBrackets(message).c_str());
  CTRL_HandleUnitError(record);
  AbortJob(record->code, record->sub1, record->sub2);
  OperatorEventRecord event;
  event.code = kEventError;
  // The prefix "Error: " takes 7 of the 37 characters, which leaves 30 for the id.
  event.description = std::string("Error: ").append(id).substr(0, 37);
  event.notes = StripKeyBrackets(message).substr(0, 76);
  // The cycle never waits for the disk or for a reader of the log: its record goes to the
  // list's writer, in order and with the time of the error.
  if (QELauto::OnLoopThread()) {
    AppendEventLogLater(std::move(event));
  } else {
    AppendEventLog(event, 0);
  }
  return true;
}

void PlxApp::PanelHost::ShowPage(const char* page) {
  if (PlxPanel* panel = app_.Panel()) panel->ShowPage(page);
}

void PlxApp::PanelHost::UpdatePages(bool tick) {
  if (PlxPanel* panel = app_.Panel()) panel->UpdatePages(tick);
}

void PlxApp::PanelHost::SetBusy(bool on) {
  if (PlxPanel* panel = app_.Panel()) panel->busy = on ? 1 : 0;
}

// Reports not busy while there is no panel.
bool PlxApp::PanelHost::Busy() {
  const PlxPanel* panel = app_.Panel();
  return panel != nullptr && panel->busy.load() != 0;
}

bool PlxApp::PanelHost::RecordOperatorEvent(int kind, int row) {
  return PlxPanel::RecordOperatorEvent(kind, row);
}

bool PlxApp::PanelHost::PanelMessageWaiting() {
  PlxPanel* panel = app_.Panel();
  return panel != nullptr && PeekPanelMessage(panel);
}

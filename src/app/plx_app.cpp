#include "app/plx_app.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/plx_model_link.h"
#include "app/plx_parms.h"
#include "app/plx_print_link.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/crash_handler.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/languages.h"
#include "frameworklib/writefilter.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/startup_steps.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_entry.h"
#include "machine/machine_errors.h"
#include "platform/clock.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "print/print_path.h"
#include "ui/plx_panel.h"

namespace {

constexpr const char* kCategories[] = {"MainApp", "Control",     "Automat",
                                       "Network", "PrintEngine", "HeadDriver"};

std::optional<std::string> ReadParameterFileValue(const char* name) {
  return QELparm::ReadFileValue(name);
}

}  // namespace

PlxApp::PlxApp() {
  SetVersion(kEngineName, kEngineVersion);
  startup::SetDriveErrorRegistrar(&QELauto::RegisterDriveErrors);
}

PlxApp::~PlxApp() = default;

PlxApp* GetPlxApp() { return dynamic_cast<PlxApp*>(GetApp()); }

std::unique_ptr<PlxPanel> PlxApp::CreatePanel() { return std::make_unique<PlxPanel>(); }

std::string PlxApp::ProgramFilePath() const { return platform::ModulePath(); }

void PlxApp::OnCrash() {
  CTRL_EnterLocalMode(0);
  JobState.store(kJobAborting);
}

int PlxApp::Run() {
  const std::string program_path = ProgramFilePath();
  InstallCrashHandler(true, &PlxApp::OnCrash);
  QELlog* log = GetLog();
  for (int i = 0; i < 6; ++i) AppLogCategories[i] = RegisterLogCategory(log, kCategories[i]);

  const StartupChoice choice = ChooseStartup(CommandLine(), program_path, ReadParameterFileValue);
  SetCommandLine(choice.command_line);

  panel_ = CreatePanel();
  if (panel_) {
    panel_->SetLayout(800, 600, 8, 10);
    const auto skin = QELparm::ReadFileValue("Settings.Skin");
    panel_->SetSkin(skin ? skin->c_str() : nullptr);
    if (HasOption("-GUI=1024x768")) panel_->SetWindowSize(1024, 768);
  }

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

  if (!panel_) return 0;
  int loop_code;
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
  SetMachineState(0);
  if (panel_) {
    panel_->ShowPage("StartupPage");
    panel_->RedrawNow();
  }
  if (loop_code != QELpanel::kLoopCodeDelayed) {
    SaveCounters();
    RefreshInkSet(false);
  }
  HEAD_Control(loop_code);
  CTRL_Control(loop_code);
  NetworkStop();
}

void PlxApp::BootThread() {
  // Values found in the files replace the defaults; a missing file is written by the saver.
  QELparm::Load();
  InstallPrintPath();
  // The web server; the dryer that runs its own web service (kind 6) is reached under /torvix/.
  StartFrameworkWebServer(80, GetDryerKind() == 6);
}

void PlxApp::SetMachineState(int state) {
  machine_state_.store(state, std::memory_order_release);
  if (platform::Semaphore* status = StatusSemaphore()) status->Release(1);
}

int PlxApp::ExitCode(int loop_code) {
  if (loop_code == 5 && dryerLink.IsConnected()) {
    if (panel_) panel_->SendCommandState(PlxPanel::kCommandDryerExit, true);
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

bool PlxApp::FilterError(ErrorRecord* record) {
  if (record == nullptr) return false;
  QELparm& roll_switch = parms[215];
  if (roll_switch.Value() != 0 && record->unit == 103 && record->code == 500 && record->sub1 == 58)
    return false;
  if (record->code == 905 && record->sub1 == 2) {
    PostPanelCommand(30, 0);
    return false;
  }
  const char* id = record->idText ? record->idText : "";
  const char* message = record->message ? record->message : "";
  if (record->flags & 0x40) {
    CTRL_EnterLocalMode(0);
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "EnterLocalMode due to filtered error %s", id);
    return true;
  }
  LogPrint(GetLog(), AppLogCategories[kLogControl], "SetError: %s = %s", id, message);
  CTRL_HandleUnitError(record);
  AbortJob(record->code, record->sub1, record->sub2);
  std::uint8_t event[kEventRecordSize] = {};
  event[12] = 200;
  std::snprintf(reinterpret_cast<char*>(event + 13), 38, "Error: %s", id);
  std::snprintf(reinterpret_cast<char*>(event + 51), 77, "%s", StripKeyBrackets(message).c_str());
  AppendEventLog(event, 0);
  return true;
}

namespace {
std::mutex& EventLogMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

int PlxApp::AppendEventLog(std::uint8_t* record, std::int64_t time) {
  if (record == nullptr) return -1;
  std::lock_guard<std::mutex> lock(EventLogMutex());
  std::FILE* f = std::fopen("events.log", "ab");
  if (f == nullptr) return -1;
  const std::int64_t when = time != 0 ? time : platform::Clock().Now().seconds;
  platform::StoreLe32(record, static_cast<std::uint32_t>(when));
  int index = -1;
  if (std::fwrite(record, kEventRecordSize, 1, f) == 1) {
    const long end = std::ftell(f);
    if (end >= 0) index = static_cast<int>(end / static_cast<long>(kEventRecordSize)) - 1;
  }
  if (std::fclose(f) != 0) index = -1;
  if (index != -1) CommitFile("events.log");
  return index;
}

int PlxApp::LogEvent(int code, const char* description, const char* notes) {
  std::uint8_t event[kEventRecordSize] = {};
  event[12] = static_cast<std::uint8_t>(code);
  std::snprintf(reinterpret_cast<char*>(event + 13), 38, "%s", description ? description : "");
  std::snprintf(reinterpret_cast<char*>(event + 51), 77, "%s", notes ? notes : "");
  return AppendEventLog(event, 0);
}

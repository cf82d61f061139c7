#include "app/plx_app.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/core/plx_data_file.h"
#include "app/core/plx_model_link.h"
#include "app/core/plx_parms.h"
#include "app/plx_print_link.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/boot_thread.h"
#include "frameworklib/crash_handler.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/languages.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/startup_steps.h"
#include "frameworklib/writefilter.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_entry.h"
#include "machine/machine_errors.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "print/print_path.h"
#include "ui/plx_panel.h"

namespace {

// The parameters bound to the ink set's variables: "InkSet.Color<n>.InkWaveform",
// "InkSet.Color<n>.ColorIndex" (n = channel + 1) and "InkSet.EnableDualCMYKmode".
constexpr int kWaveformParm = 237;
constexpr int kColourIndexParm = 245;
constexpr int kDualCmykParm = 261;

constexpr const char* kCategories[] = {"MainApp", "Control",     "Automat",
                                       "Network", "PrintEngine", "HeadDriver"};

std::optional<std::string> ReadParameterFileValue(const char* name) {
  return QELparm::ReadFileValue(name);
}

}  // namespace

PlxApp::PlxApp() : event_list_(new (std::nothrow) PlxEventList) {
  SetVersion(kEngineName, kEngineVersion);
  SetBackupAllowList(BackupAllowPatterns());
  startup::SetDriveErrorRegistrar(&QELauto::RegisterDriveErrors);
}

PlxApp::~PlxApp() {
  StopHousekeeping();
  JoinBootThread();
}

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
  // The boot ends first (its housekeeping at once), so that nothing it starts runs on after
  // the stops below.
  StopHousekeeping();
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
  HEAD_Control(loop_code);
  CTRL_Control(loop_code);
  NetworkStop();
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
  OperatorEventRecord event;
  event.code = kEventError;
  event.description = std::string("Error: ").append(id).substr(0, 37);
  event.notes = StripKeyBrackets(message).substr(0, 76);
  AppendEventLog(event, 0);
  return true;
}

namespace {

// Appends go through one list, so that every append of the process takes the same lock.
PlxEventList& AppEventList() {
  if (PlxApp* app = GetPlxApp(); app && app->EventList()) return *app->EventList();
  static PlxEventList fallback;
  return fallback;
}

}  // namespace

int PlxApp::AppendEventLog(OperatorEventRecord& record, std::int64_t time) {
  return AppEventList().Append(record, time);
}

int PlxApp::AppendEventLog(std::uint8_t* record, std::int64_t time) {
  if (record == nullptr) return -1;
  OperatorEventRecord decoded =
      OperatorEventRecord::Decode(std::span<const std::uint8_t>(record, kEventRecordSize));
  const int index = AppendEventLog(decoded, time);
  if (index != -1) platform::StoreLe32(record, static_cast<std::uint32_t>(decoded.time));
  return index;
}

int PlxApp::LogEvent(int code, const char* description, const char* notes) {
  return AppEventList().LogEvent(static_cast<std::uint8_t>(code), description ? description : "",
                                 notes ? notes : "");
}

std::vector<OperatorEventRecord> PlxApp::ReadEventLog() { return AppEventList().ReadLog(); }

void PlxApp::LoadEventList() {
  if (event_list_) event_list_->Load();
}

bool PlxApp::SaveEventList() { return event_list_ && event_list_->Save(); }

void PlxApp::LoadPrintedJobs() { printed_jobs_.Load(ScanAvailableInks()); }

bool PlxApp::AddPrintedJob(const PrintedJobRecord& record, bool append) {
  return printed_jobs_.Add(record, append);
}

void PlxApp::LoadInkUsage() { ink_usage_.Load(printed_jobs_.Get(false)); }

bool PlxApp::SaveInkUsage() { return ink_usage_.Save(); }

void PlxApp::RefreshInkSet(bool follow_detection) {
  std::lock_guard<std::mutex> guard(ink_set_lock_);
  PlxInkConfig& ink = config.ink;
  // The variables are bound to their parameters: read and written under the parameters' locks,
  // which the saver and the panel's changes take too.
  for (int c = 0; c < InkSetState::kChannels; ++c) {
    parms[kWaveformParm + c].WithVariable([&] {
      ink_set_.ink_names[c] = plx_data::GetText(
          reinterpret_cast<const std::uint8_t*>(ink.waveform[c]), sizeof ink.waveform[c]);
    });
    parms[kColourIndexParm + c].WithVariable(
        [&] { ink_set_.colour_indices[c] = ink.color_index[c]; });
  }
  parms[kDualCmykParm].WithVariable([&] { ink_set_.dual_cmyk_mode = ink.enable_dual_cmyk_mode; });
  const QELparm* force = QELparm::FindExisting("HeadsLayout.ForceDualCMYK");
  const InkSetConfig settings{.number_of_colors = config.heads.number_of_colors,
                              .force_dual_cmyk = force ? static_cast<int>(force->Value()) : 0,
                              .model_id = ModelId,
                              .number_of_heads = config.heads.number_of_heads};
  ink_usage_.RefreshInkSet(ink_set_, settings, follow_detection);
  for (int c = 0; c < InkSetState::kChannels; ++c) {
    parms[kWaveformParm + c].WithVariable([&] {
      std::snprintf(ink.waveform[c], sizeof ink.waveform[c], "%s", ink_set_.ink_names[c].c_str());
    });
    parms[kColourIndexParm + c].WithVariable(
        [&] { ink.color_index[c] = ink_set_.colour_indices[c]; });
  }
  parms[kDualCmykParm].WithVariable(
      [&] { ink.enable_dual_cmyk_mode = static_cast<std::uint8_t>(ink_set_.dual_cmyk_mode); });
  AppParameters().FillList(PlxRuntimeList::WaveformNames, ink_usage_.AvailableInks());
}

InkSetState PlxApp::InkSet() const {
  std::lock_guard<std::mutex> guard(ink_set_lock_);
  return ink_set_;
}

void PlxApp::LoadInfoAndCounters() {
  machine_data_.LoadInfoAndCounters();
  counters_loaded_.store(true);
}

void PlxApp::SaveCounters() {
  // Before the boot loaded them (an update ended the boot early) the records in memory are
  // empty, and saving them would wipe the machine's counters and ink usage.
  if (!counters_loaded_.load()) return;
  machine_data_.SaveCounters();
  ink_usage_.Save();
}

void PlxApp::SaveInfo() { machine_data_.SaveInfo(); }

void PlxApp::LoadHeadsHistory() {
  heads_history_.Load();
  heads_loaded_.store(true);
}

void PlxApp::SaveHeadsHistory() {
  if (heads_loaded_.load()) heads_history_.Save();
}

void PlxApp::AppendEnvironmentSample(std::int64_t time, int temperature, int humidity) {
  environment_log_.set_simulation(CtrlSimulation);
  environment_log_.AppendSample(time, temperature, humidity);
}

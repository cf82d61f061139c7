#include "app/core/plx_app_core.h"

#include <cstdio>
#include <mutex>

#include "app/core/plx_data_file.h"
#include "app/core/plx_parms.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/parm.h"
#include "frameworklib/startup_steps.h"
#include "platform/byte_order.h"

namespace {
// A record file that stops taking writes (a full disk) is an operator event, once until it takes
// them again. The record goes through the list's writer: the caller may hold a record lock.
void NoteWriteState(const char* path, bool writable) {
  if (writable) return;
  OperatorEventRecord event;
  event.code = kEventError;
  event.description = std::string("Cannot write ").append(path).substr(0, 37);
  event.notes = "Disk full? Records not saved until it takes them again";
  PlxAppCore::AppendEventLogLater(std::move(event));
}
}  // namespace

PlxAppCore::PlxAppCore() : event_list_(new (std::nothrow) PlxEventList) {
  plx_data::SetWriteStateHook(&NoteWriteState);
  SetVersion(kEngineName, kEngineVersion);
  startup::SetDriveErrorRegistrar(&QELauto::RegisterDriveErrors);
}

PlxAppCore::~PlxAppCore() = default;

PlxAppCore* GetAppCore() { return dynamic_cast<PlxAppCore*>(GetApp()); }

void PlxAppCore::CreateParameters() {
  AppParameters().Define(config, ParameterModel());
  AppParameters().FillList(PlxRuntimeList::LanguageNames, LanguageOptions());
}

std::vector<std::string> PlxAppCore::LanguageOptions() {
  // The codes in brackets translate to the languages' names, so the list reads as names while
  // the setting keeps the code (the default "<English>" is one).
  return Languages().LanguageCodes();
}

void PlxAppCore::SetMachineState(int state) {
  machine_state_.store(state, std::memory_order_release);
}

namespace {

// The parameters bound to the ink set's variables: "InkSet.Color<n>.InkWaveform",
// "InkSet.Color<n>.ColorIndex" (n = channel + 1) and "InkSet.EnableDualCMYKmode".
constexpr int kWaveformParm = 237;
constexpr int kColourIndexParm = 245;
constexpr int kDualCmykParm = 261;
// "HeadsLayout.NumberOfColors" and "HeadsLayout.NumberOfHeads".
constexpr int kNumberOfColorsParm = 291;
constexpr int kNumberOfHeadsParm = 294;

// Appends go through one list, so that every append of the process takes the same lock.
PlxEventList& AppEventList() {
  if (PlxAppCore* app = GetAppCore(); app && app->EventList()) return *app->EventList();
  static PlxEventList fallback;
  return fallback;
}

}  // namespace

int PlxAppCore::AppendEventLog(OperatorEventRecord& record, std::int64_t time) {
  return AppEventList().Append(record, time);
}

bool PlxAppCore::AppendEventLogLater(OperatorEventRecord record) {
  return AppEventList().AppendLater(std::move(record));
}

int PlxAppCore::AppendEventLog(std::uint8_t* record, std::int64_t time) {
  if (record == nullptr) return -1;
  OperatorEventRecord decoded =
      OperatorEventRecord::Decode(std::span<const std::uint8_t>(record, kEventRecordSize));
  const int index = AppendEventLog(decoded, time);
  if (index != -1) platform::StoreLe32(record, static_cast<std::uint32_t>(decoded.time));
  return index;
}

int PlxAppCore::LogEvent(int code, const char* description, const char* notes) {
  return AppEventList().LogEvent(static_cast<std::uint8_t>(code), description ? description : "",
                                 notes ? notes : "");
}

std::vector<OperatorEventRecord> PlxAppCore::ReadEventLog() { return AppEventList().ReadLog(); }

void PlxAppCore::LoadEventList() {
  if (event_list_) event_list_->Load();
}

bool PlxAppCore::SaveEventList() { return event_list_ && event_list_->Save(); }

void PlxAppCore::LoadPrintedJobs() { printed_jobs_.Load(ScanAvailableInks()); }

bool PlxAppCore::AddPrintedJob(const PrintedJobRecord& record, bool append) {
  return printed_jobs_.Add(record, append);
}

void PlxAppCore::LoadInkUsage() { ink_usage_.Load(printed_jobs_.Get(false)); }

bool PlxAppCore::SaveInkUsage() { return ink_usage_.Save(); }

void PlxAppCore::RefreshInkSet(bool follow_detection) {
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
  // The operator's settings may change the layout meanwhile.
  int colours = 0, heads = 0;
  parms[kNumberOfColorsParm].WithVariable([&] { colours = config.heads.number_of_colors; });
  parms[kNumberOfHeadsParm].WithVariable([&] { heads = config.heads.number_of_heads; });
  const QELparm* force = QELparm::FindExisting("HeadsLayout.ForceDualCMYK");
  const InkSetConfig settings{.number_of_colors = colours,
                              .force_dual_cmyk = force ? static_cast<int>(force->Value()) : 0,
                              .model_id = ModelId,
                              .number_of_heads = heads};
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

InkSetState PlxAppCore::InkSet() const {
  std::lock_guard<std::mutex> guard(ink_set_lock_);
  return ink_set_;
}

void PlxAppCore::LoadInfoAndCounters() {
  machine_data_.LoadInfoAndCounters();
  counters_loaded_.store(true);
}

void PlxAppCore::SaveCounters() {
  // Before the boot loaded them (an update ended the boot early) the records in memory are
  // empty, and saving them would wipe the machine's counters and ink usage.
  if (!counters_loaded_.load()) return;
  machine_data_.SaveCounters();
  ink_usage_.Save();
}

void PlxAppCore::SaveInfo() { machine_data_.SaveInfo(); }

void PlxAppCore::LoadHeadsHistory() {
  heads_history_.Load();
  heads_loaded_.store(true);
}

void PlxAppCore::SaveHeadsHistory() {
  if (heads_loaded_.load()) heads_history_.Save();
}

void PlxAppCore::AppendEnvironmentSample(std::int64_t time, int temperature, int humidity,
                                         bool simulation) {
  environment_log_.set_simulation(simulation);
  environment_log_.AppendSample(time, temperature, humidity);
}

/*
 * Serves the head-controller client from the program's own state. Settings come from the by-name
 * host and are then overlaid with start-up choices and the application's ink set, while machine
 * signals go straight to the machine control. Head indexes handed out by FindOrAddHead are
 * positions in the application's heads history, and the serial and waveform methods take them
 * back. Ink figures live in the printed-job record and are touched under its mutex.
 */
#include "app/plx_head_host.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/core/plx_startup.h"
#include "app/plx_app.h"
#include "app/plx_swathe_dump.h"
#include "frameworklib/parm.h"
#include "frameworklib/writefilter.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "print/head_control.h"
#include "print/head_host.h"
#include "print/job_engine.h"
#include "ui/plx_panel.h"

namespace {

// One ink row of the printed-job record: cleaning counts at +49..+51, ml to print and to clean
// as little-endian floats at +52 and +56.
constexpr std::size_t kInkRows = 224;
constexpr std::size_t kInkRowSize = 60;

// Callers hold PrintedRecordMutex while they use the pointer. Rows outside 0 to 7 give null. Row 2
// starts at 224 + 2 * 60 = 344, so its two floats lie at 396 and 400.
std::uint8_t* InkRow(int row) {
  if (row < 0 || row >= 8) return nullptr;
  return print::PrintedRecord().data() + kInkRows + kInkRowSize * static_cast<std::size_t>(row);
}

class AppHeadHost final : public print::HeadHost {
 public:
  print::HeadSettings Settings() override {
    // The parameters by name are the printer's own; what only the start-up knows is added.
    print::HeadSettings s = by_name_->Settings();
    // These assignments come after the by-name settings because they must win over them.
    s.model_id = ModelId;
    s.virtual_heads = VirtualHeadControllers;
    s.no_heads = HeadSimulation;
    s.no_ctrl = CtrlSimulation;
    s.embedded_edition = EmbeddedEditionFlag.load();
    s.working_dir = platform::CurrentDirectory();
    // Before the application object exists, the switch flag and the installed inks keep the
    // by-name host's values.
    if (PlxApp* app = GetPlxApp()) {
      s.switch_flag = app->HeadSwitchMode.load();
      const InkSetState inks = app->InkSet();
      for (int r = 0; r < print::kHeadRows; ++r) s.ink_installed[r] = inks.installed[r] != 0;
    }
    return s;
  }

  int MachineStatus(int channel) override { return CTRL_GetStatus(channel); }
  void MachineOutput(int channel, int value) override { CTRL_SetOutput(channel, value); }
  bool MachineStarted() override { return Plotter().StatusLine.MachineReadyFlag.Load() != 0; }

  // Returns the history index of the head with this serial, adding a record when there is none, or
  // -1 without an application. The installation time is written only on adding; the text and the
  // last-seen time are refreshed on each call.
  int FindOrAddHead(std::int32_t serial, const std::string& text, std::int64_t now) override {
    PlxApp* app = GetPlxApp();
    if (app == nullptr) return -1;
    PlxHeadsHistory& history = app->HeadsHistory();
    int index = history.Find(serial);
    HeadRecord record;
    if (index < 0) {
      record.set_id(serial);
      record.set_installed(static_cast<std::int32_t>(now));
      index = history.Add(record);
    } else {
      record = history.Records()[static_cast<std::size_t>(index)];
    }
    record.set_serial(text);
    record.set_last_seen(static_cast<std::int32_t>(now));
    history.Update(index, record);
    return index;
  }
  std::int32_t HeadSerial(int head) override {
    const auto record = Record(head);
    return record ? record->id() : 0;
  }
  std::string WaveformCode(int head, int slot) override {
    const auto record = Record(head);
    if (!record) return {};
    // Only the lowest bit of the slot counts: even slots read waveform a, odd ones waveform b.
    // SetWaveformCode must split them the same way.
    return (slot & 1) == 0 ? record->waveform_a() : record->waveform_b();
  }
  void SetWaveformCode(int head, int slot, const std::string& code) override {
    auto record = Record(head);
    PlxApp* app = GetPlxApp();
    if (!record || app == nullptr) return;
    (slot & 1) == 0 ? record->set_waveform_a(code) : record->set_waveform_b(code);
    // The record edited above is a copy, so it has to be written back. The changed flag is what
    // HeadsHistoryChanged reports.
    app->HeadsHistory().Update(head, *record);
    app->HeadsHistory().set_changed(true);
  }
  bool HeadsHistoryChanged() override {
    PlxApp* app = GetPlxApp();
    return app != nullptr && app->HeadsHistory().changed();
  }
  void SaveHeadsHistory() override {
    if (PlxApp* app = GetPlxApp()) app->SaveHeadsHistory();
  }
  // The unnamed per-head parameters of the heads pages.
  void SetHeadVoltage(int row, int position, float voltage, const float trims[4]) override {
    // The id arithmetic needs both indexes in 0 to 7, otherwise it would reach other parameters.
    // Row 2, position 3 gives voltage id 589 + 2 + 24 = 615 and trim ids 653 + 8 + 96 = 757 to
    // 760.
    if (row < 0 || row >= 8 || position < 0 || position >= 8) return;
    parms[589 + row + 8 * position].Set(static_cast<double>(voltage), false);
    for (int t = 0; t < 4; ++t)
      parms[653 + t + 4 * row + 32 * position].Set(static_cast<double>(trims[t]), false);
  }

  void SetVersion(const char* name, const char* version) override {
    if (PlxApp* app = GetPlxApp()) app->SetVersion(name, version);
  }
  // Called from the heads' initialisation thread: the panel draws on its own thread.
  void DrawHeadMap() override {
    if (PlxPanel* panel = MainPlxPanel()) panel->DrawHeadMap(true);
  }
  void ClearHeadsSettingsChanged() override { print::HeadsSettingsChanged().store(false); }
  int FindLatestVersionedFile(const std::string& folder, const std::string& prefix,
                              const std::string& extension, std::string* name) override {
    // The leading :: picks the free function; without it the name would find this method.
    return ::FindLatestVersionedFile(folder, prefix, extension, name);
  }

  void InkCleaningCounts(int row, int counts[3]) override {
    std::lock_guard lock(print::PrintedRecordMutex());
    const std::uint8_t* ink = InkRow(row);
    // A row outside the record reports three zeros, so the caller's array is filled either way.
    for (int i = 0; i < 3; ++i) counts[i] = ink != nullptr ? ink[49 + i] : 0;
  }
  void SetInkRowUsage(int row, float ml_print, float ml_clean) override {
    std::lock_guard lock(print::PrintedRecordMutex());
    std::uint8_t* ink = InkRow(row);
    if (ink == nullptr) return;
    // The cast keeps the float's bit pattern, so the record holds the same bytes on any host byte
    // order.
    platform::StoreLe32(ink + 52, std::bit_cast<std::uint32_t>(ml_print));
    platform::StoreLe32(ink + 56, std::bit_cast<std::uint32_t>(ml_clean));
  }

  void SwatheReady() override { by_name_->SwatheReady(); }
  void StartPrinterControl() override { by_name_->StartPrinterControl(); }

 private:
  // Returns a copy, empty without an application or for an index outside the history. Changing it
  // has no effect until it is passed to Update.
  static std::optional<HeadRecord> Record(int head) {
    PlxApp* app = GetPlxApp();
    if (app == nullptr || head < 0) return std::nullopt;
    const auto records = app->HeadsHistory().Records();
    if (head >= static_cast<int>(records.size())) return std::nullopt;
    return records[static_cast<std::size_t>(head)];
  }

  const std::unique_ptr<print::HeadHost> by_name_ = print::MakeDefaultHeadHost();
};

}  // namespace

print::HeadHost& ProgramHeadHost() {
  static AppHeadHost* host = new AppHeadHost;  // the link's threads may use it until exit
  return *host;
}

void InstallHeadHost() { print::SetHeadHost(&ProgramHeadHost()); }

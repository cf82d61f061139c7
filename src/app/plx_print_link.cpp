#include "app/plx_print_link.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "app/plx_app.h"
#include "app/plx_head_host.h"
#include "app/plx_print_control_link.h"
#include "app/plx_swathe_dump.h"
#include "app/plx_test_print_link.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "print/head_client_link.h"
#include "print/job_engine.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/print_processor.h"
#include "ui/plx_panel.h"

namespace {

class MachineLink final : public print::PrintMachine {
 public:
  // The simulator without a display: "-simulator -remote" serves DataPort as in remote mode.
  explicit MachineLink(bool always_remote) : always_remote_(always_remote) {}
  bool IsRemoteMode() override { return always_remote_ || CTRL_IsRemoteMode() != 0; }
  void EnterLocalMode(bool wait) override { CTRL_EnterLocalMode(wait ? 1 : 0); }
  int MachineState() override {
    const PlxApp* app = GetPlxApp();
    return app ? app->MachineState() : 0;
  }

 private:
  const bool always_remote_;
};

void SetSelection(int id, int value) { parms[id].Set(value, true); }

// The entries of a list ended by a null entry.
std::vector<std::string> Entries(const std::vector<const char*>& list) {
  std::vector<std::string> entries;
  for (const char* e : list) {
    if (e == nullptr) break;
    entries.emplace_back(e);
  }
  return entries;
}

}  // namespace

print::PrintModeSettings ProgramPrintModeSettings() {
  print::PrintModeSettings s;
  s.model_id = ModelId;
  s.uv = UvOption;
  s.dual_cmyk = QELparm::Find("InkSet.EnableDualCMYKmode")->Value() == 1;
  s.heads_per_color = static_cast<int>(QELparm::Find("HeadsLayout.HeadsPerColor")->Value());
  s.selected_mode = static_cast<int>(parms[1321].Value());
  s.selected_direction = static_cast<int>(parms[1322].Value());
  s.selected_level = static_cast<int>(parms[1314].Value());
  s.active_heads_rows = static_cast<int>(QELparm::Find("Settings.ActiveHeadsRows")->Value());
  s.set_direction = [](int v) { SetSelection(1322, v); };
  s.set_level = [](int v) { SetSelection(1314, v); };
  s.set_active_heads_rows = [](int v) {
    if (QELparm* p = QELparm::FindExisting("Settings.ActiveHeadsRows")) p->Set(v, true);
  };
  s.set_lists = [](const print::PrintModeTable& table) {
    PlxParameters& set = AppParameters();
    set.FillList(PlxRuntimeList::PrintModeNames, Entries(table.ModeNames()));
    set.FillList(PlxRuntimeList::PrintDirectionNames, Entries(table.DirectionNames()));
    set.FillList(PlxRuntimeList::DotSizeNames, Entries(table.LevelNames()));
    set.FillList(PlxRuntimeList::ActiveRows, Entries(table.BankNames()));
  };
  return s;
}

void InstallPrintPath() {
  const PlxApp* app = GetPlxApp();
  const std::string command_line = app ? app->CommandLine() : std::string();
  static MachineLink machine(SimulatorMode && command_line.find("-remote") != std::string::npos);
  print::SetPrintMachine(&machine);
  InstallHeadHost();
  // The boot's first HEAD_Control(6) ran before the program's host answered with the model:
  // again now, so that the head geometry (and with it the usable nozzles) is the model's.
  HEAD_Control(6);
  print::SetHeadClient(&print::HeadControllerClient());
  print::SetPrintModeSettingsSource(ProgramPrintModeSettings);
  print::SetRawDataDump(command_line.find("-dump_rawripdata") != std::string::npos);
  // The dump channels are the boot's switches, read from the command line once.
  print::SetJobSettingsSource([] {
    print::JobSettings s = print::JobSettingsFromParameters();
    s.virtual_head_controllers = VirtualHeadControllers;
    if (const PlxApp* a = GetPlxApp()) {
      s.dump_source_channel = a->DumpSourceLevel.load();
      s.dump_swathe_channel = a->DumpSwatheLevel.load();
      s.user_name = a->CurrentLogin().user;
    }
    return s;
  });
  print::JobHooks hooks;
  // The job's record, its operator events, its ink and the counters go to the application's files.
  hooks.add_printed_job = [](const std::uint8_t* bytes, int append) {
    PlxApp* app = GetPlxApp();
    if (app == nullptr) return;
    PrintedJobRecord record;
    std::memcpy(record.bytes.data(), bytes, record.bytes.size());
    app->AddPrintedJob(record, append != 0);
  };
  hooks.record_operator_event = [](int kind) { PlxPanel::RecordOperatorEvent(kind, 0); };
  // Booked to the (ink, colour) of the ink list only: a row whose ink the list does not hold adds
  // nothing (and no record).
  hooks.book_ink = [](const std::string& ink, int colour, double ml) {
    PlxApp* app = GetPlxApp();
    if (app == nullptr) return;
    for (const InkUsageRecord& r : app->InkUsage().Records()) {
      if (r.colour_index() == colour && r.ink_name() == ink) {
        app->InkUsage().AddUsage(ink, static_cast<std::uint8_t>(colour), ml, 0, 0, 0);
        return;
      }
    }
  };
  hooks.save_counters = [] {
    if (PlxApp* app = GetPlxApp()) app->SaveCounters();
  };
  hooks.write_swathe_tiff = [](const std::string& path, const std::uint8_t* data, int width,
                               int rows, int bits) {
    SwatheTiffRequest request;
    request.width = width;
    request.rows = rows;
    request.bits_per_pixel = bits;
    request.ring_rows = rows;
    request.ring = {data, static_cast<std::size_t>(rows) * static_cast<std::size_t>(width) *
                              static_cast<std::size_t>(bits) / 8};
    WriteSwatheTiff(path, request);
  };
  print::SetJobHooks(std::move(hooks));

  InstallPrintControl();
  InstallTestPrints();
  InitPrintModes();
  print::SweepStaleSwatheMappings();
}

/*
 * Brings the printer up on the boot thread and then saves its records at intervals. BootSequence
 * applies the switches, updates the shell program, loads and corrects the parameters, loads the
 * data files and at last starts the services; each step relies on values left by earlier ones, so
 * their order matters. System and service calls go through PlxBootSystem and PlxBootCalls, which
 * can be replaced before the boot runs. Two steps can end the boot early: a shell update that
 * reboots and a dryer package handed over for installation. In both cases the housekeeping loop is
 * not entered.
 */
#include "app/plx_boot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/core/media_store.h"
#include "app/core/plx_parms.h"
#include "app/plx_app.h"
#include "app/plx_print_link.h"
#include "app/plx_printer_ports.h"
#include "app/plx_web_link.h"
#include "frameworklib/command_options.h"
#include "frameworklib/errors.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/framework_resources.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/share.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/update_package.h"
#include "frameworklib/writefilter.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/plotter.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/os_version.h"
#include "print/print_path.h"
#include "ui/plx_panel.h"
#include "web/printer_resources.h"

namespace {

constexpr int kShareNode = 1;
constexpr int kPauseCommand = 9;
constexpr std::int64_t kHousekeepingSleepMs = 10'000;
constexpr std::int64_t kHousekeepingStepMs = 100;
constexpr std::int64_t kHousekeepingSaveAfterS = 300;
// A width of exactly 2300 is not wide; both tests below start at 2301.
constexpr int kWideMachineWidth = 2300;

void Log(const char* format, const char* text) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, text);
}

// An undefined parameter is logged and returned as null, so a misspelt key shows up in the log and
// does not stop the boot.
QELparm* Find(const char* key) {
  QELparm* parm = QELparm::FindExisting(key);
  if (parm == nullptr)
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "boot: parameter %s not defined", key);
  return parm;
}

// An undefined parameter reads as 0, so the tests for 255 below do not fire for it.
double Value(const char* key) {
  const QELparm* parm = Find(key);
  return parm ? parm->Value() : 0.0;
}

// Does nothing beyond the log entry when the parameter is undefined.
void Set(const char* key, double value) {
  if (QELparm* parm = Find(key)) parm->Set(value, true);
}

bool ModelIn(std::initializer_list<int> models) {
  return std::find(models.begin(), models.end(), static_cast<int>(ModelId)) != models.end();
}

}  // namespace

bool PlxBootSystem::IsEmbedded() { return EmbeddedEditionFlag.load(); }
// The leading :: selects the free function; without it the name would resolve to this member,
// which would call itself without end. The next two methods need it for the same reason.
bool PlxBootSystem::IsWriteFilterEnabled() { return ::IsWriteFilterEnabled(); }
bool PlxBootSystem::DisableWriteFilter() { return ::DisableWriteFilter(); }
bool PlxBootSystem::EnableWriteFilter() { return ::EnableWriteFilter(); }
bool PlxBootSystem::Reboot() { return RebootSystem(); }
bool PlxBootSystem::SetRegistryDword(const char*, const char*, std::uint32_t) {
  return false;  // no registry here
}
void PlxBootSystem::EndProcess(int code) { QELapp::Exit(code); }
std::string PlxBootSystem::OsName() { return GetOsName(); }
std::uint32_t PlxBootSystem::FindAdapter(const char* pattern) {
  return FindAdapterByName(pattern, nullptr);
}

// The static object is built on the first call, and the language makes that first call safe from
// several threads at once.
PlxBootSystem& DefaultBootSystem() {
  static PlxBootSystem system;
  return system;
}

void PlxBootCalls::CtrlControl(int kind) { CTRL_Control(static_cast<unsigned>(kind)); }
void PlxBootCalls::HeadControl(int kind) { HEAD_Control(kind); }
void PlxBootCalls::ApplyAxisSettings() { CTRL_ApplyAxisSettings(0, 0); }
void PlxBootCalls::ApplyInkSettings() { CTRL_ApplyInkSettings(0, 0); }
void PlxBootCalls::StartStartupSignal() { CTRL_StartStartupSignal(); }
void PlxBootCalls::InitPrintModes() { InstallPrintPath(); }
// The host is installed before the network services start, so that it is in place from their first
// connection on.
void PlxBootCalls::NetworkStart() {
  plx_app::InstallPrinterPortsHost();
  ::NetworkStart();
}
void PlxBootCalls::StartWebServer(bool forward_dryer) {
  // The printer's rows stand before the framework's in both tables.
  static std::once_flag registered;
  // The route table belongs to the whole process, so a second start of the server must not add the
  // printer's rows again.
  std::call_once(registered, [] {
    plx_app::InstallWebHost();
    RegisterPrinterResources(HttpRouteTable::Instance());
  });
  // No server object, or one whose local port is 0, counts as a failed start. Error 246 lies in
  // the range 243 to 246 that FilterError also prints to stderr.
  const QELhttp* server = StartFrameworkWebServer(80, forward_dryer);
  if (server == nullptr || server->LocalPort() == 0)
    GetErrorRegistry().RaiseError(246, 0, 0, 0, nullptr);
}

void PlxBootCalls::StartSharing(PlxApp& app) {
  PLOTTER& machine = Plotter();
  QELshare::PublishCommand("Pause", kPauseCommand);
  QELshare::PublishVar("MediaFeeding", machine.MediaFeeding, false);
  QELshare::PublishVar("MediaIsMoving", machine.MediaIsMoving, false);
  QELshare::PublishVar("MediaFeedingSpeed", app.mediaFeedingSpeed, false);
  QELshare::PublishVar("MediaFeedForward", app.mediaFeedForward, false);
  QELshare::PublishVar("PrintingON", machine.PrintingON, false);
  QELshare::PublishVar("AverageProductionSpeed", app.averageProductionSpeed, false);
  QELshare::PublishVar("MachineIsWide", app.machineIsWide, false);
  // Starts after the command and the variables are published, so that a client connecting at once
  // finds the complete set.
  app.shareServer.StartServer(kShareNode);
}

PlxBootCalls& DefaultBootCalls() {
  static PlxBootCalls calls;
  return calls;
}

// Both version numbers must match; another version, or none, gives "Unknown".
std::string GetOsName() {
  const auto version = platform::GetOsVersion();
  if (version && version->major == 10 && version->minor == 0) return "Windows 10";
  if (version && version->major == 6 && version->minor == 1) return "Windows 7";
  return "Unknown";
}

// When the option yields no value the level is 0, which ApplyBootSwitches treats as switched off.
std::uint8_t ParseDumpLevel(std::string_view command_line, std::string_view option) {
  return ByteOptionValue(command_line, option, 1).value_or(0);
}

// An expected version of 0 is refused, because 0 stands for "no version found" in this code and
// would otherwise match a file that has none.
bool CheckUpdateItem(UpdateItem item, std::string_view path, std::uint32_t expected_version) {
  switch (item) {
    case UpdateItem::ShellProgram: {
      // The version search wants a zero-terminated name, which a string_view does not promise,
      // hence the copy.
      const std::string file(path);
      return expected_version != 0 &&
             FindVersionInFile(file.c_str(), kInstallerVersionKey) == expected_version;
    }
  }
  return false;
}

// Replaces the shell program through a side copy: copy, check the copy's version, move the
// installed program aside, rename the copy into place. Until the move the installed program is
// untouched, and a failed last rename puts it back, so each early return leaves the old program in
// use. Does nothing on a system that is not embedded.
ShellUpdateOutcome UpdateShellProgram(PlxBootSystem& system) {
  ShellUpdateOutcome outcome;
  if (!system.IsEmbedded()) return outcome;
  const std::uint32_t available = FindVersionInFile(kNewShellProgram, kInstallerVersionKey);
  outcome.installed_version = FindVersionInFile(kShellProgram, kInstallerVersionKey);
  // Both versions must be known and the new one strictly higher; an equal version is left alone,
  // or the printer would reinstall and reboot at each start.
  if (outcome.installed_version == 0 || available == 0 || outcome.installed_version >= available)
    return outcome;
  const std::string version = FormatIpAddress(available, true);
  if (system.IsWriteFilterEnabled()) {
    // The next start, with the filter off, installs it. A filter that stays on
    // would reboot at every start, so only a successful switch reboots.
    if (!system.DisableWriteFilter()) {
      Log("Zav-Shell %s: can't disable the write filter, not installed", version.c_str());
      return outcome;
    }
    Log("Zav-Shell %s: write filter disabled, rebooting", version.c_str());
    // The process ends only if the reboot was accepted; otherwise the boot goes on with the
    // installed program.
    if (system.Reboot()) outcome.end_process = true;
    return outcome;
  }
  system.SetRegistryDword(kShellServiceKey, "Start", 1);
  platform::RemoveFile(kShellProgramCopy);
  // The copy's version is read back before the installed program is moved, so an incomplete or
  // wrong copy is dropped while nothing has changed yet.
  if (!platform::CopyFile(kNewShellProgram, kShellProgramCopy, false) ||
      !CheckUpdateItem(UpdateItem::ShellProgram, kShellProgramCopy, available)) {
    platform::RemoveFile(kShellProgramCopy);
    Log("Zav-Shell %s: copy failed, not installed", version.c_str());
    return outcome;
  }
  // Removes the program set aside by an earlier update, whose name the rename below needs.
  platform::RemoveFile(kOldShellProgram);
  if (!platform::RenameFile(kShellProgram, kOldShellProgram)) {
    platform::RemoveFile(kShellProgramCopy);
    Log("Zav-Shell %s: can't move the installed program aside, not installed", version.c_str());
    return outcome;
  }
  if (!platform::RenameFile(kShellProgramCopy, kShellProgram)) {
    platform::RenameFile(kOldShellProgram, kShellProgram);
    platform::RemoveFile(kShellProgramCopy);
    Log("Zav-Shell %s: can't install the copy, old program kept", version.c_str());
    return outcome;
  }
  // The new program is committed before the filter is switched back on and the system restarts.
  CommitFile(kShellProgram);
  Log("Zav-Shell %s installed, rebooting", version.c_str());
  system.EnableWriteFilter();
  if (system.Reboot()) outcome.end_process = true;
  return outcome;
}

PlxBootSystem& PlxApp::BootSystem() { return boot_system_ ? *boot_system_ : DefaultBootSystem(); }
PlxBootCalls& PlxApp::BootCalls() { return boot_calls_ ? *boot_calls_ : DefaultBootCalls(); }

void PlxApp::BootThread() {
  if (!BootSequence()) return;
  // The interval counts from the end of the boot, so the first save comes more than 300 s after
  // it.
  std::int64_t last_save_s = platform::Clock().Now().seconds;
  while (!housekeeping_stop_.load()) HousekeepingPass(&last_save_s);
}

// Sleeps up to 100 steps of 100 ms, so a stop is noticed within about one step. The save test is
// made once per pass, and the saves therefore fall on the first pass after the interval has run
// out.
void PlxApp::HousekeepingPass(std::int64_t* last_save_s) {
  // In steps, so that the shut-down's stop ends the loop without waiting out the pass.
  for (std::int64_t slept = 0; slept < kHousekeepingSleepMs && !housekeeping_stop_.load();
       slept += kHousekeepingStepMs)
    platform::SleepMs(kHousekeepingStepMs);
  // A stopped pass saves nothing itself; ShutDown saves the counters after the join, unless the
  // loop code is kLoopCodeDelayed.
  if (housekeeping_stop_.load()) return;
  const std::int64_t now = platform::Clock().Now().seconds;
  // Strictly more than 300: a difference of 300 s waits for the next pass, 301 s saves.
  if (now - *last_save_s > kHousekeepingSaveAfterS) {
    SaveHeadsHistory();
    SaveCounters();
    *last_save_s = now;
  }
}

bool PlxApp::BootSequence() {
  PlxBootCalls& calls = BootCalls();
  PlxBootSystem& system = BootSystem();
  QELlog* log = GetLog();
  const int category = AppLogCategories[kLogMainApp];

  // Both layers get kind 6 here, before switches and parameters are known, and kind 1 near the
  // end, when both are loaded.
  calls.CtrlControl(6);
  calls.HeadControl(6);
  ApplyBootSwitches();
  LogPrint(log, category, "Booting Version %s", kEngineVersion);
  if (const int shift = platform::AddressMap::Instance().ServicePortShift(); shift != 0)
    LogPrint(log, category, "Service ports moved by %d (PLX_PORT_SHIFT)", shift);
  SystemId.store(system.FindAdapter("DataPort*"));

  // Comes before the parameters and data files are loaded and the services start, so a reboot for
  // the shell interrupts none of them.
  const ShellUpdateOutcome shell = UpdateShellProgram(system);
  if (shell.end_process) {
    system.EndProcess(0);
    return false;
  }
  LogPrint(log, category, "Environment: os=%s, writefilter=%s, zav-shell=%s, system_id=%u",
           system.OsName().c_str(), system.IsWriteFilterEnabled() ? "on" : "off",
           FormatIpAddress(shell.installed_version, true).c_str(), SystemId.load());

  // The corrections must follow the load, which would otherwise put the stored values back over
  // them. The dryer check after them needs the loaded dryer option.
  LoadParametersForBoot();
  ApplyModelCorrections();
  LogPrint(log, category, "Stravolins mode: %s", VirtualHeadControllers ? "virtual" : "physical");
  if (!CheckDryerPackage()) return false;
  ApplyParameterRanges();
  LoadDataFiles();

  calls.ApplyAxisSettings();
  calls.ApplyInkSettings();
  PlxPanel::RecordOperatorEvent(36, 0);
  calls.InitPrintModes();
  calls.NetworkStart();
  calls.StartWebServer(GetDryerKind(ModelId, config.options.enable_dryer) == 6);
  calls.HeadControl(1);
  calls.CtrlControl(1);
  calls.StartStartupSignal();
  calls.StartSharing(*this);
  return true;
}

// Options are found as plain text anywhere in the line, so a longer option containing one of these
// names would switch it on too. Runs before the parameters are loaded, because
// LoadParametersForBoot asks for HeadSimulation, and before the machine control starts.
void PlxApp::ApplyBootSwitches() {
  const std::string& line = CommandLine();
  const auto has = [&](const char* option) { return line.find(option) != std::string::npos; };
  DumpSourceLevel.store(ParseDumpLevel(line, "-dump_source"));
  if (DumpSourceLevel.load() != 0) Log("%s", "dump source enabled!");
  DumpRawRipData.store(has("-dump_rawripdata"));
  if (DumpRawRipData.load()) Log("%s", "dump rip raw data enabled!");
  DumpSwatheLevel.store(ParseDumpLevel(line, "-dump_swathe"));
  if (DumpSwatheLevel.load() != 0) Log("%s", "dump swathe enabled!");
  NoMotionUnit = has("-no_motion");
  if (NoMotionUnit) Log("%s", "motion PLC disabled!");
  NoInkSupplyUnit = has("-no_inksupply");
  if (NoInkSupplyUnit) Log("%s", "inksupply PLC disabled!");
  CtrlSimulation = has("-no_ctrl");
  if (CtrlSimulation) Log("%s", "forcing CTRL simulation mode!");
  HeadSimulation = has("-no_heads");
  if (HeadSimulation) Log("%s", "entering HEAD simulation mode!");
}

void PlxApp::LoadParametersForBoot() {
  Log("%s", "Loading parms...");
  // A first start: the heads' sequence defaults on for the machine as
  // delivered.
  if (!platform::FileExists("Motion.par")) config.heads.dgh_sequence = 1;
  // Loading after the first-start default above lets a value stored in a file take precedence over
  // it.
  QELparm::Load();
  if (QELparm* language = Find("Settings.LanguageString")) {
    // A stored -1 means that no language was chosen; it is replaced by the default before the
    // value is used.
    if (language->Value() == -1) language->ResetToDefault();
    SetLanguage(static_cast<int>(language->Value()));
  }
  // The simulator's heads have no boards to switch on: they count as a printer's at work,
  // powered, so that they come ready and no warning of theirs holds remote mode back.
  if (SimulatorMode && HeadSimulation) Set("Status.BoardsPower", 1);
}

// Forces settings that depend on the model, whatever the parameter files hold. The numbers are
// model ids of 0 to 14.
void PlxApp::ApplyModelCorrections() {
  if (ModelIn({4, 7, 8, 10, 14})) {
    config.ink.pigments_enable = 0;
    for (const char* key : {"InkSupply.Spitting.OnIdleEnable", "InkSupply.Spitting.OnPrintEnable",
                            "InkSupply.OnIdleCleaning.Enable", "InkSupply.Recirculation.Enable"})
      Set(key, 0);
  }
  if (ModelId == 8) Set("Motion.Carriage.EncoderResolution", 6000);
  if (ModelIn({7, 9})) config.ink.vacuum_type = 1;
  // Written as the list of models that keep the setting; ids 7, 8, 9, 10, 11 and 14 lose it.
  if (!ModelIn({0, 1, 2, 3, 4, 5, 6, 12, 13})) config.options.pressure_roll = 0;
  // Value 2 is kept for models 12 and 13 alone. The other values pass unchanged on all models.
  if (!ModelIn({12, 13}) && config.options.enable_widener == 2) config.options.enable_widener = 0;
  // Model 3 is in this mode only with virtual head controllers, so the start-up choice must
  // already be applied.
  HeadSwitchMode.store(ModelIn({5, 6, 10, 11, 12, 13, 14}) ||
                       (ModelId == 3 && VirtualHeadControllers));
  if (TestPmu)
    std::fill(std::begin(config.ink.disable_ink_loading), std::end(config.ink.disable_ink_loading),
              std::uint8_t{1});
}

// Returns true wherever the boot can go on, also when the package is missing, not newer, refused
// or cannot be copied. False means that the package was handed over and the program is about to
// end.
bool PlxApp::CheckDryerPackage() {
  PlxBootSystem& system = BootSystem();
  if (!system.IsEmbedded() || GetDryerKind(ModelId, config.options.enable_dryer) != 6) return true;
  UpdatePackage package;
  if (!package.Open(kDryerPackage)) return true;
  const std::uint32_t current = FindVersionInFile(kDryerProgram, kInstallerVersionKey);
  const std::uint32_t offered = package.GetVersion();
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Torvix: Current=%s, Package=%s",
           FormatIpAddress(current, true).c_str(), FormatIpAddress(offered, true).c_str());
  if (current >= offered) return true;

  // Every entry must stay inside the dryer program's folder, whoever installs the package:
  // the same whole-table check as the shell's installer, with that folder as the only root.
  const auto& entries = package.entries();
  if (const auto bad = package.CheckEntries({kDryerFolder})) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Torvix: %.200s (%s), package refused",
             bad->c_str(), kDryerFolder);
    return true;
  }
  if (package.NeedsInstall()) {
    if (!platform::CopyFile(kDryerPackage, kShellUpdatePackage, false)) {
      LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Torvix: can't copy the package to %s",
               kShellUpdatePackage);
      return true;
    }
    CommitFile(kShellUpdatePackage);
    // Loop code 5 ends the panel's loop on the main thread, where ExitCode asks the dryer program
    // to leave and returns 1. The boot thread only has to return, as ShutDown waits for it.
    if (PlxPanel* panel = Panel()) panel->EndLoop(5);
    return false;
  }
  // Reached when the package needs no installer: its files are written in place, each committed
  // after it was extracted, and entries of other kinds are passed over.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != PackageEntry::kExtract) continue;
    if (package.ExtractEntry(static_cast<int>(i), entries[i].path.c_str()))
      CommitFile(entries[i].path.c_str());
  }
  return true;
}

void PlxApp::ApplyParameterRanges() {
  const int width = config.motion.carriage_printing_width;
  if (QELparm* start = Find("Status.PrintStart")) start->SetRange(0, width);
  if (QELparm* print_width = Find("Status.PrintWidth")) {
    // The widest print is what remains beyond the start position: with a carriage width of 1600
    // and a start of 100 the range is 10 to 1500.
    print_width->SetRange(10, width - config.status.print_start);
    if (print_width->Value() == 0) print_width->Set(width, true);
  }
  QELparm::ById(181).SetOffset(config.motion.carriage_height_offset_mm);

  // A lamp value of 255 means that EnableDryer still holds both choices in one number: 0 is
  // neither, 1 the dryer, 2 the lamps, 3 both. The number is read before either parameter is
  // written, because EnableDryer is overwritten with its own part.
  if (Value("Options.EnableIRlamps") == 255) {
    const int combined = static_cast<int>(Value("Options.EnableDryer"));
    Set("Options.EnableIRlamps", combined > 1 ? 1 : 0);
    Set("Options.EnableDryer", combined == 1 || combined == 3 ? 1 : 0);
  }

  // On these models 255 means "not chosen yet" and is settled by the width, 2300 giving 0 and 2301
  // giving 1; a value already chosen is kept. The other models are set to 0.
  if (ModelIn({10, 11, 14})) {
    for (const char* key : {"Motion.Unwinder.Type", "Motion.Winder.Type"})
      if (Value(key) == 255) Set(key, width >= kWideMachineWidth + 1 ? 1 : 0);
  } else {
    Set("Motion.Unwinder.Type", 0);
    Set("Motion.Winder.Type", 0);
  }

  // Turns steps of 10 into a count from 0 by whole-number division: 10 gives 0, 50 gives 4, and 55
  // also gives 4.
  QELparm::ById(70).Set(static_cast<int>(Value("Settings.Washer.WaterFlow")) / 10 - 1, true);
  QELparm::ById(73).Set(static_cast<int>(Value("Settings.Washer.BrushSpeed")) / 10 - 1, true);
  // Steps of 50 without the subtraction, so 100 gives 2 and a value below 50 gives 0.
  QELparm::ById(76).Set(static_cast<int>(Value("Settings.Washer.BladeCleaningFrequency")) / 50,
                        true);

  PressureRollStartFlag.store(true);
  // Computed after the print width was settled above; a start of 100 and a width of 1500 end at
  // 1600.
  PrintEndPosition.store(config.status.print_start + config.status.print_width);
  machineIsWide.Set(width > kWideMachineWidth ? 1 : 0);
}

// Needs the parameters in place, since the current preset's name is one of the stored settings.
// The preset list is refreshed before that preset is loaded.
void PlxApp::LoadDataFiles() {
  LoadPrintedJobs();
  LoadInkUsage();
  RefreshInkSet(false);
  LoadInfoAndCounters();
  LoadHeadsHistory();
  LoadEventList();
  MediaStore::RefreshList(this, true);
  MediaStore::Load(this, config.status.current_media_name);
}

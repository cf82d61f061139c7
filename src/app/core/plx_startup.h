#pragma once
// The printer program's start-up state: the log categories, the simulator and test switches,
// the selected printer model and its name. PlxApp::Run writes every field on the main thread
// before the panel window (and so the boot thread) exists; afterwards they are only read, from
// any thread, without locks.
//
// The choices themselves are pure functions of the command line, the program's path and the
// values found in the parameter files, so that they can be checked case by case.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int kModelCount = 15;  // model ids 0 .. 14

// Log category indices of "MainApp", "Control", "Automat", "Network", "PrintEngine",
// "HeadDriver", in this order.
extern int AppLogCategories[6];
enum AppLogCategory : int {
  kLogMainApp = 0,
  kLogControl,
  kLogAutomat,
  kLogNetwork,
  kLogPrintEngine,
  kLogHeadDriver
};

extern bool SimulatorMode;
extern bool TestPmu;
// Chosen once at start-up; atomic because tests switch it while the
// machine's threads read it.
extern std::atomic<std::int8_t> ModelId;
// Display name per model id, then a null entry; also the option list of
// "Settings.Simulator.Model".
extern const char* ModelNames[kModelCount + 1];
// The machine's hardware options text; emptied at start-up, filled by the machine control's start
// (on a restart's thread too) while the web reads it: one of the machine's fixed texts, swapped
// whole.
extern std::atomic<const char*> MachineOptionsText;
extern bool UvOption;
extern bool VirtualHeadControllers;
// Set by the boot from "-no_inksupply" and "-no_heads" (the machine control keeps
// "-no_ctrl" and "-no_motion" as CtrlSimulation and NoMotionUnit).
extern bool NoInkSupplyUnit;
extern bool HeadSimulation;

// One row of the model table: the command-line option that selects it, its display name, its
// model id and the image the main panel shows while booting.
struct ModelRow {
  const char* option;
  const char* name;
  std::int32_t id;
  const char* boot_background;
};
// The fifteen rows in table order. A general option stands before the longer options that
// contain it, so the last matching row is the most specific one.
extern const ModelRow ModelTable[kModelCount];

// What the start-up decides from its inputs.
struct StartupChoice {
  std::string command_line;  // after the simulator and "-test_pmu" rewrites
  bool simulator = false;
  bool test_pmu = false;
  int model_id = 0;
  const char* model_name = nullptr;
  const char* boot_background = "";
  bool uv = false;
  bool virtual_heads = false;
  // Set when "Settings.Simulator.Model" held no model number; the text found.
  std::optional<std::string> bad_simulator_model;
};

// Reads one value straight from its parameter file (QELparm::ReadFileValue in the program).
using FileValueReader = std::function<std::optional<std::string>(const char* name)>;

// The simulator rewrite (program path containing "VAZozuziduve" or "-simulator" given), then the
// "-test_pmu" rewrite; the flags say which applied. The line has no length limit.
StartupChoice RewriteCommandLine(std::string command_line, std::string_view program_path);
// The whole choice: rewrites, model (in the simulator from "Settings.Simulator.Model", else the
// last model row whose option occurs in the line), name, boot background, "-uv" and the virtual
// head controllers. A simulator model value that is not a number of 0 .. 14 runs model 0.
StartupChoice ChooseStartup(std::string command_line, std::string_view program_path,
                            const FileValueReader& read_file_value);

// Fills ModelNames from the table and re-indexes it by model id.
void FillModelNames();
// Writes the choice into the start-up globals (ModelNames must be filled).
void ApplyStartupChoice(const StartupChoice& choice);

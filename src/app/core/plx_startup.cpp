/*
 * Decides at program start which printer model runs and with which switches, then publishes the
 * result in globals. ChooseStartup first extends the command line through RewriteCommandLine, then
 * takes the model from a file value in simulator mode or from the options otherwise, and looks up
 * its name and boot background. It changes no globals itself; ApplyStartupChoice does that in a
 * second step. FillModelNames fills the shared name list separately, and until it runs the entries
 * are null.
 */
#include "app/core/plx_startup.h"

#include "frameworklib/command_options.h"

int AppLogCategories[6] = {};
bool SimulatorMode = false;
bool TestPmu = false;
std::atomic<std::int8_t> ModelId{0};
const char* ModelNames[kModelCount + 1] = {};
std::atomic<const char*> MachineOptionsText{""};
bool UvOption = false;
bool VirtualHeadControllers = false;
bool NoInkSupplyUnit = false;
bool HeadSimulation = false;

// The options are searched as substrings and the last matching row wins, so an option that
// contains another has to come after it, as -vz4x follows -vz4. The ids 0 to 14 each occur once,
// in an order that is not the row order.
const ModelRow ModelTable[kModelCount] = {
    {"-vz3", "VZ3", 8, "BootGround+BootGround-VZ3"},
    {"-vz4", "VZ4", 7, "BootGround+BootGround-VZ4"},
    {"-vz4x", "VZ4x", 9, "BootGround+BootGround-VZ4x"},
    {"-vz4'16", "VZ4'16", 10, "BootGround+BootGround-VZ4'16"},
    {"-vz4e'17", "VZ4evo'17", 11, "BootGround+BootGround-VZ4e'17"},
    {"-vz5e", "VZ5evo", 4, "BootGround+BootGround-VZ5e"},
    {"-vz6", "VZ6", 1, "BootGround+BootGround-VZ6"},
    {"-vz6e", "VZ6evo", 5, "BootGround+BootGround-VZ6e"},
    {"-vz7", "VZ7", 6, "BootGround+BootGround-VZ7"},
    {"-vzk", "VZK", 0, "BootGround+BootGround-VZK"},
    {"-vzk2", "VZK2", 2, "BootGround+BootGround-VZK"},
    {"-vzk3", "VZKevo", 3, "BootGround+BootGround-VZK3"},
    {"-rezO8", "Orvenna", 12, "BootGround+BootGround-VZKOV"},
    {"-vzk4", "VZK'20", 13, "BootGround+BootGround-VZK4"},
    {"-vz3evo", "VZ3evo", 14, "BootGround+BootGround-VZ3e"},
};

namespace {

constexpr const char* kSimulatorSuffix =
    " -simulator -showcursor -no_logs -no_heads -no_ctrl -no_passwd";
constexpr const char* kTestPmuSuffix = " -vz3 -showcursor -no_logs -no_heads -no_passwd";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A model number of the table, written as decimal digits with optional blanks around them.
std::optional<int> ParseModelNumber(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // The test for npos has to come first, because npos is no valid index. The digit test then turns
  // away signs as well as letters.
  if (first == std::string_view::npos || text[first] < '0' || text[first] > '9') return std::nullopt;
  // For a blank, "12" and a tab, first is 1 and the last non-blank is 2, so the length is 2 + 1 -
  // 1 = 2.
  text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  const auto value = ParseDecimal(text, 0, kModelCount - 1);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// The names in table order, then each position j takes the name of the last row with id j.
void BuildModelNames(const char* names[kModelCount + 1]) {
  for (int i = 0; i < kModelCount; ++i) names[i] = ModelTable[i].name;
  names[kModelCount] = nullptr;
  for (int j = 0; j < kModelCount; ++j)
    for (const ModelRow& row : ModelTable)
      if (row.id == j) names[j] = row.name;
}

}  // namespace

// The two tests are independent, so a line can get both suffixes. Each suffix starts with a blank
// to stay apart from the last option.
StartupChoice RewriteCommandLine(std::string command_line, std::string_view program_path) {
  StartupChoice choice;
  if (Contains(program_path, "VAZozuziduve") || Contains(command_line, "-simulator")) {
    command_line += kSimulatorSuffix;
    choice.simulator = true;
  }
  if (Contains(command_line, "-test_pmu")) {
    command_line += kTestPmuSuffix;
    choice.test_pmu = true;
  }
  choice.command_line = std::move(command_line);
  return choice;
}

// In simulator mode the model options on the command line are ignored. A missing reader or value
// leaves model 0; text that is no model number does too, but is kept in bad_simulator_model.
StartupChoice ChooseStartup(std::string command_line, std::string_view program_path,
                            const FileValueReader& read_file_value) {
  StartupChoice choice = RewriteCommandLine(std::move(command_line), program_path);
  const std::string& line = choice.command_line;

  choice.model_id = 0;
  if (choice.simulator) {
    if (const auto text =
            read_file_value ? read_file_value("Settings.Simulator.Model") : std::nullopt) {
      if (const auto model = ParseModelNumber(*text)) {
        choice.model_id = *model;
      } else {
        choice.bad_simulator_model = *text;
      }
    }
  } else {
    // No break here: -vz4x first matches -vz4 with id 7, then its own row, and ends with 9.
    for (const ModelRow& row : ModelTable)
      if (Contains(line, row.option)) choice.model_id = row.id;
  }

  const char* names[kModelCount + 1];
  BuildModelNames(names);
  choice.model_name = names[choice.model_id];
  for (const ModelRow& row : ModelTable) {
    if (row.id == choice.model_id) {
      choice.boot_background = row.boot_background;
      break;
    }
  }
  choice.uv = Contains(line, "-uv");
  choice.virtual_heads = Contains(line, "-vk") || choice.model_id >= 4;
  return choice;
}

void FillModelNames() { BuildModelNames(ModelNames); }

// Copies the choice to the globals. The cast to 8 bits fits, as the ids end at 14. The model name
// and boot background are not copied, so the caller has to take them from the choice.
void ApplyStartupChoice(const StartupChoice& choice) {
  SimulatorMode = choice.simulator;
  TestPmu = choice.test_pmu;
  ModelId = static_cast<std::int8_t>(choice.model_id);
  if (!choice.simulator) MachineOptionsText = "";
  UvOption = choice.uv;
  VirtualHeadControllers = choice.virtual_heads;
}

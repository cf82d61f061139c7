/*
 * Checks how a command line, the program's path and a settings reader become a startup choice:
 * model, names and mode switches. The tests are tables of inputs with expected results, and
 * Settings() stands in for the settings file, so ChooseStartup sees only the values a row gives
 * it. RewriteCommandLine is tested apart for the options it appends. Out-of-range simulator models
 * and the name table, which FillModelNames must fill before it is read, have tests of their own.
 */
#include "app/core/plx_startup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Starts with a space because it is appended straight to the line. "-simulator" is in it again, so
// a plain "-simulator" line ends up holding that option twice.
constexpr const char* kSimSuffix = " -simulator -showcursor -no_logs -no_heads -no_ctrl -no_passwd";
// Unlike the simulator's suffix it names a model, "-vz3", and leaves out "-no_ctrl". The
// "-test_pmu" row below accordingly expects model 8, "VZ3".
constexpr const char* kPmuSuffix = " -vz3 -showcursor -no_logs -no_heads -no_passwd";

// The lambda holds its own copy of the map, so the reader stays valid after the argument is gone.
// A missing name gives nullopt, which is not the same as an empty value.
FileValueReader Settings(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StartupChoiceTest, CommandLineAndPathChooseModelAndSwitches) {
  const char* kPath = "/opt/plexa/Plexafw64";
  // Name and background are listed separately because neither follows from the other: model 2 is
  // "VZK2" but shares the background of model 0, and model 12 is "Orvenna" with "VZKOV".
  const struct {
    const char* line;
    const char* path;
    const char* sim_model;  // "Settings.Simulator.Model" in its file; null: none
    int model;
    const char* name;
    const char* background;
    // In these rows virtual_heads is false for models 0, 2 and 3 unless "-vk" is given, and true
    // for the other models. It follows the model finally chosen: "-simulator -vz4" gives false
    // with model 0, but true when the settings choose model 12.
    bool simulator, test_pmu, uv, virtual_heads;
  } cases[] = {
      {"-vz4x", kPath, nullptr, 9, "VZ4x", "BootGround+BootGround-VZ4x", false, false, false, true},
      {"-vz3evo", kPath, nullptr, 14, "VZ3evo", "BootGround+BootGround-VZ3e", false, false, false,
       true},
      {"-rezO8", kPath, nullptr, 12, "Orvenna", "BootGround+BootGround-VZKOV", false, false, false,
       true},
      {"", kPath, nullptr, 0, "VZK", "BootGround+BootGround-VZK", false, false, false, false},
      {"-window", kPath, "12", 0, "VZK", "BootGround+BootGround-VZK", false, false, false, false},
      // In the simulator the model option is not read.
      {"-simulator -vz4", kPath, nullptr, 0, "VZK", "BootGround+BootGround-VZK", true, false, false,
       false},
      {"-simulator -vz4", kPath, "12", 12, "Orvenna", "BootGround+BootGround-VZKOV", true, false,
       false, true},
      {"-test_pmu", kPath, nullptr, 8, "VZ3", "BootGround+BootGround-VZ3", false, true, false,
       true},
      {"-simulator -test_pmu", kPath, "3", 3, "VZKevo", "BootGround+BootGround-VZK3", true, true,
       false, false},
      {"-vzk3", kPath, nullptr, 3, "VZKevo", "BootGround+BootGround-VZK3", false, false, false,
       false},
      {"-vzk3 -vk", kPath, nullptr, 3, "VZKevo", "BootGround+BootGround-VZK3", false, false, false,
       true},
      {"-vzk2", kPath, nullptr, 2, "VZK2", "BootGround+BootGround-VZK", false, false, false, false},
      {"-vz4'16", kPath, nullptr, 10, "VZ4'16", "BootGround+BootGround-VZ4'16", false, false, false,
       true},
      {"-vz4e'17", kPath, nullptr, 11, "VZ4evo'17", "BootGround+BootGround-VZ4e'17", false, false,
       false, true},
      {"-vzk4", kPath, nullptr, 13, "VZK'20", "BootGround+BootGround-VZK4", false, false, false,
       true},
      {"-vz6e", kPath, nullptr, 5, "VZ6evo", "BootGround+BootGround-VZ6e", false, false, false,
       true},
      {"", "/opt/VAZozuziduve/Plexafw64", nullptr, 0, "VZK", "BootGround+BootGround-VZK", true,
       false, false, false},
      // Repeated model options: the last matching row of the table wins, not the last option.
      {"-vz4 -vz3", kPath, nullptr, 7, "VZ4", "BootGround+BootGround-VZ4", false, false, false,
       true},
      // Options inside longer words still count.
      {"-vz4x-uv", kPath, nullptr, 9, "VZ4x", "BootGround+BootGround-VZ4x", false, false, true,
       true},
      {"-vz5e -uv", kPath, nullptr, 4, "VZ5evo", "BootGround+BootGround-VZ5e", false, false, true,
       true},
      {"-vzk -vk", kPath, nullptr, 0, "VZK", "BootGround+BootGround-VZK", false, false, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.line << "' " << c.path);
    std::map<std::string, std::string> values;
    // A null leaves the key out altogether, so the reader answers nullopt. The "-window" row does
    // set "12" and still expects model 0: the setting counts only in the simulator.
    if (c.sim_model) values["Settings.Simulator.Model"] = c.sim_model;
    const StartupChoice got = ChooseStartup(c.line, c.path, Settings(values));
    EXPECT_EQ(got.model_id, c.model);
    ASSERT_NE(got.model_name, nullptr);
    EXPECT_STREQ(got.model_name, c.name);
    EXPECT_STREQ(got.boot_background, c.background);
    EXPECT_EQ(got.simulator, c.simulator);
    EXPECT_EQ(got.test_pmu, c.test_pmu);
    EXPECT_EQ(got.uv, c.uv);
    EXPECT_EQ(got.virtual_heads, c.virtual_heads);
    // The models set in this table are all in range, and a missing one is not reported as bad
    // either: the simulator then simply runs model 0.
    EXPECT_FALSE(got.bad_simulator_model.has_value());
  }
}

// The original text must stay whole at the front, with the additions behind it. When both options
// are present, the simulator's suffix comes before the other one, whose "-vz3" does not override
// the simulator's model (see the "-simulator -test_pmu" row above).
TEST(StartupChoiceTest, RewritesAppendToTheWholeLine) {
  // Long enough to show that neither the search for options nor the appending stops at a short
  // fixed length: the option stands after 4096 other characters.
  const std::string long_line(4096, 'x');
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      {"-simulator", std::string("-simulator") + kSimSuffix},
      {"-test_pmu", std::string("-test_pmu") + kPmuSuffix},
      {"-simulator -test_pmu", std::string("-simulator -test_pmu") + kSimSuffix + kPmuSuffix},
      {"-window", "-window"},
      {long_line + " -simulator", long_line + " -simulator" + kSimSuffix},
      {long_line + " -test_pmu", long_line + " -test_pmu" + kPmuSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(RewriteCommandLine(c.line, "/opt/Plexafw64").command_line, c.want);
  }
  // A 4 KiB line still selects its model.
  EXPECT_EQ(ChooseStartup(long_line + " -rezO8", "/opt/Plexafw64", nullptr).model_id, 12);
}

// A simulator model that is no number of the table would index past the names: model 0.
TEST(StartupChoiceTest, SimulatorModelOutsideTheTableRunsModelZero) {
  // The edges are 14, the last model, and 15, the first number past it. Blanks around a number are
  // accepted, but trailing letters are not: "12abc" gives model 0, not 12. The twenty nines do not
  // fit an integer and must be refused, not wrapped into range.
  const struct {
    const char* value;
    int model;
    bool bad;
  } cases[] = {
      {"14", 14, false}, {" 3 ", 3, false}, {"0", 0, false},    {"15", 0, true},
      {"-1", 0, true},   {"abc", 0, true},  {"12abc", 0, true}, {"99999999999999999999", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const StartupChoice got = ChooseStartup("-simulator", "/opt/Plexafw64",
                                            Settings({{"Settings.Simulator.Model", c.value}}));
    EXPECT_EQ(got.model_id, c.model);
    // The flag is what tells a real "0" from a fallback to 0, as the model is the same in both
    // cases.
    EXPECT_EQ(got.bad_simulator_model.has_value(), c.bad);
    ASSERT_NE(got.model_name, nullptr);
    // Even after a bad setting there must be a usable background, since model 0 is a full entry of
    // the table.
    EXPECT_STRNE(got.boot_background, "");
  }
}

// The ids are positions in this array, so a name inserted in the middle would shift the later
// models. A new model needs its name added to the expected list too, because the loop runs to
// kModelCount and would otherwise read past the end of that list.
TEST(StartupChoiceTest, ModelNamesAreIndexedById) {
  FillModelNames();
  const char* const want[] = {"VZK",    "VZ6",       "VZK2",    "VZKevo", "VZ5evo",
                              "VZ6evo", "VZ7",       "VZ4",     "VZ3",    "VZ4x",
                              "VZ4'16", "VZ4evo'17", "Orvenna", "VZK'20", "VZ3evo"};
  for (int id = 0; id < kModelCount; ++id) {
    SCOPED_TRACE(id);
    ASSERT_NE(ModelNames[id], nullptr);
    EXPECT_STREQ(ModelNames[id], want[id]);
  }
  // The array has one entry more than there are models, and this null marks its end.
  EXPECT_EQ(ModelNames[kModelCount], nullptr);
}

}  // namespace

/*
 * Exercises the control graph, the panel and the media record's bindings as plain objects, with
 * tables of cases where one call is tried on several inputs. A panel is the main one while a test
 * holds it, and its skin, page and page-update count carry over from call to call, so the order of
 * calls inside a test matters. The message queue, the parameter registry and the model number are
 * shared by the process, which is why the tests empty, replace or reset them.
 */
#include "ui/plx_panel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "app/core/media_store.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/ui/qelgraph.h"
#include "support/temp_dir.h"

namespace {

TEST(QELgraphTest, KeepsEightTracesWithDistinctNames) {
  QELgraph graph;
  std::int32_t values[10] = {};
  const struct {
    const char* name;
    int value;
    bool added;
  } cases[] = {
      {"X", 0, true},  {"Y", 1, true},  {"X", 2, false}, {"Z", 3, true},  {"PMU", 4, true},
      {"T1", 5, true}, {"T2", 6, true}, {"T3", 7, true}, {"T4", 8, true}, {"T5", 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second X is refused without using up a slot, so X, Y, Z, PMU and T1 to T4 fill the eight
    // places and T5 is turned away as the ninth.
    EXPECT_EQ(graph.AddTrace(c.name, &values[c.value], 0, 100, 0), c.added);
  }
  const auto traces = graph.Traces();
  ASSERT_EQ(traces.size(), 8u);
  EXPECT_EQ(traces[0].value, &values[0]) << "the first X stays";
  EXPECT_EQ(traces[7].name, "T4");
  EXPECT_FALSE(graph.IsOpen());
}

TEST(PlxPanelTest, SkinFallsBackToTheDefault) {
  testing_support::TempWorkDir dir;
  dir.Write("Skins/Blue/panel.png", "x");
  PlxPanel panel;
  const struct {
    const char* name;
    const char* want;
    bool logged;
  } cases[] = {
      {"Blue", "Blue", false},
      {nullptr, "Default", false},
      {"", "Default", false},
      {"Missing", "Default", true},
      {"../Skins/../../etc", "Default", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    automation_test::LogCapture capture;
    // The panel is shared by the cases: Blue is set first, so the null name that follows must
    // bring back Default and cannot pass by leaving the skin alone.
    panel.SetSkin(c.name);
    EXPECT_EQ(panel.Skin(), c.want);
    EXPECT_EQ(capture.Count("Skin '") == 1, c.logged);
  }
}

TEST(PlxPanelTest, PagesAndBusyByte) {
  PlxPanel panel;
  EXPECT_EQ(MainPlxPanel(), &panel);
  // The framework's ShowPage shows the registered pages; an unknown name changes nothing.
  EXPECT_EQ(panel.CurrentPage(), "");
  EXPECT_TRUE(panel.ShowPage("StartupPage"));
  // A null name is accepted and leaves the page as it is, while an unknown name is refused.
  EXPECT_TRUE(panel.ShowPage(nullptr));
  EXPECT_EQ(panel.CurrentPage(), "StartupPage");
  EXPECT_TRUE(panel.ShowPage("LocalModePage"));
  EXPECT_FALSE(panel.ShowPage("NoSuchPage"));
  EXPECT_EQ(panel.CurrentPage(), "LocalModePage");
  panel.UpdatePages(false);
  EXPECT_EQ(panel.PageUpdates(), 1);
  panel.busy = 1;
  EXPECT_EQ(panel.busy.load(), 1);
}

// The parameters bind the preset's fields at the file's offsets: ids 176, 177, 181, 195, 187-190,
// 204, 203, 178, 179, 180.
TEST(PlxPanelTest, MediaPresetBindsItsFieldsInRecordOrder) {
  MediaPreset preset{};
  PlxMediaPresetBinding binding;
  BindMediaPreset(preset, binding);
  // Turns a bound pointer into its distance in bytes from the start of the record, whatever the
  // field's type.
  const auto at = [&](const void* field) {
    return static_cast<std::size_t>(static_cast<const char*>(field) -
                                    reinterpret_cast<const char*>(&preset));
  };
  const struct {
    const char* what;
    const void* field;
    std::size_t offset;
  } cases[] = {
      {"width 176", binding.width, 0},
      {"after width 177", binding.after_width, 2},
      {"head height 181", binding.head_height, 4},
      {"feeding compensation 195", binding.feeding_compensation, 8},
      {"bidir 187", binding.bidir[0], 12},
      {"bidir 190", binding.bidir[3], 18},
      {"antifoam duration 204", binding.antifoam_duration, 28},
      {"antifoam frequency 203", binding.antifoam_frequency, 29},
      {"tension 178", binding.tension, 40},
      {"uv power 179", binding.uv_lamp_power, 41},
      {"uv lamps 180", binding.uv_lamps, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A shifted field would show here: bidir starts at 12 and its fourth entry sits at 18, so the
    // entries are two bytes apart.
    EXPECT_EQ(at(c.field), c.offset);
  }
  EXPECT_EQ(sizeof(MediaPreset), 104u);
}

TEST(PlxPanelTest, PeekLeavesTheMessageQueued) {
  // The queue outlives a test, so leftovers are drained first; otherwise the peek at an empty
  // queue could see them.
  while (platform::MainWindowQueue().Get(0)) {
  }
  PlxPanel panel;
  EXPECT_FALSE(PeekPanelMessage(&panel));
  platform::WindowMessage m;
  m.message = QELpanel::kCommandMessage;
  ASSERT_FALSE(platform::MainWindowQueue().Post(std::move(m)).has_value());
  EXPECT_TRUE(PeekPanelMessage(&panel));
  EXPECT_TRUE(PeekPanelMessage(&panel));
  EXPECT_TRUE(platform::MainWindowQueue().Get(0).has_value());
}

}  // namespace

namespace {

// Panel command 935 re-applies the model's defaults and limits the print window to the printing
// width, on models 10, 11 and 14 only.
TEST(PlxPanelTest, ModelDefaultsCommandLimitsThePrintWindow) {
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  // The registry has to be in place before the parameters are defined and loaded, and only then
  // are they looked up by name.
  ScopedParmRegistry use(registry);
  PlxMachineConfig config;
  AppParameters().Define(config, 10);
  QELparm::Load();
  QELparm& start = *QELparm::Find("Status.PrintStart");
  QELparm& width = *QELparm::Find("Status.PrintWidth");
  PlxPanel panel;
  const struct {
    int model;
    bool limited;
  } cases[] = {{8, false}, {12, false}, {10, true}, {11, true}, {14, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Both ranges go back to zero in each round, so limits seen below come from this model's
    // command and not from the round before.
    start.SetRange(0, 0);
    width.SetRange(0, 0);
    ModelId = static_cast<std::int8_t>(c.model);
    panel.OnCommandMessage(PlxPanel::kCommandModelDefaults, 0);
    const double printing_width = QELparm::Find("Motion.Carriage.PrintingWidth")->Value();
    ASSERT_GT(printing_width, 100);
    EXPECT_EQ(start.Min(), 0);
    EXPECT_EQ(start.Max(), c.limited ? printing_width : 0);
    EXPECT_EQ(width.Min(), c.limited ? 10 : 0);
    EXPECT_EQ(width.Max(), c.limited ? printing_width : 0);
  }
  ModelId = 0;
}

}  // namespace

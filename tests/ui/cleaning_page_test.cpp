// The cleaning page: its layout by colours, model and capping, the cleanable rule, the tank
// pairing, the clean-all question and the selection the cleaning takes, the automatic-cleaning
// controls, the freeze while a cleaning runs and the back button's recomputed interval of a
// running job.

#include "ui/cleaning_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/heads_cleaning.h"
#include "machine/plotter.h"
#include "machine_sim/tank_model.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "support/ink_set.h"
#include "support/panel_driver.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

const StatusControl* Find(const std::vector<StatusControl>& layout, int id) {
  const auto it = std::find_if(layout.begin(), layout.end(),
                               [&](const StatusControl& c) { return c.id == id; });
  return it == layout.end() ? nullptr : &*it;
}

TEST(CleaningLayoutTest, ControlsFollowColoursModelAndCapping) {
  const struct {
    const char* what;
    CleaningLayoutInput in;
    std::vector<int> present, absent;
  } cases[] = {
      {"4 colours, model 0", {0, 4, 0}, {131, 134, 141, 144, 66, 68, 150}, {135, 138, 145, 148}},
      {"8 colours, model 12", {12, 8, 1}, {131, 138, 141, 148, 66, 68, 150}, {}},
      {"model 10 has no washer", {10, 8, 0}, {150}, {66, 68}},
      {"models 7, 8, 9, 11, 14 neither", {7, 8, 0}, {}, {66, 68}},
      {"capping type 2", {13, 6, 2}, {66, 68, 136}, {150, 137}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = CleaningLayout(c.in);
    for (int id : c.present) EXPECT_NE(Find(layout, id), nullptr) << id;
    for (int id : c.absent) EXPECT_EQ(Find(layout, id), nullptr) << id;
    for (int id : {130, 129, 128, 40, 25, 149, 139, 1616, 140, 1617, 151})
      EXPECT_NE(Find(layout, id), nullptr) << id;
  }
  for (int model : {8, 9, 11, 14}) EXPECT_EQ(Find(CleaningLayout({model, 8, 0}), 66), nullptr);
  const auto eight = CleaningLayout({0, 8, 0});
  const StatusControl* last = Find(eight, 138);
  EXPECT_EQ(last->name, "ID_CLEANCOLOR1+7");
  EXPECT_EQ(last->caption, "8");
  EXPECT_DOUBLE_EQ(last->x, 1.5 + 0.75 * 7);
  EXPECT_EQ(Find(eight, 131)->name, "ID_CLEANCOLOR1");
  EXPECT_DOUBLE_EQ(Find(eight, 145)->y, 9.1);
  EXPECT_EQ(Find(eight, 149)->caption, "<Move carriage|to maintenance position>");
  EXPECT_EQ(Find(eight, 151)->image, "Icon_Back");
}

TEST(CleaningLayoutTest, TheCleanableRule) {
  const auto with = [](auto change) {
    CleanableInput in;
    in.colour = 2;
    in.colours = 4;
    in.installed = true;
    change(in);
    return in;
  };
  const struct {
    const char* what;
    CleanableInput in;
    bool cleanable;
  } cases[] = {
      {"installed, loading enabled, not low", with([](auto&) {}), true},
      {"beyond the colour count", with([](auto& i) { i.colour = 4; }), false},
      {"no ink installed", with([](auto& i) { i.installed = false; }), false},
      {"loading disabled", with([](auto& i) { i.loading_disabled = true; }), false},
      {"ink low", with([](auto& i) { i.low = true; }), false},
      {"waste tank full", with([](auto& i) { i.waste_full = true; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ColourCleanable(c.in), c.cleanable);
  }
  for (int model = 0; model <= 14; ++model) {
    SCOPED_TRACE(model);
    const bool pairs = model == 10 || model == 11 || model == 14;
    EXPECT_EQ(CleaningTankPairing(model, 1), pairs);
    EXPECT_FALSE(CleaningTankPairing(model, 0));
  }
}

class CleaningPageTest : public ::testing::Test {
 protected:
  explicit CleaningPageTest(int model = 0) : d(Options(model)) {
    JobState = kJobIdle;
    Ctrl().StatusWord = 0;
    Ctrl().InkSupplyReady = 1;
    for (int k = 0; k < 8; ++k) Status(163 + k, 0);
    Status(42, 0);
  }
  ~CleaningPageTest() override {
    JobState = kJobIdle;
    Ctrl().InkSupplyReady = 0;
    for (int k = 0; k < 8; ++k) Status(163 + k, 0);
    Status(42, 0);
    CTRL_HeadsCleaningObject().active = 0;
    // A cleaning that ran gives the ink channels back on.
    for (int c = 1; c <= 161; ++c) CTRL_SetOutput(c, 0);
    for (int id = 131; id <= 148; ++id) QELparm::ById(id).Set(0, false);
    QELparm::ById(139).Set(0, false);
  }
  static PanelDriverOptions Options(int model) {
    PanelDriverOptions o;
    o.model = model;
    return o;
  }
  static void Status(int channel, int v) {
    std::uint8_t* b = CTRL_ChannelByte(channel);
    ASSERT_NE(b, nullptr) << channel;
    IoStore(*b, static_cast<std::uint8_t>(v));
  }
  void Set(const char* name, double v) {
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    p->Set(v, false);
  }
  // n colours, each installed, loading enabled.
  void Inks(int n) {
    std::vector<int> indices;
    for (int k = 0; k < n; ++k) indices.push_back(1 + k);
    testing_support::InstallInks(d, indices);
  }
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("Cleaning"));
    d.Pump();
  }
  bool Enabled(int id) { return d.Widget(id) && d.Widget(id)->enabled; }
  double Value(int id) { return QELparm::ById(id).Value(); }
  PanelDriver d;
};

TEST_F(CleaningPageTest, ColoursThatCannotBeCleanedAreDisabledAndDeselected) {
  Inks(4);
  Show();
  EXPECT_FALSE(d.Widget(135)) << "four colours only";
  EXPECT_FALSE(d.Widget(145));
  d.Tick();
  for (int id = 131; id <= 134; ++id) EXPECT_TRUE(Enabled(id)) << id;
  EXPECT_NE(d.Widget(131)->image, "") << "the colour's ink drop";
  ASSERT_TRUE(d.Tap(131));
  ASSERT_TRUE(d.Tap(133));
  EXPECT_EQ(Value(131), 1);
  EXPECT_EQ(Value(133), 1);

  Status(163 + 2, 1);  // colour 3 runs low
  d.Tick();
  EXPECT_FALSE(Enabled(133));
  EXPECT_EQ(Value(133), 0) << "deselected at the refresh";
  EXPECT_EQ(Value(131), 1);

  Status(163 + 2, 0);
  Status(42, 1);  // the waste tank is full
  d.Tick();
  for (int id = 131; id <= 134; ++id) {
    EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_EQ(Value(id), 0) << id;
  }
  Status(42, 0);
  Set("InkSupply.Color2.DisableInkLoading", 1);
  d.Tick();
  EXPECT_FALSE(Enabled(132));
  EXPECT_TRUE(Enabled(131));
}

TEST_F(CleaningPageTest, CleaningButtonsFollowCoversFoldJobAndInkSupply) {
  Inks(4);
  Show();
  d.Tick();
  EXPECT_TRUE(Enabled(129));
  EXPECT_TRUE(Enabled(149));
  const struct {
    const char* what;
    std::uint32_t alarms;
    int job;
    int ready;
    bool clean, maintenance;
  } cases[] = {
      {"covers open", 1u << 0, kJobIdle, 1, false, false},
      {"fold detected", 1u << 2, kJobIdle, 1, false, true},
      {"aborting", 0, kJobAborting, 1, false, false},
      {"printing", 0, kJobPrinting, 1, true, false},
      {"ink supply not ready", 0, kJobIdle, 0, false, true},
      {"all clear", 0, kJobIdle, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ctrl().StatusWord = c.alarms;
    JobState = c.job;
    Ctrl().InkSupplyReady = static_cast<std::uint8_t>(c.ready);
    d.Tick();
    for (int id : {128, 129, 130}) EXPECT_EQ(Enabled(id), c.clean) << id;
    EXPECT_EQ(Enabled(149), c.maintenance);
    EXPECT_FALSE(Enabled(25)) << "the heads are not ready";
  }
}

TEST_F(CleaningPageTest, ARunningCleaningFreezesTheEnableStates) {
  Inks(4);
  Show();
  d.Tick();
  ASSERT_TRUE(Enabled(129));
  ASSERT_TRUE(d.Tap(132));
  CTRL_HeadsCleaningObject().active = 1;
  Ctrl().StatusWord = 1u << 0;
  Status(42, 1);
  d.Tick();
  EXPECT_TRUE(Enabled(129)) << "kept while the cleaning runs";
  EXPECT_TRUE(Enabled(132));
  EXPECT_EQ(Value(132), 1);
  CTRL_HeadsCleaningObject().active = 0;
  d.Tick();
  EXPECT_FALSE(Enabled(129));
  EXPECT_EQ(Value(132), 0);
  Ctrl().StatusWord = 0;
}

TEST_F(CleaningPageTest, AutomaticCleaningOffHidesTheIntervalAndClearsItsColours) {
  Inks(4);
  QELparm::ById(139).Set(2, false);
  QELparm::ById(142).Set(1, false);
  Show();
  EXPECT_TRUE(d.Widget(140)->shown);
  EXPECT_TRUE(d.Widget(1616)->shown);
  EXPECT_TRUE(Enabled(142));
  d.AnswerList(0);  // "<Automatic cleaning disabled>"
  ASSERT_TRUE(d.Tap(139));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Value(139), 0);
  EXPECT_EQ(Value(142), 0);
  EXPECT_EQ(d.Page(), "Cleaning");
  EXPECT_FALSE(d.Widget(140)->shown);
  EXPECT_FALSE(d.Widget(1616)->shown);
  EXPECT_FALSE(d.Widget(1617)->shown);
  for (int id = 141; id <= 144; ++id) EXPECT_FALSE(Enabled(id)) << id;
}

TEST_F(CleaningPageTest, BackRecomputesTheRunningJobsInterval) {
  Inks(4);
  Show();
  JobState = kJobPrinting;
  print::Job().auto_clean_interval.store(0);
  QELparm::ById(139).Set(2, false);
  QELparm::ById(140).Set(5, false);
  QELparm::ById(141).Set(1, false);
  ASSERT_TRUE(d.Tap(151));
  EXPECT_EQ(d.Page(), "LocalModePage");
  EXPECT_GT(print::Job().auto_clean_interval.load(), 0) << "the page's new setting counts";

  Show();
  QELparm::ById(141).Set(0, false);
  ASSERT_TRUE(d.Tap(151));
  EXPECT_EQ(print::Job().auto_clean_interval.load(), 0) << "no colour: no automatic cleaning";
  JobState = kJobIdle;
}

// A cleaning button with no colour selected asks to clean them all: No starts nothing, Yes
// selects each installed colour that may load and is not low, the full waste tank
// notwithstanding, and the cleaning takes that selection; afterwards the selection is cleared.
TEST_F(CleaningPageTest, CleanAllSelectsWhatMayBeCleanedDespiteTheWasteTank) {
  Inks(4);
  Set("InkSupply.Color2.DisableInkLoading", 1);
  Status(163 + 2, 1);  // colour 3 runs low
  Status(42, 1);       // the waste tank is full
  Show();
  d.Tick();
  for (int id = 131; id <= 134; ++id) ASSERT_FALSE(Enabled(id)) << id;
  ASSERT_TRUE(Enabled(129));
  HeadsCleaning& cleaning = CTRL_HeadsCleaningObject();
  for (auto& s : cleaning.selected) s.store(7);

  d.AnswerBox(0);  // "<No>"
  ASSERT_TRUE(d.Tap(129));
  d.Pump();
  EXPECT_TRUE(d.ScriptDone());
  ASSERT_EQ(d.popups().size(), 1u);
  EXPECT_EQ(d.popups()[0].text, "Clean all colors?");
  EXPECT_EQ(cleaning.selected[0].load(), 7) << "no cleaning ran";
  for (int id = 131; id <= 138; ++id) EXPECT_EQ(Value(id), 0) << id;

  d.AnswerBox(1);  // "<Yes>"
  ASSERT_TRUE(d.Tap(129));
  d.Pump();
  EXPECT_TRUE(d.ScriptDone());
  const std::vector<int> want = {1, 0, 0, 1, 0, 0, 0, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(cleaning.selected[k].load(), want[k]) << k;
  for (int id = 131; id <= 134; ++id) EXPECT_EQ(Value(id), 0) << "cleared after the cleaning";
  EXPECT_EQ(d.Page(), "Cleaning");
  Status(163 + 2, 0);
  Set("InkSupply.Color2.DisableInkLoading", 0);
}

// The cleanable rule on the colour buttons with the ink-supply side simulated: an ink runs low
// as its main tank drains (by a steady draw or by its pump), the waste tank fills from a purge,
// and the ink set and the loading lock count as well. Every colour is selected before each case;
// those that cannot be cleaned are disabled and deselected at the next refresh.
TEST_F(CleaningPageTest, TheTankModelsLevelsDecideWhatMayBeCleaned) {
  machine_sim::TankModel tanks;
  tanks.simulate_main_tanks = true;
  tanks.simulate_waste = true;
  tanks.Install();
  Inks(4);
  Show();
  const struct {
    const char* what;
    std::function<void()> change;
    int ms;  // the tanks' time before the refresh
    std::vector<int> cleanable;
  } cases[] = {
      {"every tank full", [] {}, 1000, {1, 1, 1, 1}},
      {"colour 3's main tank still above its low mark",
       [&] {
         tanks.main_level[2] = 6.5;
         tanks.main_draw = 1.0;
       },
       1000, {1, 1, 1, 1}},
      {"colour 3's main tank drawn down to its low mark",
       [&] {
         tanks.main_level[2] = 5.5;
         tanks.main_draw = 1.0;
       },
       1000, {1, 1, 0, 1}},
      {"colour 2's pump empties its main tank",
       [&] {
         tanks.main_level[1] = 5.2;
         Units().PumpSpeedOut[1] = 16;
       },
       5000, {1, 0, 1, 1}},
      {"the waste tank fills from a purge",
       [&] {
         tanks.waste_level = 94.0;
         CTRL_SetOutput(107, 1);
       },
       1000, {0, 0, 0, 0}},
      {"the waste tank reported full", [&] { tanks.waste_full = true; }, 0, {0, 0, 0, 0}},
      {"colour 2's ink loading disabled",
       [&] { Set("InkSupply.Color2.DisableInkLoading", 1); }, 0, {1, 0, 1, 1}},
      {"colour 4 has no ink",
       [&] {
         ASSERT_TRUE(QELparm::Find("InkSet.Color4.InkWaveform")->SetText("Not set", false));
         d.app().RefreshInkSet(false);
       },
       0, {1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Inks(4);
    for (double& level : tanks.main_level) level = 100.0;
    tanks.main_draw = 0.0;
    tanks.waste_level = 0.0;
    tanks.waste_full = false;
    Units().PumpSpeedOut[1] = 0;
    CTRL_SetOutput(107, 0);
    tanks.Step(0);
    d.Tick();
    for (int k = 0; k < 4; ++k) {
      ASSERT_TRUE(Enabled(131 + k)) << "colour " << k + 1 << " before the change";
      QELparm::ById(131 + k).Set(1, false);
    }
    c.change();
    tanks.Step(c.ms);
    d.Tick();
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(Enabled(131 + k), c.cleanable[k] != 0) << "colour " << k + 1;
      EXPECT_EQ(Value(131 + k), c.cleanable[k]) << "colour " << k + 1;
    }
  }
  Units().PumpSpeedOut[1] = 0;
}

class CleaningPageModel10Test : public CleaningPageTest {
 protected:
  CleaningPageModel10Test() : CleaningPageTest(10) {}
};

TEST_F(CleaningPageModel10Test, FourTanksPairColourKWithSevenMinusK) {
  Inks(8);
  Set("InkSupply.NumberOftanks", 1);
  Show();
  d.Tick();
  ASSERT_TRUE(d.Tap(132));
  EXPECT_EQ(Value(132), 1);
  EXPECT_EQ(Value(137), 1) << "colour 2's partner, colour 7";
  EXPECT_EQ(d.Widget(137)->value, 1);
  ASSERT_TRUE(d.Tap(137));
  EXPECT_EQ(Value(132), 0);
  EXPECT_EQ(d.Widget(132)->value, 0);

  Set("InkSupply.NumberOftanks", 0);
  ASSERT_TRUE(d.Tap(131));
  EXPECT_EQ(Value(138), 0) << "eight tanks: no pairing";
  Set("InkSupply.NumberOftanks", 0);
}

// With four tanks a clean-all judges colours 1 to 4 and gives each partner the same choice.
TEST_F(CleaningPageModel10Test, CleanAllJudgesTheFirstHalfAndCopiesToThePartners) {
  Inks(8);
  Set("InkSupply.NumberOftanks", 1);
  Status(163 + 1, 1);  // colour 2 low: colour 7 goes with it
  Status(163 + 5, 1);  // colour 6 low: its partner, colour 3, decides
  Show();
  d.Tick();
  HeadsCleaning& cleaning = CTRL_HeadsCleaningObject();
  d.AnswerBox(1);  // "<Yes>"
  ASSERT_TRUE(d.Tap(130));
  d.Pump();
  EXPECT_TRUE(d.ScriptDone());
  const std::vector<int> want = {1, 0, 1, 1, 1, 1, 0, 1};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(cleaning.selected[k].load(), want[k]) << k;
  Set("InkSupply.NumberOftanks", 0);
}

}  // namespace

// The block of unit controls and status the operation pages include, and the washer options.

#include "ui/status_controls_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/images.h"
#include "frameworklib/writefilter.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/machine_tasks.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "print/print_path.h"
#include "print/receive_ring.h"
#include "support/panel_driver.h"
#include "ui/plx_panel_commands.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::SeenPopup;

constexpr double kPx = 4096;

const StatusControl* Find(const std::vector<StatusControl>& layout, int id) {
  const auto it = std::find_if(layout.begin(), layout.end(),
                               [&](const StatusControl& c) { return c.id == id; });
  return it == layout.end() ? nullptr : &*it;
}

std::vector<int> Ids(const std::vector<StatusControl>& layout) {
  std::vector<int> ids;
  for (const auto& c : layout) ids.push_back(c.id);
  return ids;
}

// The unit row: slots, first slot, button widths and value buttons over the screen width and the
// installed units.
TEST(StatusLayoutTest, UnitSlotsShareTheScreenWidth) {
  StatusLayoutInput three;  // model 0: static bars, extraction, washer
  three.static_bars = three.extraction = true;
  StatusLayoutInput one;  // model 7: the vacuum alone
  one.model = 7;
  StatusLayoutInput nine;  // model 12 with every unit a washer model may have
  nine.model = 12;
  nine.widener = 2;
  nine.static_bars = nine.pressure_roll = nine.extraction = nine.ir_lamps = true;
  nine.belt_heater = nine.feeder = true;
  nine.dryer_kind = 2;
  StatusLayoutInput wide = three;
  wide.screen_width = 1024;
  const struct {
    const char* what;
    StatusLayoutInput in;
    std::vector<int> units;
    int first_x, width;
    std::vector<std::pair<int, int>> values;  // value button id, its x
  } cases[] = {
      {"3 units on 800 px", three, {42, 54, 66}, 5, 262, {{44, 202}, {57, 466}, {71, 730}}},
      {"1 unit", one, {82}, 4, 792, {}},
      {"3 units on 1024 px", wide, {42, 54, 66}, 4, 337, {{44, 4 + 339 - 67}, {71, 4 + 3 * 339 - 67}}},
  };
  // Nine units leave the pressure roll's three keys no room in an equal slot: its slot takes what
  // they need, the others share the rest, and the row keeps its place and order.
  {
    const std::vector<int> units = {46, 42, 50, 54, 66, 58, 85, 63, 81};
    EXPECT_EQ(StatusUnitIds(nine), units);
    const auto layout = StatusLayout(nine);
    int x = 5;
    for (int id : units) {
      SCOPED_TRACE(id);
      const StatusControl* main = Find(layout, id);
      ASSERT_NE(main, nullptr);
      EXPECT_EQ(main->x, kPx + x);
      x += static_cast<int>(main->w - kPx) + 2;
    }
    EXPECT_EQ(x, 5 + 9 * 88);
    EXPECT_GT(Find(layout, 50)->w, Find(layout, 81)->w);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StatusUnitIds(c.in), c.units);
    const auto layout = StatusLayout(c.in);
    const int slot = c.width + 2;
    for (std::size_t k = 0; k < c.units.size(); ++k) {
      const StatusControl* main = Find(layout, c.units[k]);
      ASSERT_NE(main, nullptr);
      EXPECT_EQ(main->x, kPx + c.first_x + static_cast<int>(k) * slot);
      EXPECT_EQ(main->w, kPx + c.width);
      EXPECT_EQ(main->y, 8.7);
      EXPECT_EQ(main->h, 1.3);
    }
    for (const auto& [id, x] : c.values) {
      SCOPED_TRACE(id);
      const StatusControl* value = Find(layout, id);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->x, kPx + x);
      EXPECT_EQ(value->w, kPx + 65);
      EXPECT_EQ(value->style, 0x48518);
    }
  }
}

// On every model and unit set, on both layout widths: each unit's small keys lie inside its own
// button (whose presses they take first), clear of its lamp (12 px at 4 px from its left edge)
// and apart from each other, each at least as wide as its icon (the skin's 32 px, the
// selvedges' 60) with 2 px each side; the buttons apart from each other, in the order they are
// added.
TEST(StatusLayoutTest, NoUnitKeyCoversAnother) {
  struct Box {
    int id, left, right;
    bool lamp = false;
  };
  int layouts = 0;
  for (int model = 0; model <= 14; ++model) {
    for (const int width : {800, 1024}) {
      for (int mask = 0; mask < (1 << 7); ++mask) {
        for (const int dryer : {0, 2, 6}) {
          StatusLayoutInput in;
          in.model = model;
          in.screen_width = width;
          in.widener = (mask & 1) != 0 ? 2 : 0;
          in.static_bars = in.discharge_bar = (mask & 2) != 0;
          in.pressure_roll = in.moving_roll = in.moving_roll_heater = in.selvedges =
              (mask & 4) != 0;
          in.extraction = (mask & 8) != 0;
          in.ir_lamps = (mask & 16) != 0;
          in.belt_heater = (mask & 32) != 0;
          in.feeder = (mask & 64) != 0;
          in.dryer_kind = dryer;
          in.vacuum_power_steps = 3;
          const std::vector<int> units = StatusUnitIds(in);
          std::vector<Box> buttons, keys;
          for (const StatusControl& c : StatusLayout(in)) {
            if (c.y != 8.7) continue;  // the unit row only
            const Box box{c.id, static_cast<int>(c.x - kPx), static_cast<int>(c.x + c.w - 2 * kPx)};
            const bool unit = std::find(units.begin(), units.end(), c.id) != units.end() ||
                              c.id == UI_PAGE_StatusAndControls::ID_TORVIX_SHOW_PANEL;
            if (unit) {
              buttons.push_back(box);
              buttons.back().lamp = (c.style & 7) != 0;
              continue;
            }
            SCOPED_TRACE(testing::Message() << "model " << model << ", " << width << " px, units "
                                            << mask << ", dryer " << dryer << ", key " << c.id);
            ASSERT_FALSE(buttons.empty());
            EXPECT_GT(box.right, box.left);
            EXPECT_GE(box.left, buttons.back().left + (buttons.back().lamp ? 16 : 0))
                << "clear of unit " << buttons.back().id << "'s lamp";
            if (!c.image.empty()) {
              EXPECT_GE(box.right - box.left, (c.image == "icon_selvedge5" ? 60 : 32) + 4)
                  << c.image << " cut";
            }
            EXPECT_LE(box.right, buttons.back().right) << "inside unit " << buttons.back().id;
            for (const Box& other : keys)
              EXPECT_TRUE(box.right <= other.left || other.right <= box.left) << other.id;
            keys.push_back(box);
          }
          for (std::size_t i = 1; i < buttons.size(); ++i)
            EXPECT_LE(buttons[i - 1].right, buttons[i].left);
          ++layouts;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
  EXPECT_EQ(layouts, 15 * 2 * 128 * 3);
}

// Which controls a layout holds, over model, options, dryer kind, pane kind, sensor and the
// dryer panel.
TEST(StatusLayoutTest, ControlsFollowModelOptionsAndPane) {
  const auto with = [](auto change) {
    StatusLayoutInput in;
    change(in);
    return in;
  };
  const struct {
    const char* what;
    StatusLayoutInput in;
    std::vector<int> present, absent;
  } cases[] = {
      {"plain model 0", with([](auto&) {}), {66, 71, 96, 97}, {30, 217, 99, 93, 98, 111, 82, 67}},
      {"dryer panel shown", with([](auto& i) { i.dryer_panel_shown = true; }), {30}, {}},
      {"clock pane", with([](auto& i) { i.pane_kind = 1; }), {217}, {99, 100}},
      {"buffer pane", with([](auto& i) { i.pane_kind = 3; }), {217}, {99}},
      {"environment pane", with([](auto& i) { i.pane_kind = 2, i.environment_sensor = true; }),
       {99, 100, 101, 102}, {217}},
      {"environment pane without sensor", with([](auto& i) { i.pane_kind = 2; }), {}, {99, 217}},
      {"media counter, speed limit, 4 inks",
       with([](auto& i) { i.media_counter = true, i.speed_limit = 80, i.colors = 4; }),
       {93, 98, 111, 114}, {115}},
      {"model 8", with([](auto& i) { i.model = 8; }), {82}, {66, 96, 97, 84}},
      {"model 10 with a vacuum scale", with([](auto& i) { i.model = 10, i.vacuum_power_steps = 4; }),
       {82, 84}, {}},
      {"model 12 washer", with([](auto& i) { i.model = 12; }), {66, 67}, {71}},
      {"dryer kind 2", with([](auto& i) { i.dryer_kind = 2; }), {58, 62}, {60, 234}},
      {"dryer kind 6", with([](auto& i) { i.dryer_kind = 6; }), {234}, {58, 60, 62}},
      {"dryer kind 7", with([](auto& i) { i.dryer_kind = 7; }), {}, {58, 234}},
      {"dryer kind 3", with([](auto& i) { i.dryer_kind = 3; }), {58, 60}, {62}},
      {"discharge bar", with([](auto& i) { i.static_bars = i.discharge_bar = true; }), {42, 44, 45}, {}},
      {"widener kind 1", with([](auto& i) { i.widener = 1; }), {46}, {47}},
      {"moving roll on model 3",
       with([](auto& i) { i.model = 3, i.pressure_roll = i.moving_roll = i.moving_roll_heater = true; }),
       {50, 51, 52}, {48}},
      {"moving roll on model 2", with([](auto& i) { i.model = 2, i.pressure_roll = i.moving_roll = true; }),
       {50}, {51, 52}},
      {"model 13 roll with selvedges",
       with([](auto& i) { i.model = 13, i.pressure_roll = i.selvedges = true; }), {50, 51, 52, 48}, {}},
      {"belt heater on model 12", with([](auto& i) { i.model = 12, i.belt_heater = true; }), {63, 65}, {}},
      {"belt heater on model 3", with([](auto& i) { i.model = 3, i.belt_heater = true; }), {63}, {65}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ids = Ids(StatusLayout(c.in));
    for (int id : c.present) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    for (int id : c.absent) EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  // The icon buttons of a pressure roll on models 12 and 13 sit from the slot's right end.
  StatusLayoutInput roll;
  roll.model = 12;
  roll.pressure_roll = roll.selvedges = true;
  const auto layout = StatusLayout(roll);
  const double x = Find(layout, 50)->x - kPx, w = Find(layout, 50)->w - kPx + 2;
  EXPECT_EQ(Find(layout, 52)->x - kPx, x + w - 46);
  EXPECT_EQ(Find(layout, 51)->x - kPx, x + w - 90);
  EXPECT_EQ(Find(layout, 48)->x - kPx, x + w - 155);
}

class StatusAndControlsTest : public ::testing::Test {
 protected:
  explicit StatusAndControlsTest(int model = 0) : d(Options(model)) {}
  static PanelDriverOptions Options(int model) {
    PanelDriverOptions o;
    o.model = model;
    return o;
  }
  void Set(const char* name, double v) {
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    p->Set(v, false);
  }
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
    d.Pump();
  }
  PanelDriver d;
};

class WasherOptionsTest : public StatusAndControlsTest {
 protected:
  WasherOptionsTest() : StatusAndControlsTest(12) {}
};

TEST_F(StatusAndControlsTest, TheLocalModePageShowsTheUnitRowAtItsPixels) {
  Set("Options.EnableStaticBars", 1);
  Set("Options.EnableExtraction", 1);
  for (const char* off : {"Options.EnableDryer", "Options.PressureRoll", "Options.EnableIRlamps",
                          "Options.EnableBeltHeater", "Options.EnableWidener",
                          "Options.ExternalFeeder"})
    Set(off, 0);
  Show();
  const auto main = d.Widget(42), extraction = d.Widget(54), washer = d.Widget(66);
  ASSERT_TRUE(main && extraction && washer);
  EXPECT_EQ(main->left, 5);
  EXPECT_EQ(main->width, 262);
  EXPECT_EQ(extraction->left, 269);
  EXPECT_EQ(washer->left, 533);
  EXPECT_EQ(washer->top, main->top);
  const auto flow = d.Widget(71);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->left, 730);
  EXPECT_EQ(flow->width, 65);
  EXPECT_FALSE(d.Widget(58)) << "no dryer";
}

TEST_F(StatusAndControlsTest, TheEnvironmentPaneColoursItsIcons) {
  Set("Settings.LeftInfoPane", 2);
  Ink().EnvValid = 1;
  Show();
  const struct {
    int temperature, humidity;
    const char* thermometer;
    const char* drop;
  } cases[] = {
      {22, 49, "Icon_Temperature[36,36]#000000FF", "Icon_Humidity[36,36]#00FF8000"},
      {23, 50, "Icon_Temperature[36,36]#00000000", "Icon_Humidity[36,36]#00000000"},
      {27, 60, "Icon_Temperature[36,36]#00000000", "Icon_Humidity[36,36]#00000000"},
      {28, 10, "Icon_Temperature[36,36]#00FF0000", "Icon_Humidity[36,36]#00FF8000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temperature);
    Ink().EnvTemperature = c.temperature;
    Ink().EnvHumidity = c.humidity;
    d.Tick();
    EXPECT_EQ(d.Widget(99)->image, c.thermometer);
    EXPECT_EQ(d.Widget(101)->image, c.drop);
    // Each icon's colour is one the image loader reads (else the icon shows in its own red).
    EXPECT_TRUE(ui::ParseImageName(d.Widget(99)->image).colour.has_value());
    EXPECT_TRUE(ui::ParseImageName(d.Widget(101)->image).colour.has_value());
    EXPECT_EQ(d.Widget(100)->text, std::to_string(c.temperature) + "\xB0" "C");
    EXPECT_EQ(d.Widget(102)->text, std::to_string(c.humidity) + "%");
  }
  Ink().EnvValid = 0;
}

TEST_F(StatusAndControlsTest, TheMediaCounterShowsTheMetres) {
  Set("Settings.ShowMediaCounter", 1);
  d.app().MachineData().counters().meter_counter_m = 12.34f;
  Show();
  EXPECT_EQ(d.Widget(93)->text, "12.3 m");
  d.app().MachineData().counters().meter_counter_m = 0;
}

TEST_F(StatusAndControlsTest, AnEnvironmentPaneWithoutSensorFallsBackToNone) {
  Set("Settings.LeftInfoPane", 2);
  Ink().EnvValid = 0;
  Show();
  EXPECT_FALSE(d.Widget(99));
  EXPECT_FALSE(d.Widget(217));
  EXPECT_EQ(QELparm::Find("Settings.LeftInfoPane")->Value(), 0);
}

// The upper-left pane and the fabric icons over the ticks: the clock in universal time on an
// embedded edition and in local time elsewhere, the receive buffer's fill during a job, and the
// fabric-end and fold icons shown only in the odd blink phases.
TEST_F(StatusAndControlsTest, ThePaneAndTheFabricIconsFollowTheTicks) {
  constexpr std::int64_t kWall = 1'765'432'100;  // 11/12/2025 05:48:20 UTC
  d.clock().SetWallSeconds(kWall);
  Set("Settings.LeftInfoPane", 1);
  Show();
  for (const bool embedded : {true, false}) {
    SCOPED_TRACE(embedded);
    EmbeddedEditionFlag = embedded;
    d.Tick();
    const std::time_t t = static_cast<std::time_t>(platform::Clock().Now().seconds);
    std::tm parts{};
    if (embedded) {
      gmtime_r(&t, &parts);
    } else {
      localtime_r(&t, &parts);
    }
    char want[40];
    std::strftime(want, sizeof want, "%d/%m %H:%M.%S", &parts);
    EXPECT_EQ(d.Widget(217)->text, want);
    if (embedded) {
      EXPECT_EQ(d.Widget(217)->text.substr(0, 6), "11/12 ");
    }
  }
  EmbeddedEditionFlag = false;

  // 50 lines held in a ring of 356 (256 kept back): half full while a job runs, 0 without one.
  Set("Settings.LeftInfoPane", 3);
  print::ReceiveRing::Layout ring;
  ring.channels = 1;
  ring.ring_lines = 356;
  ring.line_size = 8;
  ring.data_height = 1000;
  print::TheReceiveRing().Start(ring);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(print::TheReceiveRing().CommitLine());
  Show();
  d.Tick();
  EXPECT_EQ(d.Widget(217)->text, "Buffer: 0%");
  JobState = kJobPrinting;
  Show();
  d.Tick();
  EXPECT_EQ(d.Widget(217)->text, "Buffer: 50%");

  // Printing without media: the fabric-end icon blinks; a fold detected: the fold icon instead.
  const struct {
    const char* what;
    bool fold;
    bool end_shown_odd, fold_shown_odd;
  } cases[] = {{"no media", false, true, false}, {"fold", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CTRL_SetStatusFlag(2, c.fold);
    for (int i = 0; i < 4; ++i) {
      d.Tick();
      const bool odd = UI_PAGE_StatusAndControls::Ticks() % 2 != 0;
      EXPECT_EQ(d.Widget(96)->shown, odd && c.end_shown_odd) << i;
      EXPECT_EQ(d.Widget(97)->shown, odd && c.fold_shown_odd) << i;
    }
  }
  CTRL_SetStatusFlag(2, false);
  JobState = kJobIdle;
  for (int i = 0; i < 2; ++i) {
    d.Tick();
    EXPECT_FALSE(d.Widget(96)->shown) << "no job";
  }
  print::TheReceiveRing().Stop();
}

// The value buttons' texts, and during a job the washer, pressure roll and static bars switch
// off only after the 3-s hold, the washer staying on unless the option allows switching it off.
TEST_F(StatusAndControlsTest, ValueTextsAndTheUnitsDuringAJob) {
  const std::pair<const char*, double> settings[] = {
      {"Options.EnableStaticBars", 1}, {"Options.EnableExtraction", 1},
      {"Options.PressureRoll", 1},     {"Options.EnableIRlamps", 1},
      {"Settings.Carriage.SpeedLimit", 80}, {"Settings.Belt.IRpower", 40},
      {"Status.ElectrostaticBars.Power", 30}, {"Settings.Belt.ExtractionCompensation", -5},
      {"Settings.Washer.WaterFlow", 70}, {"Status.Washer", 1},
  };
  for (const auto& [name, value] : settings) Set(name, value);
  Show();
  const struct {
    int id;
    const char* text;
  } texts[] = {{98, "80%"}, {87, "40%"}, {44, "30%"}, {57, "-5%"}, {71, "70%"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.id);
    ASSERT_TRUE(d.Widget(t.id));
    EXPECT_EQ(d.Widget(t.id)->text, t.text);
  }
  constexpr std::uint32_t kHold = 0x8000000;
  for (int id : {66, 50, 42}) EXPECT_EQ(d.Widget(id)->style & kHold, 0u) << id;
  EXPECT_TRUE(d.Widget(66)->enabled);

  const struct {
    bool allow;
    bool washer_enabled;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow);
    Set("Options.AllowDisableWasherWhilePrinting", c.allow ? 1 : 0);
    JobState = kJobPrinting;
    Show();
    d.Tick();
    for (int id : {66, 50, 42}) EXPECT_EQ(d.Widget(id)->style & kHold, kHold) << id;
    EXPECT_EQ(d.Widget(66)->enabled, c.washer_enabled);
  }
  JobState = kJobIdle;
  Show();
  for (int id : {66, 50, 42}) EXPECT_EQ(d.Widget(id)->style & kHold, 0u) << id;
  Set("Options.AllowDisableWasherWhilePrinting", 0);
}

// A washer axis whose moves are recorded and never end: nothing may wait for them.
class WasherAxisStandIn final : public QELdrv {
 public:
  WasherAxisStandIn() : QELdrv("Washer", 9) {}
  bool Move(int axis, int type, int target, int speed, int acc, int dec, int extra) override {
    QELdrv::Move(axis, type, target, speed, acc, dec, extra);
    targets.push_back(target);
    return true;
  }
  std::vector<int> targets;
};

// The glue application mode met when the page is entered: the pressure roll and the washer
// switched off, the washer's axis sent to its rest position without a wait, and warning 13,
// which blocks remote mode, set beside the other warnings and cleared with the mode.
TEST_F(StatusAndControlsTest, TheGlueModeStopsTheRollAndTheWasherAndBlocksRemoteMode) {
  WasherAxisStandIn washer;
  Plotter().WasherDevice = &washer;
  Heads().state = 3;  // the head-controller link ready: no warning 16
  Ctrl().StatusWord = 1u << 21;  // another thread's warning, not blocking
  Ctrl().StatusMasks[kStatusMaskIgnored] = 0;
  Ctrl().StatusMasks[kStatusMaskRemoteMode] = 0x1FADDF;
  Set("Options.PressureRoll", 1);
  QELparm::ById(50).Set(1, false);
  Set("Status.Washer", 1);
  QELparm::ById(215).Set(1, false);
  Show();
  d.Tick();
  EXPECT_EQ(QELparm::ById(50).Value(), 0);
  EXPECT_EQ(QELparm::Find("Status.Washer")->Value(), 0);
  ASSERT_FALSE(washer.targets.empty());
  EXPECT_EQ(washer.targets.front(), 0);
  EXPECT_EQ(Ctrl().StatusWord.load(), (1u << 21) | (1u << 13));
  EXPECT_FALSE(d.Widget(20)->enabled) << "remote mode blocked";
  EXPECT_FALSE(d.Widget(50)->enabled);
  EXPECT_FALSE(d.Widget(66)->enabled);

  QELparm::ById(215).Set(0, false);
  d.Tick(2);  // the remote key reads the warnings of the tick before
  EXPECT_EQ(Ctrl().StatusWord.load(), 1u << 21);
  EXPECT_TRUE(d.Widget(20)->enabled);
  EXPECT_TRUE(d.Widget(66)->enabled);
  Plotter().WasherDevice = nullptr;
  Heads().state = -1;
  Ctrl().StatusWord = 0;
}

class Model8StatusTest : public StatusAndControlsTest {
 protected:
  Model8StatusTest() : StatusAndControlsTest(8) {}
  ~Model8StatusTest() override {
    MachineTasks().DryerTemperature.SetRaw(0);
    MachineTasks().DryerTemperature.gain = 1.0;
  }
};

// The dryer with its temperature sensor shows the temperature, its set point blue while the
// dryer is more than 0.8 degrees below it.
TEST_F(Model8StatusTest, TheDryerShowsItsTemperature) {
  Set("Options.EnableDryer", 2);  // kind 2 on model 8
  Set("Settings.Belt.DryerTemperature", 60);
  MachineTasks().DryerTemperature.gain = 0.01;
  Show();
  const struct {
    int raw;
    const char* text;
    int blue;
  } cases[] = {{5900, "<Dryer>: 59.0\xB0", 255}, {5930, "<Dryer>: 59.3\xB0", 0},
               {6500, "<Dryer>: 65.0\xB0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    MachineTasks().DryerTemperature.SetRaw(static_cast<std::int16_t>(c.raw));
    d.Tick();
    ASSERT_TRUE(d.Widget(58) && d.Widget(62));
    EXPECT_EQ(d.Widget(58)->text, c.text);
    EXPECT_EQ(d.Widget(62)->text, "60\xB0");
    EXPECT_EQ(d.Widget(62)->b, c.blue);
  }
}

// A UV machine shows each ink's temperature from its carriage heater's input on the ink's drop;
// other machines leave the drops without text.
TEST_F(StatusAndControlsTest, AUvMachineShowsEachInksTemperature) {
  Set("HeadsLayout.NumberOfColors", 4);
  for (int i = 0; i < 4; ++i) {
    Units().HeaterTemperature[i].gain = 0.1;  // as the heaters' builder scales them
    Units().HeaterTemperature[i].SetRaw(static_cast<std::int16_t>(400 + 25 * i));
  }
  Units().HeaterTemperature[4].SetRaw(999);  // not an ink of this layout
  const struct {
    bool uv;
    std::vector<std::string> texts;  // controls 111 to 114
  } cases[] = {{true, {"40.0\xB0", "42.5\xB0", "45.0\xB0", "47.5\xB0"}},
               {false, {"", "", "", ""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uv);
    UvOption = c.uv;
    Show();
    d.Tick();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(d.Widget(111 + i)) << i;
      EXPECT_EQ(d.Widget(111 + i)->text, c.texts[static_cast<std::size_t>(i)]) << i;
    }
    EXPECT_FALSE(d.Widget(115));
  }
  // A temperature that changes shows at the next tick.
  UvOption = true;
  Units().HeaterTemperature[1].SetRaw(-15);
  d.Tick();
  EXPECT_EQ(d.Widget(112)->text, "-1.5\xB0");
  UvOption = false;
  for (ScaledPoint& p : Units().HeaterTemperature) p.SetRaw(0), p.gain = 1.0;
}

class VacuumPlateTest : public StatusAndControlsTest {
 protected:
  VacuumPlateTest() : StatusAndControlsTest(10) {}
  ~VacuumPlateTest() override { MachineTasks().VacuumZoneCount = 0; }
};

TEST_F(VacuumPlateTest, ThePlatePowerButtonFollowsTheBuildersZones) {
  // The model's builder sets 3 zones, 5 above a printing width of 2300: the plate power's steps.
  const struct {
    int zones;
    int answer;  // the list row chosen
    std::vector<std::string> lines;
    const char* text;
  } cases[] = {
      {3, 1, {"33%", "66%", "100%"}, "66%"},
      {5, 4, {"20%", "40%", "60%", "80%", "100%"}, "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zones);
    MachineTasks().VacuumZoneCount = static_cast<std::uint8_t>(c.zones);
    Set("Settings.VacuumPlate.Power", 0);
    Show();
    ASSERT_TRUE(d.Widget(84));
    EXPECT_EQ(d.Widget(84)->text, std::to_string(100 / c.zones) + "%");
    const std::size_t seen = d.popups().size();
    d.AnswerList(c.answer);
    d.app().PostPanelCommand(84, 0);
    d.Pump();
    ASSERT_EQ(d.popups().size(), seen + 1);
    EXPECT_EQ(d.popups().back().choices, c.lines);
    EXPECT_EQ(QELparm::Find("Settings.VacuumPlate.Power")->Value(), c.answer);
    EXPECT_EQ(d.Widget(84)->text, c.text);
  }
  // Without a power scale the vacuum has no value button.
  MachineTasks().VacuumZoneCount = 0;
  Show();
  EXPECT_TRUE(d.Widget(82));
  EXPECT_FALSE(d.Widget(84));
  EXPECT_TRUE(d.ScriptDone());
}

TEST_F(WasherOptionsTest, TheDryerTabSetsTheFlagAndRebuilds) {
  DryerPanelShown = false;
  Set("Options.EnableDryer", 1);  // kind 6 on model 12
  Show();
  EXPECT_FALSE(d.Widget(30));
  ASSERT_TRUE(d.Tap(234));
  EXPECT_TRUE(DryerPanelShown.load());
  EXPECT_TRUE(d.Widget(30));
  EXPECT_FALSE(d.Widget(91)) << "the compact layout";
  // The close tab hides the dryer's panel again: the full layout comes back.
  ASSERT_TRUE(d.Tap(30));
  EXPECT_FALSE(DryerPanelShown.load());
  EXPECT_FALSE(d.Widget(30));
  EXPECT_TRUE(d.Widget(91));
  // The dryer program's own "ShowPanel" and "HidePanel" arrive as posted commands 234 and 30.
  d.app().PostPanelCommand(234, 1);
  d.Pump();
  EXPECT_TRUE(DryerPanelShown.load());
  EXPECT_TRUE(d.Widget(30));
  d.app().PostPanelCommand(30, 1);
  d.Pump();
  EXPECT_FALSE(DryerPanelShown.load());
  EXPECT_FALSE(d.Widget(30));
  DryerPanelShown = false;
}

// The dryer unit's button carries a warning sign while the dryer program reports a fault.
TEST_F(WasherOptionsTest, TheDryerButtonShowsTheDryersFault) {
  Set("Options.EnableDryer", 1);  // kind 6 on model 12
  Show();
  for (const bool fault : {true, false, true}) {
    SCOPED_TRACE(fault);
    Plotter().DryerFault.value.store(fault);
    d.Tick();
    ASSERT_TRUE(d.Widget(UI_PAGE_StatusAndControls::ID_TORVIX_SHOW_PANEL));
    EXPECT_EQ(d.Widget(UI_PAGE_StatusAndControls::ID_TORVIX_SHOW_PANEL)->image,
              fault ? "Icon_Warning" : "");
  }
  Plotter().DryerFault.value.store(false);
}

// Regression: the heaters' set points and temperatures and the moving roll's mode were never
// shown (an empty heater key, "Heater" and "Pressure roll" without their temperatures).
TEST_F(WasherOptionsTest, TheHeatersAndTheMovingRollShowTheirState) {
  Set("Options.PressureRoll", 1);
  Set("Options.EnableBeltHeater", 1);
  Set("Options.EnableMovingRoll", 1);
  Set("Settings.Belt.HeaterPower", 60);
  Set("Motion.PressureRoll.PendulumSpeed", 40);
  const struct {
    const char* what;
    int roll_set_point, belt_tenths, roll_mode;
    const char* heater_image;
    const char* heater_text;
    const char* roll_image;
    const char* roll_text;
    int blue, red;  // of the belt heater's set point
    int roll_tenths;
    int roll_blue, roll_red;  // of the roll heater's set point; -1: no set point to colour
  } cases[] = {
      {"cold roll, cold belt, pendulum", 0, 515, 1, "Icon_Cold", "", "Icon_Roll_Pendulum", "40 %",
       255, 0, 215, -1, -1},
      {"warm roll, belt at its set point, automatic", 45, 600, 2, "", " 45\xB0",
       "Icon_Roll_Auto", "", 0, 0, 440, 0, 0},
      {"belt too hot, roll stopped", 45, 701, 0, "", " 45\xB0", "Icon_Roll_Stop", "", 0, 255, 420,
       255, 0},
      {"belt at set point - 2, roll at set point - 2", 45, 580, 0, "", " 45\xB0", "Icon_Roll_Stop",
       "", 0, 0, 430, 0, 0},
      {"belt just below set point - 2", 45, 579, 0, "", " 45\xB0", "Icon_Roll_Stop", "", 255, 0,
       429, 255, 0},
      {"belt at set point + 10, roll at set point + 10", 45, 700, 0, "", " 45\xB0",
       "Icon_Roll_Stop", "", 0, 0, 550, 0, 0},
      {"roll too hot", 45, 600, 0, "", " 45\xB0", "Icon_Roll_Stop", "", 0, 0, 551, 0, 255},
      {"roll below zero", 45, 600, 0, "", " 45\xB0", "Icon_Roll_Stop", "", 0, 0, -12, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Set("Status.PressureRollTemperatureSetpoint", c.roll_set_point);
    Model12().BeltHeaterTemperature = static_cast<std::uint16_t>(c.belt_tenths);
    Model12().PressureRollTemperature = static_cast<std::uint16_t>(c.roll_tenths);
    PressureRollMode = c.roll_mode;
    Show();
    const auto heater = d.Widget(52), roll = d.Widget(51), pressure_roll = d.Widget(50);
    const auto belt = d.Widget(63), power = d.Widget(65);
    ASSERT_TRUE(heater && roll && pressure_roll && belt && power);
    EXPECT_EQ(heater->image, c.heater_image);
    EXPECT_EQ(heater->text, c.heater_text);
    EXPECT_EQ(roll->image, c.roll_image);
    EXPECT_EQ(roll->text, c.roll_text);
    char text[40];
    std::snprintf(text, sizeof text, "<Heater> %.1f\xB0", c.belt_tenths / 10.0);
    EXPECT_EQ(belt->text, text);
    EXPECT_EQ(power->b, c.blue);
    EXPECT_EQ(power->r, c.red);
    std::snprintf(text, sizeof text, "<Pressure roll> %.1f\xB0", c.roll_tenths / 10.0);
    EXPECT_EQ(pressure_roll->text, text);
    if (c.roll_blue >= 0) {
      EXPECT_EQ(heater->b, c.roll_blue);
      EXPECT_EQ(heater->r, c.roll_red);
    }
  }
  PressureRollMode = 0;
  Model12().BeltHeaterTemperature = 0;
  Model12().PressureRollTemperature = 0;
}

TEST_F(WasherOptionsTest, TheOptionsOpenFloatingAndSetTheWasher) {
  Set("Options.WasherMovingBlade", 1);
  Set("Options.BeltAirBlade", 1);
  Show();
  EXPECT_EQ(UI_PAGE_WasherOptions::Height(), 1.25 + 1 + 1.75 + 1);
  // The options button lies over the washer button and takes the touch there.
  const double washer = QELparm::Find("Status.Washer")->Value();
  d.CloseFloatingPage();
  ASSERT_TRUE(d.Tap(UI_PAGE_StatusAndControls::ID_WASHER_OPTIONS));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(QELparm::Find("Status.Washer")->Value(), washer);
  ASSERT_EQ(d.popups().size(), 1u);
  EXPECT_EQ(d.popups()[0].kind, SeenPopup::Kind::FloatingPage);

  QELpage* page = QELpage::Find("WasherOptions");
  ASSERT_NE(page, nullptr);
  // Opened with the width 0, which keeps the page's own: a page without one opened as a
  // one-pixel strip.
  EXPECT_DOUBLE_EQ(page->floating_w, 2.05);
  EXPECT_DOUBLE_EQ(page->floating_h, UI_PAGE_WasherOptions::Height());

  // A choice in a list gives the setting its value.
  const struct {
    int list, index;
    const char* setting;
    double value;
  } cases[] = {
      {70, 7, "Settings.Washer.WaterFlow", 70},
      {73, 3, "Settings.Washer.BrushSpeed", 30},
      {76, 2, "Settings.Washer.BladeCleaningFrequency", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    QELparm::ById(c.list).Set(c.index, false);
    EXPECT_TRUE(page->OnCommand(c.list, false));
    EXPECT_EQ(QELparm::Find(c.setting)->Value(), c.value);
  }
  // The air blade's button, pressed on the floating page, switches the blade on and off through
  // its status parameter.
  Set("Status.BeltAirBlade", 0);
  for (double on : {1.0, 0.0}) {
    d.CloseFloatingPage({79});
    ASSERT_TRUE(d.Tap(UI_PAGE_StatusAndControls::ID_WASHER_OPTIONS));
    EXPECT_TRUE(d.ScriptDone());
    EXPECT_EQ(QELparm::Find("Status.BeltAirBlade")->Value(), on);
  }
  // "Clean now" asks the print path to clean the blade at its next feed.
  ASSERT_EQ(Plotter().BladeCleaningRequest, 0);
  EXPECT_TRUE(page->OnCommand(77, false));
  EXPECT_EQ(Plotter().BladeCleaningRequest, 1);
  Plotter().BladeCleaningRequest = 0;
}

}  // namespace

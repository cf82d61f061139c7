// Presses on the small buttons that sit inside the unit buttons of "StatusAndControls", through
// the panel's pointer input at pixels, and the rule that every page keeps such nested buttons
// reachable.

#include "ui/status_controls_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "machine/machine_tasks.h"
#include "support/panel_driver.h"
#include "ui/plx_pages.h"

namespace {

using testing_support::ForEveryPageOfEveryModel;
using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::WidgetState;

// Every unit off, then the given options on.
void SetOptions(const std::vector<std::pair<const char*, int>>& on) {
  for (const char* name :
       {"Options.EnableStaticBars", "Options.StaticDischargeBar", "Options.EnableExtraction",
        "Options.EnableDryer", "Options.PressureRoll", "Options.EnableMovingRoll",
        "Options.MovingRollHeater", "Options.EnableIRlamps", "Options.EnableBeltHeater",
        "Options.EnableWidener", "Options.ExternalFeeder", "Status.WidenerSelvedgesPresent"}) {
    if (QELparm* p = QELparm::FindExisting(name)) p->Set(0, false);
  }
  for (const auto& [name, value] : on) {
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    p->Set(value, false);
  }
}

bool Inside(const WidgetState& in, const WidgetState& out) {
  return in.left >= out.left && in.top >= out.top && in.left + in.width <= out.left + out.width &&
         in.top + in.height <= out.top + out.height;
}

double Bound(PanelDriver& d, int id) {
  const QELparm* p = d.panel().widget_table()[id].parameter();
  return p != nullptr ? p->Value() : -1;
}

class VacuumPowerPressTest : public ::testing::Test {
 protected:
  ~VacuumPowerPressTest() override { MachineTasks().VacuumZoneCount = 0; }
  PanelDriver d{PanelDriverOptions{.model = 10}};
};

TEST_F(VacuumPowerPressTest, APressOnThePowerButtonOpensItsListAndLeavesTheVacuum) {
  MachineTasks().VacuumZoneCount = 3;
  SetOptions({});
  QELparm::Find("Settings.VacuumPlate.Power")->Set(0, false);
  ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
  d.Pump();
  const auto main = d.Widget(82), power = d.Widget(84);
  ASSERT_TRUE(main && power && power->shown);
  ASSERT_TRUE(Inside(*power, *main));
  const double vacuum = QELparm::Find("Status.Vacuum")->Value();

  d.AnswerList(2);
  d.PressAt(power->left + power->width / 2, power->top + power->height / 2);
  d.ReleaseAt(power->left + power->width / 2, power->top + power->height / 2);
  EXPECT_TRUE(d.ScriptDone()) << "no list opened";
  ASSERT_EQ(d.popups().size(), 1u);
  EXPECT_EQ(d.popups()[0].choices, (std::vector<std::string>{"33%", "66%", "100%"}));
  EXPECT_EQ(QELparm::Find("Settings.VacuumPlate.Power")->Value(), 2);
  EXPECT_EQ(QELparm::Find("Status.Vacuum")->Value(), vacuum);

  // The main button beside the power button switches the vacuum.
  d.PressAt(main->left + 10, main->top + main->height / 2);
  d.ReleaseAt(main->left + 10, main->top + main->height / 2);
  EXPECT_NE(QELparm::Find("Status.Vacuum")->Value(), vacuum);
  EXPECT_EQ(d.popups().size(), 1u);
}

// Each small button of a unit takes a press at its own pixels: what it opens opens, and the unit
// stays as it was; a press on the unit button beside them switches the unit.
TEST(UnitSmallButtonsTest, APressInsideASmallButtonReachesItAndNotTheUnit) {
  enum class Opens { Nothing, List, Keyboard, FloatingPage };
  struct Small {
    int id;
    Opens opens;
  };
  const struct {
    const char* what;
    int model;
    std::vector<std::pair<const char*, int>> options;
    std::vector<std::pair<int, std::vector<Small>>> units;  // unit button, its small buttons
  } cases[] = {
      {"model 0, five units",
       0,
       {{"Options.EnableStaticBars", 1},
        {"Options.StaticDischargeBar", 1},
        {"Options.EnableExtraction", 1},
        {"Options.EnableDryer", 1},
        {"Options.EnableIRlamps", 1}},
       {{42, {{44, Opens::List}, {45, Opens::Nothing}}},
        {54, {{57, Opens::List}}},
        {66, {{71, Opens::List}}},
        {58, {{60, Opens::List}}},
        {85, {{87, Opens::List}}}}},
      {"model 3, moving roll with heater",
       3,
       {{"Options.PressureRoll", 1}, {"Options.EnableMovingRoll", 1}, {"Options.MovingRollHeater", 1}},
       {{50, {{52, Opens::Nothing}, {51, Opens::List}}}}},
      {"model 8, dryer with sensor", 8, {{"Options.EnableDryer", 2}}, {{58, {{62, Opens::Keyboard}}}}},
      {"model 12, roll, widener, heater",
       12,
       {{"Options.PressureRoll", 1},
        {"Status.WidenerSelvedgesPresent", 1},
        {"Options.EnableWidener", 2},
        {"Options.EnableBeltHeater", 1}},
       {{46, {{47, Opens::List}}},
        {50, {{52, Opens::List}, {51, Opens::Nothing}, {48, Opens::Nothing}}},
        {66, {{67, Opens::FloatingPage}}},
        {63, {{65, Opens::List}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelDriver d({.model = c.model});
    SetOptions(c.options);
    ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
    d.Pump();
    for (const auto& [unit, smalls] : c.units) {
      SCOPED_TRACE(unit);
      const auto main = d.Widget(unit);
      ASSERT_TRUE(main && main->shown);
      for (const Small& s : smalls) {
        SCOPED_TRACE(s.id);
        const auto small = d.Widget(s.id);
        ASSERT_TRUE(small && small->shown);
        ASSERT_TRUE(Inside(*small, *main));
        const double before = Bound(d, unit);
        switch (s.opens) {
          case Opens::List: d.AnswerList(-1); break;
          case Opens::Keyboard: d.AnswerKeyboard("", false); break;
          case Opens::FloatingPage: d.CloseFloatingPage(); break;
          case Opens::Nothing: break;
        }
        const std::size_t seen = d.popups().size();
        const int x = small->left + small->width / 2, y = small->top + small->height / 2;
        d.PressAt(x, y);
        d.ReleaseAt(x, y);
        EXPECT_TRUE(d.ScriptDone()) << "nothing opened";
        EXPECT_EQ(d.popups().size(), seen + (s.opens == Opens::Nothing ? 0 : 1));
        EXPECT_EQ(Bound(d, unit), before) << "the unit switched";
      }
      const double before = Bound(d, unit);
      d.PressAt(main->left + 10, main->top + main->height / 2);
      d.ReleaseAt(main->left + 10, main->top + main->height / 2);
      EXPECT_NE(Bound(d, unit), before) << "the unit did not switch";
    }
  }
}

// On every page of every model, with every control shown, a button or input field that lies
// wholly inside a control listed before it is reachable only through that one's child chain.
// Labels, pictures and lamps may overlap: a press on them does nothing.
TEST(UnitSmallButtonsTest, NoPageHidesAButtonInsideAnEarlierOne) {
  ForEveryPageOfEveryModel([](PanelDriver& driver, const char*) {
    const std::vector<QELwidget*>& list = driver.panel().active_widgets();
    for (std::size_t j = 0; j < list.size(); ++j) {
      const QELwidget& inner = *list[j];
      const auto kind = static_cast<std::uint32_t>(inner.kind());
      if (kind != UI_BUTTON && kind != UI_INPUT && kind != UI_SCROLLBAR) continue;
      // A rectangle without inner pixels takes no press anyway.
      if (!inner.visible || inner.width < 3 || inner.height < 3) continue;
      for (std::size_t k = 0; k < j; ++k) {
        const QELwidget& outer = *list[k];
        if (!outer.visible || inner.left < outer.left || inner.top < outer.top ||
            inner.left + inner.width > outer.left + outer.width ||
            inner.top + inner.height > outer.top + outer.height)
          continue;
        bool reached = false;
        const QELwidget* w = outer.child;
        for (std::size_t steps = 0; w != nullptr && !reached && steps < list.size(); ++steps) {
          reached = w == &inner;
          w = w->child;
        }
        EXPECT_TRUE(reached) << inner.id_name() << " (" << inner.id << ") lies inside "
                             << outer.id_name() << " (" << outer.id << ")";
      }
    }
  });
}

// Where two captions, or a caption and a control, stand closer than this they read as one.
constexpr int kCaptionGap = 8;

bool Apart(const ui::Rect& a, const ui::Rect& b, int gap) {
  return a.right + gap <= b.left || b.right + gap <= a.left || a.bottom <= b.top ||
         b.bottom <= a.top;
}

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// A glyph's outermost column or row is at most a faint edge of its anti-aliasing.
ui::Rect Core(const ui::Rect& ink) {
  return {ink.left + 1, ink.top + 1, ink.right - 1, ink.bottom - 1};
}

// Every recorded text shows whole, lies on no shown control but the one that draws it (the
// control its rectangle lies across) and those it is drawn inside, and keeps kCaptionGap to
// every other text on its line.
void CheckCaptions(const std::vector<DrawnText>& drawn, const std::vector<WidgetState>& widgets) {
  // A control painted again first restores its background: a text whose rectangle holds, or lies
  // in, one drawn later is gone (a readout's old value, a header before its columns were set).
  const auto within = [](const ui::Rect& a, const ui::Rect& b) {
    return b.left <= a.left && b.top <= a.top && a.right <= b.right && a.bottom <= b.bottom;
  };
  std::vector<DrawnText> texts;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    bool erased = false;
    for (std::size_t j = i + 1; j < drawn.size() && !erased; ++j)
      erased = within(drawn[i].limit, drawn[j].limit) || within(drawn[j].limit, drawn[i].limit);
    if (!erased) texts.push_back(drawn[i]);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const DrawnText& t = texts[i];
    const ui::Rect core = Core(t.ink);
    // Cut: more than the faint edge and the last glyph's 1-px overhang lies outside.
    const ui::Rect kept = Core(core).Intersect(t.limit);
    const ui::Rect inner = Core(core);
    EXPECT_TRUE(kept.left == inner.left && kept.top == inner.top &&
                kept.right == inner.right && kept.bottom == inner.bottom)
        << "\"" << Utf8(t.text) << "\" cut: drawn at " << t.ink.left << ".." << t.ink.right << ", "
        << t.ink.top << ".." << t.ink.bottom << " in " << t.limit.left << ".." << t.limit.right
        << ", " << t.limit.top << ".." << t.limit.bottom;
    for (const WidgetState& w : widgets) {
      if (!w.shown || w.width <= 0 || w.height <= 0) continue;
      const ui::Rect box{w.left, w.top, w.left + w.width, w.top + w.height};
      const bool on_it = box.left <= core.left && box.top <= core.top &&
                         core.right <= box.right && core.bottom <= box.bottom;
      const bool owner = box.left <= t.limit.left && t.limit.right <= box.right &&
                         !box.Intersect(t.limit).Empty();
      EXPECT_TRUE(on_it || owner || Apart(core, box, 0))
          << "\"" << Utf8(t.text) << "\" runs under " << w.id << " " << w.text;
    }
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      const DrawnText& u = texts[j];
      EXPECT_TRUE(Apart(Core(t.ink), Core(u.ink), kCaptionGap))
          << "\"" << Utf8(t.text) << "\" and \"" << Utf8(u.text) << "\" run together at "
          << t.ink.right << " and " << u.ink.left;
    }
  }
}

// On every page of every model, with the fewest units on a UV machine and with every unit a
// machine may have: the controls a press reaches (buttons, input fields, scroll bars) that show
// lie on the screen and apart from each other, unless one is the other's nested button; and
// every text the page draws shows whole (no rectangle cuts it), lies over no control but the
// one it is drawn on, and keeps a gap to the texts beside it.
TEST(UnitSmallButtonsTest, NoPressableControlsOverlapOrLeaveTheScreenNorCaptionsTheirPlace) {
  const struct {
    const char* units;
    bool uv;
    std::vector<std::pair<const char*, int>> on;
  } unit_sets[] = {
      {"fewest", true, {}},
      {"most",
       false,
       {{"Options.EnableStaticBars", 1},
        {"Options.StaticDischargeBar", 1},
        {"Options.EnableExtraction", 1},
        {"Options.EnableDryer", 1},
        {"Options.PressureRoll", 1},
        {"Options.EnableMovingRoll", 1},
        {"Options.MovingRollHeater", 1},
        {"Options.EnableIRlamps", 1},
        {"Options.EnableBeltHeater", 1},
        {"Options.EnableWidener", 2},
        {"Options.ExternalFeeder", 1},
        {"Status.WidenerSelvedgesPresent", 1}}},
  };
  const auto pressable = [](const WidgetState& w) {
    const std::uint32_t kind = w.style & UI_KIND_MASK;
    return w.shown && w.width >= 3 && w.height >= 3 &&
           (kind == UI_BUTTON || kind == UI_INPUT || kind == UI_SCROLLBAR);
  };
  struct UvOff {
    ~UvOff() { UvOption = false; }
  } uv_off;
  for (int model = 0; model < 15; ++model) {
    for (const auto& set : unit_sets) {
      SCOPED_TRACE("model " + std::to_string(model) + ", " + set.units + " units" +
                   (set.uv ? ", UV" : ""));
      UvOption = set.uv;
      PanelDriver driver({.model = model, .access_level = 5});
      SetOptions(set.on);
      std::vector<DrawnText> texts;
      for (int i = 0; i < kPlxPageCount; ++i) {
        const char* page = PlxPageName(i);
        SCOPED_TRACE(page);
        texts.clear();
        driver.panel().compose().RecordTexts(&texts);
        const bool shown_page = driver.panel().ShowPage(page);
        driver.panel().compose().RecordTexts(nullptr);
        ASSERT_TRUE(shown_page);
        const std::vector<WidgetState> widgets = driver.Widgets();
        std::vector<WidgetState> shown;
        for (const WidgetState& w : widgets)
          if (pressable(w)) shown.push_back(w);
        const QELwidget* table = driver.panel().widget_table();
        const auto nested = [&](int outer, int inner) {
          const QELwidget* w = table[outer].child;
          for (int steps = 0; w != nullptr && steps < QELpanel::kWidgetCount; ++steps) {
            if (w == &table[inner]) return true;
            w = w->child;
          }
          return false;
        };
        for (std::size_t a = 0; a < shown.size(); ++a) {
          const WidgetState& x = shown[a];
          EXPECT_TRUE(x.left >= 0 && x.top >= 0 &&
                      x.left + x.width <= driver.panel().layout_width() &&
                      x.top + x.height <= driver.panel().layout_height())
              << x.id << " off the screen at " << x.left << "," << x.top;
          for (std::size_t b = a + 1; b < shown.size(); ++b) {
            const WidgetState& y = shown[b];
            const bool apart = x.left + x.width <= y.left || y.left + y.width <= x.left ||
                               x.top + x.height <= y.top || y.top + y.height <= x.top;
            if (apart || nested(x.id, y.id) || nested(y.id, x.id)) continue;
            ADD_FAILURE() << x.id << " " << x.text << " and " << y.id << " " << y.text
                          << " overlap";
          }
        }
        CheckCaptions(texts, widgets);
      }
    }
  }
}

}  // namespace

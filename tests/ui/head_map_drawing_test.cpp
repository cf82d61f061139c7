// The head map is drawn on the user-interface thread into the panel's surface, which the
// panel's worker also draws into.

#include "ui/plx_panel.h"

#include <gtest/gtest.h>

#include "frameworklib/ui/page.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"
#include "ui/plx_pages.h"

namespace {

using testing_support::PanelDriver;
using testing_support::WaitUntil;

constexpr int kButtonId = 2000;

// A button over the head map's corner whose command the worker takes.
class CornerPage final : public QELpage {
 public:
  void Build(QELpage* target) override {
    constexpr double kPx = 4096;
    target->AddControls(1, 0, 0, kPx + PlxPanel::kHeadMapX + 20, kPx + PlxPanel::kHeadMapY + 20,
                        kPx + 60, kPx + 40, nullptr, UI_BUTTON, kButtonId, "ID_CORNER", "C",
                        nullptr);
  }
  bool OnCommand(int id, bool) override { return id == kButtonId; }
};

// The head link asks for the map while the worker still repaints the widget of its ended
// command: only the drawing mutex orders the two (the thread sanitizer reports any gap).
TEST(HeadMapDrawingTest, TheMapIsOrderedWithTheWorkersRepaint) {
  CornerPage page;
  PanelDriver d;
  ASSERT_TRUE(QELpage::Register(&page, "HeadMapCorner"));
  ASSERT_TRUE(d.panel().ShowPage("HeadMapCorner"));
  const QELwidget& button = d.panel().widget_table()[kButtonId];
  const int painted = button.paint_count();
  ASSERT_NE(d.panel().ExecuteAsync(kButtonId, true), 0);
  ASSERT_TRUE(WaitUntil([&] { return button.paint_count() > painted; }));
  d.panel().DrawHeadMap(true);
  EXPECT_TRUE(WaitUntil([&] { return d.panel().pending_command() == 0; }));
  // The registry forgets the page before it goes; the program's pages stay for later tests.
  QELpage::ClearRegistry();
  RegisterPlxPages();
}

}  // namespace

#pragma once
// The UI editor: a small overlay beside the panel with which a service technician moves,
// resizes and restyles the controls of the shown page and saves the result as the pages' layout
// files of the current skin. While it is active, presses on widgets select and drag them; every
// change is written at once as an override of the page that declared the control and the page
// is shown again.
//
// Threads: user-interface thread only.

#include <string>

#include "frameworklib/ui/hudwnd.h"
#include "frameworklib/ui/widget.h"

class QELpage;
class QELpanel;

class UIeditor : public HUDwnd, public WidgetEditor {
 public:
  static constexpr int kLineCount = 26;
  enum Line {
    kPage = 1,
    kShowIds = 2,
    kShowBorders = 3,
    kShowAuthLevel = 4,
    kCheckTranslation = 5,
    kShowAllWidgets = 6,
    kWidget = 8,
    kPosX = 9,
    kPosY = 10,
    kWidth = 11,
    kHeight = 12,
    kFont = 13,
    kAlign = 14,
    kFirstFlag = 15,
    kLastFlag = 22,
    kRemoveOverride = 24,
    kSaveLayout = 26
  };

  explicit UIeditor(QELpanel& panel);
  ~UIeditor() override;

  // F4: opens and activates, or closes.
  void Toggle();
  void Close() override;
  void DrawBackground(QELdc& dc) override;
  void OnBodyClick(int flags, int x, int y) override;
  // Arrow keys: move the selection by one pixel, or resize it.
  void Nudge(int dx, int dy, bool resize);
  // A click on a line (1 .. 26), as OnBodyClick computes it.
  void ClickLine(int line);

  bool Active() const override { return active_; }
  int SelectionId() const override { return selection_; }
  void Select(QELwidget& widget) override;
  void Moved(QELwidget& widget) override;
  void DragEnded(QELwidget& widget) override;
  bool ShowAllWidgets() const override { return show_all_; }
  bool ShowBorders() const override { return show_borders_; }

  bool overridden() const { return overridden_; }
  // The text of a line as drawn (for tests), and whether it is drawn white.
  std::string LineText(int line) const;
  bool LineOn(int line) const;

 private:
  QELwidget* SelectedWidget() const;
  QELpage* ParentPage(int id) const;
  void WriteOverride(const QELwidget& widget, std::uint32_t style);
  // Flips the view switch of a line; false for a line that is no view switch.
  bool ToggleView(int line);
  void Reshow();
  void UpdateOverridden();

  QELpanel& panel_;
  bool overridden_ = false;
  int shown_selection_ = -1;
  int selection_ = 0;
  bool active_ = false;
  bool show_borders_ = false, show_ids_ = false, show_auth_level_ = false, show_all_ = false,
       check_translation_ = false;
};

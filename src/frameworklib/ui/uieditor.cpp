/*
 * Shows a list of text lines for the selected widget and turns clicks, drags and key steps into
 * layout overrides. A change goes through WriteOverride into the page that declares the control,
 * then Reshow shows the front page again and Paint renews the list. OnBodyClick and DrawBackground
 * share one row layout, and the Line numbers also index the flag table, so these have to change
 * together. The override state shown in the list is looked up only when shown_selection_ differs
 * from selection_, so code that adds or removes an override resets it to -1.
 */
#include "frameworklib/ui/uieditor.h"

#include <cstdio>
#include <mutex>

#include "frameworklib/log.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/ui_style.h"

namespace {

constexpr int kWidthPx = 190, kHeightPx = 389;
// One name for each value of the three-bit font field, so LineText can index it without a range
// check.
constexpr const char* kFontNames[] = {"UI_FONT_DEFAULT", "UI_FONT_TINY", "UI_FONT_SMALL",
                                      "UI_FONT_MEDIUM",  "UI_FONT_BIG",  "UI_FONT_HUGE",
                                      "UI_FONT_BOOT",    "UI_FONT_NONE"};
// The four-bit field can hold values beyond these eleven names, which is why LineText checks the
// index.
constexpr const char* kAlignNames[] = {"UI_BOTTOMLEFT",    "UI_BOTTOMCENTER", "UI_BOTTOMRIGHT",
                                       "UI_LEFT",          "UI_CENTER",       "UI_RIGHT",
                                       "UI_TOPLEFT",       "UI_TOPCENTER",    "UI_TOPRIGHT",
                                       "UI_LEFT_ELLIPSIS", "UI_LEFT_FIT"};
constexpr struct {
  const char* name;
  std::uint32_t bit;
} kFlags[] = {{"UI_SMALL", UI_SMALL},           {"UI_ALTERNATE_SKIN", UI_ALTERNATE_SKIN},
              {"UI_FILLED", UI_FILLED},         {"UI_SHADOW", UI_SHADOW},
              {"UI_BLINK", UI_BLINK},           {"UI_ICON_LEFT", UI_ICON_LEFT},
              {"UI_ICON_RIGHT", UI_ICON_RIGHT}, {"UI_LED_ROUND", UI_LED_ROUND}};
// Added to all four coordinates given to SetOverride: a left edge of 25 is passed as 4121. The
// widget's own fields hold the value without it.
constexpr int kPixel = 4096;

}  // namespace

UIeditor::UIeditor(QELpanel& panel) : panel_(panel) { QELwidget::SetEditor(this); }

UIeditor::~UIeditor() {
  // Another editor may have registered since, and its registration must stay.
  if (QELwidget::Editor() == this) QELwidget::SetEditor(nullptr);
}

void UIeditor::Toggle() {
  if (active_) {
    Close();
    return;
  }
  active_ = true;
  show_borders_ = true;
  selection_ = 0;
  overridden_ = false;
  // No selection has this number, so the next drawing looks the override state up afresh.
  shown_selection_ = -1;
  // The new state is set before this, so that Active and ShowBorders already answer for the open
  // editor while the page is shown again.
  Reshow();
  SetTitleCentred(true);
  Open(panel_.layout_width() + 10, 10, kWidthPx, kHeightPx, "UI Editor");
}

void UIeditor::Close() {
  // Does nothing when the editor is already closed, so a repeated call does not show the page
  // again.
  if (!active_ && !IsOpen()) return;
  active_ = false;
  Reshow();
  HUDwnd::Close();
}

QELwidget* UIeditor::SelectedWidget() const {
  // Id 0 means no selection, so slot 0 of the table is never returned.
  if (selection_ <= 0 || selection_ >= QELpanel::kWidgetCount) return nullptr;
  return &panel_.widget_table()[selection_];
}

// A control can be listed by a shown page but declared by another, its parent; the override
// belongs to the declaring page. Null when no shown page lists the id.
QELpage* UIeditor::ParentPage(int id) const {
  for (QELpage* page : panel_.ShownPages()) {
    for (const QELcontrol& c : page->controls()) {
      if (c.id == id) return c.parent != nullptr ? c.parent : page;
    }
  }
  return nullptr;
}

void UIeditor::UpdateOverridden() {
  if (shown_selection_ == selection_) return;
  shown_selection_ = selection_;
  overridden_ = false;
  if (QELpage* page = ParentPage(selection_)) {
    for (const QELlayoutOverride& o : page->overrides()) {
      if (o.id == selection_) overridden_ = true;
    }
  }
}

void UIeditor::Reshow() {
  const std::vector<QELpage*> shown = panel_.ShownPages();
  if (!shown.empty()) panel_.ShowPageObject(shown.front());
}

// Takes the geometry from the widget as it stands, so callers move or resize it first. The style
// comes separately because the widget is not restyled here. A control without a page on show is
// left alone.
void UIeditor::WriteOverride(const QELwidget& w, std::uint32_t style) {
  QELpage* page = ParentPage(w.id);
  if (page == nullptr) return;
  page->SetOverride(w.id, w.id_name(), w.left + kPixel, w.top + kPixel, w.width + kPixel,
                    w.height + kPixel, style);
  shown_selection_ = -1;
}

void UIeditor::Select(QELwidget& widget) {
  const int previous = selection_;
  selection_ = widget.id;
  if (show_borders_) {
    // selection_ has already changed, so the old widget is repainted as no longer selected.
    if (previous > 0 && previous < QELpanel::kWidgetCount)
      panel_.widget_table()[previous].Repaint();
    widget.Repaint();
  }
  Paint();
}

// Runs during a drag: the override is written at each move, but the page is only redrawn.
// DragEnded shows it again.
void UIeditor::Moved(QELwidget& widget) {
  WriteOverride(widget, widget.style());
  // The whole page is drawn again, so that the old place is cleared. The worker may be
  // repainting a widget into the same surface.
  if (QELwnd* window = widget.window()) {
    {
      std::lock_guard lock(window->drawing_mutex());
      window->RestoreBackground(0, 0, 0, 0);
    }
    window->PaintWidgets();
    window->Present(0, 0, 0, 0);
  }
  Paint();
}

void UIeditor::DragEnded(QELwidget&) {
  Reshow();
  Paint();
}

void UIeditor::Nudge(int dx, int dy, bool resize) {
  QELwidget* w = SelectedWidget();
  if (!active_ || w == nullptr) return;
  if (resize) {
    // The size stays at least one pixel: a width of 3 with dx -5 gives 1. A position has no such
    // limit and may become negative.
    w->width = std::max(w->width + dx, 1);
    w->height = std::max(w->height + dy, 1);
  } else {
    w->left += dx;
    w->top += dy;
  }
  WriteOverride(*w, w->style());
  Reshow();
  Paint();
}

void UIeditor::OnBodyClick(int, int, int y) { ClickLine((y - kBodyTop) / kRowHeight + 1); }

bool UIeditor::ToggleView(int line) {
  switch (line) {
    case kShowIds:
      show_ids_ = !show_ids_;
      return true;
    case kShowBorders:
      show_borders_ = !show_borders_;
      return true;
    case kShowAuthLevel:
      show_auth_level_ = !show_auth_level_;
      return true;
    case kCheckTranslation:
      check_translation_ = !check_translation_;
      return true;
    case kShowAllWidgets:
      show_all_ = !show_all_;
      return true;
    default:
      return false;
  }
}

void UIeditor::ClickLine(int line) {
  QELwidget* w = SelectedWidget();
  const bool view_line = ToggleView(line);
  if (w == nullptr) {
    // With nothing selected only the view switches have an effect.
    if (!view_line) return;
    Reshow();
    Paint();
    return;
  }
  std::uint32_t style = w->style();
  switch (line) {
    case kFont: {
      // The mask makes the last font wrap to the first: 0x38 + 0x8 is 0x40, which leaves 0.
      const std::uint32_t font = ((style & UI_FONT_MASK) + 0x8) & UI_FONT_MASK;
      style = (style & ~UI_FONT_MASK) | font;
      break;
    }
    case kAlign: {
      // Steps through the eleven named alignments: UI_LEFT_FIT is 10, and (10 + 1) % 11 returns to
      // UI_BOTTOMLEFT.
      const std::uint32_t align = (((style & UI_ALIGN_MASK) >> 6) + 1) % 11;
      style = (style & ~UI_ALIGN_MASK) | (align << 6);
      break;
    }
    default:
      if (line >= kFirstFlag && line <= kLastFlag) style ^= kFlags[line - kFirstFlag].bit;
      break;
  }
  if (line == kRemoveOverride) {
    if (QELpage* page = ParentPage(w->id)) page->RemoveOverride(w->id);
    // The selection is the same but its override is gone, so the stored answer must be looked up
    // again.
    shown_selection_ = -1;
  } else if (line == kSaveLayout) {
    // Saves all shown pages, not just the one with the selection; a failure is logged and the next
    // page is still tried.
    for (QELpage* page : panel_.ShownPages()) {
      if (!page->SaveLayoutFile(panel_.skin().folder())) {
        LogPrint(GetLog(), 0, "UI editor: layout of %s not saved", page->name().c_str());
      }
    }
  } else {
    WriteOverride(*w, style);
  }
  Reshow();
  Paint();
}

// The first switch holds the lines that have text without a selection, the second those that need
// one. Lines with neither return an empty text, which DrawBackground leaves blank.
std::string UIeditor::LineText(int line) const {
  char text[96] = "";
  const QELwidget* w = SelectedWidget();
  const std::uint32_t style = w != nullptr ? w->style() : 0;
  switch (line) {
    case kPage: {
      const QELpage* page = w != nullptr ? ParentPage(w->id) : nullptr;
      if (page == nullptr) {
        const std::vector<QELpage*> shown = panel_.ShownPages();
        // Without a selected control on a shown page, the front page is named.
        page = shown.empty() ? nullptr : shown.front();
      }
      std::snprintf(text, sizeof text, "Page: %-40s", page != nullptr ? page->name().c_str() : "");
      break;
    }
    case kShowIds:
      return "SHOW_IDS";
    case kShowBorders:
      return "SHOW_BORDERS";
    case kShowAuthLevel:
      return "SHOW_AUTH_LEVEL";
    case kCheckTranslation:
      return "CHECK_TRANSLATION";
    case kShowAllWidgets:
      return "SHOW_ALL_WIDGETS";
    default:
      break;
  }
  if (w == nullptr) return text;
  switch (line) {
    case kWidget:
      std::snprintf(text, sizeof text, "Widget: %-40s", w->id_name().c_str());
      break;
    case kPosX:
      std::snprintf(text, sizeof text, "POS X: %d     ", w->left);
      break;
    case kPosY:
      std::snprintf(text, sizeof text, "POS Y: %d     ", w->top);
      break;
    case kWidth:
      std::snprintf(text, sizeof text, "WIDTH: %d     ", w->width);
      break;
    case kHeight:
      std::snprintf(text, sizeof text, "HEIGHT: %d    ", w->height);
      break;
    case kFont:
      std::snprintf(text, sizeof text, "%-40s", kFontNames[(style & UI_FONT_MASK) >> 3]);
      break;
    case kAlign: {
      const std::uint32_t a = (style & UI_ALIGN_MASK) >> 6;
      std::snprintf(text, sizeof text, "%-40s", a < 11 ? kAlignNames[a] : "");
      break;
    }
    case kRemoveOverride:
      return "REMOVE_OVERRIDE";
    case kSaveLayout:
      return "SAVE_LAYOUT";
    default:
      if (line >= kFirstFlag && line <= kLastFlag) return kFlags[line - kFirstFlag].name;
      break;
  }
  return text;
}

bool UIeditor::LineOn(int line) const {
  const QELwidget* w = SelectedWidget();
  switch (line) {
    case kShowIds:
      return show_ids_;
    case kShowBorders:
      return show_borders_;
    case kShowAuthLevel:
      return show_auth_level_;
    case kCheckTranslation:
      return check_translation_;
    case kShowAllWidgets:
      return show_all_;
    case kRemoveOverride:
      // Holds the state of the last drawing, as DrawBackground is where it is renewed.
      return overridden_;
    default:
      if (w != nullptr && line >= kFirstFlag && line <= kLastFlag) {
        return (w->style() & kFlags[line - kFirstFlag].bit) != 0;
      }
      return line != kSaveLayout || w != nullptr;
  }
}

void UIeditor::DrawBackground(QELdc& dc) {
  // Must come before the loop, since LineOn reads overridden_ for the remove line.
  UpdateOverridden();
  const bool selected = SelectedWidget() != nullptr;
  for (int line = 1; line <= kLineCount; ++line) {
    // Without a selection the list ends before the widget lines.
    if (line >= kWidget && !selected) break;
    const int y = kBodyTop + (line - 1) * kRowHeight;
    // The row is filled before the check for empty text, so blank rows get the same ground.
    FillRect(2, y, width() - 4, kRowHeight, kGrey);
    const std::string text = LineText(line);
    if (text.empty()) continue;
    const bool toggle = (line >= kShowIds && line <= kShowAllWidgets) ||
                        (line >= kFirstFlag && line <= kLastFlag) || line == kRemoveOverride;
    // A switch that is off is drawn nearly black; plain lines are always white.
    Text(dc, text.c_str(), 5, y, width() - 5, y + kRowHeight, DT_LEFT,
         !toggle || LineOn(line) ? kWhite : kNearBlack);
  }
}

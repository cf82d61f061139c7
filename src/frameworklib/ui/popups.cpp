/*
 * Builds the modal windows of the operator interface, runs them until they have an answer and
 * returns it as an integer. A constructor opens the system window on the panel's screen, draws the
 * background, adds the widgets or rows and presents the picture. Run then enters
 * QELpanel::RunModal, a nested message loop that ends once a press or button command calls
 * EndModal or the program is ending. The destructor takes the window off the panel's stack and
 * presents the panel again. The panel's box functions keep these objects on the stack, so a window
 * lives exactly as long as the call.
 */
#include "frameworklib/ui/popups.h"

#include <algorithm>
#include <cmath>

#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/hudwnd.h"
#include "frameworklib/ui/logwnd.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "platform/code_page.h"
#include "platform/display_window.h"

namespace {

constexpr int kFloatTimer = 1;
constexpr unsigned kFloatTimerMs = 500;
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kMarkPixel = 0xFF7CA4D2;  // RGB(124, 164, 210)

// Takes a pointer to member, so callers can choose an image by kind before looking it up. The
// result is null without a panel or when the skin has no such image; the skin keeps ownership.
const ui::Bitmap* FrameworkImage(std::unique_ptr<ui::Bitmap> ui::FrameworkImages::*member) {
  const QELpanel* panel = MainPanel();
  return panel != nullptr ? (panel->skin().images().*member).get() : nullptr;
}

}  // namespace

// Without an application object there is no translation, and the bytes are widened one for one.
std::wstring TranslateText(const std::string& text) {
  if (const QELapp* app = GetApp()) return app->Translate(text);
  return std::wstring(text.begin(), text.end());
}

// The worker stops before the window leaves the stack, so it no longer runs while the window is
// being taken apart. Presenting the panel afterwards replaces the picture the pop-up left on the
// screen.
QELpopupWnd::~QELpopupWnd() {
  StopWorker();
  if (QELpanel* panel = MainPanel()) {
    panel->PopWindow(this);
    panel->Present(0, 0, 0, 0);
  }
}

// Drawing stays not ready from here until Run, while the constructor of the derived window
// composes its picture. A false result leaves no system window, which Run later reports as -1.
bool QELpopupWnd::Open() {
  QELpanel* panel = MainPanel();
  if (panel == nullptr || panel->screen() == nullptr) return false;
  SetDrawingReady(false);
  // The press that led here may still be held down, so it is cancelled on the panel and on the
  // window in front. The new window is not on the stack yet, so the front window is still the one
  // it will cover.
  panel->CancelPress();
  if (QELwnd* front = panel->FrontWindow(); front != nullptr && front != panel) {
    front->CancelPress();
  }
  return CreateSystemWindow(panel->screen());
}

// Returns the value given to EndModal, or -1 when the window never opened or the program is
// ending. Callers therefore need no separate check after construction.
int QELpopupWnd::Run() {
  QELpanel* panel = MainPanel();
  if (panel == nullptr || !HasSystemWindow()) return -1;
  SetDrawingReady(true);
  return panel->RunModal(*this);
}

// By default commands have no effect in a pop-up; a window with buttons overrides this.
void QELpopupWnd::ExecuteCommand(int, int, bool) {}

// Lays out the whole box in pixels: ground, frame, wrapped text, footnote, then one widget per
// caption. Any kind other than error or info takes the confirm images.
QELmsgbox::QELmsgbox(int kind, const char* message, const char* footnote, const char** buttons,
                     const char** icons) {
  std::wstring text = TranslateText(message != nullptr ? message : "");
  // The limit applies to the translated text, which may be longer than the message passed in.
  if (text.size() > kMaxMessage) {
    LogPrint(GetLog(), 0, "Message box: message cut to %d characters",
             static_cast<int>(kMaxMessage));
    text.resize(kMaxMessage);
  }
  if (!Open()) return;
  QELpanel* panel = MainPanel();
  const int screen_w = QELpanel::GetScreenWidth(), screen_h = QELpanel::GetScreenHeight();

  const ui::Bitmap* ground =
      FrameworkImage(kind == kMsgboxError  ? &ui::FrameworkImages::error_ground
                     : kind == kMsgboxInfo ? &ui::FrameworkImages::info_ground
                                           : &ui::FrameworkImages::confirm_ground);
  const ui::Bitmap* frame =
      FrameworkImage(kind == kMsgboxError  ? &ui::FrameworkImages::error_frame
                     : kind == kMsgboxInfo ? &ui::FrameworkImages::info_frame
                                           : &ui::FrameworkImages::confirm_frame);
  PrepareBackground(nullptr, 5, 0, 0, 0, 0);
  if (ground != nullptr) background().DrawImage(0, 0, screen_w, screen_h, ground, 255);

  // On a layout up to 800 wide the box takes the whole screen and the panel's own cells. On a
  // wider one it is 800 wide and up to 480 high with cells of 80 x 60, which gives 8 rows at full
  // height.
  if (screen_w <= 800) {
    box_ = {0,
            0,
            screen_w,
            screen_h,
            panel->cell_width(),
            panel->cell_height(),
            screen_h / std::max(panel->cell_height(), 1)};
  } else {
    box_.w = 800;
    box_.cell_w = 80;
    box_.cell_h = 60;
    box_.h = std::min(screen_h, 480);
    box_.rows = box_.h / 60;
    int cx = screen_w / 2, cy = screen_h / 2;
    // On layouts wider than 1024, confirm and info boxes open around the last press, while error
    // boxes stay centred. The clamps keep the box on the screen: at width 1280 a press at x = 1200
    // asks for a left edge of 800 and gets 480.
    if (screen_w > 1024 && kind != kMsgboxError) {
      cx = panel->last_press_x();
      cy = panel->last_press_y();
    }
    box_.x = std::clamp(cx - box_.w / 2, 0, screen_w - box_.w);
    box_.y = std::clamp(cy - box_.h / 2, 0, std::max(screen_h - box_.h, 0));
  }
  SetCellSize(box_.cell_w, box_.cell_h);

  // The constants are minimum sizes; a larger frame image enlarges the frame. It is centred in the
  // box above the bottom two cell rows, which are left for the buttons.
  const int fw = std::max(kFrameWidth, frame != nullptr ? frame->width() : 0);
  const int fh = std::max(kFrameHeight, frame != nullptr ? frame->height() : 0);
  const int fx = box_.x + (box_.w - fw) / 2;
  const int fy = box_.y + (box_.h - 2 * box_.cell_h - fh) / 2;
  background().DrawShadowBox(fx, fy, fw, fh, 10, -1, 135);
  if (frame != nullptr) background().DrawImage(fx, fy, fw, fh, frame, 255);

  QELdc& dc = background();
  dc.SelectFont(static_cast<int>(UI_FONT_BIG));
  dc.SetTextColor(kBlack);
  constexpr int kTextW = 430, kTextH = 180, kPitch = kTextH / 5;
  constexpr int kFootnoteTop = 305, kFootnoteBottom = 330, kFootnoteW = 425;
  // The frame's rounded border: no text is drawn on it.
  constexpr int kFrameMargin = 15;
  const bool has_footnote = footnote != nullptr && footnote[0] != '\0';
  // Lines stand kPitch apart; six of them from the text's top would run past the footnote and
  // the frame, so a block that does not fit there is raised, never above the frame's border.
  const int top_most = fy + kFrameMargin;
  const int bottom_most = has_footnote ? fy + kFootnoteTop : fy + fh - kFrameMargin;
  lines_ = Wrap(dc, text, kTextW);
  // Counts the whole lines that fit between the two limits. With a footnote that is (305 - 15) /
  // 36 = 8 before the cap of kMaxLines; at least one line is kept however low the frame is.
  const std::size_t most = static_cast<std::size_t>(
      std::clamp((bottom_most - top_most) / kPitch, 1, kMaxLines));
  if (lines_.size() > most) {
    LogPrint(GetLog(), 0, "Message box: %d lines cut to %d", static_cast<int>(lines_.size()),
             static_cast<int>(most));
    lines_.resize(most);
    // The mark is added before FitLine runs, so a last line that becomes too wide through it is
    // shortened again.
    lines_.back() += L" ...";
  }
  for (std::wstring& line : lines_) line = FitLine(dc, std::move(line), kTextW);
  const int tx = fx + 300, ty = fy + 165;
  // Wrap returns at least one line even for empty text, so element 0 exists. A single line is
  // centred; several are set left-aligned from a computed top.
  if (lines_.size() == 1) {
    ui::Rect r{tx, ty - 10, tx + kTextW, ty + kTextH - 10};
    dc.DrawText(lines_[0].c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  } else {
    const int block = static_cast<int>(lines_.size()) * kPitch;
    // The text starts at ty unless its block would pass the lower limit. With a footnote, three
    // lines take 108 pixels and stay at fy + 165; four take 144 and are raised to fy + 305 - 144 =
    // fy + 161.
    const int top = std::max(top_most, std::min(ty, bottom_most - block));
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const int y = top + static_cast<int>(i) * kPitch;
      ui::Rect r{tx, y, tx + kTextW, y + kPitch};
      dc.DrawText(lines_[i].c_str(), -1, &r, DT_LEFT | DT_SINGLELINE);
    }
  }
  if (has_footnote) {
    dc.SelectFont(static_cast<int>(UI_FONT_MEDIUM));
    const std::wstring note = FitLine(dc, platform::AnsiToWide(footnote), kFootnoteW);
    ui::Rect r{fx + 300, fy + kFootnoteTop, fx + 300 + kFootnoteW, fy + kFootnoteBottom};
    dc.DrawText(note.c_str(), -1, &r, DT_RIGHT | DT_SINGLELINE);
  }
  // The text belongs to the background, so it has to be finished before this call; the buttons are
  // painted on top afterwards.
  RestoreBackground(0, 0, 0, 0);

  if (buttons != nullptr) {
    const int bw = static_cast<int>(1.5 * box_.cell_w), bh = box_.cell_h;
    const int by = box_.y + box_.h - 2 * box_.cell_h;
    // Buttons run from right to left, so the first caption is the rightmost. In the 800-pixel box
    // a button is 120 wide and they start at offsets 620, 480, 340 and so on, leaving gaps of 20
    // pixels.
    int bx = box_.x + static_cast<int>(box_.w - 2.25 * box_.cell_w);
    for (int i = 0; buttons[i] != nullptr; ++i) {
      if (i >= kMaxButtons) {
        LogPrint(GetLog(), 0, "Message box: more than %d buttons, the rest dropped", kMaxButtons);
        break;
      }
      const char* icon = icons != nullptr ? icons[i] : nullptr;
      const int style = icon != nullptr ? 0x1020558 : 0x20518;
      // The id carries the caption's index, which ExecuteCommand turns back into the result.
      // Position on the screen plays no part in it.
      AddWidget(4096 + bx, 4096 + by, 4096 + bw, 4096 + bh, buttons[i], icon, kFirstButtonId + i,
                "", style, true);
      bx -= static_cast<int>(1.75 * box_.cell_w);
    }
  }
  PaintWidgets();
  // Presenting is switched on after the widgets are painted, so the first picture shown is the
  // complete box.
  SetPresenting(true);
  Present(0, 0, 0, 0);
}

// Ids outside the button range are ignored and leave the box open.
void QELmsgbox::ExecuteCommand(int id, int, bool) {
  if (id >= kFirstButtonId && id < kFirstButtonId + kMaxButtons) EndModal(id - kFirstButtonId);
}

// Greedy wrap at blanks, with a newline or '|' as a forced break. If seven characters fit, "aaa
// bbb ccc" is found too wide at its end and splits at the last blank into "aaa bbb" and "ccc". A
// word wider than the line is left whole here; FitLine cuts it later.
std::vector<std::wstring> QELmsgbox::Wrap(QELdc& dc, const std::wstring& text, int width) {
  std::vector<std::wstring> lines;
  std::wstring line;
  std::size_t blank = std::wstring::npos;  // the last blank of the current line
  const auto too_wide = [&](const std::wstring& s) {
    return dc.GetTextSize(s.c_str(), static_cast<int>(s.size())).cx > width;
  };
  // The loop runs one step past the text, where a zero character stands in as the end mark, so the
  // last word is measured like the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const wchar_t c = i < text.size() ? text[i] : L'\0';
    if (c == L'\n' || c == L'|') {
      lines.push_back(line);
      line.clear();
      blank = std::wstring::npos;
      continue;
    }
    if (c == L' ' || c == L'\0') {
      // The line is measured before the current blank is added, so the split falls at the previous
      // blank, which is itself dropped. Without a previous blank there is nowhere to split and the
      // line goes on growing.
      if (too_wide(line) && blank != std::wstring::npos) {
        lines.push_back(line.substr(0, blank));
        line.erase(0, blank + 1);
        blank = std::wstring::npos;
        // What moved to the next line may itself be too wide again: measured at the next blank.
      }
      if (c == L'\0') break;
      blank = line.size();
    }
    if (c != L'\r') line.push_back(c);
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// Returns the line unchanged when it fits, otherwise a shortened one ending in an ellipsis.
std::wstring QELmsgbox::FitLine(QELdc& dc, std::wstring line, int width) {
  const auto fits = [&](const std::wstring& s) {
    return dc.GetTextSize(s.c_str(), static_cast<int>(s.size())).cx <= width;
  };
  if (fits(line)) return line;
  // Cut at the last blank that leaves room for the ellipsis; a single word at a character.
  std::size_t end = line.size();
  // Searching from end - 1 moves one blank to the left each time. The test for end > 0 stops at a
  // leading blank, which would leave no text and make end - 1 wrap around.
  while ((end = line.rfind(L' ', end - 1)) != std::wstring::npos && end > 0) {
    std::wstring cut = line.substr(0, end) + L" ...";
    if (fits(cut)) return cut;
  }
  // If not even one character fits beside the ellipsis, the loop empties the line and the ellipsis
  // alone is returned.
  while (!line.empty()) {
    line.pop_back();
    if (fits(line + L"...")) break;
  }
  return line + L"...";
}

// Works out a grid of columns, or a single paged column, next to the anchor widget. The row height
// is raised to at least 1 because it is used as a divisor.
QELpopup::QELpopup(const QELwidget& anchor, const char* title,
                   const std::vector<std::string>& options, QELparm* parameter, int row_height)
    : parm_(parameter), row_height_(std::max(row_height, 1)) {
  title_ = TranslateText(title != nullptr ? title : "");
  if (title_.size() > kMaxTitle) title_.resize(kMaxTitle);
  for (const std::string& o : options) options_.push_back(TranslateText(o));
  if (!Open()) return;
  const int layout_w = QELpanel::GetScreenWidth(), screen_h = QELpanel::GetScreenHeight();
  const int count = static_cast<int>(options_.size());

  QELdc& dc = background();
  dc.SelectFont(static_cast<int>(UI_FONT_SMALL));
  column_width_ = dc.GetTextSize(title_.c_str(), static_cast<int>(title_.size())).cx;
  dc.SelectFont(static_cast<int>(UI_FONT_MEDIUM));
  for (const std::wstring& o : options_) {
    column_width_ =
        std::max(column_width_, dc.GetTextSize(o.c_str(), static_cast<int>(o.size())).cx);
  }
  // Ten pixels on each side of the caption, matching the insets PaintList uses for its text.
  column_width_ += 20;

  // Rows are filled first, then columns. At screen height 600 and row height 40, 515 / 40 gives 12
  // rows, so 30 options ask for 3 columns. Both counts stay at least 1 even for an empty list.
  rows_ = std::max(1, std::min(count, (screen_h - 85) / row_height_));
  columns_ = std::max(1, (count + rows_ - 1) / rows_);
  // A single column is at least as wide as the widget it opens from.
  if (columns_ == 1) column_width_ = std::max(column_width_, anchor.width);
  int x = anchor.left;
  while (x + columns_ * column_width_ > layout_w - 30 && columns_ > 1) --columns_;
  // Reached when columns were dropped for lack of width. With 12 rows and 2 columns, 24 places do
  // not hold 30 options, so the list becomes one column of 12 with 3 pages and a scroll strip at
  // its right.
  if (rows_ * columns_ < count) {
    paged_ = true;
    columns_ = 1;
    pages_ = (count + rows_ - 1) / rows_;
  }
  const int list_w = columns_ * column_width_ + (paged_ ? kStripWidth : 0);
  const int list_h = rows_ * row_height_;
  // The title takes the place of the anchor's top edge and the list starts below it. The list is
  // then moved left or up off the screen edges; the lower bounds come last, so the title stays
  // visible even when the list is too large.
  int y = anchor.top + kTitleHeight;
  if (x + list_w > layout_w - 10) x = layout_w - 10 - list_w;
  if (y + list_h > screen_h - 30) y = screen_h - 30 - list_h;
  x = std::max(x, 0);
  y = std::max(y, kTitleHeight);
  list_ = {x, y, x + list_w, y + list_h};
  title_rect_ = {x, y - kTitleHeight, x + list_w, y};

  // The ground is laid over the whole screen copy, as the message boxes lay theirs; a skin's
  // small tile blended at its own size would cover only the panel's top-left corner.
  PrepareBackground(nullptr, 0, 0, 0, 0, 0);
  if (const ui::Bitmap* ground = FrameworkImage(&ui::FrameworkImages::popup_ground))
    background().DrawImage(0, 0, layout_w, screen_h, ground, 255);
  background().DrawShadowBox(x, title_rect_.top, list_w, list_h + kTitleHeight, 4, -1, 192);
  RestoreBackground(0, 0, 0, 0);
  PaintList();
  SetPresenting(true);
  Present(0, 0, 0, 0);
}

// Redraws title, rows and scroll strip for the page starting at first_. It runs once from the
// constructor and again after presses on the strip.
void QELpopup::PaintList() {
  QELdc& dc = compose();
  const ui::Bitmap* frame = FrameworkImage(&ui::FrameworkImages::popup_frame);
  const int list_h = list_.Height();
  const int cols_w = columns_ * column_width_;
  // Clears the previous page's captions before the new ones are drawn over the same cells.
  RestoreBackground(list_.left, title_rect_.top, list_.Width(), list_h + kTitleHeight);
  if (paged_) {
    const int sx = list_.left + cols_w;
    const ui::Bitmap* up = FrameworkImage(&ui::FrameworkImages::scrollbar_up);
    const ui::Bitmap* down = FrameworkImage(&ui::FrameworkImages::scrollbar_down);
    dc.DrawImage(sx, list_.top, kStripWidth, kStripWidth, frame, 255);
    dc.DrawImage(sx, list_.top, kStripWidth, kStripWidth, up, 255);
    dc.DrawImage(sx, list_.top + kStripWidth, kStripWidth, std::max(list_h - 2 * kStripWidth, 1),
                 frame, 255);
    // The marker has one step per page. With a list 480 high and 3 pages a step is 380 / 3 = 126,
    // so on the second page the marker starts 50 + 126 = 176 below the list's top.
    const int f = (list_h - 100) / std::max(pages_, 1);
    const int top = list_.top + 50 + f * (first_ / rows_);
    dc.FillSolid(sx + 9, top, 20, std::max(f, 1), kMarkPixel);
    dc.DrawImage(sx, list_.bottom - kStripWidth, kStripWidth, kStripWidth, frame, 255);
    dc.DrawImage(sx, list_.bottom - kStripWidth, kStripWidth, kStripWidth, down, 255);
  }
  dc.SetTextColor(kBlack);
  if (!title_.empty()) {
    dc.DrawImage(title_rect_.left, title_rect_.top, title_rect_.Width(), kTitleHeight, frame, 255);
    dc.SelectFont(static_cast<int>(UI_FONT_SMALL));
    ui::Rect r = title_rect_;
    dc.DrawText(title_.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
  dc.DrawImage(list_.left, list_.top, cols_w, list_h, frame, 255);
  dc.SelectFont(static_cast<int>(UI_FONT_MEDIUM));
  for (int j = 0; j < columns_; ++j) {
    for (int k = 0; k < rows_; ++k) {
      // Options run down each column before moving to the next; OnPress uses the same formula in
      // reverse, so the two must change together. The break leaves the inner loop, and any later
      // column then stops at its first row.
      const int index = j * rows_ + k + first_;
      if (index >= static_cast<int>(options_.size())) break;
      const int cx = list_.left + j * column_width_, cy = list_.top + k * row_height_;
      dc.DrawImage(cx, cy, column_width_, row_height_, frame, 64);
      ui::Rect r{cx + 10, cy, cx + column_width_ - 10, cy + row_height_};
      dc.DrawText(options_[index].c_str(), -1, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    }
  }
}

void QELpopup::OnPress(bool, int x, int y) {
  const int cols_w = columns_ * column_width_;
  // Presses on the strip never close the list. The start moves by whole pages and only where
  // options remain, so first_ stays a multiple of rows_.
  if (paged_ && x >= list_.left + cols_w && x < list_.right && y >= list_.top && y < list_.bottom) {
    if (y >= list_.bottom - kStripWidth && first_ + rows_ < static_cast<int>(options_.size())) {
      first_ += rows_;
    } else if (y < list_.top + kStripWidth && first_ > 0) {
      first_ -= rows_;
    }
    PaintList();
    Present(0, 0, 0, 0);
    return;
  }
  if (x >= list_.left && x < list_.left + cols_w && y >= list_.top && y < list_.bottom) {
    // The column is divided out before it is multiplied by the rows: column 1, row 3 with 12 rows
    // gives option 15. A cell past the last option falls through and closes the list with 0.
    const int index =
        (x - list_.left) / column_width_ * rows_ + (y - list_.top) / row_height_ + first_;
    if (index >= 0 && index < static_cast<int>(options_.size())) {
      if (parm_ != nullptr) {
        // Compared before the parameter is written, since afterwards the old value is gone. The
        // result is 1 for a different choice and 0 for the same one.
        const int result = index != static_cast<int>(parm_->Value()) ? 1 : 0;
        if (parm_->HasOptions() && parm_->IsText()) {
          // The text comes from the parameter's own option list, not from the translated caption.
          // That list must therefore match the displayed one in order and length.
          parm_->SetText(parm_->Options()[static_cast<std::size_t>(index)].c_str(), true);
        } else {
          parm_->Set(index, true);
        }
        EndModal(result);
      } else {
        // Without a parameter the result is the index plus one, which keeps 0 free for closing
        // without a choice.
        EndModal(index + 1);
      }
      return;
    }
  }
  EndModal(0);
}

// The page's current window is remembered first, since the page is bound to this one below and
// handed back by the destructor.
QELfloatpage::QELfloatpage(QELpage* page, int x, int y, int w, int h)
    : page_(page), previous_window_(page != nullptr ? page->window() : nullptr) {
  rect_ = {x, y, x + w, y + h};
  if (page_ == nullptr || !Open()) return;
  PrepareBackground(nullptr, 10, x, y, w, h);
  background().DrawShadowBox(x, y, w, h, 5, -1, 192);
  const ui::Bitmap* ground = nullptr;
  if (QELpanel* panel = MainPanel()) ground = panel->LoadImage("Floating_ground", true);
  if (ground != nullptr) background().DrawStretched(x, y, w, h, ground, 255, false);
  RestoreBackground(0, 0, 0, 0);
  SetOrigin(x, y);
  // The page is bound to this window before its controls are rebuilt, so code that asks for the
  // page's window while building gets this one.
  page_->SetWindow(this);
  SetShownPages({page_});
  page_->ClearControls();
  page_->Build(page_);
  page_->CreateWidgets();
  std::vector<QELcontrol> controls = page_->controls();
  QELpage::BuildWidgets(*this, nullptr, controls, page_->selected_id(), true);
  for (QELpage* p : ShownPages()) p->OnEnter();
  // One update right after entry fills in current values before the first picture; the timer then
  // repeats it every 500 ms.
  page_->Update(false);
  SetTimer(kFloatTimer, kFloatTimerMs);
  PaintWidgets();
  SetPresenting(true);
  Present(0, 0, 0, 0);
}

// The worker is stopped here as well as in the base destructor, which runs too late: by then the
// page has already gone back to its previous window. OnLeave runs while the page still belongs to
// this one.
QELfloatpage::~QELfloatpage() {
  StopWorker();
  if (page_ != nullptr) {
    for (QELpage* p : ShownPages()) p->OnLeave();
    page_->SetWindow(previous_window_);
  }
}

// The right and bottom edges count as outside, so a press at x = rect_.right closes the page.
void QELfloatpage::OnPress(bool, int x, int y) {
  if (x < rect_.left || x >= rect_.right || y < rect_.top || y >= rect_.bottom) EndModal(0);
}

void QELfloatpage::OnTimer(int id) {
  if (id == kFloatTimer) {
    if (page_ != nullptr) page_->Update(false);
    return;
  }
  QELwnd::OnTimer(id);
}

int QELpanel::ConfirmBox(const char* text, const char** buttons, const char** icons) {
  QELmsgbox box(kMsgboxConfirm, text, nullptr, buttons, icons);
  return box.Run();
}

int QELpanel::ErrorBox(const char* message, const char* footnote, const char** buttons,
                       const char** icons) {
  DockLogWindow();
  QELmsgbox box(kMsgboxError, message, footnote, buttons, icons);
  return box.Run();
}

int QELpanel::InfoBox(const char* text, const char** buttons, const char** icons) {
  QELmsgbox box(kMsgboxInfo, text, nullptr, buttons, icons);
  return box.Run();
}

// Turns the record's answer bits into buttons and the pressed button back into its bit. Bits 1 and
// 8 give "<Retry>" and "<Ignore>" with flags {1, 8}, so index 1 returns 8. A box that ended with
// -1 returns 0.
int QELpanel::ErrorPopup(ErrorRecord* record) {
  if (record == nullptr) return 0;
  static constexpr struct {
    int flag;
    const char* caption;
  } kAnswers[] = {{1, "<Retry>"},     {2, "<Restart>"},      {4, "<Power off>"},
                  {8, "<Ignore>"},    {16, "<Maintenance>"}, {32, "<Continue>"},
                  {128, "<Restart>"}, {256, "<Reset>"},      {512, "<Reinit>"}};
  // One entry more than there are answers: the remaining null ends the list for the message box
  // even when every answer is allowed.
  const char* buttons[std::size(kAnswers) + 1] = {};
  int flags[std::size(kAnswers)] = {};
  int n = 0;
  for (const auto& a : kAnswers) {
    if ((record->flags & a.flag) != 0) {
      flags[n] = a.flag;
      buttons[n++] = a.caption;
    }
  }
  const int picked = ErrorBox(record->message, record->idText, buttons, nullptr);
  return picked >= 0 && picked < n ? flags[picked] : 0;
}

// A payload of another type shows nothing and counts as no answer.
int QELpanel::ShowEvent(platform::MessagePayload& record) {
  auto* error = dynamic_cast<ErrorRecord*>(&record);
  return error != nullptr ? ErrorPopup(error) : 0;
}

void QELpanel::ShowFloatingPage(const char* name, double width, double height) {
  QELpage* page = QELpage::Find(name);
  if (page == nullptr) return;
  // A size given here is stored in the page, so later calls that pass 0 reuse it.
  if (width != 0) page->floating_w = width;
  if (height != 0) page->floating_h = height;
  const int sw = GetScreenWidth(), sh = GetScreenHeight();
  // Sizes are counted in the panel's cells: with cells of 99 x 59, a page of 4 x 5 becomes 396 x
  // 295 pixels. The window is centred on the last press and then pushed inside the screen edges.
  const int w = std::min(static_cast<int>(cell_width() * page->floating_w), sw - 32);
  const int h = std::min(static_cast<int>(cell_height() * page->floating_h), sh - 32);
  int x = std::max(last_press_x() - w / 2, QELfloatpage::kEdge);
  int y = std::max(last_press_y() - h / 2, QELfloatpage::kEdge);
  x = std::min(x, sw - QELfloatpage::kEdge - w);
  y = std::min(y, sh - QELfloatpage::kEdge - h);
  QELfloatpage window(page, x, y, std::max(w, 1), std::max(h, 1));
  window.Run();
}

// A message loop nested in the caller's. A dispatched message may open another pop-up, which runs
// its own RunModal inside this one; at the program's end each level sees loop_ended_ and returns
// in turn.
int QELpanel::RunModal(QELwnd& window) {
  OnPopupReady(window);
  platform::MessageQueue& queue = platform::MainWindowQueue();
  while (!window.modal_ended()) {
    if (loop_ended_.load(std::memory_order_acquire)) {
      window.EndModal(-1);
      break;
    }
    std::int64_t wait_ms = 1000;
    std::vector<QELwnd*> windows;
    {
      // The stack is copied under the lock and the timers run after it is released. A timer
      // handler may open or close a window, which changes the stack, and another thread reads it
      // too.
      std::lock_guard lock(stack_mu_);
      windows.assign(window_stack_.begin(), window_stack_.end());
    }
    for (QELwnd* w : windows) {
      const std::int64_t next = w->RunTimers();
      // A negative value means no timer is pending. Otherwise the nearest deadline shortens the
      // wait, which is 1000 ms at most.
      if (next >= 0) wait_ms = std::min(wait_ms, next);
    }
    // Iterates over a copy, because a timer may add or remove an overlay and so invalidate
    // iterators into the member.
    for (HUDwnd* overlay : std::vector<HUDwnd*>(overlays_)) {
      const std::int64_t next = overlay->RunTimers();
      if (next >= 0) wait_ms = std::min(wait_ms, next);
    }
    // A timer may have ended the pop-up; without this test the loop would first wait for the next
    // event or timeout.
    if (window.modal_ended()) break;
    // An interrupt ends the program even while a pop-up waits for the operator.
    std::vector<platform::Waitable*> waits{&end_event_, &queue.Ready()};
    if (termination_) waits.push_back(&*termination_);
    // The result is the index in waits: 0 the end of the loop, 1 the queue, 2 a termination
    // signal. Index 0 and a timeout need no branch, as the next pass checks loop_ended_ and runs
    // the timers. The minimum of 1 ms applies when a timer is already due.
    const int woken = platform::WaitAny(waits, std::max<std::int64_t>(wait_ms, 1));
    if (woken == 2) {
      // The pop-up is not ended here; the next pass finds the loop ended and closes it with -1.
      EndLoop(kLoopCodeEscape);
    } else if (woken == 1 || woken == -2) {
      if (auto msg = queue.Get(woken == -2 ? 100 : 0)) Dispatch(*msg);
    }
  }
  return window.modal_result();
}

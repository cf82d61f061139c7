/*
 * Runs a modal on-screen keyboard, or a numeric keypad, that edits one parameter. The constructor
 * lays out the window, attaches the parameter's own page when it has one and begins the edit.
 * Screen keys arrive in ExecuteCommand and typed characters in OnChar, and each hands over to the
 * other where needed, so both follow the same rules. A text change goes through Check, which
 * writes it to the parameter and sets valid_, and then DrawValue, which shows the parameter's
 * text. Enter ends the edit and Esc cancels it; EditParameter at the end wraps the whole run.
 */
#include "frameworklib/ui/keyboard.h"

#include <algorithm>
#include <cstring>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "platform/display_window.h"

namespace {

constexpr int kKeypadTimer = 1;
constexpr unsigned kKeypadTimerMs = 500;
constexpr int kCharKeyStyle = 0x520, kCapsStyle = 0x411, kShiftStyle = 0x410, kTitleStyle = 0x20128;
// Characters the constructor offers to the parameter for rejection. Some, such as '<', have no key
// in either layout; the lookup then finds nothing and they are skipped.
constexpr const char* kKeyList =
    "+-.()*!#<[]=%?@>:_\\/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kBullet = '\x95';  // Windows-1252

// The cast keeps characters above 127 from turning negative where char is signed, so ids stay
// within the 256 values that ExecuteCommand maps back to characters.
int CharId(char c) { return QELkeyboard::kCharBase + static_cast<unsigned char>(c); }

// The static registers the category on the first call, and later calls reuse it.
int ParmsLogCategory() {
  static const int category = RegisterLogCategory(GetLog(), "Parms");
  return category;
}

}  // namespace

QELkeyboard::QELkeyboard(const char* title, QELparm* parameter, int password)
    : parm_(parameter), title_(title != nullptr ? title : ""), password_(password) {
  // Without a parameter no window is built, and the handlers test parm_ for null before using it.
  if (parm_ == nullptr) return;
  numeric_ = parm_->NumericInput();
  // The old value is captured now because each keystroke overwrites it in the parameter; Enter
  // logs this prefix with the new value.
  if (parm_->IsNamed()) {
    log_prefix_ = parm_->Name() + " changed from " + parm_->GetText(true) + " to";
  }
  keypad_ = parm_->Page();
  // Built ahead of the layout so that the page's extent can enlarge the frame below.
  if (keypad_ != nullptr) keypad_->Build(keypad_);

  QELpanel* panel = MainPanel();
  if (panel == nullptr) return;
  const int screen_w = QELpanel::GetScreenWidth(), screen_h = QELpanel::GetScreenHeight();
  const bool framed = screen_w >= kFramedMinWidth;
  // A small screen is filled completely with the panel's own cells. The lower bound of 1 guards
  // the divisions against a zero cell size.
  if (!framed) {
    g_ = {0,
          0,
          screen_w,
          screen_h,
          panel->cell_width(),
          panel->cell_height(),
          screen_w / std::max(panel->cell_width(), 1),
          screen_h / std::max(panel->cell_height(), 1),
          panel->x_margin(),
          panel->y_margin()};
  } else {
    g_.cell_w = 100;
    g_.cell_h = 60;
    g_.w = numeric_ ? 550 : 1024;
    g_.h = 550;
    if (keypad_ != nullptr) {
      // The frame grows to hold the page: an extent of 8 by 10 cells asks for 820 by 600 pixels,
      // but the size does not fall below the defaults set above.
      g_.w = std::max(g_.w, static_cast<int>(g_.cell_w * keypad_->extent_x()) + 20);
      g_.h = std::max(550, static_cast<int>(g_.cell_h * keypad_->extent_y()));
    }
    g_.x = (screen_w - g_.w) / 2;
    g_.y = (screen_h - g_.h) / 2;
    g_.columns = g_.w / g_.cell_w;
    g_.rows = g_.h / g_.cell_h;
    g_.grid_x = panel->x_margin();
    g_.grid_y = panel->y_margin();
  }
  // When the window does not open, the constructor leaves before BeginEdit, so no edit is pending.
  if (!Open()) return;
  if (framed) {
    SetCellSize(g_.cell_w, g_.cell_h);
    PrepareBackground(nullptr, 10, g_.x, g_.y, g_.w, g_.h);
    background().DrawShadowBox(g_.x, g_.y, g_.w, g_.h, 5, -1, 192);
    if (const ui::Bitmap* ground = panel->LoadImage("Floating_ground", true)) {
      background().DrawStretched(g_.x, g_.y, g_.w, g_.h, ground, 255, false);
    }
  } else {
    PrepareBackground(nullptr, 0, 0, 0, 0, 0);
    // The keyboard's own ground is preferred, with the general background as the fallback; with
    // neither, no picture is drawn.
    const ui::Bitmap* ground = panel->skin().images().keyboard_ground.get();
    if (ground == nullptr) ground = panel->skin().images().background.get();
    if (ground != nullptr) background().DrawImage(g_.x, g_.y, g_.w, g_.h, ground, 255);
  }
  RestoreBackground(0, 0, 0, 0);

  // The geometry here is worked out in pixels and handed to AddWidget with 4096 added, so a new
  // key has to pass its values through this as well.
  const auto px = [](int v) { return 4096.0 + v; };
  AddWidget(px(g_.x), px(g_.y), px(g_.w), px(g_.cell_h), title_.c_str(), nullptr, kTitle, "",
            kTitleStyle, true);
  const auto key = [&](double x, double y, double w, double h, const char* label, int id,
                       int style) {
    // A leading backslash marks the rest of the label as an image name: "\Keyboard_bks" shows that
    // image and no text.
    const bool image = label[0] == '\\';
    return AddWidget(x, y, w, h, image ? "" : label, image ? label + 1 : nullptr, id, "", style,
                     true);
  };
  if (numeric_) {
    // Centres a block four cells wide: in a frame of 550 with cells of 100 it starts 75 pixels in.
    const int x0 = g_.x + (g_.w - 4 * g_.cell_w) / 2;
    // Row 1 starts three cells down, below the title and the value field, and is shifted by the
    // same margin as the field.
    const auto row_y = [&](int r) { return g_.y + g_.grid_y + (r + 2) * g_.cell_h; };
    const auto cell = [&](int col, int r, int wc, int hc, const char* label, int id) {
      key(px(x0 + col * g_.cell_w), px(row_y(r)), px(wc * g_.cell_w), px(hc * g_.cell_h), label, id,
          kCharKeyStyle);
    };
    cell(0, 1, 1, 1, "Esc", kEsc);
    cell(1, 1, 1, 1, "Def", kDefault);
    cell(2, 1, 1, 1, "AC", kClear);
    cell(3, 1, 1, 1, "\\Keyboard_bks", kBackspace);
    const char* digits[3][3] = {{"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) cell(c, r + 2, 1, 1, digits[r][c], CharId(digits[r][c][0]));
    }
    cell(3, 2, 1, 1, "-", CharId('-'));
    cell(3, 3, 1, 1, "+", CharId('+'));
    // Two cells high, so it also covers the right end of the bottom row beside "0" and ".".
    cell(3, 4, 1, 2, "\\Keyboard_enter", kEnter);
    cell(0, 5, 2, 1, "0", CharId('0'));
    cell(2, 5, 1, 1, ".", CharId('.'));
  } else {
    // The layout is 14 key widths across. A frame of 1024 gives keys of 68 pixels, 952 in all, and
    // a left margin of 36.
    const int gk = framed ? (g_.w - 60) / 14 : g_.w / 14;
    const int x0 = g_.x + (g_.w - 14 * gk) / 2;
    const auto row_y = [&](int r) { return g_.y + (r + 2) * g_.cell_h; };
    struct Row {
      const char* keys;
      const char* shifted;
    };
    // Places one key per character from start, counted in key widths, and returns the position
    // after the last so that a wide key can follow. The shifted string must be as long as keys,
    // since both are read with the same index.
    const auto keys_row = [&](int r, double start, const char* keys, const char* shifted) {
      double x = start;
      for (std::size_t i = 0; keys[i] != '\0'; ++i) {
        const char label[2] = {keys[i], '\0'};
        QELwidget* plain = key(px(x0 + static_cast<int>(x * gk)), px(row_y(r)), px(gk),
                               px(g_.cell_h), label, CharId(keys[i]), kCharKeyStyle);
        // A key whose shifted character differs gets a hidden twin in the same place, and
        // UpdateKeySets swaps the two. Equal characters, such as the apostrophe, need one key for
        // both states.
        if (shifted != nullptr && shifted[i] != keys[i]) {
          const char upper[2] = {shifted[i], '\0'};
          QELwidget* up = key(px(x0 + static_cast<int>(x * gk)), px(row_y(r)), px(gk),
                              px(g_.cell_h), upper, CharId(shifted[i]), kCharKeyStyle);
          up->visible = false;
          pairs_.push_back({plain, up});
        }
        x += 1;
      }
      return x;
    };
    const auto wide = [&](double x, int r, double w, const char* label, int id, int style) {
      key(px(x0 + static_cast<int>(x * gk)), px(row_y(r)), px(static_cast<int>(w * gk)),
          px(g_.cell_h), label, id, style);
    };
    wide(0, 1, 1.5, "Esc", kEsc, kCharKeyStyle);
    // Eleven keys from 1.5 end at 12.5, so a backspace 1.5 wide fills the row to 14. Changing the
    // number of keys means changing the wide keys too.
    double x = keys_row(1, 1.5, "1234567890/", nullptr);
    wide(x, 1, 1.5, "\\Keyboard_bks", kBackspace, kCharKeyStyle);
    keys_row(2, 0, "()qwertyuiop+*", "[]QWERTYUIOP=%");
    wide(0, 3, 1.5, "Caps lock", kCapsLock, kCapsStyle);
    x = keys_row(3, 1.5, "!asdfghjkl#", "?ASDFGHJKL@");
    wide(x, 3, 1.5, "\\Keyboard_enter", kEnter, kCharKeyStyle);
    wide(0, 4, 2, "Shift", kShift1, kShiftStyle);
    x = keys_row(4, 2, "'zxcvbnm.-", "'ZXCVBNM:_");
    wide(x, 4, 2, "Shift", kShift2, kShiftStyle);
    wide(3.5, 5, 7, " ", CharId(' '), kShiftStyle);
  }

  if (keypad_ != nullptr) {
    // The page is lent to this window; the destructor gives it back to the one remembered here.
    keypad_previous_ = keypad_->window();
    keypad_->SetWindow(this);
    SetShownPages({keypad_});
    // Drops the controls of the earlier Build before the page is built again for this window,
    // which would otherwise leave both sets.
    keypad_->ClearControls();
    keypad_->Build(keypad_);
    keypad_->CreateWidgets();
    if (!framed) keypad_->Paint(this);
    std::vector<QELcontrol> controls = keypad_->controls();
    QELpage::BuildWidgets(*this, nullptr, controls, keypad_->selected_id(), true);
    keypad_->OnEnter();
    keypad_->Update(false);
    SetTimer(kKeypadTimer, kKeypadTimerMs);
  }
  // Greys out the keys of characters the parameter refuses. OnChar repeats the test, since typed
  // characters do not pass through these keys.
  for (const char* c = kKeyList; *c != '\0'; ++c) {
    if (parm_->IsRejectedChar(*c)) {
      if (QELwidget* k = Key(CharId(*c))) k->Enable(false);
    }
  }
  // From here the parameter is in an edit that must be ended or cancelled. The starting text is
  // cut to the limit that OnChar applies to typing.
  text_ = parm_->BeginEdit();
  if (text_.size() > kMaxText) text_.resize(kMaxText);
  PaintWidgets();
  // Switched on after the widgets are painted, so the first Present shows the keys complete.
  SetPresenting(true);
  Present(0, 0, 0, 0);
  DrawValue();
}

QELkeyboard::~QELkeyboard() {
  // Comes first, before the page is handed back and the members are destroyed.
  StopWorker();
  if (keypad_ != nullptr) {
    keypad_->OnLeave();
    keypad_->SetWindow(keypad_previous_);
  }
  // A keyboard closed without Enter or Esc (the program ending) restores the value.
  if (parm_ != nullptr && parm_->IsEditing()) parm_->CancelEdit();
}

// Returns null when no active widget has the id, which is normal because the two layouts have
// different keys; callers test for it.
QELwidget* QELkeyboard::Key(int id) {
  for (QELwidget* w : active_widgets()) {
    if (w->id == id) return w;
  }
  return nullptr;
}

// Writes the whole text into the parameter after each change, so Enter only has to close the edit.
// A refused text sets valid_ to 0, which blocks Enter until a later change is accepted.
void QELkeyboard::Check() { valid_ = parm_->SetText(text_.c_str(), false) ? 1 : 0; }

// The field is centred and four cells wide for numbers, otherwise two columns narrower than the
// frame: 800 pixels in a frame of 1024. DrawValue and OnPress both use it, so the picture and the
// click area agree.
void QELkeyboard::ValueField(int* x, int* y, int* a) const {
  *a = numeric_ ? 4 * g_.cell_w : (g_.columns - 2) * g_.cell_w;
  *x = g_.x + (g_.w - *a) / 2;
  *y = g_.y + g_.grid_y + g_.cell_h;
}

bool QELkeyboard::Enter() {
  // An invalid value keeps the keyboard open with the edit still running.
  if (valid_ == 0) return false;
  // Ends the edit before the new text is read for the log.
  parm_->EndEdit();
  if (!log_prefix_.empty()) {
    // A password's values are never logged: only that it changed.
    if (password_ != 0) {
      LogPrint(GetLog(), ParmsLogCategory(), "%s changed", parm_->Name().c_str());
    } else {
      LogPrint(GetLog(), ParmsLogCategory(), "%s %s", log_prefix_.c_str(),
               parm_->GetText(true).c_str());
    }
  }
  SetPresenting(false);
  // EditParameter compares this result with 1 to tell acceptance from Esc, which returns 0.
  EndModal(1);
  return true;
}

void QELkeyboard::ExecuteCommand(int id, int, bool) {
  if (parm_ == nullptr) return;
  switch (id) {
    case kEnter:
      Enter();
      return;
    case kEsc:
      parm_->CancelEdit();
      EndModal(0);
      return;
    case kDefault:
      // The default counts as valid whatever was typed before, so DrawValue enables Enter again.
      valid_ = 1;
      parm_->ResetToDefault();
      DrawValue();
      return;
    case kBackspace:
      if (!text_.empty()) text_.pop_back();
      Check();
      DrawValue();
      return;
    case kClear:
      text_.clear();
      Check();
      DrawValue();
      return;
    case kCapsLock:
      caps_ = !caps_;
      UpdateKeySets();
      return;
    case kShift1:
    case kShift2:
      shift_ = !shift_;
      UpdateKeySets();
      return;
    default:
      if (id >= kCharBase && id < kCharBase + 256) {
        OnChar(id - kCharBase);
        // Marks the one-shot shift as spent; OnRelease clears it later, so the key sets do not
        // change while the key is still pressed.
        if (shift_) shift_used_ = true;
      }
      return;
  }
}

// Takes a character code. Backspace (8), Enter (13) and Esc (27) are passed to the same commands
// as the screen keys; other control codes and values above 255 are dropped.
void QELkeyboard::OnChar(int key) {
  if (parm_ == nullptr) return;
  if (key == 8) return ExecuteCommand(kBackspace, 0, false);
  if (key == 13) return ExecuteCommand(kEnter, 0, false);
  if (key == 27) return ExecuteCommand(kEsc, 0, false);
  if (key < 32 || key > 255) return;
  const char c = static_cast<char>(key);
  // The stricter of the two limits applies. A negative length from the parameter counts as 0, so
  // nothing can be typed.
  const std::size_t most = std::min<std::size_t>(
      kMaxText, static_cast<std::size_t>(std::max(parm_->MaxInputLength(), 0)));
  if (parm_->IsRejectedChar(c) || text_.size() >= most) return;
  if ((c == '+' || c == '-') && numeric_ && !text_.empty()) return;  // a sign only first
  text_.push_back(c);
  Check();
  DrawValue();
}

bool QELkeyboard::HandleMessage(platform::WindowMessage& msg) {
  if (msg.message == platform::kWmChar) {
    OnChar(static_cast<int>(msg.wparam));
    return true;
  }
  return QELwnd::HandleMessage(msg);
}

// Sets the parameter from a number without going through text_; the display follows because
// DrawValue reads the parameter.
void QELkeyboard::SetValue(int value) {
  if (parm_ == nullptr) return;
  parm_->Set(value, false);
  DrawValue();
}

void QELkeyboard::UpdateKeySets() {
  // Shift and caps lock cancel each other: the plain set shows when both are off or both are on.
  const bool lower = shift_ == caps_;
  for (auto& [plain, shifted] : pairs_) {
    plain->Show(lower);
    shifted->Show(!lower);
  }
  if (QELwidget* k = Key(kCapsLock)) k->SetValue(caps_ ? 1 : 0);
  for (int id : {kShift1, kShift2}) {
    if (QELwidget* k = Key(id)) k->SetValue(shift_ ? 1 : 0);
  }
  PaintWidgets();
  DrawValue();
}

// Shows the parameter's formatted text rather than text_, so the field displays what the parameter
// made of the input. It also updates the Enter key and the page, which is why changes to the value
// end here.
void QELkeyboard::DrawValue() {
  if (parm_ == nullptr || !HasSystemWindow()) return;
  int x = 0, y = 0, a = 0;
  ValueField(&x, &y, &a);
  {
    // Held from restoring the background to PresentLocked, so no other holder of the mutex meets a
    // half-drawn field. It is released before the Enter key and the page are updated.
    std::lock_guard lock(drawing_mutex());
    // Wipes the previous text with a margin of 10 pixels on each side; PresentLocked below must
    // cover the same rectangle.
    RestoreBackground(x - 10, y - 10, a + 20, g_.cell_h + 20);
    QELdc& dc = compose();
    dc.DrawBevel(x, y, a, g_.cell_h, 0, 1);
    std::string text = parm_->GetText(true);
    // One bullet per character, replaced before the text is measured, drawn or kept in
    // shown_value_.
    if (password_ != 0) text.assign(text.size(), kBullet);
    shown_value_ = text;
    int font = static_cast<int>(UI_FONT_HUGE);
    dc.SelectFont(font);
    // Steps the font down by 8 until the text fits the field or the smallest size is reached; a
    // very long text may still be too wide.
    while (font > static_cast<int>(UI_FONT_TINY) &&
           dc.GetTextSize(text.c_str(), static_cast<int>(text.size())).cx > a) {
      font -= 8;
      dc.SelectFont(font);
    }
    dc.SetTextColor(0);
    if (numeric_) {
      ui::Rect r{x + 10, y + 3, x + a - 20, y + g_.cell_h - 6};
      dc.DrawText(text.c_str(), -1, &r, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
      // Equal limits mean there is no range to show. Otherwise both are printed in the parameter's
      // own format, or without decimals when it has none.
      if (parm_->Min() != parm_->Max()) {
        dc.SelectFont(static_cast<int>(UI_FONT_SMALL));
        char limit[64];
        const std::string format = parm_->Format().empty() ? "%.0lf" : parm_->Format();
        std::string max_text = "Max: ", min_text = "Min: ";
        std::snprintf(limit, sizeof limit, format.c_str(), parm_->Max());
        max_text += limit;
        std::snprintf(limit, sizeof limit, format.c_str(), parm_->Min());
        min_text += limit;
        ui::Rect top{x + 10, y + 3, x + 100, y + 21};
        dc.DrawText(max_text.c_str(), -1, &top, DT_LEFT | DT_SINGLELINE);
        ui::Rect bottom{x + 10, y + g_.cell_h - 23, x + 100, y + g_.cell_h - 3};
        dc.DrawText(min_text.c_str(), -1, &bottom, DT_LEFT | DT_SINGLELINE);
      }
    } else {
      // Leaves 60 pixels free at the right for the icon that clears the text, drawn when there is
      // some.
      ui::Rect r{x + 10, y + 3, x + a - 60, y + g_.cell_h - 6};
      dc.DrawText(text.c_str(), -1, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      if (!text.empty()) {
        if (QELpanel* panel = MainPanel()) {
          if (const ui::Bitmap* icon = panel->LoadImage("Icon_CloseWnd[40, 40]", true)) {
            dc.DrawImage(x + a - 50, y + (g_.cell_h - 40) / 2, 40, 40, icon, 255);
          }
        }
      }
    }
    PresentLocked(x - 10, y - 10, a + 20, g_.cell_h + 20);
  }
  // Keeps the key in step with valid_, the same test that Enter makes.
  if (QELwidget* enter = Key(kEnter)) enter->Enable(valid_ != 0);
  if (keypad_ != nullptr) keypad_->Update(false);
}

// Handles a press on the clear icon. The square repeats the numbers in DrawValue: with a field 800
// wide it covers 750 to 789 from the field's left edge, so both places must change together.
void QELkeyboard::OnPress(bool, int px, int py) {
  if (numeric_ || parm_ == nullptr) return;
  int x = 0, y = 0, a = 0;
  ValueField(&x, &y, &a);
  const int top = y + (g_.cell_h - 40) / 2;
  if (px >= x + a - 50 && px < x + a - 10 && py >= top && py < top + 40) {
    text_.clear();
    Check();
    DrawValue();
  }
}

// Shift holds for one character: once a character key has used it, letting go turns it off.
// Releasing the shift key itself changes nothing, because shift_used_ is still false.
void QELkeyboard::OnRelease(bool, int, int) {
  if (shift_ && shift_used_) {
    shift_ = false;
    shift_used_ = false;
    UpdateKeySets();
  }
}

// Refreshes the attached page every half second while the keyboard is open; other timers belong to
// the base window.
void QELkeyboard::OnTimer(int id) {
  if (id == kKeypadTimer) {
    if (keypad_ != nullptr) keypad_->Update(true);
    return;
  }
  QELwnd::OnTimer(id);
}

bool QELpanel::EditParameter(const char* title, QELparm* parameter, bool password) {
  if (parameter == nullptr) return false;
  // The inner block destroys the keyboard before the panel reacts, so the page has its former
  // window back and the edit is closed when OnValuesChanged and Present run.
  bool accepted = false;
  {
    QELkeyboard keyboard(title, parameter, password ? 1 : 0);
    accepted = keyboard.Run() == 1;
  }
  if (accepted) OnValuesChanged();
  Present(0, 0, 0, 0);
  return accepted;
}

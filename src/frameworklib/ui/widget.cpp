/*
 * Lays out, draws and handles input for a single widget whose kind, access level and font are
 * packed into a style word. Setup decodes that word and fixes the pixel rectangle, so it must run
 * before the widget is painted or pressed. Setters change state and mostly end in Repaint, which
 * locks the window's drawing mutex and calls Paint to pick the routine for the kind. Pointer
 * events go through OnPointerDown, OnPointerMove and Release; Press holds the actual effect, such
 * as scrolling, editing a parameter or dispatching a command. An active editor takes these events
 * over to select, move and resize widgets instead.
 */
#include "frameworklib/ui/widget.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/skin.h"
#include "platform/code_page.h"

namespace {

// Shared by all widgets and null until SetPopups installs one. Press treats a null here like a
// dialog that was cancelled.
std::atomic<WidgetPopups *> g_popups{nullptr};

constexpr std::uint32_t kGrey = 0x969696;
constexpr std::uint32_t kBlue = 0xFF0000;  // 0x00BBGGRR
constexpr std::uint32_t kWhite = 0xFFFFFF;

// Indexed by paint state. States 1 and 2 share one picture name, and index 4 also serves a button
// whose value is not zero.
constexpr const char *kStateNames[5] = {"disabled", "enabled", "enabled", "pressed", "hilight"};

const ui::Bitmap *Image(const std::string &name) {
  QELpanel *panel = MainPanel();
  return panel != nullptr ? panel->LoadImage(name, true) : nullptr;
}

// The skin's framework images (null before the panel exists).
const ui::FrameworkImages *Skin() {
  QELpanel *panel = MainPanel();
  return panel != nullptr ? &panel->skin().images() : nullptr;
}

// The LED-kind image: round, of colour index 0..5.
const ui::Bitmap *RoundLed(int colour, bool small) {
  const ui::FrameworkImages *t = Skin();
  if (t == nullptr) return nullptr;
  // An index outside the table falls back to image 0, which the callers also use for the unlit
  // look.
  if (colour < 0 || colour > 5) colour = 0;
  return (small ? t->led_small : t->led_large)[colour].get();
}

// Bar images have five colours against six for the round ones, so colour 5 is valid in RoundLed
// but shows image 0 here.
const ui::Bitmap *BarLed(bool vertical, int colour) {
  const ui::FrameworkImages *t = Skin();
  if (t == nullptr) return nullptr;
  if (colour < 0 || colour > 4) colour = 0;
  return (vertical ? t->button_vled : t->button_led)[colour].get();
}

// Taking a pointer to member lets a caller name an image without first checking that the skin
// exists; the null case is handled once, here.
const ui::Bitmap *SkinImage(std::unique_ptr<ui::Bitmap> ui::FrameworkImages::*member) {
  const ui::FrameworkImages *t = Skin();
  return t != nullptr ? (t->*member).get() : nullptr;
}

// Each byte becomes one wide character with no code page conversion. It is used only when there is
// no app to translate the text.
std::wstring Widen(const std::string &s) { return std::wstring(s.begin(), s.end()); }

int CellHeight() {
  QELpanel *panel = MainPanel();
  return panel != nullptr ? panel->cell_height() : 0;
}

}  // namespace

void QELwidget::SetPopups(WidgetPopups *popups) { g_popups.store(popups); }

namespace {
std::atomic<WidgetEditor *> g_editor{nullptr};

// Gives null both when no editor is installed and when the installed one is inactive, so a
// non-null result means edit mode is on. Editor() makes no such distinction.
WidgetEditor *ActiveEditor() {
  WidgetEditor *editor = g_editor.load();
  return editor != nullptr && editor->Active() ? editor : nullptr;
}
}  // namespace

void QELwidget::SetEditor(WidgetEditor *editor) { g_editor.store(editor); }
WidgetEditor *QELwidget::Editor() { return g_editor.load(); }

// Without an app the current level counts as 0, so only widgets that ask for level 0 remain
// usable.
bool QELwidget::LevelReached() const {
  const QELapp *app = GetApp();
  const int level = app != nullptr ? app->CurrentLevel() : 0;
  return level >= access_level_;
}

// Translates a caption and stores it as upper_ and main_. With split set, "Start\r\nPump" gives
// upper_ "Start" and main_ "Pump"; only the first newline divides, later ones stay in main_.
// Without split the whole text goes to main_ and upper_ is emptied.
void QELwidget::Translated(const std::string &text, bool split) {
  int colour = -1;
  std::wstring t;
  if (const QELapp *app = GetApp()) {
    t = app->Translate(text, &colour);
  } else {
    t = Widen(text);
  }
  // Translate's 0 means no colour (its black is 0x010101): a colour the page set stays.
  if (colour > 0) {
    text_colour_set_ = true;
    text_colour_ = static_cast<std::uint32_t>(colour) & 0xFFFFFF;
  }
  const std::size_t nl = split ? t.find(L'\n') : std::wstring::npos;
  if (nl != std::wstring::npos) {
    upper_ = t.substr(0, nl);
    if (!upper_.empty() && upper_.back() == L'\r') upper_.pop_back();
    main_ = t.substr(nl + 1);
  } else {
    upper_.clear();
    main_ = std::move(t);
  }
}

// Puts the widget into a fresh state before decoding the style, so values from an earlier use do
// not leak into the new one. The window must not be null, since it converts cell coordinates to
// pixels. A w or h of 0 asks for that dimension to be derived from the text or the image.
void QELwidget::Setup(QELwnd *window, double x, double y, double w, double h, const char *caption,
                      const char *image, int new_id, const char *id_name, std::uint32_t style,
                      QELparm *parm) {
  window_ = window;
  value_ = 0;
  pressed_.store(false, std::memory_order_relaxed);
  long_wait_ = false;
  image_ = nullptr;
  image_name_.clear();
  fill_ = false;
  text_colour_set_ = false;
  margin_x_ = margin_y_ = 0;
  value_text_.clear();
  readout_ = false;
  scroll_pos = scroll_page = scroll_step = scroll_total = 0;
  part_ = 0;
  enabled_ = 1;
  style_ = style;
  id = new_id;
  id_name_ = id_name != nullptr ? id_name : "";
  parm_ = parm;
  kind_ = static_cast<int>(style & UI_KIND_MASK);
  access_level_ = static_cast<int>((style & UI_LEVEL_MASK) >> UI_LEVEL_SHIFT);
  // The slot sits in bits 3 to 5, so 0x10 in those bits gives slot 2. A slot of -1 means no
  // caption font, and the drawing code then skips the caption.
  font_slot_ = (style & UI_FONT_MASK) == UI_FONT_NONE ? -1 : static_cast<int>((style >> 3) & 7);

  int px = 0, py = 0;
  window->CellToPixel(x, y, &px, &py);
  caption_ = caption != nullptr ? caption : "";
  // The cut comes before translation, so an overlong caption is looked up by its shortened form.
  if (caption_.size() > kCaptionMax) caption_.resize(kCaptionMax);
  Translated(caption_, true);
  if (kind_ == static_cast<int>(UI_INPUT) && parm_ != nullptr) value_text_ = parm_->GetText(true);

  // Text is measured only when a dimension has to be derived from it. Otherwise, or with no font,
  // the size stays 0 by 0 and only the fixed padding below counts.
  TextSize text{};
  if ((w == 0 || h == 0) && !main_.empty() && font_slot_ >= 0) {
    QELdc measure;
    measure.SelectFontSlot(font_slot_);
    text = measure.GetTextSize(main_.c_str(), -1);
  }
  int pw = 0, ph = 0;
  window->SizeToPixel(w, h, &pw, &ph);
  const bool has_text = !main_.empty();
  // A text 80 pixels wide gives a widget of 90 pixels, or 94 when the 0x400 bit is set.
  if (w == 0 && has_text) pw = text.cx + 10 + ((style & 0x400) != 0 ? 4 : 0);
  if (h == 0 && has_text) ph = text.cy;
  // The corner is handed over before the LED and image branches below adjust the size, so it
  // reflects the given or text-derived size.
  window->SetContinue(px + pw, py + ph);

  if (kind_ == static_cast<int>(UI_LED)) {
    value_ = 1;
    // The LED kind has its own padding in place of the 10 pixels above: 80 pixels of text give
    // 107, and no text gives 17.
    if (w == 0) pw = has_text ? text.cx + 27 : 17;
    if (h == 0) ph = std::max(text.cy, (style & UI_SMALL) != 0 ? 13 : 17);
    // With the LED on the right the box grows to the left, keeping its right edge 17 pixels past
    // the given x. For x 100 and width 77 the box starts at 40 and ends at 117.
    if ((style & UI_ALIGN_MASK & 0x140) != 0) px -= pw - 17;
  } else {
    // LED widgets do not come through here, because PaintLed reads the colour bits from the style
    // itself.
    has_colour_ = (style & UI_COLOUR_MASK) != 0;
    if (kind_ == static_cast<int>(UI_BUTTON)) margin_x_ = 7, margin_y_ = 5;
    if (image != nullptr && *image != '\0') {
      image_name_ = image;
      image_ = Image(image_name_);
      // One missing dimension is enough for both to come from the image, replacing even a given
      // one as well as any size derived from the text.
      if ((w == 0 || h == 0) && image_ != nullptr) {
        pw = image_->width();
        ph = image_->height();
      }
    }
  }
  left = px;
  top = py;
  width = pw;
  height = ph;
}

// The entry for callers that do not hold the drawing mutex. Code that already holds it must call
// Paint directly, as PaintOther does for the linked widget.
void QELwidget::Repaint() {
  if (window_ == nullptr) return;
  std::lock_guard lock(window_->drawing_mutex());
  Paint();
}

// Must run with the window's drawing mutex held. It restores the background, draws on the compose
// surface and presents the same rectangle. Because the background comes first, painting a hidden
// widget is what erases it.
void QELwidget::Paint() {
  // An empty rectangle would mean the whole window to the surface calls.
  if (id == 0 || !active || window_ == nullptr || width <= 0 || height <= 0) return;
  paints_.fetch_add(1, std::memory_order_relaxed);
  window_->RestoreBackground(left, top, width, height);
  QELdc &dc = window_->compose();
  // The dark phase of blinking hides a whole widget, except an LED, which keeps its caption and
  // only shows its unlit image.
  if (visible && (!blink_off || kind_ == static_cast<int>(UI_LED))) {
    if (fill_) dc.FillAlpha(left, top, width, height, fill_r_, fill_g_, fill_b_, fill_a_);
    // The state is 0 for disabled, 1 for enabled and 3 for pressed. Too low an access level greys
    // the widget like disabling it, except for the plain kind, and a press overrides both.
    int state = enabled_ != 0 ? 1 : 0;
    if (kind_ != static_cast<int>(UI_PLAIN) && !LevelReached()) state = 0;
    // The parameter is read afresh at each paint, so a changed value needs only a repaint. During
    // an edit the saved value is drawn. Option parameters and inputs keep value_, as they are not
    // simple on or off states.
    if (parm_ != nullptr && !parm_->HasOptions() && kind_ != static_cast<int>(UI_INPUT)) {
      value_ = static_cast<int>(parm_->IsEditing() ? parm_->SavedValue() : parm_->Value());
    }
    if (pressed()) state = 3;
    switch (kind_) {
      case static_cast<int>(UI_INPUT):
        PaintInput(dc, state);
        break;
      case static_cast<int>(UI_SCROLLBAR):
        PaintScrollBar(dc, state);
        break;
      case static_cast<int>(UI_LED):
        PaintLed(dc);
        break;
      default:
        PaintOther(dc, state);
        break;
    }
  }
  // This stands outside the visibility test, so hidden and blinked-off widgets get a border too.
  // The selected widget gets a different colour.
  if (WidgetEditor *editor = ActiveEditor(); editor != nullptr && editor->ShowBorders()) {
    const std::uint32_t frame = editor->SelectionId() == id ? 0xFFFFFF00u : 0xFF000000u;
    dc.FillSolid(left, top, width, 1, frame);
    dc.FillSolid(left, top + height - 1, width, 1, frame);
    dc.FillSolid(left, top, 1, height, frame);
    dc.FillSolid(left + width - 1, top, 1, height, frame);
  }
  window_->PresentLocked(left, top, width, height);
}

void QELwidget::PaintInput(QELdc &dc, int state) {
  const bool small = (style_ & UI_SMALL) != 0;
  dc.SetTextColor(text_colour_set_ ? text_colour_ : state != 0 ? 0 : kGrey);
  const int cell = CellHeight();
  // The field fills only the lower part of the rectangle and leaves room above for the caption.
  // With a cell of 60 pixels the fraction gives 30, or 24 for the small style.
  const int f = small ? cell * 2 / 5 : cell / 2;
  const int variant = (style_ & UI_ALTERNATE_SKIN) != 0 ? 1 : 0;
  dc.DrawImage(left, top + height - f, width, f - 1,
               Skin() != nullptr ? Skin()->input_field[variant][state != 0 ? 1 : 0].get() : nullptr,
               255);
  if (font_slot_ >= 0) {
    dc.SelectFontSlot(font_slot_);
    // Positions are counted from the bottom edge, where the field is. In a normal input 60 pixels
    // high the caption takes rows 10 to 30, in a small one 18 to 38.
    ui::Rect label{left + 2, top + height - (small ? 42 : 50), left + width,
                   top + height - (small ? 22 : 30)};
    // The caption names the field: one wider than the field is drawn smaller rather than cut.
    if (dc.GetTextSize(main_.c_str(), -1).cx > label.right - label.left)
      StepFontToFit(dc, label.right - label.left, font_slot_ == 0 ? 2 : font_slot_ - 1);
    dc.DrawText(main_.c_str(), -1, &label, DT_SINGLELINE | DT_BOTTOM);
  }
  // The value has its own font, so an input without a caption font still shows its value.
  dc.SelectFont(small ? UI_FONT_SMALL : UI_FONT_MEDIUM);
  const std::uint32_t align = style_ & UI_ALIGN_MASK;
  int format = DT_VCENTER | DT_SINGLELINE;
  if (align == UI_RIGHT) format |= DT_RIGHT;
  if (align == UI_CENTER) format |= DT_CENTER;
  // Set after the caption is drawn, so the highlight recolours only the value and overrides a
  // colour the page chose.
  const int hl = highlight();
  if (hl == 1) dc.SetTextColor(0);
  if (hl == 2) dc.SetTextColor(kWhite);
  ui::Rect r{left + 8, top + height - (small ? 22 : 28), left + width - 8, top + height};
  const std::wstring shown = DrawnValue();
  // A value wider than its field is drawn smaller rather than cut.
  if (dc.GetTextSize(shown.c_str(), -1).cx > r.right - r.left)
    StepFontToFit(dc, shown, r.right - r.left, small ? 1 : 2);
  dc.DrawText(shown.c_str(), -1, &r, format);
}

std::wstring QELwidget::DrawnValue() const {
  // A readout a page writes into a field bound to a parameter shows until the field is edited;
  // the parameter keeps what was typed, for the command that reads it. Option texts are
  // translation keys: translated like every other text drawn.
  const bool value_text = parm_ == nullptr || parm_->HasOptions() || readout_;
  const std::string text = value_text ? value_text_ : parm_->GetText(true);
  // Without an app the text cannot be translated, but it still goes through the code page
  // conversion.
  if (const QELapp *app = GetApp()) return app->Translate(text);
  return platform::AnsiToWide(text);
}

// Computes the thumb along the bar, where w is its length and h its thickness. Each unit beyond
// one page shortens the thumb by 5 pixels, down to 1.5 times h. For w 200, h 20, page 10 and total
// 30 the length is 200 - 100 - 34 = 66. The thumb then starts at 17 for position 0 and at 117 for
// position 20, ending 3 pixels inside the far arrow's square.
void QELwidget::ScrollGeometry(int *thumb_pos, int *thumb_len) const {
  const bool horizontal = Horizontal();
  const int w = horizontal ? width : height;
  const int h = horizontal ? height : width;
  *thumb_len =
      std::max(static_cast<int>(1.5 * h), w + 5 * (scroll_page - scroll_total) + 2 * (3 - h));
  *thumb_pos = 0;
  // When everything fits on one page the position stays 0, and the division by a zero range is
  // avoided.
  if (scroll_page < scroll_total) {
    *thumb_pos =
        h - 3 + ((w - *thumb_len + 2 * (3 - h)) * scroll_pos) / (scroll_total - scroll_page);
  }
}

void QELwidget::PaintScrollBar(QELdc &dc, int state) {
  const bool horizontal = Horizontal();
  const int h = horizontal ? height : width;
  const int w = horizontal ? width : height;
  dc.DrawImage(left, top, width, height, SkinImage(&ui::FrameworkImages::scrollbar_container), 255);
  int pos = 0, len = 0;
  ScrollGeometry(&pos, &len);
  const bool scrollable = scroll_page < scroll_total;
  // Rectangles along the bar, turned for a vertical one.
  auto box = [&](int along, int across, int l, int t, int *bx, int *by, int *bw, int *bh) {
    *bx = horizontal ? left + along : left + across;
    *by = horizontal ? top + across : top + along;
    *bw = horizontal ? l : t;
    *bh = horizontal ? t : l;
  };
  int bx, by, bw, bh;
  // With nothing to scroll no thumb is drawn, and the arrows below turn grey and fainter.
  if (scrollable) {
    box(pos, 3, len, h - 6, &bx, &by, &bw, &bh);
    dc.DrawButtonFrame(bx, by, bw, bh, 0, state != 0 ? 1 : 0);
    const ui::Bitmap *handle = SkinImage(horizontal ? &ui::FrameworkImages::scrollbar_handle_h
                                                    : &ui::FrameworkImages::scrollbar_handle);
    if (handle != nullptr) {
      dc.DrawImage(bx + (bw - handle->width()) / 2, by + (bh - handle->height()) / 2,
                   handle->width(), handle->height(), handle, 255);
    }
  }
  const int arrow_state = scrollable && enabled_ != 0 ? 1 : 0;
  const int alpha = scrollable ? 0xC0 : 0x80;
  for (int end = 0; end < 2; ++end) {
    // The arrows occupy squares as wide as the bar is thick. On a bar of 200 by 20 they start at 0
    // and 180, which matches the hit test in OnPointerDown.
    const int along = end == 0 ? 0 : w - h;
    box(along + 3, 3, h - 6, h - 6, &bx, &by, &bw, &bh);
    dc.DrawButtonFrame(bx, by, bw, bh, 0, arrow_state);
    const char *name = horizontal ? (end == 0 ? "Scrollbar_left" : "Scrollbar_right")
                                  : (end == 0 ? "Scrollbar_up" : "Scrollbar_down");
    if (const ui::Bitmap *arrow = Image(name)) {
      box(along, 0, h, h, &bx, &by, &bw, &bh);
      dc.DrawImage(bx + (bw - arrow->width()) / 2, by + (bh - arrow->height()) / 2, arrow->width(),
                   arrow->height(), arrow, alpha);
    }
  }
}

void QELwidget::PaintLed(QELdc &dc) {
  const bool small = (style_ & UI_SMALL) != 0;
  const int size = small ? 13 : 17;
  dc.SetTextColor(text_colour_set_ ? text_colour_ : enabled_ != 0 ? 0 : kGrey);
  if ((style_ & UI_BLINK) != 0 && blink_off) value_ = 0;
  // Colour times value beyond the table shows off rather than reading past it.
  const int colour = static_cast<int>(style_ & UI_COLOUR_MASK) * value_;
  // With colour bits 2, value 0 selects image 0, value 1 image 2 and value 2 image 4. Colour 3
  // with value 2 would give 6 and so falls back to 0.
  const ui::Bitmap *led = RoundLed(colour >= 0 && colour <= 5 ? colour : 0, small);
  if (font_slot_ >= 0) dc.SelectFontSlot(font_slot_);
  // The same alignment bits made Setup extend the box to the left, so both tests must stay in
  // step. Here they put the LED after the text instead of before it.
  if ((style_ & UI_ALIGN_MASK & 0x140) == 0) {
    dc.DrawImage(left, top + (height - size) / 2, size, size, led, 255);
    ui::Rect r{left + 3 + size, top, left + width + 2 + size, top + height - 1};
    if (font_slot_ >= 0) dc.DrawText(main_.c_str(), -1, &r, DT_VCENTER | DT_SINGLELINE);
  } else {
    dc.DrawImage(left + width - size - 3, top + 1 + (height - size) / 2, size, size, led, 255);
    ui::Rect r{left, top, left + width - 4 - size, top + height - 1};
    if (font_slot_ >= 0) dc.DrawText(main_.c_str(), -1, &r, DT_VCENTER | DT_SINGLELINE | DT_RIGHT);
  }
}

// Centres the image vertically in every case. If both icon bits are set the left one wins, because
// it is applied last.
void QELwidget::DrawImageAligned(QELdc &dc, const ui::Bitmap *image, int alpha) {
  if (image == nullptr) return;
  int x = left + (width - image->width()) / 2;
  if ((style_ & UI_ICON_RIGHT) != 0) x = left + width - image->width() - 8;
  if ((style_ & UI_ICON_LEFT) != 0) x = left + 8;
  dc.DrawImage(x, top + (height - image->height()) / 2, image->width(), image->height(), image,
               alpha);
}

// Shows value_ as round or bar-shaped lamps, with image 0 for an unlit one. Three-state widgets
// have two bars: value 1 lights the first and value 2 lights both. Only vertical bars move the
// caption, through text_dx, since they stand where left-aligned text would begin.
void QELwidget::DrawIndicators(QELdc &dc, int *text_dx) {
  const int colour = static_cast<int>(style_ & UI_COLOUR_MASK);
  const bool three = (style_ & UI_THREE_STATE) != 0;
  if ((style_ & UI_LED_ROUND) != 0) {
    DrawImageAligned(dc, RoundLed(value_ > 0 ? colour : 0, (style_ & UI_SMALL) != 0), 255);
    return;
  }
  // A widget 27 pixels wide or less gets vertical bars even when its style does not ask for them.
  if ((style_ & UI_VERTICAL_BARS) == 0 && width > 27) {
    const ui::Bitmap *first = BarLed(false, value_ > 0 ? colour : 0);
    if (first != nullptr) dc.DrawBitmap(left + 4, top + 4, first, 255);
    if (three) {
      const ui::Bitmap *second = BarLed(false, value_ > 1 ? colour : 0);
      if (second != nullptr) dc.DrawBitmap(left + 4, top + 12, second, 255);
    }
    return;
  }
  const ui::Bitmap *first = BarLed(true, value_ > 0 ? colour : 0);
  if (first != nullptr) dc.DrawBitmap(left + 4, top + 3, first, 255);
  const std::uint32_t align = style_ & UI_ALIGN_MASK;
  const bool left_text = align == UI_LEFT || align == UI_BOTTOMLEFT || align == UI_TOPLEFT;
  if (left_text) *text_dx += 10;
  if (three) {
    const ui::Bitmap *second = BarLed(true, value_ > 1 ? colour : 0);
    if (second != nullptr) dc.DrawBitmap(left + 13, top + 3, second, 255);
    if (left_text) *text_dx += 8;
  }
}

void QELwidget::PaintOther(QELdc &dc, int state) {
  // Taken before a highlight can change the state, so the image of a disabled button stays faint
  // even while it is highlighted.
  const int alpha = state != 0 ? 255 : 100;
  int text_dx = 0, text_dy = 0;
  const bool button = kind_ == static_cast<int>(UI_BUTTON);
  const bool shadow = (style_ & UI_SHADOW) != 0;
  if (button) {
    const int variant = (style_ & UI_ALTERNATE_SKIN) != 0 ? 1 : 0;
    const int hl = highlight();
    // Highlight 1 gives state 3 and highlight 2 gives state 4, replacing even the disabled state
    // for the frame and the caption colour.
    if (hl > 0) state = hl + 2;
    if (shadow) {
      // The shadow is cast from a frame drawn off-screen and goes onto the surface before the real
      // button, which then covers its middle. The offset of 30 goes with the 10 passed to
      // MakeShadow, in the same ratio as the 6 and 2 of the text shadow below.
      ui::Bitmap frame(std::max(width, 1), std::max(height, 1));
      QELdc fdc(&frame);
      fdc.DrawButtonFrame(0, 0, width, height, variant, state);
      const ui::Bitmap cast = QELwnd::MakeShadow(frame, 10, 135, 0);
      dc.DrawBitmap(left - 30, top - 30, &cast, 255);
    }
    // A value other than 0 selects picture 4 whatever the state. Without a loaded picture for the
    // index, the skin's button frame is drawn instead.
    const ui::Bitmap *own = state_images_[value_ != 0 ? 4 : std::clamp(state, 0, 4)];
    if (own != nullptr) {
      dc.DrawImage(left, top, width, height, own, 255);
    } else {
      dc.DrawButtonFrame(left, top, width, height, variant, state);
    }
    const int cell = CellHeight();
    // With a cell of 60 pixels a button counts as tall above 42. Only a tall one shows the lock
    // when the access level is not reached; a shorter one keeps its menu or clock mark.
    const bool tall = height > cell * 7 / 10;
    if (LevelReached() || !tall) {
      // The menu mark appears only on buttons without an image of their own, and it takes
      // precedence over the clock.
      const bool menu = parm_ != nullptr && parm_->HasOptions() && image_name_.empty();
      const bool clock = (style_ & (UI_LONG_ON | UI_LONG_OFF)) != 0;
      if (menu || clock) {
        const ui::Bitmap *icon = SkinImage(menu ? &ui::FrameworkImages::button_menu
                                                : &ui::FrameworkImages::button_clock);
        if (icon != nullptr) {
          dc.DrawBitmap(left + width - icon->width() - 5, top + 5, icon, menu ? 255 : 127);
        }
      }
    } else if (const ui::Bitmap *lock = SkinImage(&ui::FrameworkImages::button_lock)) {
      dc.DrawBitmap(left + width - lock->width() - 7, top + 7, lock, 255);
    }
    if (height < 28) text_dy = 2;
  }
  if (has_colour_) DrawIndicators(dc, &text_dx);
  // Keeps a large image or long caption inside the widget. It follows the button's shadow, which
  // has to reach beyond the rectangle.
  dc.SetClip(left, top, width, height, RGN_COPY);
  if (image_ != nullptr) {
    const ui::Bitmap *image = image_;
    // A widget without indicator lamps shows that it is on by swapping its image for a variant
    // named with this suffix. If the variant does not load, the normal image stays.
    if (!has_colour_ && value_ != 0 && state != 0 && (style_ & UI_KEEP_IMAGE) == 0) {
      if (const ui::Bitmap *tinted = Image(image_name_ + "#000000FF")) image = tinted;
    }
    DrawImageAligned(dc, image, alpha);
  }
  if (shadow && !button && font_slot_ >= 0) {
    ui::Bitmap text(std::max(width, 1), std::max(height, 1));
    QELdc tdc(&text);
    const int saved_left = left, saved_top = top;
    left = 0, top = 0;
    // Colour mode -1 draws the caption in white whatever the widget's own colours are, since this
    // copy serves only as the source of the shadow.
    DrawText(tdc, text_dx, text_dy, -1);
    left = saved_left, top = saved_top;
    const ui::Bitmap cast = QELwnd::MakeShadow(text, 2, 135, 0);
    dc.DrawBitmap(left - 6, top - 6, &cast, 255);
  }
  DrawText(dc, left + text_dx, top + text_dy, state);
  // The clip must be lifted before the linked widget paints, as that one has its own rectangle.
  dc.SetClip(0, 0, 0, 0, RGN_COPY);
  // Paint is called rather than Repaint because the mutex is already held. The test against this
  // stops a self-link from recursing; links between several widgets must end somewhere and not
  // form a loop.
  if (linked != nullptr && linked != this) linked->Paint();
}

// Draws the caption at x, y using the widget's width and height. A colour the page set comes
// first, then blue for a widget that is on and has no lamps, then grey or black by state. After
// that come three layouts, tried in order: columns, two lines, and a single aligned line.
void QELwidget::DrawText(QELdc &dc, int x, int y, int colour_mode) {
  if (font_slot_ < 0) return;
  std::uint32_t colour = 0;
  if (colour_mode < 0) {
    colour = kWhite;
  } else if (text_colour_set_) {
    colour = text_colour_;
  } else if (!has_colour_ && value_ != 0 && colour_mode != 0) {
    colour = kBlue;
  } else {
    colour = colour_mode == 0 ? kGrey : 0;
  }
  dc.SetTextColor(colour);
  dc.SelectFontSlot(font_slot_);
  const int w = width, h = height;
  if (columns_[0] != 0) {
    int col_left = 0;
    std::size_t start = 0;
    // The loop may read one entry past the last usable stop, so columns_ needs that extra entry.
    // SetColumns leaves it 0, which ends the loop.
    for (int k = 0; k <= kMaxColumnStops; ++k) {
      const std::size_t bar = main_.find(L'|', start);
      const std::wstring part =
          main_.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start);
      const int stop = columns_[k];
      // A stop holds the column width in its upper 16 bits and text format flags in the lower
      // ones. 0x640002 is a column 100 pixels wide with flag 2. A stop without a width, including
      // the final 0, takes all the space that is left.
      const int cw = stop > 0xFFFF ? (stop >> 16) : w - col_left;
      ui::Rect r{x + margin_x_ + col_left, y + margin_y_, x + col_left + cw - margin_x_,
                 y + h - margin_y_};
      dc.DrawText(part.c_str(), -1, &r, (stop & 0xDB) | DT_VCENTER | DT_SINGLELINE);
      col_left += cw;
      if (bar == std::wstring::npos || stop == 0) break;
      start = bar + 1;
    }
    return;
  }
  const std::uint32_t align = style_ & UI_ALIGN_MASK;
  if (!upper_.empty()) {
    if (align == UI_CENTER) {
      const std::wstring both = upper_ + L"\n" + main_;
      ui::Rect measure{0, 0, w, h};
      // This call only measures, so that the two lines can be centred as one block. A block 32
      // pixels high in a widget of 60 starts at 14 and ends at 46.
      const int th = dc.DrawText(both.c_str(), -1, &measure, DT_CALCRECT | DT_CENTER);
      ui::Rect r{x, y + (h - th) / 2, x + w, y + (h - th) / 2 + th};
      dc.DrawText(both.c_str(), -1, &r, DT_CENTER);
    } else {
      DrawTwoLines(dc, x, y, upper_, main_);
    }
    return;
  }
  ui::Rect r{x + margin_x_, y + margin_y_, x + w - margin_x_, y + h - margin_y_};
  int format = DT_SINGLELINE;
  switch (align) {
    case UI_BOTTOMCENTER:
      format |= DT_BOTTOM | DT_CENTER;
      break;
    case UI_BOTTOMRIGHT:
      format |= DT_BOTTOM | DT_RIGHT;
      break;
    case UI_LEFT:
      format |= DT_VCENTER;
      break;
    case UI_CENTER:
      format |= DT_VCENTER | DT_CENTER;
      break;
    case UI_RIGHT:
      format |= DT_VCENTER | DT_RIGHT;
      break;
    case UI_TOPLEFT:
      break;
    case UI_TOPCENTER:
      format |= DT_CENTER;
      break;
    case UI_TOPRIGHT:
      format |= DT_RIGHT;
      break;
    case UI_LEFT_ELLIPSIS:
      format |= DT_VCENTER | DT_END_ELLIPSIS;
      break;
    case UI_LEFT_FIT:
      format |= DT_VCENTER;
      // The default font, slot 0, is left as it is, because it has no place in the size order from
      // 1 to 5.
      if (font_slot_ != 0) StepFontToFit(dc, w - 10, font_slot_);
      break;
    default:
      format |= DT_BOTTOM;
      // A button's caption is its only name for the operator: one too wide for the button is
      // drawn in a smaller font rather than cut.
      // Measured against the text's own rectangle; from the default font, the next smaller is
      // small.
      if (kind_ == static_cast<int>(UI_BUTTON) &&
          dc.GetTextSize(main_.c_str(), -1).cx > r.right - r.left) {
        StepFontToFit(dc, r.right - r.left, font_slot_ == 0 ? 2 : font_slot_ - 1);
        // Too wide even in the tiny font: two lines rather than a cut name.
        if (dc.GetTextSize(main_.c_str(), -1).cx > r.right - r.left &&
            DrawWrapped(dc, x, y, r.right - r.left))
          return;
      }
      break;
  }
  dc.DrawText(main_.c_str(), -1, &r, format);
}

// Draws with whatever font the caller selected. Each row is 16 pixels high and aligned to its
// bottom; in a widget 60 pixels high they cover 24 to 40 and 38 to 54.
void QELwidget::DrawTwoLines(QELdc &dc, int x, int y, const std::wstring &first,
                             const std::wstring &second) const {
  const int w = width, h = height;
  ui::Rect r1{x + 7, y + h - 36, x + w - 5, y + h - 20};
  dc.DrawText(first.c_str(), -1, &r1, DT_SINGLELINE | DT_BOTTOM);
  ui::Rect r2{x + 7, y + h - 22, x + w - 5, y + h - 6};
  dc.DrawText(second.c_str(), -1, &r2, DT_SINGLELINE | DT_BOTTOM);
}

// Tries to break main_ at a space so that both parts fit into room. "Main pump start" is tried as
// "Main pump" over "start", then as "Main" over "pump start". On failure nothing is drawn and slot
// 1 stays selected, so the caller's single line comes out in the tiny font.
bool QELwidget::DrawWrapped(QELdc &dc, int x, int y, int room) const {
  // The two-line caption's rows are 16 pixels apart: nothing above small fits them.
  for (int slot = font_slot_ == 1 ? 1 : 2; slot >= 1; --slot) {
    dc.SelectFontSlot(slot);
    // The longest first line that fits leaves the shortest second one.
    for (std::size_t space = main_.rfind(L' '); space != std::wstring::npos && space > 0;
         space = main_.rfind(L' ', space - 1)) {
      const std::wstring first = main_.substr(0, space), second = main_.substr(space + 1);
      if (dc.GetTextSize(first.c_str(), -1).cx > room ||
          dc.GetTextSize(second.c_str(), -1).cx > room)
        continue;
      DrawTwoLines(dc, x, y, first, second);
      return true;
    }
  }
  return false;
}

void QELwidget::StepFontToFit(QELdc &dc, int width, int first_slot) const {
  StepFontToFit(dc, main_, width, first_slot);
}

// Leaves the first slot that fits selected in dc. Slot 1 is accepted without measuring, so the
// text may still be too wide; a caller that cares must measure again, as DrawText does before
// wrapping.
void QELwidget::StepFontToFit(QELdc &dc, const std::wstring &text, int width, int first_slot) {
  // From first_slot (huge at most) down to tiny (1).
  for (int slot = std::clamp(first_slot, 1, 5); slot >= 1; --slot) {
    dc.SelectFontSlot(slot);
    if (slot == 1 || dc.GetTextSize(text.c_str(), -1).cx <= width) return;
  }
}

// Returns a bit set: 8 left, 4 right, 2 top, 1 bottom, each for a band of 7 pixels. In a widget of
// 100 by 40 at the origin, point 3,3 gives 10 for the top left corner and 50,20 gives 15, meaning
// move the whole. Outside the result is 0.
int QELwidget::HitEdges(int x, int y) const {
  if (x < left || y < top || x >= left + width || y >= top + height) return 0;
  int edges = 0;
  if (x < left + 7) edges |= 8;
  if (x >= left + width - 7) edges |= 4;
  if (y < top + 7) edges |= 2;
  if (y >= top + height - 7) edges |= 1;
  return edges != 0 ? edges : 15;
}

void QELwidget::Dispatch() {
  if (window_ != nullptr) window_->DispatchCommand(id, static_cast<int>(style_));
}

void QELwidget::OnPointerDown(int /*flags*/, int x, int y) {
  if (!visible) return;
  if (WidgetEditor *editor = ActiveEditor()) {
    // In edit mode the first press only selects. A further press on the selected widget starts a
    // drag.
    if (editor->SelectionId() != id) {
      editor->Select(*this);
      return;
    }
    edges_ = HitEdges(x, y);
    // A non-zero edges_ is also the sign that a drag is running, which OnPointerMove and Release
    // test, so it must not stay 0 here.
    if (edges_ == 0) edges_ = 15;
    press_x_ = x, press_y_ = y;
    // The drag works from this starting rectangle, so successive moves do not add up rounding or
    // limits.
    drag_left_ = left, drag_top_ = top, drag_width_ = width, drag_height_ = height;
    return;
  }
  if (kind_ == static_cast<int>(UI_SCROLLBAR)) {
    if (enabled_ == 0 || scroll_page >= scroll_total) return;
    const bool horizontal = Horizontal();
    const int w = horizontal ? width : height;
    const int h = horizontal ? height : width;
    const int d = horizontal ? x - left : y - top;
    int pos = 0, len = 0;
    ScrollGeometry(&pos, &len);
    // Arrows are tested before the thumb because its end positions overlap their squares by 3
    // pixels. Parts run along the bar: 1 arrow, 2 before the thumb, 3 thumb, 4 after it, 5 arrow.
    // With a length of 200, thickness 20 and the thumb at 67 to 133, offset 50 is part 2, 150 is
    // part 4 and 190 is part 5.
    if (d > w - h) {
      part_ = 5;
    } else if (d < h) {
      part_ = 1;
    } else if (d >= pos && d <= pos + len) {
      part_ = 3;
      // The grab point and the thumb position are kept so the thumb does not jump under the
      // pointer. Dragging acts in OnPointerMove, so neither Press nor the repeat timer is needed.
      press_offset_ = d;
      thumb_at_press_ = pos;
      return;
    } else {
      part_ = d < pos ? 2 : 4;
    }
    Press();
    // part_ stays set until Release, so another call to Press repeats the same step without
    // needing coordinates.
    if (window_ != nullptr) window_->SetTimer(QELwnd::kTimerRepeatDelay, kRepeatDelayMs);
    return;
  }
  // The level is checked first so that an operator without access goes straight to Press and its
  // login instead of waiting out a long press.
  if ((style_ & (UI_LONG_ON | UI_LONG_OFF)) != 0 && LevelReached()) {
    const bool on = parm_ != nullptr && parm_->Value() != 0;
    // Without a parameter, and for inputs, a long press is required in either direction. Otherwise
    // UI_LONG_ON guards only switching on and UI_LONG_OFF only switching off, so the other
    // direction acts at once.
    const bool needs_long = parm_ == nullptr || kind_ == static_cast<int>(UI_INPUT) ||
                            (!on && (style_ & UI_LONG_ON) != 0) ||
                            (on && (style_ & UI_LONG_OFF) != 0);
    if (needs_long) {
      pressed_.store(true, std::memory_order_relaxed);
      long_wait_ = true;
      Repaint();
      if (window_ != nullptr) window_->StartTimer(QELwnd::kTimerLongPress, kLongPressMs, 0);
      return;
    }
  }
  Press();
}

// Carries out the press for the widget's kind. A missing access level opens the login and does
// nothing else, so the operator has to press again afterwards.
void QELwidget::Press() {
  if (enabled_ == 0) return;
  if (!LevelReached()) {
    if (WidgetPopups *popups = g_popups.load()) popups->Login();
    return;
  }
  if (long_wait_) {
    // The long press completed: it acts once, whatever the window's timer does
    // next.
    long_wait_ = false;
    if (window_ != nullptr) window_->KillTimer(QELwnd::kTimerLongPress);
  }
  if (kind_ == static_cast<int>(UI_SCROLLBAR)) {
    const int page_step = scroll_step != 0 ? scroll_step : scroll_page;
    int pos = scroll_pos;
    switch (part_) {
      case 1:
        pos -= 1;
        break;
      case 2:
        pos -= page_step;
        break;
      case 4:
        pos += page_step;
        break;
      case 5:
        pos += 1;
        break;
      default:
        return;
    }
    // With total 30 and page 10 the position stays within 0 to 20. The outer max comes last so
    // that a total below one page gives 0 rather than a negative position.
    pos = std::max(0, std::min(pos, scroll_total - scroll_page));
    if (pos != scroll_pos) {
      scroll_pos = pos;
      Repaint();
      Dispatch();
    }
    return;
  }
  WidgetPopups *popups = g_popups.load();
  if (kind_ == static_cast<int>(UI_INPUT)) {
    if (parm_ != nullptr) {
      bool accepted = false;
      if (parm_->HasOptions()) {
        const double before = parm_->Value();
        // The popup receives the parameter and may change it itself, so picking the value already
        // set does not count as accepted and no command is sent.
        accepted = popups != nullptr && popups->PopupList(*this, caption_, parm_, 35) != 0 &&
                   parm_->Value() != before;
      } else {
        accepted = popups != nullptr && popups->EditParameter(*this, *parm_);
      }
      // Read again even after a cancelled edit, which also ends any readout a page had written
      // into the field.
      value_text_ = parm_->GetText(true);
      readout_ = false;
      if (accepted) {
        if (window_ != nullptr) window_->OnValuesChanged();
        Dispatch();
      }
      Repaint();
    } else {
      Dispatch();
    }
    return;
  }
  if (parm_ != nullptr) {
    if (parm_->HasOptions()) {
      // Here the popup gets no parameter and this code stores the choice. The result counts from
      // 1, with 0 for cancelled, so the third entry is stored as 2. The return below keeps the
      // button from being shown as pressed.
      const int picked = popups != nullptr ? popups->PopupList(*this, caption_, nullptr, 35) : 0;
      if (picked == 0) return;
      parm_->Set(picked - 1, true);
      if (window_ != nullptr) window_->OnValuesChanged();
      Dispatch();
      return;
    }
    const int v = static_cast<int>(parm_->Value());
    if ((style_ & UI_THREE_STATE) != 0) {
      // The value cycles 0, 1, 2 and back to 0.
      parm_->Set((v + 1) % 3, true);
    } else {
      parm_->Set(v != 0 ? 0 : 1, true);
    }
    if (window_ != nullptr) window_->OnValuesChanged();
  }
  pressed_.store(true, std::memory_order_relaxed);
  // Repainted before the command is dispatched, so the button already looks pressed while the
  // command runs.
  Repaint();
  Dispatch();
  if (QELpanel *panel = MainPanel()) panel->SendCommandState(id, true);
}

// Ends whatever OnPointerDown began: an editor drag, a scrollbar press, a pending long press or a
// normal press. Clearing edges_ first ensures a drag is finished even if the editor has become
// inactive meanwhile.
void QELwidget::Release() {
  if (edges_ != 0) {
    edges_ = 0;
    if (WidgetEditor *editor = ActiveEditor()) editor->DragEnded(*this);
    return;
  }
  if (ActiveEditor() != nullptr) return;  // the press selected the widget; nothing acts
  if (kind_ == static_cast<int>(UI_SCROLLBAR)) {
    part_ = 0;
    return;
  }
  if (long_wait_) {
    // Let go before the long press completed: nothing happened.
    long_wait_ = false;
    if (window_ != nullptr) window_->KillTimer(QELwnd::kTimerLongPress);
  }
  pressed_.store(false, std::memory_order_relaxed);
  const bool momentary = (style_ & UI_MOMENTARY) != 0;
  // The parameter goes back to 0 before the repaint and the dispatch, so both the picture and the
  // command see it released.
  if (momentary && parm_ != nullptr) parm_->Set(0, true);
  if (visible) Repaint();
  if (momentary) {
    Dispatch();
    if (QELpanel *panel = MainPanel()) panel->SendCommandState(id, false);
  }
}

void QELwidget::OnPointerMove(int /*flags*/, int x, int y) {
  if (edges_ != 0) {
    if (WidgetEditor *editor = ActiveEditor()) {
      const int dx = x - press_x_, dy = y - press_y_;
      int l = drag_left_, t = drag_top_, r = drag_left_ + drag_width_, b = drag_top_ + drag_height_;
      if (edges_ == 15) {
        l += dx, r += dx, t += dy, b += dy;
      } else {
        // With edges_ 10, the top left corner, dx moves the left side and dy the top while the
        // right and bottom stay fixed. Opposite sides never share a bit, so each can move alone.
        if (edges_ & 8) l += dx;
        if (edges_ & 4) r += dx;
        if (edges_ & 2) t += dy;
        if (edges_ & 1) b += dy;
      }
      // The minimum of 1 pixel keeps the rectangle non-empty, since Paint refuses to draw an empty
      // one.
      left = l, top = t, width = std::max(r - l, 1), height = std::max(b - t, 1);
      editor->Moved(*this);
    }
    return;
  }
  if (kind_ != static_cast<int>(UI_SCROLLBAR) || part_ != 3) return;
  const bool horizontal = Horizontal();
  const int w = horizontal ? width : height;
  const int h = horizontal ? height : width;
  int pos = 0, len = 0;
  ScrollGeometry(&pos, &len);
  const int g = (horizontal ? x - left : y - top) + (thumb_at_press_ - press_offset_) - h - 3;
  // The same travel that ScrollGeometry uses: 200 + 6 - 40 - 66 = 100 pixels in its example. A
  // thumb with no room to move gives 0 or less, and the return keeps that out of the division.
  const int track = w + 6 - 2 * h - len;
  if (track <= 0) return;
  int next = (scroll_total - scroll_page) * g / track;
  next = std::max(0, std::min(next, scroll_total - scroll_page));
  // Many pointer moves map to the same position, and only a real change repaints and sends a
  // command.
  if (next != scroll_pos) {
    scroll_pos = next;
    Repaint();
    Dispatch();
  }
}

void QELwidget::Enable(bool on) {
  if (id == 0 || !active) return;
  const int next = on ? 1 : 0;
  if (next == enabled_) return;
  enabled_ = next;
  Repaint();
}

// An editor that shows all widgets turns a request to hide into one to show. Hiding needs the
// repaint as well, because that restores the background.
void QELwidget::Show(bool on) {
  if (WidgetEditor *editor = ActiveEditor(); editor != nullptr && editor->ShowAllWidgets())
    on = true;
  if (id == 0 || !active || on == visible) return;
  visible = on;
  Repaint();
}

void QELwidget::SetValue(int v) {
  if (id == 0 || value_ == (v != 0 ? 1 : 0)) return;
  value_ = v;
  Repaint();
}

void QELwidget::SetLed(int v, int colour, bool blink) {
  if (id == 0) return;
  const std::uint32_t before = style_;
  const int old = value_;
  value_ = v;
  // Colour 0 means keep the present one, so it cannot be used to clear the colour bits.
  if (colour != 0) style_ = (style_ & ~UI_COLOUR_MASK) | (static_cast<std::uint32_t>(colour) & 7);
  // The style bit records what the panel was last told, so SetBlink is called only when blinking
  // starts or stops.
  if (blink != ((style_ & UI_BLINK) != 0)) {
    style_ ^= UI_BLINK;
    if (QELpanel *panel = MainPanel()) panel->SetBlink(id, blink);
  }
  if (value_ != old || style_ != before) Repaint();
}

void QELwidget::SetImage(const char *name, bool blink) {
  if (id == 0 || !active) return;
  if (blink != ((style_ & UI_BLINK) != 0)) {
    style_ ^= UI_BLINK;
    if (QELpanel *panel = MainPanel()) panel->SetBlink(id, blink);
  }
  // A null name removes the image. Blinking has been updated by now, so it changes even when the
  // image does not.
  if (name == nullptr) {
    const bool had = image_ != nullptr || !image_name_.empty();
    image_ = nullptr;
    image_name_.clear();
    if (had) Repaint();
    return;
  }
  if (image_name_ == name) return;
  image_name_ = name;
  image_ = Image(image_name_);
  Repaint();
}

// Bits under mask are replaced and the rest kept: style 0x13 with mask 0x0F and bits 0x04 becomes
// 0x14. Only style_ changes; kind_, font_slot_ and the other values decoded by Setup stay as they
// were.
void QELwidget::SetStyle(std::uint32_t bits, std::uint32_t mask) {
  if (id == 0) return;
  const std::uint32_t next = bits | (style_ & ~mask);
  if (next == style_) return;
  style_ = next;
  Repaint();
}

void QELwidget::SetFillColour(int r, int g, int b, int alpha) {
  if (id == 0) return;
  // A negative red component switches the fill off, and the other components are then not used.
  fill_ = r >= 0;
  fill_r_ = static_cast<std::uint8_t>(r), fill_g_ = static_cast<std::uint8_t>(g);
  fill_b_ = static_cast<std::uint8_t>(b), fill_a_ = static_cast<std::uint8_t>(alpha);
  Repaint();
}

void QELwidget::SetTextColour(int r, int g, int b) {
  if (id == 0) return;
  // Packed with red in the lowest byte, so 255, 0, 0 becomes 0x0000FF. Once set, the colour also
  // replaces the grey of a disabled widget.
  const auto colour =
      static_cast<std::uint32_t>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
  // Pages set their colours on every tick: an unchanged colour draws nothing.
  if (text_colour_set_ && text_colour_ == colour) return;
  text_colour_set_ = true;
  text_colour_ = colour;
  Repaint();
}

void QELwidget::SetTextMargins(int dx, int dy) {
  if (id == 0) return;
  margin_x_ = dx, margin_y_ = dy;
  Repaint();
}

// Takes a list ended by 0, and null clears the columns. It does not repaint, so the new layout
// appears at the next paint.
void QELwidget::SetColumns(const int *stops) {
  if (id == 0) return;
  columns_.fill(0);
  for (int k = 0; stops != nullptr && stops[k] != 0; ++k) {
    // Tested before the write, so the last entry of columns_ keeps the 0 that DrawText relies on
    // to stop.
    if (k == kMaxColumnStops) {
      LogPrint(GetLog(), 0, "Widget %s: more than %d column stops, the rest ignored",
               id_name_.c_str(), kMaxColumnStops);
      break;
    }
    columns_[k] = stops[k];
  }
}

int QELwidget::Printf(const char *fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  // Longer output is cut to 1023 bytes, yet n is the full length, so the returned value can exceed
  // what was stored.
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0) return -1;
  if (kind_ == static_cast<int>(UI_INPUT)) {
    std::string next(buf, std::min<std::size_t>(std::strlen(buf), kValueTextMax));
    // The first write after an edit must go on even if the text is the same, because the field was
    // showing the parameter until then.
    const bool was_readout = std::exchange(readout_, true);
    if (next == value_text_ && was_readout) return n;
    value_text_ = std::move(next);
  } else {
    std::string next(buf, std::min<std::size_t>(std::strlen(buf), kCaptionMax));
    if (next == caption_) return n;
    caption_ = std::move(next);
    // No splitting here, so a newline in printed text stays in main_ and any earlier upper line is
    // cleared.
    Translated(caption_, false);
  }
  // In the dark phase of blinking the text is only stored and appears at the next paint.
  if (id != 0 && active && visible && !blink_off) Repaint();
  return n;
}

// Drops a page's readout and shows the parameter's own text again.
void QELwidget::RefreshValue() {
  if (id == 0 || !active || parm_ == nullptr) return;
  value_text_ = parm_->GetText(true);
  readout_ = false;
  Repaint();
}

// Without force only inputs and scrollbars accept the text, and other kinds ignore the call.
// Nothing is repainted here, so the caller has to see to that.
void QELwidget::SetText(const char *text, bool force) {
  if (id == 0 || text == nullptr) return;
  if (!force && kind_ != static_cast<int>(UI_INPUT) && kind_ != static_cast<int>(UI_SCROLLBAR)) {
    return;
  }
  caption_.assign(text, strnlen(text, kSetTextMax));
  Translated(caption_, true);
}

// For the name "valve" this loads valve_disabled, valve_enabled for two states, valve_pressed and
// valve_hilight. An image that comes back null makes PaintOther draw the skin's frame for that
// state. A null name leaves the present images in place.
void QELwidget::SetStateImages(const char *name) {
  if (name == nullptr) return;
  for (int i = 0; i < 5; ++i) {
    state_images_[i] = Image(std::string(name) + "_" + kStateNames[i]);
  }
}

#pragma once
// The framework's one control class: label, picture, toggle or command button,
// input field, scroll bar or LED, chosen by the kind bits of its style. The
// window uses the pointer-input part (OnPointerDown .. Release), the blink and
// Paint; pages use Setup and the setters.
//
// Threads: input and setup on the user-interface thread; setters also from page
// commands on the window's worker. Every paint holds the window's drawing mutex
// (Repaint takes it; Paint expects it held). The fields a setter and a paint
// share are stored on one thread at a time by the callers' contract; the
// highlight, which the blink timer and the worker both touch, is atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/ui_style.h"

class QELwnd;
class QELparm;
class QELdc;
class QELwidget;

// The pop-ups a widget opens for its bound parameter (option list, on-screen
// keyboard). The windows that implement them install themselves; without them a
// list is dismissed and an edit is not accepted.
class WidgetPopups {
 public:
  virtual ~WidgetPopups() = default;
  // The picked entry + 1, or 0 when dismissed. parm: the list writes it itself
  // (may be null).
  virtual int PopupList(QELwidget &widget, const std::string &caption, QELparm *parm,
                        int row_height) = 0;
  // True when the edit was accepted.
  virtual bool EditParameter(QELwidget &widget, QELparm &parm) = 0;
  // The login prompt, for a press above the user's level.
  virtual void Login() = 0;
};

// The UI editor as the widgets see it: while it is active, presses select and drag widgets
// instead of acting. The panel's editor installs itself.
class WidgetEditor {
 public:
  virtual ~WidgetEditor() = default;
  virtual bool Active() const = 0;
  virtual int SelectionId() const = 0;
  virtual void Select(QELwidget &widget) = 0;
  // A drag moved or resized the widget (its rectangle is already changed).
  virtual void Moved(QELwidget &widget) = 0;
  virtual void DragEnded(QELwidget &widget) = 0;
  virtual bool ShowAllWidgets() const = 0;
  virtual bool ShowBorders() const = 0;
};

class QELwidget {
 public:
  static constexpr int kMaxColumnStops = 15;
  static constexpr int kLongPressMs = 3000;
  static constexpr int kRepeatDelayMs = 400;
  static constexpr std::size_t kValueTextMax = 79;
  static constexpr std::size_t kCaptionMax = 159;
  static constexpr std::size_t kSetTextMax = 80;

  virtual ~QELwidget() = default;

  int id = 0;
  // Rectangle in the window's client pixels.
  int left = 0, top = 0, width = 0, height = 0;
  bool visible = true;
  // A widget inside this one that takes the pointer first (a scroll bar of a
  // list), or null.
  QELwidget *child = nullptr;

  // The press that the window handed this widget (key flags, client pixels).
  virtual void OnPointerDown(int flags, int x, int y);
  virtual void OnPointerMove(int flags, int x, int y);
  // The press action (repeated by auto-repeat and long press) and the release.
  virtual void Press();
  virtual void Release();
  // Highlight 0 (none), 1 or 2 (the two phases of a blinking running command).
  virtual void SetHighlight(int level) { highlight_.store(level, std::memory_order_relaxed); }
  int highlight() const { return highlight_.load(std::memory_order_relaxed); }
  // Draws the widget into its window's compose surface and presents its
  // rectangle; called with the window's drawing mutex held.
  virtual void Paint();

  // Set-up from a control record: cells (or 4096 + pixels) placed by the
  // window; w or h 0 sizes to the text or image.
  void Setup(QELwnd *window, double x, double y, double w, double h, const char *caption,
             const char *image, int id, const char *id_name, std::uint32_t style, QELparm *parm);
  // Paint under the window's drawing mutex.
  void Repaint();
  // Text: colour_mode < 0 white (shadow pass), 0 grey, above 0 normal.
  void DrawText(QELdc &dc, int x, int y, int colour_mode);
  // Selects the largest font from first_slot (huge at most) down in which the main text is no
  // wider than width, at worst tiny.
  void StepFontToFit(QELdc &dc, int width, int first_slot) const;
  static void StepFontToFit(QELdc &dc, const std::wstring &text, int width, int first_slot);
  // Draws the main text broken at a space on the two lines of a two-line caption, in the
  // largest font (small at most) in which both are no wider than room; false when none fits.
  // A caption's two lines at the bottom left of the widget (upper text, or a wrapped caption).
  void DrawTwoLines(QELdc &dc, int x, int y, const std::wstring &first,
                    const std::wstring &second) const;
  bool DrawWrapped(QELdc &dc, int x, int y, int room) const;
  // The UI editor's edges at the point: 8 left, 4 right, 2 top, 1 bottom
  // (or-ed), 15 inside, 0 outside.
  int HitEdges(int x, int y) const;

  // Setters; each does nothing at id 0; Enable, Show, SetImage and RefreshValue
  // also nothing while not active. They repaint only on a change.
  void Enable(bool on);
  void Show(bool on);
  void SetValue(int v);
  void SetLed(int value, int colour, bool blink);
  void SetImage(const char *name, bool blink);
  void SetStyle(std::uint32_t bits, std::uint32_t mask);
  void SetFillColour(int r, int g, int b, int alpha);
  void SetTextColour(int r, int g, int b);
  void SetTextMargins(int dx, int dy);
  // Zero-terminated; more than 15 stops are cut (logged).
  void SetColumns(const int *stops);
  int Printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void RefreshValue();
  void SetText(const char *text, bool force);
  void SetStateImages(const char *name);

  static void SetPopups(WidgetPopups *popups);
  static void SetEditor(WidgetEditor *editor);
  static WidgetEditor *Editor();
  // Style changed by the UI editor (no repaint; the page is shown again).
  void SetStyleBits(std::uint32_t style) { style_ = style; }

  // Read access for pages and tests.
  bool active = false;
  bool pressed() const { return pressed_.load(std::memory_order_relaxed); }
  bool enabled() const { return enabled_ != 0; }
  bool blink_off = false;
  std::uint32_t style() const { return style_; }
  int kind() const { return kind_; }
  int value() const { return value_; }
  int access_level() const { return access_level_; }
  QELparm *parameter() const { return parm_; }
  QELwnd *window() const { return window_; }
  const std::string &id_name() const { return id_name_; }
  const std::string &caption() const { return caption_; }
  const std::string &value_text() const { return value_text_; }
  // What an input field draws as its value, translated: the value text, or the bound
  // parameter's display text unless a page has written a readout since the field was edited.
  std::wstring DrawnValue() const;
  const std::wstring &upper_line() const { return upper_; }
  const std::wstring &main_text() const { return main_; }
  const std::string &image_name() const { return image_name_; }
  // The text colour as 0x00BBGGRR, once set.
  bool text_colour_set() const { return text_colour_set_; }
  std::uint32_t text_colour() const { return text_colour_; }
  int paint_count() const { return paints_.load(std::memory_order_relaxed); }

  // Scroll-bar state (set by the page; step 0 means one page).
  int scroll_pos = 0, scroll_page = 0, scroll_step = 0, scroll_total = 0;
  int scroll_part() const { return part_; }
  // A widget painted right after this one.
  QELwidget *linked = nullptr;

 private:
  bool LevelReached() const;
  bool Horizontal() const { return height < width; }
  void ScrollGeometry(int *thumb_pos, int *thumb_len) const;
  void Dispatch();
  void Translated(const std::string &text, bool split);
  void PaintInput(QELdc &dc, int state);
  void PaintScrollBar(QELdc &dc, int state);
  void PaintLed(QELdc &dc);
  void PaintOther(QELdc &dc, int state);
  void DrawIndicators(QELdc &dc, int *text_dx);
  void DrawImageAligned(QELdc &dc, const ui::Bitmap *image, int alpha);

  QELwnd *window_ = nullptr;
  QELparm *parm_ = nullptr;
  std::uint32_t style_ = 0;
  int kind_ = 0;
  int enabled_ = 0;
  int value_ = 0;
  int access_level_ = 0;
  bool has_colour_ = false;
  // Drawn by the window's asynchronous worker while the user-interface thread presses and
  // releases the widget.
  std::atomic<bool> pressed_{false};
  bool long_wait_ = false;
  std::array<const ui::Bitmap *, 5> state_images_{};
  bool fill_ = false;
  std::uint8_t fill_r_ = 0, fill_g_ = 0, fill_b_ = 0, fill_a_ = 0;
  bool text_colour_set_ = false;
  std::uint32_t text_colour_ = 0;  // 0x00BBGGRR
  int margin_x_ = 0, margin_y_ = 0;
  std::array<int, kMaxColumnStops + 1> columns_{};
  const ui::Bitmap *image_ = nullptr;
  int font_slot_ = -1;  // -1: none
  std::string id_name_, image_name_, value_text_, caption_;
  bool readout_ = false;  // value_text_ was written by Printf, not taken from the parameter
  std::wstring upper_, main_;
  // UI editor drag.
  int edges_ = 0, press_x_ = 0, press_y_ = 0;
  int drag_left_ = 0, drag_top_ = 0, drag_width_ = 0, drag_height_ = 0;
  // Scroll-bar drag: pressed part 0 none, 1 arrow back, 2 page back, 3 thumb, 4
  // page forward, 5 arrow forward.
  int part_ = 0, press_offset_ = 0, thumb_at_press_ = 0;
  std::atomic<int> highlight_{0};  // set by the worker, read by the blink timer
  std::atomic<int> paints_{0};
};

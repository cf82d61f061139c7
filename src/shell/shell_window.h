#pragma once
// The shell's one window: the target's background, the title, the status line, the grid of
// action buttons, the change-target button and the list of targets. It routes clicks, long
// presses and keys to the actions and to the change of target, and runs the two window timers
// (0x401 the target poll, 0x402 the status line) and each button's 1-s timer on the platform
// clock. Only the shell's thread touches it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/ui/bitmap.h"
#include "platform/display_window.h"
#include "platform/window_messages.h"

class QELdc;

namespace shell {

class Application;
class ShellWindow;

inline constexpr int kTimerTargetPoll = 0x401;
inline constexpr int kTimerStatus = 0x402;
inline constexpr int kChangeTargetId = 18;
inline constexpr int kFirstTargetId = 19;
// The long press a button reports to the window (WM_APP+1).
inline constexpr std::uint32_t kWmTargetSelect = platform::kWmApp + 1;

// Colour states of a button: 0 normal (grey), 1 pressed (white), 2 warning (red), 3 pending
// (yellow), 4 on (green).
struct ButtonColours {
  std::uint8_t fill[3];
  std::uint8_t border[3];
};
ButtonColours ButtonColour(int state);

// An owner-drawn flat button placed in grid cells from the screen edges or in pixels.
class ShellButton {
 public:
  explicit ShellButton(bool centred) : centred_(centred) {}

  // Computes the rectangle (grid units of 99 x 59 with a 5-pixel margin, or pixels), sets
  // caption, id and state 0; the button starts hidden, its 1-s timer from now.
  void Place(ShellWindow& parent, double x, double y, double w, double h, std::string caption,
             int id, bool absolute);
  // True when the value changed; the button is then invalidated (once placed).
  bool SetState(int state);
  bool SetText(std::string caption);
  // Asks the parent to draw the button again (its window's rectangle).
  void Invalidate();

  // Press handling; the window calls these for the button under the pointer.
  void OnLButtonDown();
  // Released: true when the click goes to the window (released over the button while pressed).
  bool OnLButtonUp(bool over);
  // The input went elsewhere (a box opened): the press ends without a click.
  void OnKillFocus();
  // The 1-s timer: true on the fifth tick of a press (the long press).
  bool OnTimer();

  // The window rectangle: one pixel narrower and lower than placed.
  bool Contains(int x, int y) const;
  int id() const { return id_; }
  int state() const { return state_; }
  bool pressed() const { return pressed_; }
  bool visible() const { return visible_; }
  void set_visible(bool v) { visible_ = v; }
  bool centred() const { return centred_; }
  const std::string& caption() const { return caption_; }
  int left() const { return left_; }
  int top() const { return top_; }
  int width() const { return width_; }    // as placed
  int height() const { return height_; }  // as placed
  std::int64_t next_tick_ms() const { return next_tick_ms_; }
  void set_next_tick_ms(std::int64_t ms) { next_tick_ms_ = ms; }

 private:
  ShellWindow* parent_ = nullptr;
  bool centred_;
  int id_ = 0;
  int state_ = 0;
  bool pressed_ = false;
  bool visible_ = false;
  int ticks_ = 0;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  std::string caption_;
  std::int64_t next_tick_ms_ = 0;
};

// An action behind a button; Execute fails by throwing a standard exception with its text.
class IAction {
 public:
  IAction(int id, std::string caption) : id_(id), caption_(std::move(caption)) {}
  virtual ~IAction() = default;
  virtual void Execute() = 0;
  int id() const { return id_; }
  const std::string& caption() const { return caption_; }

 private:
  int id_;
  std::string caption_;
};

// Starts a system tool.
class ActionShell final : public IAction {
 public:
  ActionShell(int id, std::string caption, std::string operation, std::string file,
              std::string parameters, int show, std::string folder);
  void Execute() override;
  const std::string& file() const { return file_; }
  const std::string& parameters() const { return parameters_; }
  int show() const { return show_; }

 private:
  std::string operation_, file_, parameters_, folder_;
  int show_;
};

// Calls a member of the window or a small function object.
class ActionCallback final : public IAction {
 public:
  ActionCallback(int id, std::string caption, std::function<void()> callable)
      : IAction(id, std::move(caption)), callable_(std::move(callable)) {}
  void Execute() override { callable_(); }  // an empty callable throws std::bad_function_call

 private:
  std::function<void()> callable_;
};

// Starts a program the way the shell starts a system tool: the drive-mapped file through the
// process layer with its parameters split, never a shell. Throws std::runtime_error with the
// text of the result (a missing tool: "the specified file was not found").
void ShellExecuteChecked(const std::string& operation, const std::string& file,
                         const std::string& parameters, const std::string& folder, int show);
// The text of a ShellExecute result of 32 or below.
const char* ShellExecuteErrorText(int result);

// What the window asks of the person at the screen. The window draws its own boxes; tests put
// a scripted one in place.
class Prompter {
 public:
  virtual ~Prompter() = default;
  // A Yes / No box with No as the default; true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // A box with only OK; its answer (1, IDOK).
  virtual int ShowMessage(const std::string& text) = 0;
};

class ShellWindow {
 public:
  explicit ShellWindow(Application& app);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  // Creates the screen window (headless when there is no display, or with headless set), the
  // actions and the buttons, runs the start decision and starts the timers.
  void Create(bool headless = false);
  // Runs until the window is closed.
  void RunModalLoop();
  bool closed() const { return closed_; }

  void ShowButtons(bool show);
  void ShowTargetList(bool show, bool redraw_now);
  void SetStatus(std::string text, bool is_error, int pause_ms);
  struct Rect {
    int left, top, right, bottom;
  };
  Rect StatusRect() const;
  void LoadBackground(const std::string& path);
  void ReleaseBackground() { background_.reset(); }
  void ExecuteAction(int id);

  // Message handlers (the modal loop dispatches input to them; tests call them).
  void OnTimer(int id);
  void OnClose();
  void OnLButtonDown(int x, int y);
  void OnLButtonUp(int x, int y);
  void OnLButtonDblClk();
  void OnTargetSelect(int id);
  void OnChar(int key);
  // Runs every window and button timer that is due by the platform clock.
  void RunDueTimers();
  // Handles one message of the window's queue.
  void Dispatch(const platform::WindowMessage& msg);

  // The window's own actions.
  void ToggleAutostart();
  void ToggleWriteFilter();
  void ConsolidateConfig();
  void Restart();
  void PowerOff();
  void StartTimers();

  void BuildActions();
  void AddShellAction(int id, std::string caption, std::string operation, std::string file,
                      std::string parameters, int show, std::string folder);
  void AddCallbackAction(int id, std::string caption, std::function<void()> callable);

  // Painting as the system does it: a change invalidates the part of the window it concerns,
  // and the pending region is painted (and shown) when the loop has no input waiting, or at
  // once by UpdateWindow.
  void Invalidate(const Rect& rect);
  void InvalidateAll();
  void UpdateWindow();
  // Sees every rectangle painted and shown (tests follow which parts are redrawn).
  void SetPaintObserver(std::function<void(const Rect&)> observer) {
    paint_observer_ = std::move(observer);
  }
  const ui::Bitmap& surface() const { return surface_; }
  platform::DisplayWindow* display() const { return display_.get(); }
  platform::MessageQueue& queue() { return queue_; }

  // Sees every status text as it is set (tests follow the installer's progress).
  void SetStatusObserver(std::function<void(const std::string&, bool)> observer) {
    status_observer_ = std::move(observer);
  }
  void SetPrompter(Prompter* prompter) { prompter_ = prompter; }
  Prompter& prompter();
  // The box the drawn prompter shows over the window (none: nothing drawn).
  struct Prompt {
    std::string text;
    bool yes_no = false;
  };
  void SetPrompt(std::optional<Prompt> prompt);
  // The box's answer buttons: Yes and No, or OK alone (in the first).
  Rect PromptBox() const;
  Rect PromptButton(bool yes_no, int which) const;
  // Runs a box until it is answered: the window's and the buttons' timers wait meanwhile (the
  // loop is blocked), and a button held when it opens loses the press. 6 Yes, 7 No, 1 OK.
  int RunPrompt(const std::string& text, bool yes_no);

  // State, for the application and tests.
  bool buttons_shown() const { return buttons_shown_; }
  bool target_list_shown() const { return target_list_shown_; }
  bool autostart() const { return autostart_; }
  const std::string& status_text() const { return status_text_; }
  bool status_visible() const { return status_visible_; }
  bool status_is_error() const { return status_is_error_; }
  bool blink_phase() const { return blink_phase_; }
  bool windows10() const { return windows10_; }
  bool timers_running() const { return timers_running_; }
  int cursor_count() const { return cursor_count_; }
  bool has_background() const { return background_ != nullptr; }
  // Buttons by id: actions 1-17, 18 change target, 19 + i the targets.
  ShellButton* Button(int id);
  const std::map<int, std::unique_ptr<IAction>>& actions() const { return actions_; }
  const std::vector<int>& action_order() const { return action_order_; }
  int double_click_count() const { return double_clicks_; }
  int width() const;
  int height() const;
  // The window's and the surface's size: the screen size within the bitmap limits.
  std::pair<int, int> SurfaceSize() const;

 private:
  void ShowCursor(bool show);
  void UpdateWriteFilterButton();
  ShellButton* ButtonAt(int x, int y);
  void ForEachButton(const std::function<void(ShellButton&)>& f);
  void PaintRect(Rect clip);
  void PaintButton(QELdc& dc, const ShellButton& b);
  Rect ButtonRect(const ShellButton& b) const;
  friend class ShellButton;

  Application& app_;
  bool target_list_shown_ = false;
  std::unique_ptr<ui::Bitmap> background_;
  std::map<int, std::unique_ptr<IAction>> actions_;
  std::vector<int> action_order_;
  std::map<int, std::unique_ptr<ShellButton>> action_buttons_;
  std::unique_ptr<ShellButton> change_target_;
  std::vector<std::unique_ptr<ShellButton>> target_buttons_;
  bool autostart_ = false;
  bool buttons_shown_ = true;
  int double_clicks_ = 0;
  std::string status_text_;
  bool blink_phase_ = true;
  bool status_visible_ = true;
  bool status_is_error_ = false;
  std::int64_t status_expiry_ms_ = 0;
  bool windows10_ = false;
  bool closed_ = false;
  bool created_ = false;
  bool timers_running_ = false;
  std::int64_t next_poll_ms_ = 0;
  std::int64_t next_status_ms_ = 0;
  int cursor_count_ = 0;
  ShellButton* captured_ = nullptr;
  std::int64_t last_down_ms_ = -1000000;
  int last_down_x_ = -100, last_down_y_ = -100;
  platform::MessageQueue queue_;
  std::unique_ptr<platform::DisplayWindow> display_;
  ui::Bitmap surface_;
  Prompter* prompter_ = nullptr;
  std::unique_ptr<Prompter> own_prompter_;
  std::optional<Prompt> prompt_;
  std::function<void(const std::string&, bool)> status_observer_;
  std::optional<Rect> dirty_;
  std::function<void(const Rect&)> paint_observer_;
};

}  // namespace shell

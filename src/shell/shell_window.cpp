/*
 * Builds the shell window with its actions and buttons, and turns presses, keys and due timers
 * into actions, repaints and changes of target. Create must run first: it fills the action table,
 * makes one button per action in the order they were added, and only then lets the application
 * decide how to start. RunModalLoop then alternates between due timers, painting and one queued
 * message at a time. Handlers don't draw; they widen a shared dirty rectangle, which UpdateWindow
 * hands to PaintRect. Errors thrown by an action end in ExecuteAction, which logs them, so a
 * failed tool does not stop the loop.
 */
#include "shell/shell_window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "frameworklib/sysutils.h"
#include "frameworklib/ui/qeldc.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/font_engine.h"
#include "shell/shell_app.h"
#include "shell/shell_helpers.h"
#include "writefilterlib/writefilterlib.h"

namespace shell {
namespace {

constexpr int kDoubleClickMs = 500;
constexpr int kDoubleClickSlop = 4;
// Compared only on the 2-second status tick, so in a running loop the text goes up to about 2 s
// after this time.
constexpr int kStatusShownMs = 20000;

// Colour state of the write-filter button from the filter's state now and after the next boot.
int FilterButtonState(int current, int next) {
  // Equal states mean nothing is pending: on and on gives 0 (grey), off and off gives 2 (red). A
  // difference in either direction, such as on now and off after the boot, gives 3 (yellow).
  if ((current != 0) == (next != 0)) return current ? 0 : 2;
  return 3;
}

// A Yes / No or OK box drawn in the middle of the window, answered by a click or a key; No is
// the default (Enter and Esc answer it).
class DrawnPrompter final : public Prompter {
 public:
  // The window owns this object through own_prompter_, so the reference stays valid for the
  // prompter's life.
  explicit DrawnPrompter(ShellWindow& window) : window_(window) {}
  bool AskYesNo(const std::string& text) override { return window_.RunPrompt(text, true) == 6; }
  // OK is the only answer such a box has, so the result of RunPrompt is not needed.
  int ShowMessage(const std::string& text) override {
    window_.RunPrompt(text, false);
    return 1;
  }

 private:
  ShellWindow& window_;
};

}  // namespace

// A state outside 0 to 4 falls back to grey. The wrap matters for bright channels: red {255, 50,
// 50} gets the border {63, 114, 114}, since 255 + 64 = 319 and 319 - 256 = 63.
ButtonColours ButtonColour(int state) {
  // Border = fill + 64 per channel, modulo 256.
  static constexpr std::uint8_t kFill[5][3] = {
      {140, 140, 140}, {255, 255, 255}, {255, 50, 50}, {255, 255, 50}, {50, 255, 50}};
  ButtonColours c{};
  const int s = state >= 0 && state < 5 ? state : 0;
  for (int i = 0; i < 3; ++i) {
    c.fill[i] = kFill[s][i];
    c.border[i] = static_cast<std::uint8_t>((kFill[s][i] + 64) & 0xFF);
  }
  return c;
}

// A negative x or y counts cells from the right or bottom edge. On a 1024 x 768 screen, x = -1, y
// = -1, w = 1, h = 0.9 gives left 1019 - 99 + 1 = 921, top 763 - 59 + 1 = 705, width 97 and height
// 51 (53.1 - 2, cut). The 2 pixels taken off leave the gap between neighbours. A w or h of 0 means
// one full cell. The parent is kept as a plain pointer and must outlive the button.
void ShellButton::Place(ShellWindow& parent, double x, double y, double w, double h,
                        std::string caption, int id, bool absolute) {
  state_ = 0;
  id_ = id;
  if (absolute) {
    left_ = static_cast<int>(std::trunc(x));
    top_ = static_cast<int>(std::trunc(y));
    width_ = static_cast<int>(std::trunc(w));
    height_ = static_cast<int>(std::trunc(h));
  } else {
    const int W = parent.width(), H = parent.height();
    left_ = static_cast<int>(std::trunc(x >= 0 ? 5 + 99 * x : (W - 5) + 99 * x)) + 1;
    top_ = static_cast<int>(std::trunc(y >= 0 ? 5 + 59 * y : (H - 5) + 59 * y)) + 1;
    width_ = w == 0 ? 97 : static_cast<int>(std::trunc(99 * w - 2));
    height_ = h == 0 ? 57 : static_cast<int>(std::trunc(59 * h - 2));
  }
  caption_ = std::move(caption);
  visible_ = false;
  parent_ = &parent;
  next_tick_ms_ = platform::MonotonicMs() + 1000;
}

void ShellButton::Invalidate() {
  // A hidden or unplaced button asks for nothing. Hiding a button therefore needs the window to
  // invalidate the area itself, as ShowButtons and ShowTargetList do.
  if (parent_ && visible_) parent_->Invalidate(parent_->ButtonRect(*this));
}

bool ShellButton::SetState(int state) {
  if (state == state_) return false;
  state_ = state;
  Invalidate();
  return true;
}

bool ShellButton::SetText(std::string caption) {
  if (caption == caption_) return false;
  caption_ = std::move(caption);
  Invalidate();
  return true;
}

// Only the tick count restarts here; the 1-second timer keeps its own rhythm. The fifth tick thus
// normally comes between 4 and 5 seconds after the press.
void ShellButton::OnLButtonDown() {
  pressed_ = true;
  ticks_ = 0;
  Invalidate();
}

// The press ends whether or not the pointer is still over the button, so sliding off before
// letting go cancels the click.
bool ShellButton::OnLButtonUp(bool over) {
  const bool click = pressed_ && over;
  pressed_ = false;
  Invalidate();
  return click;
}

void ShellButton::OnKillFocus() {
  if (!pressed_) return;
  pressed_ = false;
  Invalidate();
}

// The count goes on past five while the button is held, and the test for equality makes a long
// press report once per press.
bool ShellButton::OnTimer() {
  if (!pressed_) return false;
  return ++ticks_ == 5;
}

// The right and bottom edges are excluded and one pixel is taken off each size, which matches
// ButtonRect and the bitmap PaintButton draws. Change the three together. A hidden button contains
// no point, so one hidden during a press gives no click.
bool ShellButton::Contains(int x, int y) const {
  return visible_ && x >= left_ && x < left_ + width_ - 1 && y >= top_ && y < top_ + height_ - 1;
}

ActionShell::ActionShell(int id, std::string caption, std::string operation, std::string file,
                         std::string parameters, int show, std::string folder)
    : IAction(id, std::move(caption)),
      operation_(std::move(operation)),
      file_(std::move(file)),
      parameters_(std::move(parameters)),
      folder_(std::move(folder)),
      show_(show) {}

void ActionShell::Execute() { ShellExecuteChecked(operation_, file_, parameters_, folder_, show_); }

// The texts are literals, so the caller may keep the pointer. Results without an entry, such as 1,
// get the default text.
const char* ShellExecuteErrorText(int result) {
  switch (result) {
    case 0: return "the operating system is out of memory or resources";
    case 2: return "the specified file was not found";
    case 3: return "the specified path was not found";
    case 5: return "the operating system denied access to the specified file";
    case 8: return "there was not enough memory to complete the operation";
    case 11: return "the .exe file is invalid (non-Win32 .exe or error in .exe image)";
    case 26: return "a sharing violation occurred";
    case 27: return "the file name association is incomplete or invalid";
    case 28:
      return "the DDE transaction could not be completed because the request timed out";
    case 29: return "the DDE transaction failed";
    case 30:
      return "the DDE transaction could not be completed because other DDE transactions were "
             "being processed";
    case 31:
      return "there is no application associated with the given file name extension. This "
             "error will also be returned if you attempt to print a file that is not printable";
    case 32: return "the specified DLL was not found";
    default: return "unknown ShellExecute error";
  }
}

// The operation and the show value have no effect here; the file, the parameters and the folder
// decide what runs.
void ShellExecuteChecked(const std::string& /*operation*/, const std::string& file,
                         const std::string& parameters, const std::string& folder, int /*show*/) {
  // With the redirection off, a System32 path means the real System32 on 64-bit Windows. It is
  // switched on again before the result is tested, so the throw below also leaves with it on.
  SetWow64Redirection(false);
  std::vector<std::string> argv{platform::NativePath(file)};
  // The program itself stays the first argument; the split parameters follow it in order.
  for (std::string& arg : platform::SplitCommandLine(parameters)) argv.push_back(std::move(arg));
  platform::Process process;
  const bool started = process.Start(argv, true, folder);
  SetWow64Redirection(true);
  if (!started) throw std::runtime_error(ShellExecuteErrorText(WindowsErrorOf(process.last_error())));
}

ShellWindow::ShellWindow(Application& app)
    : app_(app), windows10_(IsWindows10(GetOsVersion())) {}

ShellWindow::~ShellWindow() = default;

// The screen width as the application reports it, without the bitmap limits. Buttons and boxes are
// laid out by width() and height(), while painting and clipping go by SurfaceSize().
int ShellWindow::width() const { return app_.screen_width(); }

std::pair<int, int> ShellWindow::SurfaceSize() const {
  // A "-size=" beyond any screen still gets a window the drawing code can hold: each side
  // within the bitmap limit, and the height cut to the pixel limit.
  const int w = std::clamp(width(), 1, ui::kMaxBitmapSide);
  const int h = std::clamp(height(), 1, ui::kMaxBitmapSide);
  // w is at least 1 after the clamp, even for a screen size of zero, so the division is defined.
  return {w, std::min<int>(h, static_cast<int>(ui::kMaxBitmapPixels / w))};
}
int ShellWindow::height() const { return app_.screen_height(); }

// A prompter set from outside wins. Otherwise the drawn one is made on first use and kept, so the
// returned reference stays valid as long as the window.
Prompter& ShellWindow::prompter() {
  if (prompter_) return *prompter_;
  if (!own_prompter_) own_prompter_ = std::make_unique<DrawnPrompter>(*this);
  return *own_prompter_;
}

// The steps depend on each other: Invalidate does nothing until created_ is set, the buttons are
// made from the actions, and StartDecision may use any button or the status line, so it comes
// after them all. The targets must be loaded in the application before this runs.
void ShellWindow::Create(bool headless) {
  platform::WindowSpec spec;
  const auto [w, h] = SurfaceSize();
  spec.width = w;
  spec.height = h;
  spec.title = "Zav-Shell";
  spec.framed = false;
  display_ = headless ? platform::DisplayWindow::CreateHeadless(spec, &queue_)
                      : platform::DisplayWindow::Create(spec, &queue_);
  created_ = true;
  ShowCursor(false);
  LoadBackground("background.jpg");
  autostart_ = app_.Autostart();
  BuildActions();

  // The first fifteen actions fill rows -5 to -1 of three columns: j = 0 lands in column 0 of row
  // -5, j = 14 in column 2 of row -1. Ids 11 and 10 come last in the order and have fixed places
  // at the right edge, so adding an action before them would push one into row 0 at the top.
  int j = 0;
  for (const int id : action_order_) {
    auto button = std::make_unique<ShellButton>(true);
    const std::string& caption = actions_.at(id)->caption();
    if (id == 11)
      button->Place(*this, -4, -1, 3, 0.9, caption, id, false);
    else if (id == 10)
      button->Place(*this, -1, -1, 1, 0.9, caption, id, false);
    else
      button->Place(*this, j % 3, j / 3 - 5, 1, 0.9, caption, id, false);
    ++j;
    action_buttons_[id] = std::move(button);
  }
  change_target_ = std::make_unique<ShellButton>(true);
  change_target_->Place(*this, width() - 200, 50, 190, 30, "Change target", kChangeTargetId, true);
  // A screen too low for one row of targets still lists them, one per column.
  const int rows = std::max(1, (height() - 150) / 30);
  const auto& targets = app_.targets();
  // Targets run down a column and then continue in the next one to the left. At 1024 x 768 there
  // are 618 / 30 = 20 rows: target 0 sits at left 824, top 80, just below the change-target
  // button, and target 20 at left 634, top 80. The button id is 19 plus the index, which
  // OnTargetSelect turns back.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto button = std::make_unique<ShellButton>(false);
    const int n = static_cast<int>(i);
    button->Place(*this, width() - 10 - ((n / rows) + 1) * 190, ((n % rows) + 1) * 30 + 50, 190,
                  30, TargetDisplayName(targets[i]), kFirstTargetId + n, true);
    target_buttons_.push_back(std::move(button));
  }
  if (ShellButton* b = Button(11))
    b->SetText(FormatString("Start target\n%s", app_.target_command_line().c_str()));
  if (ShellButton* b = Button(10)) b->SetState(autostart_ ? 4 : 2);
  UpdateWriteFilterButton();
  // The window appears whole; what the start decision shows meanwhile is painted at once.
  InvalidateAll();
  // When the start decision returns false the window timers stay off, so there is no target poll
  // and no blinking until StartTimers is called.
  if (app_.StartDecision()) StartTimers();
  UpdateWindow();
}

void ShellWindow::StartTimers() {
  const std::int64_t now = platform::MonotonicMs();
  next_poll_ms_ = now + 500;
  next_status_ms_ = now + 2000;
  timers_running_ = true;
}

// Only the low byte of each state counts. A failed query is shown as off now and off later, which
// gives the red state.
void ShellWindow::UpdateWriteFilterButton() {
  int current = 0, next = 0;
  if (WriteFilterGetState(&current, &next) < 0) current = next = 0;
  if (ShellButton* b = Button(12)) b->SetState(FilterButtonState(current & 0xFF, next & 0xFF));
}

// The order of these calls sets the place in the grid, while the id ties an action to its button
// and its key. A letter marked with & in a caption is matched by hand in the table of OnChar, so a
// changed caption needs a change there too.
void ShellWindow::BuildActions() {
  const std::string control = "C:\\Windows\\System32\\control.exe";
  const std::string cmd = "C:\\Windows\\System32\\cmd.exe";
  AddShellAction(6, "&Command\nShell", "open", cmd, "", 3, "");
  AddShellAction(7, "&Explorer\nWindow", "open", "C:\\Windows\\explorer.exe", ".", 3, "");
  AddShellAction(3, "&Network\nInterfaces", "open", control, "ncpa.cpl", 5, "");
  AddShellAction(4, "Device\n&Manager", "open", "C:\\Windows\\System32\\devmgmt.msc", "", 5, "");
  AddShellAction(5, "&Task\nManager", "open", "C:\\Windows\\System32\\taskmgr.exe", "", 5, "");
  AddShellAction(8, "&Power\nSettings", "open", control, "powercfg.cpl", 5, "");
  AddShellAction(1, "C&ontrol\nPanel", "open", control, "", 3, "");
  if (windows10_)
    AddShellAction(2, "&Date\nTime", "open", control, "timedate.cpl", 5, "");
  else
    AddShellAction(2, "&Display\nSettings", "open", control, "Desk.cpl", 5, "");
  AddShellAction(9, "&System\nProperties", "open", control, "sysdm.cpl", 5, "");
  // The callbacks hold a bare pointer to the window, which is sound because the window owns the
  // actions.
  AddCallbackAction(12, "Toggle\nWrite Filter", [this] { ToggleWriteFilter(); });
  if (windows10_) {
    AddShellAction(13, "Write Filter\nStatus", "open", "cmd.exe",
                   "/K C:\\Windows\\System32\\uwfmgr.exe get-config", 5, "");
    AddShellAction(14, "Write Filter\nDetail", "open", "cmd.exe",
                   "/K C:\\Windows\\System32\\uwfmgr.exe volume get-config C:", 5, "");
  } else {
    AddShellAction(13, "Write Filter\nStatus", "open", "cmd.exe", "/K fbwfmgr", 5, "");
    if (FileExists("FBWF_GUI-r5.exe"))
      AddShellAction(14, "Write Filter\nDetail", "open", "FBWF_GUI-r5.exe", "", 5, "");
    else
      AddShellAction(14, "Write Filter\nDetail", "open", "cmd.exe", "/K fbwfmgr /overlaydetail", 5,
                     "");
  }
  AddCallbackAction(17, "Consolidate\nConfiguration", [this] { ConsolidateConfig(); });
  AddCallbackAction(15, "System\n&Restart", [this] { Restart(); });
  AddCallbackAction(16, "System\nS&hutdown", [this] { PowerOff(); });
  AddCallbackAction(11, "Start target\n", [this] { app_.StartTarget(); });
  AddCallbackAction(10, "Toggle\n&Autostart", [this] { ToggleAutostart(); });
}

void ShellWindow::AddShellAction(int id, std::string caption, std::string operation,
                                 std::string file, std::string parameters, int show,
                                 std::string folder) {
  if (actions_.count(id)) return;  // a repeated id keeps the first
  actions_[id] = std::make_unique<ActionShell>(id, std::move(caption), std::move(operation),
                                               std::move(file), std::move(parameters), show,
                                               std::move(folder));
  action_order_.push_back(id);
}

void ShellWindow::AddCallbackAction(int id, std::string caption, std::function<void()> callable) {
  if (actions_.count(id)) return;
  actions_[id] = std::make_unique<ActionCallback>(id, std::move(caption), std::move(callable));
  action_order_.push_back(id);
}

// Gives null for an id without a button, including every id before Create has made them; callers
// test the result.
ShellButton* ShellWindow::Button(int id) {
  if (id == kChangeTargetId) return change_target_.get();
  if (id >= kFirstTargetId) {
    const std::size_t i = static_cast<std::size_t>(id - kFirstTargetId);
    return i < target_buttons_.size() ? target_buttons_[i].get() : nullptr;
  }
  const auto it = action_buttons_.find(id);
  return it == action_buttons_.end() ? nullptr : it->second.get();
}

// Visits hidden buttons as well. Since painting uses this order, the target list is drawn last and
// lies on top.
void ShellWindow::ForEachButton(const std::function<void(ShellButton&)>& f) {
  for (auto& [id, b] : action_buttons_) f(*b);
  if (change_target_) f(*change_target_);
  for (auto& b : target_buttons_) f(*b);
}

// The count moves by one per call, even when the visibility stays the same, and may go below zero:
// Create takes it from 0 to -1.
void ShellWindow::ShowCursor(bool show) {
  cursor_count_ += show ? 1 : -1;
  if (display_) display_->ShowCursor(show);
}

// Also moves the status line, because StatusRect depends on buttons_shown_; the whole window is
// invalidated so that the text at the old place is erased. The change-target button appears only
// when there are at least two targets. The target list has its own switch.
void ShellWindow::ShowButtons(bool show) {
  ShowCursor(show);
  buttons_shown_ = show;
  for (auto& [id, b] : action_buttons_) b->set_visible(show);
  if (change_target_) change_target_->set_visible(show && app_.targets().size() > 1);
  InvalidateAll();
}

void ShellWindow::ShowTargetList(bool show, bool redraw_now) {
  if (show == target_list_shown_) return;
  target_list_shown_ = show;
  for (auto& b : target_buttons_) b->set_visible(show);
  InvalidateAll();
  if (redraw_now) UpdateWindow();
}

// An expiry of 0 means that the text stays, which is the case for errors. The text is painted
// before the pause, because the sleep blocks the loop and nothing else would draw it. Input and
// timers wait during the pause.
void ShellWindow::SetStatus(std::string text, bool is_error, int pause_ms) {
  status_text_ = std::move(text);
  blink_phase_ = true;
  status_visible_ = true;
  status_is_error_ = is_error;
  status_expiry_ms_ = is_error ? 0 : platform::MonotonicMs() + kStatusShownMs;
  if (status_observer_) status_observer_(status_text_, is_error);
  Invalidate(StatusRect());
  UpdateWindow();
  if (pause_ms != 0) platform::SleepMs(pause_ms);
}

// At 1024 x 768 the text starts at (5, 438) with the buttons shown, just above the grid, whose top
// row begins at 469. With the buttons hidden it starts at (67, 685).
ShellWindow::Rect ShellWindow::StatusRect() const {
  const int W = width(), H = height();
  if (buttons_shown_) return {5, H - 330, W, H};
  return {static_cast<int>(std::trunc(W * 0.066)), static_cast<int>(std::trunc(H * 0.893)), W, H};
}

// The old picture goes first, so a failed load leaves none and PaintRect draws its error text
// instead. Nothing is invalidated here; the caller has to do that for the new picture to show.
void ShellWindow::LoadBackground(const std::string& path) {
  ReleaseBackground();
  const auto image = LoadJpegBitmap(path);
  if (image) background_ = std::make_unique<ui::Bitmap>(std::move(*image));
}

void ShellWindow::ExecuteAction(int id) {
  // While the target list is open, an action only closes it. The change-target and target ids are
  // let through to the lookup below, where they find no action: this keeps the list open when the
  // button is released after the long press that opened it.
  if (target_list_shown_ && id != kChangeTargetId && id < kFirstTargetId) {
    ShowTargetList(false, false);
    return;
  }
  const auto it = actions_.find(id);
  if (it == actions_.end()) return;
  try {
    it->second->Execute();
  } catch (const std::exception& e) {
    app_.Log(e.what(), 1);  // "error.log" and the status line
  }
}

void ShellWindow::OnTimer(int id) {
  if (id == kTimerTargetPoll) {
    app_.HandleTargetExit();
  } else if (id == kTimerStatus) {
    blink_phase_ = !blink_phase_;
    if (status_expiry_ms_ != 0 && platform::MonotonicMs() >= status_expiry_ms_)
      status_visible_ = false;
    // Invalidated even when the text has just expired, since the repaint is what removes it.
    Invalidate(StatusRect());
  }
}

namespace {

// A timer that fell behind (the loop was blocked) ticks once, as the system's timer messages
// do, and goes on a period from now.
std::int64_t NextTick(std::int64_t due, std::int64_t period, std::int64_t now) {
  // With due 1000 and period 500, a call at 1200 gives 1500 and keeps the rhythm; a call at 1700
  // gives 2200, dropping the missed tick.
  due += period;
  return due > now ? due : now + period;
}

}  // namespace

// The next time is set before the handler runs, and the clock is read again after it because a
// handler can take long. Button timers run even when the window timers are off.
void ShellWindow::RunDueTimers() {
  std::int64_t now = platform::MonotonicMs();
  if (timers_running_) {
    if (now >= next_poll_ms_) {
      next_poll_ms_ = NextTick(next_poll_ms_, 500, now);
      OnTimer(kTimerTargetPoll);
      now = platform::MonotonicMs();
    }
    if (now >= next_status_ms_) {
      next_status_ms_ = NextTick(next_status_ms_, 2000, now);
      OnTimer(kTimerStatus);
      now = platform::MonotonicMs();
    }
  }
  // Long presses are collected first and handled after the walk, so a change of target does not
  // happen in the middle of it. OnTargetSelect ignores the ids of action buttons.
  std::vector<int> long_pressed;
  ForEachButton([&](ShellButton& b) {
    if (now < b.next_tick_ms()) return;
    b.set_next_tick_ms(NextTick(b.next_tick_ms(), 1000, now));
    if (b.OnTimer()) long_pressed.push_back(b.id());
  });
  for (const int id : long_pressed) OnTargetSelect(id);
}

void ShellWindow::OnClose() { closed_ = true; }

// A press on a button captures it for the release and never counts towards a double click. A press
// elsewhere brings the buttons up and closes the target list.
void ShellWindow::OnLButtonDown(int x, int y) {
  if (ShellButton* b = ButtonAt(x, y)) {
    captured_ = b;
    b->OnLButtonDown();
    return;
  }
  const std::int64_t now = platform::MonotonicMs();
  // The window class takes double clicks: a second press soon and near the first is one.
  if (now - last_down_ms_ <= kDoubleClickMs && std::abs(x - last_down_x_) <= kDoubleClickSlop &&
      std::abs(y - last_down_y_) <= kDoubleClickSlop) {
    // Forgetting the time makes a third quick press start a new pair instead of forming a second
    // double click with this one.
    last_down_ms_ = -1000000;
    OnLButtonDblClk();
    return;
  }
  last_down_ms_ = now;
  last_down_x_ = x;
  last_down_y_ = y;
  ShowButtons(true);
  ShowTargetList(false, false);
}

// The release goes to the button that took the press, wherever the pointer is now. The capture is
// cleared before the action runs, because an action may open a box whose own loop handles the
// mouse.
void ShellWindow::OnLButtonUp(int x, int y) {
  ShellButton* b = captured_;
  captured_ = nullptr;
  if (!b) return;
  const bool click = b->OnLButtonUp(b->Contains(x, y));
  if (click) ExecuteAction(b->id());
}

void ShellWindow::OnLButtonDblClk() {
  // The count is compared before it is raised, so the fifth double click passes and the count
  // starts again. There is no time limit between the double clicks.
  if (double_clicks_++ != 4) return;
  double_clicks_ = 0;
  try {
    ShellExecuteChecked("open", "C:\\Program Files (x86)\\eGalazUviru\\xAuto4PtsCal.exe", "", "", 3);
  } catch (const std::exception& e) {
    app_.Log(e.what(), 1);
  }
}

// Opens the list for the change-target id, or closes it and switches for a target: id 21 selects
// index 2. Other ids are ignored.
void ShellWindow::OnTargetSelect(int id) {
  if (id == kChangeTargetId) {
    ShowTargetList(true, false);
    return;
  }
  if (id < kFirstTargetId) return;
  ShowTargetList(false, false);
  app_.ChangeTarget(static_cast<std::size_t>(id - kFirstTargetId));
}

// Esc closes the window. Letters work in either case and also while the buttons are hidden, since
// ExecuteAction does not look at visibility.
void ShellWindow::OnChar(int key) {
  if (key == 27) {
    OnClose();
    return;
  }
  static constexpr struct {
    char key;
    int id;
  } kKeys[] = {{'A', 10}, {'C', 6}, {'D', 2},  {'E', 7}, {'H', 16}, {'M', 4},
               {'N', 3},  {'O', 1}, {'P', 8},  {'R', 15}, {'S', 9}, {'T', 5}};
  const int upper = key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
  for (const auto& k : kKeys)
    if (k.key == upper) ExecuteAction(k.id);
}

// Searches the groups in the reverse of the drawing order, so where the target list covers other
// buttons the press goes to the one seen on top.
ShellButton* ShellWindow::ButtonAt(int x, int y) {
  for (auto& b : target_buttons_)
    if (b->Contains(x, y)) return b.get();
  if (change_target_ && change_target_->Contains(x, y)) return change_target_.get();
  for (auto& [id, b] : action_buttons_)
    if (b->Contains(x, y)) return b.get();
  return nullptr;
}

void ShellWindow::Dispatch(const platform::WindowMessage& msg) {
  switch (msg.message) {
    case platform::kWmLButtonDown:
      OnLButtonDown(platform::PointerX(msg.lparam), platform::PointerY(msg.lparam));
      break;
    case platform::kWmLButtonUp:
      OnLButtonUp(platform::PointerX(msg.lparam), platform::PointerY(msg.lparam));
      break;
    case platform::kWmLButtonDblClk:
      OnLButtonDblClk();
      break;
    case platform::kWmChar:
      OnChar(static_cast<int>(msg.wparam));
      break;
    case platform::kWmClose:
      OnClose();
      break;
    case kWmTargetSelect:
      OnTargetSelect(static_cast<int>(msg.wparam & 0xFFFF));
      break;
    default:
      break;
  }
}

void ShellWindow::RunModalLoop() {
  while (!closed_) {
    RunDueTimers();
    // A timer handler may have closed the window, and then nothing more is painted or waited for.
    if (closed_) break;
    // Painting waits for an empty queue, so several changes from a burst of input are shown in one
    // go.
    if (queue_.Size() == 0) UpdateWindow();
    // Button timers are not part of the wait, so the 50 ms cap bounds how late they are noticed. A
    // window timer due in 30 ms shortens the wait to 30, and an overdue one makes it 0.
    std::int64_t wait = 50;
    const std::int64_t now = platform::MonotonicMs();
    if (timers_running_) wait = std::min({wait, next_poll_ms_ - now, next_status_ms_ - now});
    if (auto msg = queue_.Get(std::max<std::int64_t>(wait, 0))) Dispatch(*msg);
  }
}

void ShellWindow::ToggleAutostart() {
  autostart_ = !autostart_;
  platform::File file;
  if (file.Open("autostart", platform::File::Mode::Write, true)) file.Write(autostart_ ? "ON" : "OFF");
  // The file is closed before CommitFile gets its name.
  file.Close();
  app_.CommitFile("autostart");
  if (ShellButton* b = Button(10)) b->SetState(autostart_ ? 4 : 2);
}

void ShellWindow::ToggleWriteFilter() {
  int current = 0, next = 0;
  if (WriteFilterGetState(&current, &next) < 0) current = next = 0;
  // The state after the next boot decides, not the current one, so a second press before the
  // restart takes the first one back. A failed query counts as off and leads to enabling. The
  // button is then coloured from a new query, not from the assumed result.
  if (next & 0xFF)
    WriteFilterDisable();
  else
    WriteFilterEnable();
  UpdateWriteFilterButton();
}

void ShellWindow::ConsolidateConfig() {
  platform::File file;
  // Without the marker file the filter stays as it is and no restart follows.
  if (!file.Open("ConsolidateConfig", platform::File::Mode::Write, true)) return;
  file.Close();
  app_.CommitFile("ConsolidateConfig");
  WriteFilterDisable();
  // Going through the action gives the restart the same error handling as its button.
  ExecuteAction(15);
}

void ShellWindow::Restart() {
  // Hiding the buttons first gives the status line its lower place, and SetStatus paints at once,
  // so the text is on the screen before the shutdown is asked for.
  ShowButtons(false);
  SetStatus("Restarting...", false, 0);
  Application::SystemShutdown(2);
}

void ShellWindow::PowerOff() {
  ShowButtons(false);
  SetStatus("Power off...", false, 0);
  Application::SystemShutdown(1);
}

// Clips to the surface and drops what is empty, so PaintRect gets a rectangle inside the surface.
// There is one pending rectangle, the bounds of all changes: {0, 0, 10, 10} and {100, 100, 110,
// 110} become {0, 0, 110, 110}, and the area between is redrawn too.
void ShellWindow::Invalidate(const Rect& rect) {
  if (!created_) return;
  const auto [W, H] = SurfaceSize();
  const Rect r{std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, W),
               std::min(rect.bottom, H)};
  if (r.right <= r.left || r.bottom <= r.top) return;
  if (!dirty_) {
    dirty_ = r;
    return;
  }
  dirty_ = Rect{std::min(dirty_->left, r.left), std::min(dirty_->top, r.top),
                std::max(dirty_->right, r.right), std::max(dirty_->bottom, r.bottom)};
}

void ShellWindow::InvalidateAll() {
  const auto [W, H] = SurfaceSize();
  Invalidate({0, 0, W, H});
}

void ShellWindow::UpdateWindow() {
  if (!dirty_) return;
  const Rect r = *dirty_;
  // Cleared before painting, so that a change reported during the paint is kept for the next one.
  dirty_.reset();
  PaintRect(r);
}

ShellWindow::Rect ShellWindow::ButtonRect(const ShellButton& b) const {
  return {b.left(), b.top(), b.left() + b.width() - 1, b.top() + b.height() - 1};
}

// The box's place depends on the screen size alone, so the same rectangle serves to show the box
// and, with no prompt, to redraw what lay under it.
void ShellWindow::SetPrompt(std::optional<Prompt> prompt) {
  prompt_ = std::move(prompt);
  Invalidate(PromptBox());
  UpdateWindow();
}

// On a 1024 x 768 screen the box is {302, 299, 722, 469}. A screen 300 wide gives a width of 280,
// and the width never falls below 100.
ShellWindow::Rect ShellWindow::PromptBox() const {
  const int w = std::min(420, std::max(width() - 20, 100));
  const int h = 170;
  const int left = (width() - w) / 2, top = (height() - h) / 2;
  return {left, top, left + w, top + h};
}

// Painting and the hit test in RunPrompt both use this, so they agree. With the box centred at
// 512, Yes spans 402 to 502 and No 522 to 622, both from 421 to 457.
ShellWindow::Rect ShellWindow::PromptButton(bool yes_no, int which) const {
  const Rect box = PromptBox();
  const int cx = (box.left + box.right) / 2;
  const int top = box.bottom - 48;
  if (!yes_no) return {cx - 50, top, cx + 50, top + 36};
  return which == 0 ? Rect{cx - 110, top, cx - 10, top + 36} : Rect{cx + 10, top, cx + 110, top + 36};
}

// Blocks the caller until there is an answer. A close message answers with the default and leaves
// the window open.
int ShellWindow::RunPrompt(const std::string& text, bool yes_no) {
  const int fallback = yes_no ? 7 : 1;
  // Without a screen nobody can answer: the default answer at once.
  if (!display_ || !display_->IsX11()) return fallback;
  // The box takes the input: a button held now is let go without its click.
  if (captured_) {
    captured_->OnKillFocus();
    captured_ = nullptr;
  }
  SetPrompt(Prompt{text, yes_no});
  int answer = 0;
  const auto inside = [](const Rect& r, int x, int y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
  };
  // The box button under a point: 0 Yes or OK, 1 No, -1 none.
  const auto box_button = [&](const platform::WindowMessage& m) {
    const int x = platform::PointerX(m.lparam), y = platform::PointerY(m.lparam);
    if (inside(PromptButton(yes_no, 0), x, y)) return 0;
    if (yes_no && inside(PromptButton(yes_no, 1), x, y)) return 1;
    return -1;
  };
  // A box button answers when pressed and released over it: the release of a press made
  // before the box opened answers nothing.
  int pressed = -1;
  // The box's own loop: input and painting, no timer of the window or its buttons.
  while (answer == 0 && !closed_) {
    if (queue_.Size() == 0) UpdateWindow();
    auto msg = queue_.Get(100);
    if (!msg) continue;
    if (msg->message == platform::kWmLButtonDown) {
      pressed = box_button(*msg);
    } else if (msg->message == platform::kWmLButtonUp) {
      const int released = box_button(*msg);
      // Pressing on Yes and releasing on No answers nothing, and neither does a release outside
      // both buttons.
      if (released >= 0 && released == pressed) answer = released == 0 ? (yes_no ? 6 : 1) : 7;
      pressed = -1;
    } else if (msg->message == platform::kWmChar) {
      const int key = static_cast<int>(msg->wparam);
      if (yes_no && (key == 'y' || key == 'Y')) answer = 6;
      else if (yes_no && (key == 'n' || key == 'N')) answer = 7;
      else if (key == 13 || key == 27) answer = fallback;
    } else if (msg->message == platform::kWmClose) {
      answer = fallback;
    }
  }
  SetPrompt(std::nullopt);
  // The answer is still 0 only when the loop ended because the window was closed.
  return answer == 0 ? fallback : answer;
}

}  // namespace shell

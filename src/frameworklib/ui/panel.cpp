/*
 * Runs the panel's main window from creation to the end of its message loop. RunWindowed and
 * RunFullScreen read the options, create the window with its skin and log window, and enter
 * RunModalLoop, which serves timers and passes one message at a time to Dispatch. Dispatch offers
 * input to the overlays, then the log window, then the front window of the stack. The stack has
 * its own mutex, and the loop's end is signalled through atomics and an event. The current panel
 * is published through an atomic pointer that MainPanel reads.
 */
#include "frameworklib/ui/panel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frameworklib/command_options.h"
#include "frameworklib/crash_handler.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/share.h"
#include "frameworklib/ui/crash_window.h"
#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/hudwnd.h"
#include "frameworklib/ui/logwnd.h"
#include "frameworklib/ui/uieditor.h"
#include "frameworklib/ui/rpanel.h"
#include "frameworklib/parm.h"
#include "platform/clock.h"
#include "platform/display_window.h"

namespace {

constexpr int kDefaultScreenWidth = 800;
constexpr int kDefaultScreenHeight = 600;
constexpr int kWindowedPosition = 100;
// Upper limit for one wait of the loop when no timer is due sooner.
constexpr std::int64_t kIdleWaitMs = 1000;
constexpr int kEscape = 27;

std::atomic<QELpanel*>& PanelPointer() {
  static std::atomic<QELpanel*> panel{nullptr};
  return panel;
}

}  // namespace

QELpanel* MainPanel() { return PanelPointer().load(std::memory_order_acquire); }

// The option list, keyboard and login for the widgets (login.cpp).
void InstallPanelPopups();

QELpanel::QELpanel() {
  // Published first, so code called by the two lines below can already find the panel through
  // MainPanel. The release store pairs with the acquire load there.
  PanelPointer().store(this, std::memory_order_release);
  InstallPanelPopups();
  // No system window exists yet, so this only records the name; CreateMainWindow loads the images
  // and fonts later.
  SetSkin("Default");
}

QELpanel::~QELpanel() {
  StopWorker();  // no command runs on a panel that is going away
  remote_panel_.reset();
  log_window_.reset();
  editor_.reset();
  // Works on a copy, because closing an overlay may take it out of overlays_ and would upset a
  // loop over the list itself.
  for (HUDwnd* overlay : std::vector<HUDwnd*>(overlays_)) overlay->Close();
  if (crash_screen_set_) SetCrashScreen(nullptr);
  QELpanel* self = this;
  // Clears the pointer only if it still names this panel, so a panel created later stays
  // published.
  PanelPointer().compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void QELpanel::SendCommandState(int id, bool state) { SendPanelCommandState(id, state); }

// Sets the window to the layout size as well, so a different window size has to be given with
// SetWindowSize afterwards. The grid is not recomputed until UpdateGrid runs.
void QELpanel::SetLayout(std::int16_t width, std::int16_t height, std::int16_t columns,
                         std::int16_t rows) {
  layout_width_ = width;
  layout_height_ = height;
  window_width_ = width;
  window_height_ = height;
  columns_ = columns;
  rows_ = rows;
}

void QELpanel::SetWindowSize(std::int16_t width, std::int16_t height) {
  window_width_ = width;
  window_height_ = height;
}

// Derives the cell size and centres the grid. An 800 by 600 layout with 40 columns and 30 rows
// gives cells of 19 by 19, which cover 760 by 570 and leave margins of 20 and 15. Counts below 1
// are taken as 1 to avoid dividing by zero.
void QELpanel::UpdateGrid() {
  const int lw = layout_width_.load(), lh = layout_height_.load();
  const int columns = std::max<int>(columns_, 1), rows = std::max<int>(rows_, 1);
  cell_width_ = lw / columns - 1;
  cell_height_ = lh / rows - 1;
  x_margin_ = (lw - columns * cell_width_) / 2;
  y_margin_ = (lh - rows * cell_height_) / 2;
}

void QELpanel::SetSkin(const char* name) {
  skin_.SetName(name);
  if (!HasSystemWindow()) return;
  // The cache is emptied before loading, so images of the old skin are not found under the same
  // names.
  skin_.ClearCache();
  LoadSkinImages();
  LoadFonts();
}

// The image belongs to the skin's cache, so the caller must not delete it or keep it across
// SetSkin, which clears that cache. LoadImageOwned hands over a copy the caller owns.
ui::Bitmap* QELpanel::LoadImage(std::string_view name, bool optional) {
  return skin_.LoadCached(name, optional);
}

std::unique_ptr<ui::Bitmap> QELpanel::LoadImageOwned(std::string_view name, bool optional) {
  return skin_.LoadOwned(name, optional);
}

ui::Bitmap* QELpanel::ComposeImage(std::string_view name) { return skin_.ComposeImage(name); }

void QELpanel::LoadSkinImages() {
  skin_.LoadFrameworkImages();
  // Layout files are stored per skin, so the overrides of the registered pages are read again
  // here. A page already on screen takes them up when it is next shown.
  QELpage::LoadLayoutFiles(skin_.folder());
  // A new editor, inactive with every toggle off, for every load of the skin.
  if (editor_) editor_->Close();
  editor_ = std::make_unique<UIeditor>(*this);
}

// Creates the editor on first use. The pointer holds only until the next skin load, which replaces
// the editor.
UIeditor* QELpanel::editor() {
  if (!editor_) editor_ = std::make_unique<UIeditor>(*this);
  return editor_.get();
}

namespace {
std::atomic<QELpanel::MonitorHook> monitor_hook{nullptr};
}  // namespace

void QELpanel::SetMonitorHook(MonitorHook hook) { monitor_hook.store(hook); }

// The fourth function key toggles the layout editor. Other keys go to the hook and are dropped
// when none is set.
void QELpanel::ToggleMonitor(int virtual_key) {
  if (virtual_key == platform::kVkF1 + 3) {
    editor()->Toggle();
  } else if (MonitorHook hook = monitor_hook.load()) {
    hook(virtual_key);
  }
}

void QELpanel::AddOverlay(HUDwnd* overlay) {
  // Removing first prevents a double entry and moves an overlay that was already listed to the
  // top.
  RemoveOverlay(overlay);
  overlays_.push_back(overlay);
}

void QELpanel::RemoveOverlay(HUDwnd* overlay) { std::erase(overlays_, overlay); }

void QELpanel::ComposeOverlays(ui::Bitmap& picture) const {
  // Drawn from the oldest to the newest, so the last one added ends up on top, matching the order
  // in which Dispatch offers input.
  for (const HUDwnd* overlay : overlays_) overlay->Composite(picture);
}

void QELpanel::LoadFonts() { QELfonts::Instance().Load(skin_.folder(), skin_.default_folder()); }

// The stack does not own its windows. A window must be popped before it is destroyed, because the
// loop calls RunTimers on the listed pointers.
void QELpanel::PushWindow(QELwnd* window) {
  std::lock_guard lock(stack_mu_);
  window_stack_.push_back(window);
}

void QELpanel::PopWindow(QELwnd* window) {
  std::lock_guard lock(stack_mu_);
  // Windows close in the reverse order of opening; the entry itself is removed in any case.
  const auto it = std::find(window_stack_.rbegin(), window_stack_.rend(), window);
  // The base of a reverse iterator points one past its element, hence the step forward. With A, B,
  // A on the stack, popping A removes the last entry.
  if (it != window_stack_.rend()) window_stack_.erase(std::next(it).base());
}

QELwnd* QELpanel::FrontWindow() {
  std::lock_guard lock(stack_mu_);
  return window_stack_.empty() ? nullptr : window_stack_.back();
}

void QELpanel::OnFrontPresented(QELwnd& window, const ui::Rect& rect) {
  const ui::Bitmap& b = window.compose_bitmap();
  // The pixels are published before the remote panel is told, so it finds the new picture when it
  // reacts.
  PublishedPicture::Front().PublishRect(b.width(), b.height(),
                                        reinterpret_cast<const std::uint8_t*>(b.data()),
                                        {rect.left, rect.top, rect.Width(), rect.Height()});
  QELrpanel::Presented({rect.left, rect.top, rect.Width(), rect.Height()});
}

// A second call succeeds without starting anything, even with another n. The listener is kept only
// once it has started, so a failed attempt can be repeated.
bool QELpanel::StartRemotePanel(int n) {
  if (remote_panel_) return true;
  // The parameters are loaded after the panel is created: the listener reads the list per peer.
  auto listener = std::make_unique<QELrpanel>(layout_width_.load(), layout_height_.load(),
                                              QELrpanel::kDefaultAllowList,
                                              QELrpanel::kAllowListParameter);
  if (!listener->Start(n)) {
    LogPrint(GetLog(), 0, "Rpanel: cannot listen on port %d", QELrpanel::kBasePort + n);
    return false;
  }
  remote_panel_ = std::move(listener);
  return true;
}

void QELpanel::StopThreads() {
  remote_panel_.reset();
  StopWorker();
}

std::size_t QELpanel::WindowCount() {
  std::lock_guard lock(stack_mu_);
  return window_stack_.size();
}

// Gives the layout width, not the window width, and 800 while no panel exists. GetScreenHeight
// works the same way with 600.
int QELpanel::GetScreenWidth() {
  const QELpanel* panel = MainPanel();
  return panel ? panel->layout_width_.load() : kDefaultScreenWidth;
}

int QELpanel::GetScreenHeight() {
  const QELpanel* panel = MainPanel();
  return panel ? panel->layout_height_.load() : kDefaultScreenHeight;
}

void QELpanel::ReadOptions() {
  // From here on an interrupt ends the loop (at once when it comes before the loop runs).
  if (!termination_) termination_.emplace();
  QELlog* log = GetLog();
  CleanLog(log);
  StartErrorLogThread(log);
  const QELapp* app = GetApp();
  // Without an application object no option counts as given, so the log file is opened and the
  // cursor setting stays off.
  const auto has = [app](const char* option) { return app != nullptr && app->HasOption(option); };
  if (!has("-no_logs")) OpenLogFile(log, false);
  show_cursor_ = has("-showcursor");
  // The log is as wide as the window unless the option below replaces this value, so this line has
  // to come first.
  log_width_ = window_width_;
  if (app != nullptr) {
    const std::string& line = app->CommandLine();
    if (const auto n = OptionValue(line, kLogWidthOption)) log_width_ = static_cast<int>(*n);
    if (const auto n = OptionValue(line, kXPositionOption)) x_position_ = static_cast<int>(*n);
    if (const auto n = OptionValue(line, kYPositionOption)) y_position_ = static_cast<int>(*n);
  }
}

int QELpanel::RunWindowed(const char* title) {
  ReadOptions();
  UpdateGrid();
  // The title is copied into the member and cut to its size; a null title becomes empty. The
  // window spec then points at that member, not at the caller's string.
  std::snprintf(title_, sizeof title_, "%s", title ? title : "");
  platform::WindowSpec spec;
  spec.x = kWindowedPosition;
  spec.y = kWindowedPosition;
  spec.width = layout_width_.load();
  spec.height = layout_height_.load();
  spec.title = title_;
  spec.framed = true;
  CreateMainWindow(spec);
  return CreateAndRun();
}

int QELpanel::RunFullScreen() {
  ReadOptions();
  UpdateGrid();
  const QELapp* app = GetApp();
  std::snprintf(title_, sizeof title_, "%s", app ? app->programName : "");
  platform::WindowSpec spec;
  spec.x = x_position_;
  spec.y = y_position_;
  // The log lies beside the panel here: a window 800 wide without a log width option makes 1600,
  // and a log width of 300 makes 1100.
  spec.width = window_width_ + log_width_;
  spec.height = window_height_;
  spec.title = title_;
  spec.framed = false;
  CreateMainWindow(spec);
  if (!show_cursor_) {
    SetTimer(kTimerCursor, 500);
    if (display_) display_->ShowCursor(false);
  }
  return CreateAndRun();
}

// Does nothing when the window already exists. The system window comes before fonts and images,
// and the background is laid before presenting is switched on, so the first picture shown already
// has the skin.
void QELpanel::CreateMainWindow(const platform::WindowSpec& spec) {
  if (display_) return;
  display_ = platform::DisplayWindow::Create(spec, &platform::MainWindowQueue());
  CreateSystemWindow(display_.get());
  LoadFonts();
  LoadSkinImages();
  SetBackground(nullptr);
  RestoreBackground(0, 0, 0, 0);
  SetPresenting(true);
  Present(0, 0, 0, 0);
  CreateLogWindow();
  // A crash covers the panel with the crash window, which needs a screen to be seen and
  // double-clicked; headless, the crash handler ends the program at once.
  if (display_->IsX11()) {
    SetCrashScreen(&ui::ShowPanelCrashScreen);
    // Remembered so that the destructor withdraws the crash screen only if this panel installed
    // it.
    crash_screen_set_ = true;
  }
}

int QELpanel::CreateAndRun() {
  // Stored before OnCreatePanel and the boot, so code running there can already compare itself
  // with the user-interface thread.
  ui_thread_.store(std::this_thread::get_id(), std::memory_order_release);
  OnCreatePanel();
  if (!booted_) {
    // The flag is set before the boot starts, so parameters are created once even if the panel is
    // run again or the boot re-enters this method.
    booted_ = true;
    if (QELapp* app = GetApp()) app->CreateParmsAndBoot();
  }
  const int code = RunModalLoop();
  if (code == kLoopCodeDelayed) platform::SleepMs(kDelayedReturnMs);
  return code;
}

// The first caller decides the result and later calls are ignored, so an Escape after another end
// code does not overwrite it. The code is stored before the flag, which the loop reads with
// acquire, and the event wakes a waiting loop at once.
void QELpanel::EndLoop(int code) {
  bool expected = false;
  if (!end_claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  loop_code_.store(code, std::memory_order_relaxed);
  loop_ended_.store(true, std::memory_order_release);  // publishes the code
  end_event_.Set();
}

int QELpanel::RunModalLoop() {
  if (!termination_) termination_.emplace();
  platform::MessageQueue& queue = platform::MainWindowQueue();
  while (!loop_ended_.load(std::memory_order_acquire)) {
    std::int64_t wait_ms = kIdleWaitMs;
    std::vector<QELwnd*> windows;
    {
      std::lock_guard lock(stack_mu_);
      // The timers run on a copy without the mutex, because a timer may open or close a window and
      // so need the same lock.
      windows.assign(window_stack_.begin(), window_stack_.end());
    }
    for (QELwnd* w : windows) {
      const std::int64_t next = w->RunTimers();
      // A negative result means that no timer is set. With results of 250, -1 and 40 the loop
      // waits 40 ms.
      if (next >= 0) wait_ms = std::min(wait_ms, next);
    }
    for (HUDwnd* overlay : std::vector<HUDwnd*>(overlays_)) {
      const std::int64_t next = overlay->RunTimers();
      if (next >= 0) wait_ms = std::min(wait_ms, next);
    }
    // The result is the position in this list: 0 the end event, 1 an interrupt, 2 the queue. At
    // least 1 ms is waited, even if a timer is due now. After the end event or a timeout the loop
    // simply goes round again.
    const int woken = platform::WaitAny({&end_event_, &*termination_, &queue.Ready()},
                                        std::max<std::int64_t>(wait_ms, 1));
    if (woken == 1) {
      EndLoop(kLoopCodeEscape);
    } else if (woken == 2 || woken == -2) {
      // On a failed wait, fall back to a bounded wait on the queue alone.
      auto msg = queue.Get(woken == -2 ? 100 : 0);
      // One message per round, so timers and the end flag are looked at between messages even when
      // the queue is full.
      if (msg) Dispatch(*msg);
    }
  }
  termination_.reset();  // a second interrupt during shut-down ends the process as usual
  return loop_code_.load(std::memory_order_relaxed);
}

void QELpanel::Dispatch(platform::WindowMessage& msg) {
  switch (msg.message) {
    case kCommandMessage:
      OnCommandMessage(msg.wparam, msg.lparam);
      break;
    case kErrorMessage:
      OnErrorMessage(msg.wparam, std::move(msg.payload));
      break;
    case kShowPageMessage:
      OnShowPageMessage(std::move(msg.payload));
      break;
    default:
      // An overlay that edits a value takes the keys first.
      if (msg.message == platform::kWmChar || msg.message == platform::kWmKeyDown) {
        bool taken = false;
        // The overlays are tried from the top down on a copy, since handling a key may close one
        // and change the list.
        for (HUDwnd* overlay : std::vector<HUDwnd*>(overlays_.rbegin(), overlays_.rend())) {
          if (overlay->HandleKey(msg.message, static_cast<int>(msg.wparam))) {
            taken = true;
            break;
          }
        }
        if (taken) break;
      }
      // Overlays lie above every window, the last opened on top.
      if (msg.message >= platform::kWmMouseMove && msg.message <= platform::kWmLButtonDblClk) {
        const std::vector<HUDwnd*> overlays(overlays_.rbegin(), overlays_.rend());
        bool taken = false;
        for (HUDwnd* overlay : overlays) {
          if (overlay->HandlePointer(msg.message, platform::PointerX(msg.lparam),
                                     platform::PointerY(msg.lparam),
                                     static_cast<int>(msg.wparam))) {
            taken = true;
            break;
          }
        }
        if (taken) break;
      }
      // The log window over the panel (or docked beside it) takes the pointer where it lies.
      if (log_window_ && msg.message >= platform::kWmMouseMove &&
          msg.message <= platform::kWmLButtonDblClk && FrontWindow() == this &&
          log_window_->HandlePointer(msg.message, platform::PointerX(msg.lparam),
                                     platform::PointerY(msg.lparam),
                                     static_cast<int>(msg.wparam))) {
        // The log window takes the pointer only while the panel itself is in front, so a window
        // opened over the panel keeps its input.
        break;
      }
      // Input belongs to the window in front.
      if (QELwnd* front = FrontWindow()) {
        front->HandleMessage(msg);
      } else {
        HandleMessage(msg);
      }
      break;
  }
}

bool QELpanel::HandleMessage(platform::WindowMessage& msg) {
  switch (msg.message) {
    case platform::kWmChar: {
      const int key = static_cast<int>(msg.wparam);
      // OnChar comes first, so a derived panel that consumes a key also suppresses the defaults
      // below, including Escape ending the loop. The low and high halves of lparam are passed
      // apart: 0x00010003 gives 3 and 1.
      if (OnChar(key, static_cast<int>(msg.lparam & 0xFFFF), static_cast<int>(msg.lparam >> 16))) {
        return true;
      }
      if (key == kEscape)
        EndLoop(kLoopCodeEscape);
      else if ((key == 'H' || key == 'h') && display_)
        display_->ShowCursor(false);
      else if ((key == 'S' || key == 's') && display_)
        display_->ShowCursor(true);
      return true;
    }
    case platform::kWmClose:
      EndLoop(kLoopCodeEscape);
      return true;
    case platform::kWmKeyDown: {
      const int vk = static_cast<int>(msg.wparam);
      if (vk >= platform::kVkF1 && vk <= platform::kVkF1 + 3) {
        ToggleMonitor(vk);
      } else if (vk >= platform::kVkLeft && vk <= platform::kVkDown && editor_ &&
                 editor_->Active()) {
        // Arrow keys move by one step while the editor is active: Left gives (-1, 0) and Down
        // gives (0, 1). Otherwise they have no effect here.
        const int dx = vk == platform::kVkLeft ? -1 : vk == platform::kVkRight ? 1 : 0;
        const int dy = vk == platform::kVkUp ? -1 : vk == platform::kVkDown ? 1 : 0;
        editor_->Nudge(dx, dy, false);
      } else if (vk == platform::kVkF11) {
        if (QELapp* app = GetApp()) app->DumpErrors(nullptr);
      }
      // Key presses count as handled even when nothing above used them, so the base class does not
      // see them.
      return true;
    }
    default:
      return QELwnd::HandleMessage(msg);
  }
}

void QELpanel::OnCommandMessage(std::intptr_t wparam, std::intptr_t lparam) {
  // For a changed parameter lparam carries the id, which is both widget and command. The widget is
  // refreshed first, then the command runs with value 0; other messages carry the command in
  // wparam and its value in lparam.
  if (wparam == kParameterChanged) {
    RefreshWidget(static_cast<int>(lparam));
    ExecuteCommand(static_cast<int>(lparam), 0, false);
  } else {
    ExecuteCommand(static_cast<int>(wparam), static_cast<int>(lparam), false);
  }
}

void QELpanel::OnErrorMessage(std::intptr_t wparam,
                              std::unique_ptr<platform::MessagePayload> record) {
  // The record is owned by the message: it is dropped here whether it was shown or not.
  if (wparam != kErrorTag || !record) return;
  // One error box at a time. Its modal loop keeps delivering messages, so without this every
  // record arriving while nobody answers would open a box inside the last one.
  if (showing_error_) {
    // The cast gives null for a payload of another type, and the log line then has empty texts.
    const auto* error = dynamic_cast<const ErrorRecord*>(record.get());
    LogPrint(GetLog(), 0, "Error not shown, an error box is open: %s %s",
             error != nullptr ? error->idText : "", error != nullptr ? error->message : "");
    return;
  }
  showing_error_ = true;
  // The destructor resets the flag however ShowEvent is left, including by an exception. Otherwise
  // later errors would only be logged.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{showing_error_};
  ShowEvent(*record);
}

void QELpanel::ExecuteCommand(int, int, bool) {}

void QELpanel::CreateLogWindow() {
  if (log_window_ || !HasSystemWindow()) return;
  log_window_ = std::make_unique<QELlogwnd>(*this);
  // This timer drives the redraw: OnTimer below passes each tick to the log window.
  SetTimer(kTimerLog, static_cast<unsigned>(QELlogwnd::kRedrawMs));
  log_window_->Draw();
}

void QELpanel::OnTimer(int id) {
  if (id == kTimerLog) {
    if (log_window_) log_window_->OnTimer();
    // A log tick ends here even when there is no log window, so the base class only gets the other
    // timers.
    return;
  }
  QELwnd::OnTimer(id);
}
void QELpanel::RefreshWidget(int) {}

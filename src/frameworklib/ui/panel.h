#pragma once
// The main panel of the operator interface: the program's main window (an X11 window where a
// display exists, headless otherwise), the layout grid, the skin and fonts, the window stack
// and the modal loop. The loop runs on the user-interface thread (the main thread) and drains
// the main window's message queue: input of the front window, WM_APP+64 panel commands and
// WM_APP+65 error records; between messages it runs the timers of every window on the stack.
// Other threads reach the panel only by posting to that queue or by EndLoop.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "frameworklib/command_options.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/skin.h"
#include "platform/sync.h"
#include "platform/termination_signal.h"
#include "platform/window_messages.h"

namespace platform {
class DisplayWindow;
struct WindowSpec;
}  // namespace platform
class QELrpanel;
class QELparm;
class QELlogwnd;
class HUDwnd;
class UIeditor;
struct ErrorRecord;

// The window options of the command line; the window's geometry is kept in 16 bits.
inline constexpr NumberOption kLogWidthOption{"-xlog", 0, 32767};
inline constexpr NumberOption kXPositionOption{"-xpos", -32768, 32767};
inline constexpr NumberOption kYPositionOption{"-ypos", -32768, 32767};

class QELpanel : public QELwnd {
 public:
  static constexpr std::uint32_t kCommandMessage = platform::kWmApp + 64;  // 0x8040
  static constexpr std::uint32_t kErrorMessage = platform::kWmApp + 65;    // 0x8041
  // A page to show that a thread other than the user-interface thread asked for.
  static constexpr std::uint32_t kShowPageMessage = platform::kWmApp + 66;
  // The word parameter of an error message: the characters 'QELE'.
  static constexpr std::intptr_t kErrorTag = ('Q' << 24) | ('E' << 16) | ('L' << 8) | 'E';
  // The word parameter of a command message for a parameter changed by a sharing peer.
  static constexpr std::intptr_t kParameterChanged = -1;
  // Loop code of the operator's Esc (and of SIGINT/SIGTERM here).
  static constexpr int kLoopCodeEscape = 4;
  // After this loop code the panel waits before it returns.
  static constexpr int kLoopCodeDelayed = 7;
  static constexpr std::int64_t kDelayedReturnMs = 2500;

  static constexpr int kWidgetCount = 2048;

  // Becomes the main panel (one at a time); destruction clears the pointer.
  QELpanel();
  virtual ~QELpanel();
  QELpanel(const QELpanel&) = delete;
  QELpanel& operator=(const QELpanel&) = delete;

  // Layout size and window size (both default 800 x 600) and the grid.
  void SetLayout(std::int16_t width, std::int16_t height, std::int16_t columns, std::int16_t rows);
  // The window size only; the layout keeps its size and is drawn 1:1 at the top-left corner.
  void SetWindowSize(std::int16_t width, std::int16_t height);
  // Cells of layout / grid - 1 pixels; the rest split into equal margins.
  void UpdateGrid();
  int cell_width() const { return cell_width_; }
  int cell_height() const { return cell_height_; }
  int x_margin() const { return x_margin_; }
  int y_margin() const { return y_margin_; }

  // Names the skin (a bare folder of "Skins", else "Default"); once the window exists, also
  // empties the image cache and reloads the framework images and the fonts.
  void SetSkin(const char* name);
  const ui::Skin& skin() const { return skin_; }
  // The bitmap of an image name through the cache (the panel owns it; null only for a missing
  // optional image), or without the cache a bitmap the caller owns.
  ui::Bitmap* LoadImage(std::string_view name, bool optional = false);
  std::unique_ptr<ui::Bitmap> LoadImageOwned(std::string_view name, bool optional = false);
  ui::Bitmap* ComposeImage(std::string_view name);
  void LoadSkinImages();
  void LoadFonts();

  // The window stack (user-interface thread): each window appends itself when its system window
  // is created and removes itself when destroyed; the last entry is the window in front.
  void PushWindow(QELwnd* window);
  void PopWindow(QELwnd* window);
  QELwnd* FrontWindow();
  std::size_t WindowCount();
  // Called after the front window presented a rectangle: publishes it (PublishedPicture::Front)
  // for the remote displays.
  virtual void OnFrontPresented(QELwnd& window, const ui::Rect& rect);
  // The remote panel listening on TCP 9200 + n (peers of the allow-list in the parameter
  // "QEL.RemotePanelAllow", loopback by default); false, and no listener kept, when it cannot
  // listen.
  bool StartRemotePanel(int n);
  // At the program's end, after the message loop: the remote panel and the window's worker
  // end and are joined.
  void StopThreads();
  QELrpanel* remote_panel() const { return remote_panel_.get(); }
  // The program's main window; null before RunWindowed/RunFullScreen.
  platform::DisplayWindow* display() const { return display_.get(); }

  // The system window: the display window, the surfaces, the fonts and skin images, the skin's
  // background shown, the crash screen over it.
  void CreateMainWindow(const platform::WindowSpec& spec);

  // Keys, close requests, then the window's pointer input.
  bool HandleMessage(platform::WindowMessage& msg) override;

  // Open the log, read the options, create the (headless) window, call the creation hook,
  // create the framework's parameters and start the boot exactly once, then run the modal loop.
  // Return the loop code, 2.5 s later when it is 7. The full-screen form titles the window with
  // the program's name.
  int RunWindowed(const char* title);
  int RunFullScreen();

  // Ends the modal loop with code; callable from any thread. The first code wins; a code given
  // before the loop runs ends it as soon as it starts.
  void EndLoop(int code);
  // The code EndLoop was called with; nullopt before (tests that run no loop).
  std::optional<int> ended_loop_code() const {
    if (!loop_ended_.load(std::memory_order_acquire)) return std::nullopt;
    return loop_code_.load(std::memory_order_relaxed);
  }

  // Pop-ups (user-interface thread). buttons: a null-terminated list of captions; icons: null or
  // a parallel list of image names (null entries for none). The result is the index of the
  // pressed button, -1 when the box ended without an answer (the program is ending).
  int ConfirmBox(const char* text, const char** buttons, const char** icons);
  int ErrorBox(const char* message, const char* footnote, const char** buttons, const char** icons);
  int InfoBox(const char* text, const char** buttons, const char** icons);
  // The record's message with one button per allowed answer; the flag of the answer (0: none).
  int ErrorPopup(ErrorRecord* record);
  // The registered page in a floating window until a press outside it; 0 keeps the page's size.
  void ShowFloatingPage(const char* name, double width, double height);
  // The on-screen keyboard for the parameter; true when the edit was accepted.
  bool EditParameter(const char* title, QELparm* parameter, bool password);
  // With prompt: the password keyboard and the login; without: log out. Re-shows the page.
  void Login(bool prompt);
  // The service password of a local date (day of the week 0-6, day of the month, month 1-12)
  // built with a word (the panel's login uses ServiceWord()).
  static std::string ServicePassword(int weekday, int day, int month, std::string_view word);
  // The word of the daily service password: the setting PLX_SERVICE_WORD of the program's
  // environment, kDefaultServiceWord without it. Never a parameter, so no page or file shows it.
  static std::string ServiceWord();
  static constexpr const char* kDefaultServiceWord = "Plexa";
  // Runs the modal loop of a pop-up until its EndModal (or the end of the program); returns its
  // result (-1 when the program is ending).
  int RunModal(QELwnd& window);

  // Overlays (HUDwnd) open over the panel, the last on top: they take the pointer where they
  // lie and their timers run in the panel's loops.
  void AddOverlay(HUDwnd* overlay);
  void RemoveOverlay(HUDwnd* overlay);
  const std::vector<HUDwnd*>& overlays() const { return overlays_; }
  // The open overlays laid over a picture of the screen (never into the published picture).
  void ComposeOverlays(ui::Bitmap& picture) const;
  // The UI editor (F4); made when the skin images load, or at the first F4.
  UIeditor* editor();

  // The log window (see QELlogwnd); null before the main window exists. CreateLogWindow makes
  // it (the main window does; tests after their own system window).
  QELlogwnd* log_window() const { return log_window_.get(); }
  void CreateLogWindow();
  // The diagnostic window of an F key (F1 .. F4), as the keys and the log window's buttons ask.
  void ToggleMonitorKey(int virtual_key) { ToggleMonitor(virtual_key); }
  // Who opens the monitors of F1 .. F3 (they sit above the panel, with the automation); null:
  // those keys do nothing.
  using MonitorHook = void (*)(int virtual_key);
  static void SetMonitorHook(MonitorHook hook);
  static constexpr int kTimerLog = 1;
  void DockLogWindow();
  void ShowLogWindow(int x, int y, int w, int h);
  // The panel presented its picture: the log window above it shows again (any thread).
  static void LogWindowCovered();

  // The layout size of the main panel; 800 x 600 when no panel exists.
  static int GetScreenWidth();
  static int GetScreenHeight();

  // Sends the new state of command id to the command's sharing peers; called whenever the state
  // of a command changes.
  void SendCommandState(int id, bool state);

  // Message handlers (user-interface thread).
  void OnCommandMessage(std::intptr_t wparam, std::intptr_t lparam);
  // Shows the record when the tag is 'QELE', then drops it; any other tag is ignored. While
  // one record is shown, further records are logged and dropped (one error box at a time).
  void OnErrorMessage(std::intptr_t wparam, std::unique_ptr<platform::MessagePayload> record);
  void OnShowPageMessage(std::unique_ptr<platform::MessagePayload> request);

  // Options read at creation.
  int layout_width() const { return layout_width_.load(); }
  int layout_height() const { return layout_height_.load(); }
  bool show_cursor() const { return show_cursor_; }
  int log_width() const { return log_width_; }
  int x_position() const { return x_position_; }
  int y_position() const { return y_position_; }
  const char* title() const { return title_; }
  int window_width() const { return window_width_; }
  int window_height() const { return window_height_; }

 protected:
  // Called once after the window exists, before the framework's parameters and the boot.
  virtual void OnCreatePanel() {}
  // Every character first; true = consumed (the panel's own keys are skipped).
  virtual bool OnChar(int /*key*/, int /*repeat*/, int /*flags*/) { return false; }
  // F1, F2, F3: the automation, phase and gateway monitors; F4: the UI editor (they come with
  // the pages).
  virtual void ToggleMonitor(int virtual_key);
  // Executes a command that no page took; every concrete panel defines what its ids mean.
  void ExecuteCommand(int id, int param, bool async) override;
  // Refreshes the widget bound to the parameter a sharing peer changed.
  virtual void RefreshWidget(int id);
  // Shows an error record with its allowed answers; the answer bit chosen (0: none). The
  // default is ErrorPopup.
  virtual int ShowEvent(platform::MessagePayload& record);
  // A pop-up is built and its modal loop starts (tests script their input here).
  virtual void OnPopupReady(QELwnd& /*window*/) {}
  // The leftward swipe: the log window over the panel.
  void ShowLogWindow() override;
  void OnTimer(int id) override;

  // Pages. ShowPage: a registered page by name (null: the page shown again); an unknown name
  // changes nothing. Drawing belongs to the user-interface thread: once the panel runs, another
  // thread's call posts the request, which the loop carries out.
 public:
  bool ShowPage(const char* name);
  bool ShowPageObject(QELpage* page);
  // True on a thread other than the panel's running loop (false before the loop runs).
  bool OffUiThread() const;
  // The widget of a control id (1 .. 2047); the widget table lives as long as the panel.
  QELwidget* widget_table();
  // Adds or removes a widget's id in the blink set.
  void SetBlink(int id, bool on);
  bool blink_phase() const { return blink_phase_; }

 protected:
  // The 500-ms tick (tick = true) flips the blink phase; then the shown pages' Update.
  void UpdatePages(bool tick) override;

  // Log set-up and options (first part of both creation paths).
  void ReadOptions();
  // The shared creation path after the window: hook, boot, loop, delayed return.
  int CreateAndRun();
  // The calling thread becomes the user-interface thread, as the creation path makes it: other
  // threads' page requests are then posted to it (a test that pumps the queue itself).
  void AdoptUiThread() { ui_thread_.store(std::this_thread::get_id(), std::memory_order_release); }
  // Drains the main window's queue until EndLoop; returns the loop code.
  int RunModalLoop();
  void Dispatch(platform::WindowMessage& msg);

 private:
  // Read by other threads through GetScreenWidth/GetScreenHeight.
  std::atomic<std::int16_t> layout_width_{800};
  std::atomic<std::int16_t> layout_height_{600};
  std::int16_t window_width_ = 800;
  std::int16_t window_height_ = 600;
  std::int16_t columns_ = 8;
  std::int16_t rows_ = 10;
  int cell_width_ = 99, cell_height_ = 59, x_margin_ = 4, y_margin_ = 5;
  ui::Skin skin_;
  std::mutex stack_mu_;  // the remote panel reads the front window from its own thread
  std::deque<QELwnd*> window_stack_;
  std::unique_ptr<platform::DisplayWindow> display_;
  std::unique_ptr<QELrpanel> remote_panel_;
  std::unique_ptr<QELlogwnd> log_window_;
  std::vector<HUDwnd*> overlays_;
  std::unique_ptr<UIeditor> editor_;
  bool show_cursor_ = false;
  int log_width_ = 800;
  int x_position_ = 0;
  int y_position_ = 0;
  char title_[64] = {};
  bool booted_ = false;
  bool showing_error_ = false;  // user-interface thread only
  // The thread that runs the panel's loop, from the start of the creation path; none before.
  std::atomic<std::thread::id> ui_thread_{};

  std::atomic<bool> end_claimed_{false};  // the first EndLoop wins
  std::atomic<int> loop_code_{0};
  std::atomic<bool> loop_ended_{false};  // set after loop_code_
  platform::Event end_event_{true, false};
  // SIGINT and SIGTERM from the start of the creation path to the end of the loop.
  std::optional<platform::TerminationSignal> termination_;
  bool crash_screen_set_ = false;
  std::unique_ptr<QELwidget[]> widgets_;
  std::mutex blink_mu_;  // widget setters may run on the worker
  std::set<int> blink_ids_;
  bool blink_phase_ = false;
};

// The main panel; null until a panel exists.
QELpanel* MainPanel();

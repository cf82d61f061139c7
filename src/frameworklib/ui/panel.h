#pragma once
// The main panel, headless: no window is drawn yet, but the panel's creation path (log set-up,
// options, creation hook, the framework's parameters and boot) and its modal loop are the real
// ones. The loop runs on the user-interface thread (the main thread) and drains the main
// window's message queue: WM_APP+64 panel commands and WM_APP+65 error records. Other threads
// reach the panel only by posting to that queue or by EndLoop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/sync.h"
#include "platform/termination_signal.h"
#include "platform/window_messages.h"

class QELpanel {
 public:
  static constexpr std::uint32_t kCommandMessage = platform::kWmApp + 64;  // 0x8040
  static constexpr std::uint32_t kErrorMessage = platform::kWmApp + 65;    // 0x8041
  // The word parameter of an error message: the characters 'QELE'.
  static constexpr std::intptr_t kErrorTag = ('Q' << 24) | ('E' << 16) | ('L' << 8) | 'E';
  // The word parameter of a command message for a parameter changed by a sharing peer.
  static constexpr std::intptr_t kParameterChanged = -1;
  // Loop code of the operator's Esc (and of SIGINT/SIGTERM here).
  static constexpr int kLoopCodeEscape = 4;
  // After this loop code the panel waits before it returns.
  static constexpr int kLoopCodeDelayed = 7;
  static constexpr std::int64_t kDelayedReturnMs = 2500;

  // Becomes the main panel (one at a time); destruction clears the pointer.
  QELpanel();
  virtual ~QELpanel();
  QELpanel(const QELpanel&) = delete;
  QELpanel& operator=(const QELpanel&) = delete;

  // Layout size and window size (both default 800 x 600) and the grid.
  void SetLayout(std::int16_t width, std::int16_t height, std::int16_t columns, std::int16_t rows);
  // The window size only; the layout keeps its size.
  void SetWindowSize(std::int16_t width, std::int16_t height);

  // Open the log, read the options, create the (headless) window, call the creation hook,
  // create the framework's parameters and start the boot exactly once, then run the modal loop.
  // Return the loop code, 2.5 s later when it is 7. The full-screen form titles the window with
  // the program's name.
  int RunWindowed(const char* title);
  int RunFullScreen();

  // Ends the modal loop with code; callable from any thread. The first code wins; a code given
  // before the loop runs ends it as soon as it starts.
  void EndLoop(int code);

  // The layout size of the main panel; 800 x 600 when no panel exists.
  static int GetScreenWidth();
  static int GetScreenHeight();

  // Sends the new state of command id to the command's sharing peers; called whenever the state
  // of a command changes.
  void SendCommandState(int id, bool state);

  // Message handlers (user-interface thread).
  void OnCommandMessage(std::intptr_t wparam, std::intptr_t lparam);
  // Shows the record when the tag is 'QELE', then drops it; any other tag is ignored.
  void OnErrorMessage(std::intptr_t wparam, std::unique_ptr<platform::MessagePayload> record);

  // Options read at creation.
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
  // Executes a command that no page took; every concrete panel defines what its ids mean.
  virtual void ExecuteCommand(int id, int param, bool async);
  // Refreshes the widget bound to the parameter a sharing peer changed.
  virtual void RefreshWidget(int id);
  // Shows an error record with its allowed answers; the answer bit chosen (0: none).
  virtual int ShowEvent(platform::MessagePayload& record);

  // Log set-up and options (first part of both creation paths).
  void ReadOptions();
  // The shared creation path after the window: hook, boot, loop, delayed return.
  int CreateAndRun();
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
  bool show_cursor_ = false;
  int log_width_ = 800;
  int x_position_ = 0;
  int y_position_ = 0;
  char title_[64] = {};
  bool booted_ = false;

  std::atomic<bool> end_claimed_{false};  // the first EndLoop wins
  std::atomic<int> loop_code_{0};
  std::atomic<bool> loop_ended_{false};   // set after loop_code_
  platform::Event end_event_{true, false};
  // SIGINT and SIGTERM from the start of the creation path to the end of the loop.
  std::optional<platform::TerminationSignal> termination_;
};

// The main panel; null until a panel exists.
QELpanel* MainPanel();

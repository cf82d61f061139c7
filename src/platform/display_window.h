#pragma once
// Stands in for the program's system window: an X11 window when DISPLAY names a display that
// answers, headless otherwise. Either way the window keeps the picture it shows (what Present
// copied), which PrepareBackground reads instead of the screen. Pointer presses, moves and
// releases, key-downs, characters and close requests are posted to the window's message queue
// with the system's message numbers and a 64-bit time from the clock; tests post the same
// messages to a headless window.
//
// Threads: Present, ReadShown and ShowCursor from any thread (the user-interface thread and a
// window's worker repaint); X11 events are read on a thread of the window's own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_messages.h"

namespace platform {

// Message numbers of the input this window posts.
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmPaint = 0x000F;
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmChar = 0x0102;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
// Key-state word of pointer messages: the left button is down.
inline constexpr std::intptr_t kMkLButton = 0x0001;
// ... and the Control key is held.
inline constexpr std::intptr_t kMkControl = 0x0008;
// Virtual keys the panel handles.
inline constexpr int kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28;
inline constexpr int kVkF1 = 0x70, kVkF11 = 0x7A;
inline constexpr int kVkShift = 0x10;

// The time of an input message, milliseconds of the monotonic clock.
struct InputTime final : MessagePayload {
  explicit InputTime(std::int64_t ms) : time_ms(ms) {}
  std::int64_t time_ms;
};

// A pointer message with the position packed as y in the high 16 bits and x in the low 16 bits
// of lparam, wparam the key-state word; stamped with the clock's time.
WindowMessage PointerMessage(std::uint32_t message, int x, int y, std::intptr_t key_state);
// A key-down (virtual key) or character message.
WindowMessage KeyMessage(std::uint32_t message, int key);
// Unpacks a pointer message's position (signed 16-bit halves).
inline int PointerX(std::intptr_t lparam) { return static_cast<std::int16_t>(lparam & 0xFFFF); }
inline int PointerY(std::intptr_t lparam) {
  return static_cast<std::int16_t>((lparam >> 16) & 0xFFFF);
}
// The time of a message: its stamp, or now when it carries none.
std::int64_t MessageTime(const WindowMessage& msg);

// The screen's size in pixels: the X root window's when DISPLAY names a display that answers,
// otherwise kHeadlessScreen.
struct ScreenSize {
  int width = 0;
  int height = 0;
};
inline constexpr ScreenSize kHeadlessScreen{1024, 768};
ScreenSize GetScreenSize();

struct WindowSpec {
  int x = 0;
  int y = 0;
  int width = 800;
  int height = 600;
  std::string title;
  bool framed = true;  // false: borderless, placed exactly, above the others
};

class DisplayWindow {
 public:
  virtual ~DisplayWindow() = default;

  // An X11 window when DISPLAY is set and the display answers; otherwise headless.
  static std::unique_ptr<DisplayWindow> Create(const WindowSpec& spec, MessageQueue* queue);
  static std::unique_ptr<DisplayWindow> CreateHeadless(const WindowSpec& spec, MessageQueue* queue);

  virtual bool IsX11() const { return false; }
  // The X window id (0 headless).
  virtual unsigned long NativeId() const { return 0; }
  int width() const { return spec_.width; }
  int height() const { return spec_.height; }

  // Copies the rectangle of pixels (BGRX, stride pixels per row) to the screen at the same
  // position and into the shown picture; cut to the window.
  virtual void Present(const std::uint32_t* pixels, int stride, int x, int y, int w, int h);
  // Copies the shown picture's top-left w x h into out (stride pixels per row); what lies
  // outside the window reads as black.
  void ReadShown(std::uint32_t* out, int stride, int w, int h) const;
  // The system's display count: the cursor shows while it is not negative.
  void ShowCursor(bool show);
  bool CursorShown() const { return cursor_count_.load() >= 0; }

  // Input goes to this function instead of the queue while it is set (the crash screen).
  void SetInputHook(std::function<void(const WindowMessage&)> hook);

 protected:
  DisplayWindow(const WindowSpec& spec, MessageQueue* queue);
  virtual void ApplyCursor(bool /*shown*/) {}
  // Posts input to the queue, or hands it to the hook.
  void Deliver(WindowMessage msg);

  WindowSpec spec_;
  MessageQueue* queue_;

 private:
  mutable std::mutex shown_mu_;
  std::vector<std::uint32_t> shown_;
  std::atomic<int> cursor_count_{0};
  std::mutex hook_mu_;
  std::function<void(const WindowMessage&)> hook_;
};

}  // namespace platform

#include "platform/display_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/x11_window_parts.h"

namespace platform {

WindowMessage PointerMessage(std::uint32_t message, int x, int y, std::intptr_t key_state) {
  WindowMessage m;
  m.message = message;
  m.wparam = key_state;
  m.lparam = static_cast<std::intptr_t>((static_cast<std::uint32_t>(y) & 0xFFFF) << 16 |
                                        (static_cast<std::uint32_t>(x) & 0xFFFF));
  m.payload = std::make_unique<InputTime>(MonotonicMs());
  return m;
}

WindowMessage KeyMessage(std::uint32_t message, int key) {
  WindowMessage m;
  m.message = message;
  m.wparam = key;
  m.lparam = 1;  // repeat count 1
  m.payload = std::make_unique<InputTime>(MonotonicMs());
  return m;
}

std::int64_t MessageTime(const WindowMessage& msg) {
  if (const auto* t = dynamic_cast<const InputTime*>(msg.payload.get())) return t->time_ms;
  return MonotonicMs();
}

DisplayWindow::DisplayWindow(const WindowSpec& spec, MessageQueue* queue)
    : spec_(spec), queue_(queue) {
  spec_.width = std::clamp(spec_.width, 1, 8192);
  spec_.height = std::clamp(spec_.height, 1, 8192);
  shown_.assign(static_cast<std::size_t>(spec_.width) * spec_.height, 0);
}

void DisplayWindow::Present(const std::uint32_t* pixels, int stride, int x, int y, int w, int h) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, spec_.width), y1 = std::min(y + h, spec_.height);
  if (x1 <= x0 || y1 <= y0) return;
  std::lock_guard lock(shown_mu_);
  for (int row = y0; row < y1; ++row) {
    std::memcpy(&shown_[static_cast<std::size_t>(row) * spec_.width + x0],
                pixels + static_cast<std::ptrdiff_t>(row - y) * stride + (x0 - x),
                sizeof(std::uint32_t) * (x1 - x0));
  }
}

void DisplayWindow::ReadShown(std::uint32_t* out, int stride, int w, int h) const {
  std::lock_guard lock(shown_mu_);
  for (int row = 0; row < h; ++row) {
    std::uint32_t* d = out + static_cast<std::ptrdiff_t>(row) * stride;
    if (row >= spec_.height) {
      std::fill_n(d, w, 0xFF000000u);
      continue;
    }
    const int n = std::min(w, spec_.width);
    std::memcpy(d, &shown_[static_cast<std::size_t>(row) * spec_.width], sizeof(std::uint32_t) * n);
    std::fill(d + n, d + w, 0xFF000000u);
  }
}

void DisplayWindow::ShowCursor(bool show) {
  const int count = show ? ++cursor_count_ : --cursor_count_;
  ApplyCursor(count >= 0);
}

void DisplayWindow::SetInputHook(std::function<void(const WindowMessage&)> hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

void DisplayWindow::Deliver(WindowMessage msg) {
  {
    std::lock_guard lock(hook_mu_);
    if (hook_) {
      hook_(msg);
      return;
    }
  }
  if (queue_ != nullptr) (void)queue_->Post(std::move(msg));
}

namespace {

class HeadlessWindow final : public DisplayWindow {
 public:
  HeadlessWindow(const WindowSpec& spec, MessageQueue* queue) : DisplayWindow(spec, queue) {}
};

// Key symbols that arrive as key-down messages (virtual keys); everything else that has text
// arrives as characters.
int VirtualKey(KeySym sym) {
  if (sym >= XK_F1 && sym <= XK_F12) return kVkF1 + static_cast<int>(sym - XK_F1);
  switch (sym) {
    case XK_Left:
      return kVkLeft;
    case XK_Up:
      return kVkUp;
    case XK_Right:
      return kVkRight;
    case XK_Down:
      return kVkDown;
    case XK_Shift_L:
    case XK_Shift_R:
      return kVkShift;
    default:
      return 0;
  }
}

class X11Window final : public DisplayWindow {
 public:
  X11Window(const WindowSpec& spec, MessageQueue* queue, Display* display)
      : DisplayWindow(spec, queue), display_(display) {}

  // nullptr when the window shows, else what the display lacks.
  const char* Open() {
    const int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    if (DefaultDepth(display_, screen) != 24 || visual->red_mask != 0xFF0000 ||
        visual->blue_mask != 0xFF) {
      // Only the common 32-bit true-colour layout takes our pixels as they are.
      return "the display has no 24-bit true-colour visual";
    }
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(display_, screen);
    attrs.override_redirect = spec_.framed ? False : True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                       ExposureMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), spec_.x, spec_.y,
                            static_cast<unsigned>(spec_.width), static_cast<unsigned>(spec_.height),
                            0, 24, InputOutput, visual,
                            CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition | PMinSize | PMaxSize;
    hints.x = spec_.x;
    hints.y = spec_.y;
    hints.min_width = hints.max_width = spec_.width;
    hints.min_height = hints.max_height = spec_.height;
    XSetWMNormalHints(display_, window_, &hints);
    XStoreName(display_, window_, spec_.title.c_str());
    wm_delete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display_, window_, &wm_delete_, 1);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    // An invisible cursor for hiding the pointer.
    const char empty[8] = {};
    Pixmap blank = XCreateBitmapFromData(display_, window_, empty, 8, 8);
    XColor black{};
    blank_cursor_ = XCreatePixmapCursor(display_, blank, blank, &black, &black, 0, 0);
    XFreePixmap(display_, blank);
    XMapRaised(display_, window_);
    XFlush(display_);
    if (pipe(wake_) != 0) return "no pipe for the event thread";
    reader_ = Thread("x11 events", ThreadPriority::Normal, [this] { ReadEvents(); });
    return nullptr;
  }

  ~X11Window() override {
    if (wake_[1] >= 0) {
      const char c = 0;
      (void)!write(wake_[1], &c, 1);
    }
    reader_ = Thread();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    if (window_ != 0) {
      XFreeCursor(display_, blank_cursor_);
      XFreeGC(display_, gc_);
      XDestroyWindow(display_, window_);
    }
    XCloseDisplay(display_);
  }

  bool IsX11() const override { return true; }
  unsigned long NativeId() const override { return window_; }

  void Present(const std::uint32_t* pixels, int stride, int x, int y, int w, int h) override {
    DisplayWindow::Present(pixels, stride, x, y, w, h);
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, spec_.width), y1 = std::min(y + h, spec_.height);
    if (x1 <= x0 || y1 <= y0) return;
    // The image points into the caller's rows; XPutImage copies before returning.
    XImage image;
    if (!x11::InitBgrxImage(image,
                            reinterpret_cast<char*>(const_cast<std::uint32_t*>(
                                pixels + static_cast<std::ptrdiff_t>(y0 - y) * stride + (x0 - x))),
                            x1 - x0, y1 - y0, stride * 4, 24))
      return;
    std::lock_guard lock(x_mu_);
    XPutImage(display_, window_, gc_, &image, 0, 0, x0, y0, static_cast<unsigned>(image.width),
              static_cast<unsigned>(image.height));
    XFlush(display_);
  }

 protected:
  void ApplyCursor(bool shown) override {
    std::lock_guard lock(x_mu_);
    if (shown)
      XUndefineCursor(display_, window_);
    else
      XDefineCursor(display_, window_, blank_cursor_);
    XFlush(display_);
  }

 private:
  void ReadEvents() {
    x11::ReadEvents(display_, x_mu_, wake_[0], [this](XEvent& ev) { Translate(ev); });
  }

  void Translate(XEvent& ev) {
    if (auto pointer = x11::PointerEventMessage(ev, 0, 0)) {
      Deliver(std::move(*pointer));
      return;
    }
    switch (ev.type) {
      case KeyPress: {
        char text[8] = {};
        KeySym sym = 0;
        int n;
        {
          std::lock_guard lock(x_mu_);
          n = XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        }
        if (const int vk = VirtualKey(sym)) {
          Deliver(KeyMessage(kWmKeyDown, vk));
        } else if (n == 1) {
          Deliver(KeyMessage(kWmChar, static_cast<unsigned char>(text[0])));
        }
        break;
      }
      case Expose:
        if (ev.xexpose.count == 0) {
          WindowMessage m;
          m.message = kWmPaint;
          Deliver(std::move(m));
        }
        break;
      case ClientMessage:
        if (static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete_) {
          WindowMessage m;
          m.message = kWmClose;
          Deliver(std::move(m));
        }
        break;
      default:
        break;
    }
  }

  Display* display_;
  Window window_ = 0;
  GC gc_{};
  Atom wm_delete_ = 0;
  Cursor blank_cursor_ = 0;
  std::mutex x_mu_;  // one Xlib call at a time on this connection
  int wake_[2] = {-1, -1};
  Thread reader_;
};

}  // namespace

std::unique_ptr<DisplayWindow> DisplayWindow::CreateHeadless(const WindowSpec& spec,
                                                             MessageQueue* queue) {
  return std::unique_ptr<DisplayWindow>(new HeadlessWindow(spec, queue));
}

namespace {

// An X server started without "-noreset" (Xvfb's default) resets when its last connection
// closes, and a connection opened during the reset is closed at once. So the connection that
// GetScreenSize opens is kept for the next window rather than closed (the shell asks for the size
// just before it opens its window), and opening is tried again while a reset may last.
constexpr std::int64_t kOpenRetryMs = 3000;
constexpr std::int64_t kOpenPauseMs = 50;

std::mutex kept_mu;
Display* kept_display = nullptr;  // guarded by kept_mu
std::string kept_name;            // guarded by kept_mu

// Whether the server closed the connection (it ended since); Xlib would end the process on the
// first call that notices.
bool ConnectionLost(Display* display) {
  pollfd p{ConnectionNumber(display), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  char byte;
  return ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

Display* OpenDisplay(const char* name) {
  {
    std::lock_guard lock(kept_mu);
    if (kept_display != nullptr && kept_name == name) {
      Display* display = kept_display;
      kept_display = nullptr;
      // A lost one is left as it is: closing it would end the process.
      if (!ConnectionLost(display)) return display;
    }
  }
  const std::int64_t deadline = MonotonicMs() + kOpenRetryMs;
  for (;;) {
    if (Display* display = XOpenDisplay(name)) return display;
    if (MonotonicMs() >= deadline) return nullptr;
    SleepMs(kOpenPauseMs);
  }
}

void KeepDisplay(Display* display, const char* name) {
  Display* replaced = nullptr;
  {
    std::lock_guard lock(kept_mu);
    replaced = kept_display;
    kept_display = display;
    kept_name = name;
  }
  if (replaced != nullptr && !ConnectionLost(replaced)) XCloseDisplay(replaced);
}

}  // namespace

// The connection opened here is kept for the next window's (see above).
ScreenSize GetScreenSize() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return kHeadlessScreen;
  Display* display = OpenDisplay(name);
  if (display == nullptr) {
    std::fprintf(stderr, "The screen is taken as %dx%d: the display does not answer (DISPLAY=%s)\n",
                 kHeadlessScreen.width, kHeadlessScreen.height, name);
    return kHeadlessScreen;
  }
  const int screen = DefaultScreen(display);
  const ScreenSize size{DisplayWidth(display, screen), DisplayHeight(display, screen)};
  KeepDisplay(display, name);
  return size;
}

std::unique_ptr<DisplayWindow> DisplayWindow::Create(const WindowSpec& spec, MessageQueue* queue) {
  const char* name = std::getenv("DISPLAY");
  if (name != nullptr && *name != '\0') {
    Display* display = OpenDisplay(name);
    const char* refused = "the display does not answer";
    if (display != nullptr) {
      auto window = std::make_unique<X11Window>(spec, queue, display);
      refused = window->Open();
      if (refused == nullptr) return window;
    }
    std::fprintf(stderr, "The window \"%s\" runs headless: %s (DISPLAY=%s)\n", spec.title.c_str(),
                 refused, name);
  }
  return CreateHeadless(spec, queue);
}

}  // namespace platform

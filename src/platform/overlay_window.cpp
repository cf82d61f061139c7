#include "platform/overlay_window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/display_window.h"

// Last: Xlib's macros would otherwise reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "platform/x11_window_parts.h"

namespace platform {
namespace {

class X11Overlay final : public OverlayWindow {
 public:
  X11Overlay(Display* display, Window over, int x, int y, int w, int h, int alpha,
             MessageQueue* queue, Keying keying)
      : display_(display),
        over_(over),
        x_(x),
        y_(y),
        w_(w),
        h_(h),
        alpha_(alpha),
        queue_(queue),
        keying_(keying) {}

  ~X11Overlay() override {
    if (thread_.joinable()) {
      const char byte = 1;
      (void)!write(wake_[1], &byte, 1);
      thread_.join();
    }
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    if (window_ != 0) {
      XFreeGC(display_, gc_);
      XDestroyWindow(display_, window_);
      if (colormap_ != 0) XFreeColormap(display_, colormap_);
    }
    XCloseDisplay(display_);
  }

  bool Open() {
    const int screen = DefaultScreen(display_);
    XVisualInfo info{};
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    unsigned long mask = CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask;
    Visual* visual = DefaultVisual(display_, screen);
    int depth = DefaultDepth(display_, screen);
    if (keying_ == Keying::kAlphaWhereOffered &&
        XMatchVisualInfo(display_, screen, 32, TrueColor, &info) != 0 &&
        info.visual->red_mask == 0xFF0000 && info.visual->blue_mask == 0xFF) {
      argb_ = true;
      visual = info.visual;
      depth = 32;
      colormap_ = XCreateColormap(display_, RootWindow(display_, screen), visual, AllocNone);
      attrs.colormap = colormap_;
      mask |= CWColormap;
    } else if (depth != 24 || visual->red_mask != 0xFF0000 || visual->blue_mask != 0xFF) {
      return false;
    }
    int sx = 0, sy = 0;
    Origin(&sx, &sy);
    window_ = XCreateWindow(display_, RootWindow(display_, screen), sx + x_, sy + y_,
                            static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0, depth,
                            InputOutput, visual, mask, &attrs);
    if (window_ == 0) return false;
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XMapRaised(display_, window_);
    XFlush(display_);
    if (pipe(wake_) != 0) return false;
    thread_ = std::thread([this] { ReadEvents(); });
    return true;
  }

  void Present(const std::uint32_t* pixels, int stride) override {
    std::lock_guard lock(mu_);
    const int a = alpha_.load();
    buffer_.resize(static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_));
    std::vector<char> shape;
    const int shape_stride = (w_ + 7) / 8;
    if (!argb_)
      shape.assign(static_cast<std::size_t>(shape_stride) * static_cast<std::size_t>(h_), 0);
    for (int y = 0; y < h_; ++y) {
      const std::uint32_t* src = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      std::uint32_t* dst = buffer_.data() + static_cast<std::ptrdiff_t>(y) * w_;
      for (int x = 0; x < w_; ++x) {
        const std::uint32_t rgb = src[x] & 0xFFFFFFu;
        if (argb_) {
          // Premultiplied, as the compositor blends it; the key colour is fully transparent.
          std::uint32_t out = 0;
          if (rgb != 0) {
            out = static_cast<std::uint32_t>(a) << 24;
            for (int shift = 0; shift < 24; shift += 8)
              out |= (((rgb >> shift) & 0xFF) * static_cast<std::uint32_t>(a) / 255) << shift;
          }
          dst[x] = out;
        } else {
          dst[x] = rgb;
          if (rgb != 0)
            shape[static_cast<std::size_t>(y * shape_stride + x / 8)] |=
                static_cast<char>(1 << (x % 8));
        }
      }
    }
    XImage image;
    if (!x11::InitBgrxImage(image, reinterpret_cast<char*>(buffer_.data()), w_, h_, w_ * 4,
                            argb_ ? 32 : 24))
      return;
    std::lock_guard xlock(x_mu_);
    if (!argb_) {
      Pixmap bits = XCreateBitmapFromData(display_, window_, shape.data(),
                                          static_cast<unsigned>(w_), static_cast<unsigned>(h_));
      XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, bits, ShapeSet);
      XFreePixmap(display_, bits);
    }
    XPutImage(display_, window_, gc_, &image, 0, 0, 0, 0, static_cast<unsigned>(w_),
              static_cast<unsigned>(h_));
    XFlush(display_);
  }

  void Move(int x, int y) override {
    std::lock_guard lock(mu_);
    x_ = x;
    y_ = y;
    int sx = 0, sy = 0;
    Origin(&sx, &sy);
    std::lock_guard xlock(x_mu_);
    XMoveWindow(display_, window_, sx + x, sy + y);
    XFlush(display_);
  }

  void Resize(int w, int h) override {
    std::lock_guard lock(mu_);
    w_ = std::max(w, 1);
    h_ = std::max(h, 1);
    std::lock_guard xlock(x_mu_);
    XResizeWindow(display_, window_, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
    XFlush(display_);
  }

  void SetAlpha(int alpha) override { alpha_.store(std::clamp(alpha, 0, 255)); }
  unsigned long NativeId() const override { return window_; }
  bool HasAlpha() const override { return argb_; }

 private:
  // Where the window we lie over starts on the root window.
  void Origin(int* sx, int* sy) {
    std::lock_guard xlock(x_mu_);
    Window child = 0;
    if (over_ == 0 || XTranslateCoordinates(display_, over_, DefaultRootWindow(display_), 0, 0, sx,
                                            sy, &child) == 0) {
      *sx = *sy = 0;
    }
  }

  void ReadEvents() {
    x11::ReadEvents(display_, x_mu_, wake_[0], [this](const XEvent& ev) {
      if (queue_ == nullptr) return;
      int ox = 0, oy = 0;
      {
        std::lock_guard lock(mu_);
        ox = x_;
        oy = y_;
      }
      if (auto msg = x11::PointerEventMessage(ev, ox, oy)) (void)queue_->Post(std::move(*msg));
    });
  }

  Display* display_;
  Window over_;
  std::mutex mu_;    // geometry and the pixel buffer
  std::mutex x_mu_;  // the display connection
  int x_, y_, w_, h_;
  std::atomic<int> alpha_;
  MessageQueue* queue_;
  const Keying keying_;
  bool argb_ = false;
  Window window_ = 0;
  Colormap colormap_ = 0;
  GC gc_{};
  std::vector<std::uint32_t> buffer_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<OverlayWindow> OverlayWindow::Create(unsigned long over, int x, int y, int w, int h,
                                                     int alpha, MessageQueue* queue,
                                                     Keying keying) {
  // A connection of its own, used under the overlay's lock only.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  auto overlay = std::make_unique<X11Overlay>(display, over, x, y, std::max(w, 1), std::max(h, 1),
                                              std::clamp(alpha, 0, 255), queue, keying);
  if (!overlay->Open()) return nullptr;
  return overlay;
}

}  // namespace platform

#pragma once
// What the panel's X window and the overlays above it share: the image that hands our BGRX
// pixels to XPutImage, the left-button pointer messages, and the loop reading a connection's
// events until woken. Include after <X11/Xlib.h>.

#include <poll.h>

#include <mutex>
#include <optional>

#include "platform/display_window.h"

namespace platform::x11 {

// An image over `data` (32-bit pixels, blue in the lowest byte) for XPutImage, which copies
// before returning; false when Xlib refuses the layout.
inline bool InitBgrxImage(XImage& image, char* data, int width, int height, int bytes_per_line,
                          int depth) {
  image = XImage{};
  image.width = width;
  image.height = height;
  image.format = ZPixmap;
  image.data = data;
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  image.depth = depth;
  image.bytes_per_line = bytes_per_line;
  image.bits_per_pixel = 32;
  image.red_mask = 0xFF0000;
  image.green_mask = 0xFF00;
  image.blue_mask = 0xFF;
  return XInitImage(&image) != 0;
}

// The message of a left-button press or release or a pointer motion, at the event's point moved
// by (dx, dy); nothing for other events.
inline std::optional<WindowMessage> PointerEventMessage(const XEvent& ev, int dx, int dy) {
  if (ev.type == ButtonPress && ev.xbutton.button == Button1) {
    return PointerMessage(kWmLButtonDown, ev.xbutton.x + dx, ev.xbutton.y + dy,
                          kMkLButton | ((ev.xbutton.state & ControlMask) ? kMkControl : 0));
  }
  if (ev.type == ButtonRelease && ev.xbutton.button == Button1)
    return PointerMessage(kWmLButtonUp, ev.xbutton.x + dx, ev.xbutton.y + dy, 0);
  if (ev.type == MotionNotify) {
    return PointerMessage(kWmMouseMove, ev.xmotion.x + dx, ev.xmotion.y + dy,
                          (ev.xmotion.state & Button1Mask) ? kMkLButton : 0);
  }
  return std::nullopt;
}

// Hands each event of the connection to `handle` (outside the connection's lock) until
// `wake_fd` becomes readable.
template <typename Handle>
void ReadEvents(Display* display, std::mutex& x_mu, int wake_fd, Handle&& handle) {
  const int fd = ConnectionNumber(display);
  while (true) {
    while (true) {
      XEvent ev;
      {
        std::lock_guard lock(x_mu);
        if (XPending(display) == 0) break;
        XNextEvent(display, &ev);
      }
      handle(ev);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    if (fds[1].revents != 0) return;
  }
}

}  // namespace platform::x11

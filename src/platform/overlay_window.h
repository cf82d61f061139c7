#pragma once
// A topmost, borderless, translucent window over the panel's window: what a layered window with
// a colour key and a constant alpha is on the original system. On X11 it is an override-redirect
// window; with a 32-bit ARGB visual each pixel carries the alpha (the key colour fully
// transparent), else the key colour is cut away by a shape mask and the rest is opaque.
// Left-button input on it is posted to the queue in the coordinates of the window it lies over.
//
// Threads: Present, Move and the destructor on the owner's thread; an event thread of its own
// reads its input.

#include <cstdint>
#include <memory>

#include "platform/window_messages.h"

namespace platform {

class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;

  // How the key colour is cut away: by the alpha of an ARGB visual where the server offers one
  // (else the shape mask), or always by the shape mask.
  enum class Keying { kAlphaWhereOffered, kShapeMask };

  // An overlay at (x, y) of the X window `over` (its coordinates), w x h pixels; null when
  // there is no X display or the window cannot be made.
  static std::unique_ptr<OverlayWindow> Create(unsigned long over, int x, int y, int w, int h,
                                               int alpha, MessageQueue* queue,
                                               Keying keying = Keying::kAlphaWhereOffered);

  // Shows the pixels (BGRX, w x h of the window, stride pixels per row); pure black (the key)
  // is transparent.
  virtual void Present(const std::uint32_t* pixels, int stride) = 0;
  virtual void Move(int x, int y) = 0;
  virtual void Resize(int w, int h) = 0;
  virtual void SetAlpha(int alpha) = 0;
  virtual unsigned long NativeId() const = 0;
  // True with a 32-bit ARGB visual, false with a shape mask.
  virtual bool HasAlpha() const = 0;
};

}  // namespace platform

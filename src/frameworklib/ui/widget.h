#pragma once
// The part of a widget that windows use for pointer input, blinking and repaints. The widgets'
// own drawing and input rules build on it.

#include <atomic>

class QELwidget {
 public:
  virtual ~QELwidget() = default;

  int id = 0;
  // Rectangle in the window's client pixels.
  int left = 0, top = 0, width = 0, height = 0;
  bool visible = true;
  // A widget inside this one that takes the pointer first (a scroll bar of a list), or null.
  QELwidget* child = nullptr;

  // The press that the window handed this widget (key flags, client pixels).
  virtual void OnPointerDown(int /*flags*/, int /*x*/, int /*y*/) {}
  virtual void OnPointerMove(int /*flags*/, int /*x*/, int /*y*/) {}
  // The press action (repeated by auto-repeat and long press) and the release.
  virtual void Press() {}
  virtual void Release() {}
  // Highlight 0 (none), 1 or 2 (the two phases of a blinking running command).
  virtual void SetHighlight(int level) { highlight_.store(level, std::memory_order_relaxed); }
  int highlight() const { return highlight_.load(std::memory_order_relaxed); }
  // Draws the widget into its window's compose surface and presents its rectangle; called with
  // the window's drawing mutex held.
  virtual void Paint() {}

 private:
  std::atomic<int> highlight_{0};  // set by the worker, read by the blink timer
};

#pragma once
// The part of a page that command dispatch uses: a shown page is offered every command first.

class QELpage {
 public:
  virtual ~QELpage() = default;
  // True when the page took the command. async: called on the window's worker thread.
  virtual bool OnCommand(int /*id*/, bool /*async*/) { return false; }
};

#pragma once
// The on-screen keyboard: the modal window with which the operator edits one parameter on the
// touch screen (numeric keypad, text keyboard with shift and caps lock, or the parameter's own
// keypad page inside it). Every key hands the text to the parameter, which tells whether it is
// a valid value; Enter commits and logs the change, Esc restores the value it had.

#include <string>
#include <vector>

#include "frameworklib/ui/popups.h"

class QELkeyboard : public QELpopupWnd {
 public:
  static constexpr int kEnter = 10000, kEsc = 10001, kDefault = 10002, kBackspace = 10003,
                       kClear = 10005, kCapsLock = 10006, kShift1 = 10007, kShift2 = 10008,
                       kCharBase = 10009, kTitle = 4999;
  static constexpr std::size_t kMaxText = 99;
  static constexpr int kFramedMinWidth = 1025;

  QELkeyboard(const char* title, QELparm* parameter, int password);
  ~QELkeyboard() override;

  void OnChar(int key);
  // Characters of a physical keyboard, then the window's pointer input.
  bool HandleMessage(platform::WindowMessage& msg) override;
  bool IsValueValid() const { return valid_ != 0; }
  void SetValue(int value);
  void DrawValue();

  const std::string& text() const { return text_; }
  const std::string& title() const { return title_; }
  bool shift() const { return shift_; }
  bool caps_lock() const { return caps_; }
  bool numeric() const { return numeric_; }
  // The value field as drawn last (bullets in password mode).
  const std::string& shown_value() const { return shown_value_; }
  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0, cell_w = 0, cell_h = 0, columns = 0, rows = 0, grid_x = 0,
        grid_y = 0;
  };
  const Geometry& geometry() const { return g_; }
  // The key of a command id (null when none).
  QELwidget* Key(int id);

 protected:
  void ExecuteCommand(int id, int param, bool async) override;
  void OnPress(bool free, int x, int y) override;
  void OnRelease(bool free, int x, int y) override;
  void OnTimer(int id) override;

 private:
  void UpdateKeySets();
  void Check();
  void ValueField(int* x, int* y, int* a) const;
  bool Enter();

  QELparm* parm_;
  std::string title_;
  int password_;
  bool shift_ = false, caps_ = false, shift_used_ = false;
  bool numeric_ = true;
  std::string text_;
  std::string log_prefix_;
  int valid_ = 2;
  Geometry g_;
  QELpage* keypad_ = nullptr;
  QELwnd* keypad_previous_ = nullptr;
  std::vector<std::pair<QELwidget*, QELwidget*>> pairs_;  // unshifted, shifted
  std::string shown_value_;
};

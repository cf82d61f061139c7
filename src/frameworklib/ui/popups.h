#pragma once
// The modal pop-up windows over the main panel: message boxes, option lists and floating pages
// (the on-screen keyboard is built the same way, keyboard.h). Each covers the whole screen,
// starts from the panel's current picture, runs its own modal loop on the user-interface
// thread (QELpanel::RunModal) and returns a result; closing it repaints the panel.

#include <string>
#include <vector>

#include "frameworklib/ui/qelwnd.h"

class QELpage;
class QELparm;
class QELwidget;

// A pop-up: the common part of every modal window over the panel.
class QELpopupWnd : public QELwnd {
 public:
  QELpopupWnd() = default;
  // Removes the window from the stack and repaints the panel.
  ~QELpopupWnd() override;

  // Creates the window over the panel's screen (on top of the window stack) and lets the press
  // that opened it end in the window below; false without a panel or screen.
  bool Open();
  // The modal loop; the result of EndModal.
  int Run();

 protected:
  void ExecuteCommand(int id, int param, bool async) override;
};

enum QELmsgboxKind { kMsgboxConfirm = 0, kMsgboxError = 1, kMsgboxInfo = 2 };

class QELmsgbox : public QELpopupWnd {
 public:
  static constexpr int kFirstButtonId = 10000;
  static constexpr int kMaxButtons = 10;
  static constexpr std::size_t kMaxMessage = 255;
  static constexpr int kMaxLines = 6;
  // The frame the message is laid out in (the frame images are nine-sliced to it).
  static constexpr int kFrameWidth = 760, kFrameHeight = 350;

  QELmsgbox(int kind, const char* message, const char* footnote, const char** buttons,
            const char** icons);

  struct Box {
    int x = 0, y = 0, w = 0, h = 0, cell_w = 0, cell_h = 0, rows = 0;
  };
  const Box& box() const { return box_; }
  const std::vector<std::wstring>& lines() const { return lines_; }
  // Wraps text into lines no wider than width in dc's font: a blank becomes the break of a line
  // that grew too wide; a line break or "|" ends a line; a word wider than width stays whole.
  static std::vector<std::wstring> Wrap(QELdc& dc, const std::wstring& text, int width);
  // A line no wider than width: as it is, or cut at a blank (at a character for a single word)
  // and ended with an ellipsis.
  static std::wstring FitLine(QELdc& dc, std::wstring line, int width);

 protected:
  void ExecuteCommand(int id, int param, bool async) override;

 private:
  Box box_;
  std::vector<std::wstring> lines_;
};

class QELpopup : public QELpopupWnd {
 public:
  static constexpr int kTitleHeight = 25;
  static constexpr int kStripWidth = 40;
  static constexpr std::size_t kMaxTitle = 99;

  QELpopup(const QELwidget& anchor, const char* title, const std::vector<std::string>& options,
           QELparm* parameter, int row_height);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  int pages() const { return pages_; }
  bool paged() const { return paged_; }
  int first_shown() const { return first_; }
  const ui::Rect& list_rect() const { return list_; }
  const ui::Rect& title_rect() const { return title_rect_; }
  const std::wstring& title() const { return title_; }
  const std::vector<std::wstring>& options() const { return options_; }
  int row_height() const { return row_height_; }
  int column_width() const { return column_width_; }

 protected:
  void OnPress(bool free, int x, int y) override;
  void OnDoublePress(bool free, int x, int y) override { OnPress(free, x, y); }

 private:
  void PaintList();

  QELparm* parm_;
  std::wstring title_;
  std::vector<std::wstring> options_;
  int row_height_, rows_ = 1, columns_ = 1, pages_ = 1, first_ = 0, column_width_ = 0;
  bool paged_ = false;
  ui::Rect title_rect_{}, list_{};
};

class QELfloatpage : public QELpopupWnd {
 public:
  static constexpr int kEdge = 16;
  QELfloatpage(QELpage* page, int x, int y, int w, int h);
  ~QELfloatpage() override;
  const ui::Rect& rect() const { return rect_; }

 protected:
  void OnPress(bool free, int x, int y) override;
  void OnTimer(int id) override;

 private:
  QELpage* page_;
  QELwnd* previous_window_;
  ui::Rect rect_;
};

// Widened text through the application's translation (plain widening without one).
std::wstring TranslateText(const std::string& text);

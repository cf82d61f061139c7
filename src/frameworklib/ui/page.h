#pragma once
// A page: one screen of the panel. It declares its controls (Build), draws its background
// (Paint), refreshes its values (Update) and answers the commands of its controls (OnCommand).
// Pages register under their name when the program starts and live for the whole program.
// Showing a page binds each control to the widget of the same id, so a control id is the
// widget index, the ID of the parameter it shows and the command it dispatches.
//
// Threads: built, shown, updated and painted on the user-interface thread; OnCommand also on
// the window's worker with async = true.

#include <cstdarg>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "frameworklib/ui/layout_file.h"

class QELwnd;
class QELwidget;

// One control record. The description tables given at compile time use QELcontrolDesc.
struct QELcontrol {
  std::int16_t id = 0;
  std::int32_t style = 0;
  double x = 0, y = 0, w = 0, h = 0;
  std::string image;
  std::string id_name;
  std::string caption;
  class QELpage* parent = nullptr;
};

// A record of a description table: repeat controls step by (dx, dy); repeat 0 yields nothing.
// A group record (style -1) nests a table at its own x and y and selects its id. A table ends
// with a record whose caption is null.
struct QELcontrolDesc {
  std::int16_t id = 0;
  std::uint8_t repeat = 1;
  std::int32_t style = 0;
  double dx = 0, dy = 0;
  double x = 0, y = 0, w = 0, h = 0;
  const char* image = nullptr;
  const char* id_name = nullptr;
  const char* caption = nullptr;
  const QELcontrolDesc* nested = nullptr;  // group records
};

class QELpage {
 public:
  static constexpr int kMaxPages = 63;
  static constexpr std::size_t kMaxName = 63;
  static constexpr int kMaxCaptions = 15;
  static constexpr int kMaxControlId = 2047;

  QELpage() = default;
  explicit QELpage(const char* name) { Register(this, name); }
  virtual ~QELpage() = default;
  QELpage(const QELpage&) = delete;
  QELpage& operator=(const QELpage&) = delete;

  // False (logged) when the list is full or the name is empty or too long.
  static bool Register(QELpage* page, const char* name);
  // Exact, case-sensitive; the first registered match; null when none.
  static QELpage* Find(const char* name);
  // Every registered page's layout file of the skin.
  static void LoadLayoutFiles(const std::string& skin_folder);
  // Forgets every registration (tests build their own pages).
  static void ClearRegistry();

  virtual void CreateWidgets();
  // The background: the base lays the skin's background into the window.
  virtual void Paint(QELwnd* window);
  virtual void OnEnter() {}
  virtual void OnLeave() {}
  virtual void Update(bool /*tick*/) {}
  // True when the page took the command. async: called on the window's worker thread.
  virtual bool OnCommand(int id, bool async) { return OnControl(id, async); }
  virtual bool OnControl(int /*id*/, bool /*async*/) { return false; }
  virtual void Build(QELpage* /*target*/) {}

  void ClearControls();
  // count controls stepping by (dx, dy), ids id .. id + count - 1; with count >= 2 and a
  // caption, the varargs are further captions ended by null (15 in all at most; control i takes
  // caption i, else the first). Returns the control count.
  int AddControls(int count, double dx, double dy, double x, double y, double w, double h,
                  const char* image, int style, short id, const char* id_name, const char* caption,
                  ...);
  // The same, for captions built at run time (always copied here).
  int AddControlsCopy(int count, double dx, double dy, double x, double y, double w, double h,
                      const char* image, int style, short id, const char* id_name,
                      const char* caption, ...);
  // Appends the named page's controls (it becomes a shown page); null when not registered.
  QELpage* IncludePage(const char* name, int selected_id);
  QELwidget* GetWidget(int id);
  // Expands a description table into the control array (used by CreateWidgets).
  void SetDescriptionTable(const QELcontrolDesc* table) { description_ = table; }
  void AddControlTable(const QELcontrolDesc* table);

  // Shows the page in the window: the whole sequence of leaving the shown pages, building,
  // binding the controls to widgets (table: the panel's 2048 widgets, or null for widgets the
  // window owns) and painting. blink: filled with the ids of blinking controls (may be null).
  static void ShowIn(QELwnd& window, QELpage* page, QELwidget* table, std::set<int>* blink);
  // Binds the records to widgets (group frames are not widgets).
  static void BuildWidgets(QELwnd& window, QELwidget* table, std::vector<QELcontrol>& controls,
                           int selected_id, bool visible);

  // Layout overrides. The file is "<skin folder>/Layout/<page name>.pld"; a missing file means
  // no overrides. Bad lines are skipped and logged.
  void LoadLayoutFile(const std::string& skin_folder);
  bool SaveLayoutFile(const std::string& skin_folder) const;
  void ApplyLayout(std::vector<QELcontrol>& controls);
  void SetOverride(int id, const std::string& id_name, int x, int y, int w, int h,
                   std::uint32_t style);
  void RemoveOverride(int id);
  const std::vector<QELlayoutOverride>& overrides() const { return overrides_; }

  const std::string& name() const { return name_; }
  const std::vector<QELcontrol>& controls() const { return controls_; }
  int selected_id() const { return selected_id_; }
  QELwnd* window() const { return window_; }
  // The window the page is shown in (a floating window or keyboard takes it for a while).
  void SetWindow(QELwnd* window) { window_ = window; }
  double extent_x() const { return extent_x_; }
  double extent_y() const { return extent_y_; }
  double floating_w = 0, floating_h = 0;

 private:
  int Add(bool copy, int count, double dx, double dy, double x, double y, double w, double h,
          const char* image, int style, short id, const char* id_name, const char* caption,
          va_list* more);
  void Expand(const QELcontrolDesc* table, double off_x, double off_y);

  const QELcontrolDesc* description_ = nullptr;
  std::vector<QELcontrol> controls_;
  bool built_from_table_ = false;
  std::string name_;
  int selected_id_ = 0;
  double extent_x_ = 0, extent_y_ = 0;
  QELwnd* window_ = nullptr;
  QELpage* include_parent_ = nullptr;
  std::vector<QELlayoutOverride> overrides_;
};

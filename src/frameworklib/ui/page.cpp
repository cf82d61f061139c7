/*
 * Keeps the registry of pages and turns a page's control records into live widgets in a window.
 * ShowIn drives the work: it leaves the shown pages, fills controls_ through Build and the
 * description table, applies layout overrides, paints the background and binds the records in
 * BuildWidgets. An included page appends its records to the including page's array but still gets
 * its own hooks and overrides as a shown page. The registry has its own mutex, while showing runs
 * under the window's rebuild mutex.
 */
#include "frameworklib/ui/page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/widget.h"
#include "platform/files.h"

namespace {

// A function-local static is built on first call, so a page constructed during static
// initialisation can register whatever order the source files are initialised in.
std::mutex& ListMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<QELpage*>& PageList() {
  static std::vector<QELpage*> pages;
  return pages;
}

// Names the repeats of a control: "START" and 2 give "START+2". A null name counts as empty, and
// the result is cut at 95 characters.
std::string Numbered(const char* id_name, int i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s+%d", id_name != nullptr ? id_name : "", i);
  return buf;
}

// The registry answers an unknown id with its dummy parameter, recognised here by address. Turning
// it into null leaves the widget without a parameter.
QELparm* BoundParameter(int id) {
  ParmRegistry& registry = ParmRegistry::Current();
  QELparm& p = registry.ById(id);
  return &p == &registry.Dummy() ? nullptr : &p;
}

// A group frame drawn into the window's background: the frame image with a gap in its top line
// where the caption sits. The gap is cut out for the frame image only, so the caption and later
// background drawing are whole.
void DrawGroupFrame(QELwnd& window, const QELcontrol& c) {
  const std::uint32_t style = static_cast<std::uint32_t>(c.style);
  int x = 0, y = 0, w = 0, h = 0;
  window.CellToPixel(c.x, c.y, &x, &y);
  window.SizeToPixel(c.w, c.h, &w, &h);
  window.SetContinue(x, y);
  QELpanel* panel = MainPanel();
  const ui::FrameworkImages* images = panel != nullptr ? &panel->skin().images() : nullptr;
  int colour = -1;
  std::wstring caption;
  if (const QELapp* app = GetApp()) {
    caption = app->Translate(c.caption, &colour);
  } else {
    // Without an application object there is no translation, so the caption is widened char by
    // char and the colour stays -1.
    caption.assign(c.caption.begin(), c.caption.end());
  }
  std::lock_guard lock(window.drawing_mutex());
  QELdc& dc = window.background();
  const bool led = (style & UI_LED_ROUND) != 0;
  const int d = led ? 12 : 0;
  if (led && images != nullptr) {
    // The low three style bits choose the lamp; 6 and 7 fall back to image 5, which keeps the
    // index within the images used here.
    dc.DrawBitmap(x, y - 16, images->led_small[std::min<int>(style & 7, 5)].get(), 255);
  }
  TextSize size{};
  if (!caption.empty()) {
    dc.SelectFont(static_cast<int>(style));
    size = dc.GetTextSize(caption.c_str(), -1);
    // With x = 100 and a caption 60 wide the gap runs from 110 to 180, or from 98 when a lamp
    // moves its left edge by 12. Both end at the right edge of the caption rectangle below.
    dc.SetClip(x - d + 10, y - size.cy / 2 - 10, d + size.cx + 10, size.cy, RGN_DIFF);
  }
  if (images != nullptr) {
    const ui::Bitmap* frame =
        images->rect[(style & UI_ALTERNATE_SKIN) != 0 ? 1 : 0][(style & UI_FILLED) != 0 ? 1 : 0]
            .get();
    dc.DrawImage(x - 13, y - 13, w + 26, h + 24, frame, 255);
  }
  dc.SetClip(0, 0, 0, 0, RGN_COPY);
  if (!caption.empty()) {
    // A negative colour means that the translation set none, and the text is then drawn with
    // colour 0.
    dc.SetTextColor(colour >= 0 ? static_cast<std::uint32_t>(colour) : 0);
    ui::Rect r{x + 10, y - size.cy / 2 - 10, x + 20 + size.cx, y + size.cy / 2 - 10};
    dc.DrawText(caption.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
}

}  // namespace

// The list stores the bare pointer and the destructor does not take it out, so a page must outlive
// its registration. Names are not checked for duplicates: a second page of the same name is
// listed, but Find keeps returning the first.
bool QELpage::Register(QELpage* page, const char* name) {
  if (page == nullptr || name == nullptr || *name == '\0' || std::strlen(name) > kMaxName) {
    LogPrint(GetLog(), 0, "Page name refused: %.63s", name != nullptr ? name : "(null)");
    return false;
  }
  std::lock_guard lock(ListMutex());
  if (PageList().size() >= static_cast<std::size_t>(kMaxPages)) {
    LogPrint(GetLog(), 0, "Page %s not registered: %d pages at most", name, kMaxPages);
    return false;
  }
  page->name_ = name;
  page->window_ = nullptr;
  page->include_parent_ = nullptr;
  page->extent_x_ = page->extent_y_ = 0;
  PageList().push_back(page);
  return true;
}

QELpage* QELpage::Find(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard lock(ListMutex());
  for (QELpage* p : PageList()) {
    if (p->name_ == name) return p;
  }
  return nullptr;
}

void QELpage::LoadLayoutFiles(const std::string& skin_folder) {
  std::vector<QELpage*> pages;
  {
    std::lock_guard lock(ListMutex());
    // Copying the list lets the files be read without holding the mutex, so Find and Register do
    // not wait for the disk.
    pages = PageList();
  }
  for (QELpage* p : pages) p->LoadLayoutFile(skin_folder);
}

void QELpage::ClearRegistry() {
  std::lock_guard lock(ListMutex());
  PageList().clear();
}

// Resetting built_from_table_ is what lets CreateWidgets expand the table again. The selected id
// is left alone; ShowIn resets it separately.
void QELpage::ClearControls() {
  controls_.clear();
  built_from_table_ = false;
  extent_x_ = extent_y_ = 0;
}

// Shared body of AddControls and AddControlsCopy. Three controls from id 10 with captions "A" and
// "B" get ids 10, 11, 12 and captions A, B, A. The result is the size of the whole array, not the
// number added by this call.
int QELpage::Add(bool copy, int count, double dx, double dy, double x, double y, double w, double h,
                 const char* image, int style, short id, const char* id_name, const char* caption,
                 va_list* more) {
  std::vector<const char*> captions{caption};
  // The variable arguments are read only under these conditions, so a single control needs no
  // closing null. With two or more controls and a caption the null is required, because nothing
  // else ends the loop.
  if (count >= 2 && caption != nullptr && more != nullptr) {
    while (const char* next = va_arg(*more, const char*)) {
      if (static_cast<int>(captions.size()) == kMaxCaptions) {
        LogPrint(GetLog(), 0, "Page %s, %s: more than %d captions, the rest ignored", name_.c_str(),
                 id_name != nullptr ? id_name : "", kMaxCaptions);
        break;
      }
      captions.push_back(next);
    }
  }
  (void)copy;  // every record owns its texts here
  // While IncludePage runs, records added to this page are marked as belonging to the included
  // page.
  QELpage* parent = include_parent_ != nullptr ? include_parent_ : this;
  for (int i = 0; i < count; ++i) {
    // The sum is made in int and checked before it is narrowed. Starting at 2046 with a count of
    // 3, ids 2046 and 2047 are added and 2048 is logged and skipped.
    const int control_id = id + i;
    if (control_id < 0 || control_id > kMaxControlId) {
      LogPrint(GetLog(), 0, "Page %s: control id %d out of range", name_.c_str(), control_id);
      continue;
    }
    QELcontrol c;
    c.id = static_cast<std::int16_t>(control_id);
    c.style = style;
    c.x = x + i * dx;
    c.y = y + i * dy;
    c.w = w;
    c.h = h;
    c.image = image != nullptr ? image : "";
    c.id_name = i == 0 ? (id_name != nullptr ? id_name : "") : Numbered(id_name, i);
    const char* text = i < static_cast<int>(captions.size()) ? captions[i] : captions[0];
    c.caption = text != nullptr ? text : "";
    c.parent = parent;
    extent_x_ = std::max(extent_x_, c.x + w);
    extent_y_ = std::max(extent_y_, c.y + h);
    controls_.push_back(std::move(c));
  }
  return static_cast<int>(controls_.size());
}

int QELpage::AddControls(int count, double dx, double dy, double x, double y, double w, double h,
                         const char* image, int style, short id, const char* id_name,
                         const char* caption, ...) {
  va_list more;
  va_start(more, caption);
  const int n = Add(false, count, dx, dy, x, y, w, h, image, style, id, id_name, caption, &more);
  va_end(more);
  return n;
}

int QELpage::AddControlsCopy(int count, double dx, double dy, double x, double y, double w,
                             double h, const char* image, int style, short id, const char* id_name,
                             const char* caption, ...) {
  va_list more;
  va_start(more, caption);
  const int n = Add(true, count, dx, dy, x, y, w, h, image, style, id, id_name, caption, &more);
  va_end(more);
  return n;
}

QELpage* QELpage::IncludePage(const char* name, int selected_id) {
  QELpage* page = Find(name);
  if (page == nullptr || page == this) return nullptr;
  // The page joins the shown list before it is built, so a full list refuses it while no control
  // has been added yet.
  if (window_ != nullptr && !window_->AppendShownPage(page)) {
    LogPrint(GetLog(), 0, "Page %s: too many included pages, %s left out", name_.c_str(), name);
    return nullptr;
  }
  // The included page's Build adds to this page, its controls marked as its own.
  include_parent_ = page;
  page->window_ = window_;
  page->Build(this);
  // Set after Build, so the caller's choice replaces a selection made while the included page was
  // building. BuildWidgets later sets that control to 1.
  selected_id_ = selected_id;
  include_parent_ = nullptr;
  return page;
}

QELwidget* QELpage::GetWidget(int id) {
  static QELwidget dummy;  // id 0: every setter does nothing
  return window_ != nullptr ? window_->GetWidget(id) : &dummy;
}

// Appends a table's records to controls_, recursing into groups. Reading stops at the first null
// caption, so a group record needs a non-null caption too, although the text is not used.
void QELpage::Expand(const QELcontrolDesc* table, double off_x, double off_y) {
  for (const QELcontrolDesc* r = table; r != nullptr && r->caption != nullptr; ++r) {
    if (r->style == -1) {
      selected_id_ = r->id;
      Expand(r->nested, r->x, r->y);
      continue;
    }
    std::vector<std::string> words;
    const std::string caption = r->caption;
    // Only repeated records are split: "On|Off" with repeat 2 gives two captions, while with
    // repeat 1 the bar stays in the text. Two bars in a row give an empty caption.
    if (r->repeat >= 2 && caption.find('|') != std::string::npos) {
      std::size_t start = 0;
      for (;;) {
        const std::size_t bar = caption.find('|', start);
        words.push_back(caption.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
    }
    for (int i = 0; i < r->repeat; ++i) {
      QELcontrol c;
      c.id = static_cast<std::int16_t>(r->id + i);
      c.style = r->style;
      // With x = 10, dx = 20 and an offset of 5, the third control (i = 2) lands at 55.
      c.x = r->x + i * r->dx + off_x;
      c.y = r->y + i * r->dy + off_y;
      c.w = r->w;
      c.h = r->h;
      c.image = r->image != nullptr ? r->image : "";
      c.id_name = i == 0 ? (r->id_name != nullptr ? r->id_name : "") : Numbered(r->id_name, i);
      // Controls beyond the last word get an empty caption, unlike Add, which falls back to the
      // first one.
      c.caption = words.empty() ? caption : i < static_cast<int>(words.size()) ? words[i] : "";
      c.parent = this;
      controls_.push_back(std::move(c));
    }
  }
}

// Expands the description table once per build; a second call adds nothing until ClearControls has
// run. Pages without a table rely on Build alone.
void QELpage::CreateWidgets() {
  if (description_ == nullptr || built_from_table_) return;
  Expand(description_, 0, 0);
  built_from_table_ = true;
}

// There is no guard against repetition here: each call appends the table's records again.
void QELpage::AddControlTable(const QELcontrolDesc* table) { Expand(table, 0, 0); }

void QELpage::Paint(QELwnd* window) {
  if (window == nullptr) return;
  window->SetBackground(nullptr);
  window->RestoreBackground(0, 0, 0, 0);
}

void QELpage::BuildWidgets(QELwnd& window, QELwidget* table, std::vector<QELcontrol>& controls,
                           int selected_id, bool visible) {
  QELwidget* previous = nullptr;
  bool frames = false;
  for (QELcontrol& c : controls) {
    if ((static_cast<std::uint32_t>(c.style) & UI_KIND_MASK) == UI_GROUP) {
      DrawGroupFrame(window, c);
      frames = true;
      continue;
    }
    QELwidget* widget = nullptr;
    if (table != nullptr) {
      // The id is used as an index into the 2048 widgets, so 0 and values above 2047 must not get
      // through. A skipped record leaves the link chain at the last bound widget.
      if (c.id <= 0 || c.id > kMaxControlId) {
        LogPrint(GetLog(), 0, "Control %s: id %d outside the widget table", c.id_name.c_str(),
                 c.id);
        continue;
      }
      widget = &table[c.id];
    } else {
      widget = window.NewWidget();
    }
    widget->Setup(&window, c.x, c.y, c.w, c.h, c.caption.c_str(), c.image.c_str(), c.id,
                  c.id_name.c_str(), static_cast<std::uint32_t>(c.style), BoundParameter(c.id));
    widget->visible = visible;
    widget->active = true;
    // Widgets of the table are reused from page to page, so blink state and links left by the
    // previous page are cleared here.
    widget->blink_off = false;
    widget->linked = nullptr;
    widget->child = nullptr;  // a page that nests widgets chains them again once bound
    window.AddActiveWidget(widget);
    if (selected_id != 0 && selected_id == c.id) widget->SetValue(1);
    // A linked control hangs on the widget bound just before it, so record order matters. Group
    // frames in between do not break the chain.
    if ((static_cast<std::uint32_t>(c.style) & UI_LINKED) != 0 && previous != nullptr) {
      previous->linked = widget;
    }
    previous = widget;
  }
  // The frames went into the background, so it is restored into the window once after the loop
  // rather than after each frame.
  if (frames) {
    std::lock_guard lock(window.drawing_mutex());
    window.RestoreBackground(0, 0, 0, 0);
  }
}

void QELpage::ShowIn(QELwnd& window, QELpage* page, QELwidget* table, std::set<int>* blink) {
  if (page == nullptr) return;
  std::lock_guard rebuild(window.rebuild_mutex());
  // Presenting stays off until the widgets are painted, so a half-built page does not reach the
  // screen.
  window.SetPresenting(false);
  const std::vector<QELpage*> shown = window.ShownPages();
  if (!shown.empty()) {
    for (QELpage* p : shown) p->OnLeave();
    if (table != nullptr) {
      // The front page's array also holds the records of the pages it included, so this one pass
      // deactivates their widgets too.
      for (const QELcontrol& c : shown.front()->controls_) {
        if (c.id > 0 && c.id <= kMaxControlId) table[c.id].active = false;
      }
    }
    window.ClearActiveWidgets();
    window.SetShownPages({});
  }
  // The shown list and window_ must be set before Build, because IncludePage appends to that list
  // and hands the window on.
  window.SetShownPages({page});
  page->window_ = &window;
  page->selected_id_ = 0;
  page->ClearControls();
  page->Build(page);
  page->CreateWidgets();
  if (blink != nullptr) {
    blink->clear();
    for (const QELcontrol& c : page->controls_) {
      if ((static_cast<std::uint32_t>(c.style) & UI_BLINK) != 0) blink->insert(c.id);
    }
  }
  {
    const std::vector<QELpage*> shown_now = window.ShownPages();
    // Overrides of included pages are applied as well, since their controls sit in this page's
    // array. The list is read again because Build may have added pages.
    for (QELpage* p : shown_now) p->ApplyLayout(page->controls_);
  }
  // Paint must come before BuildWidgets: it sets the background anew, and group frames drawn
  // earlier would be lost.
  page->Paint(&window);
  BuildWidgets(window, table, page->controls_, page->selected_id_, true);
  const std::vector<QELpage*> now = window.ShownPages();
  // The hooks run once the widgets are bound, so they can reach them through GetWidget. OnEnter
  // runs for the whole list before the first Update.
  for (QELpage* p : now) p->OnEnter();
  for (QELpage* p : now) p->Update(false);
  window.OnRefresh(false);
  window.PaintWidgets();
  window.SetPresenting(true);
  window.Present(0, 0, 0, 0);
}

// The window owns the widget through a unique_ptr, so the returned pointer stays valid when more
// widgets are added.
QELwidget* QELwnd::NewWidget() {
  owned_widgets_.push_back(std::make_unique<QELwidget>());
  return owned_widgets_.back().get();
}

// Creates a widget without a control record, so layout overrides do not reach it. It is still
// bound to the parameter with its id.
QELwidget* QELwnd::AddWidget(double x, double y, double w, double h, const char* caption,
                             const char* image, int id, const char* id_name, int style,
                             bool visible) {
  QELwidget* widget = NewWidget();
  widget->Setup(this, x, y, w, h, caption, image, id, id_name, static_cast<std::uint32_t>(style),
                BoundParameter(id));
  widget->visible = visible;
  widget->active = true;
  AddActiveWidget(widget);
  return widget;
}

void QELwnd::PaintWidgets() {
  std::lock_guard lock(drawing_mutex_);
  // Widgets are painted in the order they became active, so a later one covers an earlier one
  // where they overlap.
  for (QELwidget* w : active_) {
    if (w->visible) w->Paint();
  }
}

namespace {
std::string LayoutPath(const std::string& folder, const std::string& page) {
  return folder + "/Layout/" + page + ".pld";
}
}  // namespace

void QELpage::LoadLayoutFile(const std::string& skin_folder) {
  // Cleared before reading, so a skin without a file for this page does not inherit the previous
  // skin's overrides.
  overrides_.clear();
  const std::string path = LayoutPath(skin_folder, name_);
  const std::optional<std::string> text = ReadBoundedFile(path, file_limits::kLayout, true);
  if (!text) return;
  int bad = 0, uncounted = 0;
  overrides_ = ParseLayout(*text, &bad, &uncounted);
  if (bad != 0) LogPrint(GetLog(), 0, "Layout %s: %d bad lines skipped", path.c_str(), bad);
  if (uncounted != 0) {
    LogPrint(GetLog(), 0, "Layout %s: %d lines after the counted entries ignored", path.c_str(),
             uncounted);
  }
}

bool QELpage::SaveLayoutFile(const std::string& skin_folder) const {
  // A skin without layouts so far gets its folder with the first one saved.
  const std::string folder = skin_folder + "/Layout";
  // The result of creating the folder can be ignored, because the write below fails and reports it
  // if the folder is still absent.
  if (!platform::DirectoryExists(folder)) (void)platform::CreateDirectories(folder);
  return platform::WriteTextFileAtomic(LayoutPath(skin_folder, name_), FormatLayout(overrides_));
}

// An override with a non-zero id matches by id, otherwise by name. A name match stores the
// control's id in the override, so later lookups go by id. The first match ends the search, and so
// does a record with id 0.
void QELpage::ApplyLayout(std::vector<QELcontrol>& controls) {
  for (QELlayoutOverride& e : overrides_) {
    for (QELcontrol& c : controls) {
      if (c.id == 0) break;
      if (e.id != 0 ? c.id != e.id : c.id_name != e.name) continue;
      e.id = c.id;
      c.x = e.x, c.y = e.y, c.w = e.w, c.h = e.h;
      // Bits inside the mask come from the override, the others from the control. With a mask of
      // 0x0C, for instance, style 0x35 and override 0x0A would give 0x39.
      c.style = static_cast<std::int32_t>(
          (static_cast<std::uint32_t>(c.style) & ~UI_OVERRIDE_MASK) | (e.style & UI_OVERRIDE_MASK));
      break;
    }
  }
}

// Replaces the entry with this id or appends one. Entries read by name get their id in
// ApplyLayout, so that has to run first for them to be found. The change stays in memory until
// SaveLayoutFile.
void QELpage::SetOverride(int id, const std::string& id_name, int x, int y, int w, int h,
                          std::uint32_t style) {
  auto it = std::find_if(overrides_.begin(), overrides_.end(),
                         [id](const QELlayoutOverride& e) { return e.id == id; });
  if (it == overrides_.end()) it = overrides_.insert(overrides_.end(), QELlayoutOverride{});
  it->id = id;
  it->name = id_name;
  it->x = x, it->y = y, it->w = w, it->h = h;
  it->style = style;
}

void QELpage::RemoveOverride(int id) {
  std::erase_if(overrides_, [id](const QELlayoutOverride& e) { return e.id == id; });
}

/*
 * Sets up a whole printer panel without a display and plays the operator on it. The constructor
 * builds parameters, application and panel in dependency order, and the destructor takes them down
 * with the panel ahead of what it uses. Test input is posted to the main window queue and handled
 * by Pump, which alternates between draining the queue and waiting for the worker. When a modal
 * window starts, OnPopup records it, matches it with the front of the answer queue and lets Give
 * dispatch the inputs directly, past that queue. Machine control reaches the same panel through
 * the Host methods.
 */
#include "support/panel_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/media_store.h"
#include "app/core/plx_startup.h"
#include "machine/ctrl_control.h"
#include "machine/machine_errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/keyboard.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/ui/uieditor.h"
#include "frameworklib/ui/widget.h"
#include "platform/code_page.h"
#include "platform/display_window.h"
#include "platform/window_messages.h"
#include "support/wait_until.h"
#include "ui/plx_pages.h"

namespace testing_support {

namespace {

constexpr int kTickMs = 500;
// The longest stretch of clock time that passes without running the timers, so one 500 ms tick
// becomes five steps.
constexpr int kTimerStepMs = 100;

// Characters below 0x100 become one byte each and the rest become '?', so expected texts are
// compared with Latin-1 bytes, not with UTF-8.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

// A button-up message carries no held button in its flags, while the other messages report the
// left button as down.
void PostPointer(std::uint32_t message, int x, int y) {
  (void)platform::MainWindowQueue().Post(platform::PointerMessage(
      message, x, y, message == platform::kWmLButtonUp ? 0 : platform::kMkLButton));
}

// Both messages are queued before either is handled, so the release goes to the same point even if
// the press moves or hides the control.
void ClickAt(int x, int y) {
  PostPointer(platform::kWmLButtonDown, x, y);
  PostPointer(platform::kWmLButtonUp, x, y);
}

// Gives nullptr both for an id that is not active in the window and for one that is active but
// hidden.
const QELwidget* FindShown(QELwnd& window, int id) {
  for (const QELwidget* widget : window.active_widgets()) {
    if (widget->id == id && widget->visible) return widget;
  }
  return nullptr;
}

// The shipped skin as the run folder gets it (font links kept).
void InstallShippedSkin() {
  namespace fs = std::filesystem;
  // The recursive copy makes "Skins/Default" but not its parent, so "Skins" has to exist first.
  // The paths are relative and land in the current working folder.
  fs::create_directories("Skins");
  fs::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default", "Skins/Default",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

// The real panel with the test's hook on its modal windows.
class PanelDriver::Panel final : public PlxPanel {
 public:
  explicit Panel(PanelDriver& driver) : driver_(driver) {}
  using QELpanel::Dispatch;
  void RunCreationHook() { OnCreatePanel(); }
  void BecomeUiThread() { AdoptUiThread(); }
  // Adds the area of each presentation, so a region shown twice counts twice: one full 800 x 600
  // present adds 480000. The width is widened first to keep the product in 64 bits.
  void OnFrontPresented(QELwnd& window, const ui::Rect& rect) override {
    driver_.presented_pixels_ += static_cast<std::int64_t>(rect.Width()) * rect.Height();
    PlxPanel::OnFrontPresented(window, rect);
  }

 protected:
  void OnPopupReady(QELwnd& window) override { driver_.OnPopup(window); }

 private:
  PanelDriver& driver_;
};

// Allocated once and not deleted, so no destructor runs at process exit. Its time carries over
// from one driver to the next, so tests should measure differences instead of expecting a fixed
// start.
platform::FakeClock& PanelDriver::SharedClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;
  return clock;
}

PanelDriver::PanelDriver(PanelDriverOptions options) : use_clock_(clock_, options.own_clock) {
  // The queue belongs to the process, not to the driver, so messages left from before are dropped
  // here instead of reaching the new panel.
  while (platform::MainWindowQueue().Get(0)) {
  }
  InstallShippedSkin();
  ModelId = static_cast<std::int8_t>(options.model);
  SimulatorMode = options.simulator;
  SetParameterModel(options.model);
  // As the program does: the media parameters edit the one current preset.
  BindMediaPreset(CurrentMediaPreset(), app_.config.media_preset);
  // The parameters have to exist before QELparm::Load below, so the framework's, the printer's and
  // those added by before_load are all made ahead of it.
  app_.CreateFrameworkParms();
  parameters_.Define(app_.config, options.model);
  FillModelNames();
  std::vector<std::string> names;
  // The list ends at the first null name or at kModelCount, whichever comes first.
  for (int i = 0; i < kModelCount && ModelNames[i] != nullptr; ++i) names.emplace_back(ModelNames[i]);
  parameters_.FillList(PlxRuntimeList::ModelNames, std::move(names));
  parameters_.FillList(PlxRuntimeList::LanguageNames, app_.LanguageOptions());
  if (options.before_load) options.before_load();
  QELparm::Load();
  // Level 0 leaves nobody logged in, levels 1 to 4 log in as "User", and 5 or more as "Developer".
  if (options.access_level > 0) {
    app_.SetLogin(options.access_level >= 5 ? "Developer" : "User",
                  static_cast<std::int8_t>(options.access_level), false, clock_.Now().seconds);
  }
  // What the program's start-up hook and machine control register.
  RegisterApplicationErrors();
  RegisterMachineErrors();
  // The host's page and busy calls go through panel_, which is still null at this point, so
  // machine control must not call them until the panel is made just below.
  CTRL_SetHost(&host_);

  panel_ = std::make_unique<Panel>(*this);
  panel_->SetLayout(800, 600, 8, 10);
  panel_->SetSkin(PlxPanel::kDefaultSkin);
  if (options.window_width != 800 || options.window_height != 600) {
    panel_->SetWindowSize(static_cast<std::int16_t>(options.window_width),
                          static_cast<std::int16_t>(options.window_height));
  }
  panel_->UpdateGrid();
  // Headless whatever DISPLAY names: the window is made while it is unset.
  std::optional<std::string> display;
  // The value is copied because the pointer from getenv may not outlive the unsetenv that follows.
  if (const char* d = std::getenv("DISPLAY")) display = d;
  unsetenv("DISPLAY");
  platform::WindowSpec spec;
  spec.width = options.window_width;
  spec.height = options.window_height;
  spec.title = "panel";
  panel_->CreateMainWindow(spec);
  if (display) setenv("DISPLAY", display->c_str(), 1);
  panel_->BecomeUiThread();
  if (options.create) Create();
}

PanelDriver::~PanelDriver() {
  // Machine control stops reaching the panel, and the panel's worker ends, before the panel and
  // the parameters go.
  CTRL_SetHost(nullptr);
  panel_->EndLoop(QELpanel::kLoopCodeEscape);
  panel_->StopWorker();
  // Reset by hand because host_, answers_ and popups_ are declared after panel_ and would
  // otherwise be destroyed before it, while the panel still refers to this driver.
  panel_.reset();
  ModelId = 0;
  SimulatorMode = false;
  while (platform::MainWindowQueue().Get(0)) {
  }
  // A leftover answer means that a window the test expected did not open, so it counts as a
  // failure.
  EXPECT_TRUE(answers_.empty()) << answers_.size() << " scripted answers were not used";
}

PlxPanel& PanelDriver::panel() { return *panel_; }

void PanelDriver::TakeProgramLists() {
  for (PlxRuntimeList list : {PlxRuntimeList::WaveformNames, PlxRuntimeList::MediaNames}) {
    parameters_.FillList(list, AppParameters().ListEntries(list));
  }
}

// When loading fails, the language list keeps the entries the constructor gave it.
bool PanelDriver::LoadLanguages() {
  if (!app_.Languages().LoadLanguages()) return false;
  parameters_.FillList(PlxRuntimeList::LanguageNames, app_.LanguageOptions());
  return true;
}

void PanelDriver::Create() {
  if (created_) return;
  // Set before the hook runs, so a further call does nothing, even one made while the hook is
  // still working.
  created_ = true;
  panel_->RunCreationHook();
  Pump();
}

// The loop also takes messages that handlers post while it runs, and ends when the queue has
// nothing ready.
void PanelDriver::PumpOnce() {
  while (auto msg = platform::MainWindowQueue().Get(0)) panel_->Dispatch(*msg);
}

void PanelDriver::Pump() {
  // Handling a message can start a command, and a finished command can post messages, so both are
  // checked again each round. The limit of 1000 rounds turns an endless exchange of messages into
  // a test failure instead of a hang.
  for (int round = 0; round < 1000; ++round) {
    PumpOnce();
    if (panel_->async_busy()) {
      EXPECT_TRUE(WaitUntil([&] { return !panel_->async_busy(); }))
          << "the asynchronous command " << panel_->pending_command() << " did not end";
    }
    if (platform::MainWindowQueue().Size() == 0 && !panel_->async_busy()) return;
  }
  ADD_FAILURE() << "the panel's queue never emptied";
}

void PanelDriver::AdvanceMs(int ms) {
  if (!use_clock_.installed) {
    // Another clock runs (a machine's loop steps it): sleeping on it lets it leap while the
    // machine is quiet, and the timers run as it passes.
    const std::int64_t end = platform::MonotonicMs() + ms;
    // This limit is in real time, so a stalled machine clock cannot hang the test: for ms = 500 it
    // is 60000 + 10000 = 70000 ms, times kWaitScale.
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds((60000 + 20 * std::int64_t{ms}) * kWaitScale);
    for (;;) {
      panel_->RunTimers();
      Pump();
      const std::int64_t now = platform::MonotonicMs();
      if (now >= end) return;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the clock did not pass " << ms << " ms";
        return;
      }
      // The last sleep is cut to what remains, and the loop runs the timers once more after it
      // before it returns.
      platform::SleepMs(std::min<std::int64_t>(end - now, kTimerStepMs));
    }
  }
  while (ms > 0) {
    // For ms = 250 the steps are 100, 100 and 50, with the timers run and the queue emptied after
    // each. Zero or a negative ms does nothing on this path.
    const int step = std::min(ms, kTimerStepMs);
    clock_.AdvanceMs(step);
    ms -= step;
    panel_->RunTimers();
    Pump();
  }
}

void PanelDriver::Tick(int n) {
  for (int i = 0; i < n; ++i) AdvanceMs(kTickMs);
}

void PanelDriver::PressAt(int x, int y) {
  PostPointer(platform::kWmLButtonDown, x, y);
  Pump();
}

void PanelDriver::ReleaseAt(int x, int y) {
  PostPointer(platform::kWmLButtonUp, x, y);
  Pump();
}

bool PanelDriver::Press(int id) {
  const std::optional<WidgetState> w = Widget(id);
  if (!w || !w->shown) {
    ADD_FAILURE() << "control " << id << " is not shown on " << Page();
    return false;
  }
  PressAt(w->left + w->width / 2, w->top + w->height / 2);
  return true;
}

// Unlike Press, this accepts a control that is active but hidden, since a press may have hidden
// the control that still needs its release.
bool PanelDriver::Release(int id) {
  const std::optional<WidgetState> w = Widget(id);
  if (!w) {
    ADD_FAILURE() << "control " << id << " is not on " << Page();
    return false;
  }
  ReleaseAt(w->left + w->width / 2, w->top + w->height / 2);
  return true;
}

bool PanelDriver::Tap(int id) {
  const std::optional<WidgetState> w = Widget(id);
  if (!w || !w->shown) {
    ADD_FAILURE() << "control " << id << " is not shown on " << Page();
    return false;
  }
  ClickAt(w->left + w->width / 2, w->top + w->height / 2);
  Pump();
  return true;
}

bool PanelDriver::Hold(int id, int ms) {
  if (!Press(id)) return false;
  AdvanceMs(ms);
  // Looked up again because the page may have changed during the hold. If the control has gone,
  // the release is posted at the corner so that the button does not stay down.
  const std::optional<WidgetState> w = Widget(id);
  if (w) {
    ReleaseAt(w->left + w->width / 2, w->top + w->height / 2);
  } else {
    PostPointer(platform::kWmLButtonUp, 0, 0);
    Pump();
  }
  return true;
}

std::string PanelDriver::Page() { return panel_->CurrentPage(); }

void PanelDriver::ShowAllWidgets(bool on) {
  UIeditor* editor = panel_->editor();
  // The same editor line is clicked to set and to clear the flag, so a click when the flag is
  // already right would reverse it.
  if (editor->ShowAllWidgets() == on) return;
  if (!editor->Active()) editor->Toggle();
  editor->ClickLine(UIeditor::kShowAllWidgets);
  if (!on && editor->Active()) editor->Toggle();
  Pump();
}

std::optional<WidgetState> PanelDriver::Widget(int id) {
  // The id indexes the widget table directly, so it is checked first; id 0 is refused as well,
  // which is why Widgets starts at 1.
  if (id <= 0 || id >= QELpanel::kWidgetCount) return std::nullopt;
  const QELwidget& w = panel_->widget_table()[id];
  if (!w.active) return std::nullopt;
  WidgetState s;
  s.id = id;
  s.left = w.left;
  s.top = w.top;
  s.width = w.width;
  s.height = w.height;
  s.shown = w.visible;
  s.enabled = w.enabled();
  s.value = w.value();
  s.style = w.style();
  s.led_colour = static_cast<int>(w.style() & UI_COLOUR_MASK);
  s.blinking = (w.style() & UI_BLINK) != 0;
  s.text = w.caption();
  s.value_text = w.value_text();
  // Filled for input fields alone; a value that cannot be converted to UTF-8 is reported as empty.
  if (w.kind() == static_cast<int>(UI_INPUT))
    s.drawn_value = platform::WideToUtf8(w.DrawnValue()).value_or(std::string());
  s.has_text_colour = w.text_colour_set();
  // Red sits in the low byte, the reverse of the panel pictures: 0x00804020 gives r = 32, g = 64,
  // b = 128.
  const std::uint32_t c = w.text_colour();
  s.r = static_cast<int>(c & 0xFF);
  s.g = static_cast<int>((c >> 8) & 0xFF);
  s.b = static_cast<int>((c >> 16) & 0xFF);
  s.image = w.image_name();
  return s;
}

std::vector<WidgetState> PanelDriver::Widgets() {
  std::vector<WidgetState> out;
  for (int id = 1; id < QELpanel::kWidgetCount; ++id) {
    if (auto w = Widget(id)) out.push_back(*w);
  }
  return out;
}

void PanelDriver::AnswerBox(int button, std::string expect) {
  answers_.push_back({SeenPopup::Kind::Box, button, {}, true, {}, std::move(expect)});
}

void PanelDriver::AnswerList(int row, std::string expect) {
  answers_.push_back({SeenPopup::Kind::List, row, {}, true, {}, std::move(expect)});
}

void PanelDriver::AnswerKeyboard(const std::string& text, bool accept, std::string expect) {
  answers_.push_back({SeenPopup::Kind::Keyboard, 0, text, accept, {}, std::move(expect)});
}

// No expected text is taken, because OnPopup records none for a floating page and a non-empty one
// could not match.
void PanelDriver::CloseFloatingPage(std::vector<int> presses) {
  answers_.push_back({SeenPopup::Kind::FloatingPage, 0, {}, true, std::move(presses), {}});
}

namespace {

const char* KindName(SeenPopup::Kind kind) {
  switch (kind) {
    case SeenPopup::Kind::Box:
      return "box";
    case SeenPopup::Kind::List:
      return "list";
    case SeenPopup::Kind::Keyboard:
      return "keyboard";
    case SeenPopup::Kind::FloatingPage:
      return "floating page";
    case SeenPopup::Kind::Other:
      break;
  }
  return "window";
}

// Used in failure messages; a box might read: box "Delete?" [Yes|No].
std::string Describe(const SeenPopup& seen) {
  std::string out = std::string(KindName(seen.kind)) + " \"" + seen.text + "\"";
  if (!seen.choices.empty()) {
    out += " [";
    for (std::size_t i = 0; i < seen.choices.size(); ++i) out += (i > 0 ? "|" : "") + seen.choices[i];
    out += "]";
  }
  return out;
}

}  // namespace

void PanelDriver::Input(QELwnd& window, platform::WindowMessage msg) {
  // Handled at once with a fresh stamp: a window drops a press stamped before its last command
  // ended, so inputs queued together would lose every press after the first command once the
  // clock moves between them.
  panel_->Dispatch(msg);
  if (window.async_busy()) {
    EXPECT_TRUE(WaitUntil([&] { return !window.async_busy(); }))
        << "a command of the modal window did not end";
  }
}

// The press is handled, and a command it started on the window has ended or timed out, before the
// release is created with its own stamp.
void PanelDriver::InputClick(QELwnd& window, int x, int y) {
  Input(window, platform::PointerMessage(platform::kWmLButtonDown, x, y, platform::kMkLButton));
  Input(window, platform::PointerMessage(platform::kWmLButtonUp, x, y, 0));
}

void PanelDriver::OnPopup(QELwnd& window) {
  SeenPopup seen;
  if (auto* box = dynamic_cast<QELmsgbox*>(&window)) {
    seen.kind = SeenPopup::Kind::Box;
    for (const std::wstring& line : box->lines()) {
      if (!seen.text.empty()) seen.text += '\n';
      seen.text += Narrow(line);
    }
    // Button ids run on from kFirstButtonId, and the first one not shown ends the list. An entry's
    // position in choices is therefore the index AnswerBox takes.
    for (int i = 0; i < QELmsgbox::kMaxButtons; ++i) {
      const QELwidget* b = FindShown(window, QELmsgbox::kFirstButtonId + i);
      if (b == nullptr) break;
      seen.choices.push_back(b->caption());
    }
  } else if (auto* list = dynamic_cast<QELpopup*>(&window)) {
    seen.kind = SeenPopup::Kind::List;
    seen.text = Narrow(list->title());
    for (const std::wstring& option : list->options()) seen.choices.push_back(Narrow(option));
  } else if (auto* keyboard = dynamic_cast<QELkeyboard*>(&window)) {
    seen.kind = SeenPopup::Kind::Keyboard;
    seen.text = keyboard->title();
  } else if (dynamic_cast<QELfloatpage*>(&window) != nullptr) {
    seen.kind = SeenPopup::Kind::FloatingPage;
  }
  // Recorded before the answer is checked, so popups() also lists windows that were unscripted or
  // did not match.
  popups_.push_back(seen);

  if (answers_.empty()) {
    ADD_FAILURE() << "unscripted " << Describe(seen) << ": no answer left; closed";
    window.EndModal(-1);
    return;
  }
  const Answer& next = answers_.front();
  // An empty expect is found in every text, so such an answer is matched by kind alone.
  if (next.kind != seen.kind || seen.text.find(next.expect) == std::string::npos) {
    // Kept for the window it is meant for.
    ADD_FAILURE() << "unscripted " << Describe(seen) << " while the next answer is for a "
                  << KindName(next.kind)
                  << (next.expect.empty() ? std::string() : " \"" + next.expect + "\"")
                  << "; closed";
    window.EndModal(-1);
    return;
  }
  // Copied before the pop, which destroys the element that next refers to. Popping before Give
  // also means that a window opened by these inputs finds the following answer at the front.
  const Answer answer = next;
  answers_.pop_front();
  Give(window, seen, answer);
  if (!window.modal_ended()) {
    ADD_FAILURE() << "the " << Describe(seen) << " stayed open after its answer; closed";
    window.EndModal(-1);
  }
}

// The casts below rely on seen.kind having been set by OnPopup from the dynamic type of this same
// window.
void PanelDriver::Give(QELwnd& window, const SeenPopup& seen, const Answer& answer) {
  switch (seen.kind) {
    case SeenPopup::Kind::Box: {
      const QELwidget* b = FindShown(window, QELmsgbox::kFirstButtonId + answer.index);
      if (b == nullptr) {
        ADD_FAILURE() << "the " << Describe(seen) << " has no button " << answer.index;
        window.EndModal(-1);
        return;
      }
      InputClick(window, b->left + b->width / 2, b->top + b->height / 2);
      return;
    }
    case SeenPopup::Kind::List: {
      auto& list = static_cast<QELpopup&>(window);
      const ui::Rect& r = list.list_rect();
      if (answer.index < 0 || answer.index >= static_cast<int>(seen.choices.size())) {
        // A press outside the list dismisses it.
        const bool corner_inside = r.left <= 0 && r.top <= 0;
        InputClick(window, corner_inside ? QELpanel::GetScreenWidth() - 1 : 0,
                   corner_inside ? QELpanel::GetScreenHeight() - 1 : 0);
        return;
      }
      // Turn the pages until the option shows, then press it.
      const int per_page = list.rows() * list.columns();
      const int page = per_page > 0 ? answer.index / per_page : 0;
      // One pixel past the last column; with the lowest pixel row of the list, this is the point
      // pressed to turn one page forward.
      const int strip_x = r.left + list.columns() * list.column_width() + 1;
      for (int p = 0; p < page; ++p) InputClick(window, strip_x, r.bottom - 1);
      const int within = answer.index - page * per_page;
      const int column = list.rows() > 0 ? within / list.rows() : 0;
      const int row = list.rows() > 0 ? within % list.rows() : 0;
      InputClick(window, r.left + column * list.column_width() + list.column_width() / 2,
                 r.top + row * list.row_height() + list.row_height() / 2);
      return;
    }
    case SeenPopup::Kind::Keyboard: {
      auto& keyboard = static_cast<QELkeyboard&>(window);
      // Clears any text the field opened with, so that the answer replaces it instead of being
      // added to it.
      if (QELwidget* clear = keyboard.Key(QELkeyboard::kClear)) {
        InputClick(window, clear->left + clear->width / 2, clear->top + clear->height / 2);
      }
      for (char c : answer.text) {
        // The cast keeps bytes above 0x7F positive instead of sign-extending them into a wrong
        // character code.
        Input(window, platform::KeyMessage(platform::kWmChar, static_cast<unsigned char>(c)));
      }
      QELwidget* end = keyboard.Key(answer.accept ? QELkeyboard::kEnter : QELkeyboard::kEsc);
      if (end == nullptr) {
        ADD_FAILURE() << "the " << Describe(seen) << " has no "
                      << (answer.accept ? "Enter" : "Esc") << " key";
        window.EndModal(-1);
        return;
      }
      InputClick(window, end->left + end->width / 2, end->top + end->height / 2);
      return;
    }
    case SeenPopup::Kind::FloatingPage:
      for (int id : answer.presses) {
        const QELwidget* w = FindShown(window, id);
        if (w == nullptr) {
          ADD_FAILURE() << "the floating page shows no control " << id;
          // A missing control fails the test, but the remaining presses and the closing one still
          // follow.
          continue;
        }
        InputClick(window, w->left + w->width / 2, w->top + w->height / 2);
      }
      // Expected to lie outside the page and so dismiss it; if the page stays open, OnPopup
      // reports that and closes it.
      InputClick(window, 1, 1);
      return;
    case SeenPopup::Kind::Other:
      window.EndModal(-1);
      return;
  }
}

void PanelDriver::Host::ShowPage(const char* page) { driver_.panel_->ShowPage(page); }

void PanelDriver::Host::UpdatePages(bool tick) { driver_.panel_->UpdatePages(tick); }

// A plain flag, not a count: one call with false clears it however many calls set it.
void PanelDriver::Host::SetBusy(bool on) { driver_.panel_->busy = on ? 1 : 0; }

bool PanelDriver::Host::Busy() { return driver_.panel_->busy.load() != 0; }

bool PanelDriver::Host::RecordOperatorEvent(int kind, int row) {
  return PlxPanel::RecordOperatorEvent(kind, row);
}

bool PanelDriver::Host::PanelMessageWaiting() { return PeekPanelMessage(driver_.panel_.get()); }

void ForEveryPageOfEveryModel(const std::function<void(PanelDriver&, const char* page)>& each,
                              const std::function<void(PanelDriver&, int model)>& per_model) {
  for (int model = 0; model < 15; ++model) {
    SCOPED_TRACE("model " + std::to_string(model));
    // Each model gets a fresh driver, because the model is fixed when the parameters are defined
    // and loaded.
    PanelDriver driver({.model = model, .access_level = 5});
    driver.ShowAllWidgets(true);
    for (int i = 0; i < kPlxPageCount; ++i) {
      const char* page = PlxPageName(i);
      SCOPED_TRACE(page);
      // A failed ASSERT returns from this function, so the first page that cannot be shown also
      // ends the run for the models after it. The traces name the model and the page.
      ASSERT_TRUE(driver.panel().ShowPage(page));
      each(driver, page);
    }
    if (per_model) per_model(driver, model);
  }
}

}  // namespace testing_support

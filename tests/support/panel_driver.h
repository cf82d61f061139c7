#pragma once
// Drives the printer's real main panel (PlxPanel) headless on the fake clock, as an operator
// would: presses, holds and releases controls by id through the window's pointer input, steps
// the 500-ms tick, reads the widget table, and answers the modal windows (message boxes, option
// lists, the on-screen keyboard and the login) by script as their own modal loops start.
//
// The driver owns what the panel needs around it: a temporary working folder holding the
// shipped skin, the fake clock, a parameter registry with the printer's parameters of one
// model, the application object and the machine host that shows machine control's pages on
// the panel. A test that runs machine control on simulated devices builds them beside it.
//
// Threads: every call on the test's thread, which is the panel's user-interface thread. Each
// input call pumps the panel's message queue until it is empty and no asynchronous command
// runs.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_parms.h"
#include "frameworklib/parm_registry.h"
#include "machine/machine_host.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "support/temp_dir.h"
#include "ui/plx_panel.h"

class QELwnd;
class QELwidget;

namespace testing_support {

struct PanelDriverOptions {
  int model = 0;
  bool simulator = true;
  // The logged-in access level (5: "Developer").
  int access_level = 5;
  // The window's size; the layout stays 800 x 600 (the "-GUI=1024x768" option).
  int window_width = 800, window_height = 600;
  // Runs the panel's creation hook (the start-up page shown, the remote panel started).
  bool create = true;
  // Installs the driver's fake clock; off beside a machine whose loop runs the test's own clock
  // (the driver's Tick, AdvanceMs and Hold then wait for that clock, running the timers).
  bool own_clock = true;
  // Called just before the parameters are loaded: a test running machine control beside the
  // panel adds its machine's named parameters (none may be made after the load).
  std::function<void()> before_load = {};
};

// What the widget table holds for one id.
struct WidgetState {
  int id = 0;
  int left = 0, top = 0, width = 0, height = 0;
  bool shown = false;    // active on a shown page and visible
  bool enabled = false;
  int value = 0;         // the lit or pressed state, or the LED's value
  int led_colour = 0;    // style bits 0-2
  bool blinking = false;
  std::string text;      // the caption as set (untranslated)
  std::string value_text;
  std::string drawn_value;  // what an input field draws as its value (UTF-8)
  bool has_text_colour = false;
  int r = 0, g = 0, b = 0;  // the text colour when set
  std::string image;
  std::uint32_t style = 0;
};

// A modal window the panel opened, as the script saw it.
struct SeenPopup {
  enum class Kind { Box, List, Keyboard, FloatingPage, Other };
  Kind kind = Kind::Other;
  std::string text;                  // a box's lines joined by '\n'; a list's or keyboard's title
  std::vector<std::string> choices;  // a box's buttons; a list's options
};

class PanelDriver {
 public:
  explicit PanelDriver(PanelDriverOptions options = {});
  ~PanelDriver();
  PanelDriver(const PanelDriver&) = delete;
  PanelDriver& operator=(const PanelDriver&) = delete;

  PlxPanel& panel();
  PlxAppCore& app() { return app_; }
  platform::FakeClock& clock() { return clock_; }
  const TempWorkDir& dir() const { return dir_; }

  // Runs the creation hook (when the options did not).
  void Create();
  // Reads "Languages.csv" of the working folder and offers its languages as the start-up does.
  bool LoadLanguages();
  // The option lists the program's parts fill at run time (the inks of "Inks", the media
  // presets) reach the program's own parameter set; the driver's set takes their entries over.
  void TakeProgramLists();

  // Input through the window's pointer messages at the centre of the widget's rectangle. A
  // widget that is not shown is a test failure (false).
  bool Press(int id);
  bool Release(int id);
  bool Tap(int id);
  // Press, the clock stepped by ms (timers run every 100 ms), release.
  bool Hold(int id, int ms);
  // The pointer at a point of the layout.
  void PressAt(int x, int y);
  void ReleaseAt(int x, int y);

  // n 500-ms ticks: the clock stepped, the timers run, the queue pumped.
  void Tick(int n = 1);
  // Steps the clock by ms in steps of at most 100 ms, running the timers.
  void AdvanceMs(int ms);
  // Handles every queued message and waits for a running asynchronous command, until both are
  // done.
  void Pump();
  // Handles the messages queued now and returns without waiting for an asynchronous command:
  // the user interface as it runs while the worker carries out a command.
  void PumpQueued() { PumpOnce(); }

  std::string Page();
  // The pixels the front window presented since the driver began.
  std::int64_t PresentedPixels() const { return presented_pixels_; }
  // The UI editor's show-all flag (the editor opens for it and stays open while it is set).
  void ShowAllWidgets(bool on);
  // The widget of the id on the shown pages; nullopt when it is not active there.
  std::optional<WidgetState> Widget(int id);
  // Every active widget, in id order.
  std::vector<WidgetState> Widgets();

  // Answers for the next modal windows, in the order they open. An answer with `expect` is for
  // a window whose text (a box's lines, a list's or a keyboard's title) contains it. The answer
  // is given at once, input by input, when the window's modal loop starts, so no other message
  // comes between its inputs. A window that does not match the next answer (kind or text), or
  // that is still open after its answer, fails the test at once, named, and is closed without an
  // answer (-1): a scripted modal loop never waits.
  void AnswerBox(int button, std::string expect = {});       // the button's index
  void AnswerList(int row, std::string expect = {});         // the option's index; -1 dismisses
  void AnswerKeyboard(const std::string& text, bool accept = true,
                      std::string expect = {});              // typed after clearing
  void AnswerLogin(const std::string& password) { AnswerKeyboard(password, true); }
  // The controls of the ids pressed inside the floating page, in order, then a press outside it.
  void CloseFloatingPage(std::vector<int> presses = {});
  bool ScriptDone() const { return answers_.empty(); }
  const std::vector<SeenPopup>& popups() const { return popups_; }
  void ClearPopups() { popups_.clear(); }

 private:
  struct Answer {
    SeenPopup::Kind kind;
    int index = 0;
    std::string text;
    bool accept = true;
    std::vector<int> presses;  // a floating page's controls
    std::string expect;        // contained in the window's text; empty: any
  };
  class Panel;
  class Host final : public MachineHost {
   public:
    explicit Host(PanelDriver& driver) : driver_(driver) {}
    void ShowPage(const char* page) override;
    void UpdatePages(bool tick) override;
    void SetBusy(bool on) override;
    bool Busy() override;
    bool RecordOperatorEvent(int kind, int row) override;
    bool PanelMessageWaiting() override;

   private:
    PanelDriver& driver_;
  };

  void OnPopup(QELwnd& window);
  void Give(QELwnd& window, const SeenPopup& seen, const Answer& answer);
  // One input to the window in front, stamped now and handled at once; then waits for a command
  // it started on the window's worker.
  void Input(QELwnd& window, platform::WindowMessage msg);
  void InputClick(QELwnd& window, int x, int y);
  void PumpOnce();

  TempWorkDir dir_;
  // The drivers' one fake clock: it outlives them, since the process-wide logger's writer thread
  // reads whichever clock is installed and may still hold it when a driver ends.
  static platform::FakeClock& SharedClock();
  platform::FakeClock& clock_ = SharedClock();
  struct ClockUse {
    ClockUse(platform::FakeClock& clock, bool install) : installed(install) {
      if (installed) platform::SetClock(&clock);
    }
    ~ClockUse() {
      if (installed) platform::SetClock(nullptr);
    }
    ClockUse(const ClockUse&) = delete;
    ClockUse& operator=(const ClockUse&) = delete;
    const bool installed;
  };
  ClockUse use_clock_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  PlxAppCore app_;
  PlxParameters parameters_;
  std::unique_ptr<Panel> panel_;
  Host host_{*this};
  std::deque<Answer> answers_;
  std::vector<SeenPopup> popups_;
  bool created_ = false;
  std::int64_t presented_pixels_ = 0;
};

// Shows every page of every model (0-14) with every control shown, at level 5, and calls the
// function on each shown page; per_model, when given, after each model's pages.
void ForEveryPageOfEveryModel(const std::function<void(PanelDriver&, const char* page)>& each,
                              const std::function<void(PanelDriver&, int model)>& per_model = {});

}  // namespace testing_support

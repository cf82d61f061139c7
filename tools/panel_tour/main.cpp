// panel_tour --out DIR [--short] [--model N] [--uv] [--units fewest|most] [--damaged-preset]
//            [--stops NAME,...] [--attach DISPLAY PORT_SHIFT NAME:PASSWORD]
//
// Starts the printer program in its simulator configuration ("-simulator -window", under Xvfb
// when DISPLAY is not set) in DIR/run, walks its pages by presses on the main panel's remote
// panel, and saves for each page DIR/<page>-x11.png (the program's window on the X server) and
// DIR/<page>-remote.png ("/remote" in headless Chromium at level 5), listed in DIR/index.txt as
// "<page> <x11 file> <remote file>" ("-" for a picture that could not be taken). --short walks
// the start-up page, the model list, Initialize, the local-mode page and the maintenance page
// only. --model runs the simulator as that printer model, --uv as a UV printer, --units with the
// fewest or the most optional units the model can have, --damaged-preset with a current media
// preset whose check fails (its error box is the first page). --stops walks only the named stops
// of the full tour (see kStops). --attach takes a program already running on DISPLAY with its
// ports moved by PORT_SHIFT, on its start-up page or its local-mode page, with a level-5 account
// for the remote display (the stops that log in at the panel are then left out).
// Exit status 0 when every picture was taken, 1 otherwise, 2 on wrong arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/plx_parms.h"
#include "panel_tour/panel_tour.h"
#include "platform/process.h"
#include "support/wait_until.h"
#include "ui/diagnostics_page.h"
#include "ui/local_mode_page.h"
#include "ui/menu_pages.h"
#include "ui/status_controls_page.h"
#include "ui/test_prints_page.h"

namespace {

using panel_tour::CellCentre;
using panel_tour::Point;
using panel_tour::Tour;
using panel_tour::TourOptions;

constexpr char kInitRequired[] = "Printer initialization required!";
constexpr char kLocal[] = "Printer in local mode...";
constexpr char kRemote[] = "Ready...";
constexpr char kPrinting[] = "Printing...";

// The start-up page's keys, placed as its layout places them (the image keys take the size of
// their image).
Point ImageKey(const Tour& tour, double x, double y, const char* image) {
  const Point size = tour.ImageSize(image);
  const Point corner = CellCentre(x, y, 1, 1);
  return {corner.x - 49 + size.x / 2, corner.y - 29 + size.y / 2};
}

// The centre of a layout control.
Point ControlCentre(const Tour& tour, const StatusControl& c) {
  return panel_tour::ControlCentre(c.x, c.y, c.w, c.h, tour.ImageSize(c.image));
}

// A control of a layout by id; false (with a message) when the layout has none.
bool Find(const std::vector<StatusControl>& layout, int id, const char* page, StatusControl* out) {
  for (const StatusControl& c : layout) {
    if (c.id == id) {
      *out = c;
      return true;
    }
  }
  std::fprintf(stderr, "panel_tour: no control %d on the page %s\n", id, page);
  return false;
}

const Point kBack = CellCentre(0, 9, 1, 1);
// A point outside every option list and floating page the tour opens.
constexpr Point kOutside{790, 590};
// The first button of a message box on the 800 x 600 layout (the error box's answer, a yes/no
// box's "No"), and the second ("Yes").
constexpr Point kBoxFirstButton{652, 511};
// The text keyboard on the 800 x 600 layout (keys 57 pixels wide from x 1, rows 59 high): the
// digits' row and Enter.
constexpr int kDigitRowY = 3 * 59 + 29;
constexpr Point kKeyboardEnter{1 + static_cast<int>(12.5 * 57) + 42, 5 * 59 + 29};

Point DigitKey(char digit) {
  const int i = digit == '0' ? 9 : digit - '1';
  return {1 + static_cast<int>((1.5 + i) * 57) + 28, kDigitRowY};
}

class Stops {
 public:
  Stops(Tour& tour, const TourOptions& options) : tour_(tour), options_(options) {}

  bool ShortTour();
  void FullTour();

 private:
  Point LocalKey(int id) const;
  Point MenuKey(PlxMenu menu, int id) const;
  void WalkMenu(const char* bar, int opening_key, PlxMenu menu);
  StatusLayoutInput Units() const;
  bool Login(int level);

  void Menus();
  void Media();
  void Cleaning();
  void Keyboards();
  void Remote();
  void Logs();
  void Service();
  void TestPrint();
  void Washer();
  void Dryer();
  void ZDiagnostics();
  void Job();

  Tour& tour_;
  const TourOptions& options_;
  int logged_in_ = 0;  // the level the tour logged in at the panel

 public:
  struct Stop {
    const char* name;
    void (Stops::*walk)();
  };
  // The full tour's stops in their order; each begins and ends on the local-mode page.
  static constexpr Stop kStops[] = {
      {"menus", &Stops::Menus},        {"media", &Stops::Media},
      {"cleaning", &Stops::Cleaning},  {"keyboards", &Stops::Keyboards},
      {"remote", &Stops::Remote},      {"logs", &Stops::Logs},
      {"service", &Stops::Service},    {"testprint", &Stops::TestPrint},
      {"washer", &Stops::Washer},      {"dryer", &Stops::Dryer},
      {"zdiag", &Stops::ZDiagnostics}, {"job", &Stops::Job}};
};

// A key of the local-mode page's layout in local mode without a job.
Point Stops::LocalKey(int id) const {
  StatusControl c;
  if (!Find(LocalModeLayout({.model = options_.model, .uv = options_.uv}), id, "LocalModePage", &c))
    return {};
  return ControlCentre(tour_, c);
}

// The simulator's machine reports a room sensor.
Point Stops::MenuKey(PlxMenu menu, int id) const {
  const PlxMenuOptions o{
      .model = options_.model, .printed_jobs_list = true, .environment_sensor = true};
  for (const PlxMenuButton& b : MenuButtons(menu, o))
    if (b.id == id) return CellCentre(0, b.row, 1, 1);
  std::fprintf(stderr, "panel_tour: no menu entry %d\n", id);
  return {};
}

// Each entry of a menu bar, from the local-mode page's key that opens the bar; back to the
// local-mode page at the end.
void Stops::WalkMenu(const char* bar, int opening_key, PlxMenu menu) {
  tour_.Tap(LocalKey(opening_key));
  tour_.Capture(bar);
  const PlxMenuOptions o{
      .model = options_.model, .printed_jobs_list = true, .environment_sensor = true};
  for (const PlxMenuButton& b : MenuButtons(menu, o)) {
    if (b.row == 9) continue;
    tour_.Tap(CellCentre(0, b.row, 1, 1));
    tour_.Capture(std::string(bar) + "-" + b.id_name);
  }
  tour_.Tap(kBack);
}

// The unit keys as the run's options place them (known only with --units).
StatusLayoutInput Stops::Units() const {
  StatusLayoutInput in;
  in.model = options_.model;
  if (options_.units != "most") return in;
  in.widener = 2;
  in.static_bars = in.discharge_bar = in.pressure_roll = in.moving_roll = true;
  in.moving_roll_heater = in.extraction = in.ir_lamps = in.belt_heater = in.feeder = true;
  in.selvedges = true;
  in.dryer_kind = GetDryerKind(options_.model, 1);
  return in;
}

// Logs in at the panel with the run's account of that level: the settings' passwords page, its
// login key and the password typed on the keyboard; the page then names the login.
bool Stops::Login(int level) {
  if (level == logged_in_) return true;
  const std::string& password = tour_.Password(level);
  if (password.empty()) return false;
  tour_.Tap(LocalKey(209));
  tour_.Tap(MenuKey(PlxMenu::Settings, 270));
  tour_.Tap(CellCentre(2.0, 1.25, 2.0, 0.75));
  for (char c : password) tour_.Key(DigitKey(c));
  // The text keyboard, its password shown as bullets.
  if (level == 4) tour_.Capture("Login-keyboard");
  tour_.Tap(kKeyboardEnter);
  tour_.Capture("Passwords2-level" + std::to_string(level));
  tour_.Tap(kBack);
  logged_in_ = level;
  return true;
}

bool Stops::ShortTour() {
  if (!tour_.WaitForStatus({kInitRequired}, 180'000)) {
    std::fprintf(stderr, "panel_tour: the start-up page never asked for Initialize (\"%s\")\n",
                 tour_.StatusText().c_str());
    return false;
  }
  tour_.Settle();
  if (options_.damaged_preset) {
    // The boot's load of the current preset failed its check: the error box waits for its answer.
    tour_.Capture("StartupPage-damaged-preset");
    tour_.Tap(kBoxFirstButton);
  }
  tour_.Capture("StartupPage");
  // The simulator's model list, left without a choice.
  tour_.Tap(CellCentre(6.6, 0, 1.4, 0.45));
  tour_.Capture("StartupPage-model-list");
  tour_.Tap(kOutside);
  tour_.Tap(ImageKey(tour_, 1, 5, "Initialize"));
  if (!tour_.WaitForStatus({kLocal, kRemote}, 120'000)) {
    std::fprintf(stderr, "panel_tour: Initialize did not end in local mode (\"%s\")\n",
                 tour_.StatusText().c_str());
    return false;
  }
  tour_.Settle();
  tour_.Capture("LocalModePage");
  // The parameters key opens the maintenance (motion diagnostics) page.
  tour_.Tap(LocalKey(289));
  tour_.Capture("Diagnostics");
  tour_.Tap(kBack);
  return true;
}

void Stops::FullTour() {
  for (const Stop& stop : kStops) {
    bool chosen = options_.stops.empty();
    for (const std::string& name : options_.stops) chosen = chosen || name == stop.name;
    if (chosen) (this->*stop.walk)();
  }
}

void Stops::Menus() {
  WalkMenu("MenuInfo", 153, PlxMenu::Info);
  WalkMenu("MenuSettings", 209, PlxMenu::Settings);
  WalkMenu("MenuParms", 289, PlxMenu::Parms);
}

void Stops::Media() {
  tour_.Tap(LocalKey(171));
  tour_.Capture(options_.uv ? "MediaAndAlignments-uv" : "MediaAndAlignments");
  tour_.Tap(kBack);
}

void Stops::Cleaning() {
  tour_.Tap(LocalKey(127));
  tour_.Capture("Cleaning");
  tour_.Tap(kBack);
}

// The numeric keyboards of the head gap and the print start, each closed by its Esc key (the
// keyboard's key grid centred on the 800 x 600 screen).
void Stops::Keyboards() {
  constexpr Point kEsc{251, 211};
  tour_.Tap(LocalKey(181));
  tour_.Capture("HeadGap_Keyboard");
  tour_.Tap(kEsc);
  tour_.Tap(LocalKey(40));
  tour_.Capture("PrintStart-keyboard");
  tour_.Tap(kEsc);
}

void Stops::Remote() {
  tour_.Tap(LocalKey(20));
  if (tour_.WaitForStatus({kRemote}, 30'000)) {
    tour_.Settle();
    tour_.Capture("RemoteModePage");
  }
  tour_.Tap(LocalKey(18));
  tour_.WaitForStatus({kLocal}, 30'000);
}

// The log viewer from the service menu at levels 4 and 5 (level 5 adds the graph and the
// all-controllers keys).
void Stops::Logs() {
  for (int level : {4, 5}) {
    if (!Login(level)) return;
    tour_.Tap(LocalKey(289));
    tour_.Tap(MenuKey(PlxMenu::Parms, 1437));
    tour_.Capture("LogsPage-level" + std::to_string(level));
    tour_.Tap(kBack);
  }
}

// Every page of the service menu at levels 4 and 5 (what each shows and enables differs by
// level), and the installed heads from the information menu.
void Stops::Service() {
  for (int level : {4, 5}) {
    if (!Login(level)) return;
    const std::string suffix = "-level" + std::to_string(level);
    WalkMenu(("MenuParms" + suffix).c_str(), 289, PlxMenu::Parms);
    tour_.Tap(LocalKey(153));
    tour_.Tap(MenuKey(PlxMenu::Info, 170));
    tour_.Capture("Info_Installed_Heads" + suffix);
    tour_.Tap(kBack);
  }
}

// An internal test print from the service menu's test page (its draw key needs level 5 while
// the simulated heads are not ready); the test-print page shows while it runs.
void Stops::TestPrint() {
  if (!Login(5)) return;
  tour_.Tap(LocalKey(289));
  tour_.Tap(MenuKey(PlxMenu::Parms, 1296));
  StatusControl draw;
  if (!Find(TestPrintsLayout({.model = options_.model, .level = 5}), 25, "AdvancedTests", &draw))
    return;
  // The simulator's pattern ends within seconds: the page is taken at its first update, which
  // shows the test job (both pictures may still fall on either side of the end).
  const std::vector<std::uint32_t> tests_page = tour_.Picture();
  tour_.Key(ControlCentre(tour_, draw));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  tour_.Capture("TestPrintPage");
  // The back key is pressed on the test page, which the test print's end shows again: on the
  // test-print page the first unit's key lies under it.
  if (!tour_.WaitForPicture(tests_page, 120'000))
    std::fprintf(stderr, "panel_tour: the test print never returned to its page\n");
  tour_.Settle();
  tour_.Tap(kBack);
}

// The belt washer's options (models 12 and 13), a floating page over the local-mode page.
void Stops::Washer() {
  if ((options_.model != 12 && options_.model != 13) || options_.units.empty()) {
    std::printf("washer: the washer's options key needs model 12 or 13 and --units\n");
    return;
  }
  StatusControl key;
  if (!Find(StatusLayout(Units()), UI_PAGE_StatusAndControls::ID_WASHER_OPTIONS,
            "StatusAndControls", &key))
    return;
  tour_.Tap(ControlCentre(tour_, key));
  tour_.Capture("WasherOptions");
  tour_.Tap({300, 240});
}

// The dryer's own panel (the Torvix dryer of models 12 and 13): the local-mode page's compact
// layout with its close tab.
void Stops::Dryer() {
  const StatusLayoutInput units = Units();
  if (units.dryer_kind != 6) {
    std::printf("dryer: the dryer's panel needs the Torvix dryer (model 12 or 13, --units most)\n");
    return;
  }
  StatusControl key, close;
  if (!Find(StatusLayout(units), UI_PAGE_StatusAndControls::ID_TORVIX_SHOW_PANEL,
            "StatusAndControls", &key))
    return;
  // The compact layout changes little of the picture.
  tour_.Key(ControlCentre(tour_, key));
  tour_.Settle();
  tour_.Capture("LocalModePage-dryer-panel");
  StatusLayoutInput shown = units;
  shown.dryer_panel_shown = true;
  if (Find(StatusLayout(shown), UI_PAGE_StatusAndControls::ID_CLOSE_REMOTE_PANEL,
           "StatusAndControls", &close)) {
    tour_.Key(ControlCentre(tour_, close));
    tour_.Settle();
  }
}

// The dual Z axis's page (model 12), from the maintenance page's "More..." key.
void Stops::ZDiagnostics() {
  if (options_.model != 12) {
    std::printf("zdiag: the Z diagnostics page is model 12's\n");
    return;
  }
  // "More..." asks for level 4.
  if (logged_in_ < 4 && !Login(4)) return;
  DiagnosticsInput in;
  in.model = options_.model;
  // The simulator's axes are ready.
  for (DiagnosticsRowState& row : in.rows) row = {1, true, "Ready"};
  StatusControl more;
  std::vector<StatusControl> layout;
  for (const DiagnosticsControl& c : DiagnosticsLayout(in).controls) layout.push_back(c);
  tour_.Tap(LocalKey(289));
  if (Find(layout, 1362, "Diagnostics", &more)) {
    tour_.Tap(ControlCentre(tour_, more));
    tour_.Capture("AdvancedZdiag");
    tour_.Tap(kBack);
  }
  tour_.Tap(kBack);
}

// The remote-mode page while a RIP's job prints.
void Stops::Job() {
  tour_.Tap(LocalKey(20));
  if (!tour_.WaitForStatus({kRemote}, 30'000)) return;
  platform::Process rip;
  if (!rip.Start({options_.rip_client, "--port", std::to_string(tour_.data_port()), "--xres", "600",
                  "--yres", "600", "--passes", "4", "--dpd", "3", "--width", "200", "--height",
                  "240000", "--colors", "4", "--seed", "7"},
                 true)) {
    std::fprintf(stderr, "panel_tour: cannot start %s\n", options_.rip_client.c_str());
  } else if (testing_support::WaitUntil(
                 [&] { return tour_.StatusText().rfind(kPrinting, 0) == 0 || tour_.Ended(); },
                 120'000) &&
             !tour_.Ended()) {
    // The page's next update shows the job; the simulated print is soon over, and the page
    // blinks while it prints, so it is not waited for to settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    tour_.Capture("RemoteModePage-job");
  } else {
    std::fprintf(stderr, "panel_tour: the job never printed (\"%s\")\n",
                 tour_.StatusText().c_str());
  }
  // The job is left to print in local mode (the pause key) while the program ends.
  if (rip.Running() && !rip.Wait(180'000).has_value()) rip.Kill();
  tour_.Tap(LocalKey(18));
}

std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) names.push_back(name);
  return names;
}

bool KnownStops(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    bool known = false;
    for (const Stops::Stop& stop : Stops::kStops) known = known || name == stop.name;
    if (!known) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  panel_tour::TourOptions options;
  options.program = PLEXAFW64_PROGRAM;
  options.account_tool = ACCOUNT_TOOL;
  options.rip_client = RIP_CLIENT;
  options.http_site = PLX_HTTP_SITE;
  options.skin = PLX_SOURCE_DIR "/data/Skins/Default";
  options.cdp_script = PLX_SOURCE_DIR "/tools/rpanel_client/cdp_remote_display.py";
  bool wrong = false;
  for (int i = 1; i < argc && !wrong; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--out") == 0 && more) {
      options.out_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--short") == 0) {
      options.short_tour = true;
    } else if (std::strcmp(argv[i], "--model") == 0 && more) {
      char* end = nullptr;
      const long model = std::strtol(argv[++i], &end, 10);
      wrong = *end != '\0' || model < 0 || model >= kPlxModelCount;
      options.model = static_cast<int>(model);
    } else if (std::strcmp(argv[i], "--uv") == 0) {
      options.uv = true;
    } else if (std::strcmp(argv[i], "--units") == 0 && more) {
      options.units = argv[++i];
      wrong = options.units != "fewest" && options.units != "most";
    } else if (std::strcmp(argv[i], "--damaged-preset") == 0) {
      options.damaged_preset = true;
    } else if (std::strcmp(argv[i], "--stops") == 0 && more) {
      options.stops = SplitNames(argv[++i]);
      wrong = options.stops.empty() || !KnownStops(options.stops);
    } else if (std::strcmp(argv[i], "--attach") == 0 && i + 3 < argc) {
      options.attach = true;
      options.display = argv[++i];
      options.port_shift = std::atoi(argv[++i]);
      options.account = argv[++i];
    } else {
      wrong = true;
    }
  }
  if (wrong || options.out_dir.empty()) {
    std::string stops;
    for (const Stops::Stop& stop : Stops::kStops)
      stops += std::string(stops.empty() ? "" : ",") + stop.name;
    std::fprintf(stderr,
                 "usage: panel_tour --out DIR [--short] [--model N] [--uv] [--units fewest|most] "
                 "[--damaged-preset] [--stops NAME,...] [--attach DISPLAY PORT_SHIFT "
                 "NAME:PASSWORD]\nstops: %s\n",
                 stops.c_str());
    return 2;
  }
  Tour tour(options);
  if (!tour.Start()) return 1;
  Stops stops(tour, options);
  bool walked = true;
  if (options.attach && tour.StatusText() != kInitRequired) {
    tour.Capture("LocalModePage");
  } else {
    walked = stops.ShortTour();
  }
  if (walked && !options.short_tour) stops.FullTour();
  tour.Stop();
  return walked && tour.failures() == 0 ? 0 : 1;
}

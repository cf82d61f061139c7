// panel_tour --out DIR [--short] [--attach DISPLAY PORT_SHIFT NAME:PASSWORD]
//
// Starts the printer program in its simulator configuration ("-simulator -window", under Xvfb
// when DISPLAY is not set) in DIR/run, walks its pages by presses on the main panel's remote
// panel, and saves for each page DIR/<page>-x11.png (the program's window on the X server) and
// DIR/<page>-remote.png ("/remote" in headless Chromium at level 5), listed in DIR/index.txt as
// "<page> <x11 file> <remote file>" ("-" for a picture that could not be taken). --short walks
// the start-up page, the model list, Initialize, the local-mode page and the maintenance page
// only. --attach takes a program already running on DISPLAY with its ports moved by PORT_SHIFT,
// on its start-up page or its local-mode page, with a level-5 account for the remote display.
// Exit status 0 when every picture was taken, 1 otherwise, 2 on wrong arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "panel_tour/panel_tour.h"
#include "ui/local_mode_page.h"
#include "ui/menu_pages.h"

namespace {

using panel_tour::CellCentre;
using panel_tour::Point;
using panel_tour::Tour;

constexpr char kInitRequired[] = "Printer initialization required!";
constexpr char kLocal[] = "Printer in local mode...";
constexpr char kRemote[] = "Ready...";

// The start-up page's keys, placed as its layout places them (the image keys take the size of
// their image).
Point ImageKey(const Tour& tour, double x, double y, const char* image) {
  const Point size = tour.ImageSize(image);
  const Point corner = CellCentre(x, y, 1, 1);
  return {corner.x - 49 + size.x / 2, corner.y - 29 + size.y / 2};
}

// A key of the local-mode page's layout for model 0 in local mode without a job.
Point LocalKey(int id) {
  for (const StatusControl& c : LocalModeLayout(LocalModeLayoutInput{}))
    if (c.id == id) return CellCentre(c.x, c.y, c.w, c.h);
  std::fprintf(stderr, "panel_tour: no control %d on the local-mode page\n", id);
  return {};
}

const Point kBack = CellCentre(0, 9, 1, 1);
// A point outside every option list and floating page the tour opens.
constexpr Point kOutside{790, 590};

// Each entry of a menu bar, from the local-mode page's key that opens the bar; back to the
// local-mode page at the end.
void WalkMenu(Tour& tour, const char* bar, int opening_key, PlxMenu menu) {
  tour.Tap(LocalKey(opening_key));
  tour.Capture(bar);
  // The simulator's model 0, whose machine reports a room sensor.
  const PlxMenuOptions options{.model = 0, .printed_jobs_list = true, .environment_sensor = true};
  for (const PlxMenuButton& b : MenuButtons(menu, options)) {
    if (b.row == 9) continue;
    tour.Tap(CellCentre(0, b.row, 1, 1));
    tour.Capture(std::string(bar) + "-" + b.id_name);
  }
  tour.Tap(kBack);
}

bool ShortTour(Tour& tour) {
  if (!tour.WaitForStatus({kInitRequired}, 180'000)) {
    std::fprintf(stderr, "panel_tour: the start-up page never asked for Initialize (\"%s\")\n",
                 tour.StatusText().c_str());
    return false;
  }
  tour.Settle();
  tour.Capture("StartupPage");
  // The simulator's model list, left without a choice.
  tour.Tap(CellCentre(6.6, 0, 1.4, 0.45));
  tour.Capture("StartupPage-model-list");
  tour.Tap(kOutside);
  tour.Tap(ImageKey(tour, 1, 5, "Initialize"));
  if (!tour.WaitForStatus({kLocal, kRemote}, 120'000)) {
    std::fprintf(stderr, "panel_tour: Initialize did not end in local mode (\"%s\")\n",
                 tour.StatusText().c_str());
    return false;
  }
  tour.Settle();
  tour.Capture("LocalModePage");
  // The parameters key opens the maintenance (motion diagnostics) page.
  tour.Tap(LocalKey(289));
  tour.Capture("Diagnostics");
  tour.Tap(kBack);
  return true;
}

void FullTour(Tour& tour) {
  WalkMenu(tour, "MenuInfo", 153, PlxMenu::Info);
  WalkMenu(tour, "MenuSettings", 209, PlxMenu::Settings);
  WalkMenu(tour, "MenuParms", 289, PlxMenu::Parms);
  tour.Tap(LocalKey(171));
  tour.Capture("MediaAndAlignments");
  tour.Tap(kBack);
  tour.Tap(LocalKey(127));
  tour.Capture("Cleaning");
  tour.Tap(kBack);
  // The numeric keyboards of the head gap and the print start, each closed by its Esc key (the
  // keyboard's key grid centred on the 800 x 600 screen).
  constexpr Point kEsc{251, 211};
  tour.Tap(LocalKey(181));
  tour.Capture("HeadGap_Keyboard");
  tour.Tap(kEsc);
  tour.Tap(LocalKey(40));
  tour.Capture("PrintStart-keyboard");
  tour.Tap(kEsc);
  tour.Tap(LocalKey(20));
  if (tour.WaitForStatus({kRemote}, 30'000)) {
    tour.Settle();
    tour.Capture("RemoteModePage");
  }
  tour.Tap(LocalKey(18));
  tour.WaitForStatus({kLocal}, 30'000);
}

}  // namespace

int main(int argc, char** argv) {
  panel_tour::TourOptions options;
  options.program = PLEXAFW64_PROGRAM;
  options.account_tool = ACCOUNT_TOOL;
  options.http_site = PLX_HTTP_SITE;
  options.skin = PLX_SOURCE_DIR "/data/Skins/Default";
  options.cdp_script = PLX_SOURCE_DIR "/tools/rpanel_client/cdp_remote_display.py";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      options.out_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--short") == 0) {
      options.short_tour = true;
    } else if (std::strcmp(argv[i], "--attach") == 0 && i + 3 < argc) {
      options.attach = true;
      options.display = argv[++i];
      options.port_shift = std::atoi(argv[++i]);
      options.account = argv[++i];
    } else {
      options.out_dir.clear();
      break;
    }
  }
  if (options.out_dir.empty()) {
    std::fprintf(stderr,
                 "usage: panel_tour --out DIR [--short] [--attach DISPLAY PORT_SHIFT "
                 "NAME:PASSWORD]\n");
    return 2;
  }
  Tour tour(options);
  if (!tour.Start()) return 1;
  bool walked = true;
  if (options.attach && tour.StatusText() != kInitRequired) {
    tour.Capture("LocalModePage");
  } else {
    walked = ShortTour(tour);
  }
  if (walked && !options.short_tour) FullTour(tour);
  tour.Stop();
  return walked && tour.failures() == 0 ? 0 : 1;
}

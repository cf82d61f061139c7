// ui_demo [n]: shows the demo page in a window (X11 where DISPLAY answers, headless otherwise)
// and serves the remote panel on TCP 9200 + n (default 0, moved by the address map when
// unprivileged). F1, F2 and F3 open the automation, phase and board monitors (with no loop
// running they show their labels, the phase monitor the demo's phase), F4 the UI editor; a
// leftward swipe pulls in the log window; Esc ends. Started from a folder without "Skins", it
// works in a run folder of the build tree that holds a copy of the tree's shipped skin.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "frameworklib/log.h"
#include "frameworklib/monitors/monitors.h"
#include "frameworklib/parm.h"
#include "frameworklib/timing.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/rpanel.h"
#include "frameworklib/ui/widget.h"

namespace {

std::uint8_t g_toggle = 0, g_three = 2, g_choice = 1;
std::int16_t g_number = 12;
const char* const kChoices[] = {"Cotton", "Silk", "Polyester", "Wool", nullptr};

class MenuPage : public QELpage {
 public:
  using QELpage::QELpage;
  void Build(QELpage* target) override {
    target->AddControls(4, 2, 0, 0, 9, 2, 1, nullptr, UI_BUTTON | UI_FONT_MEDIUM, 1296, "ID_MENU",
                        "Status", "Heads", "Ink", "Settings", nullptr);
  }
};

class DemoPage : public QELpage {
 public:
  using QELpage::QELpage;
  void Build(QELpage* target) override {
    target->ClearControls();
    target->AddControls(1, 0, 0, 0.1, 0.3, 7.8, 3.5, nullptr,
                        UI_GROUP | UI_FONT_SMALL | UI_LED_ROUND | 2, 50, "ID_GROUP", "Widgets",
                        nullptr);
    target->AddControls(1, 0, 0, 0.3, 0.6, 2, 1, nullptr, UI_BUTTON | UI_FONT_MEDIUM | UI_SHADOW,
                        10, "ID_TOGGLE", "Toggle", nullptr);
    target->AddControls(1, 0, 0, 2.5, 0.6, 2, 1, nullptr,
                        UI_BUTTON | UI_THREE_STATE | UI_FONT_MEDIUM, 11, "ID_THREE", "Three-state",
                        nullptr);
    target->AddControls(1, 0, 0, 4.7, 0.6, 2, 1, nullptr, UI_BUTTON | UI_MOMENTARY | UI_FONT_MEDIUM,
                        12, "ID_MOMENT", "Momentary", nullptr);
    target->AddControls(1, 0, 0, 0.3, 1.8, 2, 1, nullptr, UI_INPUT, 13, "ID_NUMBER", "Number",
                        nullptr);
    target->AddControls(1, 0, 0, 2.5, 1.8, 2, 1, nullptr, UI_INPUT, 14, "ID_CHOICE", "Fabric",
                        nullptr);
    target->AddControls(1, 0, 0, 4.7, 1.8, 1, 1, nullptr, UI_LED | 2, 15, "ID_LED", "Led", nullptr);
    target->AddControls(1, 0, 0, 0.3, 3.0, 6, 0.5, nullptr, UI_SCROLLBAR, 16, "ID_SCROLL", "",
                        nullptr);
    target->AddControls(1, 0, 0, 0.3, 4.2, 7, 1, nullptr, UI_PLAIN | UI_FONT_BIG | UI_SHADOW, 17,
                        "ID_TEXT", "Framework UI demo", nullptr);
    target->IncludePage("DemoMenu", 1296);
  }
  void OnEnter() override {
    QELwidget* bar = GetWidget(16);
    bar->scroll_total = 10, bar->scroll_page = 4;
  }
};

class DemoPanel : public QELpanel {
 protected:
  void OnCreatePanel() override { ShowPage("Demo"); }
};

// Without a skin here, the build tree's run folder with the shipped skin brought up to date (a
// layout the UI editor saved there is newer than the tree's and stays).
void EnterRunFolder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory("Skins", ec)) return;
  const fs::path run = PLX_UI_DEMO_RUN_DIR;
  fs::create_directories(run / "Skins", ec);
  if (!ec) {
    fs::copy(fs::path(PLX_SOURCE_DIR) / "data" / "Skins", run / "Skins",
             fs::copy_options::recursive | fs::copy_options::update_existing, ec);
  }
  if (!ec) fs::current_path(run, ec);
  if (ec) {
    std::fprintf(stderr, "no \"Skins\" here and none copied to %s: %s\n", run.c_str(),
                 ec.message().c_str());
    return;
  }
  std::printf("working folder %s\n", run.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 0;
  EnterRunFolder();
  static QELparm toggle("Demo.Toggle", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, &g_toggle,
                        10, nullptr, "%.0lf");
  static QELparm three("Demo.Three", std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{2}, &g_three,
                       11, nullptr, "%.0lf");
  static QELparm number("Demo.Number", std::int16_t{-100}, std::int16_t{12}, std::int16_t{100},
                        &g_number, 13, "%.0lf");
  static QELparm choice("Demo.Fabric", std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}, &g_choice,
                        14, kChoices, "%.0lf");
  static DemoPage page("Demo");
  static MenuPage menu("DemoMenu");
  static QELphase phase;
  phase.Define("Demo", {"Idle", "Showing"});
  phase.Set(1);
  monitors::Install();
  DemoPanel panel;
  panel.SetLayout(800, 600, 8, 10);
  if (!panel.StartRemotePanel(n))
    std::fprintf(stderr, "remote panel not started\n");
  else
    std::printf("remote panel on port %u\n", panel.remote_panel()->LocalPort());
  return panel.RunWindowed("UI demo");
}

// The heads diagnostics page through the running printer program, as a technician uses it: the
// program with its heads virtual ("-vk") under Xvfb, the head-controller stand-in installed as
// the head-controller program it starts, its panel pressed through the remote panel. The page's
// lamps are read from the panel's picture, the head controllers' messages from the program's
// live log on the web server, the heads found at each position from "/json/heads".

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/http/http_test_client.h"
#include "print/head_host.h"
#include "rpanel_client/rpanel_client.h"
#include "support/head_stand_ins.h"
#include "support/panel_cells.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"
#include "ui/heads_pages.h"
#include "ui/menu_pages.h"
#include "web/running_printer.h"

namespace {

using testing_support::CellCentre;
using testing_support::PanelPoint;
using testing_support::WaitUntil;
using Diagnostics = UI_PAGE_HeadsDiagnostics;
using Layout = UI_PAGE_HeadsLayout2;

// Two colours of two heads each: ports 11, 12 on the first controller, 21, 22 on the second.
constexpr int kColours = 2, kRowsPerColour = 2, kHeads = kColours * kRowsPerColour;

using Rgb = testing_support::PanelRgb;
Rgb Pixel(const std::vector<std::uint32_t>& picture, int width, PanelPoint p) {
  return testing_support::PicturePixel(picture, width, p.x, p.y);
}
bool Light(Rgb c) { return c.r > 170 && c.g > 170 && c.b > 170; }
bool Dark(Rgb c) { return c.r < 130 && c.g < 130 && c.b < 130; }
bool Green(Rgb c) { return c.g > c.r + 80 && c.g > c.b + 80; }
bool Grey(Rgb c) {
  return c.r > 100 && c.r < 210 && std::abs(c.r - c.g) < 20 && std::abs(c.g - c.b) < 20;
}

// The lamp of list row n on the heads diagnostics page: 17 x 17 pixels at the left of its
// control (2.31 cells across, 32 + 17 n pixels down).
PanelPoint Lamp(int n) { return {static_cast<int>(99 * 2.31) + 4 + 8, 32 + 17 * n + 8}; }

// A key of the numeric keyboard that edits a value on the 800 x 600 screen: four columns of
// cells centred across it, from the third cell row down.
PanelPoint Keypad(int column, int row, int rows = 1) {
  return {(800 - 4 * 99) / 2 + column * 99 + 49, 5 + (row + 2) * 59 + rows * 59 / 2};
}

// The keyboard's value field above its keys.
struct Area {
  int x, y, w, h;
};
constexpr Area kValueField{(800 - 4 * 99) / 2 + 10, 5 + 59 + 5, 4 * 99 - 20, 59 - 10};

PanelPoint MenuEntry(int id) {
  for (const PlxMenuButton& b : MenuButtons(PlxMenu::Parms, {.model = 0}))
    if (b.id == id) return CellCentre(0, b.row, 1, 1);
  ADD_FAILURE() << "no menu entry " << id;
  return {};
}

PanelPoint LayoutControl(int id) {
  HeadsLayoutInput in;
  in.columns = kColours;
  in.rows = kRowsPerColour;
  in.sections.open[0] = in.sections.open[1] = in.sections.open[2] = true;  // below 5 rows
  for (const HeadsLayoutControl& c : HeadsLayoutControls(in))
    if (c.id == id) return CellCentre(c.x, c.y, c.w, c.h);
  ADD_FAILURE() << "no layout control " << id;
  return {};
}

// The main panel's remote panel, connected again when the printer drops it (a picture it could
// not deliver in time under load): a new one is sent the whole screen.
class Panel {
 public:
  explicit Panel(std::uint16_t port) : port_(port) {}
  bool Connect() {
    client_ = std::make_unique<rpanel::Client>();
    copied_from_ = nullptr;
    return client_->Connect(port_, 1000) &&
           WaitUntil([&] { return client_->pictures() > 0 || client_->closed(); }, 30'000) &&
           !client_->closed();
  }
  rpanel::Client& live() {
    if (client_->closed()) Connect();
    return *client_;
  }
  Rgb At(PanelPoint p) { return Pixel(Picture(), width_, p); }
  // Every other pixel of an area.
  std::vector<Rgb> Region(const Area& a) {
    const std::vector<std::uint32_t>& picture = Picture();
    std::vector<Rgb> out;
    for (int y = a.y; y < a.y + a.h; y += 2)
      for (int x = a.x; x < a.x + a.w; x += 2) out.push_back(Pixel(picture, width_, {x, y}));
    return out;
  }
  bool Press(PanelPoint p) { return live().Press(p.x, p.y); }
  bool Release(PanelPoint p) { return live().Release(p.x, p.y); }
  bool Tap(PanelPoint p) { return Press(p) && Release(p); }
  void Close() { client_->Close(); }

 private:
  // The client's picture, copied again only when another has come.
  const std::vector<std::uint32_t>& Picture() {
    rpanel::Client& c = live();
    const int count = c.pictures();
    if (&c != copied_from_ || count != copied_count_) {
      copied_from_ = &c;
      copied_count_ = count;
      width_ = c.width();
      picture_ = c.Picture();
    }
    return picture_;
  }

  std::uint16_t port_;
  std::unique_ptr<rpanel::Client> client_;
  const rpanel::Client* copied_from_ = nullptr;
  int copied_count_ = -1, width_ = 0;
  std::vector<std::uint32_t> picture_;
};

// What the pictures tell apart. The start-up page's green "Initialize" key; the heads diagnostics
// page's light list over most of the screen; the heads layout page's port fields over its dark
// ground; the numeric keyboard's light ground across the whole screen.
bool StartupPageShown(Panel& p) { return Green(p.At({150, 320})); }
bool DiagnosticsShown(Panel& p) {
  return Light(p.At({400, 300})) && Light(p.At({190, 570})) && Dark(p.At({650, 300}));
}
bool LayoutShown(Panel& p) {
  const PanelPoint port = LayoutControl(Layout::ID_HEADPORT1);
  return Dark(p.At({400, 300})) && Light(p.At(port)) && Dark(p.At({650, 300}));
}
bool KeypadShown(Panel& p) { return Light(p.At({650, 300})) && Light(p.At({150, 300})); }

bool AllLamps(Panel& p, bool (*lit)(Rgb)) {
  for (int n = 0; n < kHeads; ++n)
    if (!lit(p.At(Lamp(n)))) return false;
  return true;
}

// "Heads reinit" drawn enabled (light) or disabled (dark): two points of its face.
int ReinitFace(Panel& p) {
  const PanelPoint centre = LayoutControl(Layout::ID_HEADS_REINIT);
  const Rgb a = p.At({centre.x - 60, centre.y - 12}), b = p.At({centre.x + 40, centre.y - 12});
  if (Light(a) && Light(b)) return 1;
  if (Dark(a) && Dark(b)) return 0;
  return -1;
}

// The program's live log as its web page reads it ("/json/logs/debug"), the messages since the
// last call appended.
class LiveLog {
 public:
  explicit LiveLog(int port) : port_(static_cast<std::uint16_t>(port)) {}
  const std::string& Read() {
    const std::string answer =
        http_test::Exchange(port_,
                            "GET /json/logs/debug?index=" + std::to_string(next_) +
                                " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                            5000);
    const std::string key = "\"count\": ";
    const std::size_t at = answer.find(key);
    if (at == std::string::npos) return text_;
    const long long count = std::atoll(answer.c_str() + at + key.size());
    for (std::size_t m = answer.find("\"msg\": \"", at); m != std::string::npos;
         m = answer.find("\"msg\": \"", m + 1)) {
      const std::size_t end = answer.find("\"\r\n", m + 8);
      if (end == std::string::npos) break;
      text_.append(answer, m + 8, end - m - 8).push_back('\n');
    }
    if (count > next_) next_ = count;
    return text_;
  }
  // How often a message has come so far.
  int Count(const std::string& message) {
    const std::string& text = Read();
    int n = 0;
    for (std::size_t at = text.find(message + "\n"); at != std::string::npos;
         at = text.find(message + "\n", at + 1))
      ++n;
    return n;
  }
  const std::string& text() const { return text_; }

 private:
  std::uint16_t port_;
  long long next_ = 0;
  std::string text_;
};

// The serial of the head the program found at a colour column and row ("/json/heads"); empty
// when none.
std::string InstalledSerial(int web_port, int column, int row) {
  const std::string answer = http_test::Exchange(
      static_cast<std::uint16_t>(web_port),
      "GET /json/heads HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5000);
  const std::size_t removed = answer.find("\"Uninstalled\"");
  const auto number_after = [&](const std::string& key, std::size_t from) {
    const std::size_t at = answer.find(key, from);
    return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + key.size());
  };
  for (std::size_t at = answer.find("\"Column\": "); at < removed;
       at = answer.find("\"Column\": ", at + 1)) {
    if (number_after("\"Column\": ", at) != column || number_after("\"Row\": ", at) != row)
      continue;
    const std::string key = "\"Serial\": \"";
    const std::size_t begin = answer.find(key, at);
    if (begin == std::string::npos) return "";
    const std::size_t end = answer.find('"', begin + key.size());
    return end == std::string::npos ? ""
                                    : answer.substr(begin + key.size(), end - begin - key.size());
  }
  return "";
}

// Every stand-in head shows "Ready" (a green lamp); the boards switched off show every row's lamp
// off, and on again (the key held, as it wants) the program connects to its stand-ins afresh and
// they report again, every head "Ready". A head's port changed on the layout page enables "Heads
// reinit"; pressed, it re-initialises the heads, shows the diagnostics page with the head found
// at its new port, and is disabled again.
TEST(HeadsDiagnosticsProgramTest, BoardPowerAndReinitRestartTheStandInHeads) {
  testing_support::XvfbServer server{"800x600x24"};
  ASSERT_FALSE(server.display().empty()) << "Xvfb (Debian's xvfb) must be installed";
  testing_support::TempWorkDir dir;
  web_test::CopyDefaultSkin();
  const std::filesystem::path stand_in = std::filesystem::absolute("Stravolin.exe");
  std::filesystem::copy_file(HEAD_CONTROLLER_SIM_PROGRAM, stand_in);
  testing_support::StandInsStopped stop{stand_in.string()};
  dir.Write("Status.par", "Status.BoardsPower=1\r\n");
  dir.Write("HeadsLayout.par",
            "HeadsLayout.NumberOfColors=" + std::to_string(kColours) +
                "\r\nHeadsLayout.HeadsPerColor=" + std::to_string(kRowsPerColour) + "\r\n");
  const int base = testing_support::FreeHeadPortBase(print::kHeadControllers);
  ASSERT_NE(base, 0);
  // Machine control stays out: "-vk" builds the legacy machine, not served here.
  web_test::RunningPrinter printer;
  ASSERT_NO_FATAL_FAILURE(
      printer.Start({"-vk", "-no_ctrl", "-window"},
                    {"DISPLAY=" + server.display(), "PLX_HC_PORT_BASE=" + std::to_string(base)}));
  LiveLog log(printer.web_port());

  Panel panel(static_cast<std::uint16_t>(printer.panel_port()));
  ASSERT_TRUE(WaitUntil([&] { return panel.Connect() || printer.Ended(); }, 60'000));
  ASSERT_FALSE(printer.Ended());
  ASSERT_TRUE(WaitUntil([&] { return StartupPageShown(panel) || printer.Ended(); }, 120'000));

  // A press while a page is still being built is lost: pressed again until the page changes.
  const auto press_until = [&](PanelPoint key, bool (*shown)(Panel&)) {
    for (int i = 0; i < 10 && !printer.Ended(); ++i) {
      if (!panel.Tap(key)) continue;
      if (WaitUntil([&] { return shown(panel) || printer.Ended(); }, 10'000))
        return !printer.Ended();
    }
    return false;
  };
  // The start-up page's maintenance key (an image larger than its cell) opens the motion
  // diagnostics page with the parameters menu, whose entry opens the heads diagnostics page.
  const PanelPoint maintenance = CellCentre(6, 1, 1, 1);
  ASSERT_TRUE(press_until(maintenance, [](Panel& p) { return !StartupPageShown(p); }));
  ASSERT_TRUE(press_until(MenuEntry(Diagnostics::ID_MENU_ENTRY), DiagnosticsShown));
  ASSERT_TRUE(WaitUntil([&] { return AllLamps(panel, Green) || printer.Ended(); }, 120'000))
      << log.Read();
  // Each stand-in greets on its log connection: the count tells a connection made afresh.
  ASSERT_TRUE(WaitUntil(
      [&] { return log.Count("Stravolin #1 ready") >= 1 && log.Count("Stravolin #2 ready") >= 1; },
      30'000))
      << log.text();
  const int greeted1 = log.Count("Stravolin #1 ready"), greeted2 = log.Count("Stravolin #2 ready");
  const auto greeted_again = [&](int times) {
    return (log.Count("Stravolin #1 ready") == greeted1 + times &&
            log.Count("Stravolin #2 ready") == greeted2 + times) ||
           printer.Ended();
  };

  // Board power off takes a plain press (pressed again only while nothing changed: switching on
  // wants the key held), and every row's lamp goes off.
  const PanelPoint board_power = CellCentre(7, 1, 1, 1);
  ASSERT_TRUE(press_until(board_power, [](Panel& p) { return AllLamps(p, Grey); }));
  EXPECT_TRUE(WaitUntil([&] { return log.Count("Boards Power OFF") == 1; }, 30'000)) << log.text();

  // On again: held until it acts.
  ASSERT_TRUE(panel.Press(board_power));
  const bool switched_on =
      WaitUntil([&] { return log.Count("Boards Power ON") == 1 || printer.Ended(); }, 60'000);
  ASSERT_TRUE(panel.Release(board_power));
  ASSERT_TRUE(switched_on) << log.text();
  EXPECT_TRUE(WaitUntil([&] { return greeted_again(1); }, 60'000)) << log.text();
  EXPECT_TRUE(WaitUntil([&] { return AllLamps(panel, Green) || printer.Ended(); }, 60'000));

  // The heads layout page at the administrator's level (the machine-side login of the web's
  // access page, with an account made by the account tool): its reinit key is disabled until a
  // port changes.
  const auto login = web_test::CurlEach(printer.web_port(), {{"/access_authenticate?level=3", 3}});
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].status, 200);
  ASSERT_TRUE(press_until(MenuEntry(290), LayoutShown));
  EXPECT_TRUE(WaitUntil([&] { return ReinitFace(panel) == 0 || printer.Ended(); }, 30'000));
  // The second colour's second head moves from channel 2 to channel 3 of the second controller.
  const int port_id = Layout::ID_HEADPORT1 + 1 + 8 * 1;
  ASSERT_TRUE(press_until(LayoutControl(port_id), KeypadShown));
  // A press that comes while the keyboard still handles the one before is dropped (a double tap
  // acts once): each key is pressed once the value before shows, and again when it is lost.
  for (PanelPoint key : {Keypad(2, 1), Keypad(1, 2), Keypad(2, 2)}) {
    const std::vector<Rgb> before = panel.Region(kValueField);
    bool typed = false;
    for (int i = 0; i < 3 && !typed && !printer.Ended(); ++i) {
      ASSERT_TRUE(panel.Tap(key));
      typed = WaitUntil([&] { return panel.Region(kValueField) != before; }, 10'000);
    }
    ASSERT_TRUE(typed);
  }
  ASSERT_TRUE(press_until(Keypad(3, 4, 2), LayoutShown));
  EXPECT_TRUE(WaitUntil([&] { return ReinitFace(panel) == 1 || printer.Ended(); }, 30'000));

  // "Heads reinit": the heads restart and the diagnostics page shows them, the moved one found at
  // its new channel. Pressed once: the restart holds the panel a few seconds, and a second press
  // would land on the page that follows.
  ASSERT_TRUE(panel.Tap(LayoutControl(Layout::ID_HEADS_REINIT)));
  ASSERT_TRUE(WaitUntil([&] { return DiagnosticsShown(panel) || printer.Ended(); }, 60'000));
  EXPECT_TRUE(WaitUntil([&] { return greeted_again(2); }, 60'000)) << log.text();
  EXPECT_TRUE(WaitUntil([&] { return AllLamps(panel, Green) || printer.Ended(); }, 60'000));
  EXPECT_TRUE(WaitUntil(
      [&] { return InstalledSerial(printer.web_port(), 2, 2) == "SN10203" || printer.Ended(); },
      30'000))
      << InstalledSerial(printer.web_port(), 2, 2);
  ASSERT_TRUE(press_until(MenuEntry(290), LayoutShown));
  EXPECT_TRUE(WaitUntil([&] { return ReinitFace(panel) == 0 || printer.Ended(); }, 30'000));

  panel.Close();
  EXPECT_EQ(printer.Stop(), 0) << "the program ended before or at its end";
}

}  // namespace

// A whole job through the running printer program, as an operator and a RIP would drive it: the
// program (no "-remote") in its simulator configuration or with its heads virtual on the
// head-controller stand-in, its panel pressed through the remote
// panel, a job sent by the RIP test client to DataPort, the progress read from the web server,
// the job's record and the event log read from the working folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/core/plx_events.h"
#include "frameworklib/http/http_test_client.h"
#include "machine_sim/roll_machine.h"
#include "platform/address_map.h"
#include "platform/files.h"
#include "platform/process.h"
#include "print/head_host.h"
#include "rpanel_client/rpanel_client.h"
#include "support/head_stand_ins.h"
#include "support/panel_cells.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"
#include "ui/diagnostics_page.h"

namespace {

using testing_support::WaitUntil;

struct KillOnExit {
  platform::Process& process;
  ~KillOnExit() { process.Kill(); }
};

// The pixel of the remote panel's picture at (x, y), as R, G, B.
using Rgb = testing_support::PanelRgb;
Rgb PixelAt(const rpanel::Client& panel, int x, int y) {
  return testing_support::PicturePixel(panel.Picture(), panel.width(), x, y);
}
bool Light(Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; }
bool Dark(Rgb c) { return c.r < 100 && c.g < 100 && c.b < 100; }
bool Green(Rgb c) { return c.g > c.r + 50 && c.g > c.b + 50; }

// Places of the 800 x 600 layout that tell the pages apart: the start-up page's green
// "Initialize" key; the local-mode page's white media field (greyed under a modal list), right of
// the media's name and inside the field where it is narrowest (2.5 cells from x 103 to 350,
// beside the tensioning field of the model-10 family's page), where the remote-mode page has its
// dark background; the pause-reason list's first row over the mode pages' dark top line.
constexpr int kInitX = 200, kInitY = 355;
constexpr int kMediaFieldX = 340, kMediaFieldY = 166;
constexpr int kListRowX = 340, kListRowY = 47;
// The local (pause) and remote keys of both mode pages.
constexpr int kPauseX = 52, kRemoteX = 152, kKeysY = 34;

// A question box's "No" key and the places of the "Yes" key's green tick and of its red cross.
constexpr int kNoX = 650, kYesNoY = 511;
constexpr int kTickX = 425, kCrossX = 600, kMarksY = 500;

bool StartupPageShown(const rpanel::Client& p) { return Green(PixelAt(p, 150, 320)); }
bool LocalModePageShown(const rpanel::Client& p) {
  return !StartupPageShown(p) && Light(PixelAt(p, kMediaFieldX, kMediaFieldY)) &&
         Dark(PixelAt(p, kListRowX, kListRowY));
}
bool RemoteModePageShown(const rpanel::Client& p) {
  return !StartupPageShown(p) && Dark(PixelAt(p, kMediaFieldX, kMediaFieldY)) &&
         Dark(PixelAt(p, kListRowX, kListRowY));
}

bool YesNoBoxShown(const rpanel::Client& p) {
  const Rgb cross = PixelAt(p, kCrossX, kMarksY);
  return Green(PixelAt(p, kTickX, kMarksY)) && cross.r > cross.g + 50 && cross.r > cross.b + 50;
}

// The list's row is bluish white, where a question box has its yellowish margin.
bool PauseReasonListShown(const rpanel::Client& p) {
  const Rgb row = PixelAt(p, kListRowX, kListRowY);
  return !StartupPageShown(p) && !YesNoBoxShown(p) && Light(row) && row.b > 230;
}

void Click(rpanel::Client& panel, int x, int y) {
  ASSERT_TRUE(panel.Press(x, y));
  ASSERT_TRUE(panel.Release(x, y));
}

// The running job's percent from the web server's "/json/job"; -1 when there is none.
int JobProgress(std::uint16_t web_port) {
  const std::string answer = http_test::Exchange(
      web_port, "GET /json/job HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 2000);
  if (answer.find("\"job_status\": \"in progress") == std::string::npos) return -1;
  const std::string key = "\"job_progress\": ";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(answer.c_str() + at + key.size());
}

std::vector<OperatorEventRecord> Events() {
  std::vector<OperatorEventRecord> out;
  const auto bytes = platform::ReadFile("events.log");
  if (!bytes.has_value()) return out;
  for (std::size_t at = 0; at + OperatorEventRecord::kSize <= bytes->size();
       at += OperatorEventRecord::kSize)
    out.push_back(OperatorEventRecord::Decode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes->data()) + at, OperatorEventRecord::kSize)));
  return out;
}

// The end of the program's logs, for a failure's message.
// The program's logs, whole.
std::string ProgramLog() {
  std::string log;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("Logs", ec))
    if (entry.path().extension() == ".log")
      log += platform::ReadFile(entry.path().string()).value_or("");
  return log;
}

std::string LogTail() {
  const std::string log = ProgramLog();
  // Without the web server's connection lines, which the progress reads fill it with, and the
  // loop's timing and the nodes' process data, which fill it as fast.
  std::string kept;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string_view line(log.data() + at, end - at);
    if (line.find("HTTP: ") == std::string_view::npos &&
        line.find("A.Loop: ") == std::string_view::npos &&
        line.find("PDO") == std::string_view::npos &&
        line.find("Error not shown") == std::string_view::npos)
      kept.append(line);
    at = end;
  }
  return kept.size() > 4000 ? kept.substr(kept.size() - 4000) : kept;
}

// The last record of "printjobs5.dat" (1024 bytes each): its end status, byte 704; -1 without one.
int LastJobStatus() {
  const auto bytes = platform::ReadFile("printjobs5.dat");
  if (!bytes.has_value() || bytes->size() < 1024) return -1;
  return static_cast<std::uint8_t>((*bytes)[bytes->size() / 1024 * 1024 - 1024 + 704]);
}

// How the program runs: its arguments after the port shift's, and what its working folder holds
// beside the common files.
struct ProgramSetup {
  std::vector<std::string> prefix;  // "env" settings before the program
  std::vector<std::string> args;
  // The model whose roll control forgets the winder's direction at its start: the operator jogs
  // the winder once from the maintenance page before remote mode. 0: none.
  int jog_winder_model = 0;
};

// The centre of a page layout's control on the 800 x 600 layout: its place and size in cells, or
// in pixels written as 4096 + pixels.
testing_support::PanelPoint ControlCentre(const StatusControl& c) {
  const auto pixels = [](double v, int cell, int margin) {
    return v >= 4096 ? static_cast<int>(v) - 4096 : static_cast<int>(cell * v) + margin;
  };
  using testing_support::kPanelCellH, testing_support::kPanelCellW;
  const int left = pixels(c.x, kPanelCellW, testing_support::kPanelMarginX);
  const int top = pixels(c.y, kPanelCellH, testing_support::kPanelMarginY);
  return {left + pixels(c.w, kPanelCellW, 0) / 2, top + pixels(c.h, kPanelCellH, 0) / 2};
}

// The panel's text keyboard on the 800 x 600 layout (keys 57 pixels wide from x 1, rows 59 high):
// a digit of its digits' row, and Enter.
testing_support::PanelPoint KeyboardDigit(char digit) {
  const int i = digit == '0' ? 9 : digit - '1';
  return {1 + static_cast<int>((1.5 + i) * 57) + 28, 3 * 59 + 29};
}
constexpr testing_support::PanelPoint kKeyboardEnter{1 + static_cast<int>(12.5 * 57) + 42,
                                                     5 * 59 + 29};

// An operator's account of level 2, who may jog the rolls from the maintenance page.
constexpr const char* kOperatorPassword = "2468";

// The winder's forward jog key of the model's maintenance page, its drives ready.
testing_support::PanelPoint WinderJogKey(int model) {
  DiagnosticsInput in;
  in.model = model;
  in.builtin_winder = machine_sim::RollMachineLayoutOf(model).roll_variant;
  for (DiagnosticsRowState& row : in.rows) row = {1, true, "Ready"};
  for (const DiagnosticsControl& c : DiagnosticsLayout(in).controls)
    if (c.id == 1371) return ControlCentre(c);
  return {};
}

// A click of the left button at (x, y) of the program's window, as the X server delivers it from
// the pointer.
bool XClick(const std::string& display, int x, int y) {
  platform::Process xdotool;
  return xdotool.Start({"env", "DISPLAY=" + display, "xdotool", "search", "--name", "VZ Series",
                        "mousemove", "--window", "%1", std::to_string(x), std::to_string(y),
                        "click", "1"},
                       true) &&
         xdotool.Wait(10'000) == 0;
}

// A long job (its percent read a few times on the way) or a short one; or first a job in a mode
// the machine cannot print (five passes), which is refused, then the short one.
enum class JobLength { Long, Short, RefusedThenShort };

// The operator initialises the printer and presses the remote-mode key on the remote panel,
// giving the pause's reason from the list; a RIP sends a job that the printer prints to its end
// while the percent rises; the pause key then brings back the local-mode page. The event log holds
// the pause reason, the job's start with the media code, and its end.
// With x_display, the remote-mode key is pressed through that X server.
void RunWholeJob(const testing_support::TempWorkDir& dir, const ProgramSetup& setup,
                 const std::string& x_display = {}, JobLength length = JobLength::Long) {
  const std::string program = PLEXAFW64_PROGRAM;
  std::filesystem::create_directories("Skins");
  std::filesystem::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default", "Skins/Default",
                        std::filesystem::copy_options::recursive);
  // No warning is ignored: the heads come ready, simulated or on the stand-ins. Pauses are
  // recorded from the first second, with one reason to choose.
  dir.Write("Settings.par",
            "Settings.EventLog.EnableLog=1\r\nSettings.EventLog.MinimumPauseTime=0\r\n");
  std::string reasons(1600, '\0');
  reasons[0] = 7;
  reasons.replace(2, 12, "Media change");
  dir.Write("events2.dat", reasons);

  if (setup.jog_winder_model != 0) {
    platform::Process accounts;
    ASSERT_TRUE(accounts.Start({ACCOUNT_TOOL, "operator", kOperatorPassword, "2"}, true));
    ASSERT_EQ(accounts.Wait(60'000), 0);
  }
  const int shift = testing_support::FreePortShift();
  ASSERT_NE(shift, 0);
  platform::Process app;
  KillOnExit end{app};
  std::vector<std::string> argv = setup.prefix;
  argv.push_back(program);
  argv.insert(argv.end(), setup.args.begin(), setup.args.end());
  argv.push_back("-window");
  ASSERT_TRUE(app.Start(testing_support::WithPortShift(shift, argv), true));
  const auto ended = [&] { return app.Wait(0).has_value(); };

  // The main panel's remote panel (number 1).
  auto panel = std::make_unique<rpanel::Client>();
  const auto panel_port = static_cast<std::uint16_t>(9201 + shift);
  ASSERT_TRUE(WaitUntil([&] { return panel->Connect(panel_port, 1000) || ended(); }, 120'000));
  // The printer drops a panel whose picture it cannot deliver in time: a new one connected in its
  // place is sent the whole screen. One that failed to connect is tried again at the next call.
  bool connected = true;
  const auto live = [&]() -> rpanel::Client& {
    if (panel->closed() || !connected) {
      panel = std::make_unique<rpanel::Client>();
      connected = panel->Connect(panel_port, 5000);
      if (connected) WaitUntil([&] { return panel->pictures() > 0; }, 5'000);
    }
    return *panel;
  };
  ASSERT_FALSE(ended());
  ASSERT_TRUE(WaitUntil([&] { return StartupPageShown(live()) || ended(); }, 120'000))
      << "panel pictures: " << panel->pictures() << ", closed: " << panel->closed() << "\n"
      << LogTail();
  ASSERT_FALSE(ended());

  // A press while the page is rebuilt (its flags still settle after start) is lost: pressed again
  // while the key still shows; it is gone from the page as soon as the sequence runs.
  bool local_shown = false;
  for (int i = 0; i < 10 && !local_shown && !ended(); ++i) {
    if (StartupPageShown(live())) Click(live(), kInitX, kInitY);
    local_shown = WaitUntil([&] { return LocalModePageShown(live()) || ended(); }, 10'000) &&
                  !ended();
  }
  ASSERT_TRUE(local_shown || WaitUntil([&] { return LocalModePageShown(live()); }, 60'000))
      << "start-up page shown: " << StartupPageShown(live()) << "\n" << LogTail();
  if (setup.jog_winder_model != 0) {
    // The maintenance page from the local-mode page's key, the winder's forward jog, and back.
    const testing_support::PanelPoint maintenance = testing_support::CellCentre(0, 5.5, 1, 1);
    const testing_support::PanelPoint jog = WinderJogKey(setup.jog_winder_model);
    ASSERT_NE(jog.x, 0);
    Click(live(), maintenance.x, maintenance.y);
    ASSERT_TRUE(WaitUntil([&] { return !LocalModePageShown(live()); }, 10'000));
    // The jog keys ask for an operator's login: the key pressed once brings up the password's
    // keyboard.
    Click(live(), jog.x, jog.y);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The keyboard takes one key at a time, each once its last press is drawn.
    for (const char* c = kOperatorPassword; *c != '\0'; ++c) {
      const testing_support::PanelPoint key = KeyboardDigit(*c);
      Click(live(), key.x, key.y);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Click(live(), kKeyboardEnter.x, kKeyboardEnter.y);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Held a moment: the winder takes up media and its dancer tells the winding.
    ASSERT_TRUE(live().Press(jog.x, jog.y));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(live().Release(jog.x, jog.y));
    const testing_support::PanelPoint back = testing_support::CellCentre(0, 9, 1, 1);
    Click(live(), back.x, back.y);
    ASSERT_TRUE(WaitUntil([&] { return LocalModePageShown(live()); }, 10'000)) << LogTail();
  }
  // The remote-mode key is enabled at the page's first update after it shows: pressed again
  // until the reason list opens.
  bool list_shown = false;
  // With machine control and a pressure roll the program first asks whether to lower it: no (the
  // simulated machine has no pressure roll to come down).
  for (int i = 0; i < 30 && !list_shown; ++i) {
    if (YesNoBoxShown(live()))
      Click(live(), kNoX, kYesNoY);
    else if (!x_display.empty())
      ASSERT_TRUE(XClick(x_display, kRemoteX, kKeysY));
    else
      Click(live(), kRemoteX, kKeysY);
    list_shown = WaitUntil([&] { return PauseReasonListShown(live()); }, 2'000);
  }
  ASSERT_TRUE(list_shown) << LogTail();
  Click(live(), kListRowX, kListRowY);
  ASSERT_TRUE(WaitUntil([&] { return RemoteModePageShown(live()); }, 60'000)) << LogTail();

  // A long job lasts long enough to read its percent a few times on the way. Four passes at
  // 600 x 600 dpi with 4 levels is a mode of every model (model 8's single pass times four).
  const bool long_job = length == JobLength::Long;
  if (length == JobLength::RefusedThenShort) {
    platform::Process refused;
    KillOnExit end_refused{refused};
    ASSERT_TRUE(refused.Start({RIP_CLIENT_PROGRAM, "--port", std::to_string(9100 + shift),
                               "--xres", "600", "--yres", "600", "--passes", "5", "--dpd", "3",
                               "--width", "200", "--height", "600", "--colors", "4"},
                              true));
    ASSERT_TRUE(WaitUntil([] { return ProgramLog().find("StartJob Failed") != std::string::npos; },
                          60'000))
        << LogTail();
    EXPECT_NE(ProgramLog().find("#249"), std::string::npos) << LogTail();
    refused.Wait(60'000);
    ASSERT_NE(LastJobStatus(), 1);
  }
  platform::Process rip;
  KillOnExit end_rip{rip};
  ASSERT_TRUE(rip.Start({RIP_CLIENT_PROGRAM, "--port", std::to_string(9100 + shift), "--xres",
                         "600", "--yres", "600", "--passes", "4", "--dpd", "3",
                         "--width", "200", "--height", long_job ? "48000" : "600", "--colors",
                         "4", "--seed", "7"},
                        true));
  const auto web_port = static_cast<std::uint16_t>(80 + shift +
                                                   platform::AddressMap::Instance().ServicePortOffset());
  std::set<int> percents;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int p = JobProgress(web_port);
        if (p > 0) percents.insert(p);
        return LastJobStatus() == 1;
      },
      // Model 8's simulated carriage takes its real time: a minute and a half for the short job.
      240'000)) << LogTail();
  EXPECT_EQ(rip.Wait(60'000), 0);
  // Rising: at least two figures on the way, the first below 100.
  std::string seen;
  for (int p : percents) seen += " " + std::to_string(p);
  if (long_job) {
    ASSERT_GE(percents.size(), 2u) << "percents seen:" << seen;
    EXPECT_LT(*percents.begin(), 100);
  }
  // The refused job's error stays on the panel for the operator, its record in the event log
  // before the job's.
  if (length == JobLength::RefusedThenShort) {
    std::vector<OperatorEventRecord> events;
    ASSERT_TRUE(WaitUntil(
        [&] {
          events = Events();
          return events.size() >= 4 && events.back().code == kEventEndJob;
        },
        60'000));
    EXPECT_EQ(events[events.size() - 4].description, "Error: #249");
    return;
  }
  EXPECT_TRUE(RemoteModePageShown(live()));

  Click(live(), kPauseX, kKeysY);
  EXPECT_TRUE(WaitUntil([&] { return LocalModePageShown(live()); }, 60'000)) << LogTail();

  std::vector<int> codes;
  std::vector<OperatorEventRecord> events;
  ASSERT_TRUE(WaitUntil(
      [&] {
        events = Events();
        return events.size() >= 4 && events.back().code == kEventEndJob;
      },
      60'000));
  for (const OperatorEventRecord& e : events) codes.push_back(e.code);
  // Before the reason, the boot's own records ("Initializing", "Machine ready").
  const std::vector<int> tail(codes.end() - 4, codes.end());
  EXPECT_EQ(tail, (std::vector<int>{7, kEventStartJob, kEventMediaCode, kEventEndJob}));
  EXPECT_EQ(events[events.size() - 4].description, "Media change");
  EXPECT_EQ(events[events.size() - 2].notes, "A1234");

  panel->Close();
  ::kill(app.pid(), SIGINT);
  EXPECT_EQ(app.Wait(60'000), 0) << LogTail();
}

// The same with the program's window on an X server, where the remote-mode key is pressed by the
// pointer.
TEST(PlxWholeJobTest, RemoteModeKeyByAnXEventJobToItsEndAndPause) {
  testing_support::XvfbServer server{"800x600x24"};
  ASSERT_FALSE(server.display().empty()) << "Xvfb (Debian's xvfb) must be installed";
  testing_support::TempWorkDir dir;
  dir.Write("Status.par", "Status.CurrentMediaCode=A1234\r\n");
  RunWholeJob(dir, {{"DISPLAY=" + server.display()}, {"-simulator"}}, server.display());
}

TEST(PlxWholeJobTest, RemoteModeKeyJobToItsEndAndPause) {
  testing_support::TempWorkDir dir;
  dir.Write("Status.par", "Status.CurrentMediaCode=A1234\r\n");
  RunWholeJob(dir, {{}, {"-simulator"}});
}

// The head-controller stand-in installed in the working folder as the printer's head-controller
// program (the program starts it in virtual mode) under a port base of the test's own; every copy
// it started is stopped at the end.
struct VirtualHeads {
  VirtualHeads() { std::filesystem::copy_file(HEAD_CONTROLLER_SIM_PROGRAM, stop.exe); }
  std::string Env() const { return "PLX_HC_PORT_BASE=" + std::to_string(port_base); }
  testing_support::StandInsStopped stop{std::filesystem::absolute("Stravolin.exe").string()};
  int port_base = testing_support::FreeHeadPortBase(print::kHeadControllers);
};

// Everything the program wrote into its log files.
std::string ProgramLogs() {
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator("Logs"))
    if (entry.path().extension() == ".log")
      log += platform::ReadFile(entry.path().string()).value_or("");
  return log;
}

// The same through the program with its heads virtual ("-vk"): the head-controller stand-in
// installed in the working folder as the printer's head-controller program, which the program
// starts and connects to under a port base of the test's own, the boards powered. Machine control
// stays out ("-no_ctrl"): the machine "-vk" builds is the legacy one, whose motion unit opens the
// capping at the job's start and is not served here.
TEST(PlxWholeJobTest, VirtualHeadsJobToItsEndAndPause) {
  testing_support::TempWorkDir dir;
  const VirtualHeads heads;
  dir.Write("Status.par", "Status.CurrentMediaCode=A1234\r\nStatus.BoardsPower=1\r\n");
  ASSERT_NE(heads.port_base, 0);
  RunWholeJob(dir, {{heads.Env()}, {"-vk", "-no_ctrl"}});
  // The swathes went to the stand-in the program started: its log reached the program's.
  const std::string log = ProgramLogs();
  EXPECT_NE(log.find("ZavHC1: Stravolin #1 ready"), std::string::npos);
  EXPECT_EQ(log.find("No Motion device"), std::string::npos) << "machine control stayed out";
  // The pass loop started printing through the head-controller client, which heats the heads.
  EXPECT_NE(log.find("StartPrinting"), std::string::npos);
}

// The simulated machine of a model started beside the program (tools/machine_sim), its boards on
// the loopback addresses of the machine's and the nodes of its CAN card bus (where it has one) on
// a virtual bus of its own, whose port it prints, as it prints the program's option for the
// model. With write_parameters it first writes the model's parameters into the working folder.
struct ModelMachine {
  platform::Process process;
  int output = -1;
  std::uint16_t link_port = 0;  // 0 without a card bus
  std::string option;
  std::string said;
  ~ModelMachine() {
    process.Kill();
    if (output >= 0) platform::ClosePipe(output);
  }
  bool Start(int model, bool write_parameters) {
    std::vector<std::string> argv{"env", "PLX_LOOPBACK=1", MACHINE_SIM_PROGRAM, "--model",
                                  std::to_string(model), "--can-link", "0"};
    if (write_parameters) argv.push_back("--write-parameters");
    if (!process.StartPiped(argv, &output)) return false;
    char buffer[512];
    for (int i = 0; i < 300 && said.find("Ctrl-C") == std::string::npos; ++i) {
      const int n = platform::ReadPipe(output, buffer, sizeof buffer, 100);
      if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string start = "start the program with ";
    const std::size_t with = said.find(start);
    if (with == std::string::npos) return false;
    option = said.substr(with + start.size(), said.find(';', with) - with - start.size());
    const std::string key = "CAN card bus on 127.0.0.1:";
    if (const std::size_t at = said.find(key); at != std::string::npos)
      link_port = static_cast<std::uint16_t>(std::atoi(said.c_str() + at + key.size()));
    return true;
  }
};

// A job in a mode that the machine cannot print is refused with the RIP parameter error, and the
// next job prints to its end.
TEST(PlxWholeJobTest, ARefusedModeThenAJobToItsEnd) {
  testing_support::TempWorkDir dir;
  const VirtualHeads heads;
  dir.Write("Status.par", "Status.CurrentMediaCode=A1234\r\nStatus.BoardsPower=1\r\n");
  ASSERT_NE(heads.port_base, 0);
  RunWholeJob(dir, {{heads.Env()}, {"-vk", "-no_ctrl"}}, {},
              JobLength::RefusedThenShort);
}

// The same with machine control: the simulated legacy machine serves the motion unit that opens
// the capping at the job's start and moves the carriage and the belt, and the ink-supply unit.
TEST(PlxWholeJobTest, VirtualHeadsAndMachineJobToItsEndAndPause) {
  testing_support::TempWorkDir dir;
  ModelMachine machine;
  ASSERT_TRUE(machine.Start(0, false));
  ASSERT_NE(machine.link_port, 0) << machine.said;
  const VirtualHeads heads;
  dir.Write("Status.par", "Status.CurrentMediaCode=A1234\r\nStatus.BoardsPower=1\r\n");
  // An ink in every channel: the swathes of a head without one are never sent to it.
  std::string inks;
  for (int c = 1; c <= 8; ++c)
    inks += "InkSet.Color" + std::to_string(c) + ".ColorIndex=" + std::to_string(c) +
            "\r\nInkSet.Color" + std::to_string(c) + ".InkWaveform=Test ink\r\n";
  dir.Write("InkSet.par", inks);
  ASSERT_NE(heads.port_base, 0);
  RunWholeJob(dir, {{heads.Env(),
                     "PLX_CAN_LINK=" + std::to_string(machine.link_port)},
                    {"-vk"}});
  const std::string log = ProgramLogs();
  EXPECT_NE(log.find("ZavHC1: Stravolin #1 ready"), std::string::npos);
  EXPECT_NE(log.find("A.Loop: Starting automation loop"), std::string::npos);
  EXPECT_NE(log.find("PrintJobControl::Loop running"), std::string::npos) << "the carriage's passes";
}

// Every model's simulated machine with nothing but the program's own defaults and what the
// simulator writes as a commissioned machine of that model holds: the operator initialises it
// from the panel and enters remote mode, and a short RIP job prints to its end on the stand-in
// head controllers that the program starts in virtual mode, with no error raised.
class PlxModelJobE2E : public ::testing::TestWithParam<int> {};

TEST_P(PlxModelJobE2E, InitialisedRemoteModeAndARipJobToItsEnd) {
  testing_support::TempWorkDir dir;
  dir.Write("Status.par", "Status.CurrentMediaCode=A1234\r\n");
  ModelMachine machine;
  ASSERT_TRUE(machine.Start(GetParam(), true)) << machine.said;
  const VirtualHeads heads;
  ASSERT_NE(heads.port_base, 0);
  std::vector<std::string> env{"PLX_LOOPBACK=1", heads.Env()};
  if (machine.link_port != 0) env.push_back("PLX_CAN_LINK=" + std::to_string(machine.link_port));
  // The dual unwinder's roll control forgets the winder's direction at its start.
  const bool dual_unwinder = GetParam() == 14;
  RunWholeJob(dir, {env, {machine.option, "-vk"}, dual_unwinder ? GetParam() : 0}, {},
              JobLength::Short);
  const std::string log = ProgramLogs();
  EXPECT_NE(log.find("ZavHC1: Stravolin #1 ready"), std::string::npos);
  EXPECT_NE(log.find("PrintJobControl::Loop running"), std::string::npos) << "the carriage's passes";
}

// One model of each builder: the older generation, model 8, the model-10 family, model 12 with
// its external "Zav-Link" winder and model 13 with both external rolls on boards 4 and 5.
INSTANTIATE_TEST_SUITE_P(Builders, PlxModelJobE2E, ::testing::Values(3, 8, 10, 12, 13));
// Every model, for scripts/print_every_model.sh (not run by the suite).
INSTANTIATE_TEST_SUITE_P(DISABLED_EveryModel, PlxModelJobE2E, ::testing::Range(0, 15));

}  // namespace

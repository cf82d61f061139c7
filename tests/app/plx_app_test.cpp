#include "app/plx_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "app/core/plx_parms.h"
#include "app/plx_printer_ports.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/startup_steps.h"
#include "frameworklib/ui/panel.h"
#include "machine/ctrl_control.h"
#include "machine/ink_channels.h"
#include "machine/model10_builder.h"
#include "machine/model8_machine.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "print/printer_ports.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ui/plx_panel.h"

namespace {

using testing_support::TempWorkDir;

// True when text has the shape: '9' stands for any digit, every other character for itself.
bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Ends a program that a failed assertion left running.
struct KillOnExit {
  platform::Process& process;
  ~KillOnExit() { process.Kill(); }
};

TEST(PlxAppTest, LoopCodeGivesTheShellsExitCode) {
  const struct {
    int loop_code;
    bool simulator;
    int exit_code;
  } cases[] = {
      {0, false, 2}, {2, true, -1}, {2, false, 0}, {3, false, 3},  {7, true, 3},
      {5, false, 1}, {4, false, 0}, {1, true, 0},  {-5, false, 0}, {99, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loop_code << (c.simulator ? " simulator" : ""));
    EXPECT_EQ(PlxApp::ExitCodeForLoopCode(c.loop_code, c.simulator), c.exit_code);
  }
}

// A panel that ends its loop at once with a chosen code and remembers how it was run.
class ScriptedPanel : public PlxPanel {
 public:
  explicit ScriptedPanel(int code) { EndLoop(code); }
};

class TestPlxApp : public PlxApp {
 public:
  int loop_code = 4;
  ScriptedPanel* panel = nullptr;
  std::string title;
  int window_width = 0, window_height = 0, screen_width = 0;
  std::string page, skin, background;

  ~TestPlxApp() override {
    if (booted_) {
      EXPECT_TRUE(Boots().Wait(10'000));
    }
  }
  void CreateParameters() override { booted_ = true; }
  void BootThread() override {
    // Seen from the boot thread, the panel exists and has its final layout.
    Boots().Release();
  }
  int RunAndRecord() {
    // The services of the run take ports that are free now, beside other copies of the program.
    platform::AddressMap& map = platform::AddressMap::Instance();
    const int shift = map.ServicePortShift();
    map.SetServicePortShift(testing_support::FreePortShift());
    const int code = Run();
    map.SetServicePortShift(shift);
    title = panel->title();
    window_width = panel->window_width();
    window_height = panel->window_height();
    screen_width = QELpanel::GetScreenWidth();
    page = panel->CurrentPage();
    skin = panel->Skin();
    background = panel->BootBackground();
    return code;
  }

 protected:
  std::unique_ptr<PlxPanel> CreatePanel() override {
    auto p = std::make_unique<ScriptedPanel>(loop_code);
    panel = p.get();
    return p;
  }

 private:
  static platform::Semaphore& Boots() {
    static platform::Semaphore boots{0, 1000};
    return boots;
  }
  bool booted_ = false;
};

TEST(PlxAppTest, RunChoosesTheWindowAndMapsTheLoopCode) {
  const struct {
    const char* line;
    int loop_code;
    const char* title;  // null: the program's name (full screen)
    int width, height, exit_code;
  } cases[] = {
      {"-no_logs", 0, nullptr, 800, 600, 2},
      {"-no_logs -simulator", 2, "VZx Simulator", 800, 600, -1},
      {"-no_logs -simulator -window", 4, "VZ Series", 800, 600, 0},
      {"-no_logs -window -GUI=1024x768", 5, "VZ Series", 1024, 768, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempWorkDir dir;
    TestPlxApp app;
    ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
    ScopedParmRegistry use(registry);
    app.SetCommandLine(c.line);
    app.loop_code = c.loop_code;
    EXPECT_EQ(app.RunAndRecord(), c.exit_code);
    EXPECT_EQ(app.title, c.title ? c.title : app.programName);
    EXPECT_EQ(app.window_width, c.width);
    EXPECT_EQ(app.window_height, c.height);
    EXPECT_EQ(app.screen_width, 800);  // the layout stays 800 x 600
    // A restart's thread (loop code 2) ends, and what it started stops, before the app goes.
    if (c.loop_code == 2) CTRL_Control(0);
    // As the program's exit path: joins the panel's index thread while its folder still exists.
    CloseLog(GetLog());
  }
}

// The run hook's choices as the rest of the program sees them, and the shut-down's calls.
TEST(PlxAppTest, RunPublishesTheModelAndShutsDownInOrder) {
  const struct {
    const char* line;
    const char* settings;  // Settings.par; null: none
    int loop_code, exit_code;
    int model;
    const char* name;
    const char* background;
    int level;
    const char* log_line;  // a line the run must log; null: none
  } cases[] = {
      {"-simulator", "Settings.Simulator.Model=12\r\nSettings.Skin=Nowhere\r\n", 3, 3, 12,
       "Orvenna", "BootGround+BootGround-VZKOV", 3, "Skin 'Nowhere' not found, using 'Default'"},
      {"-simulator", "Settings.Simulator.Model=20\r\n", 2, -1, 0, "VZK",
       "BootGround+BootGround-VZK", 3,
       "Settings.Simulator.Model '20' is no model number, running model 0"},
      {"-window -vz4x", "Settings.Simulator.Model=12\r\n", 0, 2, 9, "VZ4x",
       "BootGround+BootGround-VZ4x", 0, nullptr},
      {"-window -test_pmu", nullptr, 4, 0, 8, "VZ3", "BootGround+BootGround-VZ3", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempWorkDir dir;
    if (c.settings) dir.Write("Settings.par", c.settings);
    automation_test::LogCapture capture;
    ClearCalls();
    TestPlxApp app;
    ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
    ScopedParmRegistry use(registry);
    app.SetCommandLine(std::string("-no_logs ") + c.line);
    app.loop_code = c.loop_code;
    EXPECT_EQ(app.RunAndRecord(), c.exit_code);
    EXPECT_EQ(ModelId, c.model);
    EXPECT_STREQ(app.ModelName, c.name);
    EXPECT_STREQ(app.modelName, c.name);
    EXPECT_EQ(app.background, c.background);
    EXPECT_EQ(app.CurrentLevel(), c.level);
    // Handed to the parameter definitions before they run.
    EXPECT_EQ(ParameterModel(), c.model);
    const auto names = AppParameters().ListEntries(PlxRuntimeList::ModelNames);
    ASSERT_EQ(names.size(), 15u);
    EXPECT_EQ(names[static_cast<std::size_t>(c.model)], c.name);
    EXPECT_EQ(app.skin, "Default");
    EXPECT_EQ(app.page, "StartupPage");
    EXPECT_EQ(app.MachineState(), 0);
    // The heads' own switching-off calls aside, the link is stopped before the network.
    std::vector<std::string> calls = Calls();
    std::erase_if(calls, [](const std::string& call) { return call.rfind("ZavHC_", 0) == 0; });
    EXPECT_EQ(calls, (std::vector<std::string>{"HEAD_Control(" + std::to_string(c.loop_code) + ")",
                                               "NetworkStop()"}));
    // A restart (loop code 2) starts the machine control again on a thread of its own: a stop
    // waits for that thread and stops what it started, so it cannot reach the next case's run.
    if (c.loop_code == 2) CTRL_Control(0);
    if (c.log_line) {
      EXPECT_EQ(capture.Count(c.log_line), 1) << c.log_line;
    }
    // The application's error texts are registered before the panel runs.
    ErrorRecord record;
    GetErrorRegistry().LookupError(record, 249, 6, 0, 0, nullptr);
    EXPECT_NE(std::string(record.messageText).find("<Print mode not implemented"),
              std::string::npos);
    CloseLog(GetLog());
  }
}

TEST(PlxAppTest, CrashAbortsTheJob) {
  JobState.store(kJobPrinting);
  PlxApp::OnCrash();
  EXPECT_EQ(JobState.load(), kJobAborting);
  JobState.store(kJobIdle);
}

// The second program of the dryer link: tools/share_peer of this build.
std::string SharePeerProgram() { return SHARE_PEER_PROGRAM; }

// The program builds model 8's machine with that model's own builder.
TEST(PlxAppTest, InstallsTheMachineBuildersOfItsModels) {
  TempWorkDir dir;
  PlxApp app;
  const MachineBuilder installed = CTRL_SetMachineBuilder(kBuilderModel8, {});
  EXPECT_EQ(installed.build, &CTRL_BuildModel8Machine);
  EXPECT_EQ(installed.release, &CTRL_ReleaseModel8Machine);
  CTRL_SetMachineBuilder(kBuilderModel8, installed);
}

// StatusPort's ink levels come from the ink side's level states, for the installed inks only.
TEST(PlxAppTest, PrinterPortsReadTheInkSideLevelsOfInstalledInks) {
  TempWorkDir dir;
  PlxApp app;
  PlxInkConfig& ink = app.config.ink;
  for (int c = 0; c < 8; ++c) {
    std::snprintf(ink.waveform[c], sizeof ink.waveform[c], "%s", c == 1 ? "Not set" : "[R] Ink");
    ink.color_index[c] = static_cast<std::uint8_t>(c + 1);
  }
  app.config.heads.number_of_colors = 4;
  app.RefreshInkSet(false);
  plx_app::InstallPrinterPortsHost();
  print::PrinterPortsHost& host = print::CurrentPrinterPortsHost();
  const std::uint8_t levels[4] = {0, 2, 1, 2};
  for (int c = 0; c < 4; ++c) Ink().InkLevelState[c] = levels[c];
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(host.InkChannel(c).installed, c != 1);
    EXPECT_EQ(host.InkLevelState(c), levels[c]);
  }
  for (int c = 0; c < 4; ++c) Ink().InkLevelState[c] = 0;
  print::SetPrinterPortsHost(nullptr);
}

TEST(PlxAppTest, UpdateExitWaitsForTheDryerLink) {
  TempWorkDir dir;
  PlxApp app;
  platform::FakeClock clock;
  {
    platform::ScopedClock use(clock);
    const std::int64_t before = platform::MonotonicMs();
    EXPECT_EQ(app.ExitCode(5), 1);
    EXPECT_EQ(platform::MonotonicMs() - before, 0);
  }

  constexpr int kNode = 7;
  platform::Process peer;
  KillOnExit end{peer};
  ASSERT_TRUE(peer.Start({SharePeerProgram(), std::to_string(kNode), dir.path() + "/peer.port"}))
      << SharePeerProgram();
  std::optional<std::string> port;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return (port = platform::ReadFile(dir.path() + "/peer.port")).has_value(); }));
  platform::AddressMap::Instance().Add({"2.1.1.107", 51666 + kNode},
                                       {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(*port))});
  app.dryerLink.StartClient("dryer", kNode, false, 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return app.dryerLink.IsConnected(); }));
  {
    platform::ScopedClock use(clock);
    const std::int64_t before = platform::MonotonicMs();
    EXPECT_EQ(app.ExitCode(5), 1);
    EXPECT_EQ(platform::MonotonicMs() - before, 5000);
    EXPECT_EQ(app.ExitCode(3), 3);
    EXPECT_EQ(platform::MonotonicMs() - before, 5000) << "only the update waits";
  }
  app.dryerLink.Stop();
}

TEST(PlxAppTest, ProgramVersionIsTheFirstEntry) {
  PlxApp app;
  ASSERT_FALSE(app.Versions().empty());
  EXPECT_EQ(app.Versions()[0], "Print engine: 7.68.3");
}

// The real program

// The Plexafw64 program of this build.
std::string ProgramPath() { return PLEXAFW64_PROGRAM; }

TEST(PlxAppTest, ProgramCarriesItsVersions) {
  const std::string program = ProgramPath();
  ASSERT_FALSE(program.empty()) << "Plexafw64 is not built";
  const auto version = platform::ReadFileVersion(program);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, (std::array<std::uint16_t, 4>{7, 68, 3, 0}));
  const auto bytes = platform::ReadFile(program);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find("InstallerVersion 7.68.3"), std::string::npos);
}

// Waits (bounded) until the program has opened its log file, which it does after it has taken
// over Ctrl-C and before its loop runs.
bool WaitForLogFile(platform::Process& program) {
  for (int i = 0; i < 1000; ++i) {
    if (!platform::ListDirectory("Logs/*.log").empty()) return true;
    if (program.Wait(10).has_value()) return false;  // ended early
  }
  return false;
}

// The first run writes the framework parameters' file; a value changed in it survives the next
// run (read at boot, not overwritten with the default at exit).
TEST(PlxAppTest, ProgramKeepsItsFrameworkParameters) {
  const std::string program = ProgramPath();
  ASSERT_FALSE(program.empty()) << "Plexafw64 is not built";
  TempWorkDir dir;
  auto run_once = [&](bool wait_for_file) {
    // The log file tells that the program is up; the previous run's must not.
    for (const auto& f : platform::ListDirectory("Logs/*.log"))
      platform::RemoveFile("Logs/" + f.name);
    platform::Process app;
    KillOnExit end{app};
    // Model 0's units are not on a bus here: machine control stays out.
    ASSERT_TRUE(app.Start(testing_support::WithPortShift(testing_support::FreePortShift(),
                                                         {program, "-window", "-no_ctrl"}),
                          true));
    ASSERT_TRUE(WaitForLogFile(app));
    // A missing file is written by the saver within its ten-second pick-up after the boot
    // thread loaded the parameters.
    for (int i = 0; wait_for_file && i < 300 && !platform::FileExists("QEL.par"); ++i)
      ASSERT_FALSE(app.Wait(100).has_value()) << "ended early";
    ::kill(app.pid(), SIGINT);
    EXPECT_EQ(app.Wait(30'000), 0);
  };
  run_once(true);
  auto par = platform::ReadTextFile("QEL.par");
  ASSERT_TRUE(par.has_value());
  EXPECT_EQ(*par,
            "QEL.AdminsLogoutTimer=10\nQEL.ControlPortAllow=127.0.0.0/8\n"
            "QEL.DisableHTTPAuthentication=0\n"
            "QEL.DisableXMLauthentication=1\nQEL.RemotePanelAllow=127.0.0.0/8\n"
            "QEL.VEK204.PowerDownTimeout=100\n");
  dir.Write("QEL.par",
            "QEL.AdminsLogoutTimer=25\r\nQEL.DisableHTTPAuthentication=0\r\n"
            "QEL.DisableXMLauthentication=1\r\nQEL.VEK204.PowerDownTimeout=100\r\n");
  run_once(false);
  par = platform::ReadTextFile("QEL.par");
  ASSERT_TRUE(par.has_value());
  EXPECT_NE(par->find("QEL.AdminsLogoutTimer=25\n"), std::string::npos) << *par;
}

// The printer's parameter files that the first start writes (besides the framework's QEL.par).
constexpr const char* kPrinterParameterFiles[] = {
    "Devices.par", "HeadsAlignment.par", "HeadsLayout.par", "HeadsParms.par",
    "InkSet.par",  "InkSupply.par",      "Motion.par",      "NVram.par",
    "Options.par", "Settings.par",       "Status.par"};

// The simulator's first start in a fresh folder writes every parameter file with the defaults of
// its model: model 0 without a setting, model 12 ("Orvenna") when the only file there sets it.
TEST(PlxAppTest, SimulatorFirstStartWritesTheModelsDefaults) {
  const std::string program = ProgramPath();
  ASSERT_FALSE(program.empty()) << "Plexafw64 is not built";
  const struct {
    const char* settings;            // the only file in the folder; null: none
    std::vector<std::string> lines;  // lines the files must hold, "File.par:line"
  } cases[] = {
      {nullptr,
       {"Settings.par:Settings.Simulator.Model=0",
        "Motion.par:Motion.Carriage.EncoderResolution=3600.000000",
        "Motion.par:Motion.Carriage.InkTanksHeight=35", "Options.par:Options.EnableMovingRoll=0"}},
      {"Settings.Simulator.Model=12\r\n",
       {"Settings.par:Settings.Simulator.Model=12",
        "Motion.par:Motion.Carriage.EncoderResolution=6000.000000",
        "Motion.par:Motion.Carriage.InkTanksHeight=66", "Options.par:Options.EnableMovingRoll=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "fresh folder");
    TempWorkDir dir;
    if (c.settings) dir.Write("Settings.par", c.settings);
    platform::Process app;
    KillOnExit end{app};
    const int shift = testing_support::FreePortShift();
    ASSERT_NE(shift, 0);
    ASSERT_TRUE(
        app.Start(testing_support::WithPortShift(shift, {program, "-simulator", "-window"}), true));
    // Written by the saver within its pick-up after the boot thread loaded the parameters.
    const auto all_written = [&] {
      for (const char* f : kPrinterParameterFiles)
        if (!platform::FileExists(f)) return false;
      return true;
    };
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return all_written() || app.Wait(0).has_value(); }, 60'000));
    ASSERT_TRUE(all_written()) << "the program ended early";
    // DataPort listens on its port moved by the shift.
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] {
          platform::Socket rip;
          return rip.Open(platform::SocketKind::Tcp) == 0 &&
                 rip.Connect({platform::kLoopbackAddress, static_cast<std::uint16_t>(9100 + shift)},
                             1000) == 0;
        },
        60'000));
    ::kill(app.pid(), SIGINT);
    EXPECT_EQ(app.Wait(30'000), 0);
    for (const std::string& want : c.lines) {
      const std::size_t colon = want.find(':');
      const auto text = platform::ReadTextFile(want.substr(0, colon));
      ASSERT_TRUE(text.has_value()) << want;
      EXPECT_NE(("\n" + *text).find("\n" + want.substr(colon + 1) + "\n"), std::string::npos)
          << want;
    }
  }
}

TEST(PlxAppTest, ProgramLogsAndStopsCleanlyOnInterrupt) {
  const std::string program = ProgramPath();
  ASSERT_FALSE(program.empty()) << "Plexafw64 is not built";
  TempWorkDir dir;
  const int shift = testing_support::FreePortShift();
  ASSERT_NE(shift, 0);
  platform::Process first;
  KillOnExit end_first{first};
  // Model 0's units are not on a bus here: machine control stays out.
  ASSERT_TRUE(first.Start(
      testing_support::WithPortShift(shift, {program, "-window", "-run_once", "-no_ctrl"}), true));
  ASSERT_TRUE(WaitForLogFile(first));

  // A second instance with "-run_once" ends at once with 0 while the first runs.
  platform::Process second;
  KillOnExit end_second{second};
  ASSERT_TRUE(second.Start(
      testing_support::WithPortShift(shift, {program, "-window", "-run_once", "-no_ctrl"}), true));
  EXPECT_EQ(second.Wait(30'000), 0);
  EXPECT_FALSE(first.Wait(0).has_value());

  ::kill(first.pid(), SIGINT);
  EXPECT_EQ(first.Wait(30'000), 0);  // Esc: loop code 4 gives 0

  const auto logs = platform::ListDirectory("Logs/*.log");
  ASSERT_EQ(logs.size(), 1u);
  const auto text = platform::ReadFile("Logs/" + logs[0].name);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(HasShape(logs[0].name, "2099-99-99 99.99.99.log")) << logs[0].name;
  std::size_t at = 0, lines = 0;
  while (at < text->size()) {
    const std::size_t end = text->find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    const std::string l = text->substr(at, end - at);
    // Time stamp, milliseconds, then "category: text" (the automation loop's is "A.Loop").
    const std::size_t colon = l.find(": ", 22);
    EXPECT_TRUE(HasShape(l.substr(0, 22), "99/99/99 99:99:99.999 ") && colon != std::string::npos &&
                colon > 22 &&
                std::all_of(l.begin() + 22, l.begin() + static_cast<std::ptrdiff_t>(colon),
                            [](unsigned char c) { return std::isalpha(c) != 0 || c == '.'; }))
        << l;
    at = end + 2;
    ++lines;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_NE(text->find(" QEL: Starting log\r\n"), std::string::npos);
  EXPECT_NE(text->find("Service ports moved by " + std::to_string(shift) + " (PLX_PORT_SHIFT)\r\n"),
            std::string::npos);
  const auto history = platform::ReadFile("Logs/history.index");
  ASSERT_TRUE(history.has_value());
  EXPECT_NE(history->find("Starting log Version 7.68.3"), std::string::npos) << *history;
}

}  // namespace

namespace {

TEST(PlxAppTest, StartUpRegistersTheDriveErrors) {
  TestPlxApp app;  // installs the automation object's registrar
  startup::RegisterDriveErrors();
  ErrorRecord record;
  GetErrorRegistry().LookupError(record, 504, 0, 0, 0, nullptr);
  EXPECT_NE(std::string(record.messageText).find("<Jog timeout>"), std::string::npos)
      << record.messageText;
}

}  // namespace

namespace {

// The ink set's variables are bound to parameters: the boot's refresh writes them while the
// saver picks changed variables up, and the file never gets a name cut by a write under way.
TEST(PlxAppTest, InkSetRefreshAndTheSaverTakeTheParametersLocks) {
  TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  PlxApp app;
  PlxParameters set;
  set.Define(app.config, ModelId);
  QELparm::Load();
  std::atomic<bool> refreshing{true};
  std::thread saver([&] {
    while (refreshing.load()) QELparm::SaveChanged(true);
  });
  for (int i = 0; i < 200; ++i) app.RefreshInkSet(false);
  refreshing.store(false);
  saver.join();
  ASSERT_TRUE(QELparm::SaveChanged(true));
  const auto text = platform::ReadTextFile("InkSet.par");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("InkSet.Color1.InkWaveform=" + app.InkSet().ink_names[0] + "\n"),
            std::string::npos)
      << *text;
}

}  // namespace

// "-vz4'16", "-vz4e'17" and "-vz3evo" build their machine through the program's builder table.
TEST(PlxAppTest, InstallsTheBuilderOfModels10To14) {
  TempWorkDir dir;
  PlxApp app;
  for (int model : {10, 11, 14}) {
    SCOPED_TRACE(model);
    const MachineBuilder installed = CTRL_SetMachineBuilder(CTRL_BuilderGroup(model), {});
    EXPECT_EQ(installed.build, &CTRL_BuildModel10Machine);
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(model), installed);
  }
}

namespace {

// Starts the program with its stderr going to the file err_path: the child inherits this
// process's descriptor 2 while it starts.
bool StartWithStderrIn(platform::Process& app, const std::vector<std::string>& argv,
                       const std::string& err_path) {
  const int saved = ::dup(2);
  const int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved < 0 || file < 0) return false;
  ::dup2(file, 2);
  const bool started = app.Start(argv, false);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  return started;
}

// What the exit says of threads still running: none (ThreadSanitizer's own background thread
// carries the program's name).
void ExpectNoThreadLeftAtExit(const std::string& err) {
#if defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(err.find("Threads still running at exit") == std::string::npos ||
              err.find("Threads still running at exit: Plexafw64\n") != std::string::npos)
      << err;
#else
  EXPECT_EQ(err.find("Threads still running at exit"), std::string::npos) << err;
#endif
}

// Threads left running at exit meet the static destructors: the program ends every one of its
// own first, with connections still open on its services. The exit names any that are left.
TEST(PlxAppTest, ProgramEndsEveryThreadBeforeItExits) {
  const std::string program = ProgramPath();
  ASSERT_FALSE(program.empty()) << "Plexafw64 is not built";
  TempWorkDir dir;
  const int shift = testing_support::FreePortShift();
  ASSERT_NE(shift, 0);
  const std::string err_path = platform::CurrentDirectory() + "/stderr.txt";

  platform::Process app;
  KillOnExit end{app};
  ASSERT_TRUE(StartWithStderrIn(
      app, testing_support::WithPortShift(shift, {program, "-window", "-simulator", "-remote"}),
      err_path));

  const int offset = platform::AddressMap::Instance().ServicePortOffset();
  std::list<platform::Socket> held;
  for (int port : {80 + offset, 9100, 9102, 51667}) {
    SCOPED_TRACE(port);
    platform::Socket& s = held.emplace_back();
    ASSERT_EQ(s.Open(platform::SocketKind::Tcp), 0);
    bool connected = false;
    for (int i = 0; i < 600 && !connected; ++i) {
      connected = s.Connect({platform::kLoopbackAddress, static_cast<std::uint16_t>(port + shift)},
                            1000) == 0;
      if (!connected) {
        ASSERT_FALSE(app.Wait(100).has_value()) << "ended early";
        s.Close();
        ASSERT_EQ(s.Open(platform::SocketKind::Tcp), 0);
      }
    }
    ASSERT_TRUE(connected);
  }

  ::kill(app.pid(), SIGINT);
  EXPECT_EQ(app.Wait(60'000), 0);
  const auto err = platform::ReadFile(err_path);
  ASSERT_TRUE(err.has_value());
  ExpectNoThreadLeftAtExit(*err);
}

// A boot that ends the program for a restart (exit code 3) has opened the interface card: the
// card's bus thread ends with the rest. The enabled carriage heater's node is missing here.
TEST(PlxAppTest, BootEndingForARestartEndsTheBusThreadToo) {
  const std::string program = ProgramPath();
  ASSERT_FALSE(program.empty()) << "Plexafw64 is not built";
  TempWorkDir dir;
  dir.Write("Devices.par", "Devices.Enable.CarriageTankHeater1=1\n");
  const int shift = testing_support::FreePortShift();
  ASSERT_NE(shift, 0);
  const std::string err_path = platform::CurrentDirectory() + "/stderr.txt";

  platform::Process app;
  KillOnExit end{app};
  ASSERT_TRUE(StartWithStderrIn(
      app, testing_support::WithPortShift(shift, {program, "-window", "-vz4'16", "-uv"}),
      err_path));
  EXPECT_EQ(app.Wait(120'000), 3);
  const auto err = platform::ReadFile(err_path);
  ASSERT_TRUE(err.has_value());
  ExpectNoThreadLeftAtExit(*err);
  bool logged = false;
  for (const auto& f : platform::ListDirectory("Logs/*.log")) {
    const auto text = platform::ReadFile("Logs/" + f.name);
    logged = logged || (text && text->find("Error requiring restart during boot!") !=
                                    std::string::npos);
  }
  EXPECT_TRUE(logged);
}

}  // namespace

/*
 * Runs the printer's boot sequence in a temporary folder and checks its order of steps, the files
 * it creates, the parameters it corrects and the updates it installs or hands on. BootWorld joins
 * the folder, a fake clock, a separate parameter registry and the application; a test writes its
 * files first and then calls Boot, which defines the parameters and runs the sequence. FakeSystem
 * answers from plain fields and lists the changes asked of it, while RecordingCalls turns device
 * and network starts into log lines. The start-up switches are globals, so a world resets them
 * when it is built and a test sets its own only afterwards.
 */
#include "app/plx_boot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/core/plx_parms.h"
#include "app/plx_app.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelvar.h"
#include "frameworklib/share.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/plotter.h"
#include "pkg_builder/pkg_builder.h"
#include "platform/address_map.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/file_time.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "print/print_path.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ui/plx_panel.h"

namespace {

using testing_support::TempWorkDir;

// Queries return the fields a test has set and leave no trace; requests that would change the
// machine are appended to `requests` in call order. EndProcess only stores the code, so control
// returns to the caller and the test goes on.
class FakeSystem : public PlxBootSystem {
 public:
  bool embedded = false;
  bool filter_on = false;
  bool disable_ok = true;
  std::uint32_t adapter = 0;
  std::vector<std::string> requests;
  std::optional<int> ended;

  bool IsEmbedded() override { return embedded; }
  bool IsWriteFilterEnabled() override { return filter_on; }
  bool DisableWriteFilter() override {
    // Recorded even when refused, so a failed attempt can be told from none at all. `filter_on`
    // keeps its value, as the code under test asks for a reboot after a granted request.
    requests.push_back("disable filter");
    return disable_ok;
  }
  bool EnableWriteFilter() override {
    requests.push_back("enable filter");
    return true;
  }
  bool Reboot() override {
    requests.push_back("reboot");
    return true;
  }
  bool SetRegistryDword(const char* key, const char* value, std::uint32_t data) override {
    // Gives "key value=data" in one string, as in the " Start=1" line that the shell update
    // expects.
    requests.push_back(std::string(key) + " " + value + "=" + std::to_string(data));
    return true;
  }
  void EndProcess(int code) override { ended = code; }
  // The name asked for is ignored; a test that leaves `adapter` at 0 sees system_id=0 in the log.
  std::uint32_t FindAdapter(const char*) override { return adapter; }
};

// Every call leaves a line in the log, so that calls and log lines show in one
// order.
class RecordingCalls : public PlxBootCalls {
 public:
  // The kind is part of the line because the boot calls this twice, first with 6 and near its end
  // with 1.
  void CtrlControl(int kind) override { Mark("CTRL_Control(" + std::to_string(kind) + ")"); }
  void HeadControl(int kind) override { Mark("HEAD_Control(" + std::to_string(kind) + ")"); }
  void ApplyAxisSettings() override { Mark("CTRL_ApplyAxisSettings"); }
  void ApplyInkSettings() override { Mark("CTRL_ApplyInkSettings"); }
  void StartStartupSignal() override { Mark("CTRL_StartStartupSignal"); }
  void InitPrintModes() override { Mark("InitPrintModes"); }
  void NetworkStart() override { Mark("NetworkStart"); }
  void StartWebServer(bool forward_dryer) override {
    // The suffix makes the forward rule visible; Picked returns whole lines, so an unexpected "
    // with dryer" fails a comparison even though the beginning matches.
    Mark(std::string("web server") + (forward_dryer ? " with dryer" : ""));
  }
  void StartSharing(PlxApp&) override { Mark("sharing"); }

 private:
  static void Mark(const std::string& call) { LogPrint(GetLog(), 0, "call %s", call.c_str()); }
};

// The program's start-up globals as a boot test leaves them.
void ResetStartupGlobals(int model) {
  ModelId = static_cast<std::int8_t>(model);
  SimulatorMode = TestPmu = VirtualHeadControllers = false;
  // Command-line switches set some of these, for instance -no_ctrl sets CtrlSimulation, and they
  // would carry over into the next boot.
  CtrlSimulation = NoMotionUnit = NoInkSupplyUnit = HeadSimulation = false;
  JobState = kJobIdle;
}

// One boot's world: a folder, the fake clock, the printer's parameters of a
// model under a registry of their own, the application object with a fake
// system and recorded calls.
struct BootWorld {
  // The body runs once all members below are built, so the folder, clock and registry are already
  // in force. The application gets pointers to `system` and `calls`, which belong to this world.
  explicit BootWorld(int model, const std::string& line = "") {
    ResetStartupGlobals(model);
    app.SetCommandLine(line);
    app.SetBootSystem(&system);
    app.SetBootCalls(&calls);
  }
  // Defines the parameters once the files are written (definitions come before
  // the load).
  bool Boot() {
    // Defined once per world, with the model the constructor has put in ModelId; a repeated Boot()
    // runs only the sequence again.
    if (!defined) set.Define(app.config, ModelId);
    defined = true;
    return app.BootSequence();
  }

  // The order of the members matters: the folder comes first so that the application is built
  // inside it, and the clock and registry precede the scopes that install them and the application
  // that uses them.
  TempWorkDir dir;
  platform::FakeClock clock{1'765'000'000};
  platform::ScopedClock use_clock{clock};
  // Without the saver thread no background saving of parameters runs beside the boot under test.
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  PlxApp app;
  PlxParameters set;
  bool defined = false;
  FakeSystem system;
  RecordingCalls calls;
};

// A key that is not defined yields -12345, a value no check here expects, so the comparison fails
// and names the numbers instead of crashing on a null pointer.
double Parm(const char* key) {
  const QELparm* p = QELparm::Find(key);
  return p ? p->Value() : -12345;
}

// The lines of `lines` that begin with one of `wanted`, in their order.
std::vector<std::string> Picked(const std::vector<std::string>& lines,
                                const std::vector<std::string>& wanted) {
  // rfind with position 0 can match only at the start of the line. The break keeps a line from
  // being added twice when two of the wanted beginnings fit it.
  std::vector<std::string> out;
  for (const std::string& l : lines)
    for (const std::string& w : wanted)
      if (l.rfind(w, 0) == 0) {
        out.push_back(l);
        break;
      }
  return out;
}

TEST(PlxBootTest, RunsItsStepsInOrder) {
  BootWorld w(0, "-window -no_ctrl -no_heads -dump_source -dump_swathe=300");
  automation_test::LogCapture capture;
  // Taken before the boot, so that the installation date can be bracketed between this and the
  // clock afterwards.
  const std::int64_t started = w.clock.Now().seconds;
  ASSERT_TRUE(w.Boot());
  // The list is both filter and expectation: a step missing, repeated, out of order or with a
  // longer text fails the comparison, while unrelated log lines are ignored.
  const std::vector<std::string> steps = {
      "call CTRL_Control(6)",
      "call HEAD_Control(6)",
      "dump source enabled!",
      "dump swathe enabled!",
      "forcing CTRL simulation mode!",
      "entering HEAD simulation mode!",
      "Booting Version 7.68.3",
      "Environment: os=Unknown, writefilter=off, zav-shell=0, system_id=0",
      "Loading parms...",
      "Stravolins mode: physical",
      "Creating Default Media File",
      "call CTRL_ApplyAxisSettings",
      "call CTRL_ApplyInkSettings",
      "call InitPrintModes",
      "call NetworkStart",
      "call web server",
      "call HEAD_Control(1)",
      "call CTRL_Control(1)",
      "call CTRL_StartStartupSignal",
      "call sharing",
  };
  EXPECT_EQ(Picked(capture.Lines(), steps), steps);
  // This switch was not on the command line, so its message must stay away although the two other
  // dumps are on.
  EXPECT_EQ(capture.Count("dump rip raw data enabled!"), 0);
  EXPECT_EQ(w.app.DumpSourceLevel.load(), 1);
  EXPECT_EQ(w.app.DumpSwatheLevel.load(), 44) << "the low byte of 300";
  EXPECT_TRUE(CtrlSimulation);
  EXPECT_TRUE(HeadSimulation);
  EXPECT_FALSE(NoMotionUnit);
  EXPECT_EQ(w.app.SystemId.load(), 0u);
  EXPECT_TRUE(w.app.PressureRollStartFlag.load());

  // The data files of a first start: the installation date written, an empty
  // ink usage, the default media preset; counters only at the first save, and
  // no power-off event.
  EXPECT_EQ(platform::FileSize("info.dat"), 36);
  EXPECT_GE(w.app.MachineData().Info().installation_date, started);
  EXPECT_LE(w.app.MachineData().Info().installation_date, w.clock.Now().seconds);
  EXPECT_EQ(platform::FileSize("inkusage.dat"), 0);
  EXPECT_EQ(platform::FileSize("Media/Default"), 108);
  EXPECT_FALSE(platform::FileExists("counters2.dat"));
  EXPECT_FALSE(platform::FileExists("events.log"));
  EXPECT_EQ(w.app.MachineData().counters().power_cycles.load(), 1);
  EXPECT_TRUE(w.app.InkUsage().AvailableInks() == std::vector<std::string>{"Not set"});

  // The next start records the time the counters were last written as the
  // power-off.
  w.app.SaveCounters();
  const auto written = platform::FileModifiedTime("counters2.dat");
  ASSERT_TRUE(written.has_value());
  // The file's time comes from the file system and not from the fake clock, so the clock is set
  // relative to it. The 1000 s added here are the duration expected in the event.
  w.clock.SetWallSeconds(*written + 1000);
  // The same application boots again in the same folder, which stands for the next start; the
  // power cycles go from 1 to 2.
  ASSERT_TRUE(w.app.BootSequence());
  const auto log = w.app.ReadEventLog();
  // One event only: the first start found no counters file and so had no power-off to record.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, kEventPowerOff);
  EXPECT_EQ(log[0].description, "Power off");
  EXPECT_EQ(log[0].time, *written);
  EXPECT_EQ(log[0].duration, 1000);
  EXPECT_EQ(w.app.MachineData().counters().power_cycles.load(), 2);
}

TEST(PlxBootTest, FindsTheSystemIdAndTheDryersForwardRule) {
  BootWorld w(12);
  w.dir.Write("Options.par", "Options.EnableDryer=1\r\n");
  // Logged in decimal: 10 * 2^24 + 11 * 2^16 + 12 * 2^8 + 13 = 168496141.
  w.system.adapter = 0x0A0B0C0D;
  automation_test::LogCapture capture;
  ASSERT_TRUE(w.Boot());
  EXPECT_EQ(capture.Count("Environment: os=Unknown, writefilter=off, zav-shell=0, "
                          "system_id=168496141"),
            1);
  EXPECT_EQ(capture.Count("Stravolins mode: physical"), 1);
  // Model 12 with the dryer enabled in Options.par; the boot in the test above, model 0 without
  // that file, logs the plain line.
  EXPECT_EQ(capture.Count("call web server with dryer"), 1);
}

// The corrections of the parameters after the load, over every model.
TEST(PlxBootTest, CorrectsTheParametersPerModel) {
  // One bit per deviation. A row names the bits that apply to its model, and for nearly all of
  // them a missing bit is checked too, as the value that must then hold.
  enum : unsigned { P = 1, E = 2, V = 4, R = 8, W = 16, H = 32 };
  const struct {
    int model;
    unsigned traits;  // P pigments and idle functions off, E encoder 6000, V
                      // vacuum type 1, R pressure roll kept, W "E+L Widener"
                      // kept, H head switch mode
    int width;
    const char* rolls;  // roll types in Motion.par
    // The types expected after the boot. With none in the file, models 10 and 11 get 1 for both at
    // width 2301, and model 10 gets 0 at 2300. A type in the file wins over the width on models 10
    // and 14, whereas model 0 loses the winder type 1 it was given.
    int unwinder, winder;
    // The dryer option as written in the file, then what the boot makes of it: 1 gives the dryer
    // alone, 2 the lamps alone and 3 both.
    int dryer_option, ir_lamps, dryer;
    bool test_pmu = false;
    bool virtual_heads = false;
  } cases[] = {
      {0, R, 2300, "Motion.Winder.Type=1\r\n", 0, 0, 1, 0, 1},
      {0, R, 2300, "", 0, 0, 3, 1, 1},
      {0, R, 2300, "", 0, 0, 2, 1, 0},
      {1, R, 2300, "", 0, 0, 1, 0, 1},
      {2, R, 2300, "", 0, 0, 1, 0, 1},
      {3, R, 2300, "", 0, 0, 1, 0, 1},
      {3, R | H, 2300, "", 0, 0, 1, 0, 1, false, true},
      {4, P | R, 2300, "", 0, 0, 1, 0, 1},
      {5, R | H, 2300, "", 0, 0, 1, 0, 1},
      {6, R | H, 2300, "", 0, 0, 1, 0, 1},
      {7, P | V, 2300, "", 0, 0, 1, 0, 1},
      {8, P | E, 2300, "", 0, 0, 1, 0, 1},
      {8, P | E, 2300, "", 0, 0, 1, 0, 1, true},
      {9, V, 2300, "", 0, 0, 1, 0, 1},
      {10, P | H, 2300, "", 0, 0, 1, 0, 1},
      {10, P | H, 2301, "", 1, 1, 1, 0, 1},
      {10, P | H, 2300, "Motion.Unwinder.Type=1\r\n", 1, 0, 1, 0, 1},
      {11, H, 2301, "", 1, 1, 1, 0, 1},
      {12, R | W | H, 2300, "", 0, 0, 1, 0, 1},
      {13, R | W | H, 2300, "", 0, 0, 1, 0, 1},
      {14, P | H, 2301, "Motion.Winder.Type=0\r\n", 1, 0, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " width " << c.width << " dryer "
                                    << c.dryer_option << (c.test_pmu ? " test_pmu" : ""));
    BootWorld w(c.model);
    // Set after the world is built, because its constructor clears both, and before Boot, which
    // reads them.
    TestPmu = c.test_pmu;
    VirtualHeadControllers = c.virtual_heads;
    w.dir.Write("Motion.par", "Motion.Carriage.PrintingWidth=" + std::to_string(c.width) +
                                  "\r\nMotion.CarriageHeight.OffsetMM=2.5\r\n" + c.rolls);
    // Widener 2, pressure roll 1 and lamps 255 are in the file, so a 0 found later is the boot's
    // correction and not a default.
    w.dir.Write("Options.par",
                "Options.EnableWidener=2\r\nOptions.PressureRoll=1\r\n"
                "Options.EnableIRlamps=255\r\nOptions.EnableDryer=" +
                    std::to_string(c.dryer_option) + "\r\n");
    // Written as the opposite of what the P and V models must end up with, so that a correction
    // shows as a change.
    std::string ink_supply =
        "InkSupply.Pigments.Enable=1\r\nInkSupply.Spitting.OnIdleEnable=1\r\n"
        "InkSupply.Recirculation.Enable=1\r\nInkSupply.VacuumType=0\r\n";
    // The keys count the colours from 1 to 8, the array checked below from 0 to 7.
    for (int i = 1; i <= 8; ++i)
      ink_supply += "InkSupply.Color" + std::to_string(i) + ".DisableInkLoading=0\r\n";
    w.dir.Write("InkSupply.par", ink_supply);
    w.dir.Write("Settings.par",
                "Settings.Washer.WaterFlow=60\r\nSettings.Washer.BrushSpeed=35\r\n"
                "Settings.Washer.BladeCleaningFrequency=150\r\n");
    // 0 lies below the minimum of 10 that the parameter must have after the boot, so it cannot
    // stay as it is.
    w.dir.Write("Status.par", "Status.PrintWidth=0\r\n");
    ASSERT_TRUE(w.Boot());
    const PlxMachineConfig& k = w.app.config;

    EXPECT_EQ(k.ink.pigments_enable, c.traits & P ? 0 : 1);
    EXPECT_EQ(Parm("InkSupply.Spitting.OnIdleEnable"), c.traits & P ? 0 : 1);
    EXPECT_EQ(Parm("InkSupply.Recirculation.Enable"), c.traits & P ? 0 : 1);
    // Only the model 8 rows carry this bit; for the others the table makes no statement about the
    // resolution.
    if (c.traits & E) {
      EXPECT_EQ(Parm("Motion.Carriage.EncoderResolution"), 6000);
    }
    EXPECT_EQ(k.ink.vacuum_type, c.traits & V ? 1 : 0);
    EXPECT_EQ(k.options.pressure_roll, c.traits & R ? 1 : 0);
    EXPECT_EQ(k.options.enable_widener, c.traits & W ? 2 : 0);
    // The parentheses are needed: != binds tighter than &. The lines above do without them because
    // ?: binds more loosely than &.
    EXPECT_EQ(w.app.HeadSwitchMode.load(), (c.traits & H) != 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(k.ink.disable_ink_loading[i], c.test_pmu ? 1 : 0) << i;

    EXPECT_EQ(Parm("Status.PrintStart"), 0);
    // The limits follow the carriage's width from Motion.par, so they can only be right if they
    // are set after that file was loaded.
    EXPECT_EQ(QELparm::Find("Status.PrintStart")->Max(), c.width);
    EXPECT_EQ(QELparm::Find("Status.PrintWidth")->Min(), 10);
    EXPECT_EQ(QELparm::Find("Status.PrintWidth")->Max(), c.width);
    EXPECT_EQ(Parm("Status.PrintWidth"), c.width) << "0 becomes the printing width";
    // Start 0 plus the corrected width, so 2300 or 2301 depending on the row.
    EXPECT_EQ(w.app.PrintEndPosition.load(), c.width);
    // 2300 itself still counts as narrow and 2301 is the first wide value, hence the two widths in
    // the table.
    EXPECT_EQ(w.app.machineIsWide.value, c.width > 2300 ? 1 : 0);
    EXPECT_EQ(QELparm::ById(181).Offset(), 2.5);
    EXPECT_EQ(Parm("Options.EnableIRlamps"), c.ir_lamps);
    EXPECT_EQ(Parm("Options.EnableDryer"), c.dryer);
    EXPECT_EQ(Parm("Motion.Unwinder.Type"), c.unwinder);
    EXPECT_EQ(Parm("Motion.Winder.Type"), c.winder);
    EXPECT_EQ(QELparm::ById(70).Value(), 5);
    EXPECT_EQ(QELparm::ById(73).Value(), 2);
    EXPECT_EQ(QELparm::ById(76).Value(), 3);
  }
}

// The simulator's heads count as powered, so that they come ready; a printer's boards stay as
// its operator left them.
TEST(PlxBootTest, TheSimulatorsHeadBoardsArePowered) {
  // The second row runs with the same simulated heads and control but without the simulator, which
  // shows that simulation alone must not switch the boards on.
  const struct {
    bool simulator;
    const char* line;
    double boards_power;
  } cases[] = {{true, "-simulator -no_heads -no_ctrl", 1},
               {false, "-no_heads -no_ctrl", 0},
               {false, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    BootWorld w(0, c.line);
    // Set by hand once the constructor has cleared it, and before the boot that depends on it.
    SimulatorMode = c.simulator;
    // The file says off, so a 1 afterwards can only have come from the boot.
    w.dir.Write("Status.par", "Status.BoardsPower=0\r\n");
    ASSERT_TRUE(w.Boot());
    EXPECT_EQ(Parm("Status.BoardsPower"), c.boards_power);
  }
  // Clears what the last row's boot has left in the globals.
  ResetStartupGlobals(0);
}

// Heads and counters are saved about every 310 s: the first pass that finds
// more than 300 s since the last save.
TEST(PlxBootTest, HousekeepingSavesHeadsAndCounters) {
  BootWorld w(0);
  ASSERT_TRUE(w.Boot());
  // One head in the history, so that heads.dat gets content; its record accounts for the 496 bytes
  // checked below.
  HeadRecord head;
  head.set_id(12345678);
  w.app.HeadsHistory().Add(head);
  // The time of the last save is kept by the caller, and each pass reads and updates it through
  // the pointer.
  std::int64_t last = w.clock.Now().seconds;
  std::vector<int> saves;
  // At 10 s a pass, the 30th reaches exactly 300 s, which is not yet more than 300, and the 31st
  // saves at 310 s. Counting starts anew from there, so the next save is pass 62, and 65 passes
  // end well before a third.
  for (int pass = 1; pass <= 65; ++pass) {
    w.app.HousekeepingPass(&last);
    if (platform::FileExists("counters2.dat")) {
      saves.push_back(pass);
      EXPECT_EQ(platform::FileSize("heads.dat"), 496) << pass;
      // Removed after each save, so that finding the file again means a new save and not the old
      // one.
      platform::RemoveFile("counters2.dat");
      platform::RemoveFile("heads.dat");
    }
  }
  EXPECT_EQ(saves, (std::vector<int>{31, 62}));
}

// An update that ends the boot early must not save the empty records over the
// machine's files.
TEST(PlxBootTest, NothingIsSavedBeforeTheFilesWereLoaded) {
  // Boot is not called on purpose: the application exists, but it has loaded none of the files.
  BootWorld w(0);
  // Filled with a byte other than zero, so that an empty record of the same size written over it
  // would show.
  w.dir.Write("counters2.dat", std::string(2128, '\x07'));
  w.dir.Write("heads.dat", std::string(496, '\x01'));
  w.app.SaveCounters();
  w.app.SaveHeadsHistory();
  EXPECT_EQ(w.dir.Read("counters2.dat"), std::string(2128, '\x07'));
  EXPECT_EQ(w.dir.Read("heads.dat"), std::string(496, '\x01'));
  EXPECT_FALSE(platform::FileExists("inkusage.dat"));
}

TEST(PlxBootTest, ParsesTheDumpLevels) {
  const struct {
    const char* line;
    int level;
  } cases[] = {
      {"-x", 0},
      {"-dump_swathe", 1},
      {"-dump_swathe=3", 3},
      {"-dump_swathe=300", 44},
      {"-dump_swathe=", 0},
      {"-dump_swathe=99999999999999999999999", 255},  // 10^23 - 1: only the low byte
  };
  // A switch without a value means 1, a missing switch or an empty value 0. Only the low byte of a
  // number is kept: 300 - 256 = 44. 10^23 is a multiple of 256, so the number one below it ends in
  // the byte 255.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseDumpLevel(c.line, "-dump_swathe"), c.level);
  }
}

// The length 4 is given because the literal holds a zero byte, at which a plain conversion to
// std::string would stop. The version is closed by a quotation mark.
std::string ShellProgram(const char* version) {
  return std::string("MZ\x90\0", 4) + "....InstallerVersion " + version + "\"....";
}

// The shell's self-update against the system layer's fake: embedded flag,
// filter, reboot, files.
TEST(PlxBootTest, ShellUpdateDecisions) {
  // A row describes the machine before the update, then the requests in their exact order and the
  // state after it. With the filter on, the run stops at disabling it and rebooting, and nothing
  // is copied; the program is replaced only in a run that finds the filter off.
  const struct {
    const char* what;
    bool embedded, filter_on, disable_ok;
    const char* waiting;    // C:/Updates/Zav-Shell.exe's version; null: no file
    const char* installed;  // C:/Zav-Shell/Zav-Shell.exe's version; null: no file
    bool block_copy;        // the temporary copy's name is taken by a folder
    std::vector<std::string> requests;
    bool ends;
    const char* program_after;  // version in the installed program afterwards
    // The version found before any replacement, one byte for each part from the top: 7.1.0 gives
    // 0x07010000, also in the row where 7.2.0 gets installed. It is 0 when the system is not
    // embedded or no program is there.
    std::uint32_t reported;
  } cases[] = {
      {"not embedded", false, false, true, "7.2.0", "7.1.0", false, {}, false, "7.1.0", 0},
      {"nothing waiting",
       true,
       false,
       true,
       nullptr,
       "7.1.0",
       false,
       {},
       false,
       "7.1.0",
       0x07010000},
      {"not newer", true, false, true, "7.1.0", "7.1.0", false, {}, false, "7.1.0", 0x07010000},
      {"none installed", true, false, true, "7.2.0", nullptr, false, {}, false, nullptr, 0},
      {"filter on",
       true,
       true,
       true,
       "7.2.0",
       "7.1.0",
       false,
       {"disable filter", "reboot"},
       true,
       "7.1.0",
       0x07010000},
      {"filter stays on",
       true,
       true,
       false,
       "7.2.0",
       "7.1.0",
       false,
       {"disable filter"},
       false,
       "7.1.0",
       0x07010000},
      {"installed",
       true,
       false,
       true,
       "7.2.0",
       "7.1.0",
       false,
       {std::string(kShellServiceKey) + " Start=1", "enable filter", "reboot"},
       true,
       "7.2.0",
       0x07010000},
      {"copy fails",
       true,
       false,
       true,
       "7.2.0",
       "7.1.0",
       true,
       {std::string(kShellServiceKey) + " Start=1"},
       false,
       "7.1.0",
       0x07010000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempWorkDir dir;
    FakeSystem system;
    system.embedded = c.embedded;
    system.filter_on = c.filter_on;
    system.disable_ok = c.disable_ok;
    // The platform layer serves C:/ from drives/c below the working folder, so no real drive is
    // touched.
    if (c.waiting) dir.Write("drives/c/Updates/Zav-Shell.exe", ShellProgram(c.waiting));
    if (c.installed) dir.Write("drives/c/Zav-Shell/Zav-Shell.exe", ShellProgram(c.installed));
    // A folder that is not empty sits where the temporary copy should go, which makes the copy
    // fail. The installed program must survive this, and neither the filter nor a reboot may be
    // requested.
    if (c.block_copy) platform::CreateDirectories("drives/c/Zav-Shell/Zav-Shell.new/x");
    const ShellUpdateOutcome outcome = UpdateShellProgram(system);
    EXPECT_EQ(system.requests, c.requests);
    EXPECT_EQ(outcome.end_process, c.ends);
    EXPECT_EQ(outcome.installed_version, c.reported);
    const auto program = platform::ReadFile(kShellProgram);
    if (c.program_after) {
      ASSERT_TRUE(program.has_value());
      EXPECT_EQ(*program, ShellProgram(c.program_after));
    } else {
      EXPECT_FALSE(program.has_value());
    }
    // The replaced program is kept under its old-program name, and the temporary copy is gone
    // because it has become the installed one.
    if (std::string(c.what) == "installed") {
      EXPECT_EQ(platform::ReadFile(kOldShellProgram), ShellProgram("7.1.0"));
      EXPECT_FALSE(platform::FileExists(kShellProgramCopy));
    }
  }
}

pkg_builder::Package Pkg(std::string version, std::vector<pkg_builder::Entry> entries) {
  pkg_builder::Package p;
  p.version = std::move(version);
  p.entries = std::move(entries);
  return p;
}

// The length 31 counts the zero byte that closes the version: 4 dots, 22 characters of text, the
// zero and 4 more dots. Without it the string would end after "2.0.0".
const std::string kDryerProgramBytes("....InstallerVersion 2.0.0\0....", 31);

// A boot whose working folder has a sibling "Torvix" folder for the dryer
// program.
struct DryerWorld : BootWorld {
  DryerWorld() : BootWorld(12) {
    // The application works in "work", so that "../Torvix" in a package stays inside the test
    // folder. dir.Write still takes its paths from the test folder's root.
    platform::CreateDirectories("work");
    platform::SetCurrentDirectory("work");
    system.embedded = true;
    dir.Write("work/Options.par", "Options.EnableDryer=1\r\n");
    dir.Write("Torvix/Zav-TDryer64.exe", kDryerProgramBytes);
    // This folder exists beforehand, so a package naming it creates nothing new; that separates
    // the row of files only from those that add a folder.
    platform::CreateDirectories(dir.path() + "/Torvix/Data");
  }
  // Runs before the base class removes the test folder, and steps out of "work" because some
  // systems refuse to delete the current folder.
  ~DryerWorld() { platform::SetCurrentDirectory(dir.path()); }
};

TEST(PlxBootTest, DryerPackageDecisions) {
  using pkg_builder::FileEntry;
  using pkg_builder::PlainEntry;
  // Kind 5 is a folder, 16 a deletion and 9 is unknown. The rows with a path outside or an unknown
  // kind mostly add a new folder too, which by itself would call for the installer. That the
  // package is still not handed over shows that one bad entry rejects it as a whole.
  const struct {
    const char* what;
    pkg_builder::Package package;
    // False only where the package goes to the shell; a package that is refused or not newer must
    // not keep the printer from starting.
    bool boot_goes_on;
    bool handed_to_shell;
    const char* extracted;  // below the test folder; null: nothing extracted
  } cases[] = {
      {"not newer", Pkg("2.0.0", {FileEntry("../Torvix/Zav-TDryer64.exe", "new")}), true, false,
       nullptr},
      {"newer, files only",
       Pkg("2.1.0",
           {PlainEntry(5, "../Torvix/Data"), FileEntry("..\\Torvix\\Data\\dryer.cfg", "cfg")}),
       true, false, "Torvix/Data/dryer.cfg"},
      {"newer, needs the installer",
       Pkg("2.1.0",
           {PlainEntry(5, "../Torvix/NewFolder"), FileEntry("../Torvix/Zav-TDryer64.exe", "new")}),
       false, true, nullptr},
      {"entry leaves the folder",
       Pkg("2.1.0", {FileEntry("../Torvix/../evil.exe", "x"), PlainEntry(5, "../Torvix/New")}),
       true, false, nullptr},
      {"entry elsewhere", Pkg("2.1.0", {FileEntry("C:/Windows/evil.exe", "x")}), true, false,
       nullptr},
      {"delete or folder outside",
       Pkg("2.1.0", {PlainEntry(16, "../Torvix/../../info.dat"), PlainEntry(5, "../Torvix/New")}),
       true, false, nullptr},
      {"unknown kind", Pkg("2.1.0", {PlainEntry(9, "../Torvix/x"), PlainEntry(5, "../Torvix/New")}),
       true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DryerWorld w;
    const std::string package = pkg_builder::Build(c.package);
    w.dir.Write("work/drives/c/Updates/Zav-Torvix.pkg", package);
    EXPECT_EQ(w.Boot(), c.boot_goes_on);
    // A first start creates info.dat, so its absence proves that the boot ended before the data
    // files were loaded.
    EXPECT_EQ(platform::FileExists("info.dat"), c.boot_goes_on) << "data files load after";
    if (c.handed_to_shell) {
      // The shell gets the package byte for byte, as it does the installing itself.
      EXPECT_EQ(platform::ReadFile(kShellUpdatePackage), package);
    } else {
      EXPECT_FALSE(platform::FileExists(kShellUpdatePackage));
    }
    if (c.extracted) {
      EXPECT_EQ(w.dir.Read(c.extracted), "cfg");
    }
    // Where "../Torvix/../evil.exe" would land when resolved from "work", although the path begins
    // with the permitted folder.
    EXPECT_FALSE(platform::FileExists(w.dir.path() + "/evil.exe"));
    EXPECT_EQ(w.dir.Read("Torvix/Zav-TDryer64.exe"), kDryerProgramBytes)
        << "the installer's files are the shell's to write";
  }
}

// The whole program: a newer package needing the installer ends the run with
// exit code 1.
class DryerUpdateApp : public PlxApp {
 public:
  // Takes the place of BootWorld::Boot here, since Run drives the whole start itself and the
  // parameters must exist before they are loaded.
  void CreateParameters() override { set.Define(config, ModelId); }
  // Releases the semaphore only when the base class has returned, so a waiting test knows that the
  // boot has come to its end.
  void BootThread() override {
    PlxApp::BootThread();
    booted.Release();
  }
  PlxParameters set;
  platform::Semaphore booted{0, 1};
};

TEST(PlxBootTest, DryerPackageForTheInstallerEndsTheRunWithOne) {
  TempWorkDir dir;
  platform::CreateDirectories("work");
  platform::SetCurrentDirectory("work");
  ResetStartupGlobals(0);
  {
    // The inner block destroys the application, then the registry, while "work" is still the
    // current folder; only after it does the test step back out.
    ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
    ScopedParmRegistry use(registry);
    dir.Write("work/Options.par", "Options.EnableDryer=1\r\n");
    // A new folder is enough to need the installer, and 9.0.0 counts as newer with no dryer
    // program present.
    dir.Write("work/drives/c/Updates/Zav-Torvix.pkg",
              pkg_builder::Build(Pkg("9.0.0", {pkg_builder::PlainEntry(5, "../Torvix/New")})));
    FakeSystem system;
    system.embedded = true;
    RecordingCalls calls;
    DryerUpdateApp app;
    app.SetBootSystem(&system);
    app.SetBootCalls(&calls);
    app.SetCommandLine("-no_logs -window -rezO8");
    EXPECT_EQ(app.Run(), 1);
    // The boot has a thread of its own, so the test makes sure it got to its end before looking at
    // the files; after 10 s the wait fails instead of hanging.
    EXPECT_TRUE(app.booted.Wait(10'000));
    EXPECT_TRUE(platform::FileExists(kShellUpdatePackage));
    EXPECT_FALSE(platform::FileExists("info.dat"));
    EXPECT_FALSE(platform::FileExists("counters2.dat")) << "nothing saved at the shut-down";
    // The log is global and outlives the application, so it is closed before the folder is
    // removed.
    CloseLog(GetLog());
  }
  platform::SetCurrentDirectory(dir.path());
}

// "Pause" and the seven variables on sharing node 1: a client sees "PrintingON"
// change.
TEST(PlxBootTest, SharesTheMachineStateOnNodeOne) {
  // Members are built in order, so the application starts inside the folder. There is no fake
  // clock here, as real connections and timeouts are involved.
  struct {
    TempWorkDir dir;
    PlxApp app;
  } w;
  // Port 0 lets the system choose a free port, so the test does not depend on 51667 being unused.
  platform::AddressMap::Instance().Add({"127.0.0.1", 51667}, {"127.0.0.1", 0});
  DefaultBootCalls().StartSharing(w.app);
  ASSERT_NE(w.app.shareServer.LocalPort(), 0);
  // Now that the chosen port is known, the fixed address is pointed at it, and the client can
  // connect as if to the usual port.
  platform::AddressMap::Instance().Add({"127.0.0.1", 51667},
                                       {"127.0.0.1", w.app.shareServer.LocalPort()});
  QELshare client;
  QELvar<bool> printing;
  QELvar<int> wide;
  QELvar<float> speed;
  client.SubscribeVar("PrintingON", &printing, 0);
  client.SubscribeVar("MachineIsWide", &wide, 0);
  client.SubscribeVar("MediaFeedingSpeed", &speed, 0);
  client.SubscribeCommand("Pause", 77, 0);
  client.StartClient("peer", 1, true, 0);
  // The emptiness check has to come first, as entries[0] of an empty list is undefined.
  const auto served = [](QELshvar& var) {
    const auto entries = SubscribersOf(var).Entries();
    return !entries.empty() && entries[0].link->IsReady();
  };
  // A ready client is not enough: both variables must also have a subscriber whose link is up, so
  // that the changes below have someone to go to.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return client.IsReady() && served(Plotter().PrintingON) && served(w.app.mediaFeedingSpeed);
      },
      10'000));
  Plotter().PrintingON.Set(true);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return printing.value.load(); }, 10'000));
  w.app.mediaFeedingSpeed.Set(2.5f);
  // 2.5 has an exact binary form, so comparing floats with == is sound here.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return speed.value.load() == 2.5f; }, 10'000));
  // The way back is tested as well, and it leaves the global plotter as not printing.
  Plotter().PrintingON.Set(false);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !printing.value.load(); }, 10'000));
  // Stopped by hand because the client holds pointers to the three variables, which are declared
  // after it and so destroyed before it.
  client.Stop();
  w.app.shareServer.Stop();
  // The map is shared by the whole process; a leftover entry would redirect later tests to a
  // closed port.
  platform::AddressMap::Instance().Clear();
}

// The boot arms the machine's start-up signal, which the ink-supply unit passes on while it
// counts down.
TEST(PlxBootCallsTest, TheStartUpSignalIsArmed) {
  // Zeroed first, so that the 12 below can only come from the call.
  Supervision().StartupSignal = 0;
  // The base class itself, whose implementation RecordingCalls replaces in the boots above.
  PlxBootCalls calls;
  calls.StartStartupSignal();
  EXPECT_EQ(Supervision().StartupSignal.Load(), 12);
  Supervision().StartupSignal = 0;
}

}  // namespace

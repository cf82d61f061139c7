/*
 * Tests the application base class from the command line to the end of the process. Most tests
 * drive a TestApp in this process and read what its hooks recorded, with a temporary working
 * folder for files and a fake clock for waits. Ending and restarting cannot be tested that way, so
 * RunChild starts this same program again with an environment variable set, and a ChildApp takes
 * over during static initialization. Parent and child then communicate through the exit code and
 * through files in the working folder.
 */
#include "frameworklib/qelapp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/writefilter.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using testing_support::TempWorkDir;

// Threads of the logger read the clock at any time: the test clock outlives them all.
platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // never destroyed
  return clock;
}

// Makes single start-up steps callable from the tests and replaces the hooks with ones that note
// how often, and on which thread, they ran.
class TestApp : public QELapp {
 public:
  using QELapp::InitFramework;
  using QELapp::ReadSwitches;
  using QELapp::TakeInstanceLock;

  int Run() override {
    ++runs;
    return run_result;
  }
  void CreateParameters() override {
    create_thread = std::this_thread::get_id();
    ++creates;
  }
  void BootThread() override {
    // The id is stored before the release. A test that has waited on Booted may therefore read
    // boot_thread without a race.
    boot_thread = std::this_thread::get_id();
    Booted().Release();
  }
  // One count per boot. Outlives the application: a detached boot thread may still be leaving
  // Release().
  static platform::Semaphore& Booted() {
    // Starts empty, so a wait succeeds only after a boot. As it is shared by all TestApp objects,
    // a test should take as many counts as it causes boots.
    static platform::Semaphore booted{0, 1000};
    return booted;
  }

  // What Run returns, which Start is expected to hand back as its exit code.
  int run_result = 0;
  int runs = 0;
  int creates = 0;
  std::thread::id create_thread;
  std::thread::id boot_thread;
};

// Child processes: the exit path ends the process, so it is tested in a child.
// The test program starts itself with PLX_QELAPP_CHILD set; the application below then runs
// before the test framework does and never returns.

constexpr const char* kChildEnv = "PLX_QELAPP_CHILD";

// A file that does not exist reads as an empty text. ChildApp::Run relies on this to recognize its
// first run.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The arguments after the program name, from the kernel's record of this process.
std::vector<std::string> OwnArguments() {
  // The kernel ends each argument with a null byte, so blanks and quotes inside arguments need no
  // decoding here.
  const std::string raw = ReadText("/proc/self/cmdline");
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t end = raw.find('\0', at);
    // If the last terminator is absent, end is npos and the length is far too large, but substr
    // stops at the end of the text.
    args.push_back(raw.substr(at, end - at));
    at = end == std::string::npos ? raw.size() : end + 1;
  }
  // The program name comes first and is dropped. An unreadable record gives an empty list, which
  // must not be erased from.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The application that runs in the child process. The variable's value selects the scenario, and
// the results are left in the working folder for the parent.
class ChildApp : public QELapp {
 public:
  // "restart": the first run asks for a restart, the second ends with 42; each run records its
  // command line. "plain": ends with 5 after leaving a marker.
  int Run() override {
    const std::string mode = std::getenv(kChildEnv);
    // Read before the next line appends to it: the length is the number of earlier runs. An empty
    // text means the first run, which writes run1.txt.
    const std::string runs = ReadText("runs.txt");
    // The stream is a temporary, so the file is closed at the end of the statement and its content
    // is written out before the process ends or restarts.
    std::ofstream("runs.txt", std::ios::app) << "x";
    std::ofstream("run" + std::to_string(runs.size() + 1) + ".txt") << CommandLine();
    // The -1 asks for the restart. In the second run runs.txt already holds one x, which leads to
    // 42 and keeps the program from restarting forever.
    if (mode == "restart") return runs.empty() ? -1 : 42;
    // Covers both "log" and "log_versioned", which differ only in the version entered before the
    // start.
    if (mode.starts_with("log")) {
      // The history line that records the header is written once the index thread has opened
      // the index files, which it reports in the log.
      StartErrorLogThread(GetLog());
      OpenLogFile(GetLog(), false);
      // The message comes from another thread at an unknown moment, hence the polling. Each round
      // flushes first, because a line still held in memory would not be found in the file.
      testing_support::WaitUntil([] {
        FlushLog(GetLog());
        return ReadText(platform::NativePath("Logs/" +
                                             platform::ListDirectory("Logs/*.log").at(0).name))
                   .find("CreateErrorLogThread() ended.") != std::string::npos;
      });
      return 0;
    }
    // Differs from the codes of the other scenarios, so the parent can tell that Run was really
    // reached.
    return 5;
  }
};

// The initializer of this constant runs before main, and therefore before the test framework. In
// the child InitInstance does not return; in an ordinary test run the variable is absent and the
// value is simply false.
[[maybe_unused]] const bool kRunsAsChild = [] {
  if (std::getenv(kChildEnv) == nullptr) return false;
  static ChildApp app;
  // Must happen before InitInstance, which adds the framework's own entry: the log header shows
  // whichever version was entered first.
  if (std::string(std::getenv(kChildEnv)) == "log_versioned") app.SetVersion("Mine", "1.5");
  // Joining quotes the arguments again where needed, so one that contains a blank is still a
  // single argument after parsing.
  app.SetCommandLine(platform::JoinCommandLine(OwnArguments()));
  app.InitInstance();
}();

// Runs this program as a child in the given mode and returns its exit code. Two values that no
// scenario uses report trouble: -1000 if it did not start and -1001 if it had not ended after 60
// seconds.
int RunChild(const std::string& mode, const std::vector<std::string>& args) {
  std::vector<std::string> argv{platform::ModulePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child inherits the environment, so the variable is set in this process and removed right
  // after the start. Left in place, it would also reach later child processes.
  setenv(kChildEnv, mode.c_str(), 1);
  platform::Process child;
  const bool started = child.Start(argv, false);
  unsetenv(kChildEnv);
  if (!started) return -1000;
  return child.Wait(60'000).value_or(-1001);
}

// Command line

TEST(QELappTest, CommandLineOptionMap) {
  // An option needs a leading dash or slash and an equals sign; "-flag" and "word" give none. The
  // first equals sign separates key and value, so "-k=a=b" gives k the value "a=b", and the last
  // of several equal keys wins. Quotes around an option keep its blanks together.
  const struct {
    const char* line;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"-a=1 -a=2", {{"a", "2"}}},
      {"/key=v", {{"key", "v"}}},
      {"-k=a=b", {{"k", "a=b"}}},
      {"-flag plain=1 word", {}},
      {"/- - / -=x", {{"", "x"}}},
      {"\"-framework_path=C:\\My Data\"", {{"framework_path", "C:\\My Data"}}},
      {"-xpos= -ypos=3", {{"xpos", ""}, {"ypos", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    QELapp::QELCommandLineInfo info;
    info.ParseCommandLine(c.line);
    // The count reveals unwanted extra keys. It is also needed because Option returns an empty
    // text both for an option with an empty value and for one that is missing.
    EXPECT_EQ(info.Options().size(), c.want.size());
    for (const auto& [key, value] : c.want) EXPECT_EQ(info.Option(key), value) << key;
    EXPECT_EQ(info.Option("missing"), "");
  }
}

// An empty path counts as no path and leaves the default in place. The two switches are
// independent of each other.
TEST(QELappTest, FrameworkPathAndSwitches) {
  const struct {
    const char* line;
    const char* path;
    bool no_auto, debug_auto;
  } cases[] = {
      {"", "..\\src\\frameworklib\\data", false, false},
      {"-framework_path=", "..\\src\\frameworklib\\data", false, false},
      {"-framework_path=D:\\fw -no_auto", "D:\\fw", true, false},
      // Options are found anywhere in the text, even inside a longer word.
      {"-no_automatic x-debug_autoy", "..\\src\\frameworklib\\data", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TestApp app;
    app.SetCommandLine(c.line);
    app.InitFramework();
    app.ReadSwitches();
    EXPECT_EQ(app.frameworkPath, c.path);
    EXPECT_EQ(app.noAutomation.load(), c.no_auto);
    EXPECT_EQ(app.debugAutomation.load(), c.debug_auto);
  }
}

TEST(QELappTest, SurvivesOddAndHugeCommandLines) {
  std::string huge;
  // The value lengths run from 0 to 6 and start over, so options without a value are scattered
  // among the others.
  for (int i = 0; i < 2000; ++i) huge += "-opt" + std::to_string(i) + "=" + std::string(i % 7, 'v') + " ";
  // The text ends with quotes, bare prefixes and equals signs without a key, and with an empty
  // path, which must still lead to the default.
  huge += std::string(5000, '"') + "/- -xpos= -framework_path= ===";
  TestApp app;
  app.SetCommandLine(huge);
  app.InitFramework();
  EXPECT_EQ(app.frameworkPath, QELapp::kDefaultFrameworkPath);
  EXPECT_TRUE(app.HasOption("-xpos="));
}

// Version list

TEST(QELappTest, VersionListReplacesAndFillsFrontToBack) {
  TestApp app;
  EXPECT_TRUE(app.SetVersion("Print engine", "7.68.3"));
  EXPECT_TRUE(app.SetVersion("Board", "1"));
  // A known name has its version replaced in place, so Print engine stays in front of Board.
  EXPECT_TRUE(app.SetVersion("Print engine", "7.69"));
  // The framework enters its own version here, after the two names above, and so comes last.
  app.InitFramework();
  EXPECT_EQ(app.Versions(),
            (std::vector<std::string>{"Print engine: 7.69", "Board: 1", "Zav Framework: 2.2.2"}));
}

TEST(QELappTest, VersionListRefusesA65thName) {
  TestApp app;
  // The underscore keeps one name from being the beginning of another: C7 would also begin C70,
  // but C7_ does not begin C70_.
  for (int i = 0; i < QELapp::kVersionEntries; ++i)
    ASSERT_TRUE(
        app.SetVersion(std::string("C").append(std::to_string(i)).append("_").c_str(), "1"));
  EXPECT_FALSE(app.SetVersion("Another", "2"));
  // A full list refuses new names only; replacing the version of a known one still works.
  EXPECT_TRUE(app.SetVersion("C7_", "8"));
  const auto v = app.Versions();
  ASSERT_EQ(v.size(), 64u);
  EXPECT_EQ(v[7], "C7_: 8");
  EXPECT_EQ(v[63], "C63_: 1");
}

TEST(QELappTest, VersionEntryIsCutToItsField) {
  TestApp app;
  const std::string long_version(100, '9');
  EXPECT_TRUE(app.SetVersion("Long", long_version.c_str()));
  // Name, separator and version share the 63 characters: "Long: " takes 6, which leaves room for
  // 57 nines.
  EXPECT_EQ(app.Versions().at(0), ("Long: " + long_version).substr(0, 63));
}

// Firmware files

TEST(QELappTest, FindFirmwareFileTakesTheHighestNumber) {
  TempWorkDir dir;
  TestApp app;
  // The folder searched first comes from this application's frameworkPath. It does not exist yet,
  // so the first results come from the local Updates folder.
  app.frameworkPath = "fw";
  std::string path = "untouched";
  // Nothing found gives 0 and leaves the caller's path as it was.
  EXPECT_EQ(FindFirmwareFile("X", "mhx", &path), 0);
  EXPECT_EQ(path, "untouched");

  dir.Write("Updates/X-7.mhx", "a");
  // The numbers are compared as numbers: 12 is above 7, although as text X-7 would sort after
  // X-12.
  dir.Write("Updates/X-12.mhx", "b");
  dir.Write("Updates/X-99.txt", "other extension");
  dir.Write("Updates/X-.mhx", "no number");
  dir.Write("Updates/X-abc.mhx", "no number");
  dir.Write("Updates/XY-50.mhx", "other component");
  dir.Write("Updates/X-70.mhx/inner", "a folder");
  EXPECT_EQ(FindFirmwareFile("X", "mhx", &path), 12);
  EXPECT_EQ(path, "Updates/X-12.mhx");
  // The path may be null if only the number is wanted.
  EXPECT_EQ(FindFirmwareFile("X", "mhx", nullptr), 12);

  // The framework's folder is searched first; among equal numbers the first found stays.
  dir.Write("fw/Updates/X-12.mhx", "c");
  EXPECT_EQ(FindFirmwareFile("X", "mhx", &path), 12);
  EXPECT_EQ(path, "fw\\Updates/X-12.mhx");
}

// Start-up and exit

TEST(QELappTest, NetworkStartRetriesWithThePartsPacing) {
  // Waits advance the fake clock instead of sleeping, so the pauses can be measured exactly and
  // the test takes no real time.
  platform::ScopedClock use(TestClock());
  const struct {
    const char* what;
    std::vector<int> results;
    int attempts;
    std::int64_t waited_ms;
  } cases[] = {
      {"ready at once", {0}, 1, 0},
      // The fifth transient failure is retried at once.
      {"six times not ready", {10091, 10036, 10091, 10091, 10091, 10091, 0}, 7, 5 * 500},
      {"a lasting failure does not spin", {10065, 10065, 0}, 3, 2 * 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each attempt takes the next result from the front. A row must end with 0, because a further
    // attempt on an empty queue would be undefined.
    std::deque<int> results(c.results.begin(), c.results.end());
    // The clock is shared with other tests and does not start at zero here, so only the difference
    // counts.
    const std::int64_t before = platform::MonotonicMs();
    EXPECT_EQ(StartNetworkStack([&] {
                const int r = results.front();
                results.pop_front();
                return r;
              }),
              c.attempts);
    EXPECT_EQ(platform::MonotonicMs() - before, c.waited_ms);
  }
}

TEST(QELappTest, InstallFontsCopiesOnlyNewFiles) {
  TempWorkDir dir;
  dir.Write("Fonts/new.ttf", "new");
  dir.Write("Fonts/old.ttf", "replacement");
  dir.Write("Fonts/.hidden", "h");
  dir.Write("Fonts/folder/x.ttf", "x");
  dir.Write("C/Windows/Fonts/old.ttf", "installed");
  // One of the four entries is copied: old.ttf already exists in the target, and the hidden file
  // and the folder are passed over.
  EXPECT_EQ(InstallFonts("Fonts", "C\\Windows\\Fonts"), 1);
  EXPECT_EQ(dir.Read("C/Windows/Fonts/new.ttf"), "new");
  EXPECT_EQ(dir.Read("C/Windows/Fonts/old.ttf"), "installed");
  EXPECT_FALSE(platform::FileExists("C/Windows/Fonts/.hidden"));
  // With the new font in place a second call finds nothing to do, so the returned count tells
  // whether anything changed.
  EXPECT_EQ(InstallFonts("Fonts", "C\\Windows\\Fonts"), 0);
}

TEST(QELappTest, StartRunsTheStepsAndTheRunHook) {
  TempWorkDir dir;
  // The recorder belongs to the whole process, so requests from earlier tests are cleared before
  // this one looks at the list.
  platform::RecordingSystem().ClearRequests();
  TestApp app;
  app.SetCommandLine("-debug_auto -check_localization");
  app.run_result = 17;
  // Checked before the start as well, so that the true afterwards can only come from the option.
  EXPECT_FALSE(app.Languages().CheckLocalization());
  const QELapp::StartResult r = app.Start();
  EXPECT_TRUE(app.Languages().CheckLocalization());
  // Loading the account lists leaves both files in place.
  EXPECT_TRUE(platform::FileExists("admins.dat"));
  EXPECT_TRUE(platform::FileExists("users.dat"));
  EXPECT_EQ(r.exit_code, 17);
  EXPECT_FALSE(r.end_at_once);
  EXPECT_EQ(app.runs, 1);
  EXPECT_TRUE(app.debugAutomation);
  EXPECT_FALSE(EmbeddedEditionFlag.load());
  bool screen_saver_off = false;
  for (const auto& req : platform::RecordingSystem().Requests()) {
    EXPECT_NE(req.what, "reboot");  // fonts are installed on the embedded edition only
    screen_saver_off |= req.what == "screen_saver_off";
  }
  EXPECT_TRUE(screen_saver_off);
}

TEST(QELappTest, CreateParmsAndBootDefinesThenBootsOnItsOwnThread) {
  TempWorkDir dir;
  TestApp app;
  // Declared after the application and so destroyed before it: the fields that parameters are
  // bound to outlive the registry. Without the saver thread nothing is written in the background.
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use(registry);
  app.CreateParmsAndBoot();
  EXPECT_EQ(app.creates, 1);
  EXPECT_EQ(app.create_thread, std::this_thread::get_id());
  // Waiting first makes sure the boot thread has stored its id before the next line reads it.
  ASSERT_TRUE(TestApp::Booted().Wait(10'000));
  EXPECT_NE(app.boot_thread, std::this_thread::get_id());
  EXPECT_EQ(registry.NamedCount(), 6);

  QELparm::Load();  // no parameter file yet: every value is its default
  const struct {
    const char* name;
    ParmType type;
    double min, def, max;
  } cases[] = {
      {"QEL.DisableHTTPAuthentication", ParmType::UInt8, 0, 0, 1},
      {"QEL.DisableXMLauthentication", ParmType::UInt8, 0, 1, 1},
      {"QEL.AdminsLogoutTimer", ParmType::Int16, 1, 10, 100},
      {"QEL.VEK204.PowerDownTimeout", ParmType::Int32, 1, 100, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QELparm* parm = QELparm::Find(c.name);
    // Find gives the dummy for a missing name, so the name is checked first and the test stops
    // here rather than comparing the dummy's values.
    ASSERT_EQ(parm->Name(), c.name);
    EXPECT_EQ(parm->Type(), c.type);
    EXPECT_EQ(parm->Min(), c.min);
    EXPECT_EQ(parm->DefaultValue(), c.def);
    EXPECT_EQ(parm->Max(), c.max);
    EXPECT_EQ(parm->Value(), c.def);
    EXPECT_EQ(parm->Id(), 0);
    EXPECT_EQ(parm->Format(), "%.0lf");
    EXPECT_FALSE(parm->HasOptions());
  }
  // Bound to the application's fields.
  EXPECT_EQ(app.disableXmlAuthentication, 1);
  // Outside an edit Set writes the bound variable at once, so the fields can be checked directly
  // afterwards.
  QELparm::Find("QEL.DisableHTTPAuthentication")->Set(1, false);
  QELparm::Find("QEL.AdminsLogoutTimer")->Set(42, false);
  EXPECT_EQ(app.disableHttpAuthentication, 1);
  EXPECT_EQ(app.adminsLogoutTimer, 42);

  // The framework's parameters are created once, however often the boot is asked for.
  app.CreateParmsAndBoot();
  // The second boot has to be awaited too. Its thread uses the application, which is gone after
  // this test, and a count left over would let a later wait succeed too early.
  ASSERT_TRUE(TestApp::Booted().Wait(10'000));
  EXPECT_EQ(registry.NamedCount(), 6);
  // The application's own hook runs again, unlike the creation of the framework's parameters.
  EXPECT_EQ(app.creates, 2);
}

// Finish hands the code back unchanged. Of the four codes tried only 1 causes a pause, which
// passes on the fake clock.
TEST(QELappTest, ExitCodeOneWaitsFiveSeconds) {
  platform::ScopedClock use(TestClock());
  const struct {
    int code;
    std::int64_t waited_ms;
  } cases[] = {{1, 5000}, {0, 0}, {3, 0}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TestApp app;
    const std::int64_t before = platform::MonotonicMs();
    EXPECT_EQ(app.Finish(c.code), c.code);
    EXPECT_EQ(platform::MonotonicMs() - before, c.waited_ms);
  }
}

TEST(QELappTest, GetBackupNameIsTodaysDate) {
  TestClock().SetWallSeconds(1'765'000'000);  // 2025-12-06 05:46:40 UTC
  platform::ScopedClock use(TestClock());
  TestApp app;
  std::string name, extensions;
  EXPECT_EQ(app.GetBackupName(name, extensions), 0);
  EXPECT_EQ(name.size(), 8u);
  // The sixth of the month falls in December in any time zone, so year and month are certain. The
  // day could differ with the zone and is covered only by the length of eight.
  EXPECT_EQ(name.substr(0, 6), "202512");
  EXPECT_EQ(extensions, ".qelbk");
}

TEST(QELappTest, RestartStartsTheProgramAgainWithItsArguments) {
  TempWorkDir dir;
  // A blank and quotes inside arguments would be damaged if the restart passed the line on without
  // proper quoting.
  const std::vector<std::string> args{"-a=1", "two words", "-quote=\"q\"", "-x"};
  // The 42 comes from the second run, so the restart has to deliver that run's code to the process
  // that waits for the first.
  EXPECT_EQ(RunChild("restart", args), 42);
  EXPECT_EQ(ReadText("runs.txt"), "xx");
  EXPECT_EQ(ReadText("run1.txt"), platform::JoinCommandLine(args));
  // The second run must see the same arguments, with nothing lost, added or quoted twice.
  EXPECT_EQ(ReadText("run2.txt"), ReadText("run1.txt"));
}

TEST(QELappTest, RunOnceEndsAtOnceWhileAnotherInstanceRuns) {
  TempWorkDir dir;
  // This process holds the lock every instance of this program takes.
  platform::SingleInstanceLock other(platform::ModulePath());
  // The child is the same program file and meets the lock held above. It ends with 0 and not 5,
  // and the missing runs.txt confirms that Run was not reached.
  EXPECT_EQ(RunChild("plain", {"-run_once"}), 0);
  EXPECT_EQ(ReadText("runs.txt"), "");
  // Without the option several instances may run.
  EXPECT_EQ(RunChild("plain", {"-x"}), 5);
  EXPECT_EQ(ReadText("runs.txt"), "x");
}

// In the "log" mode no version is entered beforehand, so the framework's 2.2.2 is the first. In
// "log_versioned" the 1.5 is entered before the start and takes that place.
TEST(QELappTest, LogHeaderShowsTheFirstVersionEntered) {
  const struct {
    const char* mode;
    const char* header;
  } cases[] = {{"log", "Starting log Version 2.2.2"}, {"log_versioned", "Starting log Version 1.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new folder for each row keeps the log files apart, since the child looks only at the first
    // one listed.
    TempWorkDir dir;
    EXPECT_EQ(RunChild(c.mode, {}), 0);
    // The exit path closed the log, which records the file and its header in the history.
    EXPECT_NE(ReadText("Logs/history.index").find(c.header), std::string::npos)
        << ReadText("Logs/history.index");
  }
}

}  // namespace

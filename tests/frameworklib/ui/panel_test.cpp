/*
 * Runs a panel together with an application through the real message loop and checks start-up
 * order, command and error handling, end codes, command-line options and the reported screen size.
 * RecordingPanel notes its hook calls in a list to which PanelApp adds its own entry, so one
 * comparison shows the order across both objects. Most tests queue their messages before the loop
 * starts and finish with kEndCommand, whose parameter becomes the loop's result. The queue is
 * shared between tests, so the fixture empties it before and after each one.
 */
#include "frameworklib/ui/panel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/page.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempWorkDir;

// Threads of the logger read the clock at any time: the test clock outlives them all.
platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // never destroyed
  return clock;
}

constexpr int kEndCommand = 99;     // ends the loop with its parameter as code
constexpr int kSignalCommand = 98;  // raises SIGTERM on the user-interface thread

class RecordingPanel : public QELpanel {
 public:
  using QELpanel::EndLoop;
  using QELpanel::UpdatePages;
  std::vector<std::string> events;
  // This flag and the next start with the opposite of what the log test expects, so that test also
  // fails if OnCreatePanel never ran.
  bool log_file_at_create = false;
  bool old_log_at_create = true;
  bool payload_alive_while_shown = false;
  const bool* payload_destroyed = nullptr;

 protected:
  void OnCreatePanel() override {
    events.push_back("create");
    // The folder is looked at inside the hook because the order is under test: by now the log must
    // be open and the clean-up done.
    log_file_at_create = !platform::ListDirectory("Logs/2*.log").empty();
    old_log_at_create = platform::FileExists("Logs/old.log");
  }
  void ExecuteCommand(int id, int param, bool async) override {
    events.push_back("command " + std::to_string(id) + " " + std::to_string(param) +
                     (async ? " async" : ""));
    // The command is recorded first, so the one that ends the loop is still in the list.
    if (id == kEndCommand) EndLoop(param);
    if (id == kSignalCommand) raise(SIGTERM);
  }
  void RefreshWidget(int id) override { events.push_back("refresh " + std::to_string(id)); }
  int ShowEvent(platform::MessagePayload&) override {
    events.push_back("show");
    // Stays false when a test sets no flag to watch; otherwise it tells whether the record still
    // existed while it was being shown.
    payload_alive_while_shown = payload_destroyed && !*payload_destroyed;
    return 0;
  }
};

class PanelApp : public QELapp {
 public:
  // The panel is borrowed and must outlive the application, so tests declare the panel first.
  explicit PanelApp(RecordingPanel* panel) : panel_(panel) {}
  // The boot thread is detached: wait until it has left the application object.
  ~PanelApp() override {
    // Without CreateParameters no boot is expected, and waiting would only run into the time
    // limit.
    if (created_) {
      EXPECT_TRUE(Boots().Wait(10'000));
    }
  }
  void CreateParameters() override {
    created_ = true;
    panel_->events.push_back("parameters");
  }
  void BootThread() override {
    if (boot_work) boot_work();
    // Released last: once the destructor gets past its wait, boot_work no longer uses the test's
    // local variables it captured.
    Boots().Release();
  }
  std::function<void()> boot_work;  // on the boot thread

 private:
  static platform::Semaphore& Boots() {
    // Static, so it belongs to no single application: the boot thread may still be inside Release
    // when the woken destructor takes its object apart.
    static platform::Semaphore boots{0, 1000};
    return boots;
  }
  RecordingPanel* panel_;
  bool created_ = false;
};

class TrackedPayload : public platform::MessagePayload {
 public:
  // The flag is borrowed and must outlive the payload, which writes to it on destruction.
  explicit TrackedPayload(bool* destroyed) : destroyed_(destroyed) {}
  ~TrackedPayload() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

void Post(std::uint32_t message, std::intptr_t wparam, std::intptr_t lparam,
          std::unique_ptr<platform::MessagePayload> payload = nullptr) {
  // The payload moves into the queue with its message, so the caller keeps only the flag to watch
  // it by.
  ASSERT_FALSE(platform::MainWindowQueue().Post({message, wparam, lparam, std::move(payload)}));
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Get(0) takes what is there and gives nothing once the queue is empty. A message left by an
    // earlier test would otherwise be handled by this test's loop.
    while (platform::MainWindowQueue().Get(0)) {
    }
  }
  void TearDown() override {
    while (platform::MainWindowQueue().Get(0)) {
    }
    // Ends as the program's exit path does: closing the log joins the index thread the panel
    // started, before the working folder it writes in goes away.
    CloseLog(GetLog());
  }
  // Declared first and so destroyed last, after the registry members below.
  TempWorkDir dir_;
  // The framework's parameters of each test's application register here.
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
};

TEST_F(PanelTest, HandlesCommandAndErrorMessagesInOrder) {
  RecordingPanel panel;
  PanelApp app(&panel);
  app.SetCommandLine("-no_logs");
  bool shown_destroyed = false, ignored_destroyed = false;
  panel.payload_destroyed = &shown_destroyed;
  Post(QELpanel::kCommandMessage, 5, 7);
  // The changed parameter's id travels in the second value: 12 must give "refresh 12" and then
  // "command 12 0".
  Post(QELpanel::kCommandMessage, QELpanel::kParameterChanged, 12);
  Post(QELpanel::kErrorMessage, QELpanel::kErrorTag, 0, std::make_unique<TrackedPayload>(&shown_destroyed));
  Post(QELpanel::kErrorMessage, 1234, 0, std::make_unique<TrackedPayload>(&ignored_destroyed));
  Post(QELpanel::kErrorMessage, QELpanel::kErrorTag, 0);  // a tagged message without a record
  // A message number the panel does not know must leave no event and not disturb those behind it.
  Post(platform::kWmApp + 67, 1, 2);
  Post(QELpanel::kCommandMessage, kEndCommand, 9);
  Post(QELpanel::kCommandMessage, 6, 0);  // stays queued: the loop has ended

  EXPECT_EQ(panel.RunWindowed("Test"), 9);
  EXPECT_EQ(panel.events, (std::vector<std::string>{"create", "parameters", "command 5 7", "refresh 12",
                                                    "command 12 0", "show", "command 99 9"}));
  EXPECT_TRUE(panel.payload_alive_while_shown);
  EXPECT_TRUE(shown_destroyed);    // dropped after it was shown
  EXPECT_TRUE(ignored_destroyed);  // an untagged record is not shown, and not leaked
  // The one message left is command 6.
  EXPECT_EQ(platform::MainWindowQueue().Size(), 1u);
}

// Drawing belongs to the user-interface thread: a page that the boot thread asks for is shown
// by the loop.
TEST_F(PanelTest, PageAskedForByAnotherThreadIsShownByTheLoop) {
  class ThreadPage : public QELpage {
   public:
    void OnEnter() override { Note(); }
    void Update(bool) override { Note(); }
    void Note() {
      if (std::this_thread::get_id() != ui) elsewhere.store(true);
      ++calls;
    }
    // Taken when the page is constructed, on the test's thread, which is also the one that runs
    // the loop.
    const std::thread::id ui = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    std::atomic<int> calls{0};
  };
  QELpage::ClearRegistry();
  ThreadPage page;
  QELpage::Register(&page, "Shown");
  RecordingPanel panel;
  PanelApp app(&panel);
  app.SetCommandLine("-no_logs");
  std::atomic<bool> posted{false};
  app.boot_work = [&] {
    // Off the loop's thread, true means only that the name is known and the request is queued; an
    // unknown name is refused at once.
    posted.store(panel.ShowPage("Shown"));
    EXPECT_FALSE(panel.ShowPage("NoSuchPage"));
    panel.UpdatePages(false);
    // Posted last, so the page requests ahead of it are handled before the loop ends.
    Post(QELpanel::kCommandMessage, kEndCommand, 5);
  };
  EXPECT_EQ(panel.RunWindowed("Test"), 5);
  EXPECT_TRUE(posted.load());
  EXPECT_GE(page.calls.load(), 3);  // entered and updated when shown, updated once more
  EXPECT_FALSE(page.elsewhere.load());
  // The page is a local object, so its registration must go before it does.
  QELpage::ClearRegistry();
}

TEST_F(PanelTest, OpensTheLogBeforeTheHookAndBootsOnce) {
  // A log older than the newest 100 MiB: the panel's log clean-up removes it before the window.
  const std::string old_log = "Logs/old.log";
  ASSERT_TRUE(platform::CreateDirectories("Logs"));
  const int fd = ::open(old_log.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 101 * 1024 * 1024), 0);  // sparse
  ::close(fd);
  // The file has just been created; setting both its times far back makes it older than the log
  // this run opens.
  const timeval old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimes(old_log.c_str(), old_times), 0);

  RecordingPanel panel;
  PanelApp app(&panel);
  app.SetCommandLine("-window");
  Post(QELpanel::kCommandMessage, kEndCommand, 3);
  EXPECT_EQ(panel.RunFullScreen(), 3);
  EXPECT_FALSE(panel.old_log_at_create);
  EXPECT_TRUE(panel.log_file_at_create);
  EXPECT_STREQ(panel.title(), app.programName);

  // The loop has ended for good; running the panel again neither creates the parameters nor
  // boots a second time.
  EXPECT_EQ(panel.RunWindowed("again"), 3);
  EXPECT_EQ(panel.events,
            (std::vector<std::string>{"create", "parameters", "command 99 3", "create"}));
}

TEST_F(PanelTest, NoLogsOptionKeepsLinesInMemory) {
  RecordingPanel panel;
  PanelApp app(&panel);
  app.SetCommandLine("-x -no_logs");
  // An end code set before the run is kept, so the loop returns 4 without any message.
  panel.EndLoop(4);
  EXPECT_EQ(panel.RunWindowed("Test"), 4);
  EXPECT_FALSE(panel.log_file_at_create);
}

TEST_F(PanelTest, TerminationSignalEndsTheLoopAsEscape) {
  RecordingPanel panel;
  PanelApp app(&panel);
  app.SetCommandLine("-no_logs");
  // Sent as a command so that the signal arrives while the loop is running; raise returns only
  // after the handler has run.
  Post(QELpanel::kCommandMessage, kSignalCommand, 0);
  EXPECT_EQ(panel.RunWindowed("Test"), QELpanel::kLoopCodeEscape);
}

TEST_F(PanelTest, FirstEndCodeWinsAndSevenWaits) {
  platform::ScopedClock use(TestClock());
  const struct {
    std::vector<int> codes;
    int want;
    std::int64_t waited_ms;
  } cases[] = {{{7}, 7, 2500}, {{0}, 0, 0}, {{5, 4}, 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RecordingPanel panel;
    PanelApp app(&panel);
    app.SetCommandLine("-no_logs");
    for (int code : c.codes) Post(QELpanel::kCommandMessage, kEndCommand, code);
    const std::int64_t before = platform::MonotonicMs();
    EXPECT_EQ(panel.RunWindowed("Test"), c.want);
    EXPECT_EQ(platform::MonotonicMs() - before, c.waited_ms);
    // After codes 5 and 4 the second command is still queued, because the loop ended at the first.
    while (platform::MainWindowQueue().Get(0)) {
    }
  }
}

TEST_F(PanelTest, ReadsWindowOptionsAndSurvivesOddOnes) {
  const struct {
    const char* line;
    bool cursor;
    int log_width, x, y;
  } cases[] = {
      {"-no_logs", false, 800, 0, 0},
      {"-no_logs -showcursor -xlog=200 -xpos=12 -ypos=-3", true, 200, 12, -3},
      {"-no_logs -xpos= -ypos=abc -xlog=", false, 800, 0, 0},
      {"-no_logs -xpos=99999999999999999999", false, 800, 0, 0},
  };
  // Empty, non-numeric and overflowing values all leave the defaults: width 800 and position 0, 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingPanel panel;
    PanelApp app(&panel);
    app.SetCommandLine(c.line);
    panel.EndLoop(4);
    panel.RunWindowed("T");
    EXPECT_EQ(panel.show_cursor(), c.cursor);
    EXPECT_EQ(panel.log_width(), c.log_width);
    EXPECT_EQ(panel.x_position(), c.x);
    EXPECT_EQ(panel.y_position(), c.y);
  }
}

TEST_F(PanelTest, ScreenSizeIsTheMainPanelsLayout) {
  EXPECT_EQ(MainPanel(), nullptr);
  // With no panel alive the size falls back to 800 x 600.
  EXPECT_EQ(QELpanel::GetScreenWidth(), 800);
  EXPECT_EQ(QELpanel::GetScreenHeight(), 600);
  {
    RecordingPanel panel;
    EXPECT_EQ(MainPanel(), &panel);
    panel.SetLayout(1024, 768, 8, 10);
    // The window is made larger than the layout on purpose, to show which of the two sizes is
    // reported.
    panel.SetWindowSize(1280, 1024);
    EXPECT_EQ(QELpanel::GetScreenWidth(), 1024);
    EXPECT_EQ(QELpanel::GetScreenHeight(), 768);
    EXPECT_EQ(panel.window_width(), 1280);
  }
  // The panel withdrew as main panel when its block ended.
  EXPECT_EQ(MainPanel(), nullptr);
}

}  // namespace

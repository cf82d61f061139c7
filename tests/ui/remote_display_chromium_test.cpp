// The web remote display in a real browser: headless Chromium (Debian's chromium, which the
// setup installs; the test fails without it) opens "/remote" with level-5 credentials over
// loopback, shows the panel's published picture, and a click on it presses a widget of a page.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/http/framework_resources.h"
#include "frameworklib/http/panel_link.h"
#include "frameworklib/http/qelhttp.h"
#include "frameworklib/http/route_table.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/users.h"
#include "platform/display_window.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

class ButtonPage : public QELpage {
 public:
  using QELpage::QELpage;
  std::atomic<int> presses{0};
  void Build(QELpage* target) override {
    target->ClearControls();
    target->AddControls(1, 0, 0, 4096 + 300, 4096 + 200, 4096 + 200, 4096 + 80, nullptr, UI_BUTTON,
                        20, "ID_PRESS", "Press", nullptr);
  }
  // Ends the loop with 5, a code the test tells apart from the 9 sent when the driver finishes,
  // and returns false for other ids so that they stay unhandled.
  bool OnControl(int id, bool) override {
    if (id != 20) return false;
    ++presses;
    if (QELpanel* panel = MainPanel()) panel->EndLoop(5);
    return true;
  }
};

class LoopPanel : public QELpanel {
 public:
  using QELpanel::RunModalLoop;
};

// Web input into the panel's queue, as the application's panel link does.
class QueueLink : public HttpPanelLink {
 public:
  void EndModalLoop(int) override {}
  void OnValuesChanged() override {}
  void PostMouse(int x, int y, bool down) override {
    (void)platform::MainWindowQueue().Post(
        platform::PointerMessage(down ? platform::kWmLButtonDown : platform::kWmLButtonUp, x, y,
                                 down ? platform::kMkLButton : 0));
  }
  int LayoutWidth() const override { return 800; }
  int LayoutHeight() const override { return 600; }
};

// Runs the driver and keeps its output and exit status.
struct DriverRun {
  // Stays -1 when the pipe or the driver could not be started, or when a signal ended the driver.
  int status = -1;
  std::string output;
};

// Starts the program named by the first argument, which must be present, with both output streams
// on one pipe, reads until the pipe closes and then collects the exit status.
DriverRun RunDriver(const std::vector<std::string>& args) {
  DriverRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the call; a null pointer must end the
  // list.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write end has to go, or the read loop would never see the end of the output.
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // Reading comes before waitpid: a child that fills the pipe would block, and a parent already
    // waiting for it would never drain it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      run.output.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(fds[0]);
  return run;
}

TEST(RemoteDisplayInChromium, ShowsThePanelAndAClickPressesAWidget) {
  ASSERT_EQ(access(kChromium, X_OK), 0) << "chromium must be installed (scripts/setup.sh)";
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  QELapp app;
  app.frameworkPath = std::string(PLX_HTTP_SITE).substr(0, std::string(PLX_HTTP_SITE).size() - 5);
  ASSERT_EQ(app.AddUser(kUsersList, "remote5", "pw5", "pw5", 5), kUserOk);

  QELpage::ClearRegistry();
  // The page is built after the registry is emptied, so that ShowPage finds this one by its name.
  ButtonPage page("Remote");
  LoopPanel panel;
  panel.SetLayout(800, 600, 8, 10);
  panel.UpdateGrid();
  auto screen = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
  ASSERT_TRUE(panel.CreateSystemWindow(screen.get()));
  panel.SetPresenting(true);
  ASSERT_TRUE(panel.ShowPage("Remote"));
  // Read after ShowPage, because the page's Build adds the button; the index into the table is the
  // control's id.
  const QELwidget* button = panel.widget_table() + 20;
  const int click_x = button->left + button->width / 2, click_y = button->top + button->height / 2;

  QueueLink link;
  SetHttpPanelLink(&link);
  HttpRouteTable routes;
  RegisterFrameworkResources(routes);
  HttpServerSettings settings;
  settings.static_roots = {PLX_HTTP_SITE};
  settings.routes = &routes;
  QELhttp server("/", std::move(settings));
  // Port 0 lets the system pick a free port, which LocalPort then reports for the address.
  ASSERT_TRUE(server.Listen("HTTP", 0, true, true));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.LocalPort()) + "/remote";

  DriverRun run;
  // RunDriver blocks until the browser script is done, so it runs beside the panel's loop; run is
  // read only after the join.
  std::thread driver([&] {
    run = RunDriver(
        {"python3", std::string(PLX_SOURCE_DIR) + "/tools/rpanel_client/cdp_remote_display.py",
         kChromium, url, "remote5:pw5", std::to_string(click_x), std::to_string(click_y), "60"});
    // Ends the loop whatever happened, so that a failure cannot hang the test.
    panel.EndLoop(9);
  });
  // A working click returns 5 here while the driver may still be running; its later EndLoop(9)
  // needs the panel alive, which the join ensures.
  const int code = panel.RunModalLoop();
  driver.join();
  // The link is a local object, so the global pointer to it is taken back before the test returns.
  SetHttpPanelLink(nullptr);
  QELpage::ClearRegistry();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("shown"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("800x600"), std::string::npos) << run.output;
  EXPECT_EQ(code, 5) << run.output;
  EXPECT_EQ(page.presses.load(), 1);
}

}  // namespace

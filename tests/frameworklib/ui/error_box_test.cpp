// Error records that nobody answers: one error box at a time, and nothing grows per error.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/rpanel.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "rpanel_client/rpanel_client.h"
#include "support/wait_until.h"

namespace {

using testing_support::WaitUntil;

constexpr int kStopCommand = 4711;
// The two screen-sized surfaces of a box on an 800 x 600 layout.
constexpr long kBoxKiB = 2 * 800 * 600 * 4 / 1024;

int ThreadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator{}));
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// Counts the pop-ups and how deep they stack; a box that would open over another box is ended
// at once, so that a panel that nests boxes fails here instead of exhausting the machine.
class CountingPanel : public QELpanel {
 public:
  using QELpanel::Dispatch;
  int opened = 0;
  std::size_t deepest = 0;
  int most_threads = 0;
  bool stopped = false;
  std::atomic<bool> nested{false};

 protected:
  void OnPopupReady(QELwnd& window) override {
    ++opened;
    deepest = std::max(deepest, WindowCount());
    most_threads = std::max(most_threads, ThreadCount());
    if (WindowCount() > 2) {
      // Fail fast: no more errors, and the queued ones go unseen.
      nested.store(true);
      window.EndModal(-2);
      platform::MessageQueue& queue = platform::MainWindowQueue();
      for (std::size_t n = queue.Size(); n > 0; --n) {
        if (auto msg = queue.Get(0); msg && msg->message != kErrorMessage) {
          (void)queue.Post(std::move(*msg));
        }
      }
    }
  }
  // The stop command ends whatever box is open: the program ending it, as nobody answers.
  void ExecuteCommand(int id, int, bool) override {
    if (id != kStopCommand) return;
    stopped = true;
    if (QELwnd* front = FrontWindow(); front != nullptr && front != this) front->EndModal(-1);
  }
};

platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // the logger outlives tests
  return clock;
}

enum class Remote { None, Reading, NotReading };

class ErrorBoxTest : public ::testing::TestWithParam<Remote> {
 protected:
  ErrorBoxTest() : scoped_(TestClock()) {
    QELpage::ClearRegistry();
    PublishedPicture::Front().Clear();
    while (platform::MainWindowQueue().Get(0)) {
    }
    panel_.SetLayout(800, 600, 8, 10);
    panel_.UpdateGrid();
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    EXPECT_TRUE(panel_.CreateSystemWindow(screen_.get()));
    panel_.SetPresenting(true);
  }
  ~ErrorBoxTest() override {
    QELpage::ClearRegistry();
    while (platform::MainWindowQueue().Get(0)) {
    }
  }

  // The user-interface thread: delivers messages until the stop command was handled.
  void RunUntilStopped() {
    while (!panel_.stopped) {
      if (auto msg = platform::MainWindowQueue().Get(100)) panel_.Dispatch(*msg);
    }
  }

  platform::ScopedClock scoped_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  QELapp app_;
  CountingPanel panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
};

// Hostile RIP jobs raise their errors from the print path's thread while the first error box
// waits for an answer that never comes (no display; a remote panel that never presses, or that
// does not even read): the later records are logged and dropped, one box stays open, and its
// window's worker thread and surfaces go with it.
TEST_P(ErrorBoxTest, ErrorsNobodyAnswersOpenOneBoxAndLeaveNothingBehind) {
  constexpr int kErrors = 1000;
  rpanel::Client client;
  if (GetParam() != Remote::None) {
    panel_.Present(0, 0, 0, 0);  // the picture a remote panel receives first
    // Port 9200 + n with n = -9200 binds a free port.
    ASSERT_TRUE(panel_.StartRemotePanel(-QELrpanel::kBasePort));
    ASSERT_TRUE(client.Connect(panel_.remote_panel()->LocalPort(), 5000));
    ASSERT_TRUE(WaitUntil([&] { return client.pictures() >= 1; }));
    if (GetParam() == Remote::NotReading) client.PauseReading(true);
  }
  // One error box and one record dropped first, so that the idle level includes what they
  // bring for good (images, fonts, the logger, the remote panel's encoder).
  std::thread first([] {
    GetErrorRegistry().RaiseError(249, 1, 0, 0, nullptr);
    GetErrorRegistry().RaiseError(249, 2, 0, 0, nullptr);
    GetErrorRegistry().PostPanelCommand(kStopCommand, 0);
  });
  RunUntilStopped();
  first.join();
  ASSERT_EQ(panel_.opened, 1);
  const int idle_threads = ThreadCount();
  const long idle_kib = ResidentKiB();

  automation_test::LogCapture capture;
  panel_.stopped = false;
  panel_.opened = 0;
  std::thread rip([this] {
    for (int i = 0; i < kErrors && !panel_.nested.load(); ++i) {
      GetErrorRegistry().RaiseError(i % 2 == 0 ? 248 : 249, i % 5, 0, 0, "hostile job");
    }
    GetErrorRegistry().PostPanelCommand(kStopCommand, 0);
  });
  RunUntilStopped();
  rip.join();

  EXPECT_EQ(panel_.opened, 1);
  EXPECT_EQ(panel_.deepest, 2u) << "the panel and one box";
  EXPECT_LE(panel_.most_threads, idle_threads + 1) << "the open box's worker";
  EXPECT_EQ(capture.Count("Error not shown, an error box is open: "), kErrors - 1);
  EXPECT_EQ(panel_.FrontWindow(), &panel_);
  EXPECT_EQ(platform::MainWindowQueue().Size(), 0u);
  EXPECT_LE(ThreadCount(), idle_threads);
  // Nested, every error would keep a box's surfaces (1,000 of them: 3.7 GB). Memory stays
  // within 10% of idle plus what the sanitizer's quarantine keeps of freed boxes and pictures
  // (the size of 16 boxes).
  EXPECT_LE(ResidentKiB(), idle_kib + idle_kib / 10 + 16 * kBoxKiB);
  if (GetParam() == Remote::Reading) {
    // The remote panel is still served and sees the panel again.
    const int before = client.pictures();
    panel_.Present(0, 0, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return client.pictures() > before; }));
  }
}

INSTANTIATE_TEST_SUITE_P(RemotePanel, ErrorBoxTest,
                         ::testing::Values(Remote::None, Remote::Reading, Remote::NotReading),
                         [](const ::testing::TestParamInfo<Remote>& info) {
                           switch (info.param) {
                             case Remote::None: return std::string("Headless");
                             case Remote::Reading: return std::string("ClientNeverPresses");
                             case Remote::NotReading: return std::string("ClientNeverReads");
                           }
                           return std::string();
                         });

}  // namespace

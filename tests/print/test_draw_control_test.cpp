/*
 * Drives TestDrawControl, which starts a test print for an id and stops it for 0, and checks the
 * calls it makes on the panel and machine, the data port and the log. RecordingHost collects those
 * calls in order from both the calling thread and the pattern thread, and can hold the pattern
 * thread inside Settings to keep a print running. The host, the port and JobState are global to
 * the process, so the fixture sets and restores them around a test.
 */
#include "print/test_draw_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log.h"
#include "print/network.h"
#include "print/print_path.h"
#include "support/wait_until.h"
#include "print/test_pattern_reference.h"

namespace print {
namespace {

using testing_support::WaitUntil;

// The log lines written since the mark.
std::vector<std::string> LogSince(std::uint64_t mark) {
  // Entries are numbered as they are produced, so the mark is the Produced count taken before the
  // action. An entry that can't be read is skipped.
  std::vector<std::string> out;
  QELlog* log = GetLog();
  for (std::uint64_t n = mark; n < log->Produced(); ++n) {
    LogEntry e{};
    if (log->ReadEntry(n, e)) out.emplace_back(e.text);
  }
  return out;
}

// Whole lines are compared, so a text that is only part of a line doesn't count.
int Count(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l == text;
  return n;
}

// Records what the test print asks of the panel and the machine; Settings (called on the
// pattern thread) can be held, which keeps the pattern thread running.
class RecordingHost final : public reference::PatternHost {
 public:
  const void* CurrentPage() override { return page; }
  // Add has released mu_ before the nested stop runs; that stop records its own calls through the
  // same lock and would block if it were still held.
  void ShowPage(const char* name) override {
    Add(std::string("ShowPage ") + name);
    // As the test-print page's update does when its pattern is already done.
    if (end_on_show && WaitUntil([] { return !TestPrintRunning(); })) TestDrawControl(0);
  }
  void ShowPageObject(const void* p) override {
    Add(p == page ? "ShowPageObject remembered" : "ShowPageObject other");
  }
  void UpdatePages() override { Add("UpdatePages"); }
  // Taking the flag clears it, so one dryer event is reported by one stop only.
  bool TakeDryerPanelFlag() override {
    const bool was = dryer;
    dryer = false;
    return was;
  }
  void SendCommandState(int command, bool state) override {
    Add("SendCommandState " + std::to_string(command) + " " + std::to_string(state));
  }
  void ClearLastJobEndStamp() override { Add("ClearLastJobEndStamp"); }
  // Notes the port's state at the moment of the call, which lets a test see that the port is shut
  // before remote mode is entered.
  void EnterRemoteMode() override {
    Add(std::string("EnterRemoteMode DataPort ") + (DataPortEnabled() ? "on" : "off"));
  }
  void EnterLocalMode(bool wait) override { Add("EnterLocalMode " + std::to_string(wait)); }
  bool ServiceButton() override { return service_button; }
  void RequestServiceModeDrop() override { Add("RequestServiceModeDrop"); }
  bool EmergencyStop() override { return emergency; }
  void Sleep(int ms) override { Add("Sleep " + std::to_string(ms)); }
  // The call is counted before the wait, so SettingsCalls reaching 1 tells a test that the pattern
  // thread has arrived here, even while it is held.
  TestSettings Settings() override {
    std::unique_lock lock(mu_);
    ++settings_calls_;
    cv_.wait(lock, [this] { return !hold_; });
    return {};
  }
  std::array<TestChannel, 8> Channels() override { return {}; }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  int SettingsCalls() {
    std::lock_guard lock(mu_);
    return settings_calls_;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  // Its own address serves as a unique page that is not null.
  const void* page = &page;
  bool end_on_show = false;
  bool dryer = false;
  bool service_button = false;
  bool emergency = false;

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int settings_calls_ = 0;
  std::vector<std::string> calls_;
};

class TestDrawControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTestPrintHost(&host_);
    EnableDataPort(true);
  }
  // The hold must be lifted before the join, or a held pattern thread would never finish. The host
  // is withdrawn only after the join, since that thread still calls it.
  void TearDown() override {
    host_.Release();
    JoinTestPrintThread();
    JobState.store(kJobIdle);
    SetTestPrintHost(nullptr);
    EnableDataPort(true);
  }
  RecordingHost host_;
};

TEST_F(TestDrawControlTest, StartAndStopOfAPatternlessId) {
  const std::uint64_t mark = GetLog()->Produced();
  TestDrawControl(199);
  EXPECT_EQ(host_.Take(),
            (std::vector<std::string>{"ClearLastJobEndStamp", "EnterRemoteMode DataPort off",
                                      "ShowPage TestPrintPage", "UpdatePages"}));
  EXPECT_FALSE(DataPortEnabled());
  ASSERT_TRUE(WaitUntil([] { return !TestPrintRunning(); }));
  // The log line is awaited apart from the running flag, as the test assumes no order between the
  // two.
  ASSERT_TRUE(WaitUntil([&] {
    return Count(LogSince(mark), "TestDrawDataThreadFunction 199 completed") == 1;
  }));
  EXPECT_EQ(Count(LogSince(mark), "TestDrawDataThreadFunction 199 begin"), 1);

  TestDrawControl(0);
  EXPECT_EQ(host_.Take(), (std::vector<std::string>{"EnterLocalMode 1",
                                                    "ShowPageObject remembered", "UpdatePages"}));
  EXPECT_TRUE(DataPortEnabled());
  EXPECT_EQ(Count(LogSince(mark), "TestDraw ended"), 1);
}

// A pattern done before its page is shown is stopped from within that showing.
TEST_F(TestDrawControlTest, PatternDoneBeforeItsPageIsShown) {
  host_.end_on_show = true;
  std::promise<void> started;
  // The start runs on its own thread so that a deadlock shows as a timeout. A stuck thread can't
  // be joined, hence the abort.
  std::thread ui([&] {
    TestDrawControl(199);
    started.set_value();
  });
  if (started.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "the start of a test print deadlocked in its own stop\n");
    std::abort();
  }
  ui.join();
  // The stop nested in ShowPage adds the calls from EnterLocalMode to the first UpdatePages; the
  // second UpdatePages belongs to the start, which goes on after ShowPage returns.
  EXPECT_EQ(host_.Take(),
            (std::vector<std::string>{"ClearLastJobEndStamp", "EnterRemoteMode DataPort off",
                                      "ShowPage TestPrintPage", "EnterLocalMode 1",
                                      "ShowPageObject remembered", "UpdatePages", "UpdatePages"}));
  EXPECT_TRUE(DataPortEnabled());
}

TEST_F(TestDrawControlTest, StopVariants) {
  const struct {
    const char* what;
    bool service_button, dryer, emergency;
    std::vector<std::string> want;
  } cases[] = {
      {"service button drops service mode after a second", true, false, false,
       {"Sleep 1000", "RequestServiceModeDrop", "EnterLocalMode 1", "ShowPageObject remembered",
        "UpdatePages"}},
      {"dryer panel reports command 30", false, true, false,
       {"EnterLocalMode 1", "SendCommandState 30 1", "ShowPageObject remembered", "UpdatePages"}},
      {"emergency stop keeps its page", false, false, true, {"EnterLocalMode 1", "UpdatePages"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDrawControl(199);
    ASSERT_TRUE(WaitUntil([] { return !TestPrintRunning(); }));
    // Drops the calls of the start, so that the comparison sees those of the stop alone.
    host_.Take();
    host_.service_button = c.service_button;
    host_.dryer = c.dryer;
    host_.emergency = c.emergency;
    TestDrawControl(0);
    EXPECT_EQ(host_.Take(), c.want);
    EXPECT_FALSE(host_.dryer);
    host_.service_button = host_.emergency = false;
  }
}

TEST_F(TestDrawControlTest, RefusesStartWhileAJobIsInProgress) {
  const std::uint64_t mark = GetLog()->Produced();
  JobState.store(kJobPrinting);  // a RIP job paused in local mode
  TestDrawControl(25);
  EXPECT_FALSE(TestPrintRunning());
  EXPECT_TRUE(DataPortEnabled());
  EXPECT_TRUE(host_.Take().empty());
  EXPECT_EQ(Count(LogSince(mark), "TestDraw 25 refused: a job is in progress (state 5)"), 1);
}

TEST_F(TestDrawControlTest, NoSecondPatternThreadAfterAStop) {
  const std::uint64_t mark = GetLog()->Produced();
  host_.Hold();
  TestDrawControl(199);
  // Makes sure the pattern thread is running and held before the second start is tried.
  ASSERT_TRUE(WaitUntil([&] { return host_.SettingsCalls() == 1; }));
  TestDrawControl(199);
  EXPECT_EQ(Count(LogSince(mark), "TestDrawThreadHandle gi\xe0 esistente!"), 1);

  // The stop closes the handle while the pattern still runs; the flag still refuses a start.
  TestDrawControl(0);
  EXPECT_TRUE(TestPrintRunning());
  host_.Take();
  TestDrawControl(199);
  EXPECT_EQ(Count(LogSince(mark), "TestDrawThreadHandle gi\xe0 esistente!"), 2);
  EXPECT_TRUE(host_.Take().empty());
  EXPECT_EQ(host_.SettingsCalls(), 1) << "one pattern thread";

  host_.Release();
  ASSERT_TRUE(WaitUntil([] { return !TestPrintRunning(); }));
  TestDrawControl(199);  // joins the finished thread and starts anew
  ASSERT_TRUE(WaitUntil([&] { return host_.SettingsCalls() == 2; }));
  ASSERT_TRUE(WaitUntil([] { return !TestPrintRunning(); }));
  // The handle left by the last start is stale now: a start stops first.
  TestDrawControl(199);
  EXPECT_EQ(Count(LogSince(mark), "TestDrawThreadHandle inconsistente"), 1);
  ASSERT_TRUE(WaitUntil([&] { return host_.SettingsCalls() == 3; }));
  ASSERT_TRUE(WaitUntil([] { return !TestPrintRunning(); }));
  TestDrawControl(0);
}

// The first channel that is both black (1) and installed wins, looking only at the first count
// channels, with 0 as the fallback. In the third case channel 1 is black but not installed, so
// channel 2 is chosen; in the fourth, black sits on channel 3 with a count of 3 and is out of
// reach.
TEST(ReferenceChannelTest, FirstInstalledBlack) {
  const struct {
    const char* what;
    std::array<TestChannel, 8> channels;
    int count, want;
  } cases[] = {
      {"none black", {{{8, true}, {11, true}, {6, true}, {0, false}}}, 4, 0},
      {"black on 2", {{{8, true}, {11, true}, {1, true}, {1, true}}}, 4, 2},
      {"black not installed", {{{8, true}, {1, false}, {1, true}}}, 4, 2},
      {"black beyond the channel count", {{{8, true}, {11, true}, {6, true}, {1, true}}}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChooseReferenceChannel(c.channels, c.count), c.want);
  }
}

}  // namespace
}  // namespace print

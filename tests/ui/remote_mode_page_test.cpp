// The remote-mode and test-print pages: the status and media lines over the job, the way back to
// local mode, the blocking warning, the test print's pause keys and end, and the feeding
// compensation and anti-foam block.

#include "ui/remote_mode_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/media_store.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/ink_pumps.h"
#include "machine_sim/tank_model.h"
#include "print/job_record.h"
#include "print/network.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::WaitUntil;

// Collects the texts logged from mark onwards and skips an entry that can no longer be read. The
// mark is the value of Produced() taken just before the action under test, so older lines cannot
// satisfy a check.
std::vector<std::string> LogSince(std::uint64_t mark) {
  std::vector<std::string> out;
  QELlog* log = GetLog();
  for (std::uint64_t n = mark; n < log->Produced(); ++n) {
    LogEntry e{};
    if (log->ReadEntry(n, e)) out.emplace_back(e.text);
  }
  return out;
}

bool Logged(std::uint64_t mark, const std::string& text) {
  const auto lines = LogSince(mark);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool Has(const std::vector<StatusControl>& layout, int id) {
  return std::any_of(layout.begin(), layout.end(), [&](const StatusControl& c) { return c.id == id; });
}

// Each case gives the remote page's line and the test page's line for the same input. keep means
// that the line stays as it was; an empty text without keep blanks it, which is how the blinking
// works.
TEST(RemoteModeTextTest, TheStatusLineFollowsTheJob) {
  const auto job = [](int state, auto change) {
    JobLineInput in;
    in.job_state = state;
    change(in);
    return in;
  };
  const auto none = [](JobLineInput&) {};
  // Percentages are capped: 50 of 200 and 37 of 148 both give 25, while 900 of 200 would be 450
  // but shows 100. With a total of zero there is nothing to divide by, so the line is kept.
  // Cleaning and spitting show their text on even ticks, and cleaning blanks the remote line on an
  // odd one.
  const struct {
    const char* what;
    JobLineInput in;
    const char* remote;
    bool remote_keep;
    const char* test;  // null: kept
  } cases[] = {
      {"idle", job(0, none), "<Ready>", false, "<Ready>"},
      {"idle spitting", job(0, [](auto& i) { i.spitting = true; }), "<Spitting>", false, "<Ready>"},
      {"starting", job(1, none), "<Starting print job...>", false, "<Starting print job...>"},
      {"receiving", job(2, [](auto& i) { i.received = 50, i.expected = 200; }),
       "<Receiving data>: 25 %", false, "<Receiving data>: 25 %"},
      {"more received than expected", job(2, [](auto& i) { i.received = 900, i.expected = 200; }),
       "<Receiving data>: 100 %", false, "<Receiving data>: 100 %"},
      {"nothing expected", job(2, [](auto& i) { i.received = 50; }), "", true, nullptr},
      {"state 3", job(3, none), "", true, nullptr},
      {"warming up", job(4, none), "<Warming up inks...>", false, "<Warming up inks...>"},
      {"printing", job(5, [](auto& i) { i.printed_swathes = 37, i.total_swathes = 148; }),
       "<Printing>: 25 %", false, "<Printing>: 25 %"},
      {"printing, total unknown", job(5, [](auto& i) { i.printed_swathes = 3; }), "", true, nullptr},
      {"cleaning, even tick", job(5, [](auto& i) { i.cleaning = true, i.total_swathes = 4; }),
       "<Cleaning>...", false, "<Printing>: 0 %"},
      {"cleaning, odd tick", job(5, [](auto& i) { i.cleaning = true, i.ticks = 3; }), "", false,
       nullptr},
      {"spitting, even tick", job(5, [](auto& i) { i.spitting = true, i.ticks = 2; }),
       "<Spitting>...", false, nullptr},
      {"aborting", job(6, none), "<Aborting...>", false, "<Aborting...>"},
      {"unknown state", job(9, none), "", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const JobLineText remote = RemoteStatusText(c.in);
    EXPECT_EQ(remote.text, c.remote);
    EXPECT_EQ(remote.keep, c.remote_keep);
    const JobLineText test = TestStatusText(c.in, false, false);
    EXPECT_EQ(test.keep, c.test == nullptr);
    if (c.test != nullptr) {
      EXPECT_EQ(test.text, c.test);
    }
  }
  JobLineInput printing;
  printing.job_state = 5;
  // Either flag overrides the job's own line, and with both raised the fold is the one shown.
  EXPECT_EQ(TestStatusText(printing, true, true).text, "<Fold detected!>");
  EXPECT_EQ(TestStatusText(printing, false, true).text, "<End of media>");
}

TEST(RemoteModeTextTest, TheMediaLine) {
  // The gap is shown with one decimal, so 2.25 reads 2.2.
  EXPECT_EQ(MediaLineText("Cotton", 2.25, "C-17"),
            "<Media>: Cotton - <Head gap>: 2.2 - <Media code>: C-17");
  // With no code its whole label is left out, and the line ends in a space.
  EXPECT_EQ(MediaLineText("Default", 1.0, ""), "<Media>: Default - <Head gap>: 1.0 ");
  // A name beyond the store's 63 characters is cut, never read past.
  EXPECT_EQ(MediaLineText(std::string(300, 'x'), 1, "").size(),
            std::string("<Media>:  - <Head gap>: 1.0 ").size() + 63);
}

TEST(RemoteModeLayoutTest, ControlsFollowThePageAndTheMachine) {
  // Ids 18 and 20 belong to the remote page and 19 and 21 to the test page. 95, the media line,
  // appears only on the remote page without a dryer panel, and the dryer panel also takes away 89.
  const struct {
    const char* what;
    bool test, dryer;
    std::vector<int> present, absent;
  } cases[] = {
      {"remote", false, false, {18, 20, 22, 88, 95, 89, 90, 91, 92}, {19, 21}},
      {"remote, dryer panel", false, true, {18, 20, 22, 88}, {95, 89, 90, 91, 92}},
      {"test", true, false, {19, 21, 22, 88, 89, 90, 91, 92}, {18, 20, 95}},
      {"test, dryer panel", true, true, {19, 21, 88}, {89, 95}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = RemoteModeLayout(c.test, c.dryer);
    for (int id : c.present) EXPECT_TRUE(Has(layout, id)) << id;
    for (int id : c.absent) EXPECT_FALSE(Has(layout, id)) << id;
  }
  for (int model : {0, 6, 12, 13}) {
    SCOPED_TRACE(model);
    EXPECT_TRUE(Has(FeedCompLayout(model), 68));
    EXPECT_TRUE(Has(FeedCompLayout(model), 204));
  }
  // These models keep the compensation field 195 but lose the anti-foam controls.
  for (int model : {7, 8, 10, 11, 14}) {
    SCOPED_TRACE(model);
    EXPECT_FALSE(Has(FeedCompLayout(model), 68));
    EXPECT_FALSE(Has(FeedCompLayout(model), 203));
    EXPECT_TRUE(Has(FeedCompLayout(model), 195));
  }
}

// Puts the global status word, job state and swathe counts at a known start for each test and
// clears them again afterwards. The page looks at the machine state when d ticks, so the tests
// change the state first, tick, and then read the widgets.
class RemoteModePageTest : public ::testing::Test {
 protected:
  RemoteModePageTest() : d(PanelDriverOptions{}) {
    Ctrl().StatusWord = 0;
    Ctrl().StatusMasks[kStatusMaskIgnored] = 0;
    // Bits 0, 4, 10 and 20, the ones raised by the tests below, are all in this mask.
    Ctrl().StatusMasks[kStatusMaskRemoteMode] = 0x1FADDF;
    JobState = kJobIdle;
    Heads().state = 3;
    print::Job().printed_swathes = 0;
    print::Job().p.total_swathes = 0;
    MediaStore::RefreshList(&d.app(), false);
    EXPECT_EQ(MediaStore::Load(&d.app(), "Default"), 0);
  }
  ~RemoteModePageTest() override {
    // Local mode is entered before the outputs are switched off, so whatever the mode change does
    // to them is undone below.
    CTRL_EnterLocalMode(0);
    // Remote mode with a job enabled the feeding and the home key the carriage: later tests of
    // the process find both axes off, as a fresh machine has them.
    CTRL_SetOutput(8, 0);
    CTRL_SetOutput(27, 0);
    Supervision().SpittingActive = 0;
    JobState = kJobIdle;
    Heads().state = -1;
    Ctrl().StatusWord = 0;
    Ctrl().StatusMasks[kStatusMaskIgnored] = 0;
    UnitCommands().WasherUp = 0;
    print::Job().p.total_swathes = 0;
    print::Job().printed_swathes = 0;
  }
  void Set(const char* name, double v) {
    // A missing parameter fails the test and returns before the pointer is used; the return leaves
    // only this helper, not the test.
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    p->Set(v, false);
  }
  void ShowRemote() {
    // Remote mode has to be on before the page shows, since the page gives way to the local-mode
    // page on a tick that finds remote mode off.
    CTRL_EnterRemoteMode();
    ASSERT_TRUE(d.panel().ShowPage("RemoteModePage"));
    d.Pump();
  }
  std::string Line() { return d.Widget(88)->text; }
  PanelDriver d;
};

TEST_F(RemoteModePageTest, ShowsTheJobAndTheMedia) {
  ShowRemote();
  EXPECT_EQ(d.Widget(18)->value, 0);
  EXPECT_EQ(d.Widget(20)->value, 1);
  d.Tick();
  EXPECT_EQ(Line(), "<Ready>");
  // rfind from position 0 tests for the prefix, which leaves the head gap's figure open.
  EXPECT_EQ(d.Widget(95)->text.rfind("<Media>: Default - <Head gap>: ", 0), 0u) << d.Widget(95)->text;
  QELparm::FindExisting("Status.CurrentMediaCode")->SetText("PES-3", false);
  d.Tick();
  const std::string media = d.Widget(95)->text;
  // The last 22 characters are exactly the separator, the code's label and PES-3.
  EXPECT_EQ(media.substr(media.size() - 22), " - <Media code>: PES-3") << media;
  QELparm::FindExisting("Status.CurrentMediaCode")->SetText("", false);

  // A new job state rebuilds the page first, then the line follows.
  print::Job().p.total_swathes = 40;
  print::Job().printed_swathes = 10;
  JobState = kJobPrinting;
  d.Tick(2);
  EXPECT_EQ(Line(), "<Printing>: 25 %");
  print::Job().printed_swathes = 30;
  d.Tick();
  EXPECT_EQ(Line(), "<Printing>: 75 %");

  // A spitting between passes blinks once a second.
  Supervision().SpittingActive = 1;
  // Four ticks cover two blinks, but which half comes first depends on the running tick count, so
  // the lines are sorted and only the two blanks and two texts are compared.
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    d.Tick();
    seen.push_back(Line());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "", "<Spitting>...", "<Spitting>..."}));
}

TEST_F(RemoteModePageTest, TheReceiveFigureComesFromThePrintPath) {
  ShowRemote();
  print::Job().expected_lines = 200;
  print::Job().received_lines = 50;
  JobState = kJobReceiving;
  d.Tick(2);  // the rebuild, then the line
  EXPECT_EQ(Line(), "<Receiving data>: 25 %");
  print::Job().received_lines = 400;
  d.Tick();
  EXPECT_EQ(Line(), "<Receiving data>: 100 %");
  // The fixture's destructor resets only the swathe counts of the record, so the line counts are
  // cleared here.
  print::ClearJobRecord();
}

TEST_F(RemoteModePageTest, BackToLocalWhenRemoteModeEnds) {
  ShowRemote();
  d.Tick();
  EXPECT_EQ(d.Page(), "RemoteModePage");
  CTRL_EnterLocalMode(0);  // as the web or the emergency handling leave it
  d.Tick();
  EXPECT_EQ(d.Page(), "LocalModePage");

  ShowRemote();
  // The key changes mode and page during the tap itself, with no tick needed.
  ASSERT_TRUE(d.Tap(18));
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_EQ(d.Page(), "LocalModePage");
}

// A warning is let through if its bit is ignored or if the debug parameter ignores warnings;
// otherwise the next tick ends remote mode. Of the two warnings that end it here, ink empty also
// logs the ink end and sends the carriage home, while bit 0 is expected to do neither.
TEST_F(RemoteModePageTest, ABlockingWarningForcesLocalMode) {
  ShowRemote();
  d.Tick();
  // An ignored warning keeps remote mode.
  Ctrl().StatusMasks[kStatusMaskIgnored] = 1u << 10;
  Ctrl().StatusWord = 1u << 10;
  d.Tick();
  EXPECT_EQ(CTRL_IsRemoteMode(), 1);
  Set("Devices.Debug.IgnoreWarnings", 1);
  Ctrl().StatusWord = 1u << 0;
  d.Tick();
  EXPECT_EQ(CTRL_IsRemoteMode(), 1);
  EXPECT_EQ(d.Page(), "RemoteModePage");
  // Bit 0 is still set, so taking the parameter back is enough to end remote mode at the next
  // tick.
  Set("Devices.Debug.IgnoreWarnings", 0);

  std::uint64_t mark = GetLog()->Produced();
  d.Tick();
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_EQ(d.Page(), "LocalModePage");
  EXPECT_FALSE(Logged(mark, "EnterLocalMode due to InkEnd"));
  EXPECT_FALSE(Logged(mark, "Move to home: start (26)"));

  Ctrl().StatusWord = 0;
  ShowRemote();
  d.Tick();
  ASSERT_EQ(d.Page(), "RemoteModePage");
  Ctrl().StatusWord = 1u << 20;  // ink empty
  mark = GetLog()->Produced();
  d.Tick();
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_EQ(d.Page(), "LocalModePage");
  // The line may reach the log after the tick returns, so it is waited for.
  ASSERT_TRUE(WaitUntil([&] { return Logged(mark, "EnterLocalMode due to InkEnd"); }));
  // The keypad's home command sends the carriage home.
  EXPECT_TRUE(WaitUntil([&] { return Logged(mark, "Move to home: start (26)"); }));
}

// A main ink tank drawn down to its low mark: the tank-empty input, the pumps' ink end once its
// delay has passed, the ink-empty warning, and the page leaves remote mode and sends the carriage
// home.
TEST_F(RemoteModePageTest, AMainTankRunningEmptyEndsRemoteModeAndSendsTheCarriageHome) {
  machine_sim::TankModel tanks;
  tanks.simulate_main_tanks = true;
  // At one percent per second 5.5 falls to 5.1 after 400 ms and to 4.9 after 200 ms more, so the
  // low mark is crossed between the two steps.
  tanks.main_level[1] = 5.5;
  tanks.main_draw = 1.0;  // percent per second
  InkRecord& ink = Ink();
  const std::int32_t saved_delay = ink.InkEndTimeMs;
  // With no delay the ink end follows in the same step as the tank-empty input.
  ink.InkEndTimeMs = 0;
  std::uint8_t (*const saved_installed)() = CTRL_InstalledInks;
  // The replacement reports 0x0F, the low four bits set; having no capture, the lambda converts to
  // the plain function pointer.
  CTRL_InstalledInks = [] { return std::uint8_t{0x0F}; };
  CTRL_ResetInkPumpTasks();
  CTRL_InkPumpsTask(const_cast<char*>("Init"));
  // One machine step in the order the data flows: the tanks move, the pumps' task looks at them,
  // and the status update turns the result into warnings.
  const auto machine = [&](int ms) {
    tanks.Step(ms);
    CTRL_InkPumpsTask(nullptr);
    CTRL_UpdateInkStatus();
  };
  machine(0);  // the pumps' first look sees ink
  ShowRemote();
  d.Tick();
  machine(400);
  d.Tick();
  EXPECT_EQ(CTRL_GetStatus(164), 0);
  EXPECT_EQ(CTRL_IsRemoteMode(), 1) << "ink left above the low mark";
  EXPECT_EQ(d.Page(), "RemoteModePage");

  const std::uint64_t mark = GetLog()->Produced();
  machine(200);
  EXPECT_EQ(CTRL_GetStatus(164), 1);
  EXPECT_EQ(ink.InkEnd[1], 1);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusInkEmpty));
  d.Tick();
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_EQ(d.Page(), "LocalModePage");
  EXPECT_TRUE(WaitUntil([&] { return Logged(mark, "EnterLocalMode due to InkEnd"); }));
  EXPECT_TRUE(WaitUntil([&] { return Logged(mark, "Move to home: start (26)"); }));

  // The tank is refilled and the machine stepped once, so that the empty input drops before the
  // task is reset and the saved delay and function pointer go back.
  tanks.main_level[1] = 100;
  machine(0);
  CTRL_ResetInkPumpTasks();
  ink.InkEnd[1] = 0;
  ink.InkEndTimeMs = saved_delay;
  CTRL_InstalledInks = saved_installed;
  Ctrl().StatusWord = 0;
}

TEST_F(RemoteModePageTest, AntifoamIsSavedAtOnceTheCompensationLater) {
  ShowRemote();
  d.Tick();
  const std::string before = d.dir().Read("Media/Default");
  ASSERT_EQ(before.size(), 108u);

  // The compensation keys change the record in memory only.
  const float comp = CurrentMediaPreset().feeding_compensation;
  ASSERT_TRUE(d.Tap(108));
  // One press adds 0.01; the tolerance is there because the field is a float.
  EXPECT_NEAR(CurrentMediaPreset().feeding_compensation, comp + 0.01f, 1e-5);
  EXPECT_EQ(d.dir().Read("Media/Default"), before);

  const std::uint64_t mark = GetLog()->Produced();
  d.AnswerKeyboard("12");
  ASSERT_TRUE(d.Tap(204));
  EXPECT_TRUE(d.ScriptDone());
  const std::string after = d.dir().Read("Media/Default");
  ASSERT_EQ(after.size(), 108u);
  // The file holds the fields at the record's own offsets: byte 28 is the anti-foam duration, and
  // the four bytes from 8 are the compensation.
  EXPECT_EQ(static_cast<std::uint8_t>(after[28]), 12);
  // The saved record carries the compensation changed before.
  EXPECT_NE(after.substr(8, 4), before.substr(8, 4));
  const int frequency = CurrentMediaPreset().antifoam_frequency;
  ASSERT_TRUE(WaitUntil([&] {
    return Logged(mark, "Antifoam changed: duration=12, frequency=" + std::to_string(frequency));
  }));

  // The momentary anti-foam button works while the washer is up.
  EXPECT_FALSE(d.Widget(68)->enabled);
  UnitCommands().WasherUp = 1;
  d.Tick();
  EXPECT_TRUE(d.Widget(68)->enabled);
}

// Holds the test print's pattern thread until released, so that the print runs; forwards the
// page changes to the driven panel.
class HeldTestPrint final : public print::TestPrintHost {
 public:
  explicit HeldTestPrint(PanelDriver& d) : d_(d) {}
  // The host's own address serves as a page handle that is never null; ShowPageObject ignores the
  // handle and goes to the local-mode page.
  const void* CurrentPage() override { return this; }
  void ShowPage(const char* name) override { d_.panel().ShowPage(name); }
  void ShowPageObject(const void*) override { d_.panel().ShowPage("LocalModePage"); }
  void UpdatePages() override {}
  bool TakeDryerPanelFlag() override { return false; }
  void SendCommandState(int, bool) override {}
  void ClearLastJobEndStamp() override {}
  void EnterRemoteMode() override { CTRL_EnterRemoteMode(); }
  void EnterLocalMode(bool) override { CTRL_EnterLocalMode(0); }
  bool ServiceButton() override { return false; }
  void RequestServiceModeDrop() override {}
  bool EmergencyStop() override { return false; }
  void Sleep(int) override {}
  // The pattern thread stops here until Release, which keeps the test print running. The wait
  // checks hold_ under the lock, so a Release that came earlier is not missed and a spurious
  // wake-up does not let the thread through.
  print::TestSettings Settings() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !hold_; });
    return {};
  }
  std::array<print::TestChannel, 8> Channels() override { return {}; }
  int ModelId() override { return 0; }
  bool UvOption() override { return false; }
  double Parm(const char*) override { return 0; }
  void SetParm(const char*, double) override {}
  int BidirectionalCorrection(int) override { return 0; }
  std::int32_t GetStatus(int) override { return 0; }
  std::uint32_t AlarmWord() override { return 0; }
  int ExecuteCommand(int, std::initializer_list<std::int32_t>) override { return 1; }
  std::string InkName(int) override { return {}; }
  print::TestMachineIdentity MachineIdentity() override { return {}; }
  print::TestHeadIdentity HeadIdentity(int, int) override { return {}; }
  std::array<double, 5> HeadVoltages(int, int) override { return {}; }
  // Works one way only: hold_ never becomes true again, so each held print needs a new host.
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  // Borrowed; the driver must outlive the host.
  PanelDriver& d_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = true;
};

// Installs the held host for one test; at its end releases the pattern and puts the print path
// back as the next test expects it.
class InstalledTestPrint {
 public:
  explicit InstalledTestPrint(HeldTestPrint& host) : host_(host) { print::SetTestPrintHost(&host); }
  InstalledTestPrint(const InstalledTestPrint&) = delete;
  InstalledTestPrint& operator=(const InstalledTestPrint&) = delete;
  // Release must come before the join, or the thread would wait in Settings and the join would
  // never return. The host is taken out only after the join, as the thread may call it until it
  // ends.
  ~InstalledTestPrint() {
    host_.Release();
    print::JoinTestPrintThread();
    print::SetTestPrintHost(nullptr);
    print::EnableDataPort(true);
  }

 private:
  HeldTestPrint& host_;
};

TEST_F(RemoteModePageTest, TheTestPrintPausesResumesAndEnds) {
  HeldTestPrint host(d);
  // Declared after the host, so it is destroyed first and the host still exists while the thread
  // finishes.
  const InstalledTestPrint installed(host);
  ASSERT_TRUE(d.panel().ShowPage("MediaAndAlignments"));
  d.Pump();
  print::TestDrawControl(199);
  d.Pump();
  ASSERT_TRUE(print::TestPrintRunning());
  EXPECT_EQ(d.Page(), "TestPrintPage");
  CurrentJob().paused = 0;
  d.Tick();
  EXPECT_EQ(Line(), "<Ready>");
  EXPECT_EQ(d.Widget(19)->value, 0);
  EXPECT_EQ(d.Widget(21)->value, 1);

  const std::uint64_t mark = GetLog()->Produced();
  // On this page 19 pauses by leaving remote mode and 21 resumes by entering it again; the lit key
  // follows at the next tick.
  ASSERT_TRUE(d.Tap(19));
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  d.Tick();
  EXPECT_EQ(d.Widget(19)->value, 1);
  EXPECT_EQ(d.Widget(21)->value, 0);
  ASSERT_TRUE(WaitUntil([&] { return Logged(mark, "EnterLocalMode from TestPrintPage"); }));

  ASSERT_TRUE(d.Tap(21));
  EXPECT_EQ(CTRL_IsRemoteMode(), 1);
  EXPECT_EQ(CurrentJob().paused.load(), 0);
  d.Tick();
  EXPECT_EQ(d.Widget(19)->value, 0);
  EXPECT_EQ(d.Widget(21)->value, 1);

  // Bit 4 is the end of media, which replaces the idle line.
  Ctrl().StatusWord = 1u << 4;
  d.Tick();
  EXPECT_EQ(Line(), "<End of media>");
  Ctrl().StatusWord = 0;

  // The print path clears its flag: the page ends the test print and leaves.
  host.Release();
  ASSERT_TRUE(WaitUntil([] { return !print::TestPrintRunning(); }));
  d.Tick();
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_NE(d.Page(), "TestPrintPage");
}

// The media page's "<Test>" key starts its test print, which shows the test-print page.
TEST_F(RemoteModePageTest, TheMediaPagesTestKeyShowsTheTestPrintPage) {
  HeldTestPrint host(d);
  const InstalledTestPrint installed(host);
  ASSERT_TRUE(d.panel().ShowPage("MediaAndAlignments"));
  d.Pump();
  ASSERT_TRUE(d.Tap(1326));
  d.Pump();
  // The print started by the key is still held when the test ends; installed then releases and
  // joins it.
  EXPECT_TRUE(print::TestPrintRunning());
  EXPECT_EQ(d.Page(), "TestPrintPage");
}

// The pages during a job as the shipped skin draws them, against pictures kept in tests/ui/golden.
TEST_F(RemoteModePageTest, PicturesDuringAJob) {
  Ctrl().StatusMasks[kStatusMaskIgnorable] = 1u << 10;
  print::JobRecord& job = print::Job();
  std::strcpy(job.p.job_name, "Banner_Spring_2027.tif");
  std::strcpy(job.p.mode_text, "600x600 dpi - 4 pass - bidirectional");
  job.p.total_swathes = 200;
  job.printed_swathes = 74;
  job.printed_length_m = 12.5f;
  JobState = kJobPrinting;
  QELparm::FindExisting("Status.CurrentMediaCode")->SetText("PES-3", false);
  ShowRemote();
  d.Tick();
  // The status block's icons blink on the process-wide tick count: the pictures at an even one.
  if (UI_PAGE_StatusAndControls::Ticks() % 2 != 0) d.Tick();
  EXPECT_EQ(Line(), "<Printing>: 37 %");
  EXPECT_TRUE(golden::Matches("remote_mode_job", d.panel().compose_bitmap()));

  // Cleared after the test print below has ended (destroyed last).
  struct ClearJob {
    // Runs on an early return too, so a failed assertion does not leave the job's texts to later
    // tests.
    ~ClearJob() {
      std::memset(print::Job().p.job_name, 0, sizeof print::Job().p.job_name);
      std::memset(print::Job().p.mode_text, 0, sizeof print::Job().p.mode_text);
      print::Job().printed_length_m = 0;
      QELparm::FindExisting("Status.CurrentMediaCode")->SetText("", false);
    }
  } clear_job;
  HeldTestPrint host(d);
  const InstalledTestPrint installed(host);
  // The first half's job and remote mode are ended before the test print starts. The swathe counts
  // stay at 74 of 200, so the second picture shows 37 % as well.
  JobState = kJobIdle;
  CTRL_EnterLocalMode(0);
  print::TestDrawControl(199);
  d.Pump();
  ASSERT_EQ(d.Page(), "TestPrintPage");
  std::strcpy(job.p.job_name, "Nozzle check");
  std::strcpy(job.p.mode_text, "360x720 dpi - 2 pass");
  JobState = kJobPrinting;
  CurrentJob().paused = 0;
  d.Tick();
  // The status block's icons blink on the process-wide tick count: the pictures at an even one.
  if (UI_PAGE_StatusAndControls::Ticks() % 2 != 0) d.Tick();
  EXPECT_EQ(Line(), "<Printing>: 37 %");
  EXPECT_TRUE(golden::Matches("test_print_job", d.panel().compose_bitmap()));
  JobState = kJobIdle;
}

}  // namespace

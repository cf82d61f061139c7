// The application's error filter and its operator event log, as the machine control meets them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/plx_parms.h"
#include "app/plx_app.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "print/printer_ports.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

std::vector<std::uint8_t> EventLog() {
  std::vector<std::uint8_t> bytes;
  if (std::FILE* f = std::fopen("events.log", "rb")) {
    std::uint8_t buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

std::string Text(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset));
}

TEST(PlxErrorFilterTest, LogEventAppendsFixedRecords) {
  testing_support::TempWorkDir dir;
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  clock.SetWallSeconds(1'700'000'000);
  EXPECT_EQ(PlxApp::LogEvent(120, "Initializing", ""), 0);
  EXPECT_EQ(PlxApp::LogEvent(121, std::string(60, 'd').c_str(), std::string(100, 'n').c_str()), 1);
  const auto bytes = EventLog();
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(platform::LoadLe32(bytes.data()), 1'700'000'000u);
  EXPECT_EQ(bytes[12], 120);
  EXPECT_EQ(Text(bytes, 13), "Initializing");
  EXPECT_EQ(bytes[128 + 12], 121);
  EXPECT_EQ(Text(bytes, 128 + 13), std::string(37, 'd'));
  EXPECT_EQ(Text(bytes, 128 + 51), std::string(76, 'n'));
}

TEST(PlxErrorFilterTest, ErrorsReachTheMachineControl) {
  testing_support::TempWorkDir dir;
  PlxApp app;
  // The dryer link's loss only hides its panel.
  ErrorRecord lost;
  lost.code = 905;
  lost.sub1 = 2;
  EXPECT_FALSE(app.FilterError(&lost));
  EXPECT_TRUE(EventLog().empty());

  // A filtered error enters local mode and records nothing.
  Ctrl().RemoteMode = 1;
  ErrorRecord filtered;
  filtered.code = 72;
  filtered.flags = 0x40;
  EXPECT_TRUE(app.FilterError(&filtered));
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_TRUE(EventLog().empty());

  // Any other error: the drives off, the job aborted, event 200 recorded.
  CTRL_SetOutput(28, 1);
  JobState = kJobPrinting;
  ErrorRecord error;
  error.code = 55;
  std::snprintf(error.idTextBuffer, sizeof error.idTextBuffer, "E55");
  std::snprintf(error.messageText, sizeof error.messageText, "<Wiper engaged>");
  EXPECT_TRUE(app.FilterError(&error));
  EXPECT_EQ(CTRL_GetStatus(28), 0);
  EXPECT_EQ(JobState.load(), kJobAborting);
  const auto bytes = EventLog();
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(bytes[12], 200);
  EXPECT_EQ(Text(bytes, 13), "Error: E55");
  EXPECT_EQ(Text(bytes, 51), "Wiper engaged");
  JobState = kJobIdle;
}


// A drive's error raised inside the cycle while a reader holds the event log (as the panel does
// while it reads the whole file): the cycle does not wait, and the record reaches "events.log"
// once the reader lets go, in its place and with the time of the error.
TEST(PlxErrorFilterTest, ErrorInTheCycleDoesNotWaitForTheEventLog) {
  testing_support::TempWorkDir dir;
  platform::FakeClock& clock = automation_test::TestClock();
  platform::ScopedClock use(clock);
  clock.SetWallSeconds(1'700'000'000);
  PlxApp app;
  ASSERT_EQ(PlxApp::LogEvent(120, "Initializing", ""), 0);

  automation_test::TraceDevice drive("Drive", nullptr);
  automation_test::FakeBus bus;
  QELauto automation(&bus);
  automation_test::FakeWait wait(clock);
  std::atomic<bool> raise{false};
  drive.on_execute = [&] {
    if (raise.exchange(false)) drive.RaiseError(511, 0, 0, 0);
  };
  automation.AddDevice(&drive);
  automation.BeginLoop();

  constexpr int kCycles = 5;
  std::atomic<int> cycles{0};
  {
    std::shared_lock reader = app.EventList()->LockShared();
    raise = true;
    std::thread loop([&] {
      for (int i = 0; i < kCycles; ++i) {
        automation.RunCycle(wait);
        ++cycles;
      }
    });
    EXPECT_TRUE(testing_support::WaitUntil([&] { return cycles.load() == kCycles; }, 5000))
        << "the cycle waited for the event log";
    // The reader holds the log 50 ms more; the wall clock moves on meanwhile.
    clock.AdvanceMs(50);
    clock.SetWallSeconds(1'700'000'100);
    reader.unlock();
    loop.join();
  }
  EXPECT_LT(automation.Statistics().longest_cycle_ticks, 2 * platform::kPerfCounterFrequency / 1000);
  ASSERT_TRUE(testing_support::WaitUntil([] { return EventLog().size() == 256u; }));
  EXPECT_EQ(PlxApp::LogEvent(121, "Machine ready", ""), 2);
  automation.ClearDevices();

  const auto bytes = EventLog();
  ASSERT_EQ(bytes.size(), 3 * 128u);
  EXPECT_EQ(bytes[12], 120);
  EXPECT_EQ(bytes[128 + 12], 200);
  EXPECT_EQ(Text(bytes, 128 + 13).rfind("Error: ", 0), 0u);
  EXPECT_EQ(platform::LoadLe32(bytes.data() + 128), 1'700'000'000u) << "the time of the error";
  EXPECT_EQ(bytes[256 + 12], 121);
  EXPECT_EQ(platform::LoadLe32(bytes.data() + 256), 1'700'000'100u);
  EXPECT_EQ(automation_test::TakePostedErrors().size(), 1u);
  JobState = kJobIdle;
}
}  // namespace

namespace {

// The program's application object with its parameters, in a working folder of its own.
struct FilterProgram {
  FilterProgram() { set.Define(app.config, 0); }
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use{registry};
  PlxApp app;
  PlxParameters set;
};

// The four branches of the filter, and what each leaves behind: its log line, the job, the
// event record and the panel command.
TEST(PlxErrorFilterTest, FilterBranches) {
  const struct {
    const char* what;
    bool switch_215;
    int unit, code, sub1;
    std::uint32_t flags;
    bool shown;
    const char* log_line;  // null: none of the filter's lines
    bool aborts, records, hides_dryer_panel, local;
  } cases[] = {
      {"roll release muted", true, 103, 500, 58, 0, false, nullptr, false, false, false, false},
      {"roll release shown", false, 103, 500, 58, 0, true, "SetError: ", true, true, false, false},
      {"other unit with switch on", true, 104, 500, 58, 0, true, "SetError: ", true, true, false,
       false},
      {"dryer link lost", false, 0, 905, 2, 0, false, nullptr, false, false, true, false},
      {"other link lost", false, 0, 905, 3, 0, true, "SetError: ", true, true, false, false},
      {"filtered", false, 0, 72, 0, 0x40, true, "EnterLocalMode due to filtered error ", false,
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilterProgram program;
    PlxApp& app = program.app;
    parms[215].Set(c.switch_215 ? 1 : 0, false);
    while (platform::MainWindowQueue().Get(0)) {
    }
    Ctrl().RemoteMode = 1;
    JobState = kJobPrinting;
    automation_test::LogCapture capture;

    ErrorRecord record;
    record.unit = c.unit;
    record.code = c.code;
    record.sub1 = c.sub1;
    record.flags = c.flags;
    std::snprintf(record.idTextBuffer, sizeof record.idTextBuffer, "#%d", c.code);
    std::snprintf(record.messageText, sizeof record.messageText, "<%s>",
                  std::string(90, 'm').c_str());
    EXPECT_EQ(app.FilterError(&record), c.shown);

    const bool logged = capture.Count("SetError: ") + capture.Count("EnterLocalMode due") > 0;
    EXPECT_EQ(logged, c.log_line != nullptr);
    if (c.log_line) {
      EXPECT_EQ(capture.Count(c.log_line), 1);
    }
    EXPECT_EQ(JobState.load(), c.aborts ? kJobAborting : kJobPrinting);
    EXPECT_EQ(CTRL_IsRemoteMode(), c.local ? 0 : 1);
    const auto bytes = EventLog();
    ASSERT_EQ(bytes.size(), c.records ? 128u : 0u);
    if (c.records) {
      EXPECT_EQ(bytes[12], 200);
      EXPECT_EQ(Text(bytes, 13), "Error: #" + std::to_string(c.code));
      EXPECT_EQ(Text(bytes, 51), std::string(76, 'm')) << "without brackets, cut to 76";
    }
    bool hidden = false;
    while (auto m = platform::MainWindowQueue().Get(0))
      if (m->message == kWmPanelCommand && m->wparam == 30 && m->lparam == 0) hidden = true;
    EXPECT_EQ(hidden, c.hides_dryer_panel);
  }
  JobState = kJobIdle;
  Ctrl().RemoteMode = 0;
}

// A service whose port another program holds is told on standard error as well as on the panel;
// other errors are not.
TEST(PlxErrorFilterTest, AServicePortThatCannotOpenIsToldOnStandardError) {
  FilterProgram program;
  for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
           {246, "Can't open HTTP port\n"}, {243, "Can't open data port\n"}, {249, ""}}) {
    SCOPED_TRACE(code);
    ErrorRecord record;
    record.code = code;
    std::snprintf(record.idTextBuffer, sizeof record.idTextBuffer, "#%d", code);
    std::snprintf(record.messageText, sizeof record.messageText, "%s",
                  code == 246   ? "<Can't open HTTP port>"
                  : code == 243 ? "<Can't open data port>"
                                : "<RIP parameter error>");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(program.app.FilterError(&record));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text);
  }
  JobState = kJobIdle;
}

// The machine state wakes the control port's status stream once per change, once the network
// services exist.
TEST(PlxErrorFilterTest, MachineStateReleasesTheStatusSemaphore) {
  // The semaphore exists only behind the Brontil link unit.
  struct BrontilHost : print::PrinterPortsHost {
    std::string ParmText(const char* name) override {
      return std::string(name) == "Devices.Enable.Brontil" ? "Brontil" : "";
    }
  } host;
  print::SetPrinterPortsHost(&host);
  SetServiceListenPorts(0, 0, 0);
  testing_support::TempWorkDir dir;
  PlxApp app;
  NetworkStop();
  app.SetMachineState(1);
  EXPECT_EQ(app.MachineState(), 1);
  SetDataPortListenPort(0);
  NetworkStart();
  ASSERT_NE(StatusSemaphore(), nullptr);
  app.SetMachineState(3);
  EXPECT_EQ(app.MachineState(), 3);
  EXPECT_TRUE(StatusSemaphore()->Wait(0));
  EXPECT_FALSE(StatusSemaphore()->Wait(0)) << "released once";
  NetworkStop();
  print::SetPrinterPortsHost(nullptr);
}

}  // namespace

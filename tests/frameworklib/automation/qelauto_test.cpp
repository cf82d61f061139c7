#include "frameworklib/automation/qelauto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frameworklib/qelapp.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace {

using automation_test::FakeBus;
using automation_test::LogCapture;
using automation_test::MotionDevice;
using automation_test::Trace;
using automation_test::TraceDevice;

class BusAccessor final : public AccessorCore {
 public:
  BusAccessor(int line_number, int node_number) {
    line = static_cast<std::uint8_t>(line_number);
    node = static_cast<std::uint8_t>(node_number);
  }
  void SetSimulatedPDO(int, int, std::uint64_t) override {}
};

class QELautoTest : public ::testing::Test {
 protected:
  QELautoTest() : scoped_(clock_), bus_(&trace_), automation_(&bus_) {}
  testing_support::TempWorkDir dir_;
  platform::FakeClock& clock_ = automation_test::TestClock();
  platform::ScopedClock scoped_;
  Trace trace_;
  FakeBus bus_;
  QELauto automation_;
};

TEST_F(QELautoTest, IsTheProcessWideObjectWhileItLives) {
  EXPECT_EQ(QELauto::Instance(), &automation_);
  {
    QELauto other;
    EXPECT_EQ(QELauto::Instance(), &other);
  }
  EXPECT_EQ(QELauto::Instance(), nullptr);
}

TEST_F(QELautoTest, DeviceTableHoldsAHundredTwentyEight) {
  std::vector<std::unique_ptr<QELdrv>> devices;
  BusAccessor accessor(0, 5);
  for (int i = 0; i < 129; ++i) {
    devices.push_back(std::make_unique<QELdrv>(("Dev" + std::to_string(i)).c_str(), i));
    if (i == 0) devices[0]->AttachAccessor(nullptr, &accessor);
  }
  LogCapture log;
  for (auto& d : devices) EXPECT_EQ(automation_.AddDevice(d.get()), d.get());
  EXPECT_EQ(automation_.AddDevice(nullptr), nullptr);
  EXPECT_EQ(automation_.DeviceCount(), 128);
  EXPECT_EQ(automation_.GetDevice(127), devices[127].get());
  EXPECT_EQ(automation_.GetDevice(128), nullptr);
  EXPECT_EQ(automation_.GetDevice(-1), nullptr);
  EXPECT_EQ(log.Count("AddDevice: device table full, Dev128 not registered"), 1);
  EXPECT_NE(devices[0]->LogCategory(), 0);
  EXPECT_EQ(accessor.log_category, devices[0]->LogCategory());
  devices[0]->AttachAccessor(nullptr, nullptr);
}

TEST_F(QELautoTest, SharedDevicesAreDestroyedByTheLastRelease) {
  struct Counted : QELdrv {
    explicit Counted(int* deleted) : QELdrv("Shared", 1), deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }
    int* deleted_;
  };
  int deleted = 0;
  QELdrv* first = new Counted(&deleted);
  QELdrv* second = automation_.UseDevice(first);
  automation_.ReleaseDevice(&first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(deleted, 0);
  automation_.ReleaseDevice(&second);
  EXPECT_EQ(deleted, 1);
  automation_.ReleaseDevice(&second);  // null: nothing
  automation_.ReleaseDevice(nullptr);
  EXPECT_EQ(automation_.UseDevice(nullptr), nullptr);
}

TEST_F(QELautoTest, ClearDevicesUnloadsInTableOrder) {
  TraceDevice a("A", &trace_), b("B", &trace_);
  automation_.AddDevice(&a);
  automation_.AddDevice(&b);
  automation_.AddCycleCallback([](void*) {}, nullptr);
  automation_.ClearDevices();
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"UA", "UB"}));
  EXPECT_EQ(automation_.DeviceCount(), 0);
  EXPECT_EQ(automation_.CallbackCount(), 0);
}

// Plays the loop for one motion device on its own thread until told to stop.
class DeviceRunner {
 public:
  explicit DeviceRunner(QELdrv& device)
      : thread_("runner", platform::ThreadPriority::Normal, [this, &device] {
          while (!stop_.Wait(1)) device.Execute();
        }) {}
  ~DeviceRunner() {
    stop_.Set();
    thread_.Join();
  }

 private:
  platform::Event stop_{true, false};
  platform::Thread thread_;
};

TEST_F(QELautoTest, MotionCallResults) {
  MotionDevice drive;
  EXPECT_EQ(automation_.Move(100, nullptr, 0, 0, 1, 1, 1, 1, 0), -2);
  EXPECT_EQ(automation_.Home(100, nullptr, 0, 1, 1), -2);
  EXPECT_EQ(automation_.Jog(100, nullptr, 0, 1, 1, 1, 1, 1), -2);
  EXPECT_EQ(automation_.Move(100, &drive, 6, 0, 1, 1, 1, 1, 0), -2);

  EXPECT_EQ(automation_.Move(0, &drive, 0, 0, 500, 1, 1, 1, 0), 2);
  EXPECT_TRUE(drive.IsMoving(0));
  EXPECT_EQ(automation_.Move(5, &drive, 0, 0, 500, 1, 1, 1, 0), 0);  // nobody runs the device

  {
    DeviceRunner runner(drive);
    EXPECT_EQ(automation_.Move(-1, &drive, 0, 0, 700, 1, 1, 1, 0), 1);
    EXPECT_EQ(drive.Axis(0)->actual_value, 700);
    drive.fail_code = 506;
    EXPECT_EQ(automation_.Move(-1, &drive, 0, 0, 800, 1, 1, 1, 0), -1);
    EXPECT_FALSE(drive.WaitDone(0));
    drive.fail_code = 0;
    EXPECT_EQ(automation_.Move(10'000, &drive, 0, 0, 900, 1, 1, 1, 0), 1);
    EXPECT_TRUE(drive.WaitDone(0));
  }
  EXPECT_EQ(automation_.Jog(-1, &drive, 1, 0, 1, 1, 1, 1), 1);  // jog off on an idle axis
}

TEST_F(QELautoTest, WaitsReportAnAxisErrorFirst) {
  QELdrv a("A", 1), b("B", 2);
  b.Axis(0)->done.Reset();
  EXPECT_EQ(automation_.WaitAny(5, {&a, &b}), 1);
  EXPECT_EQ(automation_.WaitAll(5, {&a, &b}), 0);
  a.Axis(0)->error_code = 507;
  EXPECT_EQ(automation_.WaitAll(5, {&a, &b}), -1);  // even on a time-out
  EXPECT_EQ(automation_.WaitAny(5, {b.Axis(0), &a}), -1);
  b.Axis(0)->done.Set();
  a.Axis(0)->error_code = 0;
  EXPECT_EQ(automation_.WaitAll(-1, {&a, b.Axis(0)}), 1);
  QELaxis* axes[] = {a.Axis(3), b.Axis(4)};
  EXPECT_EQ(automation_.WaitAxes(0, axes, 2, true), 1);
  b.Axis(4)->error_code = 1;
  EXPECT_EQ(automation_.WaitAxes(0, axes, 1, true), 1);  // only the first is listed
  EXPECT_EQ(automation_.WaitAxes(0, axes, 2, true), -1);
}

TEST_F(QELautoTest, ReadyMasks) {
  QELdrv a("A", 1), b("B", 2);
  a.Axis(0)->ready = 1;
  b.Axis(2)->ready = 1;
  EXPECT_EQ(automation_.GetReadyMask({{&a, 0}, {nullptr, 0}, {&b, 2}, {&b, 0}, {&a, 9}}), 0b00101u);
  EXPECT_EQ(automation_.GetDeviceReadyMask({&b, &a, nullptr}), 0b010u);
  std::uint32_t all = automation_.GetReadyMask(
      {{&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0},
       {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0},
       {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0},
       {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}, {&a, 0}});  // a 33rd pair has no bit
  EXPECT_EQ(all, 0xFFFFFFFFu);
}

TEST_F(QELautoTest, AxisStatusTexts) {
  TraceDevice d("Drive", nullptr);
  const struct {
    const char* what;
    std::string error, warning;
    std::uint8_t ready;
    int code;
    std::string text;
  } cases[] = {
      {"error first", "Overcurrent", "Hot", 1, -3, "Error: Overcurrent"},
      {"warning", "", "Hot", 1, -2, "Warning: Hot"},
      {"ready", "", "", 1, 1, "Ready"},
      {"not ready", "", "", 0, 0, "Not ready!"},
      {"long text is cut", std::string(200, 'x'), "", 0, -3, "Error: " + std::string(72, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d.error_text = c.error;
    d.warning_text = c.warning;
    d.Axis(1)->ready = c.ready;
    int code = 99;
    EXPECT_EQ(std::string(automation_.GetAxisStatusText(&d, 1, &code)), c.text);
    EXPECT_EQ(code, c.code);
  }
  int code = 99;
  EXPECT_STREQ(automation_.GetAxisStatusText(nullptr, 0, &code), "Offline");
  EXPECT_EQ(code, -1);
  EXPECT_EQ(std::string(automation_.GetAxisStatusText(&d, 0, nullptr)),
            "Error: " + std::string(72, 'x'));
  d.error_text = "E1";
  d.warning_text = "W1";
  EXPECT_STREQ(automation_.GetErrorText(&d), "E1");
  EXPECT_STREQ(automation_.GetWarningText(&d), "W1");
  EXPECT_STREQ(automation_.GetErrorText(nullptr), "");
  EXPECT_STREQ(automation_.GetWarningText(nullptr), "");
}

using automation_test::TakePostedErrors;

// A machine object that keeps device errors of one code from the operator.
class FilteringAutomation : public QELauto {
 public:
  using QELauto::QELauto;
  bool OnError(ErrorRecord* record) override {
    ++seen;
    return record->code != hidden_code;
  }
  int hidden_code = 0;
  int seen = 0;
};

TEST_F(QELautoTest, ErrorsReachThePanelThroughTheMachineFilter) {
  TakePostedErrors();
  FakeBus bus;
  FilteringAutomation automation(&bus);
  QELauto::RegisterDriveErrors();
  bus.start_results = {};
  QELapp app;
  app.noAutomation = true;
  ASSERT_TRUE(automation.Start());  // registers the fieldbus and device errors

  bus.first.code = 421;
  EXPECT_FALSE(automation.RaiseError(413, 4, 12, 7, "node lost"));
  bus.first.code = 413;
  EXPECT_TRUE(automation.RaiseError(413, 4, 12, 7, nullptr));
  EXPECT_EQ(bus.first.code, 0);

  QELdrv drive("Drive", 3);
  drive.SetAxisName(1, "X");
  EXPECT_TRUE(drive.RaiseAxisError(1, 507, 0, 0, 0));
  EXPECT_EQ(drive.Axis(1)->error_code, 507);
  EXPECT_TRUE(drive.RaiseError(431, 0, 0, 0));
  EXPECT_EQ(drive.Axis(0)->error_code, 431);
  automation.hidden_code = 512;
  EXPECT_TRUE(drive.RaiseAxisError(0, 512, 1, 0, 0));             // filtered out by the machine
  EXPECT_TRUE(QELdrv::PostError(nullptr, 4, 426, 0, 0, 0, "x"));  // no device: no axis
  EXPECT_TRUE(QELdrv::PostError(&drive, 434, 0x6083, 1, 0, "Acceleration"));

  const std::vector<automation_test::PostedError> posted = TakePostedErrors();
  ASSERT_EQ(posted.size(), 6u);
  EXPECT_EQ(automation.seen, 7);
  EXPECT_EQ(posted[0].message, "<FieldBus>|<SDO read failure>node lost");
  EXPECT_EQ(posted[0].id, "#413,4,12,7");
  EXPECT_EQ(posted[1].unit, 0);
  EXPECT_EQ(posted[2].message, "<Drive:X unit>|<Following error>");
  EXPECT_EQ(posted[2].id, "#507,U3:1");
  EXPECT_EQ(posted[3].message, "<Drive unit>|<Missing configuration file>");
  EXPECT_EQ(posted[3].axis, -1);
  EXPECT_EQ(posted[4].code, 426);
  EXPECT_EQ(posted[4].axis, -1);
  EXPECT_EQ(posted[5].message, "<Drive unit>|<Invalid parameter>|Acceleration");
  EXPECT_EQ(posted[5].id, "#434,U3,0x6083,0x1");
}

TEST_F(QELautoTest, StartRetriesARestartRequestAndRunsTheLoop) {
  FieldBusFirstError restart;
  restart.code = 400;
  bus_.start_results = {restart, restart};
  TraceDevice d("Drive", nullptr);
  d.SetVersionText("1.2");
  automation_.AddDevice(&d);
  LogCapture log;
  ASSERT_TRUE(automation_.Start());
  EXPECT_EQ(bus_.starts, 3);
  EXPECT_EQ(log.Count("Acc.Connect: restart required..."), 2);
  EXPECT_EQ(log.Count("Starting automation loop"), 1);
  EXPECT_TRUE(automation_.Running());
  EXPECT_FALSE(automation_.Start());  // one loop at a time
  automation_.Stop();
  EXPECT_FALSE(automation_.Running());
  EXPECT_EQ(d.unloads, 1);
  EXPECT_EQ(automation_.DeviceCount(), 0);
  EXPECT_EQ(log.Count("Automation loop exit OK"), 1);
  const std::vector<std::string> trace = trace_.Take();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2], "stop");
  EXPECT_EQ(trace.back(), "delete");
  automation_.Stop();  // no loop: nothing
  EXPECT_TRUE(trace_.Take().empty());
}

TEST_F(QELautoTest, StartFailureUnloadsStopsAndDeletes) {
  FieldBusFirstError failure;
  failure.code = 405;
  failure.node = 12;
  bus_.start_results = {failure};
  TraceDevice d("Drive", &trace_);
  automation_.AddDevice(&d);
  EXPECT_FALSE(automation_.Start());
  EXPECT_FALSE(automation_.Running());
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"UDrive", "stop", "delete"}));
  EXPECT_EQ(automation_.DeviceCount(), 0);
  EXPECT_EQ(bus_.clears, 1);  // raised through QELauto::RaiseError
  const auto posted = automation_test::TakePostedErrors();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().code, 405);
  EXPECT_EQ(posted.back().sub2, 12);
}

TEST_F(QELautoTest, CommandLineSwitches) {
  QELapp app;
  TraceDevice d("Drive", nullptr);
  automation_.AddDevice(&d);

  app.noAutomation = true;
  ASSERT_TRUE(automation_.Start());
  EXPECT_EQ(bus_.starts, 0);
  EXPECT_FALSE(automation_.Running());
  EXPECT_EQ(automation_.DeviceCount(), 1);  // registered but not started

  app.noAutomation = false;
  app.debugAutomation = true;
  ASSERT_TRUE(automation_.Start());
  EXPECT_EQ(bus_.starts, 0);  // the loop runs without the fieldbus
  EXPECT_TRUE(automation_.Running());
  automation_.Stop();

  // "-no_auto" set by another part while the start waits for a restart: no loop.
  app.debugAutomation = false;
  automation_.AddDevice(&d);
  FieldBusFirstError restart;
  restart.code = 400;
  bus_.start_results = {restart, restart, restart};
  bus_.on_start = [&] {
    if (bus_.starts == 2) app.noAutomation = true;
  };
  ASSERT_TRUE(automation_.Start());
  EXPECT_EQ(bus_.starts, 2);
  EXPECT_FALSE(automation_.Running());
}

TEST_F(QELautoTest, DebugSettingsDefaultSaveAndLoad) {
  BusAccessor acc_a(1, 3), acc_b(0, 127), acc_far(3, 9);
  QELdrv a("A", 1), b("B", 2), far("Far", 3), plain("Plain", 4);
  a.AttachAccessor(nullptr, &acc_a);
  b.AttachAccessor(nullptr, &acc_b);
  far.AttachAccessor(nullptr, &acc_far);
  for (QELdrv* d : {&a, &b, &far, &plain}) automation_.AddDevice(d);
  QELapp app;
  app.noAutomation = true;  // settings only, no loop

  ASSERT_TRUE(automation_.Start());  // no "debug.dat": level 2, no PDO logging
  EXPECT_EQ(a.DebugLevel(), 2);
  EXPECT_FALSE(acc_a.log_tx_pdos);

  a.SetDebugLevel(5);
  acc_a.log_tx_pdos = true;
  acc_b.log_rx_pdos = true;
  b.SetDebugLevel(0);
  far.SetDebugLevel(7);
  ASSERT_TRUE(automation_.SaveDebugSettings());
  const std::optional<std::string> bytes = platform::ReadFile("debug.dat");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 384u);
  for (int i = 0; i < 384; ++i) {
    SCOPED_TRACE(i);
    const int want = i == 128 + 3 ? 0x15 : i == 127 ? 0x20 : 2;
    EXPECT_EQ(static_cast<std::uint8_t>((*bytes)[i]), want);
  }

  a.SetDebugLevel(1);
  acc_a.log_tx_pdos = false;
  ASSERT_TRUE(automation_.Start());
  EXPECT_EQ(a.DebugLevel(), 5);
  EXPECT_TRUE(acc_a.log_tx_pdos);
  EXPECT_TRUE(acc_b.log_rx_pdos);
  EXPECT_EQ(far.DebugLevel(), 2);  // line 3 has no byte of its own

  for (const std::string& content : {std::string(100, '\x07'), std::string(400, '\x07')}) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(platform::WriteFileAtomic("debug.dat", content));
    LogCapture log;
    ASSERT_TRUE(automation_.Start());
    EXPECT_EQ(a.DebugLevel(), 2);
    EXPECT_EQ(log.Count("debug.dat: "), 1);
  }
  for (QELdrv* d : {&a, &b, &far}) d->AttachAccessor(nullptr, nullptr);
}

}  // namespace

// The diagnostic overlays over the real automation loop: a device on "ixxat_can:N" against a
// simulated CANopen node, PIDs and phases, shown over a headless panel.

#include "frameworklib/monitors/monitors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fieldbus/canopen/xat_fixture.h"
#include "fieldbus/vek/vek204_board.h"
#include "fieldbus/vek/vek_fb.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/timing.h"
#include "support/golden.h"
#include "frameworklib/ui/logwnd.h"
#include "frameworklib/ui/panel.h"
#include "platform/display_window.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using xat_test::CanIoDevice;

// Counts its cycles into transmit PDO 1, which the node echoes into receive PDO 1; the device
// publishes what it read for the test thread.
class EchoDevice : public CanIoDevice {
 public:
  EchoDevice(FieldBusManager& manager, int node) : CanIoDevice(manager, "Echo", node) {
    static const ACC_POINT kMap[] = {{100, "Echo"},  {101, nullptr}, {16, "Count"},
                                     {1, "Flag"},    {-8, "Signed"}, {100, "Out"},
                                     {111, nullptr}, {32, "Cycles"}, {0, nullptr}};
    SetPointTable(kMap, sizeof kMap);
  }
  void ReadInputs() override { read.store(in[0], std::memory_order_relaxed); }
  void WriteOutputs() override { out[0] = ++cycles; }
  std::atomic<std::uint64_t> read{0};
  std::uint64_t cycles = 0;  // loop thread
};

class TestPanel : public QELpanel {
 public:
  using QELpanel::Dispatch;
};

class MonitorsTest : public xat_test::XatFixture {
 protected:
  void SetUp() override {
    XatFixture::SetUp();
    Install(XatBindingV5());
    panel_ = std::make_unique<TestPanel>();
    panel_->SetLayout(1024, 768, 8, 10);
    panel_->UpdateGrid();
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    ASSERT_TRUE(panel_->CreateSystemWindow(screen_.get()));
    monitors::Install();
    monitors::SetBoardSource([this] { return boards_; });
  }
  void TearDown() override {
    monitors::SetBoardSource({});
    CloseAll();
    panel_.reset();
    XatFixture::TearDown();
  }
  static void CloseAll() {
    monitors::AutoMonitor().Close();
    monitors::PhaseMonitor().Close();
    monitors::GatewayMonitor().Close();
    for (int i = 0; i < monitors::kMapCells; ++i) {
      monitors::DeviceMonitor(i)->Close();
      monitors::BlockMonitor(i)->Close();
    }
    for (int i = 0; i < monitors::kPidMonitors; ++i) monitors::PidMonitor(i)->Close();
  }
  void Key(int vk) {
    platform::WindowMessage m = platform::KeyMessage(platform::kWmKeyDown, vk);
    panel_->Dispatch(m);
  }
  void Char(int c) {
    platform::WindowMessage m = platform::KeyMessage(platform::kWmChar, c);
    panel_->Dispatch(m);
  }
  void Click(const HUDwnd& w, int x, int y, std::intptr_t keys = platform::kMkLButton) {
    platform::WindowMessage down =
        platform::PointerMessage(platform::kWmLButtonDown, w.x() + x, w.y() + y, keys);
    panel_->Dispatch(down);
    platform::WindowMessage up =
        platform::PointerMessage(platform::kWmLButtonUp, w.x() + x, w.y() + y, 0);
    panel_->Dispatch(up);
  }
  // The body point of a device monitor's cell.
  static int RowY(int row) { return HUDwnd::kBodyTop + HUDwnd::kRowHeight * row + 5; }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  QELapp app_;
  std::unique_ptr<TestPanel> panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
  std::vector<vek::VEK204Board*> boards_;
};

TEST_F(MonitorsTest, AutomationMonitorLaysOutRowsAndOpensTheDeviceMonitorThatForces) {
  Net().AddNode(1);
  Net().StartTicking();
  ZavPID tension("Tension"), heat("Heat");
  QELauto automation(&manager_);
  EchoDevice device(manager_, 1);
  automation.AddDevice(&device);
  ASSERT_TRUE(automation.Start()) << First().code;
  ASSERT_TRUE(testing_support::WaitUntil([&] { return device.read.load() > 20; }, 10'000));

  Key(platform::kVkF1);
  QELautoMonitor& m = monitors::AutoMonitor();
  ASSERT_TRUE(m.IsOpen());
  EXPECT_EQ(m.x(), 1024 - 10 - 250);
  // Six timing rows, PID header, two PIDs, PDO header, totals, one device.
  struct Expected {
    int cell;
    const char* label;
    std::uint16_t click;
  };
  for (const Expected& e : std::vector<Expected>{
           {4, "Max Average Cycle Time:", monitors::ClickCode(monitors::kClickPlain, 1)},
           {5, "Max Absolute Cycle Time:", monitors::ClickCode(monitors::kClickPlain, 2)},
           {8, "Tension PID:", monitors::ClickCode(monitors::kClickPid, 0)},
           {9, "Heat PID:", monitors::ClickCode(monitors::kClickPid, 1)},
           {12, "Total SDO:", 0},
           {14, "Echo:", monitors::ClickCode(monitors::kClickDevice, 0)}}) {
    EXPECT_EQ(m.CellLabel(e.cell), e.label) << e.cell;
    EXPECT_EQ(m.ClickEntry(e.cell), e.click) << e.cell;
  }
  EXPECT_EQ(m.cell_count(), 15);
  EXPECT_EQ(m.height(), 15 * 14 + 25);
  EXPECT_NE(m.CellValue(14).find(" / "), std::string::npos) << "the device's PDO counters";
  // Cells past the click map do nothing.
  m.OnBodyClick(0, 260, 20 + 14 * 27);
  m.OnBodyClick(0, 10, 20 + 14 * 80);

  Click(m, 100, RowY(14));
  QELdrvMonitor* dm = monitors::DeviceMonitor(14);
  ASSERT_TRUE(dm->IsOpen());
  EXPECT_EQ(dm->device(), &device);
  EXPECT_EQ(dm->columns(), 2);
  EXPECT_EQ(dm->rows(), 5);
  const int count_row = 2, flag_row = 3;
  EXPECT_EQ(dm->CellWord(0, count_row), (16u << 5) | (0u << 13) | (0u << 1));
  EXPECT_EQ(dm->CellWord(0, flag_row), (1u << 5) | (16u << 13));
  EXPECT_EQ(dm->CellWord(1, 2), (32u << 5) | (8u << 1)) << "transmit PDO 1";

  // Forcing needs level 4; refusals and forcing are logged with the user.
  automation_test::LogCapture capture;
  Click(*dm, 20, RowY(count_row), platform::kMkLButton | platform::kMkControl);
  EXPECT_EQ(device.acc->Rx(0).mask.Load(), ~std::uint64_t{0});
  app_.SetLogin("service", 4, false, 0);
  Click(*dm, 20, RowY(count_row), platform::kMkLButton | platform::kMkControl);
  EXPECT_EQ(device.acc->Rx(0).mask.Load(), ~std::uint64_t{0xFFFF});
  EXPECT_NE(device.acc->RxFlags() & ACC_DEV::kRxForced, 0u);
  EXPECT_EQ(dm->CellWord(0, count_row) & QELdrvMonitor::kForcedBit, 1u);
  EXPECT_EQ(capture.Count("Monitor: forcing Echo RX1 bits 0+16 refused for 'nobody'"), 1);
  EXPECT_EQ(capture.Count("Monitor: forced Echo RX1 bits 0+16 by 'service'"), 1);
  // A non-number keeps the forced value; a number replaces it.
  const std::uint64_t frozen = device.acc->Rx(0).set.Load();
  Click(*dm, 120, RowY(count_row));
  ASSERT_TRUE(dm->editing());
  Char('-');
  Char('\r');
  EXPECT_FALSE(dm->editing());
  EXPECT_EQ(device.acc->Rx(0).set.Load(), frozen);
  Click(*dm, 120, RowY(count_row));
  for (char c : std::string("1234\r")) Char(c);
  EXPECT_EQ(device.acc->Rx(0).set.Load() & 0xFFFF, 1234u);
  // The device reads the forced bits while the echo goes on.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return (device.read.load() & 0xFFFF) == 1234; }, 10'000));
  // A 1-bit field flips on a plain click once forced.
  Click(*dm, 20, RowY(flag_row), platform::kMkLButton | platform::kMkControl);
  Click(*dm, 20, RowY(flag_row));
  EXPECT_EQ((device.acc->Rx(0).set.Load() >> 16) & 1, 1u);
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return ((device.read.load() >> 16) & 1) == 1; }, 10'000));
  // Releasing both fields gives the bits back and clears the forcing flag.
  Click(*dm, 20, RowY(count_row), platform::kMkLButton | platform::kMkControl);
  Click(*dm, 20, RowY(flag_row), platform::kMkLButton | platform::kMkControl);
  EXPECT_EQ(device.acc->Rx(0).mask.Load(), ~std::uint64_t{0});
  EXPECT_EQ(device.acc->RxFlags() & ACC_DEV::kRxForced, 0u);
  // Debug switches from the title bar.
  dm->SelectTab(3);
  EXPECT_EQ(device.DebugLevel(), 3);
  dm->SelectTab(0);
  EXPECT_EQ(device.DebugLevel(), 0);

  // A PID row opens that PID's monitor, which records at its period while running.
  Click(m, 100, RowY(8));
  QELpidMonitor* pm = monitors::PidMonitor(8);
  ASSERT_TRUE(pm->IsOpen());
  EXPECT_EQ(pm->pid(), &tension);
  EXPECT_EQ(tension.monitor_period_ms.Load(), 100);
  pm->SelectTab(1);  // "RUN": stop
  EXPECT_EQ(tension.monitor_period_ms.Load(), 0);
  automation.Stop();
}

// Samples a PID n times at its monitor period on the fake clock.
void Record(ZavPID& pid, int n) {
  for (int i = 0; i < n; ++i) {
    automation_test::TestClock().AdvanceMs(100);
    pid.input_percent = 40.0 + 30.0 * ((i % 40) < 20 ? (i % 20) / 20.0 : 1.0 - (i % 20) / 20.0);
    pid.Compute();
  }
}

TEST_F(MonitorsTest, PidPlotsFillFromTheRightAndTheOverlaysMatchTheirPictures) {
  struct Case {
    const char* golden;
    int samples;
  };
  for (const Case& c : {Case{"pid_plot_10", 10}, Case{"pid_plot_400", 400}}) {
    ZavPID pid("Web");
    pid.Enable(true);
    pid.kp = 1.0;
    pid.set_point_percent = 50.0;
    QELpidMonitor* pm = monitors::PidMonitor(3);
    pm->Toggle(10, 10, &pid);
    ASSERT_EQ(pid.monitor_period_ms.Load(), 100);
    pid.Compute();  // the first call only starts the period
    Record(pid, c.samples);
    pm->Paint();
    EXPECT_TRUE(golden::Matches(c.golden, pm->bitmap(), 8, 40)) << c.golden;
    // Nothing is plotted left of the samples taken.
    if (c.samples == 10) {
      for (int y = 0; y < QELpidMonitor::kPlotHeight; ++y)
        EXPECT_NE(pm->plot().Row(y)[20 + 200], 0xFFFF0000u);
    }
    pm->Close();
  }
}

TEST_F(MonitorsTest, PhaseMonitorLaysOutColumnsAndResizesWhenAPhaseIsAdded) {
  std::vector<std::unique_ptr<QELphase>> phases;
  for (int i = 0; i < 120; ++i) {
    phases.push_back(std::make_unique<QELphase>());
    phases.back()->Define(("Phase" + std::to_string(i)).c_str(), {"Idle", "Busy"});
  }
  Key(platform::kVkF1 + 1);
  QELphaseMonitor& pm = monitors::PhaseMonitor();
  ASSERT_TRUE(pm.IsOpen());
  EXPECT_EQ(pm.columns(), 3);
  EXPECT_EQ(pm.rows(), 41);
  EXPECT_EQ(pm.width(), 760);
  EXPECT_EQ(pm.height(), 599);
  // A click on the second column's first row flips phase 41's log switch.
  Click(pm, 250 + 10, RowY(0));
  EXPECT_EQ(phases[41]->log.load(), 1);
  phases.push_back(std::make_unique<QELphase>());
  phases.back()->Define("Late", {"Idle"});
  pm.Refresh();
  EXPECT_EQ(pm.rows(), 41);
  EXPECT_EQ(pm.columns(), 3);
  for (int i = 0; i < 80; ++i) phases.pop_back();
  pm.Refresh();
  EXPECT_EQ(pm.columns(), 1);
  EXPECT_EQ(pm.height(), 41 * 14 + 25);
  EXPECT_TRUE(golden::Matches("phase_monitor", pm.bitmap(), 8, 40));
  Key(platform::kVkF1 + 1);
  EXPECT_FALSE(pm.IsOpen());
}

TEST_F(MonitorsTest, BoardMonitorShowsCountersAndClearsTheTwoMaxima) {
  vek::VEK204Board a(&manager_, "Front", 1), b(&manager_, "Rear", 2);
  boards_ = {&a, &b};
  a.stats.temperature = 41;
  a.stats.largest_flush = 7;
  b.stats.most_pdo_messages = 9;
  b.stats.can[3] = 55;
  // The log window's button 3 opens what F3 opens.
  panel_->CreateLogWindow();
  panel_->ToggleMonitorKey(platform::kVkF1 + 2);
  QELgatewayMonitor& gm = monitors::GatewayMonitor();
  ASSERT_TRUE(gm.IsOpen());
  EXPECT_EQ(gm.width(), 400);
  EXPECT_EQ(gm.height(), 263);
  EXPECT_EQ(QELgatewayMonitor::Counters(b)[8], 55u);
  EXPECT_TRUE(golden::Matches("gateway_monitor", gm.bitmap(), 8, 40));
  Click(gm, 20, RowY(5));
  Click(gm, 220, RowY(6));
  EXPECT_EQ(a.stats.largest_flush.load(), 0);
  EXPECT_EQ(b.stats.most_pdo_messages.load(), 0);
  EXPECT_EQ(a.stats.temperature.load(), 41u);
  Click(gm, 20, RowY(1));  // elsewhere: nothing
  Key(platform::kVkF1 + 2);
  EXPECT_FALSE(gm.IsOpen());
}

TEST_F(MonitorsTest, BoardRowsFollowTheirBlocksAndABlockRowOpensItsMonitor) {
  VEK_FB_DELTA d1, d2, d3, d4, d5;  // outlive the boards, which let go of them at destruction
  vek::VEK204Board a(&manager_, "Front", 1), b(&manager_, "Rear", 2);
  for (VEK_FB* block : {&d1, &d2, &d3, &d4}) a.AddBlock(block);
  b.AddBlock(&d5);
  d1.SetName("Tension");
  d1.SetInputHalf(1, 0, 42);
  d1.SetInputHalf(1, 1, static_cast<std::uint32_t>(-7));
  boards_ = {&a, &b};
  QELauto automation(&manager_);
  Key(platform::kVkF1);
  QELautoMonitor& m = monitors::AutoMonitor();
  ASSERT_TRUE(m.IsOpen());
  // Six timing rows, the PDO section (blank, header, two totals), then per board a blank, its
  // header, three rows and its blocks: the second board's rows come after the first's four blocks.
  EXPECT_EQ(m.CellLabel(11).find("VEK204[1] (Front)") != std::string::npos, true)
      << m.CellLabel(11);
  EXPECT_EQ(m.CellLabel(12), "Loop time ( Current / Max ):");
  EXPECT_EQ(m.CellLabel(15), "Tension:");
  EXPECT_EQ(m.ClickEntry(15), monitors::ClickCode(monitors::kClickBlock, 1001));
  EXPECT_EQ(m.CellLabel(21), "Loop time ( Current / Max ):");
  EXPECT_EQ(m.ClickEntry(24), monitors::ClickCode(monitors::kClickBlock, 2001));
  EXPECT_EQ(m.cell_count(), 25);

  m.OnBodyClick(0, 100, 20 + 14 * 15);
  QELfbMonitor* fm = monitors::BlockMonitor(15);
  ASSERT_TRUE(fm->IsOpen());
  EXPECT_EQ(fm->block(), &d1);
  EXPECT_EQ(fm->title(), "Tension");
  // Nine named values, a blank, eleven parameters, a blank.
  EXPECT_EQ(fm->rows(), 9 + 1 + 11 + 1);
  EXPECT_EQ(fm->LineValue(0), std::string(20, ' ') + "42");
  EXPECT_EQ(fm->LineValue(1), std::string(20, ' ') + "-7");
  EXPECT_EQ(fm->LineValue(10), std::string(21, ' ') + "1") << "value1_mul";
  m.OnBodyClick(0, 100, 20 + 14 * 15);
  EXPECT_FALSE(fm->IsOpen());
}

TEST_F(MonitorsTest, StaticPartsOfTheAutomationAndDeviceMonitorsMatchTheirPictures) {
  ZavPID tension("Tension");
  QELauto automation(&manager_);
  EchoDevice device(manager_, 1);
  automation.AddDevice(&device);
  Key(platform::kVkF1);
  EXPECT_TRUE(golden::Matches("auto_monitor", monitors::AutoMonitor().bitmap(), 8, 40));
  QELdrvMonitor* dm = monitors::DeviceMonitor(13);
  dm->Toggle(10, 10, &device);
  ASSERT_TRUE(dm->IsOpen());
  EXPECT_TRUE(golden::Matches("device_monitor", dm->bitmap(), 8, 40));
  // Opening over the panel composites the overlays, black staying transparent.
  ui::Bitmap picture(1024, 768);
  picture.Fill(0xFF00FF00u);
  panel_->ComposeOverlays(picture);
  EXPECT_NE(picture.Row(10 + 50)[10 + 20], 0xFF00FF00u);
  Key(platform::kVkF1);
  EXPECT_FALSE(monitors::AutoMonitor().IsOpen());
}

}  // namespace

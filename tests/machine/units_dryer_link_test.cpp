// The two dryer links against real peers: the dryer program's sharing peer (tools/share_peer in
// its dryer mode, a second process) for kind 6, and the dryer PLC (tools/modbus_plc_sim, Modbus
// TCP on loopback) through the program's PLC driver and the real loop for kind 7.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "dryer_program.h"
#include "fieldbus/devices/schneider_plc.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/modbus/modbus_transport.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/units/ext_rolls.h"
#include "machine_sim/recording_factory.h"
#include "modbus_plc_sim/plc_sim.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using machine_testing::DryerProgram;
using testing_support::WaitUntil;

constexpr std::uint32_t kMaxDiameterBit = 1u << 11;
constexpr std::uint32_t kFaultBit = 1u << 14;
constexpr std::uint32_t kNotReadyBit = 1u << 15;

class Errors final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.insert(record->code);
    return false;
  }
  std::set<int> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(codes, {});
  }
  std::mutex mutex;
  std::set<int> codes;
};

int g_dryer_kind = 0;

class DryerLinkTest : public ::testing::Test {
 protected:
  DryerLinkTest() {
    ModelId = 10;
    CtrlSimulation = false;
    // The external rolls' kinds (none unless a test says).
    for (const char* option : {"Options.ExternalUnwinderType", "Options.ExternalWinderType"})
      options_.push_back(std::make_unique<QELparm>(option, 0.0, 0.0, 3.0,
                                                   static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&errors_);
    saved_kind_ = CTRL_DryerKind;
    CTRL_DryerKind = [] { return g_dryer_kind; };
    Ctrl().StatusWord = 0;
    JobState = kJobIdle;
    Drain();
  }
  ~DryerLinkTest() override {
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    app_.dryerLink.Stop();
    FieldBusManager::Instance().DeleteAccessors();
    platform::AddressMap::Instance().Clear();
    CTRL_DryerKind = saved_kind_;
    g_dryer_kind = 0;
    CTRL_RefreshTaskSettings();
    GetErrorRegistry().RemoveFilter(&errors_);
    Ctrl().RemoteMode = 0;
    Ctrl().StatusWord = 0;
    Plotter().MediaFeeding.value = 0;
    JobState = kJobIdle;
    ModelId = 0;
  }
  // The panel commands posted since the last call.
  static std::vector<std::pair<int, int>> Drain() {
    std::vector<std::pair<int, int>> commands;
    while (auto msg = platform::MainWindowQueue().Get(0))
      if (msg->message == kWmPanelCommand)
        commands.emplace_back(static_cast<int>(msg->wparam), static_cast<int>(msg->lparam));
    return commands;
  }
  static bool Bit(std::uint32_t bit) { return (Ctrl().StatusWord.load() & bit) != 0; }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  PlxAppCore app_;
  Errors errors_;
  std::vector<std::unique_ptr<QELparm>> options_;
  int (*saved_kind_)() = nullptr;
};

TEST_F(DryerLinkTest, Kind6FollowsTheDryerProgramOverItsLink) {
  ASSERT_TRUE(std::filesystem::exists(SHARE_PEER_PROGRAM)) << SHARE_PEER_PROGRAM;
  DryerProgram dryer(dir_.path());
  const std::uint16_t port = dryer.Start();
  ASSERT_NE(port, 0);
  platform::AddressMap::Instance().Add({"127.0.0.1", 51668}, {"127.0.0.1", port});

  machine_sim::RecordingFactory factory;
  g_dryer_kind = 6;
  CTRL_RefreshTaskSettings();
  CTRL_AddDryerLink();
  EXPECT_EQ(factory.Programs().size(), 1u) << "the dryer program is started";
  ASSERT_TRUE(WaitUntil([&] { return app_.dryerLink.IsReady(); }));
  PLOTTER& m = Plotter();

  // Fabric in a dryer that is not ready, its rolls full: not ready and maximum diameter.
  ASSERT_TRUE(dryer.Show("Ready=0\nFabricPresent=1\nMaxDiamReached=1\n"));
  ASSERT_TRUE(WaitUntil([&] { return m.DryerFabricPresent.value.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return m.DryerMaxDiamReached.value.load(); }));
  CTRL_DryerLinkTask(nullptr);
  EXPECT_TRUE(Bit(kNotReadyBit));
  EXPECT_TRUE(Bit(kMaxDiameterBit));
  EXPECT_FALSE(Bit(kFaultBit));
  EXPECT_TRUE(Drain().empty()) << "nothing to stop while the media stands";
  // Media fed into a dryer that is not ready: local mode, and the panel stops the feed.
  Ctrl().RemoteMode = 1;
  m.MediaFeeding.Set(1);
  CTRL_DryerLinkTask(nullptr);
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_EQ(Drain(), (std::vector<std::pair<int, int>>{{105, 0}}));
  m.MediaFeeding.Set(0);

  // Ready again; then a fault enters local mode once, on its rising edge.
  ASSERT_TRUE(dryer.Show("Ready=1\nFabricPresent=1\nMaxDiamReached=0\n"));
  ASSERT_TRUE(WaitUntil([&] { return m.DryerReady.value.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return !m.DryerMaxDiamReached.value.load(); }));
  CTRL_DryerLinkTask(nullptr);
  EXPECT_FALSE(Bit(kNotReadyBit));
  EXPECT_FALSE(Bit(kMaxDiameterBit));
  Ctrl().RemoteMode = 1;
  ASSERT_TRUE(dryer.Show("Ready=1\nFabricPresent=1\nFault=1\n"));
  ASSERT_TRUE(WaitUntil([&] { return m.DryerFault.value.load(); }));
  CTRL_DryerLinkTask(nullptr);
  EXPECT_TRUE(Bit(kFaultBit));
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_EQ(Drain(), (std::vector<std::pair<int, int>>{{105, 0}}));
  Ctrl().RemoteMode = 1;
  CTRL_DryerLinkTask(nullptr);
  EXPECT_EQ(Ctrl().RemoteMode, 1) << "once per fault";

  // The dryer program's commands reach the panel as the printer's own.
  ASSERT_TRUE(dryer.Show("Ready=1\nShowPanel=1\nHidePanel=1\nInitialize=1\nExit=1\n"));
  std::set<std::pair<int, int>> commands;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& c : Drain()) commands.insert(c);
    return commands.size() >= 4;
  }));
  EXPECT_EQ(commands, (std::set<std::pair<int, int>>{{1, 1}, {30, 1}, {234, 1}, {235, 1}}));

  // The program vanishes with fabric in a dryer not ready: without the link that is no longer
  // "not ready", and the task neither waits nor stops anything.
  ASSERT_TRUE(dryer.Show("Ready=0\nFabricPresent=1\nFault=0\n"));
  ASSERT_TRUE(WaitUntil([&] { return !m.DryerReady.value.load(); }));
  dryer.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !app_.dryerLink.IsConnected(); }));
  m.MediaFeeding.Set(1);
  Drain();
  CTRL_DryerLinkTask(nullptr);
  EXPECT_FALSE(Bit(kNotReadyBit));
  EXPECT_TRUE(Drain().empty());
  std::set<int> errors;
  EXPECT_TRUE(WaitUntil([&] {
    errors.merge(errors_.Take());
    return errors.count(905) != 0;
  })) << "the lost link is reported";
}

// Moves the loop's clock 5 ms a cycle, so that the PLC's polls come every 100-160 cycles.
void AdvanceClock(void*) { automation_test::TestClock().AdvanceMs(5); }

bool BuildClockOnly(PLOTTER& m) {
  m.AddCycleCallback(AdvanceClock, nullptr);
  return true;
}
void ReleaseNothing(PLOTTER&) {}

TEST_F(DryerLinkTest, Kind7DrivesTheDryerPlcThroughTheLoop) {
  platform::ScopedClock clock(automation_test::TestClock());
  modbus_sim::PlcSim plc;
  ASSERT_TRUE(plc.Listening());
  platform::AddressMap::Instance().Add({"2.1.1.52", SchneiderPLC::kPort},
                                       {"127.0.0.1", plc.Port()});
  InstallModbus(FieldBusManager::Instance(), ModbusTransport::Instance());
  g_dryer_kind = 7;
  PLOTTER& m = Plotter();
  for (ScaledPoint& p : m.PlcOutputs.analog) {
    p.gain = 1.0;
    p.offset = 0.0;
  }
  app_.mediaFeedingSpeed.Set(0.5f);        // metres a second: 600 on the first output
  app_.averageProductionSpeed.Set(0.25f);  // 300 on the second
  JobState = kJobPrinting;
  CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {BuildClockOnly, ReleaseNothing});
  ASSERT_EQ(CTRL_Control(1), 1);
  ASSERT_NE(dynamic_cast<SchneiderPLC*>(m.DryerPlcDevice), nullptr) << "the program's PLC driver";

  // The PLC's program answers register 100 (the bits) on register 0 and 101 on 1.
  EXPECT_TRUE(
      WaitUntil([&] { return plc.Register(101) == 600 && plc.Register(102) == 300; }, 30'000))
      << plc.Register(101) << " " << plc.Register(102);
  EXPECT_TRUE(WaitUntil([&] { return (plc.Register(100) & 7) == 4; }, 30'000))
      << "printing, the belt standing: " << plc.Register(100);
  JobState = kJobIdle;
  EXPECT_TRUE(WaitUntil([&] { return (plc.Register(100) & 7) == 0; }, 30'000));

  // The PLC goes away: the loop runs on and the machine stops as usual.
  plc.DropConnections();
  const std::int64_t before = platform::MonotonicMs();
  EXPECT_TRUE(WaitUntil([&] { return platform::MonotonicMs() - before > 5'000; }, 30'000))
      << "the loop stopped cycling";
  EXPECT_EQ(CTRL_Control(0), 1);
  for (int code : errors_.Take()) EXPECT_TRUE(code >= 460 && code <= 465) << code;
  CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {});
}


bool BuildZavLinkRolls(PLOTTER& m) {
  m.AddCycleCallback(AdvanceClock, nullptr);
  CTRL_AddExtUnwinder();
  CTRL_AddExtWinder();
  return true;
}

// The external unwinder and winder of another maker ("Zav-Link"): each side's PLC gets the same
// words and bits as the dryer's.
TEST_F(DryerLinkTest, ZavLinkRollsDriveTheirPlcsThroughTheLoop) {
  platform::ScopedClock clock(automation_test::TestClock());
  modbus_sim::PlcSim unwinder, winder;
  ASSERT_TRUE(unwinder.Listening());
  ASSERT_TRUE(winder.Listening());
  platform::AddressMap::Instance().Add({"2.1.1.54", SchneiderPLC::kPort},
                                       {"127.0.0.1", unwinder.Port()});
  platform::AddressMap::Instance().Add({"2.1.1.55", SchneiderPLC::kPort},
                                       {"127.0.0.1", winder.Port()});
  InstallModbus(FieldBusManager::Instance(), ModbusTransport::Instance());
  for (const char* option : {"Options.ExternalUnwinderType", "Options.ExternalWinderType"})
    QELparm::Find(option)->Set(3, false);
  PLOTTER& m = Plotter();
  for (ScaledPoint& p : m.PlcOutputs.analog) {
    p.gain = 1.0;
    p.offset = 0.0;
  }
  app_.mediaFeedingSpeed.Set(0.5f);
  app_.averageProductionSpeed.Set(0.25f);
  JobState = kJobPrinting;
  CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {BuildZavLinkRolls, ReleaseNothing});
  ASSERT_EQ(CTRL_Control(1), 1);
  ASSERT_NE(dynamic_cast<SchneiderPLC*>(m.ExtUnwinderPlcDevice), nullptr);
  ASSERT_NE(dynamic_cast<SchneiderPLC*>(m.ExtWinderPlcDevice), nullptr);
  for (modbus_sim::PlcSim* plc : {&unwinder, &winder}) {
    EXPECT_TRUE(
        WaitUntil([&] { return plc->Register(101) == 600 && plc->Register(102) == 300; }, 30'000))
        << plc->Register(101) << " " << plc->Register(102);
    EXPECT_TRUE(WaitUntil([&] { return (plc->Register(100) & 7) == 4; }, 30'000))
        << "printing, the belt standing: " << plc->Register(100);
  }
  JobState = kJobIdle;
  for (modbus_sim::PlcSim* plc : {&unwinder, &winder})
    EXPECT_TRUE(WaitUntil([&] { return (plc->Register(100) & 7) == 0; }, 30'000));
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_EQ(errors_.Take(), std::set<int>{});
  CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {});
  app_.mediaFeedingSpeed.Set(0.0f);
  app_.averageProductionSpeed.Set(0.0f);
}

}  // namespace

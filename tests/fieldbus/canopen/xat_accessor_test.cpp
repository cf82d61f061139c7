/*
 * Runs the CANopen accessors and their manager against simulated nodes on a virtual bus, from
 * parsing an address through bring-up, PDO and SDO traffic to the fatal errors and the stop. A
 * test installs a version's binding, adds simulated nodes and the devices that belong to them,
 * calls Start, and then provokes an event and reads the outcome from First(), the log or the
 * node's own values. Bus traffic arrives asynchronously, so checks on it follow a Flush or a
 * WaitUntil. Behaviour shared by versions 4, 5 and 6 is checked for each of them; most error paths
 * use version 5.
 */
#include "fieldbus/canopen/xat_accessor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "canboot_sim/boot_loader.h"
#include "fieldbus/canopen/can_bootloader.h"
#include "platform/vci_line.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "platform/canopen/cia301.h"
#include "support/temp_dir.h"
#include "xat_fixture.h"

namespace xat_test {
namespace {

namespace co = platform::canopen;
using automation_test::LogCapture;

// Any number other than 4 or 6 selects version 5, so a new version needs its own branch here
// before it joins the parameter list.
const XatBinding& Binding(int version) {
  return version == 4 ? XatBindingV4() : version == 6 ? XatBindingV6() : XatBindingV5();
}

// The prefix must open the string and the number must be a node from 1 to 127. Anything else still
// yields an accessor object, but with transport 0 and node 0.
TEST(XatAccessorTest, AddressesNameANodeOrNothing) {
  const struct { const char* address; std::uint16_t transport; int node; } cases[] = {
      {"ixxat_can:12", 1, 12}, {"ixxat_can:127", 1, 127}, {"ixxat_can:", 0, 0},
      {"ixxat_can:abc", 0, 0}, {"ixxat_can:200", 0, 0},   {"ixxat_can:0", 0, 0},
      {"bus ixxat_can:5", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = ACC_DEV_XAT::Create(c.address);
    EXPECT_EQ(a->Transport(), c.transport);
    EXPECT_EQ(a->node, c.node);
  }
}

// Repeats each of its tests with the binding named by the parameter. The base set-up runs first,
// and the binding is installed before a test adds devices.
class XatEachVersionTest : public XatFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    XatFixture::SetUp();
    Install(Binding(GetParam()));
  }
};

// The name generator turns the parameter into suffixes such as V4, so a failing run names its
// version.
INSTANTIATE_TEST_SUITE_P(Versions, XatEachVersionTest, ::testing::Values(4, 5, 6),
                         [](const auto& info) {
                           return std::string("V").append(std::to_string(info.param));
                         });

TEST_P(XatEachVersionTest, BringUpStartsTheNodesAndConfiguresTheirSupervision) {
  auto& heartbeat_node = Net().AddNode(3);
  auto& guarded_node = Net().AddNode(4);
  auto& plain_node = Net().AddNode(5);
  CanIoDevice& hb = AddDevice(3, ACC_DEV::kHeartbeat);
  CanIoDevice& guarded = AddDevice(4, ACC_DEV::kNodeGuarding);
  CanIoDevice& plain = AddDevice(5);
  ASSERT_TRUE(Start()) << First().code;

  for (CanIoDevice* d : {&hb, &guarded, &plain}) {
    EXPECT_EQ(d->startups, 1);
    EXPECT_TRUE(d->acc->Operational());
  }
  EXPECT_EQ(ProgressTexts(), (std::vector<std::string>{"<Initializing Node3>...", "<Initializing Node4>...",
                                                       "<Initializing Node5>..."}));
  // Delivers the frames still under way; without it the nodes' states could be read before the
  // start command reached them.
  ASSERT_TRUE(Bus().Flush());
  for (auto* n : {&heartbeat_node, &guarded_node, &plain_node}) EXPECT_EQ(n->State(), co::NmtState::Operational);
  // The node produces a heartbeat every 500 ms. Its consumer entry 0x007F03E8 splits into node
  // 0x7F, the master as 127, and 0x03E8, a time of 1000 ms.
  EXPECT_EQ(heartbeat_node.ReadValue(0x1017, 0), 500u);
  EXPECT_EQ(heartbeat_node.ReadValue(0x1016, 1), 0x007F03E8u);
  EXPECT_EQ(guarded_node.ReadValue(0x100C, 0), 500u);  // the manager's defaults
  EXPECT_EQ(guarded_node.ReadValue(0x100D, 0), 4u);
  // Without a supervision flag the bring-up sends the node no SDO at all.
  EXPECT_TRUE(plain_node.SdoWrites().empty());

  // The master's own heartbeat: versions 5 and 6 produce it, version 4 does not. The guarded
  // node's requests show that the supervision has run meanwhile.
  ASSERT_TRUE(testing_support::WaitUntil([] { return co::Stats(XatBoard()).guarding_requests >= 1; }));
  // 1200 ms spans two guard periods of 500 ms, so a second request has to follow. Waiting for it
  // makes the zero expected from version 4 meaningful: the supervision had its chance to run.
  Clock().AdvanceMs(1200);
  ASSERT_TRUE(testing_support::WaitUntil([] { return co::Stats(XatBoard()).guarding_requests >= 2; }));
  const std::uint64_t heartbeats = co::Stats(XatBoard()).heartbeats_sent;
  if (GetParam() == 4) {
    EXPECT_EQ(heartbeats, 0u);
  } else {
    EXPECT_GE(heartbeats, 1u);
  }
}

TEST_P(XatEachVersionTest, TransmitPdosGoOutWhenTheyChange) {
  auto& node = Net().AddNode(7);
  CanIoDevice& d = AddDevice(7);
  // Set before the start, so this value already travels with the first cycle.
  d.out[1] = 0x1122;
  ASSERT_TRUE(Start());
  // The first cycle sends every transmit PDO; then only changed ones.
  EXPECT_TRUE(manager_.SendTxPDOs());
  // The device has four transmit PDOs, and the counter grows by one for each PDO written: 4 after
  // the first cycle, still 4 when nothing changed, 5 after out[3] changes.
  EXPECT_EQ(d.acc->tx_count, 4u);
  EXPECT_TRUE(manager_.SendTxPDOs());
  EXPECT_EQ(d.acc->tx_count, 4u);
  d.out[3] = 0xABCDEF;
  EXPECT_TRUE(manager_.SendTxPDOs());
  EXPECT_EQ(d.acc->tx_count, 5u);
  ASSERT_TRUE(Bus().Flush());
  // Output n of the device arrives in object 0x2000 + n of the simulated node.
  EXPECT_EQ(node.ReadValue(0x2001, 0), 0x1122u);
  EXPECT_EQ(node.ReadValue(0x2003, 0), 0xABCDEFu);

  // The node echoes them: the callbacks queue them for the latch.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return d.acc->rx_count >= 6u; }));
  EXPECT_TRUE(manager_.LatchRxPDOs());
  EXPECT_TRUE(manager_.LatchRxPDOs());
  EXPECT_EQ(d.in[1], 0x1122u);
  EXPECT_EQ(d.in[3], 0xABCDEFu);
}

TEST_P(XatEachVersionTest, SdoTransfersAndTheirFailures) {
  auto& node = Net().AddNode(8, {{0x6041, 0, 2, canopen_sim::Access::ReadOnly, 0x0237, "", ""}});
  CanIoDevice& d = AddDevice(8);
  ASSERT_TRUE(Start());
  manager_.ClearFirstError();
  LogCapture log;
  std::uint8_t buf[8] = {};
  // A successful read returns the number of bytes, here 2, and a failed one returns 0. The bytes
  // come lowest first, so 37,02 is 0x0237.
  EXPECT_EQ(d.acc->ReadSDO(0x6041, 0, 2, buf, true), 2);
  EXPECT_EQ(buf[0] | buf[1] << 8, 0x0237);

  // The node has no 0x6064, so the transfer is aborted. The last argument decides whether that
  // failure is raised as an error as well.
  EXPECT_EQ(d.acc->ReadSDO(0x6064, 0, 4, buf, false), 0);
  EXPECT_EQ(First().code, 0);  // not asked to raise
  EXPECT_EQ(d.acc->ReadSDO(0x6064, 0, 4, buf, true), 0);
  EXPECT_EQ(First().code, 413);
  EXPECT_EQ(First().sub, co::kSdoAborted);
  EXPECT_EQ(First().node, 8);
  manager_.ClearFirstError();
  const std::uint16_t value = 7;
  EXPECT_FALSE(d.acc->SendSDO(0x6041, 0, 2, &value));
  EXPECT_EQ(First().code, 414);
  // Both failed reads are logged, including the one that was not to raise an error.
  EXPECT_EQ(log.Count("ReadSDO: node=8 id=0x6064 subid=0 failed", manager_.LogCategory()), 2);
  EXPECT_EQ(log.Count("SendSDO: node=8 id=0x6041 subid=0 failed", manager_.LogCategory()), 1);
  EXPECT_TRUE(d.acc->SendSDO(0x1017, 0, 2, &value));
  EXPECT_EQ(node.ReadValue(0x1017, 0), 7u);

  // A node that is not started takes no transfer; a disabled accessor succeeds without one.
  manager_.ClearFirstError();
  d.acc->SetOperational(false);
  EXPECT_EQ(d.acc->ReadSDO(0x6041, 0, 2, buf, true), 0);
  EXPECT_FALSE(d.acc->SendSDO(0x1017, 0, 2, &value));
  EXPECT_EQ(First().code, 426);
  // A disabled accessor reports 1 for the read although two bytes were asked for, so this result
  // means success and not a byte count. The buffer must not be taken as fresh data.
  d.acc->SetEnabled(false);
  EXPECT_EQ(d.acc->ReadSDO(0x6041, 0, 2, buf, true), 1);
  EXPECT_TRUE(d.acc->SendSDO(0x1017, 0, 2, &value));
}

TEST_P(XatEachVersionTest, HeartbeatLossStopsTheBus) {
  auto& node = Net().AddNode(9);
  CanIoDevice& d = AddDevice(9, ACC_DEV::kHeartbeat);
  ASSERT_TRUE(Start());
  // Five steps of 100 ms cover one producer period of 500 ms, so the node has sent a heartbeat
  // before it falls silent.
  for (int i = 0; i < 5; ++i) {
    Clock().AdvanceMs(100);
    Net().Tick();
    ASSERT_TRUE(Bus().Flush());
  }
  node.StopHeartbeat(true);
  // More than two producer periods without a heartbeat.
  Clock().AdvanceMs(1100);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return First().code != 0; }));
  EXPECT_EQ(First().code, 420);
  EXPECT_EQ(First().node, 9);
  EXPECT_FALSE(d.acc->Operational());
  EXPECT_TRUE(
      testing_support::WaitUntil([] { return XatBoard() == 0; }));  // the fatal error stopped the bus
  // A fatal error cannot simply be cleared; the call reports that by returning false.
  EXPECT_FALSE(manager_.ClearFirstError());
}

// Four calls cover the question whether an update is possible, a missing file, an update through a
// replaceable function, and the real dialogue with a simulated boot loader. The bus is not started
// for any of them.
TEST_P(XatEachVersionTest, FirmwareUpdateOfTheVersion) {
  testing_support::TempWorkDir dir;
  dir.Write("node.s19", "S00600004844521B\n");
  // Returns 0 only if name, node, file and flag all arrive as expected, and 9 otherwise, so a
  // result of 0 also proves the arguments.
  const auto updater = [](const char* name, int node, const char* file, bool sdo) {
    return std::strcmp(name, "Node2") == 0 && node == 2 && std::strcmp(file, "node.s19") == 0 && sdo ? 0 : 9;
  };
  CanIoDevice& d = AddDevice(2);
  // A null file name asks whether this version can update the node: 1 for versions 5 and 6, 0 for
  // version 4.
  const int question = d.acc->UpdateFirmware(nullptr);
  const int missing = d.acc->UpdateFirmware("missing.s19");
  fieldbus::canopen::SetCanBootloaderUpdate(updater);
  const int updated = d.acc->UpdateFirmware("node.s19");
  // Takes the replacement out again, so the last call goes through the built-in dialogue.
  fieldbus::canopen::SetCanBootloaderUpdate(nullptr);
  // The whole dialogue with the node's boot loader on the interface card's line.
  canboot_sim::Options boot;
  boot.node = 2;
  boot.dialogue = canboot_sim::Dialogue::Lines;
  boot.bitrate_kbit = 500;
  // Has to exist before the call below, since it plays the node's side of the dialogue on the
  // card's line.
  canboot_sim::BootLoader board(platform::vci::CardBus(), boot);
  const int flashed = d.acc->UpdateFirmware("node.s19");
  if (GetParam() == 4) {
    // The x86 build keeps every node's firmware and never asks.
    EXPECT_EQ(std::vector<int>({question, missing, updated, flashed}), std::vector<int>({0, 0, 0, 0}));
    EXPECT_FALSE(InstalledXatBinding()->InstallsShellUpdate());
    // Version 4 returned 0 without talking to the boot loader, so the dialogue was not completed.
    EXPECT_FALSE(board.Finished());
  } else {
    EXPECT_EQ(std::vector<int>({question, missing, updated, flashed}), std::vector<int>({1, -1, 0, 0}));
    EXPECT_TRUE(InstalledXatBinding()->InstallsShellUpdate());
    const auto image = board.Image();
    // The file's line ends in a bare line feed, but the boot loader receives carriage return and
    // line feed.
    EXPECT_EQ(std::string(image.begin(), image.end()), "S00600004844521B\r\n");
  }
}

TEST_P(XatEachVersionTest, RefusedOutputChangeIsWrittenAgainNextCycle) {
  auto& node = Net().AddNode(6);
  CanIoDevice& d = AddDevice(6);
  ASSERT_TRUE(Start());
  // Gets the first cycle, which sends every PDO, out of the way; afterwards out[0] is the only
  // change.
  ASSERT_TRUE(manager_.SendTxPDOs());
  manager_.ClearFirstError();
  d.out[0] = 0x0F;  // a valve closing
  // Versions 4 and 5 give up at once; version 6 after four refusals.
  co::ForcePdoWriteResults(XatBoard(), std::vector<std::int16_t>(4, co::kRefused));
  EXPECT_FALSE(manager_.SendTxPDOs());
  EXPECT_EQ(First().code, 412);
  EXPECT_EQ(First().sub, co::kRefused);
  EXPECT_EQ(First().node, 6);
  ASSERT_TRUE(Bus().Flush());
  // The refused value did not reach the node, so the accessor must not count it as sent.
  EXPECT_EQ(node.ReadValue(0x2000, 0), 0u);
  manager_.ClearFirstError();
  // Versions 4 and 5 used up just one of the four forced refusals; the rest would spoil the next
  // cycle.
  co::ForcePdoWriteResults(XatBoard(), {});
  // Unchanged, but pending: written again.
  EXPECT_TRUE(manager_.SendTxPDOs());
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(node.ReadValue(0x2000, 0), 0x0Fu);
  EXPECT_EQ(First().code, 0);
  // The pending mark must go once the write succeeds, or the PDO would be repeated every cycle.
  EXPECT_EQ(static_cast<ACC_DEV_XAT*>(d.acc)->PendingTxPDOs(), 0u);
  const std::uint32_t sent = d.acc->tx_count;
  EXPECT_TRUE(manager_.SendTxPDOs());
  EXPECT_EQ(d.acc->tx_count, sent);  // and then no more
}

// Fixes the binding to version 5 for the tests that need one version only.
class XatBringUpTest : public XatFixture {
 protected:
  void SetUp() override {
    XatFixture::SetUp();
    Install(XatBindingV5());
  }
};

// Each row makes the node abort one of the supervision writes. The error code then tells which
// object failed, while sub carries the SDO result and node the node's number.
TEST_F(XatBringUpTest, SupervisionWritesThatFailNameTheirError) {
  const struct { const char* what; std::uint8_t supervision; std::uint16_t index; std::uint8_t sub; int code; } cases[] = {
      {"producer heartbeat", ACC_DEV::kHeartbeat, 0x1017, 0, 450},
      {"consumer heartbeat", ACC_DEV::kHeartbeat, 0x1016, 1, 451},
      {"guard time", ACC_DEV::kNodeGuarding, 0x100C, 0, 408},
      {"life-time factor", ACC_DEV::kNodeGuarding, 0x100D, 0, 409},
  };
  int node_id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows use nodes 21 to 24. The simulated nodes stay on the network between rows, so a
    // fresh number keeps one row's abort out of the next.
    ++node_id;
    auto& node = Net().AddNode(node_id);
    node.AbortSdo(c.index, c.sub, co::kAbortDeviceState);
    AddDevice(node_id, c.supervision);
    EXPECT_FALSE(Start());
    EXPECT_EQ(First().code, c.code);
    EXPECT_EQ(First().sub, co::kSdoAborted);
    EXPECT_EQ(First().node, node_id);
    // Resets the manager for the next row: stop the bus, drop the devices, delete their accessors,
    // then install a binding again. The later tests repeat these steps in the same order.
    StopFieldBus(&manager_);
    devices_.clear();
    manager_.DeleteAccessors();
    Install(XatBindingV5());
  }
}

TEST_F(XatBringUpTest, PdoDefinitionsThatCannotBeMadeFail) {
  Net().AddNode(5);
  Net().AddNode(6);
  // The third argument is the number of PDOs: node 5 gets one in each direction, while node 6 gets
  // none, so the PDO added by hand is its only one.
  CanIoDevice& a = AddDevice(5, 0, 1);
  CanIoDevice& b = AddDevice(6, 0, 0);
  // The node number is added to the base, which gives 0x185, the identifier already taken by 0x180
  // + 5.
  b.acc->AddRxPDO(nullptr, 0x17F, 0);  // 0x17F + 6 is node 5's first PDO
  (void)a;
  EXPECT_FALSE(Start());
  // 406 reports a receive PDO that could not be defined; the transmit PDO further down gives 405.
  EXPECT_EQ(First().code, 406);
  EXPECT_EQ(First().node, 6);

  StopFieldBus(&manager_);
  devices_.clear();
  manager_.DeleteAccessors();
  Install(XatBindingV5());
  CanIoDevice& c = AddDevice(5, 0, 0);
  // With node 5 added the identifier would be 0x804, while 0x7FF is the highest that 11 bits can
  // hold.
  c.acc->AddTxPDO(nullptr, 0x7FF);  // beyond 11 bits
  EXPECT_FALSE(Start());
  EXPECT_EQ(First().code, 405);
}

TEST_F(XatBringUpTest, MissingNodeAndStartUpResults) {
  AddDevice(30);  // no such node on the bus
  EXPECT_FALSE(Start());
  EXPECT_EQ(First().code, 407);
  EXPECT_EQ(First().node, 30);

  StopFieldBus(&manager_);
  devices_.clear();
  manager_.DeleteAccessors();
  Install(XatBindingV5());
  Net().AddNode(31);
  CanIoDevice& restart = AddDevice(31);
  // The device's start-up result picks the error: 1 leads to 400, and 2 to 431, which is looked up
  // among the posted errors.
  restart.startup_result = 1;
  EXPECT_FALSE(Start());
  EXPECT_EQ(First().code, 400);  // the automation start repeats the whole start
  EXPECT_EQ(First().node, 31);
  restart.startup_result = 2;
  // A stop is enough before the next attempt; the device and its accessor are kept.
  StopFieldBus(&manager_);
  EXPECT_FALSE(Start());
  const auto posted = automation_test::TakePostedErrors();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].code, 431);  // missing configuration file
}

TEST_F(XatBringUpTest, ResetNodeThatNeverBootsIsStartedAfterOneSecond) {
  auto& node = Net().AddNode(12);
  // The node obeys the reset but does not announce itself, so the start has to go on without a
  // boot-up message.
  node.SuppressBootUp(true);
  CanIoDevice& d = AddDevice(12, ACC_DEV::kResetNode);
  const std::int64_t before = platform::MonotonicMs();
  ASSERT_TRUE(Start());
  EXPECT_GE(platform::MonotonicMs() - before, 1000);
  // Still false, which shows that the one-second wait ran out and no late boot-up ended it.
  EXPECT_FALSE(d.acc->boot_up_seen);
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(node.State(), co::NmtState::Operational);
}

// With the option set, the supervision objects are left at zero times, and a node's silence has no
// effect on the bus or the accessor.
TEST_F(XatBringUpTest, NoGuardingAddsNodesWithoutSupervision) {
  QELapp app;
  app.SetCommandLine("-no_guarding");
  auto& hb_node = Net().AddNode(3);
  auto& guarded_node = Net().AddNode(4);
  CanIoDevice& hb = AddDevice(3, ACC_DEV::kHeartbeat);
  AddDevice(4, ACC_DEV::kNodeGuarding);
  ASSERT_TRUE(Start());
  EXPECT_EQ(hb_node.ReadValue(0x1017, 0), 0u);
  // The master is still entered as node 127, but a time of 0 switches this consumer entry off.
  EXPECT_EQ(hb_node.ReadValue(0x1016, 1), 0x007F0000u);
  EXPECT_EQ(guarded_node.ReadValue(0x100C, 0), 0u);
  EXPECT_EQ(guarded_node.ReadValue(0x100D, 0), 0u);
  // A node that goes silent is not noticed, and the master sends no heartbeat of its own.
  hb_node.WriteValue(0x1017, 0, 100);
  for (int i = 0; i < 3; ++i) {
    Clock().AdvanceMs(100);
    Net().Tick();
  }
  hb_node.StopHeartbeat(true);
  Clock().AdvanceMs(3000);
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(First().code, 0);
  EXPECT_TRUE(hb.acc->Operational());
  EXPECT_EQ(co::Stats(XatBoard()).heartbeats_sent, 0u);
  EXPECT_EQ(co::Stats(XatBoard()).guarding_requests, 0u);
}

TEST_F(XatBringUpTest, CardNotThereVersion5WaitsVersion4FailsAtOnce) {
  // The false makes the virtual card absent.
  platform::canopen::SetVirtualBoard({bus_name_, false, 0});
  AddDevice(3);
  for (int version : {5, 4}) {
    SCOPED_TRACE(version);
    // The binding is exchanged while the device stays, so both versions try to start the same
    // configuration.
    Install(Binding(version));
    const std::int64_t before = platform::MonotonicMs();
    EXPECT_FALSE(Start());
    EXPECT_EQ(First().code, 401);
    EXPECT_EQ(First().sub, co::kInterfaceNotFound);
    const std::int64_t waited = platform::MonotonicMs() - before;
    if (version == 5) {
      // Version 5 keeps trying for about half a minute before it gives up with the same error that
      // version 4 reports at once.
      EXPECT_GE(waited, 29'000);
    } else {
      EXPECT_LT(waited, 1000);
    }
  }
  EXPECT_FALSE(ProbeIxxatBoard("ixxat_can:3"));
  EXPECT_FALSE(ProbeIxxatBoard("virtual_can:"));
}

// Adds nothing to the inherited version 5 set-up; it only groups the tests under a name of their
// own.
class XatCallbackTest : public XatBringUpTest {};

TEST_F(XatCallbackTest, EmergencyIsLoggedInTheDevicesCategoryAndStored) {
  auto& node = Net().AddNode(3);
  CanIoDevice& d = AddDevice(3);
  d.acc->log_category = RegisterLogCategory(GetLog(), "Node3");
  ASSERT_TRUE(Start());
  LogCapture log;
  // The log prints the error code and the five data bytes in hex, the bytes with two digits each,
  // so 1 appears as 01.
  node.SendEmergency(0x2310, 2, {1, 2, 3, 4, 0xAB});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return d.acc->LastEmergency().code == 0x2310; }));
  EXPECT_EQ(log.Count("EMCY: value=0x2310, register=2, err_data=01,02,03,04,AB", d.acc->log_category), 1);
  node.SendEmergency(0, 0, {});  // error reset: stored, not logged
  ASSERT_TRUE(testing_support::WaitUntil([&] { return d.acc->LastEmergency().code == 0; }));
  EXPECT_EQ(log.Count("EMCY:"), 1);
}

TEST_F(XatCallbackTest, ReceiveQueueOverrunLogsEightValuesAndStopsTheBus) {
  auto& node = Net().AddNode(3);
  CanIoDevice& d = AddDevice(3);
  d.acc->log_category = RegisterLogCategory(GetLog(), "Node3");
  ASSERT_TRUE(Start());
  // The four PDOs published at the start must be in before the log capture begins, or they could
  // mix with the values counted below.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return d.acc->rx_count >= 4u; }));  // the start's publication
  LogCapture log;
  // Every write makes the node send its second PDO again. With no latch emptying the queue, 130
  // values are more than it takes.
  for (std::uint64_t v = 1; v <= 130; ++v) node.WriteValue(0x2001, 0, v);  // nobody latches
  ASSERT_TRUE(testing_support::WaitUntil([&] { return First().code != 0; }));
  EXPECT_EQ(First().code, 425);
  // Unlike in the other errors, sub holds the node here and node holds the PDO, counted from 1, so
  // object 0x2001 is PDO 2.
  EXPECT_EQ(First().sub, 3);   // the node
  EXPECT_EQ(First().node, 2);  // the PDO
  // Of all the queued values just eight are logged, which keeps an overrun from flooding the log.
  EXPECT_EQ(log.Count("RxPDO2=0x", d.acc->log_category), 8);
  EXPECT_TRUE(testing_support::WaitUntil([] { return XatBoard() == 0; }));
}

TEST_F(XatCallbackTest, GuardingLossAndBusOffAreFatal) {
  Net().AddNode(4);
  auto& guarded = *Net().Node(4);
  CanIoDevice& d = AddDevice(4, ACC_DEV::kNodeGuarding);
  ASSERT_TRUE(Start());
  guarded.SetSilent(true);
  // Time passes until the master misses the answers for 500 ms x 4 (an answer still under way
  // when the node fell silent may count as the last one).
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    // The clock moves inside the condition, 50 ms per poll, so time advances until the loss is
    // noticed. The 2000 ms of 500 ms x 4 take about 40 polls.
    Clock().AdvanceMs(50);
    return First().code != 0;
  }));
  EXPECT_EQ(First().code, 419);
  EXPECT_EQ(First().node, 4);
  EXPECT_FALSE(d.acc->Operational());

  StopFieldBus(&manager_);
  guarded.SetSilent(false);
  // The restart has to leave no first error behind; otherwise the wait below would end at once
  // with the old 419.
  ASSERT_TRUE(Start());
  Bus().InjectControllerEvent(platform::CanControllerEvent::BusOff);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return First().code != 0; }));
  EXPECT_EQ(First().code, 421);
  EXPECT_EQ(First().sub, 4);
}

TEST_F(XatCallbackTest, StopSparesOtherNodesWhenTheManagerKeepsThem) {
  // The bus stop stops every node by a broadcast unless the manager keeps them; the nodes of
  // the accessors are stopped one by one as the accessors go offline all the same.
  auto& ours = Net().AddNode(3);
  auto& other = Net().AddNode(40);  // on the bus, but no device of ours
  AddDevice(3);
  manager_.keep_nodes_at_stop = true;
  ASSERT_TRUE(Start());
  // Lets the start broadcast arrive, so node 40 is known to be running before the stop is judged.
  ASSERT_TRUE(Bus().Flush());
  ASSERT_EQ(other.State(), co::NmtState::Operational);  // the start's broadcast
  StopFieldBus(&manager_);
  EXPECT_EQ(XatBoard(), 0);
  ASSERT_TRUE(Bus().Flush());
  // Node 3 is stopped through its accessor even though the broadcast is left out; node 40 has no
  // accessor and runs on.
  EXPECT_EQ(ours.State(), co::NmtState::Stopped);
  EXPECT_EQ(other.State(), co::NmtState::Operational);
  // The same set-up with the flag off: now the broadcast reaches node 40 as well.
  manager_.keep_nodes_at_stop = false;
  ASSERT_TRUE(Start());
  StopFieldBus(&manager_);
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(other.State(), co::NmtState::Stopped);
}

TEST_F(XatFixture, Version6WritesARefusedPdoUpToFourTimes) {
  Install(XatBindingV6());
  auto& node = Net().AddNode(6);
  CanIoDevice& d = AddDevice(6);
  ASSERT_TRUE(Start());
  // The first cycle writes every PDO, so it must be over before results are forced; afterwards
  // each case concerns out[0] alone.
  ASSERT_TRUE(manager_.SendTxPDOs());
  // The expected times are 3 ms per pause between attempts: two refusals cost 6 ms, and four
  // refusals have three pauses, 9 ms, with none after the last. A result other than a refusal is
  // not tried again and costs no time.
  const struct { const char* what; std::vector<std::int16_t> results; int error; std::int64_t wait_ms; } cases[] = {
      {"refused twice, then taken", {co::kRefused, co::kRefused, co::kOk}, 0, 6},
      {"refused four times", {co::kRefused, co::kRefused, co::kRefused, co::kRefused}, 412, 9},
      {"another failure", {co::kBusOff}, 412, 0},
  };
  std::uint64_t value = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.ClearFirstError();
    co::ForcePdoWriteResults(XatBoard(), c.results);
    // A new value for each case, 0x11, 0x12 and 0x13, because an unchanged output would not be
    // written.
    d.out[0] = ++value;
    const std::int64_t before = platform::MonotonicMs();
    EXPECT_EQ(manager_.SendTxPDOs(), c.error == 0);
    // The exact comparison relies on time passing through the pauses alone.
    EXPECT_EQ(platform::MonotonicMs() - before, c.wait_ms);
    EXPECT_EQ(First().code, c.error);
    if (c.error) {
      // The error carries the result of the last attempt.
      EXPECT_EQ(First().sub, c.results.back());
    }
    // Removes forced results that are left over, so the next cycle meets a bus that accepts
    // writes.
    co::ForcePdoWriteResults(XatBoard(), {});
    ASSERT_TRUE(manager_.SendTxPDOs());  // a failed one goes out now
    ASSERT_TRUE(Bus().Flush());
    EXPECT_EQ(node.ReadValue(0x2000, 0), value);
  }
  // Two PDOs changed in one cycle, the first refused: the second is still written.
  manager_.ClearFirstError();
  co::ForcePdoWriteResults(XatBoard(), {co::kBusOff});
  d.out[0] = 0x55;
  d.out[1] = 0x66;
  // The cycle reports failure because of the first PDO, yet it goes on to the second, so one
  // refused output does not hold back the others.
  EXPECT_FALSE(manager_.SendTxPDOs());
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(node.ReadValue(0x2001, 0), 0x66u);
}

}  // namespace
}  // namespace xat_test

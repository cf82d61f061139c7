/*
 * Runs the start, stop and failure paths of the field bus against a simulated board. Each board
 * address is mapped to loopback ports of a BoardSim, or of a socket that refuses connects, before
 * an accessor for that board is created. A start then goes through the manager, and the checks
 * read what came out at the far end: frames the simulator received, the manager's first error, or
 * log entries. The address map and board settings are shared by the whole process, so each test
 * that fills them also resets them. A fake clock stands in for real time.
 */
#include "fieldbus/vek/acc_dev_vek.h"

#include <gtest/gtest.h>

#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "canopen_sim/sim_network.h"
#include "platform/can_bus.h"
#include "vek204_sim/board_sim.h"

namespace vek {
namespace {

using vek_sim::BoardSim;

// The command code is the first four bytes of a frame, low byte first: 0x2C 0x01 0x00 0x00 gives
// 300. The frame must hold at least four bytes.
std::uint32_t Code(const vek_sim::Frame& f) { return f[0] | f[1] << 8 | f[2] << 16 | f[3] << 24; }

class VekStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Listening());
    auto& map = platform::AddressMap::Instance();
    // The mapping has to stand before a test connects, since it leads the board's own address to
    // the ports the simulator got for this run.
    map.Add({"2.1.1.1", kCommandPort}, {"127.0.0.1", sim_.CommandPort()});
    map.Add({"2.1.1.1", kProcessPort}, {"127.0.0.1", sim_.ProcessPort()});
    SetBoardSettings({.reply_timeout_ms = 2000});
    InstallVek(manager_);
    drive_ = dynamic_cast<ACC_DEV_VEK*>(manager_.Create("LXM32", "vantel_vek:1->can0:3", nullptr));
    ASSERT_NE(drive_, nullptr);
    drive_->supervision = ACC_DEV::kHeartbeat;
    // Two kRxDirect receive PDOs are what the tests count on later: the start is expected to send
    // two kConfMappedIn frames and to leave two mapped inputs.
    drive_->AddRxPDO(nullptr, 0, ACC_DEV::kRxDirect);
    drive_->AddRxPDO(nullptr, 0, ACC_DEV::kRxDirect);
    drive_->AddTxPDO(nullptr, 0);
  }
  void TearDown() override {
    // The bus stops while its accessors, the address mapping and the simulator still exist. This
    // also runs after tests that never started the bus or have already deleted the accessors.
    manager_.Stop();
    manager_.DeleteAccessors();
    platform::AddressMap::Instance().Clear();
    SetBoardSettings({});
  }

  // The order of these members matters: scoped_ refers to clock_, and members go in reverse order,
  // so the manager and the simulator are destroyed while the fake clock is still installed.
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{clock_};
  FieldBusManager manager_;
  BoardSim sim_;
  ACC_DEV_VEK* drive_ = nullptr;
};

TEST_F(VekStartupTest, StartBringsTheBoardUpInOrderAndStopTakesItDown) {
  ASSERT_TRUE(manager_.Start(nullptr));
  EXPECT_TRUE(drive_->Operational());
  // Watchdog frames are left out because their number and place among the other frames depend on
  // timing; the remaining commands have one fixed order.
  std::vector<std::uint32_t> codes;
  for (const auto& f : sim_.Requests())
    if (Code(f) != kEthWatchdog) codes.push_back(Code(f));
  const std::vector<std::uint32_t> want = {kGetVersion,   kReinitAll,    kNetConfig,
                                           kNodeConfig,   kConfigDone,   kGetStatus,
                                           kConfMappedIn, kConfMappedIn, kOperational};
  EXPECT_EQ(codes, want);
  const auto net = sim_.RequestsOf(kNetConfig)[0];
  EXPECT_EQ(net[4], 1);  // line 0 in use
  EXPECT_EQ(net[5], 0);
  // The value is stored low byte first: 244 in byte 6 and 1 in byte 7 give 244 + 256 = 500.
  EXPECT_EQ(net[6] | net[7] << 8, 500);
  EXPECT_EQ(sim_.RequestsOf(kNodeConfig)[0][15], 0x42);
  EXPECT_EQ(sim_.RequestsOf(kReinitAll)[0][5], 3);
  // The first transmit records went out with the start.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return sim_.Records().size() == 1; }));
  // Process data flows to the accessor once the threads run.
  ASSERT_TRUE(sim_.SendProcess(BoardSim::Packet({BoardSim::PdoMessage(0, 3, 2, 0, 77)})));
  // PDO numbers in messages start at 1 and accessor indexes at 0, so the message for PDO 2 shows
  // up in Rx(1).
  ASSERT_TRUE(testing_support::WaitUntil([&] { return drive_->Rx(1).value.Load() == 77; }));

  manager_.Stop();
  EXPECT_FALSE(drive_->Operational());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return sim_.RequestsOf(kStopConnection).size() == 1; }));
  EXPECT_EQ(manager_.FirstError().code, 0);

  // A second start finds its mapped-input entries again.
  ASSERT_TRUE(manager_.Start(nullptr));
  // The second start must reuse the entries of the first. Had it added its own, there would be
  // four here, and the last frame would not carry 2 in byte 4.
  EXPECT_EQ(drive_->Board()->MappedInputs().size(), 2u);
  EXPECT_EQ(sim_.RequestsOf(kConfMappedIn).back()[4], 2);
}

// Deleting the accessors of a running bus stops it first: the boards leave in order (the stop
// frame) and no thread of the bus is left with a pointer to a deleted board or accessor.
TEST_F(VekStartupTest, RunningBusStopsBeforeItsAccessorsGo) {
  ASSERT_TRUE(manager_.Start(nullptr));
  ASSERT_TRUE(sim_.SendProcess(BoardSim::Packet({BoardSim::PdoMessage(0, 3, 2, 0, 77)})));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return drive_->Rx(1).value.Load() == 77; }));
  manager_.DeleteAccessors();
  // The accessor is gone, so the pointer is cleared; TearDown works through the manager and does
  // not need it.
  drive_ = nullptr;
  EXPECT_EQ(FindBoard(&manager_, 1), nullptr);
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return sim_.RequestsOf(kStopConnection).size() == 1; }));
  EXPECT_EQ(manager_.FirstError().code, 0);
}

TEST_F(VekStartupTest, StatusThatNeverSettlesFailsTheStart) {
  // The simulated status keeps this value, so polling can end only by giving up. The limits below
  // ask for more than 10 polls, so the start does wait, and fewer than 1000, so it does not wait
  // forever.
  sim_.SetLineFault({.general = 2});
  EXPECT_FALSE(manager_.Start(nullptr));
  const auto polls = sim_.RequestsOf(kGetStatus).size();
  EXPECT_GT(polls, 10u);
  EXPECT_LT(polls, 1000u);
}

TEST_F(VekStartupTest, RejectedNodeConfigurationFailsTheStartWithTheAnalysedError) {
  // The rejection alone does not name a cause. The fault set next supplies the details, and the
  // expected error 445 carries its node, 3, in extra.
  sim_.RejectCommand(kNodeConfig, 1);
  sim_.SetLineFault({.line0_status = 0x20, .detail_flags = 0x400, .node = 3});
  EXPECT_FALSE(manager_.Start(nullptr));
  EXPECT_EQ(manager_.FirstError().code, 445);
  EXPECT_EQ(manager_.FirstError().extra, 3);
}

// Collects the scan's drawing from the log, starting at entry number from, and drops everything
// else so that a test can compare the whole list. Entries that can't be read are skipped. A cut
// cable needs its own pattern, because "--//--" does not contain six dashes in a row.
std::vector<std::string> CablingLines(std::uint64_t from) {
  std::vector<std::string> lines;
  for (std::uint64_t n = from; n < GetLog()->Produced(); ++n) {
    LogEntry e{};
    if (!GetLog()->ReadEntry(n, e)) continue;
    const std::string text = e.text;
    if (text.find("network scan") != std::string::npos || text.find("------") != std::string::npos ||
        text.find("--//--") != std::string::npos)
      lines.push_back(text);
  }
  return lines;
}

// Progress gets no context argument, so its result goes through this global. Only the pointer is
// kept, so the text must still exist when the test compares it after the start has returned.
const char* g_progress = nullptr;
void Progress(const char* text) {
  if (std::string(text).find("Recovery") != std::string::npos) g_progress = text;
}

TEST_F(VekStartupTest, NetworkScanLogsTheCablingAndMissingNodes) {
  auto* io = dynamic_cast<ACC_DEV_VEK*>(manager_.Create("IO", "vantel_vek:1->can0:4", nullptr));
  ASSERT_NE(io, nullptr);
  sim_.SetObject(0, 3, 0x1000, 0, {0x92, 0x01, 0x02, 0x00});
  sim_.CutCable(0, 4);
  // Cable order: the board, node 3, node 9 (no device: skipped), node 4; line 1 has no device.
  SetLineLayout(manager_, 1, 0, {0, 3, 9, 4, 255});
  SetLineLayout(manager_, 1, 1, {0, 5, 255});
  VEK204Board::RequestRecovery(true);
  const std::uint64_t from = GetLog()->Produced();
  ASSERT_TRUE(manager_.Start(&Progress));
  // The request is made through a static function and not tied to this manager, so it is withdrawn
  // here.
  VEK204Board::RequestRecovery(false);
  const std::vector<std::string> want = {"Can0 network scan", "     >------ VEK204:0",
                                         "    +------ LXM32 can_id:0 node_id:3",
                                         "    +--//-- IO can_id:0 node_id:4"};
  EXPECT_EQ(CablingLines(from), want);
  // Node 4 has no firmware file: no recovery, the start goes on.
  ASSERT_NE(g_progress, nullptr);
  EXPECT_STREQ(g_progress, "Recovery option not available for this device!");
  EXPECT_TRUE(sim_.RequestsOf(kResetBoard).empty());
}

// After its layout the scan asks node 1 of the line for its type, and only a line that has a
// node 1: a read of an absent node is rejected by the board and analysed as a line fault.
TEST_F(VekStartupTest, ScanAsksNodeOneOnlyOfALineThatHasIt) {
  const auto node_one_reads = [&] {
    int reads = 0;
    for (const auto& f : sim_.RequestsOf(kReadSdo))
      if (f[4] == 0 && f[5] == 1 && (f[6] | f[7] << 8) == 0x1000) ++reads;
    return reads;
  };
  // Node 3 needs this object: the simulator rejects a read of a missing one, which would disturb
  // the check for "error!" entries below.
  sim_.SetObject(0, 3, 0x1000, 0, {0x92, 0x01, 0x02, 0x00});
  SetLineLayout(manager_, 1, 0, {0, 3, 255});
  const std::uint64_t from = GetLog()->Produced();
  ASSERT_TRUE(manager_.Start(nullptr));
  EXPECT_EQ(node_one_reads(), 0);
  for (std::uint64_t n = from; n < GetLog()->Produced(); ++n) {
    LogEntry e{};
    if (GetLog()->ReadEntry(n, e)) {
      EXPECT_EQ(std::string(e.text).find("error!"), std::string::npos) << e.text;
    }
  }
  manager_.Stop();

  // Node 1 joins only after the stop, so the next start is the first one that can find it.
  ASSERT_NE(manager_.Create("Z", "vantel_vek:1->can0:1", nullptr), nullptr);
  sim_.SetObject(0, 1, 0x1000, 0, {0x92, 0x01, 0x02, 0x00});
  SetLineLayout(manager_, 1, 0, {0, 3, 1, 255});
  ASSERT_TRUE(manager_.Start(nullptr));
  // The layout's walk and the read after it.
  EXPECT_EQ(node_one_reads(), 2);
  EXPECT_EQ(manager_.FirstError().code, 0);
}

TEST_F(VekStartupTest, BoardModeCarriesThePowerDownTimeout) {
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry scoped{registry};
  QELparm timeout("QEL.VEK204.PowerDownTimeout", 1, 100, 200, nullptr, 0, "%.0lf");
  QELparm::Load();
  timeout.Set(150, false);
  // Connects the board directly instead of starting the bus, so the mode command is sent without
  // the rest of the start sequence.
  ASSERT_EQ(drive_->Board()->Connect(), VEK204Board::kUserProgram);
  EXPECT_TRUE(drive_->Board()->SetBoardMode());
  const auto f = sim_.RequestsOf(kSetBoardMode).at(0);
  EXPECT_EQ(f[4], 3);
  // 150 fits in one byte, so byte 8 holds 150 and byte 9 must be 0.
  EXPECT_EQ(f[8] | f[9] << 8, 150);
}

TEST(VekNodeSupervision, NodeThatStopsItsHeartbeatRaisesTheBoardsNodeError) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  platform::CanBus bus;
  canopen_sim::SimNetwork network(bus);
  canopen_sim::SimNode& node = network.AddNode(6, {}, "IO");
  network.StartTicking();
  BoardSim sim;
  sim.AttachLine(1, bus);
  auto& map = platform::AddressMap::Instance();
  map.Add({"2.1.1.4", kCommandPort}, {"127.0.0.1", sim.CommandPort()});
  map.Add({"2.1.1.4", kProcessPort}, {"127.0.0.1", sim.ProcessPort()});
  SetBoardSettings({.reply_timeout_ms = 2000});
  {
    FieldBusManager manager;
    InstallVek(manager);
    ACC_DEV* io = manager.Create("IO", "vantel_vek:4->can1:6", nullptr);
    ASSERT_NE(io, nullptr);
    io->supervision = ACC_DEV::kHeartbeat;
    ASSERT_TRUE(manager.Start(nullptr));
    // The board made the node produce its heartbeat (500 ms) and consumes it (1000 ms).
    EXPECT_EQ(node.ReadValue(0x1017, 0), 500u);
    // Each poll moves the fake clock on by 100 ms, so a 1000 ms supervision time runs out after
    // about ten polls instead of a real second.
    auto advance_until = [&](auto done) {
      return testing_support::WaitUntil([&] {
        clock.AdvanceMs(100);
        return done();
      });
    };
    // Heartbeats flow: nothing is raised while time passes (each step's heartbeat reaches the
    // board before the next step).
    for (int i = 0; i < 30; ++i) {
      // Thirty steps of 100 ms make 3 s, three times the consumer time, so a heartbeat that did
      // not reach the board would show up as an error here.
      clock.AdvanceMs(100);
      network.Tick();
      ASSERT_TRUE(bus.Flush());
    }
    EXPECT_EQ(manager.FirstError().code, 0);
    node.StopHeartbeat(true);
    ASSERT_TRUE(advance_until([&] { return manager.FirstError().code != 0; }));
    const auto e = manager.FirstError();
    EXPECT_EQ(e.code, 419);
    // In this error sub is the board (4), node is the CAN line (1) and extra is the node on that
    // line (6).
    EXPECT_EQ(e.sub, 4);
    EXPECT_EQ(e.node, 1);
    EXPECT_EQ(e.extra, 6);
    EXPECT_STREQ(e.text, " (IO)");
    manager.Stop();
    manager.DeleteAccessors();
  }
  map.Clear();
  SetBoardSettings({});
}

// One row of the firmware table: how the simulated board presents itself, whether an update file
// exists, and the expected start result with the exact number of resets and uploads.
struct FirmwareCase {
  const char* name;
  vek_sim::BoardOptions board;
  bool cpu_file;
  bool start_ok;
  std::size_t resets;
  std::size_t uploads;
};

class VekFirmwareTest : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(VekFirmwareTest, FirmwareDecisionIsBounded) {
  const FirmwareCase& c = GetParam();
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  testing_support::TempWorkDir dir;
  if (c.cpu_file) dir.Write("Updates/VEK204M-1300.mhx", "S00600004844521B\nS70500000000FA\n");
  // Bound but never listening, so connects are refused, while holding the socket keeps the port
  // from being given to anyone else during the test.
  platform::Socket refusing;  // the command port of a board in its boot loader
  refusing.Open(platform::SocketKind::Tcp);
  refusing.Bind({platform::kLoopbackAddress, 0});
  BoardSim sim(c.board);
  ASSERT_TRUE(sim.Listening());
  auto& map = platform::AddressMap::Instance();
  // A board in its boot loader refuses commands but still has its process port mapped to the
  // simulator; other boards get both simulator ports.
  map.Add({"2.1.1.8", kCommandPort},
          {"127.0.0.1", c.board.boot_loader
                            ? refusing.LocalAddress().value_or(platform::SocketAddress{}).port
                            : sim.CommandPort()});
  map.Add({"2.1.1.8", kProcessPort}, {"127.0.0.1", sim.ProcessPort()});
  SetBoardSettings({.reply_timeout_ms = 2000, .upload_reply_timeout_ms = 300});
  FieldBusManager manager;
  InstallVek(manager);
  ASSERT_NE(manager.Create("IO", "vantel_vek:8->can0:4", nullptr), nullptr);
  EXPECT_EQ(manager.Start(nullptr), c.start_ok);
  EXPECT_EQ(sim.RequestsOf(kResetBoard).size(), c.resets);
  EXPECT_EQ(sim.Uploads().size(), c.uploads);
  manager.Stop();
  manager.DeleteAccessors();
  map.Clear();
  SetBoardSettings({});
}

// The last two numbers are resets and uploads. Version 1234 against the 1300 file must end in a
// failed start after 3 resets, and a boot loader with a file after 3 uploads; without a file
// neither happens.
INSTANTIATE_TEST_SUITE_P(
    Cases, VekFirmwareTest,
    ::testing::Values(
        FirmwareCase{"NoFileNoUpdate", {.cpu_version = 1234}, false, true, 0, 0},
        FirmwareCase{"Version9999NeverUpdated", {.cpu_version = 9999}, true, true, 0, 0},
        FirmwareCase{"SameVersionKept", {.cpu_version = 1300, .can_version = 0}, true, true, 0, 0},
        FirmwareCase{"MismatchUpdatesABoundedNumberOfTimes", {.cpu_version = 1234}, true, false, 3,
                     0},
        FirmwareCase{"BootLoaderFlashedABoundedNumberOfTimes", {.boot_loader = true}, true, false,
                     0, 3},
        FirmwareCase{"BootLoaderWithoutFileFails", {.boot_loader = true}, false, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Board 7's two ports lead to a socket that is bound but never listens: every connect is refused.
struct RefusingBoard {
  RefusingBoard() {
    socket.Open(platform::SocketKind::Tcp);
    // Port 0 lets the system choose a free port, which is read back from the socket for the
    // mapping.
    socket.Bind({platform::kLoopbackAddress, 0});
    const auto port = socket.LocalAddress().value_or(platform::SocketAddress{}).port;
    auto& map = platform::AddressMap::Instance();
    map.Add({"2.1.1.7", kCommandPort}, {"127.0.0.1", port});
    map.Add({"2.1.1.7", kProcessPort}, {"127.0.0.1", port});
  }
  // Clears the whole map, not just board 7, so a test using this must not rely on other entries
  // afterwards.
  ~RefusingBoard() { platform::AddressMap::Instance().Clear(); }
  platform::Socket socket;
};

TEST(VekStartupNoBoard, NoBoardEndsTheStartAfterItsAttempts) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  const RefusingBoard board;
  FieldBusManager manager;
  InstallVek(manager);
  ASSERT_NE(manager.Create("IO", "vantel_vek:7->can1:4", nullptr), nullptr);
  // Taken from the platform clock, so the limit below is in fake time: 6 * 42'000 is 252000 ms,
  // one window more than five attempts of 42000 ms need.
  const std::int64_t start = platform::MonotonicMs();
  EXPECT_FALSE(manager.Start(nullptr));
  EXPECT_EQ(manager.FirstError().code, 441);
  // Five attempts, each bounded by the connect window.
  EXPECT_LT(platform::MonotonicMs() - start, 6 * 42'000);
  manager.DeleteAccessors();
}

// The manager's start attempts reach the board: it is tried that often, each try logged once.
TEST(VekStartupNoBoard, ManagerStartAttemptsBoundTheTries) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  const RefusingBoard board;
  // Setting 0 leaves the usual five tries, while 2 is taken as it stands.
  for (const auto& [set, tries] : {std::pair{0, 5}, std::pair{2, 2}}) {
    FieldBusManager manager;
    InstallVek(manager);
    ASSERT_NE(manager.Create("IO", "vantel_vek:7->can1:4", nullptr), nullptr);
    SetStartAttempts(manager, set);
    const std::uint64_t from = GetLog()->Produced();
    EXPECT_FALSE(manager.Start(nullptr));
    int connects = 0;
    for (std::uint64_t n = from; n < GetLog()->Produced(); ++n) {
      LogEntry e{};
      // Compares the whole text, so longer entries that merely contain the word are not counted as
      // tries.
      if (GetLog()->ReadEntry(n, e) && std::string(e.text) == "Connect") ++connects;
    }
    EXPECT_EQ(connects, tries) << "attempts set " << set;
    manager.DeleteAccessors();
  }
}

}  // namespace
}  // namespace vek

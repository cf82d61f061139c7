/*
 * Runs a VEK204Board against a simulated board on loopback and checks both ends: what a call
 * returns or raises in the manager, and which request frames the simulator received. The address
 * map leads the board's own host and ports to the simulator, so it has to be filled before
 * Connect. The map is shared by the whole process, which is why tests that fill it clear it when
 * they end. Tests of a board that does not answer map one or both ports to a port that refuses
 * connections.
 */
#include "fieldbus/vek/vek204_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fieldbus/fieldbus_manager.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "support/wait_until.h"
#include "vek204_sim/board_sim.h"

namespace vek {
namespace {

constexpr int kBoard = 3;

void MapBoard(int board, std::uint16_t command_port, std::uint16_t process_port) {
  // The board number is the last part of the host address: board 3 is 2.1.1.3. The two ports are
  // mapped apart, so a test can let one answer and the other refuse.
  const std::string host = "2.1.1." + std::to_string(board);
  auto& map = platform::AddressMap::Instance();
  map.Add({host, kCommandPort}, {"127.0.0.1", command_port});
  map.Add({host, kProcessPort}, {"127.0.0.1", process_port});
}

// A port on loopback that refuses connections while the object lives.
struct RefusingPort {
  platform::Socket s;
  std::uint16_t port = 0;
  RefusingPort() {
    s.Open(platform::SocketKind::Tcp);
    // Bound but never listening, so a connection attempt is refused while no one else can be given
    // the port. Port 0 lets the system choose, and the choice is read back below.
    s.Bind({platform::kLoopbackAddress, 0});
    port = s.LocalAddress().value_or(platform::SocketAddress{}).port;
  }
};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Listening());
    MapBoard(kBoard, sim_.CommandPort(), sim_.ProcessPort());
    board_ = std::make_unique<VEK204Board>(&manager_, "VEK204[3]", kBoard, settings_);
    ASSERT_EQ(board_->Connect(), VEK204Board::kUserProgram);
  }
  void TearDown() override {
    // The board goes first, while the simulator and the manager it points to still exist.
    board_.reset();
    platform::AddressMap::Instance().Clear();
  }
  FieldBusFirstError Error() const { return manager_.FirstError(); }

  FieldBusManager manager_;
  // Long enough for a simulator thread that a loaded machine (or ThreadSanitizer) stalls.
  BoardSettings settings_{.reply_timeout_ms = 1000};
  vek_sim::BoardSim sim_;
  std::unique_ptr<VEK204Board> board_;
};

TEST_F(BoardTest, ConnectsBothChannelsToTheMappedBoard) {
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return sim_.CommandConnections() == 1 && sim_.ProcessConnections() == 1; }));
  EXPECT_TRUE(board_->CommandOpen());
  board_->Disconnect(true);
  EXPECT_FALSE(board_->CommandOpen());
  // The simulator receives the request on its own thread, so the test waits for it before it looks
  // at byte 4.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return sim_.RequestsOf(25).size() == 1; }));
  EXPECT_EQ(sim_.RequestsOf(25)[0][4], 2);
}

TEST_F(BoardTest, SdoWriteAndReadGoThroughTheBoard) {
  const std::uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
  ASSERT_TRUE(board_->WriteSdo(1, 5, 0x6040, 2, 4, data));
  EXPECT_EQ(sim_.Object(1, 5, 0x6040, 2), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
  std::uint8_t back[2] = {};
  // The caller's buffer bounds the copy; the board's length is returned.
  EXPECT_EQ(board_->ReadSdo(1, 5, 0x6040, 2, 2, back), 4);
  EXPECT_EQ(back[0], 0x11);
  EXPECT_EQ(back[1], 0x22);
  EXPECT_FALSE(board_->WriteSdo(1, 5, 0x6040, 2, 53, data)) << "more than a frame holds";
}

// An entry is found again by line, node, direction and PDO. The third call differs from the first
// only in period and enable flag, so it gets entry 1 back; the second is on another line and gets
// a new one.
TEST_F(BoardTest, MappedInputEntriesAreReusedAndPdo15MeansAll) {
  EXPECT_EQ(board_->ConfigureMappedInput(0, 4, 0, 1, 14, 10, true), 1);
  EXPECT_EQ(board_->ConfigureMappedInput(1, 4, 0, 1, 14, 10, true), 2);
  EXPECT_EQ(board_->ConfigureMappedInput(0, 4, 0, 1, 14, 20, false), 1);
  EXPECT_EQ(board_->ConfigureMappedInput(0, 4, 1, 15, 14, 0, true), 3);
  EXPECT_EQ(board_->MappedInputs().size(), 3u);
  ASSERT_TRUE(board_->ReconfigureMappedInput(2, 3, 14, 5, true));
  const auto sent = sim_.RequestsOf(kConfMappedIn);
  ASSERT_EQ(sent.size(), 5u);
  // entry, enabled, line, node, PDO, direction, 14, period
  struct Row {
    int entry, enabled, line, node, pdo, direction, period;
  };
  // One row for each call above, in call order. PDO 15 in the fourth call goes out as 255.
  const Row want[] = {{1, 1, 0, 4, 1, 0, 10},  {2, 1, 1, 4, 1, 0, 10}, {1, 0, 0, 4, 1, 0, 20},
                      {3, 1, 0, 4, 255, 1, 0}, {2, 1, 1, 4, 3, 0, 5}};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& f = sent[i];
    const Row& w = want[i];
    EXPECT_EQ(f[4], w.entry) << i;
    EXPECT_EQ(f[5], w.enabled) << i;
    EXPECT_EQ(f[6], w.line) << i;
    EXPECT_EQ(f[7], w.node) << i;
    EXPECT_EQ(f[8], w.pdo) << i;
    EXPECT_EQ(f[9], w.direction) << i;
    EXPECT_EQ(f[10], 14) << i;
    // The period is 16 bits with the low byte first: 20 arrives as 20 in byte 12 and 0 in byte 13.
    EXPECT_EQ(f[12] | f[13] << 8, w.period) << i;
  }
}

struct RejectCase {
  const char* name;
  vek_sim::LineFault fault;
  int code, sub, node;
};

class RejectTest : public BoardTest, public ::testing::WithParamInterface<RejectCase> {};

// After a rejection the board object asks for the status once, and the line status and detail
// flags decide which error is raised. When neither line shows an error, as in the last case, the
// command still returns false but the manager's first error stays 0.
TEST_P(RejectTest, RejectedCommandIsAnalysedIntoTheBoardError) {
  const RejectCase& c = GetParam();
  sim_.SetLineFault(c.fault);
  sim_.RejectCommand(kPdoToPdoMap, 1);
  EXPECT_FALSE(board_->MapPdoToPdo(1, 2));
  const auto e = Error();
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.sub, c.sub);
  EXPECT_EQ(e.node, c.node);
  EXPECT_EQ(sim_.RequestsOf(kGetStatus).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectTest,
    ::testing::Values(
        RejectCase{"NoDevicesLine0", {.line0_status = 0x20, .detail_flags = 0x4}, 444, kBoard, 1},
        RejectCase{"NodeNotReadyLine1",
                   {.line1_status = 0x20, .detail_flags = 0x400, .node = 7},
                   445, kBoard, 1},
        RejectCase{"UnknownError", {.line0_status = 0x20}, 459, kBoard, 0},
        RejectCase{"NoLineInError", {}, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The status query is a command too, so analysing its rejection in the same way would ask for the
// status again and again. It ends in error 443 after one query, and no details are requested.
TEST_F(BoardTest, RejectedStatusQueryIsNotAnalysedAgain) {
  sim_.RejectCommand(kGetStatus, 3);
  sim_.RejectCommand(kConfigDone, 1);
  EXPECT_FALSE(board_->VEK204Command(VEK204_FRAME::Request(kConfigDone), nullptr));
  EXPECT_EQ(Error().code, 443);
  EXPECT_EQ(Error().sub, kBoard);
  EXPECT_EQ(sim_.RequestsOf(kGetStatus).size(), 1u);
  EXPECT_TRUE(sim_.RequestsOf(kGetErrorDetails).empty());
}

TEST_F(BoardTest, LateReplyBreaksTheChannelInsteadOfAnsweringTheNextCommand) {
  // 2500 ms is well past the fixture's reply timeout of 1000 ms, so the command gives up before
  // the reply comes.
  sim_.DelayReply(kGetVersion, 2500);
  VEK204_FRAME reply;
  EXPECT_FALSE(board_->VEK204Command(VEK204_FRAME::Request(kGetVersion), &reply));
  EXPECT_EQ(Error().code, 443);
  // The next command must not take the late version reply as its answer.
  EXPECT_EQ(board_->ReadSdo(0, 1, 0x1000, 0, 4, nullptr), 0);
  // The read failed without reaching the board: the simulator never saw it.
  EXPECT_TRUE(sim_.RequestsOf(kReadSdo).empty());
}

TEST(BoardNodeConfig, SupervisionBytesFollowTheNodeAndTheCommandLine) {
  const std::array<std::uint8_t, 8> modes = {9, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    NodeSupervision sup;
    bool no_guarding;
    std::uint8_t flags;
    std::uint16_t guard_time;
    std::uint8_t life;
    std::uint16_t hb_first;
  };
  // Guarding alone sets 0x81 with its time and life factor, heartbeat alone 0x42 with 500. With
  // both, heartbeat wins and the guard fields stay 0. With no_guarding the low bits and all times
  // go, while 0x80 and 0x40 still tell what the node has: both together give 0xC0.
  const Case cases[] = {
      {{.guarded = true}, false, 0x81, 300, 3, 0},
      {{.heartbeat = true}, false, 0x42, 0, 0, 500},
      {{.guarded = true, .heartbeat = true}, false, 0x42, 0, 0, 500},
      {{}, false, 0x00, 0, 0, 0},
      {{.guarded = true}, true, 0x80, 0, 0, 0},
      {{.guarded = true, .heartbeat = true}, true, 0xC0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto f = VEK204Board::NodeConfigFrame(1, 12, modes, c.sup, c.no_guarding, 300, 3);
    EXPECT_EQ(f.Code(), kNodeConfig);
    EXPECT_EQ(f.U8(4), 1);
    EXPECT_EQ(f.U8(5), 12);
    EXPECT_EQ(f.U8(6), 1);
    // The eight modes fill bytes 7 to 14. The first is 9 and the last 7, so checking both ends
    // shows a shifted copy.
    EXPECT_EQ(f.U8(7), 9);
    EXPECT_EQ(f.U8(14), 7);
    EXPECT_EQ(f.U8(15), c.flags);
    EXPECT_EQ(f.U16(16), c.guard_time);
    EXPECT_EQ(f.U8(20), c.life);
    EXPECT_EQ(f.U16(22), c.hb_first);
    EXPECT_EQ(f.U8(30), c.hb_first ? 127 : 0);
  }
}

// The command port refuses while the process port accepts, and that combination tells a boot
// loader from an absent board. Connect takes at least 40 s, measured on the fake clock, before it
// decides. It then leaves both channels closed and raises no error, since the caller learns the
// state from the return value.
TEST(BoardConnect, BoardAnsweringOnlyTheProcessPortIsInItsBootLoader) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  RefusingPort refusing;
  vek_sim::BoardSim sim({.boot_loader = true});
  ASSERT_TRUE(sim.Listening());
  MapBoard(4, refusing.port, sim.ProcessPort());
  FieldBusManager manager;
  VEK204Board board(&manager, "VEK204[4]", 4);
  const std::int64_t start = platform::MonotonicMs();
  EXPECT_EQ(board.Connect(), VEK204Board::kBootLoader);
  EXPECT_GE(platform::MonotonicMs() - start, 40'000);
  EXPECT_FALSE(board.CommandOpen());
  EXPECT_FALSE(board.ProcessSocket().IsOpen());
  EXPECT_EQ(manager.FirstError().code, 0);
  platform::AddressMap::Instance().Clear();
}

// With both ports refusing there is no sign of a boot loader, so Connect raises 441 with the board
// number as sub.
TEST(BoardConnect, NoBoardAtAllRaisesConnectionFailed) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  RefusingPort a, b;
  MapBoard(5, a.port, b.port);
  FieldBusManager manager;
  VEK204Board board(&manager, "VEK204[5]", 5);
  EXPECT_EQ(board.Connect(), VEK204Board::kConnectFailed);
  EXPECT_EQ(manager.FirstError().code, 441);
  EXPECT_EQ(manager.FirstError().sub, 5);
  platform::AddressMap::Instance().Clear();
}

}  // namespace
}  // namespace vek

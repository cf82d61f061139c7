#include "fieldbus/vek/acc_dev_vek.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/process_sender.h"
#include "frameworklib/log.h"
#include "platform/address_map.h"
#include "support/wait_until.h"
#include "vek204_sim/board_sim.h"

namespace vek {
namespace {

using vek_sim::BoardSim;

TEST(VekAddress, ParsesBoardLineAndNode) {
  struct Case {
    const char* text;
    bool ok;
    int board, line, node;
  };
  const Case cases[] = {
      {"vantel_vek:2->can0:5", true, 2, 0, 5},
      {"vantel_vek:1->can1:16", true, 1, 1, 16},
      {"vantel_vek:4->can3:9", true, 4, 3, 9},
      // "can3:" is tested after "can0:", so it wins wherever it stands.
      {"vantel_vek:4->can3:9 can0:2", true, 4, 3, 9},
      {"vantel_vek:x->can0:5", false, 0, 0, 0},
      {"vantel_vek:40->can0:5", false, 0, 0, 0},
      {"vantel_vek:2->can0:300", false, 0, 0, 0},
      // Too long for an int: refused, not wrapped into node 5 or 1.
      {"vantel_vek:2->can0:4294967301", false, 0, 0, 0},
      {"vantel_vek:2->can0:-4294967295", false, 0, 0, 0},
      {"ixxat_can:2->can0:5", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    VekAddress a;
    ASSERT_EQ(ParseVekAddress(c.text, &a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.board, c.board) << c.text;
    EXPECT_EQ(a.line, c.line) << c.text;
    EXPECT_EQ(a.node, c.node) << c.text;
  }
}

class VekProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Listening());
    auto& map = platform::AddressMap::Instance();
    map.Add({"2.1.1.2", kCommandPort}, {"127.0.0.1", sim_.CommandPort()});
    map.Add({"2.1.1.2", kProcessPort}, {"127.0.0.1", sim_.ProcessPort()});
    SetBoardSettings({.reply_timeout_ms = 2000, .no_watchdog = true});
    InstallVek(manager_);
    drive_ = dynamic_cast<ACC_DEV_VEK*>(manager_.Create("Drive", "vantel_vek:2->can0:5", nullptr));
    io_ = dynamic_cast<ACC_DEV_VEK*>(manager_.Create("IO", "vantel_vek:2->can1:7", nullptr));
    ASSERT_TRUE(drive_ && io_);
    drive_->AddRxPDO(nullptr, 0, ACC_DEV::kRxDirect);
    drive_->AddRxPDO(nullptr, 0, 0);
    drive_->AddTxPDO(nullptr, 0);
    drive_->AddTxPDO(nullptr, 0);
    board_ = drive_->Board();
    ASSERT_EQ(board_->Connect(), VEK204Board::kUserProgram);
    board_->StartThreads();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return sim_.ProcessConnections() == 1; }));
  }
  void TearDown() override {
    manager_.DeleteAccessors();
    platform::AddressMap::Instance().Clear();
    SetBoardSettings({});
  }
  // Sends a packet, then a marker PDO to node 5 PDO 1, and waits until the marker arrived, so
  // everything before it has been handled.
  void SendAndSettle(const std::vector<std::uint8_t>& bytes) {
    const std::uint32_t before = drive_->rx_count.Load();
    ASSERT_TRUE(sim_.SendProcess(bytes));
    ASSERT_TRUE(sim_.SendProcess(BoardSim::Packet({BoardSim::PdoMessage(0, 5, 1, 0, 0xAB)})));
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return drive_->rx_count.Load() > before && drive_->Rx(0).value.Load() == 0xAB; }));
  }

  FieldBusManager manager_;
  BoardSim sim_{{.heartbeat_ms = 0}};  // the tests send the heartbeats
  ACC_DEV_VEK* drive_ = nullptr;
  ACC_DEV_VEK* io_ = nullptr;
  VEK204Board* board_ = nullptr;
};

TEST_F(VekProcessTest, AccessorsOfOneBoardShareItUntilTheLastGoes) {
  EXPECT_EQ(io_->Board(), board_);
  EXPECT_EQ(FindBoard(&manager_, 2), board_);
  EXPECT_EQ(board_->line_mask.load(), 0b11u);
  EXPECT_EQ(manager_.FindAccessor(2, 1, 7), io_);
  manager_.DeleteAccessors();
  EXPECT_EQ(FindBoard(&manager_, 2), nullptr);
}

// The accessors of one board go one after the other while the board streams to the first:
// the board, kept by the second, no longer delivers into the first.
TEST_F(VekProcessTest, AccessorThatGoesGetsNoMoreDataFromTheBoardThatStays) {
  std::jthread sender([&](std::stop_token stop) {
    const auto packet = BoardSim::Packet({BoardSim::PdoMessage(0, 5, 1, 0, 1)});
    while (!stop.stop_requested() && sim_.SendProcess(packet)) {
    }
  });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return drive_->rx_count.Load() > 100; }));
  manager_.DeleteAccessors();
  sender.request_stop();
  sender.join();
  EXPECT_EQ(FindBoard(&manager_, 2), nullptr);
}

TEST_F(VekProcessTest, ProcessDataReachesTheAccessorAndCountsOnce) {
  SendAndSettle(BoardSim::Packet({BoardSim::PdoMessage(0, 5, 2, 0, 0x1122334455667788ull, true, 99),
                                  BoardSim::PdoMessage(0, 9, 1, 0, 1),     // nobody there
                                  BoardSim::PdoMessage(0, 5, 9, 0, 1)}));  // no such PDO
  EXPECT_EQ(drive_->rx_count.Load(), 2u);
  EXPECT_EQ(manager_.RxPdoTotal(), 2u);
  drive_->Latch();
  EXPECT_EQ(board_->stats.most_pdo_messages.load(), 3);
  EXPECT_EQ(manager_.FirstError().code, 0);
}

TEST_F(VekProcessTest, HostilePacketsAreBoundedAndTheStreamStaysInStep) {
  std::vector<std::uint8_t> zero_len = BoardSim::Packet({{97, 0, 0, 0}});
  std::vector<std::uint8_t> overrun = BoardSim::Packet({{97, 200, 0, 0, 5, 1, 0, 0}});
  std::vector<std::uint8_t> short_known = BoardSim::Packet({{91, 4, 0, 0}, {95, 3, 1}});
  std::vector<std::uint8_t> unknown = BoardSim::Packet({{42, 6, 1, 2, 3, 4}});
  std::vector<std::uint8_t> huge(2 + 65535, 0);
  huge[0] = 0xFF;
  huge[1] = 0xFF;
  for (const auto& p : {zero_len, overrun, short_known, unknown, huge}) SendAndSettle(p);
  EXPECT_EQ(manager_.FirstError().code, 0);
}

TEST_F(VekProcessTest, BoardEventsRaiseTheirErrors) {
  struct Case {
    std::vector<std::uint8_t> message;
    int code, sub, node;
  };
  const Case cases[] = {
      {BoardSim::Heartbeat(false, 4 * 40, 17), 0, 0, 0},
      {BoardSim::BridgeState(0, 0x00070000, 0x8000), 0, 0, 0},
      {BoardSim::BridgeState(0, 0x00080000, 0x8000), 454, 2, 0},
      {BoardSim::BridgeState(0, 0x00080000, 0), 453, 2, 0},
  };
  for (const Case& c : cases) {
    manager_.ClearFirstError();
    SendAndSettle(BoardSim::Packet({c.message}));
    const auto e = manager_.FirstError();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.sub, c.sub);
    EXPECT_EQ(e.node, c.node);
  }
  EXPECT_EQ(board_->stats.temperature.load(), 40u);
  EXPECT_EQ(board_->stats.reset_counter.load(), 17u);
  // With an error recorded, a failure heartbeat neither raises nor replaces it.
  manager_.ClearFirstError();
  manager_.RaiseError(0, 453, 2, 0, 0, nullptr);
  SendAndSettle(BoardSim::Packet({BoardSim::Heartbeat(true, 0, 0)}));
  EXPECT_EQ(manager_.FirstError().code, 453);
}

TEST_F(VekProcessTest, BoardFailuresEndTheConnection) {
  struct Case {
    std::vector<std::uint8_t> message;
    int node;
  };
  for (const Case& c :
       {Case{BoardSim::Heartbeat(true, 0, 0), 91}, Case{BoardSim::BridgeState(1, 0, 0), 95}}) {
    FieldBusManager fresh;  // 427 stays recorded: one manager per case
    VEK204Board board(&fresh, "VEK204[2]", 2, {.no_watchdog = true});
    board.HandlePacket(std::span(c.message), false, 0);
    EXPECT_EQ(fresh.FirstError().code, 427);
    EXPECT_EQ(fresh.FirstError().sub, 2);
    EXPECT_EQ(fresh.FirstError().node, c.node);
    // The registered text says what was lost; a copy of it as the extra text showed it twice.
    EXPECT_STREQ(fresh.FirstError().text, "");
  }
}

TEST_F(VekProcessTest, BoardClosingTheProcessChannelIsALostConnection) {
  sim_.DropConnections();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return manager_.FirstError().code == 427; }));
  EXPECT_EQ(manager_.FirstError().node, 102);
}

TEST_F(VekProcessTest, OwnStopRaisesNothing) {
  board_->StopThreads();
  EXPECT_EQ(manager_.FirstError().code, 0);
}

TEST_F(VekProcessTest, ChangedTransmitPdosTravelAsRecordsOnePerChange) {
  drive_->SetOperational(true);
  drive_->Tx(0).own_value = 0x0102030405060708ull;
  drive_->SendPDOs();
  drive_->SendPDOs();  // the first call sends every PDO, the second only changes: none
  drive_->Tx(1).own_value = 9;
  drive_->SendPDOs();
  board_->FlushProcessData();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return sim_.Records().size() == 3; }));
  const auto r = sim_.Records();
  const vek_sim::Record first = {0x62, 0x0E, 0, 5, 1, 8, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(r[0], first);
  EXPECT_EQ(r[1][4], 2);
  EXPECT_EQ(r[1][8], 0);
  EXPECT_EQ(r[2][4], 2);
  EXPECT_EQ(r[2][8], 9);
  EXPECT_EQ(board_->stats.largest_flush.load(), 3);
  EXPECT_EQ(manager_.TxPdoTotal(), 3u);
}

// The callback thread reads what the socket holds at once: packets sharing one write, a packet
// split over writes and a length split from its body all arrive whole, each waking the loop.
TEST_F(VekProcessTest, PacketsAreFoundWhereverTheWritesCutTheStream) {
  std::vector<std::uint8_t> stream;
  for (std::uint64_t v = 1; v <= 40; ++v) {
    const auto p = BoardSim::Packet({BoardSim::PdoMessage(0, 5, 2, 0, v)});
    stream.insert(stream.end(), p.begin(), p.end());
  }
  const std::size_t cuts[] = {0, 1, 2, 19, 37, 300, 301, stream.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
    ASSERT_TRUE(sim_.SendProcess(
        std::vector<std::uint8_t>(stream.begin() + static_cast<long>(cuts[i]),
                                  stream.begin() + static_cast<long>(cuts[i + 1]))));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return drive_->rx_count.Load() == 40; }));
  EXPECT_EQ(platform::WaitAny({&manager_.CycleEvent()}, 0), 0);
  for (std::uint64_t v = 1; v <= 40; ++v) {  // queued in arrival order, one sample per cycle
    drive_->Latch();
    ASSERT_EQ(drive_->Rx(1).own_value, v);
  }
}

// A running bus hands its flushes over to be written off the loop. A writer 15 flushes behind
// leaves the records waiting in the buffer for a later flush; a record finding that buffer full
// updates the waiting record of its PDO, or is lost (and counted) when there is none. The rest
// arrive once each, in order, also through the sender thread, which writes everything handed
// over before it ends.
TEST_F(VekProcessTest, HandedOverFlushesArriveInOrderAndWaitWhileTheWriterIsBehind) {
  std::uint64_t next = 1;
  auto queue = [&](int n) {
    for (int i = 0; i < n; ++i) board_->QueueRecord(0, 5, 1, next++);
  };
  board_->AttachSender(true);  // this thread writes, when it likes
  for (int flush = 0; flush < 20; ++flush) {
    queue(10);
    board_->FlushProcessData();
    EXPECT_EQ(board_->TakeHandedOver(), flush < 15) << flush;
  }
  EXPECT_EQ(board_->stats.largest_flush.load(), 10);
  // 50 records wait; 206 more fill the buffer; the last 4 find it full and update the last
  // record of their PDO (values 407-410 end as 410 in place of 406); PDO 2 finds none.
  queue(210);
  board_->QueueRecord(0, 5, 2, 0xEE);
  board_->WriteHandedOver();
  EXPECT_FALSE(board_->HandedOverPending());
  board_->FlushProcessData();
  EXPECT_TRUE(board_->TakeHandedOver());
  board_->WriteHandedOver();
  EXPECT_EQ(board_->stats.largest_flush.load(), 256);
  EXPECT_EQ(board_->stats.records_not_sent.load(), 1u);
  board_->AttachSender(false);
  {
    ProcessSender sender({board_});
    for (int flush = 0; flush < 30; ++flush) {
      queue(3);
      board_->FlushProcessData();
      if (board_->TakeHandedOver()) sender.Wake();
    }
  }
  const std::size_t total = next - 1 - 4;
  ASSERT_EQ(total, 496u);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return sim_.Records().size() >= total; }))
      << sim_.Records().size();
  const auto records = sim_.Records();
  ASSERT_EQ(records.size(), total);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t want = i < 405 ? i + 1 : i == 405 ? 410 : i + 5;
    ASSERT_EQ(records[i][4], 1) << i;
    ASSERT_EQ(records[i][8], static_cast<std::uint8_t>(want)) << i;
  }
}

TEST_F(VekProcessTest, SdoAccessNeedsAnOperationalNodeAndRaisesOnFailure) {
  std::uint8_t buf[4] = {};
  EXPECT_EQ(drive_->ReadSDO(0x1000, 0, 4, buf, true), 0);
  EXPECT_EQ(manager_.FirstError().code, 426);
  manager_.ClearFirstError();
  drive_->SetOperational(true);
  sim_.SetObject(0, 5, 0x1000, 0, {0x92, 0x01, 0x02, 0x00});
  EXPECT_EQ(drive_->ReadSDO(0x1000, 0, 4, buf, true), 4);
  EXPECT_EQ(buf[0], 0x92);
  // Missing object: the board rejects the read; raise only when asked.
  EXPECT_EQ(drive_->ReadSDO(0x2000, 1, 4, buf, false), 0);
  EXPECT_EQ(manager_.FirstError().code, 0);
  EXPECT_EQ(drive_->ReadSDO(0x2000, 1, 4, buf, true), 0);
  EXPECT_EQ(manager_.FirstError().code, 413);
  EXPECT_EQ(manager_.FirstError().node, 5);
  const std::uint8_t v[2] = {1, 2};
  EXPECT_TRUE(drive_->SendSDO(0x6060, 0, 2, v));
  EXPECT_EQ(sim_.Object(0, 5, 0x6060, 0), (std::vector<std::uint8_t>{1, 2}));
}

TEST(VekWatchdog, SendsItsFrameAndALastOneOnStop) {
  BoardSim sim;
  auto& map = platform::AddressMap::Instance();
  map.Add({"2.1.1.6", kCommandPort}, {"127.0.0.1", sim.CommandPort()});
  map.Add({"2.1.1.6", kProcessPort}, {"127.0.0.1", sim.ProcessPort()});
  FieldBusManager manager;
  {
    VEK204Board board(&manager, "VEK204[6]", 6);
    ASSERT_EQ(board.Connect(), VEK204Board::kUserProgram);
    board.StartThreads();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !sim.RequestsOf(kEthWatchdog).empty(); }));
    board.StopThreads();
  }
  // The last frame was written before the stop returned; the simulator may still be reading it.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    const auto f = sim.RequestsOf(kEthWatchdog);
    return f.size() >= 2 && f.back()[8] == 0;
  }));
  const auto frames = sim.RequestsOf(kEthWatchdog);
  auto word = [](const vek_sim::Frame& f, int at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | f[at + 3] << 24;
  };
  EXPECT_EQ(word(frames.front(), 4), 1000);
  EXPECT_EQ(word(frames.front(), 8), 33);
  EXPECT_EQ(word(frames.front(), 12), 250);
  EXPECT_EQ(word(frames.back(), 4), 1000);
  EXPECT_EQ(word(frames.back(), 8), 0);
  EXPECT_EQ(word(frames.back(), 12), 0);
  EXPECT_EQ(manager.FirstError().code, 0);
  map.Clear();
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

std::vector<std::uint8_t> LineState(std::uint8_t general, std::uint32_t line0,
                                    std::uint32_t line1) {
  std::vector<std::uint8_t> m(40);
  m[0] = 94;
  m[1] = 40;
  m[8] = general;
  for (int i = 0; i < 4; ++i) {
    m[12 + i] = static_cast<std::uint8_t>(line0 >> (8 * i));
    m[20 + i] = static_cast<std::uint8_t>(line1 >> (8 * i));
  }
  return m;
}

TEST_F(VekProcessTest, WatchedPdoLogsTheTimeBetweenSamplesInRange) {
  auto& w = drive_->rx_watch[0];
  w.shift = 8;
  w.mask = 0xFF;
  w.low = 1;
  w.high = 10;
  w.min_delta_us = 1000;
  w.enabled = 1;
  auto lines = [&](std::uint64_t from) {
    int n = 0;
    for (std::uint64_t i = from; i < GetLog()->Produced(); ++i) {
      LogEntry e{};
      if (GetLog()->ReadEntry(i, e) && std::string(e.text).rfind("++++", 0) == 0) ++n;
    }
    return n;
  };
  const std::uint64_t from = GetLog()->Produced();
  auto sample = [&](std::uint64_t value, std::int64_t at_ms) {
    const auto m = BoardSim::PdoMessage(0, 5, 1, 0, value);
    board_->HandlePacket(std::span(m), false, at_ms * 1'000'000);
  };
  sample(0x0500, 1000);          // starts the watch
  sample(0x0500, 1500);          // 500 ms: logged
  sample(0x0A00, 1700);          // field 10 is out of range: nothing, the watch time stays
  sample(0x0200, 1500'000);      // more than a second later: not logged
  sample(0x0200, 1500'000 + 0);  // 0 us: below the minimum delta
  EXPECT_EQ(lines(from), 1);
}

TEST_F(VekProcessTest, EmergencyIsStoredAtItsAccessor) {
  std::vector<std::uint8_t> m(18);
  m[0] = 96;
  m[1] = 18;
  m[3] = 0;
  m[4] = 5;
  m[10] = 0x10;
  m[11] = 0x23;
  m[12] = 0x04;
  for (int i = 0; i < 5; ++i) m[13 + i] = static_cast<std::uint8_t>(i + 1);
  SendAndSettle(BoardSim::Packet({m}));
  const EmergencyMessage e = drive_->LastEmergency();
  EXPECT_EQ(e.code, 0x2310);
  EXPECT_EQ(e.error_register, 4);
  EXPECT_EQ(e.data[4], 5);
}

TEST_F(VekProcessTest, LineStateAsksForDetailsAndRaisesTheNodeError) {
  struct Case {
    std::uint32_t level, node_flags;
    int code;
  };
  // Non-fatal ones first: 419 stays recorded.
  const Case cases[] = {{1002, 0x200, 446}, {1002, 0, 447}, {1000, 0x40, 0}, {1002, 0x40, 419}};
  for (const Case& c : cases) {
    manager_.ClearFirstError();
    sim_.SetLineFault({.level = c.level, .node_flags = c.node_flags, .node = 5});
    const auto asked = sim_.RequestsOf(kGetErrorDetails).size();
    SendAndSettle(BoardSim::Packet({LineState(0, 0x20, 0)}));
    ASSERT_EQ(sim_.RequestsOf(kGetErrorDetails).size(), asked + 1);
    EXPECT_EQ(sim_.RequestsOf(kGetErrorDetails).back()[4], 0);
    const auto e = manager_.FirstError();
    EXPECT_EQ(e.code, c.code) << c.level << " " << c.node_flags;
    if (c.code == 0) continue;
    EXPECT_EQ(e.sub, 2);
    EXPECT_EQ(e.node, 0);
    EXPECT_EQ(e.extra, 5);
    EXPECT_STREQ(e.text, " (Drive)");
  }
  // A plain state change asks nothing.
  const auto asked = sim_.RequestsOf(kGetErrorDetails).size();
  SendAndSettle(BoardSim::Packet({LineState(0, 0, 0)}));
  EXPECT_EQ(sim_.RequestsOf(kGetErrorDetails).size(), asked);
}

}  // namespace
}  // namespace vek

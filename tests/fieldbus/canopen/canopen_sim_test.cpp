/*
 * Checks a simulated CANopen network at three levels: the text parser for object tables, a lone
 * node fed raw CAN frames, and nodes talking to the real master layer through a virtual board. The
 * master's callbacks drain its queues into one process-wide record, guarded by a mutex, and the
 * tests wait on that record for events, emergencies and PDOs. The fixture clears the record and
 * names a bus for each test; a test then opens the board and puts its nodes on that bus.
 * Time-dependent behaviour runs on a fake clock that the test advances in steps.
 */
#include "canopen_sim/sim_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/wait_until.h"

namespace canopen_sim {
namespace {

namespace co = platform::canopen;

TEST(ObjectTableTest, ParsesLinesAndNamesTheBadOne) {
  std::string error;
  const auto table = ParseObjectTable(
      "# drive objects\n"
      "0x6041, 0, u16, ro, 0x0237, Statusword\n"
      "\n"
      "0x6083,  0, u32, rw, 10000\r\n"
      "0x2001, 3, i16, rw, -2\n"
      "0x1008, 0, str, ro, VEK224 board\n",
      &error);
  ASSERT_TRUE(table) << error;
  // Six lines go in; the comment and the blank line yield no entry. The CR LF ending and the
  // doubled space in the 6083h line must not disturb its value.
  ASSERT_EQ(table->size(), 4u);
  EXPECT_EQ((*table)[0].index, 0x6041);
  EXPECT_EQ((*table)[0].size, 2);
  EXPECT_EQ((*table)[0].access, Access::ReadOnly);
  EXPECT_EQ((*table)[0].name, "Statusword");
  EXPECT_EQ((*table)[1].value, 10000u);
  // The cast keeps the low 16 bits, where -2 is FFFEh, so the check does not depend on how the
  // wider value field fills its upper bits.
  EXPECT_EQ(static_cast<std::uint16_t>((*table)[2].value), 0xFFFE);
  EXPECT_EQ((*table)[3].text, "VEK224 board");

  // Each entry breaks one rule in an otherwise valid line: 300 does not fit an 8-bit sub-index,
  // 16041h does not fit a 16-bit index, and the text is 65 characters, one over the limit.
  const struct { const char* line; const char* why; } bad[] = {
      {"0x6041, 0, u16, ro", "line 1: expected index, sub-index, type, access, value"},
      {"0x6041, 300, u16, ro, 1", "line 1: bad sub-index"},
      {"0x16041, 0, u16, ro, 1", "line 1: bad index"},
      {"0x6041, 0, f32, ro, 1", "line 1: unknown type"},
      {"0x6041, 0, u16, rx, 1", "line 1: unknown access"},
      {"0x6041, 0, u16, ro, 12z", "line 1: bad value"},
      {"0x1008, 0, str, ro, 01234567890123456789012345678901234567890123456789012345678901234",
       "line 1: text longer than 64 bytes"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(ParseObjectTable(c.line, &error));
    EXPECT_EQ(error, c.why);
  }
}

// Node events and PDOs the master layer's callbacks drained.
struct Seen {
  // Guards the three lists, which the callbacks append to while the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  // Type, state and node, in that order.
  std::vector<std::array<std::uint8_t, 3>> events;
  std::vector<std::pair<int, std::uint16_t>> emergencies;
  // The key is node * 100 + PDO number, so PDO 2 of node 7 is 702; the value is the eight data
  // bytes as one number.
  std::vector<std::pair<int, std::uint64_t>> pdos;
  // The predicate runs with mu held: it may read the lists but must not lock mu again. The result
  // is false if it still fails after five seconds.
  template <typename P>
  bool WaitUntil(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), pred);
  }
};
// The callbacks are plain functions that receive just a board number, so they reach the record
// through this static object.
Seen& S() {
  static Seen s;
  return s;
}
// Takes PDOs until the queue reports something other than kOk, so several that arrived before one
// callback are all recorded. The lock is taken per entry, which lets a waiting test look in
// between.
void OnPdos(std::uint16_t board) {
  std::uint8_t node, pdo, length, data[8];
  while (co::TakePdo(board, &node, &pdo, &length, data, nullptr) == co::kOk) {
    std::uint64_t v = 0;
    // On a little-endian host the first data byte becomes the lowest byte of the number; the
    // expected values in the tests rely on this.
    std::memcpy(&v, data, 8);
    std::lock_guard lock(S().mu);
    S().pdos.push_back({node * 100 + pdo, v});
    S().cv.notify_all();
  }
}
void OnEmergencies(std::uint16_t board) {
  std::uint8_t node, reg, data[5];
  std::uint16_t code;
  while (co::TakeEmergency(board, &node, &code, &reg, data) == co::kOk) {
    std::lock_guard lock(S().mu);
    S().emergencies.push_back({node, code});
    S().cv.notify_all();
  }
}
void OnEvents(std::uint16_t board) {
  std::uint8_t type, state, node, extra;
  while (co::TakeEvent(board, &type, &state, &node, &extra) == co::kOk) {
    std::lock_guard lock(S().mu);
    S().events.push_back({type, state, node});
    S().cv.notify_all();
  }
}
// Empties the SYNC queue and records nothing, as no test looks at SYNCs.
void OnSync(std::uint16_t board) {
  while (co::TakeSync(board, nullptr) == co::kOk) {
  }
}

// A receive PDO moved by SDO takes frames of its new identifier from the next frame of the same
// batch on (the node's acceptance filter follows it), and a mapping shorter than its object
// replaces only the object's first bytes.
TEST(SimNodeTest, ReceivePdoFollowsItsIdentifierAndMapping) {
  platform::CanBus bus;
  SimNode node(bus, 5);
  node.PowerOn();
  auto master = bus.Attach("master", nullptr);
  const auto frame = [](std::uint16_t id, std::initializer_list<std::uint8_t> bytes) {
    platform::CanFrame f;
    f.id = id;
    f.dlc = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data.begin());
    return f;
  };
  // Builds an expedited SDO download to node 5 (600h + 5). Bits 2 and 3 of the command byte give
  // the number of unused data bytes: size 4 yields 23h, size 1 yields 23h | 3 << 2 = 2Fh. Index
  // and value go low byte first.
  const auto write = [&](std::uint16_t index, std::uint8_t sub, std::uint32_t v, int size) {
    return frame(0x605, {static_cast<std::uint8_t>(0x23 | (4 - size) << 2),
                         static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                         sub, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
  };
  const std::vector<platform::CanFrame> moved = {
      frame(0x000, {0x01, 5}),                 // operational
      write(0x1400, 1, 0x245, 4),              // receive PDO 1 moves from 205h to 245h
      frame(0x205, {1, 1, 1, 1, 1, 1, 1, 1}),  // its old identifier: not taken
      frame(0x245, {2, 2, 2, 2, 2, 2, 2, 2}),  // the new one
  };
  ASSERT_EQ(master->SendBatch(moved), moved.size());
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(node.ReadValue(0x2000, 0), 0x0202020202020202u);

  // The mapping count in sub-index 0 is set to 0 before the entry changes and to 1 afterwards, the
  // order CANopen prescribes for remapping. The entry 20000020h reads as index 2000h, sub-index 0,
  // 20h bits.
  const std::vector<platform::CanFrame> shorter = {
      write(0x1600, 0, 0, 1),
      write(0x1600, 1, 0x20000020, 4),  // 32 bits of 2000h
      write(0x1600, 0, 1, 1),
      frame(0x245, {9, 9, 9, 9, 8, 8, 8, 8}),
  };
  ASSERT_EQ(master->SendBatch(shorter), shorter.size());
  ASSERT_TRUE(bus.Flush());
  // The four 9s replace the low half, the upper half keeps the 2s of the first batch, and the 8s
  // lie beyond the mapping and are dropped.
  EXPECT_EQ(node.ReadValue(0x2000, 0), 0x0202020209090909u);
}

class SimWithMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so that tests in one process do not meet on the same bus.
    bus_name_ = std::string("sim-test-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Has to precede OpenBoard, which is why it is done here and not in Open().
    co::SetVirtualBoard({bus_name_, true, 0});
    std::lock_guard lock(S().mu);
    S().events.clear();
    S().emergencies.clear();
    S().pdos.clear();
  }
  void TearDown() override {
    // Zero means that no board was opened or that the test has closed it itself.
    if (board_ != 0) co::CloseBoard(board_);
    platform::SetClock(nullptr);
    co::SetVirtualBoard({});
  }
  void Open(std::uint16_t heartbeat_ms = 0) {
    ASSERT_EQ(co::OpenBoard(&board_), co::kOk);
    // 127 is the master's own node number; the heartbeat test's consumer entry names it.
    ASSERT_EQ(co::InitCan(board_, 0, 2, 127, heartbeat_ms), co::kOk);
    ASSERT_EQ(co::SetSdoTimeout(board_, 100), co::kOk);
    ASSERT_EQ(co::RegisterCallbacks(board_, OnPdos, OnEmergencies, OnEvents, OnSync), co::kOk);
  }
  platform::CanBus& Bus() { return platform::CanBusNamed(bus_name_); }
  // Searches everything recorded since the last clear, so an event that came before the call
  // counts too. To wait for a fresh one, clear the list first.
  bool SawEvent(std::array<std::uint8_t, 3> e) {
    return S().WaitUntil([&] { return std::find(S().events.begin(), S().events.end(), e) != S().events.end(); });
  }
  std::int16_t Read(int node, std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t>& out,
                    std::uint32_t* abort_code) {
    std::uint8_t buf[64];
    // Goes in as the room in buf and comes back as the number of bytes read.
    std::uint16_t len = sizeof buf;
    const std::int16_t r = co::ReadSdo(board_, static_cast<std::uint8_t>(node), 1, 0, index, sub, &len, buf, abort_code);
    out.assign(buf, buf + len);
    return r;
  }

  // Process-wide: the logger's writer thread reads whichever clock is installed.
  platform::FakeClock& clock_ = automation_test::TestClock();
  std::string bus_name_;
  std::uint16_t board_ = 0;
};

TEST_F(SimWithMasterTest, DictionaryBySdoWithTheNodesAborts) {
  Open();
  SimNetwork net(Bus());
  net.AddNode(3, {{0x6041, 0, 2, Access::ReadOnly, 0x0237, "", "Statusword"},
                  {0x2100, 0, 4, Access::WriteOnly, 0, "", "Command"}},
              "VEK224 test node");
  ASSERT_EQ(co::ActivateNode(board_, 3), co::kOk);

  std::vector<std::uint8_t> got;
  std::uint32_t abort_code = 0;
  ASSERT_EQ(Read(3, 0x1008, 0, got, &abort_code), co::kOk);
  EXPECT_EQ(std::string(got.begin(), got.end()), "VEK224 test node");
  ASSERT_EQ(Read(3, 0x6041, 0, got, &abort_code), co::kOk);
  // SDO data travels low byte first, so 0237h arrives as 37h, 02h.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x37, 0x02}));

  const std::uint16_t heartbeat = 250;
  ASSERT_EQ(co::WriteSdo(board_, 3, 1, 0, 0x1017, 0, 2, &heartbeat, &abort_code), co::kOk);
  // Read from the node directly, past the master, to show that the write reached the object.
  EXPECT_EQ(net.Node(3)->ReadValue(0x1017, 0), 250u);

  const std::uint32_t four = 4;
  const struct { const char* what; bool write; std::uint16_t index; std::uint8_t sub; std::uint16_t len; std::uint32_t abort; } cases[] = {
      {"read of a missing object", false, 0x6064, 0, 4, co::kAbortNoObject},
      {"read of a missing sub-index", false, 0x1018, 9, 4, co::kAbortNoSubIndex},
      {"read of a write-only object", false, 0x2100, 0, 4, co::kAbortWriteOnly},
      {"write of a read-only object", true, 0x6041, 0, 2, co::kAbortReadOnly},
      {"write of four bytes to two", true, 0x1017, 0, 4, co::kAbortLengthTooHigh},
      {"write of two bytes to four", true, 0x1016, 1, 2, co::kAbortLengthTooLow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that a code left by the previous case cannot satisfy this one.
    abort_code = 0;
    const std::int16_t r = c.write ? co::WriteSdo(board_, 3, 1, 0, c.index, c.sub, c.len, &four, &abort_code)
                                   : Read(3, c.index, c.sub, got, &abort_code);
    EXPECT_EQ(r, co::kSdoAborted);
    EXPECT_EQ(abort_code, c.abort);
  }
}

TEST_F(SimWithMasterTest, EchoedPdosAndTheNodesStates) {
  Open();
  SimNetwork net(Bus());
  SimNode& node = net.AddNode(7);
  for (std::uint16_t k = 1; k <= 4; ++k) {
    // For node 7 this gives 187h, 287h, 387h and 487h for what the node sends; the next call gives
    // 207h to 507h for what it receives.
    ASSERT_EQ(co::DefinePdo(board_, 7, k, 0, 1, 8, static_cast<std::uint16_t>(0x080 + 0x100 * k + 7)), co::kOk);
    ASSERT_EQ(co::DefinePdo(board_, 7, k, 1, 1, 8, static_cast<std::uint16_t>(0x100 + 0x100 * k + 7)), co::kOk);
    ASSERT_EQ(co::EnableRxPdo(board_, 7, k), co::kOk);
  }
  ASSERT_EQ(co::ResetNode(board_, 7), co::kOk);
  ASSERT_TRUE(SawEvent({co::kEventNodeState, co::kStateBootUp, 7}));
  EXPECT_EQ(node.State(), co::NmtState::PreOperational);

  // Not operational yet: the node takes no PDO.
  const std::uint8_t early[8] = {0xEE};
  ASSERT_EQ(co::WritePdo(board_, 7, 2, early), co::kOk);
  ASSERT_TRUE(Bus().Flush());
  // Receive PDO 2 lands in 2001h, so a zero there shows that the frame was ignored.
  EXPECT_EQ(node.ReadValue(0x2001, 0), 0u);

  // Set before the start so that transmit PDO 4, which carries 2003h, has a recognisable value:
  // entry 704 below.
  node.WriteValue(0x2003, 0, 0x4444);
  // Node number 0 addresses every node on the network.
  ASSERT_EQ(co::StartNode(board_, 0), co::kOk);
  // Entering operational, the node publishes all four transmit PDOs.
  ASSERT_TRUE(S().WaitUntil([] { return S().pdos.size() >= 4; }));
  {
    std::lock_guard lock(S().mu);
    EXPECT_EQ(S().pdos[3], std::make_pair(704, std::uint64_t{0x4444}));
    // Without this the next wait would be met by the PDOs of the start rather than by the echo.
    S().pdos.clear();
  }
  const std::uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(co::WritePdo(board_, 7, 2, value), co::kOk);
  ASSERT_TRUE(S().WaitUntil([] { return !S().pdos.empty(); }));
  {
    std::lock_guard lock(S().mu);
    // The node returns receive PDO 2 as its transmit PDO 2; bytes 1 to 8 read low byte first give
    // 0807060504030201h.
    EXPECT_EQ(S().pdos[0], std::make_pair(702, std::uint64_t{0x0807060504030201}));
  }

  // A receive PDO shorter than its mapping is an emergency 8210h.
  platform::CanFrame short_pdo;
  short_pdo.id = 0x300 + 7;
  short_pdo.dlc = 3;
  ASSERT_EQ(co::StopNode(board_, 7), co::kOk);
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(node.State(), co::NmtState::Stopped);
  ASSERT_EQ(co::StartNode(board_, 7), co::kOk);
  // WritePdo takes no length, so the three-byte frame has to be sent past the master by a
  // participant of its own.
  auto sender = Bus().Attach("other", nullptr);
  sender->Send(short_pdo);
  ASSERT_TRUE(S().WaitUntil([] { return !S().emergencies.empty(); }));
  std::lock_guard lock(S().mu);
  EXPECT_EQ(S().emergencies[0], std::make_pair(7, std::uint16_t{co::kEmcyPdoLength}));
  EXPECT_EQ(node.RpdoLengthErrors(), 1);
}

TEST_F(SimWithMasterTest, HeartbeatsBothWays) {
  // Installed before the board opens, so that the master's heartbeat timing and start_ms use the
  // fake time from the beginning.
  platform::SetClock(&clock_);
  Open(500);
  const std::int64_t start_ms = platform::MonotonicMs();
  SimNetwork net(Bus());
  SimNode& node = net.AddNode(9);
  ASSERT_EQ(co::AddNode(board_, 9, 1, 1000, 0), co::kOk);
  ASSERT_EQ(co::ActivateNode(board_, 9), co::kOk);
  const std::uint16_t producer = 500;
  const std::uint32_t consumer = 0x007F03E8;  // node 127, 1000 ms
  ASSERT_EQ(co::WriteSdo(board_, 9, 1, 0, 0x1017, 0, 2, &producer, nullptr), co::kOk);
  ASSERT_EQ(co::WriteSdo(board_, 9, 1, 0, 0x1016, 1, 4, &consumer, nullptr), co::kOk);
  // One step of 100 ms: the master's heartbeat falls due every 500 ms; wait until its timer
  // thread has sent it before the node looks at the time.
  const auto step = [&] {
    clock_.AdvanceMs(100);
    // One heartbeat at the start plus one per full 500 ms: 1 is due after 400 ms, 2 after 500 ms.
    const std::uint64_t due = 1 + static_cast<std::uint64_t>(platform::MonotonicMs() - start_ms) / 500;
    EXPECT_TRUE(testing_support::WaitUntil([&] { return co::Stats(board_).heartbeats_sent >= due; }));
    net.Tick();
    return Bus().Flush();
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(step());  // 2 s of heartbeats each way
  {
    std::lock_guard lock(S().mu);
    for (const auto& e : S().events) EXPECT_NE(e[1], co::kStateHeartbeatFailure);
  }
  EXPECT_EQ(node.ConsumerTimeouts(), 0);

  node.StopHeartbeat(true);
  // 1200 ms without the node's heartbeat exceeds the 1000 ms limit. The master's own heartbeats
  // continue, so the node's time-out count stays 0.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(step());
  EXPECT_TRUE(SawEvent({co::kEventNodeState, co::kStateHeartbeatFailure, 9}));
  EXPECT_EQ(node.ConsumerTimeouts(), 0);

  // The master goes away: the node misses its heartbeat and says so by an emergency.
  ASSERT_EQ(co::CloseBoard(board_), co::kOk);
  board_ = 0;
  // Not step(), which would wait for heartbeats that a closed board no longer sends. The 1200 ms
  // pass the node's 1000 ms limit, and the lasting silence counts as one time-out, not one per
  // tick.
  for (int i = 0; i < 12; ++i) {
    clock_.AdvanceMs(100);
    net.Tick();
  }
  EXPECT_EQ(node.ConsumerTimeouts(), 1);
}

TEST_F(SimWithMasterTest, InjectedSdoFaults) {
  Open();
  SimNetwork net(Bus());
  SimNode& node = net.AddNode(4, {}, "A device name long enough for segments");
  std::vector<std::uint8_t> got;
  std::uint32_t abort_code = 0;

  // The chosen code has to reach the caller unchanged.
  node.AbortSdo(0x1018, 1, 0x08000022);
  EXPECT_EQ(Read(4, 0x1018, 1, got, &abort_code), co::kSdoAborted);
  EXPECT_EQ(abort_code, 0x08000022u);

  node.AnswerWrongIndex(true);
  EXPECT_EQ(Read(4, 0x1018, 2, got, &abort_code), co::kSdoProtocol);
  node.AnswerWrongIndex(false);

  // The 38-byte name needs six segments of up to seven bytes, so stopping after two leaves the
  // client waiting until its time-out. -1 lifts the cut again.
  node.CutSegmentedAfter(2);
  EXPECT_EQ(Read(4, 0x1008, 0, got, &abort_code), co::kSdoTimeout);
  EXPECT_EQ(abort_code, co::kAbortTimeout);
  node.CutSegmentedAfter(-1);
  // The node took the client's abort: the next transfer starts clean.
  ASSERT_EQ(Read(4, 0x1008, 0, got, &abort_code), co::kOk);
  EXPECT_EQ(std::string(got.begin(), got.end()), "A device name long enough for segments");

  node.SetSilent(true);
  EXPECT_EQ(co::ActivateNode(board_, 4), co::kNodeNotFound);
}

TEST_F(SimWithMasterTest, ResetNodeWithoutBootUpAndEmergencyFlood) {
  Open();
  SimNetwork net(Bus());
  SimNode& node = net.AddNode(12);
  // Waited for before the list is cleared; otherwise the power-on boot-up could arrive late and be
  // taken for one caused by the reset.
  ASSERT_TRUE(SawEvent({co::kEventNodeState, co::kStateBootUp, 12}));  // powered on
  {
    std::lock_guard lock(S().mu);
    S().events.clear();
  }
  node.SuppressBootUp(true);
  ASSERT_EQ(co::ResetNode(board_, 12), co::kOk);
  ASSERT_TRUE(Bus().Flush());
  {
    std::lock_guard lock(S().mu);
    EXPECT_TRUE(S().events.empty());
  }
  node.FloodEmergencies(300, 0x5000, 100);
  for (int i = 0; i < 3; ++i) net.Tick();
  // Reaching the full 300 shows that a burst is drained without losing entries.
  ASSERT_TRUE(S().WaitUntil([] { return S().emergencies.size() >= 300; }));
}

#ifdef CANOPEN_SIM_PROGRAM
TEST_F(SimWithMasterTest, ProgramServesNodesToAnotherProcess) {
  // A free UDP port for the simulator program.
  std::uint16_t port = 0;
  {
    // Binding to port 0 lets the system pick a free port. The block closes the probe, so the port
    // is free again when the program starts.
    platform::Socket probe;
    ASSERT_EQ(probe.Open(platform::SocketKind::Udp), 0);
    ASSERT_EQ(probe.Bind({platform::kLoopbackAddress, 0}), 0);
    port = probe.LocalAddress()->port;
  }
  platform::Process sim;
  ASSERT_TRUE(sim.Start({CANOPEN_SIM_PROGRAM, "--port", std::to_string(port), "20-21"}));
  // Ends the program even when a failed ASSERT leaves the test early.
  struct EndsWithTheTest {
    platform::Process& process;
    ~EndsWithTheTest() {
      process.Kill();
      process.Wait(5000);
    }
  } ends{sim};
  // Replaces the setting from SetUp, adding the port, and so must come before Open().
  co::SetVirtualBoard({bus_name_, true, port});
  Open();
  std::int16_t found = co::kNodeNotFound;
  // The program may still be starting, so the node is looked for repeatedly, up to 50 times.
  for (int attempt = 0; attempt < 50 && found != co::kOk; ++attempt) found = co::ActivateNode(board_, 21);
  ASSERT_EQ(found, co::kOk);
  std::vector<std::uint8_t> got;
  std::uint32_t abort_code = 0;
  ASSERT_EQ(Read(21, 0x1008, 0, got, &abort_code), co::kOk);
  EXPECT_EQ(std::string(got.begin(), got.end()), "SIMNODE");
  ASSERT_EQ(Read(20, 0x1018, 4, got, &abort_code), co::kOk);
  EXPECT_EQ(got[0], 20);
}
#endif

}  // namespace
}  // namespace canopen_sim

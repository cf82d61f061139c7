/*
 * Tests the CANopen master layer end to end over a virtual CAN bus. Each fixture test gets a bus
 * named after itself, attaches a scripted node to it, opens a board on it and then checks return
 * codes, the frames the node heard and the data the layer's callbacks drained. The callbacks
 * receive nothing but a board handle, so they pass their results to the test thread through one
 * process-wide record, which SetUp clears. Tests that depend on time install a fake clock before
 * opening the board, and TearDown closes the board before removing that clock. Waits in the
 * helpers are bounded in real time, so a missing frame fails the test instead of hanging it.
 */
#include "platform/canopen/master.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/can_bus.h"
#include "platform/canopen/cia301.h"
#include "platform/canopen/cop_v4.h"
#include "platform/canopen/cop_v5.h"
#include "platform/canopen/cop_v6.h"
#include "platform/clock.h"
#include "support/wait_until.h"

namespace platform::canopen {
namespace {

// Must differ from 6, which the activation test uses literally as a second node, and from 127, the
// node number the fixture gives the master.
constexpr int kNode = 5;

// The length is taken from the number of bytes listed, so an empty list gives a frame of length 0,
// which the heartbeat test uses as a malformed frame. The list must fit the frame's data array,
// because the copy does not check it.
CanFrame Frame(std::uint16_t id, std::initializer_list<std::uint8_t> bytes) {
  CanFrame f;
  f.id = id;
  f.dlc = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), f.data.begin());
  return f;
}

// A node scripted by the test: every frame it hears is recorded and may be answered.
class ScriptedNode {
 public:
  using Script = std::function<std::vector<CanFrame>(const CanFrame&)>;
  // A null script is allowed and makes the node a pure listener that records frames and answers
  // nothing.
  ScriptedNode(CanBus& bus, Script script) : script_(std::move(script)) {
    port_ = bus.Attach("node", [this](const CanFrame& f) { OnFrame(f); });
  }
  void Send(const CanFrame& f) { port_->Send(f); }
  // Returns a copy, so the caller can go through it while the bus keeps adding frames.
  std::vector<CanFrame> Heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  // Frames heard with this identifier.
  std::vector<CanFrame> Heard(std::uint16_t id) {
    std::vector<CanFrame> out;
    // Filters the copy made by the other overload. Taking mu_ here as well would deadlock, since
    // that overload locks it and the mutex is not recursive.
    for (const auto& f : Heard())
      if (f.id == id) out.push_back(f);
    return out;
  }
  // Counts every matching frame since the node was attached, not only those that arrive after the
  // call, so a caller must include earlier traffic in n. Gives up after five seconds of real time,
  // even under a fake clock.
  bool WaitHeard(std::uint16_t id, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::count_if(heard_.begin(), heard_.end(), [&](const CanFrame& f) { return f.id == id; }) >=
             static_cast<long>(n);
    });
  }

 private:
  void OnFrame(const CanFrame& f) {
    std::vector<CanFrame> answers;
    {
      // The script runs with mu_ held, so calls to it are serialised and it may keep plain state
      // such as a toggle. For the same reason it must not call Heard or WaitHeard on its own node.
      std::lock_guard lock(mu_);
      heard_.push_back(f);
      if (script_) answers = script_(f);
    }
    cv_.notify_all();
    // Sent after mu_ is released: if a send led back into OnFrame on this thread, a held mutex
    // would block it for good.
    for (const auto& a : answers) port_->Send(a);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<CanFrame> heard_;
  // Declared last so that it is destroyed first, while the mutex, script and record that the
  // receive callback uses still exist.
  std::unique_ptr<CanPort> port_;
};

// What the layer's callbacks drained, shared with the test thread.
struct Drained {
  std::mutex mu;
  std::condition_variable cv;
  // Each entry is type, state, node, extra, in the order TakeEvent fills them.
  std::vector<std::array<std::uint8_t, 4>> events;
  std::vector<std::pair<int, std::uint16_t>> emergencies;
  // The key is node * 100 + PDO number, so PDO 2 of node 5 is 502. The value is the eight data
  // bytes read as one integer.
  std::vector<std::pair<int, std::uint64_t>> pdos;
  std::vector<int> pdo_lengths;
  // One-shot request from a test: the next OnEvents call clears it and closes the board from
  // inside the callback.
  std::atomic<bool> close_from_event{false};
  std::atomic<bool> closed_from_event{false};
  template <typename P>
  bool WaitUntil(P pred) {
    // The predicate is evaluated with mu held, so it reads the vectors directly and must not lock
    // mu itself.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), pred);
  }
};
Drained& D() {
  static Drained d;
  return d;
}

void OnPdos(std::uint16_t board) {
  std::uint8_t node, pdo, length, data[8];
  // Drains until the queue reports something other than kOk, because one callback may stand for
  // several queued PDOs.
  while (TakePdo(board, &node, &pdo, &length, data, nullptr) == kOk) {
    std::uint64_t v = 0;
    // Copies all eight bytes whatever the length, in host byte order. On a little-endian host a
    // two-byte PDO 34 12 becomes 0x1234, provided the bytes past its length are zero.
    std::memcpy(&v, data, 8);
    std::lock_guard lock(D().mu);
    D().pdos.push_back({node * 100 + pdo, v});
    D().pdo_lengths.push_back(length);
    D().cv.notify_all();
  }
}
void OnEmergencies(std::uint16_t board) {
  std::uint8_t node, reg, data[5];
  std::uint16_t code;
  while (TakeEmergency(board, &node, &code, &reg, data) == kOk) {
    std::lock_guard lock(D().mu);
    D().emergencies.push_back({node, code});
    D().cv.notify_all();
  }
}
void OnEvents(std::uint16_t board) {
  std::uint8_t type, state, node, extra;
  while (TakeEvent(board, &type, &state, &node, &extra) == kOk) {
    std::lock_guard lock(D().mu);
    D().events.push_back({type, state, node, extra});
    D().cv.notify_all();
  }
  // Comes after the drain loop because the handle is no longer valid once the board is closed. The
  // exchange makes sure a second callback does not try to close again.
  if (D().close_from_event.exchange(false)) {
    D().closed_from_event = CloseBoard(board) == kOk;
    D().cv.notify_all();
  }
}
void OnSync(std::uint16_t board) {
  while (TakeSync(board, nullptr) == kOk) {
  }
}

// An SDO server answering from a small dictionary, expedited and segmented.
std::vector<CanFrame> SdoServer(std::map<std::uint32_t, std::vector<std::uint8_t>>& od,
                                const CanFrame& f, int node) {
  // One segmented upload spans several requests, so its data and position must outlive the call.
  // They are shared by every user of this function, which therefore supports one segmented upload
  // at a time.
  static std::vector<std::uint8_t> upload;
  static std::size_t upload_pos = 0;
  if (f.id != kCobSdoRequest + node) return {};
  CanFrame a;
  a.id = static_cast<std::uint16_t>(kCobSdoResponse + node);
  a.dlc = 8;
  // Echoes the index and sub-index, by which the client matches the answer to its request.
  std::copy(f.data.begin() + 1, f.data.begin() + 4, a.data.begin() + 1);
  // The key is the sub-index above the 16-bit index: object 0x607A sub 2 is 0x02607A, the form
  // used in the test's dictionary.
  const std::uint32_t key = LoadLe16(&f.data[1]) | std::uint32_t{f.data[3]} << 16;
  switch (f.data[0] & kSdoCsMask) {
    case kSdoCcsInitiateUpload: {
      auto it = od.find(key);
      if (it == od.end()) {
        a.data[0] = kSdoCsAbort;
        // The abort code 0x06020000, low byte first, which the client is expected to report as
        // kAbortNoObject.
        a.data[4] = 0x00; a.data[5] = 0x00; a.data[6] = 0x02; a.data[7] = 0x06;
        return {a};
      }
      if (it->second.size() <= 4) {
        // Expedited answer: bits 2 and 3 hold the number of unused data bytes. Two bytes give 0x43
        // | 2 << 2 = 0x4B, four give 0x43.
        a.data[0] = static_cast<std::uint8_t>(0x43 | (4 - it->second.size()) << 2);
        std::copy(it->second.begin(), it->second.end(), a.data.begin() + 4);
        return {a};
      }
      upload = it->second;
      upload_pos = 0;
      // Announces a segmented upload with its size. Only the lowest size byte is filled in, so an
      // entry must stay below 256 bytes.
      a.data[0] = 0x41;
      a.data[4] = static_cast<std::uint8_t>(upload.size());
      return {a};
    }
    case kSdoCcsUploadSegment: {
      const std::size_t n = std::min<std::size_t>(7, upload.size() - upload_pos);
      a.data.fill(0);
      // Echoes the request's toggle, then adds the count of unused bytes and the last-segment bit.
      // A 15-byte string goes out as 7, 7 and 1 bytes with command bytes 0x00, 0x10 and 0x0D, the
      // last being 6 << 1 | 1.
      a.data[0] = static_cast<std::uint8_t>((f.data[0] & kSdoToggle) | (7 - n) << 1 |
                                            (upload_pos + n == upload.size() ? 1 : 0));
      std::copy_n(upload.begin() + static_cast<long>(upload_pos), n, a.data.begin() + 1);
      upload_pos += n;
      return {a};
    }
    case kSdoCcsInitiateDownload: {
      // Only expedited values are stored. A segmented download is acknowledged without keeping its
      // data, so the test checks the request frames instead of the dictionary.
      if (f.data[0] & kSdoExpedited) {
        const std::size_t n = 4 - ((f.data[0] >> 2) & 3);
        od[key] = std::vector<std::uint8_t>(f.data.begin() + 4, f.data.begin() + 4 + static_cast<long>(n));
      }
      a.data[0] = kSdoScsInitiateDownload;
      return {a};
    }
    case kSdoCcsDownloadSegment: {
      // Segment answers carry no index, so the echo copied in above is cleared.
      a.data.fill(0);
      a.data[0] = static_cast<std::uint8_t>(kSdoScsDownloadSegment | (f.data[0] & kSdoToggle));
      return {a};
    }
  }
  return {};
}

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bus name per test keeps frames and nodes of one test away from the next.
    bus_name_ = std::string("master-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SetVirtualBoard({bus_name_, true, 0});
    {
      std::lock_guard lock(D().mu);
      D().events.clear();
      D().emergencies.clear();
      D().pdos.clear();
      D().pdo_lengths.clear();
    }
    D().close_from_event = false;
    D().closed_from_event = false;
  }
  void TearDown() override {
    if (board_ != 0) CloseBoard(board_);  // before the clock goes: the layer's threads read it
    SetClock(nullptr);
    SetVirtualBoard({});
  }
  // Called before Open, so the layer's threads start with this clock already in place. The fixture
  // owns the clock, which is why TearDown has to uninstall it.
  void UseFakeClock() { SetClock(&clock_); }
  CanBus& Bus() { return CanBusNamed(bus_name_); }
  // Brings a board to the state most tests start from. The 50 ms SDO time-out is short because,
  // under a fake clock that nobody moves, an unanswered transfer lasts until its real-time bound.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void Open(std::uint16_t heartbeat_ms = 0) {
    ASSERT_EQ(OpenBoard(&board_), kOk);
    ASSERT_NE(board_, 0);
    ASSERT_EQ(InitCan(board_, 0, 2, 127, heartbeat_ms), kOk);
    ASSERT_EQ(SetSdoTimeout(board_, 50), kOk);
    ASSERT_EQ(RegisterCallbacks(board_, OnPdos, OnEmergencies, OnEvents, OnSync), kOk);
  }
  bool WaitEvent(std::array<std::uint8_t, 4> e) {
    // Looks through everything recorded so far and removes nothing, so waiting twice for the same
    // event succeeds at once the second time.
    return D().WaitUntil([&] { return std::find(D().events.begin(), D().events.end(), e) != D().events.end(); });
  }

  FakeClock clock_;
  std::string bus_name_;
  // Zero means that no board is open. A test that closes the board itself and goes on sets this
  // back to 0, so that TearDown does not close a stale handle.
  std::uint16_t board_ = 0;
};

TEST_F(MasterTest, OneCardOpenAtATime) {
  std::uint16_t a = 0, b = 0;
  ASSERT_EQ(OpenBoard(&a), kOk);
  EXPECT_NE(a, 0);
  EXPECT_EQ(OpenBoard(&b), kBoardInUse);
  // a + 1 stands for a handle that was never given out; neither call may affect the open board,
  // which is still usable below.
  EXPECT_EQ(CloseBoard(a + 1), kBadBoard);
  EXPECT_EQ(InitCan(a + 1, 0, 2, 127, 0), kBadBoard);
  EXPECT_EQ(WritePdo(a, kNode, 1, std::array<std::uint8_t, 8>{}.data()), kNotInitialised);
  EXPECT_EQ(InitCan(a, 0, 5, 127, 0), kBadParameter);  // index 5 has no bit rate
  EXPECT_EQ(CloseBoard(a), kOk);
  SetVirtualBoard({bus_name_, false, 0});
  EXPECT_EQ(OpenBoard(&b), kInterfaceNotFound);
}

TEST_F(MasterTest, VersionShapesReachTheSameLayer) {
  const std::uint8_t zero[16] = {};
  std::uint8_t mask[16];
  std::memset(mask, 0xFF, sizeof mask);
  std::memset(mask, 0, 4);
  ASSERT_EQ(v5::OpenBoard(&board_, zero, mask, 0), kOk);
  EXPECT_EQ(v5::InitCan(board_, 0, 4, 127, 0, 0), kOk);
  EXPECT_EQ(v6::TakeSync(board_, nullptr), kNoMoreData);
  EXPECT_EQ(v5::TakeSync(board_), kNoMoreData);
  // Must come before the v4 open, since only one board can be open at a time.
  ASSERT_EQ(v5::CloseBoard(board_), kOk);
  const std::uint8_t card[4] = {0x00, 0x07, 0x02, 0x01};
  const std::uint32_t reserved = 0;
  ASSERT_EQ(v4::OpenBoard(&board_, card, &reserved), kOk);
  EXPECT_EQ(v4::InitCan(board_, 0, 2, 0, 0), kOk);
  std::uint8_t node, pdo, length, data[8], pending = 0xAA;
  EXPECT_EQ(v4::TakePdo(board_, &node, &pdo, &length, data), kNoMoreData);
  EXPECT_EQ(v6::TakePdo(board_, &node, &pdo, &length, data, &pending), kNoMoreData);
}

TEST_F(MasterTest, SdoExpeditedAndSegmentedBothWays) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> od = {
      {0x001000, {0x92, 0x01, 0x02, 0x00}},
      {0x001008, {'V', 'E', 'K', '2', '2', '4', '-', 'I', 'O', ' ', 'b', 'o', 'a', 'r', 'd'}},
      {0x02607A, {0x10, 0x27}}};
  ScriptedNode node(Bus(), [&](const CanFrame& f) { return SdoServer(od, f, kNode); });
  Open();

  std::uint8_t buf[32] = {};
  std::uint16_t len = sizeof buf;
  // Starts at a non-zero value so that the check below proves a successful read resets it.
  std::uint32_t abort_code = 1;
  ASSERT_EQ(ReadSdo(board_, kNode, 1, 0, 0x607A, 2, &len, buf, &abort_code), kOk);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(LoadLe16(buf), 10000);
  EXPECT_EQ(abort_code, 0u);

  // The length is in and out: buffer capacity before the call, bytes received after it. The
  // previous read left 2 here, so it has to be restored.
  len = sizeof buf;
  ASSERT_EQ(ReadSdo(board_, kNode, 1, 0, 0x1008, 0, &len, buf, &abort_code), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "VEK224-IO board");

  const std::uint32_t value = 0x007F03E8;
  ASSERT_EQ(WriteSdo(board_, kNode, 1, 0, 0x1016, 1, 4, &value, &abort_code), kOk);
  // The value's bytes are sent as they lie in memory, so 0x007F03E8 arrives as E8 03 7F 00 on a
  // little-endian host.
  EXPECT_EQ(od[0x011016], (std::vector<std::uint8_t>{0xE8, 0x03, 0x7F, 0x00}));

  const char text[] = "0123456789ABC";  // 13 bytes: segments of 7 and 6
  ASSERT_EQ(WriteSdo(board_, kNode, 1, 0, 0x2000, 3, 13, text, &abort_code), kOk);
  const auto requests = node.Heard(kCobSdoRequest + kNode);
  ASSERT_GE(requests.size(), 3u);
  // The last transfer made exactly three requests, one initiate and two segments, so they are
  // found by counting back from the end.
  const CanFrame& init = requests[requests.size() - 3];
  EXPECT_EQ(init.data[0], 0x21);
  EXPECT_EQ(init.data[4], 13);
  const CanFrame& seg1 = requests[requests.size() - 2];
  const CanFrame& seg2 = requests[requests.size() - 1];
  EXPECT_EQ(seg1.data[0], 0x00);               // toggle 0, 7 bytes, more to come
  EXPECT_EQ(seg2.data[0], 0x10 | 1 << 1 | 1);  // toggle 1, one byte unused, last
  // The second segment carries the six bytes "789ABC" in data bytes 1 to 6, so the thirteenth
  // character is in byte 6.
  EXPECT_EQ(seg2.data[6], 'C');

  len = sizeof buf;
  EXPECT_EQ(ReadSdo(board_, kNode, 1, 0, 0x6041, 0, &len, buf, &abort_code), kSdoAborted);
  EXPECT_EQ(abort_code, kAbortNoObject);
  EXPECT_EQ(len, 0);
}

TEST_F(MasterTest, SdoAnswersOutOfProtocolFailWithAnAbort) {
  UseFakeClock();
  enum class Fault { WrongIndex, ShortFrame, StopsHalfWay, ToggleNotAlternated, TooLong, Silent };
  Fault fault = Fault::Silent;
  ScriptedNode node(Bus(), [&](const CanFrame& f) -> std::vector<CanFrame> {
    if (f.id != kCobSdoRequest + kNode) return {};
    CanFrame a = f;
    a.id = kCobSdoResponse + kNode;
    const bool segment = (f.data[0] & kSdoCsMask) == kSdoCcsUploadSegment;
    switch (fault) {
      // 0x4B is a valid two-byte expedited answer; flipping the lowest index bit makes it name
      // 0x1009 instead of 0x1008.
      case Fault::WrongIndex: a.data[0] = 0x4B; a.data[1] ^= 1; return {a};
      case Fault::ShortFrame: a.data[0] = 0x4B; a.dlc = 5; return {a};
      case Fault::StopsHalfWay:
        // The first segment request has toggle 0 and is answered with seven bytes. The second has
        // toggle 1 and gets nothing, so the transfer stalls with 7 of the announced 20 bytes.
        if (segment && (f.data[0] & kSdoToggle)) return {};
        a.data[0] = segment ? 0x00 : 0x41;
        if (!segment) a.data[4] = 20;
        return {a};
      case Fault::ToggleNotAlternated:
        a.data[0] = segment ? 0x00 : 0x41;  // always toggle 0
        if (!segment) a.data[4] = 20;
        return {a};
      // Announces 200 bytes, more than the 64-byte buffer the loop below passes in.
      case Fault::TooLong: a.data[0] = 0x41; a.data[4] = 200; return {a};
      case Fault::Silent: return {};
    }
    return {};
  });
  Open();
  const struct { const char* what; Fault fault; std::int16_t result; std::uint32_t abort; } cases[] = {
      {"answer names another object", Fault::WrongIndex, kSdoProtocol, kAbortGeneral},
      {"answer of five bytes", Fault::ShortFrame, kSdoProtocol, kAbortGeneral},
      {"segmented upload stops half-way", Fault::StopsHalfWay, kSdoTimeout, kAbortTimeout},
      {"toggle bit not alternated", Fault::ToggleNotAlternated, kSdoProtocol, kAbortToggle},
      {"more data than the buffer", Fault::TooLong, kSdoProtocol, kAbortLengthTooHigh},
      {"no answer", Fault::Silent, kSdoTimeout, kAbortTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fault = c.fault;
    std::uint8_t buf[64];
    std::uint16_t len = sizeof buf;
    std::uint32_t abort_code = 0;
    // Taken before the transfer so that the check below can demand at least two new frames: the
    // request and the abort that ends it.
    const std::size_t before = node.Heard(kCobSdoRequest + kNode).size();
    EXPECT_EQ(ReadSdo(board_, kNode, 1, 0, 0x1008, 0, &len, buf, &abort_code), c.result);
    EXPECT_EQ(abort_code, c.abort);
    // The node is told that the transfer is over.
    ASSERT_TRUE(Bus().Flush());
    ASSERT_GE(node.Heard(kCobSdoRequest + kNode).size(), before + 2);
    const CanFrame last = node.Heard(kCobSdoRequest + kNode).back();
    EXPECT_EQ(last.data[0], kSdoCsAbort);
    EXPECT_EQ(LoadLe32(&last.data[4]), c.abort);
  }
}

// The wait sleeps on the answer, whatever the clock: under a test's clock that nobody moves,
// answered transfers complete and unanswered ones end on the real-time bound, and the clock
// stays where it was; moving the clock past the time-out ends a transfer that the real-time
// bound (a minute here) would hold much longer.
TEST_F(MasterTest, SdoWaitEndsOnTheAnswerOrOnTheClock) {
  UseFakeClock();
  std::atomic<bool> silent{false};
  ScriptedNode node(Bus(), [&](const CanFrame& f) -> std::vector<CanFrame> {
    if (f.id != kCobSdoRequest + kNode || silent || f.data[0] == kSdoCsAbort) return {};
    return {Frame(kCobSdoResponse + kNode, {0x4B, f.data[1], f.data[2], f.data[3], 0x34, 0x12, 0, 0})};
  });
  Open();
  // A minute-long time-out means that the twenty reads can only finish promptly by waking on their
  // answers.
  ASSERT_EQ(SetSdoTimeout(board_, 60000), kOk);
  const std::int64_t start = clock_.MonotonicNs();
  std::uint8_t buf[4];
  std::uint16_t len = sizeof buf;
  std::uint32_t abort_code = 0;
  for (int i = 0; i < 20; ++i) {
    len = sizeof buf;
    ASSERT_EQ(ReadSdo(board_, kNode, 1, 0, 0x6041, 0, &len, buf, &abort_code), kOk);
  }
  EXPECT_EQ(LoadLe16(buf), 0x1234);

  // Unanswered with a short time-out: the real-time bound ends it, the clock is not moved.
  silent = true;
  ASSERT_EQ(SetSdoTimeout(board_, 50), kOk);
  len = sizeof buf;
  EXPECT_EQ(ReadSdo(board_, kNode, 1, 0, 0x6041, 0, &len, buf, &abort_code), kSdoTimeout);
  EXPECT_EQ(clock_.MonotonicNs(), start);

  ASSERT_EQ(SetSdoTimeout(board_, 60000), kOk);
  std::atomic<std::int16_t> result{kOk};
  std::thread reader([&] {
    std::uint8_t b[4];
    std::uint16_t l = sizeof b;
    std::uint32_t code = 0;
    result = ReadSdo(board_, kNode, 1, 0, 0x6041, 0, &l, b, &code);
  });
  // The clock may move only once the request is out. Moved before the transfer began, it would not
  // count against the time-out and the reader would wait out the real-time bound.
  ASSERT_TRUE(node.WaitHeard(kCobSdoRequest + kNode, 23));  // 20 reads, a read and its abort, this one
  clock_.AdvanceMs(60001);
  reader.join();
  EXPECT_EQ(result.load(), kSdoTimeout);
}

// A node that answers after the time-out: its answer is counted as stray and the next transfer
// gets its own answer, not the late one.
TEST_F(MasterTest, LateSdoAnswerIsStrayAndDoesNotAnswerTheNextTransfer) {
  UseFakeClock();
  std::mutex mu;
  std::vector<CanFrame> late;  // answers held back until the test releases them
  std::atomic<bool> hold{true};
  ScriptedNode node(Bus(), [&](const CanFrame& f) -> std::vector<CanFrame> {
    if (f.id != kCobSdoRequest + kNode || f.data[0] == kSdoCsAbort) return {};
    // The value tells the two answers apart: 0x11 belongs to the transfer that timed out, 0x22 to
    // the one that follows.
    const std::uint8_t value = hold ? 0x11 : 0x22;
    const CanFrame a = Frame(kCobSdoResponse + kNode, {0x4F, f.data[1], f.data[2], f.data[3], value, 0, 0, 0});
    if (!hold) return {a};
    std::lock_guard lock(mu);
    late.push_back(a);
    return {};
  });
  Open();
  std::uint8_t buf[4] = {};
  std::uint16_t len = sizeof buf;
  std::uint32_t abort_code = 0;
  EXPECT_EQ(ReadSdo(board_, kNode, 1, 0, 0x2000, 1, &len, buf, &abort_code), kSdoTimeout);
  EXPECT_EQ(abort_code, kAbortTimeout);
  {
    std::lock_guard lock(mu);
    // Exactly one held answer shows that the timed-out read sent a single request; its abort frame
    // is filtered out by the script.
    ASSERT_EQ(late.size(), 1u);
    node.Send(late[0]);
  }
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(Stats(board_).sdo_stray, 1u);
  hold = false;
  len = sizeof buf;
  ASSERT_EQ(ReadSdo(board_, kNode, 1, 0, 0x2000, 1, &len, buf, &abort_code), kOk);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(buf[0], 0x22);
}

TEST_F(MasterTest, ReceivedPdosWaitForTheirEnableAndKeepTheirLength) {
  ScriptedNode node(Bus(), nullptr);
  Open();
  ASSERT_EQ(DefinePdo(board_, kNode, 1, 0, 1, 8, kCobTpdo1 + kNode), kOk);
  ASSERT_EQ(DefinePdo(board_, kNode, 2, 0, 1, 8, 0x280 + kNode), kOk);
  EXPECT_EQ(DefinePdo(board_, kNode + 1, 1, 0, 1, 8, kCobTpdo1 + kNode), kBadParameter);  // taken

  node.Send(Frame(kCobTpdo1 + kNode, {1, 0, 0, 0, 0, 0, 0, 0}));
  node.Send(Frame(kCobTpdo1 + kNode, {2, 0, 0, 0, 0, 0, 0, 0}));  // held: only the latest
  node.Send(Frame(0x280 + kNode, {0x34, 0x12}));
  ASSERT_TRUE(Bus().Flush());
  {
    // The lock is confined to this block because the callbacks need it to record the PDOs awaited
    // below.
    std::lock_guard lock(D().mu);
    EXPECT_TRUE(D().pdos.empty());
  }
  ASSERT_EQ(EnableRxPdo(board_, kNode, 1), kOk);
  ASSERT_EQ(EnableRxPdo(board_, kNode, 2), kOk);
  EXPECT_EQ(EnableRxPdo(board_, kNode, 3), kPdoUndefined);
  node.Send(Frame(kCobTpdo1 + kNode, {3, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(D().WaitUntil([] { return D().pdos.size() >= 3; }));
  std::lock_guard lock(D().mu);
  // Value 1 is missing because value 2 replaced it while the PDO was still disabled. The held PDOs
  // come out in the order they were enabled, followed by the one sent afterwards.
  EXPECT_EQ(D().pdos, (std::vector<std::pair<int, std::uint64_t>>{
                          {kNode * 100 + 1, 2}, {kNode * 100 + 2, 0x1234}, {kNode * 100 + 1, 3}}));
  EXPECT_EQ(D().pdo_lengths, (std::vector<int>{8, 2, 8}));
}

TEST_F(MasterTest, TransmitPdosAndRefusals) {
  ScriptedNode node(Bus(), nullptr);
  Open();
  const std::uint8_t value[8] = {0x0F, 0x00, 0x10, 0x27, 0, 0, 0, 0};
  EXPECT_EQ(WritePdo(board_, kNode, 1, value), kPdoUndefined);
  ASSERT_EQ(DefinePdo(board_, kNode, 1, 1, 1, 8, kCobRpdo1 + kNode), kOk);
  ASSERT_EQ(WritePdo(board_, kNode, 1, value), kOk);
  // The forced results are used up one per write, in order. Only the kOk entry puts a frame on the
  // bus, so with the write before it the node hears two.
  ForcePdoWriteResults(board_, {kRefused, kRefused, kOk, -5});
  EXPECT_EQ(WritePdo(board_, kNode, 1, value), kRefused);
  EXPECT_EQ(WritePdo(board_, kNode, 1, value), kRefused);
  EXPECT_EQ(WritePdo(board_, kNode, 1, value), kOk);
  EXPECT_EQ(WritePdo(board_, kNode, 1, value), -5);
  ASSERT_TRUE(Bus().Flush());
  const auto sent = node.Heard(kCobRpdo1 + kNode);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dlc, 8);
  EXPECT_EQ(sent[0].data[3], 0x27);
}

// The cycle writes without a lock while the board is closed and another opened: a write on the
// closed handle fails and never reaches the board opened after it.
TEST_F(MasterTest, WritesOnAClosedHandleNeverReachTheNextBoard) {
  ScriptedNode node(Bus(), nullptr);
  Open();
  // A copy, because board_ is overwritten when the next board is opened while the thread still
  // writes on this handle.
  const std::uint16_t closed = board_;
  ASSERT_EQ(DefinePdo(board_, kNode, 1, 1, 1, 8, kCobRpdo1 + kNode), kOk);
  std::atomic<bool> stop{false};
  std::atomic<int> writes_after_close{0};
  std::atomic<int> unexpected{0};
  std::atomic<bool> is_closed{false};
  std::thread cycle([&] {
    const std::uint8_t value[8] = {0xAA};
    while (!stop) {
      // Read before the write: only a write that began after the close had returned must give
      // kBadBoard. Read afterwards, the flag could condemn a write that overlapped the close.
      const bool after = is_closed.load();
      const std::int16_t r = WritePdo(closed, kNode, 1, value);
      if (r != kOk && r != kBadBoard && r != kRefused) ++unexpected;
      if (after) {
        if (r != kBadBoard) ++unexpected;
        ++writes_after_close;
      }
      std::this_thread::yield();
    }
  });
  // Makes sure that the close happens while writes are really flowing.
  ASSERT_TRUE(node.WaitHeard(kCobRpdo1 + kNode, 10));
  ASSERT_EQ(CloseBoard(board_), kOk);
  is_closed = true;
  board_ = 0;
  Open();
  ASSERT_NE(board_, closed);
  // Defines the same PDO on the same identifier, so that a write leaking through the old handle
  // would show up in the count below.
  ASSERT_EQ(DefinePdo(board_, kNode, 1, 1, 1, 8, kCobRpdo1 + kNode), kOk);
  ASSERT_TRUE(Bus().Flush());
  const std::size_t heard = node.Heard(kCobRpdo1 + kNode).size();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return writes_after_close >= 100; }));
  stop = true;
  cycle.join();
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(node.Heard(kCobRpdo1 + kNode).size(), heard);
  EXPECT_EQ(unexpected, 0);
}

TEST_F(MasterTest, HeartbeatLossAndBootUpAreNodeEvents) {
  UseFakeClock();
  ScriptedNode node(Bus(), nullptr);
  Open(500);
  ASSERT_EQ(AddNode(board_, kNode, 1, 1000, 0), kOk);

  // Not armed before the first heartbeat: a node that has not started its heartbeat yet is not
  // lost.
  clock_.AdvanceMs(3000);
  node.Send(Frame(kCobErrorControl + kNode, {0x00}));  // boot-up
  ASSERT_TRUE(WaitEvent({kEventNodeState, kStateBootUp, kNode, 0}));
  node.Send(Frame(kCobErrorControl + kNode, {0x7F}));
  ASSERT_TRUE(Bus().Flush());
  // Two steps of 900 ms with a heartbeat between them: each gap is below the 1000 ms limit, though
  // their sum is not, so the node survives only if the heartbeat restarts the time.
  clock_.AdvanceMs(900);
  node.Send(Frame(kCobErrorControl + kNode, {0x05}));
  ASSERT_TRUE(Bus().Flush());
  clock_.AdvanceMs(900);
  {
    std::lock_guard lock(D().mu);
    EXPECT_EQ(D().events.size(), 1u);
  }
  // Brings the silence since the last heartbeat to 1100 ms, past the limit of 1000.
  clock_.AdvanceMs(200);
  ASSERT_TRUE(WaitEvent({kEventNodeState, kStateHeartbeatFailure, kNode, 0}));

  // The master's own heartbeat goes out on 0x700 + 127 as operational.
  ASSERT_TRUE(node.WaitHeard(kCobErrorControl + 127, 1));
  EXPECT_EQ(node.Heard(kCobErrorControl + 127)[0].data[0], 0x05);
  EXPECT_EQ(Stats(board_).frames_rejected, 0u);
  node.Send(Frame(kCobErrorControl + kNode, {}));  // a heartbeat without its state byte
  ASSERT_TRUE(Bus().Flush());
  EXPECT_EQ(Stats(board_).frames_rejected, 1u);
}

TEST_F(MasterTest, GuardedNodeThatStopsAnsweringIsLost) {
  UseFakeClock();
  std::atomic<bool> answer{true};
  std::uint8_t toggle = 0;
  ScriptedNode node(Bus(), [&](const CanFrame& f) -> std::vector<CanFrame> {
    // Answers the read of object 1000h, without which ActivateNode would not find the node.
    if (f.id == kCobSdoRequest + kNode)
      return {Frame(kCobSdoResponse + kNode, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0, 0})};
    if (f.id == kCobErrorControl + kNode && f.rtr && answer) {
      const std::uint8_t state = static_cast<std::uint8_t>(toggle | 0x7F);
      // Alternates the top bit from one answer to the next, so the node sends 0xFF after 0x7F.
      toggle ^= 0x80;
      return {Frame(kCobErrorControl + kNode, {state})};
    }
    return {};
  });
  Open();
  ASSERT_EQ(AddNode(board_, kNode, 0, 100, 3), kOk);
  ASSERT_EQ(ActivateNode(board_, kNode), kOk);
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceMs(50);
    // The clock moves 50 ms a turn against a guard time of 100 ms, so a new guard request is due
    // every second turn: at least 1 by the first turn and 5 by the tenth.
    ASSERT_TRUE(node.WaitHeard(kCobErrorControl + kNode, static_cast<std::size_t>(i / 2 + 1)));
    ASSERT_TRUE(Bus().Flush());
  }
  {
    std::lock_guard lock(D().mu);
    EXPECT_TRUE(D().events.empty());
  }
  answer = false;
  // Eight turns make 400 ms without an answer, beyond the node's life time of 3 * 100 ms.
  for (int i = 0; i < 8; ++i) {
    clock_.AdvanceMs(50);
    ASSERT_TRUE(Bus().Flush());
  }
  ASSERT_TRUE(WaitEvent({kEventNodeState, kStateGuardingFailure, kNode, 0}));
}

TEST_F(MasterTest, ActivatingANodeThatDoesNotAnswerFails) {
  UseFakeClock();
  ScriptedNode node(Bus(), [](const CanFrame& f) -> std::vector<CanFrame> {
    if (f.id != kCobSdoRequest + 6) return {};
    CanFrame a = f;  // node 6 has no object 1000h but is there
    a.id = kCobSdoResponse + 6;
    // An abort is still an answer, so it proves the node is present and activation succeeds.
    a.data = {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06};
    return {a};
  });
  Open();
  EXPECT_EQ(ActivateNode(board_, kNode), kNodeNotFound);
  EXPECT_EQ(ActivateNode(board_, 6), kOk);
  const auto nmt = node.Heard(kCobNmt);
  // One command for each of the two activations. The first goes to kNode, although that node never
  // answers.
  ASSERT_EQ(nmt.size(), 2u);
  EXPECT_EQ(nmt[0].data[0], 0x80);  // to pre-operational first
  EXPECT_EQ(nmt[0].data[1], kNode);
}

TEST_F(MasterTest, EmergenciesAndTheirFlood) {
  ScriptedNode node(Bus(), nullptr);
  Open();
  node.Send(Frame(kCobEmcy + kNode, {0x10, 0x23, 0x02, 1, 2, 3, 4, 5}));
  node.Send(Frame(kCobEmcy + kNode, {0x10, 0x23}));  // short: rejected
  ASSERT_TRUE(D().WaitUntil([] { return D().emergencies.size() == 1; }));
  {
    std::lock_guard lock(D().mu);
    EXPECT_EQ(D().emergencies[0], std::make_pair(kNode, std::uint16_t{0x2310}));
  }
  // A node flooding faster than anyone drains: the queue overrun is reported, nothing hangs.
  ASSERT_EQ(RegisterCallbacks(board_, OnPdos, nullptr, OnEvents, OnSync), kOk);
  // No emergency callback is registered now, so nothing empties the queue and 1100 frames are
  // enough to overrun it.
  for (int i = 0; i < 1100; ++i) node.Send(Frame(kCobEmcy + kNode, {0x00, 0x50, 0, 0, 0, 0, 0, 0}));
  // For an overrun event the second byte is the node and the third the queue, unlike node state
  // events, where the node comes third.
  ASSERT_TRUE(WaitEvent({kEventQueueOverrun, kNode, kQueueEmcy, 0}));
  EXPECT_EQ(Stats(board_).frames_rejected, 1u);
  EXPECT_GT(Stats(board_).emcy_overruns, 0u);
}

TEST_F(MasterTest, BusOffIsADataLinkEventAndBlocksSendingUntilRecovery) {
  UseFakeClock();
  ScriptedNode node(Bus(), nullptr);
  Open();
  ASSERT_EQ(SetBusOffRecovery(board_, 1000), kOk);
  ASSERT_EQ(DefinePdo(board_, kNode, 1, 1, 1, 8, kCobRpdo1 + kNode), kOk);
  Bus().InjectControllerEvent(CanControllerEvent::BusOff);
  ASSERT_TRUE(WaitEvent({kEventDataLink, 4, 0, 0}));
  const std::uint8_t value[8] = {};
  EXPECT_EQ(WritePdo(board_, kNode, 1, value), kBusOff);
  clock_.AdvanceMs(1001);
  // Polls because the recovery takes place on the layer's side some time after the clock has moved
  // past the 1000 ms delay.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return WritePdo(board_, kNode, 1, value) == kOk; }));
}

TEST_F(MasterTest, ACallbackMayCloseTheBoard) {
  ScriptedNode node(Bus(), nullptr);
  Open();
  // Set before the frame is sent, so that the boot-up event's callback is sure to see it.
  D().close_from_event = true;
  node.Send(Frame(kCobErrorControl + kNode, {0x00}));
  // The close runs on the layer's own thread; the handle is gone and a new open works.
  ASSERT_TRUE(D().WaitUntil([] { return D().closed_from_event.load(); }));
  EXPECT_EQ(CloseBoard(board_), kBadBoard);
  board_ = 0;
  ASSERT_EQ(OpenBoard(&board_), kOk);
}

}  // namespace
}  // namespace platform::canopen

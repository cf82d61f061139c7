/*
 * Runs sharing links over real loopback sockets: a test publishes variables, parameters or
 * commands, starts a server for node 1 and lets a QELshare client or a hand-driven RawPeer
 * subscribe, and the last test does the same with a second process. The address map leads the
 * configured node address to the port in use, so the server side must be mapped before a client
 * starts. Links work in the background, so tests poll for values and log texts, and take panel
 * commands and error records from the main window queue. That queue, the address map and the
 * published names are shared by the whole process, so the fixture empties the first two and each
 * test uses names of its own.
 */
#include "frameworklib/share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelvar.h"
#include "frameworklib/share_wire.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/window_messages.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using share::Frame;
using share::MessageType;

// Guards the waits of a test against a fault that would hang it; never a timing of its own.
constexpr std::int64_t kHangGuardMs = 20'000;
constexpr int kNode = 1;

// Gives up with false after the guard time, so the result has to be checked by the caller.
template <class Condition>
bool Eventually(Condition done) {
  return testing_support::WaitUntil(done, kHangGuardMs);
}

// Parameters live as long as the process, as the program's do; they register with a registry
// of their own that never loads files.
ParmRegistry& TestRegistry() {
  // Never deleted, so no destructor runs at exit while parameters that registered here are still
  // around.
  static ParmRegistry* const registry =
      new ParmRegistry(ParmRegistry::Options{.start_saver_thread = false});
  return *registry;
}

QELparm& NewDouble(const char* name, double min, double def, double max, int id, const char* format) {
  // The vector holds pointers, so the references handed out stay valid when it grows. The typed
  // null gives the constructor a double* with no variable behind it.
  static auto* const kept = new std::vector<std::unique_ptr<QELparm>>();
  kept->push_back(std::make_unique<QELparm>(name, min, def, max, static_cast<double*>(nullptr),
                                            id, format));
  return *kept->back();
}

// Published parameters stay in the process-wide list; a repeated test publishes new names.
std::string Fresh(const char* name) {
  // One counter serves all names: the first run of a test may publish "Temp#1" and "Fixed#2", a
  // repeat "Temp#3" and "Fixed#4".
  static int runs = 0;
  return std::string(name) + "#" + std::to_string(++runs);
}

// Texts logged from the moment of construction.
class LogTail {
 public:
  LogTail() : start_(GetLog()->Produced()) {}
  bool Has(const std::string& text) const {
    // Starts again at start_ on each call, as new entries may have come since. An entry that can't
    // be read is passed over, and the text has to match as a whole, not in part.
    for (std::uint64_t n = start_; n < GetLog()->Produced(); ++n) {
      LogEntry entry;
      if (GetLog()->ReadEntry(n, entry) && text == entry.text) return true;
    }
    return false;
  }
  bool Eventually(const std::string& text) const {
    // The leading :: is needed: inside the class the plain name finds this member, not the free
    // function.
    return ::Eventually([&] { return Has(text); });
  }

 private:
  std::uint64_t start_;
};

// A peer written with plain sockets, saying exactly what a test wants it to say.
class RawPeer {
 public:
  // A client of the server on port, optionally from another loopback address.
  bool Connect(std::uint16_t port, std::uint32_t from_ip = 0) {
    if (socket_.Open(platform::SocketKind::Tcp) != 0) return false;
    // Binding has to come before Connect, as it fixes the address the server sees the connection
    // come from. Port 0 leaves the port to the system.
    if (from_ip != 0 && socket_.Bind({from_ip, 0}) != 0) return false;
    socket_.SetReceiveTimeout(static_cast<int>(kHangGuardMs));
    return socket_.Connect({platform::kLoopbackAddress, port}, kHangGuardMs) == 0;
  }
  // A server on a free port that takes one client; the port, or 0 on failure.
  std::uint16_t Listen() {
    // Bound to port 0, so the real port is known only after Bind and is asked from the socket.
    if (listener_.Open(platform::SocketKind::Tcp) != 0 ||
        listener_.Bind({platform::kLoopbackAddress, 0}) != 0 || listener_.Listen(1) != 0) {
      return 0;
    }
    return listener_.LocalAddress()->port;
  }
  bool Accept() {
    // Drops the connection of an earlier client first, so that one RawPeer can take several
    // clients in turn.
    socket_.Close();
    if (listener_.Accept(socket_, nullptr) != 0) return false;
    socket_.SetReceiveTimeout(static_cast<int>(kHangGuardMs));
    return true;
  }
  bool SendBytes(const std::vector<std::uint8_t>& bytes) {
    // A partial send counts as a failure, since the other side would wait for the rest of the
    // frame.
    return socket_.Send(std::as_bytes(std::span(bytes))).bytes == static_cast<long>(bytes.size());
  }
  bool Send(const Frame& f) { return SendBytes(share::EncodeFrame(f)); }
  // The next frame; nullopt when the connection ended.
  std::optional<Frame> Next() {
    // Frames put back come first, in the order they were put back, before anything new is read
    // from the socket.
    if (!pending_.empty()) {
      Frame f = pending_.front();
      pending_.erase(pending_.begin());
      return f;
    }
    // Reads just the header first, because only the header tells how long the frame is. The parser
    // then answers Incomplete with the full size, the buffer grows around the bytes already read,
    // and the second parse sees the whole frame. Reading more at once could swallow the start of
    // the next frame.
    std::vector<std::uint8_t> bytes(share::kHeaderSize);
    if (!ReadAll(bytes.data(), bytes.size())) return std::nullopt;
    Frame f;
    share::ParseResult r = share::ParseFrame(bytes, f);
    if (r.status == share::ParseStatus::Incomplete) {
      bytes.resize(r.size);
      if (!ReadAll(bytes.data() + share::kHeaderSize, r.size - share::kHeaderSize)) return std::nullopt;
      r = share::ParseFrame(bytes, f);
    }
    // A frame that doesn't parse also gives nullopt, so a caller can't tell it from an ended
    // connection.
    if (r.status != share::ParseStatus::Complete) return std::nullopt;
    return f;
  }
  // True once the other side closed the connection.
  bool Closed() {
    std::byte b;
    // Waits for one byte and takes it off the stream if it comes. Call it only when no further
    // frame is expected, or the next read starts one byte late.
    return socket_.Receive({&b, 1}).bytes <= 0;
  }
  void Close() { socket_.Close(); }
  // Keeps a frame for the next Next().
  void PutBack(const Frame& f) { pending_.push_back(f); }

 private:
  bool ReadAll(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    // TCP keeps no message borders: a receive may bring only part of the n bytes, so it repeats
    // until all are there.
    while (got < n) {
      const platform::IoResult r = socket_.Receive({reinterpret_cast<std::byte*>(out + got), n - got});
      if (r.bytes <= 0) return false;
      got += static_cast<std::size_t>(r.bytes);
    }
    return true;
  }
  platform::Socket listener_;
  platform::Socket socket_;
  std::vector<Frame> pending_;
};

// True when the list has at least n entries and the link of each is ready.
bool LinksReady(const ShareSubscribers& list, std::size_t n = 1) {
  const std::vector<ShareSubscribers::Entry> entries = list.Entries();
  // Without the count an empty list would pass as ready, because the loop would find nothing to
  // object to.
  if (entries.size() < n) return false;
  for (const auto& e : entries) {
    if (!e.link->IsReady()) return false;
  }
  return true;
}

// Builds the frames that carry a name, that is hello and the subscriptions. In these tests type
// code 6 with size 4 goes with a QELvar<int>, 12 with 4 with a QELvar<float>; access asks for the
// right to write.
Frame Named(MessageType type, std::uint64_t handle, const std::string& name, std::uint8_t type_code = 0,
            std::uint8_t size = 0, bool access = false) {
  Frame f;
  f.header.type = type;
  f.header.handle = handle;
  f.name = {name, type_code, size, static_cast<std::uint8_t>(access ? 1 : 0)};
  return f;
}

Frame Plain(MessageType type, std::uint64_t handle, std::uint64_t data = 0) {
  Frame f;
  f.header.type = type;
  f.header.handle = handle;
  f.header.SetData64(data);
  return f;
}

Frame IntValue(std::uint64_t handle, int value) {
  Frame f = Plain(MessageType::VarValue, handle);
  // Copies the int as it lies in memory into the first bytes of the data field; the others stay 0
  // from Plain. IntOf reads it back the same way.
  std::memcpy(f.header.data.data(), &value, sizeof value);
  return f;
}

int IntOf(const Frame& f) {
  int v;
  std::memcpy(&v, f.header.data.data(), sizeof v);
  return v;
}

struct PanelMessage {
  std::intptr_t wparam = 0;
  std::intptr_t lparam = 0;
  // Lets a test compare NextCommand() with the expected message directly. An empty optional equals
  // no message, so a wait that runs out fails the comparison too.
  bool operator==(const PanelMessage&) const = default;
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue belongs to the process: a command or error record left by an earlier test would be
    // taken for the first one of this test.
    while (platform::MainWindowQueue().Get(0)) {
    }
    RegisterFrameworkErrorTexts(GetErrorRegistry());
  }
  void TearDown() override { platform::AddressMap::Instance().Clear(); }

  // Node 1, on the machine's network and on this machine, is at port (0: any free port).
  void MapNode(std::uint16_t port) {
    port_ = port;
    platform::AddressMap::Instance().Add({"2.1.1.101", 51667}, {"127.0.0.1", port});
    platform::AddressMap::Instance().Add({"127.0.0.1", 51667}, {"127.0.0.1", port});
  }
  // The server of node 1: on a port the system picks, or again on the port it had before.
  std::unique_ptr<QELshare> Server() {
    // Mapped twice on purpose. The server looks up its own address when it starts, so port 0, or
    // the former port on a restart, must be in the map by then. The second call stores the port
    // really taken, which clients and RawSubscribe need.
    MapNode(port_);
    auto server = std::make_unique<QELshare>();
    server->StartServer(kNode);
    EXPECT_NE(server->LocalPort(), 0);
    MapNode(server->LocalPort());
    return server;
  }
  // A raw server in place of node 1.
  void RawServer(RawPeer& peer) { MapNode(peer.Listen()); }

  // A raw client through hello and the given requests, each answered before the next. Values
  // that arrive meanwhile stay for the peer's Next(); descriptions are skipped.
  std::vector<Frame> RawSubscribe(RawPeer& peer, const std::vector<Frame>& requests) {
    // Sends no end of list, so the server doesn't treat the link as ready until the test sends one
    // itself. If the connection ends early the result is shorter than the requests, which is why
    // callers check its size first.
    std::vector<Frame> replies;
    std::vector<Frame> values;
    EXPECT_TRUE(peer.Connect(port_));
    EXPECT_TRUE(peer.Send(Named(MessageType::Hello, 0, "raw")));
    for (const Frame& request : requests) {
      EXPECT_TRUE(peer.Send(request));
      std::optional<Frame> reply;
      for (;;) {
        reply = peer.Next();
        if (!reply) break;
        const MessageType t = reply->header.type;
        if (t == MessageType::VarValue || t == MessageType::ParmValue) {
          values.push_back(*reply);
        } else if (t != MessageType::ParmDescription) {
          break;
        }
      }
      if (!reply) break;
      replies.push_back(*reply);
    }
    // Put back only now: Next() hands out kept frames first, so a value put back inside the loop
    // would be read again and again and the reply never reached.
    for (const Frame& v : values) peer.PutBack(v);
    return replies;
  }

  // The next panel command (WM_APP+64); error records are skipped.
  std::optional<PanelMessage> NextCommand() {
    // What is skipped is gone. A test that wants an error record must ask for it before it waits
    // for a command raised later.
    for (;;) {
      std::optional<platform::WindowMessage> m = platform::MainWindowQueue().Get(kHangGuardMs);
      if (!m) return std::nullopt;
      if (m->message == kWmPanelCommand) return PanelMessage{m->wparam, m->lparam};
    }
  }
  // The next error record raised; panel commands are skipped.
  std::unique_ptr<ErrorRecord> NextError() {
    // Drops the panel commands it passes, just as NextCommand drops error records, so the order of
    // the two calls matters.
    for (;;) {
      std::optional<platform::WindowMessage> m = platform::MainWindowQueue().Get(kHangGuardMs);
      if (!m) return nullptr;
      if (m->message != kWmErrorRecord) continue;
      // The record moves out of the message and belongs to the caller. Null stands for a wait that
      // ran out or a payload of another type.
      return std::unique_ptr<ErrorRecord>(dynamic_cast<ErrorRecord*>(m->payload.release()));
    }
  }

  testing_support::TempWorkDir dir_;
  // The process-wide logger's writer reads the clock too: the fake one is never destroyed.
  static platform::FakeClock& Clock() {
    static auto* const clock = new platform::FakeClock();
    return *clock;
  }
  platform::ScopedClock scoped_clock_{Clock()};
  ScopedParmRegistry scoped_registry_{TestRegistry()};
  std::uint16_t port_ = 0;
};

TEST(ShareSubscribersTest, HoldsEightAndReusesFreedEntries) {
  QELshare links[10];
  ShareSubscribers list;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(list.Add(&links[i], 100 + i));
  EXPECT_FALSE(list.Add(&links[8], 108));
  // Frees the fourth place. The next Add must land there and not at the end, so links[9] with
  // handle 109 turns up at index 3 while the others keep their places.
  list.Remove(&links[3]);
  list.Remove(&links[9]);  // not in the list: nothing changes
  EXPECT_EQ(list.Entries().size(), 7u);
  EXPECT_TRUE(list.Add(&links[9], 109));
  const std::vector<ShareSubscribers::Entry> entries = list.Entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[3].link, &links[9]);
  EXPECT_EQ(entries[3].handle, 109u);
}

TEST_F(ShareTest, VariablesFollowTheOwnerAndWritableMirrorsWriteBack) {
  // Declared before the server and the client, so they are destroyed after them.
  QELvar<int> speed;
  QELvar<float> level;
  QELvar<int> speed_mirror;
  QELvar<float> level_mirror;
  QELshare::PublishVar("T1.Speed", speed, true);
  QELshare::PublishVar("T1.Level", level, false);
  // Set before the server exists, so the 5 can reach the mirror only as the current value sent on
  // subscribing.
  speed.Set(5);
  auto server = Server();
  QELshare client;
  client.SubscribeVar("T1.Speed", &speed_mirror, 1);
  client.SubscribeVar("T1.Level", &level_mirror, 0);
  EXPECT_STREQ(speed_mirror.name, "|T1.Speed");  // the link had no name yet
  client.StartClient("dryer", kNode, false, 0);

  ASSERT_TRUE(Eventually([&] { return speed_mirror.value == 5; })) << "current value at once";
  // Both ends must be ready before the owner changes the value, as a change isn't queued for a
  // link that isn't ready.
  ASSERT_TRUE(Eventually([&] { return client.IsReady() && LinksReady(SubscribersOf(level)); }));
  level.Set(2.5f);
  ASSERT_TRUE(Eventually([&] { return level_mirror.value == 2.5f; }));

  speed_mirror.Set(9);
  ASSERT_TRUE(Eventually([&] { return speed.value == 9; }));
  level_mirror.Set(7.0f);  // read-only: the owner never hears of it
  // Marks the end of the wait for something that must not happen. Both mirrors use the same link,
  // so once the 10 has arrived a 7 sent before it would have arrived too.
  speed_mirror.Set(10);
  ASSERT_TRUE(Eventually([&] { return speed.value == 10; }));
  EXPECT_EQ(level.value, 2.5f);
  client.Stop();
}

TEST_F(ShareTest, RefusedSubscriptionsAreLoggedWithTheMirrorsName) {
  QELvar<float> level;
  QELvar<int> missing;
  QELvar<int> wrong_type;
  QELvar<float> no_access;
  QELvar<float> fine;
  QELshare::PublishVar("T2.Level", level, false);
  level.Set(3.0f);
  auto server = Server();

  // What the server answers: 901, 902, 903 with the requester's handle.
  RawPeer raw;
  // T2.Level is a float published as read-only. Handle 11 asks for an unknown name (901), 12 for
  // the wrong type (902), and 13 has the right type but wants to write (903), so answer i must
  // carry handle 11 + i and code 901 + i.
  const std::vector<Frame> replies = RawSubscribe(
      raw, {Named(MessageType::SubscribeVar, 11, "T2.Missing", 6, 4),
            Named(MessageType::SubscribeVar, 12, "T2.Level", 6, 4),
            Named(MessageType::SubscribeVar, 13, "T2.Level", 12, 4, true)});
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].header.type, MessageType::Error);
    EXPECT_EQ(replies[i].header.handle, 11u + i);
    EXPECT_EQ(replies[i].header.Data32(), 901 + i);
  }

  // What the requesting side makes of them.
  LogTail log;
  QELshare client;
  client.SubscribeVar("T2.Missing", &missing, 0);
  client.SubscribeVar("T2.Level", &wrong_type, 0);
  client.SubscribeVar("T2.Level", &no_access, 1);
  // Subscribed last and the only one without a fault: its value shows that refusals before it
  // don't stop the rest of the list.
  client.SubscribeVar("T2.Level", &fine, 0);
  EXPECT_STREQ(missing.name, "|T2.Missing");  // the link has no name before it starts
  client.StartClient("dryer", kNode, false, 0);
  ASSERT_TRUE(Eventually([&] { return fine.value == 3.0f; }));
  EXPECT_TRUE(log.Eventually("link error! (|T2.Missing)"));
  EXPECT_TRUE(log.Eventually("link error! (|T2.Level)"));
  EXPECT_EQ(wrong_type.value, 0);
  EXPECT_EQ(no_access.value, 0.0f);
  client.Stop();
}

TEST_F(ShareTest, ParametersArriveDescribedAndChangesReachThePanel) {
  QELparm& temp = NewDouble("T3.Temp", 10, 20, 90, 3101, "%.1lf");
  QELparm& fixed = NewDouble("T3.Fixed", 0, 1, 5, 3102, "%.0lf");
  // The mirrors start with a range of 0 to 0 and three decimals, so the limits and the format
  // checked below can only come from the owner's description.
  QELparm& temp_mirror = NewDouble("T3M.Temp", 0, 0, 0, 3111, "%.3lf");
  QELparm& fixed_mirror = NewDouble("T3M.Fixed", 0, 0, 0, 3112, "%.3lf");
  const std::string temp_name = Fresh("Temp");
  const std::string fixed_name = Fresh("Fixed");
  QELshare::PublishParm(temp_name.c_str(), temp, true);
  QELshare::PublishParm(fixed_name.c_str(), fixed, false);
  ASSERT_TRUE(temp.SetText("42.5", false));
  auto server = Server();
  QELshare client;
  client.SubscribeParm(temp_name.c_str(), &temp_mirror, true);
  client.SubscribeParm(fixed_name.c_str(), &fixed_mirror, false);
  client.StartClient("dryer", kNode, false, 0);

  // Each value that arrives tells the panel which parameter a peer changed.
  EXPECT_EQ(NextCommand(), (PanelMessage{-1, 3111}));
  EXPECT_EQ(NextCommand(), (PanelMessage{-1, 3112}));
  EXPECT_EQ(temp_mirror.GetText(true), "42.5");
  EXPECT_EQ(temp_mirror.Min(), 10);
  EXPECT_EQ(temp_mirror.Max(), 90);
  EXPECT_EQ(temp_mirror.Format(), "%.1lf");
  EXPECT_FALSE(temp_mirror.IsNamed()) << "a mirror is never saved";
  // The change to 50 goes out only on a ready link; set any earlier, it would never reach the
  // mirror.
  ASSERT_TRUE(Eventually([&] { return client.IsReady() && LinksReady(SubscribersOf(temp)); }));

  ASSERT_TRUE(temp.SetText("50", true));
  EXPECT_EQ(NextCommand(), (PanelMessage{-1, 3111}));
  EXPECT_EQ(temp_mirror.Value(), 50);

  ASSERT_TRUE(temp_mirror.SetText("60.25", true));
  EXPECT_EQ(NextCommand(), (PanelMessage{-1, 3101}));
  // 60.25 lies exactly between two values of one decimal and is exact in binary, so "%.1lf" rounds
  // it to the even digit: 60.2, not 60.3.
  EXPECT_EQ(temp.GetText(true), "60.2");
  ASSERT_TRUE(fixed_mirror.SetText("4", true));  // not writable: stays on this side
  // Sent after the refused change on the same link. If the 4 had gone out, the next command would
  // name 3102 and not 3101.
  ASSERT_TRUE(temp_mirror.SetText("61", true));
  EXPECT_EQ(NextCommand(), (PanelMessage{-1, 3101}));
  EXPECT_EQ(fixed.Value(), 1);
  client.Stop();
}

TEST_F(ShareTest, CommandStatesTravelBothWays) {
  QELshare::PublishCommand("T4.Pause", 409);
  auto server = Server();
  QELshare client;
  client.SubscribeCommand("T4.Pause", 433, 1);
  client.SubscribeCommand("T4.Missing", 434, 1);
  client.StartClient("dryer", kNode, false, 0);
  // The last condition covers the client's side: it lists its link under 433 only once the server
  // has accepted. Without that entry the state sent for 433 would have nowhere to go.
  ASSERT_TRUE(Eventually([&] {
    return client.IsReady() && LinksReady(CommandSubscribers(409)) &&
           !CommandSubscribers(433).Entries().empty();
  }));
  SendPanelCommandState(409, true);
  EXPECT_EQ(NextCommand(), (PanelMessage{433, 1}));
  SendPanelCommandState(433, false);
  EXPECT_EQ(NextCommand(), (PanelMessage{409, 0}));
  EXPECT_TRUE(CommandSubscribers(434).Entries().empty());
  client.Stop();
  EXPECT_TRUE(CommandSubscribers(433).Entries().empty()) << "a finished link leaves the list";
}

TEST_F(ShareTest, ValuesWaitForTheEndOfListAndEchoNoChange) {
  QELvar<int> speed;
  QELshare::PublishVar("T5.Speed", speed, true);
  speed.Set(1);
  auto server = Server();
  RawPeer a;
  std::vector<Frame> replies = RawSubscribe(a, {Named(MessageType::SubscribeVar, 5, "T5.Speed", 6, 4)});
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].header.type, MessageType::VarAccepted);
  // Each side addresses the other by the handle that the other chose: values to this peer carry
  // its own 5, while its writes must carry the number from the server's acceptance.
  const std::uint64_t a_handle = replies[0].header.Data64();
  std::optional<Frame> current = a.Next();
  ASSERT_TRUE(current);
  EXPECT_EQ(IntOf(*current), 1) << "the current value before the end of list";
  EXPECT_EQ(current->header.handle, 5u);

  speed.Set(2);  // not ready yet: nothing is queued for this link
  ASSERT_TRUE(a.Send(Plain(MessageType::EndOfList, 0)));
  ASSERT_TRUE(Eventually([&] { return LinksReady(SubscribersOf(speed)); }));
  // A second subscriber: its current value goes to every subscriber.
  RawPeer b;
  replies = RawSubscribe(b, {Named(MessageType::SubscribeVar, 6, "T5.Speed", 6, 4)});
  ASSERT_EQ(replies.size(), 1u);
  const std::uint64_t b_handle = replies[0].header.Data64();
  ASSERT_TRUE(b.Send(Plain(MessageType::EndOfList, 0)));
  EXPECT_EQ(IntOf(*a.Next()), 2);
  EXPECT_EQ(IntOf(*b.Next()), 2);
  ASSERT_TRUE(Eventually([&] { return LinksReady(SubscribersOf(speed), 2); }));

  // Writes of subscribers change the owner's variable and are not echoed to anybody.
  ASSERT_TRUE(b.Send(IntValue(b_handle, 40)));
  ASSERT_TRUE(Eventually([&] { return speed.value == 40; }));
  ASSERT_TRUE(a.Send(IntValue(a_handle, 41)));
  ASSERT_TRUE(Eventually([&] { return speed.value == 41; }));
  // If the 40 or the 41 had been echoed, it would be the first frame read here instead of the 3.
  // The second Set(3) changes nothing, so the 4 must follow directly.
  speed.Set(3);
  speed.Set(3);
  speed.Set(4);
  for (RawPeer* peer : {&a, &b}) {
    EXPECT_EQ(IntOf(*peer->Next()), 3);
    EXPECT_EQ(IntOf(*peer->Next()), 4) << "an equal value sends nothing";
  }
}

TEST_F(ShareTest, HandlesReachOnlyWhatWasSubscribedAndGranted) {
  QELvar<int> open;
  QELvar<int> closed;
  QELshare::PublishVar("T6.Open", open, true);
  QELshare::PublishVar("T6.Closed", closed, false);
  QELshare::PublishCommand("T6.Go", 61);
  auto server = Server();

  // A handle is a number the server gave out, never a place in memory: even the true address of a
  // published variable must lead nowhere.
  const std::uint64_t address_like = reinterpret_cast<std::uintptr_t>(&closed);
  // Each connection gets handles in the order of its requests: 1 for the writable variable, 2 for
  // the read-only one, 3 for the command. So 4 was never given. Every case opens a link of its
  // own, because the bad message ends it.
  const struct {
    const char* what;
    Frame message;
  } cases[] = {
      {"raw address as handle", IntValue(address_like, 99)},
      {"handle never given", IntValue(4, 99)},
      {"handle of a read-only subscription", IntValue(2, 99)},
      {"command handle used for a value", IntValue(3, 99)},
      {"reply type sent to a server", Plain(MessageType::VarAccepted, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTail log;
    RawPeer peer;
    const std::vector<Frame> replies =
        RawSubscribe(peer, {Named(MessageType::SubscribeVar, 1, "T6.Open", 6, 4, true),
                            Named(MessageType::SubscribeVar, 2, "T6.Closed", 6, 4),
                            Named(MessageType::SubscribeCommand, 3, "T6.Go")});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].header.Data64(), 1u);
    EXPECT_EQ(replies[1].header.type, MessageType::AcceptedReadOnly);
    EXPECT_EQ(replies[2].header.Data64(), 3u);
    ASSERT_TRUE(peer.Send(c.message));
    // Reads until the server closes the link; by then the message has been dealt with, so the
    // zeros checked below aren't just a matter of being early.
    while (peer.Next()) {
    }  // the forced values, then the end of the link
    EXPECT_EQ(closed.value, 0);
    EXPECT_EQ(open.value, 0);
    // Waits until the ended link has left the list, so that the next case doesn't start with it
    // still subscribed.
    EXPECT_TRUE(Eventually([&] { return SubscribersOf(open).Entries().empty(); }));
  }
  RawPeer good;
  ASSERT_EQ(RawSubscribe(good, {Named(MessageType::SubscribeVar, 1, "T6.Open", 6, 4, true)}).size(), 1u);
  ASSERT_TRUE(good.Send(IntValue(1, 17)));
  EXPECT_TRUE(Eventually([&] { return open.value == 17; }));
}

TEST_F(ShareTest, GarbageEndsOnlyTheLinkThatSentIt) {
  QELvar<int> speed;
  QELshare::PublishVar("T7.Speed", speed, true);
  auto server = Server();
  // Byte 0 is the type and bytes 2 and 3 the payload length, here 65535. Only the header is sent,
  // so the server must refuse on the length alone and not wait for a payload.
  std::vector<std::uint8_t> long_value(24, 0);
  long_value[0] = 11;
  long_value[2] = 0xFF;
  long_value[3] = 0xFF;
  std::vector<std::uint8_t> unterminated = share::EncodeFrame(Named(MessageType::Hello, 0, "x"));
  // Overwrites 40 bytes from the start of the payload, so no zero is left to end the name.
  std::fill_n(unterminated.begin() + 24, 40, 'a');
  std::vector<std::uint8_t> unknown(24, 0);
  unknown[0] = 13;
  std::vector<std::uint8_t> cut =
      share::EncodeFrame(Named(MessageType::SubscribeVar, 1, "T7.Speed", 6, 4));
  // Must stay shorter than a whole subscription frame, or the server would get a valid request in
  // place of a cut one.
  cut.resize(1000);

  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool close_after;  // the peer closes; otherwise the server must
    const char* logged;
  } cases[] = {
      {"payload of 65535 bytes", long_value, false,
       "QELshare: bad message (type 11): value text of a bad length"},
      {"name without terminator", unterminated, false,
       "QELshare: bad message (type 1): name without terminator"},
      {"unknown type", unknown, false, "QELshare: bad message (type 13): unknown message type"},
      {"closed inside a message", cut, true, "QELshare: connection ended inside a message"},
      {"short frame, then closed", std::vector<std::uint8_t>(10, 0xEE), true,
       "QELshare: connection ended inside a message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTail log;
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port_));
    ASSERT_TRUE(peer.SendBytes(c.bytes));
    // The server can't know a cut frame for what it is until the stream ends; with the connection
    // open it would go on waiting for the rest.
    if (c.close_after) peer.Close();
    EXPECT_TRUE(log.Eventually(c.logged));
    if (!c.close_after) {
      EXPECT_TRUE(peer.Closed());
    }
  }
  // After all the bad links a new one must still subscribe and write, which shows that the server
  // itself kept running.
  RawPeer good;
  ASSERT_EQ(RawSubscribe(good, {Named(MessageType::SubscribeVar, 1, "T7.Speed", 6, 4, true)}).size(), 1u);
  ASSERT_TRUE(good.Send(IntValue(1, 5)));
  EXPECT_TRUE(Eventually([&] { return speed.value == 5; }));
}

TEST_F(ShareTest, ServerAcceptsOnlyConfiguredPeers) {
  auto server = Server();
  LogTail log;
  RawPeer stranger;
  // The connect succeeds even for a stranger, because the system completes it before the server
  // sees the address. The refusal therefore shows as a closed connection.
  ASSERT_TRUE(stranger.Connect(port_, 0x7F000002));  // 127.0.0.2 is no peer of ours
  EXPECT_TRUE(stranger.Closed());
  EXPECT_TRUE(log.Eventually("connection refused from 127.0.0.2"));

  platform::AddressMap::Instance().Add({"2.1.1.103", 51669}, {"127.0.0.2", 51669});  // node 3
  RawPeer node3;
  ASSERT_TRUE(node3.Connect(port_, 0x7F000002));
  // The answer 901 is a success here: only an accepted link has its request looked up, and the
  // name is deliberately unknown.
  ASSERT_TRUE(node3.Send(Named(MessageType::SubscribeVar, 1, "T8.None", 6, 4)));
  std::optional<Frame> reply = node3.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.Data32(), 901);
}

TEST_F(ShareTest, AtMostEightSubscribersPerObject) {
  QELvar<int> speed;
  QELshare::PublishVar("T9.Speed", speed, false);
  auto server = Server();
  // The array keeps the earlier connections open; a peer that closed would free its place, and the
  // ninth, i = 8, would be accepted.
  RawPeer peers[9];
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const std::vector<Frame> replies =
        RawSubscribe(peers[i], {Named(MessageType::SubscribeVar, 1, "T9.Speed", 6, 4)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header.type, i < 8 ? MessageType::AcceptedReadOnly : MessageType::Error);
  }
  EXPECT_EQ(SubscribersOf(speed).Entries().size(), 8u);
}

TEST_F(ShareTest, LostLinkRaises905AndTheClientComesBack) {
  QELvar<int> speed;
  QELvar<int> mirror;
  QELshare::PublishVar("T10.Speed", speed, true);
  speed.Set(4);
  auto server = Server();
  LogTail log;
  QELshare dryer;
  dryer.SubscribeVar("T10.Speed", &mirror, 1);
  dryer.StartClient("dryer", kNode, false, 0);
  ASSERT_TRUE(Eventually([&] { return mirror.value == 4 && dryer.IsReady(); }));

  server.reset();  // the peer goes away
  std::unique_ptr<ErrorRecord> lost = NextError();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->code, 905);
  EXPECT_EQ(lost->sub1, kNode);
  EXPECT_STREQ(lost->message, "dryer|Connection Lost!");
  EXPECT_TRUE(log.Has("Disconnected"));
  EXPECT_TRUE(SubscribersOf(mirror).Entries().empty());

  // Changed while nobody is linked, so the mirror can get the 8 only by subscribing again.
  speed.Set(8);
  // Comes up on the port stored in port_, the address the client keeps trying.
  server = Server();
  // A count of 2 rules out the old connection. The acceptance comes before the current value, so
  // with the 8 in place the mirror may write again.
  ASSERT_TRUE(Eventually([&] { return dryer.ConnectionCount() >= 2 && mirror.value == 8; }));
  mirror.Set(12);
  EXPECT_TRUE(Eventually([&] { return speed.value == 12; }));
  dryer.Stop();
}

TEST_F(ShareTest, FullQueueDropsNewMessagesAndRaises904Once) {
  QELvar<int> counter;
  counter.Init("T11.Counter", 0, false);
  QELshare link;  // not connected: its sender does not run
  for (int i = 1; i <= 130; ++i) {
    // Written straight to the field, so the call below is the only thing that queues a message.
    // 128 fit, which leaves 130 - 128 = 2 dropped: the values 129 and 130.
    counter.value = i;
    link.SendVarValue(counter, 7, true);
  }
  EXPECT_EQ(link.DroppedMessages(), 2u);
  std::unique_ptr<ErrorRecord> overrun = NextError();
  ASSERT_TRUE(overrun);
  EXPECT_EQ(overrun->code, 904);
  EXPECT_EQ(platform::MainWindowQueue().Size(), 0u) << "one 904 for the whole overrun";

  // Once linked, the peer receives the 128 queued messages, oldest first, none overwritten.
  RawPeer peer;
  RawServer(peer);
  link.StartClient("printer", kNode, false, 0);
  ASSERT_TRUE(peer.Accept());
  // Hello and the end of list reach the peer ahead of the messages that were already waiting in
  // the full queue.
  EXPECT_EQ(peer.Next()->header.type, MessageType::Hello);
  EXPECT_EQ(peer.Next()->header.type, MessageType::EndOfList);
  for (int i = 1; i <= 128; ++i) {
    std::optional<Frame> f = peer.Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(IntOf(*f), i);
    ASSERT_EQ(f->header.handle, 7u);
  }
  link.Stop();
}

TEST_F(ShareTest, PeerFormatOfTheWrongShapeKeepsTheLocalOne) {
  QELparm& mirror = NewDouble("T12M.Width", 0, 0, 0, 3121, "%.2lf");
  QELparm& mirror2 = NewDouble("T12M.Height", 0, 0, 0, 3122, "%.2lf");
  RawPeer peer;
  RawServer(peer);
  QELshare link;
  link.SubscribeParm("Width", &mirror, false);
  link.SubscribeParm("Height", &mirror2, false);
  link.StartClient("dryer", kNode, false, 0);
  ASSERT_TRUE(peer.Accept());
  ASSERT_EQ(peer.Next()->header.type, MessageType::Hello);
  // The client numbers its requests in the order of the SubscribeParm calls, so handle 1 is Width
  // and 2 is Height. Only the first gets a format that doesn't fit a single number.
  for (std::uint64_t handle = 1; handle <= 2; ++handle) {
    std::optional<Frame> request = peer.Next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.handle, handle);
    Frame d = Plain(MessageType::ParmDescription, handle);
    d.description.type = 7;
    d.description.format = handle == 1 ? "%s%n" : "%.3lf";
    d.description.max = 10;
    d.description.value_text = "3";
    ASSERT_TRUE(peer.Send(d));
    ASSERT_TRUE(peer.Send(Plain(MessageType::AcceptedReadOnly, handle)));
  }
  Frame value = Plain(MessageType::ParmValue, 2);
  value.text = "4";
  ASSERT_TRUE(peer.Send(value));
  // Width was described and accepted first on the same link, so its description has been handled
  // when this command comes. That 3122 is the first one also shows that a description alone raises
  // no command.
  EXPECT_EQ(NextCommand(), (PanelMessage{-1, 3122}));
  EXPECT_EQ(mirror.Format(), "%.2lf");
  // The value is taken even though the format is refused: "3" shown with the local "%.2lf" is
  // "3.00". Height took the peer's "%.3lf", so its "4" reads "4.000".
  EXPECT_EQ(mirror.GetText(true), "3.00");
  EXPECT_EQ(mirror2.Format(), "%.3lf");
  EXPECT_EQ(mirror2.GetText(true), "4.000");
  link.Stop();
}

// The second instance: tools/share_peer, which the build makes before this test program.
const char* PeerProgram() { return SHARE_PEER_PROGRAM; }

class PeerProcess {
 public:
  PeerProcess(std::string port_file, int node) : port_file_(std::move(port_file)), node_(node) {}
  ~PeerProcess() { process_.Kill(); }
  // Starts the peer (on port, or on a free one) and waits until it serves; its port, or 0.
  std::uint16_t Start(std::uint16_t port = 0) {
    // The file tells that the peer is serving. One left by a killed run would end the wait at
    // once, before the new process is up.
    std::remove(port_file_.c_str());
    std::vector<std::string> argv = {PeerProgram(), std::to_string(node_), port_file_};
    if (port != 0) argv.push_back(std::to_string(port));
    if (!process_.Start(argv)) return 0;
    std::optional<std::string> text;
    if (!Eventually([&] { return (text = platform::ReadFile(port_file_)).has_value(); })) return 0;
    return static_cast<std::uint16_t>(std::stoi(*text));
  }
  void Kill() { process_.Kill(); }

 private:
  std::string port_file_;
  int node_;
  platform::Process process_;
};

TEST_F(ShareTest, TwoProcessesShareAndTheClientOutlivesItsPeer) {
  ASSERT_TRUE(std::filesystem::exists(PeerProgram())) << PeerProgram() << " is missing";
  constexpr int kPeerNode = 2;
  PeerProcess dryer_program(dir_.path() + "/peer.port", kPeerNode);
  const std::uint16_t port = dryer_program.Start();
  ASSERT_NE(port, 0);
  platform::AddressMap::Instance().Add({"2.1.1.102", 51668}, {"127.0.0.1", port});

  QELvar<int> counter;
  QELvar<int> echo;
  QELparm& speed = NewDouble("T13M.Speed", 0, 0, 0, 3131, "%.3lf");
  QELshare dryer;
  dryer.SubscribeVar("Counter", &counter, 1);
  dryer.SubscribeVar("Echo", &echo, 0);
  dryer.SubscribeParm("Peer.Speed", &speed, true);
  dryer.SubscribeCommand("Pause", 233, 1);
  dryer.StartClient("dryer", kPeerNode, false, 0);

  EXPECT_EQ(NextCommand(), (PanelMessage{-1, 3131}));
  EXPECT_EQ(speed.Max(), 100);
  // The mirror was made with three decimals; the single one here comes with the peer's
  // description.
  EXPECT_EQ(speed.GetText(true), "10.0");
  ASSERT_TRUE(Eventually([&] { return dryer.IsReady(); }));
  // The peer doubles what it is written, wrapping at 32 bits; it must survive any counter.
  const struct {
    int counter;
    int echo;
  } doubled[] = {{21, 42},
                 {-5, -10},
                 {2'000'000'000, -294'967'296},
                 {std::numeric_limits<int>::max(), -2},
                 {std::numeric_limits<int>::min(), 0}};
  for (const auto& d : doubled) {
    SCOPED_TRACE(d.counter);
    counter.Set(d.counter);
    EXPECT_TRUE(Eventually([&] { return echo.value == d.echo; }));
  }
  ASSERT_TRUE(speed.SetText("55", true));
  EXPECT_TRUE(Eventually([&] { return echo.value == 1055; }));
  SendPanelCommandState(233, true);
  EXPECT_EQ(NextCommand(), (PanelMessage{233, 1})) << "the peer's command answered";

  // A killed process says no goodbye, yet the loss must raise the same 905 as an orderly end, with
  // the peer's node number.
  dryer_program.Kill();
  std::unique_ptr<ErrorRecord> lost = NextError();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->code, 905);
  EXPECT_EQ(lost->sub1, kPeerNode);

  // The same port again, because the address map still leads node 2 there.
  ASSERT_EQ(dryer_program.Start(port), port);
  // Writable again once the peer's acceptance and its current value (0) have come back.
  ASSERT_TRUE(Eventually([&] {
    return dryer.ConnectionCount() >= 2 && !SubscribersOf(counter).Entries().empty() &&
           counter.value == 0;
  }));
  counter.Set(5);
  EXPECT_TRUE(Eventually([&] { return echo.value == 10; })) << "subscribed again after the loss";
  dryer.Stop();
}

}  // namespace

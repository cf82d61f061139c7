#include "frameworklib/qelsocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "support/temp_dir.h"

namespace {

using platform::IoResult;
using platform::SocketAddress;

// Guards the waits of a test against a fault that would hang it; never a timing of its own.
constexpr auto kHangGuard = std::chrono::seconds(20);

// Texts logged in one category from the moment of construction.
class LogTail {
 public:
  LogTail() : start_(GetLog()->Produced()) {}
  std::vector<std::string> Lines(int category) const {
    std::vector<std::string> lines;
    const std::uint64_t end = GetLog()->Produced();
    for (std::uint64_t n = start_; n < end; ++n) {
      LogEntry entry;
      if (GetLog()->ReadEntry(n, entry) && entry.category == category) lines.emplace_back(entry.text);
    }
    return lines;
  }
  bool Has(int category, const std::string& text) const {
    for (const auto& line : Lines(category))
      if (line == text) return true;
    return false;
  }

 private:
  std::uint64_t start_;
};

// A fake clock that records every sleep, so a test sees the pauses between connect attempts.
class RecordingClock final : public platform::ClockSource {
 public:
  std::int64_t MonotonicNs() override { return fake_.MonotonicNs(); }
  platform::WallTime Now() override { return fake_.Now(); }
  void SleepMs(std::int64_t ms) override {
    fake_.AdvanceMs(ms);
    std::lock_guard lock(mu_);
    sleeps_.push_back(ms);
    cv_.notify_all();
  }
  std::vector<std::int64_t> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  bool WaitForSleeps(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return sleeps_.size() >= count; });
  }

 private:
  platform::FakeClock fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> sleeps_;
};

// A loopback port that was free a moment ago and has no listener now.
std::uint16_t ClosedPort() {
  platform::Socket probe;
  EXPECT_EQ(probe.Open(platform::SocketKind::Tcp), 0);
  EXPECT_EQ(probe.Bind({platform::kLoopbackAddress, 0}), 0);
  return probe.LocalAddress()->port;
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A raw peer on loopback for a QELsocket client: the test drives the bytes exactly.
class RawPeer {
 public:
  RawPeer() {
    EXPECT_EQ(listener_.Open(platform::SocketKind::Tcp), 0);
    EXPECT_EQ(listener_.Bind({platform::kLoopbackAddress, 0}), 0);
    EXPECT_EQ(listener_.Listen(5), 0);
  }
  std::uint16_t port() const { return listener_.LocalAddress()->port; }
  // Connects client to this peer and accepts the connection.
  bool Attach(QELsocket& client, const char* name) {
    if (!client.Connect(name, "127.0.0.1", port(), 5, true)) return false;
    return listener_.Accept(conn, nullptr) == 0;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(conn.Send(std::as_bytes(std::span(bytes.data(), bytes.size()))).bytes,
              static_cast<long>(bytes.size()));
  }
  // Reads exactly count bytes (or what arrives before the peer closes).
  std::string Read(std::size_t count) {
    std::string got(count, '\0');
    std::size_t have = 0;
    while (have < count) {
      const IoResult r = conn.Receive(std::as_writable_bytes(std::span(got)).subspan(have));
      if (r.bytes <= 0) break;
      have += static_cast<std::size_t>(r.bytes);
    }
    got.resize(have);
    return got;
  }
  platform::Socket conn;

 private:
  platform::Socket listener_;
};

// The logger keeps its "Logs" folder in the working directory of the first test that logs.
class QELsocketTest : public ::testing::Test {
 private:
  testing_support::TempWorkDir dir_;
};

// Echoes every byte until the peer closes; counts live clones and concurrent conversations.
class EchoServer : public QELsocket {
 public:
  EchoServer() = default;
  EchoServer(const EchoServer& other) : QELsocket(other), stats_(other.stats_), clone_(true) {
    ++stats_->live;
  }
  ~EchoServer() override {
    Disconnect();
    if (clone_) --stats_->live;
  }
  struct Stats {
    std::atomic<int> live{0};
    std::atomic<int> served{0};
    std::atomic<int> active{0};
    std::atomic<int> most_active{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  explicit EchoServer(Stats* stats) : stats_(stats) {}
  std::unique_ptr<QELclonable> Clone() const override {
    return std::unique_ptr<QELclonable>(new EchoServer(*this));
  }
  void Serve() override {
    {
      std::lock_guard lock(stats_->mu);
      const int now = ++stats_->active;
      if (now > stats_->most_active) stats_->most_active = now;
      ++stats_->served;
      stats_->cv.notify_all();
    }
    std::uint8_t byte;
    while (Receive(&byte, 1, true) == 1 && Send(&byte, 1) == 1) {
    }
    std::lock_guard lock(stats_->mu);
    --stats_->active;
    stats_->cv.notify_all();
  }

 private:
  Stats* stats_ = nullptr;
  bool clone_ = false;
};

TEST_F(QELsocketTest, ConnectsThroughTheAddressMapAndLogsItsSteps) {
  EchoServer::Stats stats;
  EchoServer server(&stats);
  LogTail log;
  ASSERT_TRUE(server.Listen("sockEchoSrv", 0, true, true));
  const std::uint16_t port = server.LocalPort();
  ASSERT_NE(port, 0);

  platform::AddressMap::Instance().Add({"2.1.1.101", 51667}, {"127.0.0.1", port});
  QELsocket client;
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(client.Connect("sockEchoCli", "2.1.1.101", 51667, 3, true));
  platform::AddressMap::Instance().Clear();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(std::string(client.Name()), "sockEchoCli");

  EXPECT_EQ(client.Send("hello", 0), 5) << "len 0 sends the text up to its terminator";
  char reply[6] = {};
  EXPECT_EQ(client.Receive(reply, 5, true), 5);
  EXPECT_STREQ(reply, "hello");
  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
  server.Disconnect();

  const int category = client.LogCategory();
  ASSERT_NE(category, 0);
  EXPECT_EQ(log.Lines(category),
            (std::vector<std::string>{"connecting to 2.1.1.101:51667", "connected to 2.1.1.101:51667",
                                      "Disconnected"}));
  const auto server_lines = log.Lines(server.LogCategory());
  ASSERT_GE(server_lines.size(), 2u);
  EXPECT_EQ(server_lines[0], "waiting connection...");
  EXPECT_EQ(server_lines[1], "connection accepted  from 127.0.0.1");
  EXPECT_TRUE(log.Has(server.LogCategory(), "accept() failed")) << "the closed listener ends its thread";
  EXPECT_EQ(stats.live, 0) << "every clone is deleted after its conversation";
}

// Fault mended: a refused connection was retried at once on the same socket, logging every try.
TEST_F(QELsocketTest, RefusedConnectBacksOffOnNewSocketsAndRateLimitsItsLog) {
  const std::uint16_t port = ClosedPort();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  RecordingClock clock;
  platform::ScopedClock installed(clock);
  LogTail log;

  QELsocket client;
  const std::int64_t before = platform::MonotonicMs();
  EXPECT_FALSE(client.Connect("sockRefused", "127.0.0.1", port, 3, true));
  EXPECT_EQ(platform::MonotonicMs() - before, 3000);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::int64_t>{50, 100, 200, 400, 800, 1000, 450}))
      << "pauses grow to a second and end with the time-out";
  EXPECT_EQ(client.LastError(), ECONNREFUSED);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(log.Lines(client.LogCategory()),
            (std::vector<std::string>{"connecting to " + where,
                                      "connecting to " + where + " (elapsed time 1/3)",
                                      "connecting to " + where + " (elapsed time 2/3)",
                                      "connect " + where + " failed error code 111"}));
}

TEST_F(QELsocketTest, ConnectFailsWithoutAttemptOrForBadAddresses) {
  RecordingClock clock;
  platform::ScopedClock installed(clock);
  const struct { const char* what; const char* host; int port; int timeout_s; const char* line; } cases[] = {
      {"time-out already over", "127.0.0.1", 1, -1, "connect 127.0.0.1:1 failed error code 0"},
      {"host name, not numeric", "localhost", 1, 1, "connect localhost:1 failed error code 22"},
      {"port out of range", "127.0.0.1", 70000, 1, "connect 127.0.0.1:70000 failed error code 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTail log;
    QELsocket client;
    EXPECT_FALSE(client.Connect("sockBadAddr", c.host, c.port, c.timeout_s, true));
    const auto lines = log.Lines(client.LogCategory());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(QELsocketTest, EndlessConnectWaitsUntilThePeerListens) {
  const std::uint16_t port = ClosedPort();
  RecordingClock clock;
  platform::ScopedClock installed(clock);
  QELsocket client;
  std::atomic<bool> connected{false};
  platform::Thread connecting("connect", platform::ThreadPriority::Normal, [&] {
    connected = client.Connect("sockEndless", "127.0.0.1", port, 0, true);
  });
  ASSERT_TRUE(clock.WaitForSleeps(8)) << "the connect keeps trying";
  EXPECT_FALSE(connected);
  for (std::int64_t pause : clock.Sleeps()) EXPECT_LE(pause, 1000);

  EchoServer::Stats stats;
  EchoServer server(&stats);
  ASSERT_TRUE(server.Listen("sockEndlessSrv", port, true, false));
  connecting.Join();
  EXPECT_TRUE(connected);
  EXPECT_TRUE(client.IsConnected());
  client.Disconnect();
}

TEST_F(QELsocketTest, ServesOnThreadsOrOneConversationAtATime) {
  for (const bool thread_per_connection : {true, false}) {
    SCOPED_TRACE(thread_per_connection ? "thread per connection" : "served on the accept thread");
    EchoServer::Stats stats;
    EchoServer server(&stats);
    ASSERT_TRUE(server.Listen("sockServe", 0, thread_per_connection, false));
    QELsocket first, second;
    ASSERT_TRUE(first.Connect("sockServe1", "127.0.0.1", server.LocalPort(), 5, false));
    ASSERT_TRUE(second.Connect("sockServe2", "127.0.0.1", server.LocalPort(), 5, false));
    {
      std::unique_lock lock(stats.mu);
      const int want = thread_per_connection ? 2 : 1;
      ASSERT_TRUE(stats.cv.wait_for(lock, kHangGuard, [&] { return stats.active == want; }));
    }
    char byte = 0;
    EXPECT_EQ(second.Send("b", 1), 1);
    EXPECT_EQ(first.Send("a", 1), 1);
    EXPECT_EQ(first.Receive(&byte, 1, true), 1);
    EXPECT_EQ(byte, 'a');
    first.Disconnect();  // without a thread per connection, the second is served only now
    EXPECT_EQ(second.Receive(&byte, 1, true), 1);
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(stats.most_active, thread_per_connection ? 2 : 1);
    second.Disconnect();
    server.Disconnect();
    EXPECT_EQ(stats.served, 2);
    EXPECT_EQ(stats.live, 0);
  }
}

// Threads whose conversations ended wait for the next connections; a burst larger than the
// waiting threads must still give every connection a thread of its own at once, and the
// waiting threads must not hold the listener's close.
TEST_F(QELsocketTest, EveryConnectionOfABurstGetsAThreadWhenEarlierOnesWait) {
  EchoServer::Stats stats;
  auto server = std::make_unique<EchoServer>(&stats);
  ASSERT_TRUE(server->Listen("sockBurst", 0, true, false));
  auto active = [&](int want) {
    std::unique_lock lock(stats.mu);
    return stats.cv.wait_for(lock, kHangGuard, [&] { return stats.active == want; });
  };
  for (const int burst : {3, 7, 2}) {
    SCOPED_TRACE(burst);
    std::vector<std::unique_ptr<QELsocket>> clients;
    for (int i = 0; i < burst; ++i) {
      clients.push_back(std::make_unique<QELsocket>());
      ASSERT_TRUE(clients.back()->Connect("sockBurstCli", "127.0.0.1", server->LocalPort(), 5, false));
    }
    ASSERT_TRUE(active(burst)) << "every open connection is in conversation";
    // Answered in reverse order: none waits for another's conversation to end.
    for (int i = burst - 1; i >= 0; --i) {
      char byte = static_cast<char>('a' + i);
      ASSERT_EQ(clients[static_cast<std::size_t>(i)]->Send(&byte, 1), 1);
      ASSERT_EQ(clients[static_cast<std::size_t>(i)]->Receive(&byte, 1, true), 1);
      EXPECT_EQ(byte, 'a' + i);
    }
    clients.clear();
    ASSERT_TRUE(active(0));
  }
  EXPECT_EQ(stats.served, 12);
  server.reset();  // threads wait for the next connection
  EXPECT_EQ(stats.live, 0);
}

TEST_F(QELsocketTest, ClosingAListenerEndsItsConversations) {
  for (const bool thread_per_connection : {true, false}) {
    SCOPED_TRACE(thread_per_connection ? "thread per connection" : "served on the accept thread");
    EchoServer::Stats stats;
    auto server = std::make_unique<EchoServer>(&stats);
    ASSERT_TRUE(server->Listen("sockClose", 0, thread_per_connection, false));
    QELsocket client;
    ASSERT_TRUE(client.Connect("sockCloseCli", "127.0.0.1", server->LocalPort(), 5, false));
    {
      std::unique_lock lock(stats.mu);
      ASSERT_TRUE(stats.cv.wait_for(lock, kHangGuard, [&] { return stats.active == 1; }));
    }
    server.reset();  // its clone is blocked in Receive
    EXPECT_EQ(stats.live, 0);
    char byte;
    EXPECT_EQ(client.Receive(&byte, 1, true), -1) << "the conversation was closed";
  }
}

TEST_F(QELsocketTest, DisconnectFromAnotherThreadWakesABlockedReceive) {
  RawPeer peer;
  QELsocket client;
  ASSERT_TRUE(peer.Attach(client, "sockWake"));
  std::atomic<int> result{1};
  platform::Thread reader("reader", platform::ThreadPriority::Normal, [&] {
    char buf[4];
    result = client.Receive(buf, 4, true);
  });
  client.Disconnect();
  reader.Join();
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(QELsocketTest, ReceiveWaitsForAllBytesAndFailsWhenThePeerClosesMidFrame) {
  const std::string frame = "abcdefghijklmnopqrstuvwx";  // 24 bytes
  for (const int buffer_size : {0, 7, 4096}) {
    SCOPED_TRACE("receive buffer " + std::to_string(buffer_size));
    {
      RawPeer peer;
      QELsocket client;
      ASSERT_TRUE(peer.Attach(client, "sockFrame"));
      EXPECT_EQ(client.SetReceiveBuffer(buffer_size) != nullptr, buffer_size > 0);
      for (std::size_t at = 0; at < frame.size(); at += 5) peer.Send(frame.substr(at, 5));
      std::vector<std::uint8_t> got(24);
      EXPECT_EQ(client.Receive(got.data(), 24, true), 24);
      EXPECT_EQ(Text(got), frame);
    }
    {
      RawPeer peer;
      QELsocket client;
      ASSERT_TRUE(peer.Attach(client, "sockFrame"));
      client.SetReceiveBuffer(buffer_size);
      LogTail log;
      peer.Send(frame.substr(0, 10));
      peer.conn.Close();
      std::vector<std::uint8_t> got(24);
      EXPECT_EQ(client.Receive(got.data(), 24, true), -1);
      EXPECT_TRUE(log.Lines(client.LogCategory()).empty()) << "a closing peer is not logged";
    }
  }
}

TEST_F(QELsocketTest, ReceiveWithoutWaitAllReturnsWhatArrived) {
  RawPeer peer;
  QELsocket client;
  ASSERT_TRUE(peer.Attach(client, "sockPart"));
  peer.Send("abc");
  char got[16] = {};
  const int n = client.Receive(got, sizeof got, false);
  ASSERT_GE(n, 1);
  ASSERT_LE(n, 3);
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)), std::string("abc", static_cast<std::size_t>(n)));
}

// Fault mended: bytes a timed-out call had received were dropped, putting the stream out of frame.
TEST_F(QELsocketTest, ReceiveTimeoutKeepsWhatArrivedForTheNextCall) {
  for (const int buffer_size : {0, 7}) {
    SCOPED_TRACE("receive buffer " + std::to_string(buffer_size));
    RawPeer peer;
    QELsocket client;
    ASSERT_TRUE(peer.Attach(client, "sockTimeout"));
    client.SetReceiveBuffer(buffer_size);
    client.SetReceiveTimeout(20);
    std::vector<std::uint8_t> got(24);
    EXPECT_EQ(client.Receive(got.data(), 24, true), 0) << "nothing arrived";
    peer.Send("0123456789");
    EXPECT_EQ(client.Receive(got.data(), 24, true), 0) << "10 of 24 bytes";
    EXPECT_EQ(client.LastError(), EAGAIN);
    peer.Send("abcdefghijklmn");
    client.SetReceiveTimeout(10000);  // the rest is on its way: it must not time out under load
    EXPECT_EQ(client.Receive(got.data(), 24, true), 24);
    EXPECT_EQ(Text(got), "0123456789abcdefghijklmn");
  }
}

TEST_F(QELsocketTest, UnbufferedSendForms) {
  RawPeer peer;
  QELsocket client;
  ASSERT_TRUE(peer.Attach(client, "sockSend"));
  EXPECT_EQ(client.Send("text", 0), 4);
  EXPECT_EQ(client.SendValue(0x01020304, 3), 3);
  EXPECT_EQ(client.Send(nullptr, 0), 0) << "nothing to flush";
  EXPECT_EQ(client.SendValue(1, 5), -1) << "an int has 4 bytes";
  EXPECT_EQ(client.Send("x", -1), -1);
  EXPECT_EQ(peer.Read(7), std::string("text\x04\x03\x02"));
  peer.conn.Close();
  int result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i) result = client.Send("lost", 4);
  EXPECT_EQ(result, -1) << "a send to a closed peer fails";
}

TEST_F(QELsocketTest, BufferedSendQueuesFlushesAndFinishesOnDisconnect) {
  RawPeer peer;
  QELsocket client;
  ASSERT_TRUE(peer.Attach(client, "sockBuffered"));
  client.EnableSendBuffering(16);
  client.EnableSendBuffering(4);  // once per object: ignored
  ASSERT_EQ(peer.conn.SetReceiveTimeout(20), 0);

  EXPECT_EQ(client.Send("0123456789", 10), 10);
  std::byte probe[1];
  const IoResult nothing = peer.conn.Receive(probe);
  EXPECT_TRUE(nothing.bytes < 0 && platform::IsTimeoutError(nothing.error)) << "still queued";
  ASSERT_EQ(peer.conn.SetReceiveTimeout(10000), 0);  // the reads below must not time out under load

  EXPECT_EQ(client.Send("abcdefghij", 10), 10);  // does not fit: the first buffer goes out
  EXPECT_EQ(peer.Read(10), "0123456789");
  EXPECT_EQ(client.Send(nullptr, 0), 0);  // flush
  EXPECT_EQ(peer.Read(10), "abcdefghij");

  const std::string big(40, 'B');
  EXPECT_EQ(client.Send("ab", 2), 2);
  EXPECT_EQ(client.Send(big.data(), 40), 40) << "too big for a buffer: sent after what is queued";
  EXPECT_EQ(peer.Read(42), "ab" + big);

  EXPECT_EQ(client.Send("tail", 4), 4);
  client.Disconnect();
  ASSERT_EQ(peer.conn.SetReceiveTimeout(0), 0);
  EXPECT_EQ(peer.Read(100), "tail") << "Disconnect sends what was queued, then closes";
}

// Sends from several threads on one object: each call's bytes stay together.
TEST_F(QELsocketTest, ConcurrentSendsDoNotInterleave) {
  for (const int buffering : {0, 4096}) {
    SCOPED_TRACE("send buffer " + std::to_string(buffering));
    RawPeer peer;
    QELsocket client;
    ASSERT_TRUE(peer.Attach(client, "sockConcurrent"));
    if (buffering) client.EnableSendBuffering(buffering);
    static constexpr int kMessages = 200, kSize = 1000;
    std::string stream;
    platform::Thread reader("reader", platform::ThreadPriority::Normal,
                            [&] { stream = peer.Read(3 * kMessages * kSize); });
    {
      std::vector<platform::Thread> senders;
      for (const char fill : {'a', 'b', 'c'}) {
        senders.emplace_back("sender", platform::ThreadPriority::Normal, [&client, fill] {
          const std::string message(kSize, fill);
          for (int i = 0; i < kMessages; ++i) EXPECT_EQ(client.Send(message.data(), kSize), kSize);
        });
      }
    }
    EXPECT_EQ(client.Send(nullptr, 0), 0);
    reader.Join();
    ASSERT_EQ(stream.size(), static_cast<std::size_t>(3 * kMessages * kSize));
    for (std::size_t at = 0; at < stream.size(); at += kSize) {
      ASSERT_EQ(stream.substr(at, kSize), std::string(kSize, stream[at])) << "at " << at;
    }
  }
}

// Answers every datagram with "pong" to its sender.
class UdpResponder : public QELsocket {
 public:
  UdpResponder() = default;
  UdpResponder(const UdpResponder& other) : QELsocket(other) {}
  ~UdpResponder() override { Disconnect(); }
  std::unique_ptr<QELclonable> Clone() const override {
    return std::unique_ptr<QELclonable>(new UdpResponder(*this));
  }
  void Serve() override {
    char buf[64];
    SocketAddress from;
    for (int n; (n = ReceiveFrom(from, buf, sizeof buf)) >= 0;) SendTo(from, "pong", 4);
  }
};

TEST_F(QELsocketTest, UdpEndpointAnswersBroadcasts) {
  UdpResponder responder;
  LogTail log;
  ASSERT_TRUE(responder.ListenUdp("sockUdp", 0, true));
  const std::uint16_t port = responder.LocalPort();
  ASSERT_NE(port, 0);

  platform::Socket sender;
  ASSERT_EQ(sender.Open(platform::SocketKind::Udp), 0);
  ASSERT_EQ(sender.SetBroadcast(true), 0);
  ASSERT_EQ(sender.Bind({platform::kLoopbackAddress, 0}), 0);
  ASSERT_EQ(sender.SetReceiveTimeout(5000), 0);
  const std::string ping = "ping";
  const IoResult sent =
      sender.SendTo(std::as_bytes(std::span(ping.data(), ping.size())), {0x7FFFFFFF, port});
  ASSERT_GE(sent.bytes, 0) << "loopback broadcast refused: " << std::strerror(sent.error);
  std::byte reply[8];
  SocketAddress from;
  const IoResult got = sender.ReceiveFrom(reply, &from);
  ASSERT_EQ(got.bytes, 4) << "loopback broadcast not answered: " << std::strerror(got.error);
  EXPECT_EQ(std::memcmp(reply, "pong", 4), 0);
  EXPECT_EQ(from.port, port);
  responder.Disconnect();  // ends the endpoint's thread

  const std::string from_line = "UDP from 127.0.0.1:" + std::to_string(sender.LocalAddress()->port);
  EXPECT_TRUE(log.Has(responder.LogCategory(), from_line));
}

TEST_F(QELsocketTest, ListenFailsOnAPortInUse) {
  QELsocket holder;
  ASSERT_TRUE(holder.Listen("sockHolder", 0, true, false));
  UdpResponder udp_holder;
  ASSERT_TRUE(udp_holder.ListenUdp("sockUdpHolder", 0, false));
  const struct { const char* what; bool udp; std::uint16_t port; } cases[] = {
      {"tcp", false, holder.LocalPort()}, {"udp", true, udp_holder.LocalPort()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTail log;
    UdpResponder second;
    EXPECT_FALSE(c.udp ? second.ListenUdp("sockInUse", c.port, true)
                       : second.Listen("sockInUse", c.port, true, true));
    EXPECT_EQ(second.LastError(), EADDRINUSE);
    EXPECT_EQ(second.LocalPort(), 0);
    EXPECT_EQ(log.Lines(second.LogCategory()), std::vector<std::string>{"bind() failed"});
  }
}

TEST_F(QELsocketTest, ServicePortsMoveWithTheAddressMap) {
  auto& map = platform::AddressMap::Instance();
  const std::uint16_t old_offset = map.ServicePortOffset();
  const std::uint16_t free_port = ClosedPort();
  map.SetServicePortOffset(static_cast<std::uint16_t>(free_port - 80));
  QELsocket http;
  const bool listening = http.Listen("sockService", 80, true, false);
  map.SetServicePortOffset(old_offset);
  ASSERT_TRUE(listening);
  EXPECT_EQ(http.LocalPort(), free_port);
}

TEST_F(QELsocketTest, CloneCarriesIdentityAndResetClearsIt) {
  RawPeer peer;
  QELsocket client;
  ASSERT_TRUE(peer.Attach(client, "sockIdentity"));
  const auto clone = client.Clone();
  const auto* copy = dynamic_cast<const QELsocket*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy->Name()), "sockIdentity");
  EXPECT_TRUE(copy->IsConnected());
  EXPECT_EQ(copy->LogCategory(), client.LogCategory());
  EXPECT_EQ(copy->LocalPort(), 0);

  client.Reset();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.LogCategory(), 0);
  EXPECT_EQ(client.Send("x", 1), -1) << "no socket after Reset";
}

}  // namespace

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/thread.h"

namespace platform {
namespace {

std::span<const std::byte> Bytes(const char* text) {
  return std::as_bytes(std::span(text, std::strlen(text)));
}

// A TCP listener on a free loopback port.
struct Listener {
  Socket socket;
  SocketAddress address;
  Listener() {
    EXPECT_EQ(socket.Open(SocketKind::Tcp), 0);
    EXPECT_EQ(socket.Bind({kLoopbackAddress, 0}), 0);
    EXPECT_EQ(socket.Listen(5), 0);
    address = socket.LocalAddress().value_or(SocketAddress{});
  }
};

TEST(SocketTest, ParsesOnlyDottedIpv4) {
  const struct { const char* text; std::optional<std::uint32_t> want; } cases[] = {
      {"127.0.0.1", 0x7F000001},  {"2.1.1.101", 0x02010165}, {"255.255.255.255", 0xFFFFFFFF},
      {"0.0.0.0", 0},              {"256.0.0.1", std::nullopt}, {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt}, {"1.2.3.", std::nullopt},  {"localhost", std::nullopt},
      {"", std::nullopt},          {"1..2.3", std::nullopt},   {"1.2.3.4 ", std::nullopt},
      {"0001.2.3.4", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIpv4(c.text), c.want);
  }
  EXPECT_EQ(FormatIpv4(0x02010165), "2.1.1.101");
}

TEST(SocketTest, TcpConversationAndOrderlyClose) {
  Listener listener;
  Socket client;
  ASSERT_EQ(client.Open(SocketKind::Tcp), 0);
  ASSERT_EQ(client.Connect(listener.address, 2000), 0);
  Socket served;
  SocketAddress peer;
  ASSERT_EQ(listener.socket.Accept(served, &peer), 0);
  EXPECT_EQ(peer.ip, kLoopbackAddress);
  EXPECT_EQ(client.SetNoDelay(true), 0);

  EXPECT_EQ(client.Send(Bytes("hello")).bytes, 5);
  std::byte buffer[16];
  const IoResult got = served.Receive(buffer);
  ASSERT_EQ(got.bytes, 5);
  EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);

  client.Close();
  EXPECT_EQ(served.Receive(buffer).bytes, 0) << "an orderly close reads as 0 bytes";
  const IoResult lost = served.Send(Bytes("x"));
  const IoResult lost_again = served.Send(Bytes("x"));  // the first may still be accepted
  EXPECT_TRUE(lost.bytes < 0 || lost_again.bytes < 0);
  if (lost_again.bytes < 0) {
    EXPECT_TRUE(IsConnectionLostError(lost_again.error));
  }
}

TEST(SocketTest, ReceiveTimeoutIsReportedAsTimeout) {
  Listener listener;
  Socket client, served;
  ASSERT_EQ(client.Open(SocketKind::Tcp), 0);
  ASSERT_EQ(client.Connect(listener.address, 2000), 0);
  ASSERT_EQ(listener.socket.Accept(served, nullptr), 0);
  ASSERT_EQ(served.SetReceiveTimeout(1), 0);
  std::byte buffer[4];
  const IoResult r = served.Receive(buffer);
  EXPECT_EQ(r.bytes, -1);
  EXPECT_TRUE(IsTimeoutError(r.error)) << r.error;
}

TEST(SocketTest, ConnectToClosedPortIsRefused) {
  SocketAddress closed;
  {
    Listener gone;  // a port that was free a moment ago and has no listener now
    closed = gone.address;
  }
  Socket client;
  ASSERT_EQ(client.Open(SocketKind::Tcp), 0);
  EXPECT_EQ(client.Connect(closed, 2000), ECONNREFUSED);
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.Connect(closed, 2000), EBADF) << "a closed socket refuses every call";
}

// Closing a socket from another thread ends the calls blocked in it; the descriptor is released
// only once they have left.
TEST(SocketTest, CloseFromAnotherThreadWakesBlockedCalls) {
  Listener listener;
  Socket client, served;
  ASSERT_EQ(client.Open(SocketKind::Tcp), 0);
  ASSERT_EQ(client.Connect(listener.address, 2000), 0);
  ASSERT_EQ(listener.socket.Accept(served, nullptr), 0);

  Socket udp;
  ASSERT_EQ(udp.Open(SocketKind::Udp), 0);
  ASSERT_EQ(udp.Bind({kLoopbackAddress, 0}), 0);

  std::atomic<int> accept_error{-1};
  std::atomic<long> received{1}, udp_received{1};
  {
    Thread a("accept", ThreadPriority::Normal, [&] {
      Socket conn;
      accept_error = listener.socket.Accept(conn, nullptr);
    });
    Thread r("receive", ThreadPriority::Normal, [&] {
      std::byte b[8];
      received = served.Receive(b).bytes;
    });
    Thread u("receive udp", ThreadPriority::Normal, [&] {
      std::byte b[8];
      udp_received = udp.ReceiveFrom(b, nullptr).bytes;
    });
    listener.socket.Close();
    served.Close();
    udp.Close();
  }
  EXPECT_NE(accept_error.load(), 0);
  EXPECT_LE(received.load(), 0);
  EXPECT_EQ(udp_received.load(), -1) << "a shut-down datagram socket is not an empty datagram";
}

TEST(SocketTest, BroadcastNeedsTheOptionAndReachesLoopbackListeners) {
  Socket receiver;
  ASSERT_EQ(receiver.Open(SocketKind::Udp), 0);
  ASSERT_EQ(receiver.Bind({kAnyAddress, 0}), 0);
  const std::uint16_t port = receiver.LocalAddress()->port;
  ASSERT_EQ(receiver.SetReceiveTimeout(2000), 0);

  Socket sender;
  ASSERT_EQ(sender.Open(SocketKind::Udp), 0);
  const SocketAddress broadcast{0x7FFFFFFF, port};  // 127.255.255.255
  const IoResult refused = sender.SendTo(Bytes("ping"), broadcast);
  ASSERT_LT(refused.bytes, 0) << "127.255.255.255 taken as a plain address";
  EXPECT_EQ(refused.error, EACCES) << "broadcast without SO_BROADCAST";

  ASSERT_EQ(sender.SetBroadcast(true), 0);
  const IoResult sent = sender.SendTo(Bytes("ping"), broadcast);
  ASSERT_GE(sent.bytes, 0) << "loopback broadcast refused: " << std::strerror(sent.error);
  std::byte buffer[8];
  SocketAddress from;
  const IoResult got = receiver.ReceiveFrom(buffer, &from);
  ASSERT_EQ(got.bytes, 4) << "loopback broadcast not delivered: " << std::strerror(got.error);
  EXPECT_EQ(from.ip >> 24, 127u);
}

TEST(SocketTest, BackgroundSendDeliversWholeBlocksAndReportsFailure) {
  Listener listener;
  Socket client, served;
  ASSERT_EQ(client.Open(SocketKind::Tcp), 0);
  ASSERT_EQ(client.Connect(listener.address, 2000), 0);
  ASSERT_EQ(listener.socket.Accept(served, nullptr), 0);

  // Larger than the socket buffers, so the worker must re-issue remainders while we read.
  std::vector<std::uint8_t> block(8 << 20);
  std::iota(block.begin(), block.end(), std::uint8_t{0});
  {
    BackgroundSend sender(client);
    EXPECT_EQ(sender.Start(std::as_bytes(std::span(block))), 0);
    std::vector<std::uint8_t> got(block.size());
    std::size_t have = 0;
    while (have < got.size()) {
      const IoResult r = served.Receive(std::as_writable_bytes(std::span(got).subspan(have)));
      ASSERT_GT(r.bytes, 0);
      have += static_cast<std::size_t>(r.bytes);
    }
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(got, block);

    served.Close();
    int error = 0;
    for (int i = 0; i < 100 && error == 0; ++i) error = sender.Start(std::as_bytes(std::span(block)));
    if (error == 0) error = sender.Wait();
    EXPECT_TRUE(IsConnectionLostError(error)) << error;
    EXPECT_EQ(sender.Wait(), 0) << "an error is reported once";
  }
}

}  // namespace
}  // namespace platform

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

using platform::Socket;

TEST(SocketWritableTest, TellsRoomToSendWithoutWaiting) {
  Socket listener;
  ASSERT_EQ(listener.Open(platform::SocketKind::Tcp), 0);
  ASSERT_EQ(listener.Bind({platform::kLoopbackAddress, 0}), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  Socket client;
  ASSERT_EQ(client.Open(platform::SocketKind::Tcp), 0);
  ASSERT_EQ(client.Connect({platform::kLoopbackAddress, listener.LocalAddress()->port}, 2000), 0);
  Socket served;
  ASSERT_EQ(listener.Accept(served, nullptr), 0);
  EXPECT_EQ(client.SetKeepAlive(true), 0);

  bool writable = false;
  ASSERT_EQ(client.PollWritable(1, writable), 0);
  EXPECT_TRUE(writable);

  // A peer that does not read: once both buffers are full there is no room.
  ASSERT_EQ(client.SetSendTimeout(20), 0);
  const std::vector<std::byte> block(64 * 1024);
  for (int i = 0; i < 1000; ++i) {
    const platform::IoResult r = client.Send(block);
    if (r.bytes < 0) {
      ASSERT_TRUE(platform::IsTimeoutError(r.error)) << r.error;
      break;
    }
  }
  ASSERT_EQ(client.PollWritable(1, writable), 0);
  EXPECT_FALSE(writable);

  client.Close();
  EXPECT_EQ(client.PollWritable(1, writable), EBADF);
  EXPECT_FALSE(writable);
  EXPECT_EQ(client.SetKeepAlive(true), EBADF);
}

}  // namespace

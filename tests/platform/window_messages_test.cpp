#include "platform/window_messages.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Tracked : MessagePayload {
  explicit Tracked(int* alive) : alive_(alive) { ++*alive_; }
  ~Tracked() override { --*alive_; }
  int* alive_;
};

TEST(WindowMessagesTest, QueueKeepsOrderAndHandsBackWhenFull) {
  int alive = 0;
  MessageQueue q(2);
  EXPECT_FALSE(q.Post({kWmApp + 64, 1, 2, nullptr}));
  EXPECT_FALSE(q.Post({kWmApp + 65, 0, 0, std::make_unique<Tracked>(&alive)}));
  auto back = q.Post({kWmApp + 65, 0, 0, std::make_unique<Tracked>(&alive)});
  ASSERT_TRUE(back) << "full: the poster keeps its record";
  EXPECT_EQ(alive, 2);
  back.reset();
  EXPECT_EQ(alive, 1);

  EXPECT_EQ(q.Get(0)->message, kWmApp + 64);
  auto second = q.Get(0);
  ASSERT_TRUE(second && second->payload);
  second.reset();
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(q.Get(0));
}

}  // namespace
}  // namespace platform

// The paced test clock: while no loop runs a sleeper moves the clock itself, and while one runs
// its cycles do, in steps that the simulated networks see one by one however late their threads
// run.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "canopen_sim/sim_network.h"
#include "platform/can_bus.h"
#include "platform/clock.h"
#include "sim_machine.h"

namespace {

// Physics that take their time: the network's thread ticks far slower than every millisecond,
// as on a loaded machine.
class SlowModel final : public canopen_sim::SimNetwork::Model {
 public:
  void Step(std::int64_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }
};

// A heartbeat consumer beside its producer on one network: a sleep passes without the consumer
// finding its producer silent, because every 20 ms step waits for the network's ticks.
TEST(PacedClockTest, ALeapWithoutTheLoopWaitsForTheNetworksToTick) {
  machine_testing::PacedClock paced;
  platform::ScopedClock use(paced);
  canopen_sim::SimNetwork network(platform::CanBusNamed("paced-clock-test"));
  // The consumer ticks first: it looks at the time before the producer's heartbeat of the same
  // tick can reach it.
  canopen_sim::SimNode& consumer = network.AddNode(1);
  canopen_sim::SimNode& producer = network.AddNode(2);
  ASSERT_TRUE(producer.WriteValue(0x1017, 0, 50));                 // every 50 ms
  ASSERT_TRUE(consumer.WriteValue(0x1016, 1, (2u << 16) | 300u));  // node 2 within 300 ms
  SlowModel slow;
  network.AddModel(&slow);
  network.StartTicking();
  // A few ticks at one time: the consumer hears the producer before the leap.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(canopen_sim::SimNetwork::AwaitEveryTick(std::chrono::seconds(10)));
  const std::int64_t start = platform::MonotonicMs();

  platform::SleepMs(600);
  EXPECT_GE(platform::MonotonicMs() - start, 600);
  ASSERT_TRUE(canopen_sim::SimNetwork::AwaitEveryTick(std::chrono::seconds(10)));
  EXPECT_EQ(consumer.ConsumerTimeouts(), 0);
  network.RemoveModel(&slow);
}

// A loop whose cycles come far faster than the simulation runs (its real-time thread served
// first on a loaded machine) holds the clock until the network has ticked: the consumer never
// finds its producer silent.
TEST(PacedClockTest, CyclesThatOutrunTheSimulationHoldTheClock) {
  machine_testing::PacedClock paced;
  platform::ScopedClock use(paced);
  canopen_sim::SimNetwork network(platform::CanBusNamed("paced-clock-cycles-test"));
  canopen_sim::SimNode& consumer = network.AddNode(1);
  canopen_sim::SimNode& producer = network.AddNode(2);
  ASSERT_TRUE(producer.WriteValue(0x1017, 0, 20));
  ASSERT_TRUE(consumer.WriteValue(0x1016, 1, (2u << 16) | 150u));
  SlowModel slow;  // a tick every 40 ms or more
  network.AddModel(&slow);
  network.StartTicking();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(canopen_sim::SimNetwork::AwaitEveryTick(std::chrono::seconds(10)));
  machine_testing::SetLeapProgress([&network] { return network.Ticks() + 1; });
  struct Forget {
    ~Forget() { machine_testing::SetLeapProgress(nullptr); }
  } forget;  // before the network goes, however the test ends
  const std::int64_t start = platform::MonotonicMs();

  // A cycle every 50 us or so: some 400 ms between two ticks if nothing held the clock.
  while (platform::MonotonicMs() - start < 600) {
    machine_testing::StepClock();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ASSERT_TRUE(canopen_sim::SimNetwork::AwaitEveryTick(std::chrono::seconds(10)));
  EXPECT_EQ(consumer.ConsumerTimeouts(), 0);
  network.RemoveModel(&slow);
}

}  // namespace

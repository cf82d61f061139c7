#include "platform/can_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/process.h"
#include "support/wait_until.h"

namespace platform {
namespace {

CanFrame Frame(std::uint16_t id, std::initializer_list<std::uint8_t> bytes) {
  CanFrame f;
  f.id = id;
  f.dlc = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), f.data.begin());
  return f;
}

// Frames a port received, for waiting on from the test thread.
class Collector {
 public:
  void operator()(const CanFrame& f) {
    std::lock_guard lock(mu_);
    frames_.push_back(f);
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return frames_.size() >= n; });
  }
  std::vector<CanFrame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CanFrame> frames_;
};

std::vector<std::uint16_t> Ids(const std::vector<CanFrame>& frames) {
  std::vector<std::uint16_t> ids;
  for (const auto& f : frames) ids.push_back(f.id);
  return ids;
}

// Sender s sent frames 0x181 + s numbered 0, 1, 2... in their first two bytes: every one
// arrived, each sender's in its order.
void ExpectEverySendersFramesInOrder(const std::vector<CanFrame>& frames, int senders,
                                     int per_sender) {
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(senders * per_sender));
  std::vector<int> next(senders, 0);
  for (const auto& f : frames) {
    const int s = f.id - 0x181;
    ASSERT_TRUE(s >= 0 && s < senders) << "identifier " << f.id;
    ASSERT_EQ(LoadLe16(f.data.data()), next[s]) << "sender " << s;
    ++next[s];
  }
}

TEST(CanBusTest, DeliversToOtherPortsOfTheSameBitRateInOrder) {
  CanBus bus;
  Collector a, b, slow;
  auto pa = bus.Attach("a", std::ref(a));
  auto pb = bus.Attach("b", std::ref(b));
  auto pslow = bus.Attach("slow", std::ref(slow), 125);
  for (std::uint16_t id = 0x181; id < 0x191; ++id)
    ASSERT_EQ(pa->Send(Frame(id, {1, 2})), CanSendResult::Sent);
  ASSERT_EQ(pb->Send(Frame(0x201, {9})), CanSendResult::Sent);
  ASSERT_TRUE(bus.Flush());

  const auto to_b = b.Frames();
  ASSERT_EQ(to_b.size(), 16u);
  for (std::size_t i = 0; i < to_b.size(); ++i) EXPECT_EQ(to_b[i].id, 0x181 + i);
  EXPECT_EQ(to_b[3].dlc, 2);
  EXPECT_EQ(to_b[3].data[1], 2);
  EXPECT_EQ(Ids(a.Frames()), std::vector<std::uint16_t>{0x201});  // never its own frames
  EXPECT_TRUE(slow.Frames().empty());                             // 125 kbit/s hears nothing
  EXPECT_EQ(bus.Stats().delivered, 17u);
}

TEST(CanBusTest, RefusesMalformedFramesAndFullQueues) {
  CanBus bus(4);
  Collector sink;
  auto sender = bus.Attach("sender", nullptr);
  auto receiver = bus.Attach("receiver", std::ref(sink));

  CanFrame too_long = Frame(0x181, {});
  too_long.dlc = 9;
  EXPECT_EQ(sender->Send(too_long), CanSendResult::Invalid);
  EXPECT_EQ(sender->Send(Frame(0x800, {})), CanSendResult::Invalid);

  sender->RefuseSends(2);
  EXPECT_EQ(sender->Send(Frame(0x181, {1})), CanSendResult::QueueFull);
  EXPECT_EQ(sender->Send(Frame(0x181, {2})), CanSendResult::QueueFull);
  EXPECT_EQ(sender->Send(Frame(0x181, {3})), CanSendResult::Sent);
  ASSERT_TRUE(bus.Flush());
  ASSERT_EQ(sink.Frames().size(), 1u);
  EXPECT_EQ(sink.Frames()[0].data[0], 3);

  // A handler that blocks the delivery thread lets the queue fill up to its capacity.
  std::mutex gate;
  std::unique_lock hold(gate);
  auto blocker = bus.Attach("blocker", [&](const CanFrame&) { std::lock_guard wait(gate); });
  int sent = 0;
  for (int i = 0; i < 10; ++i)
    if (sender->Send(Frame(0x182, {})) == CanSendResult::Sent) ++sent;
  EXPECT_LE(sent, 5);  // one batch in delivery and at most four waiting
  EXPECT_GE(sent, 4);
  hold.unlock();
  ASSERT_TRUE(bus.Flush());
  const CanBusStats stats = bus.Stats();
  EXPECT_EQ(stats.invalid, 2u);
  EXPECT_EQ(stats.refused, 2u + static_cast<std::uint64_t>(10 - sent));
}

// Senders on several threads at once (the cycle, the callback threads, the simulated nodes):
// nothing is lost or repeated, and each sender's frames arrive in the order it sent them.
TEST(CanBusTest, ConcurrentSendersLoseNothingAndKeepTheirOrder) {
  constexpr int kSenders = 4;
  constexpr int kFrames = 2000;
  CanBus bus(64);  // small: senders meet a full queue and send again
  Collector sink;
  auto receiver = bus.Attach("receiver", std::ref(sink));
  std::vector<std::unique_ptr<CanPort>> ports;
  for (int s = 0; s < kSenders; ++s) ports.push_back(bus.Attach("sender", nullptr));
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kFrames; ++i) {
        CanFrame f = Frame(static_cast<std::uint16_t>(0x181 + s), {});
        f.dlc = 2;
        StoreLe16(f.data.data(), static_cast<std::uint16_t>(i));
        while (ports[s]->Send(f) == CanSendResult::QueueFull) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(bus.Flush());
  ExpectEverySendersFramesInOrder(sink.Frames(), kSenders, kFrames);
  EXPECT_EQ(bus.Stats().delivered, static_cast<std::uint64_t>(kSenders * kFrames));
  EXPECT_TRUE(bus.Idle());
}

// A batch is taken in order up to its first frame the bus refuses; the rest is left to the
// sender, so nothing after a refused frame overtakes it.
TEST(CanBusTest, SendBatchTakesFramesInOrderUpToTheFirstRefusal) {
  const CanFrame bad_id = Frame(0x800, {});
  const struct {
    const char* what;
    std::vector<CanFrame> frames;
    int refuse;
    std::size_t taken;
    CanSendResult failure;
  } cases[] = {
      {"all taken",
       {Frame(0x181, {1}), Frame(0x182, {2}), Frame(0x181, {3})},
       0,
       3,
       CanSendResult::Sent},
      {"empty batch", {}, 0, 0, CanSendResult::Sent},
      {"malformed third frame",
       {Frame(0x181, {1}), Frame(0x182, {2}), bad_id, Frame(0x183, {})},
       0,
       2,
       CanSendResult::Invalid},
      {"transmit buffer full",
       {Frame(0x181, {1}), Frame(0x182, {2})},
       1,
       0,
       CanSendResult::QueueFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CanBus bus;
    Collector sink, slow;
    auto sender = bus.Attach("sender", nullptr);
    auto receiver = bus.Attach("receiver", std::ref(sink));
    auto other_rate = bus.Attach("slow", std::ref(slow), 125);
    sender->RefuseSends(c.refuse);
    CanSendResult failure = CanSendResult::Detached;
    EXPECT_EQ(sender->SendBatch(c.frames, &failure), c.taken);
    EXPECT_EQ(failure, c.failure);
    ASSERT_TRUE(bus.Flush());
    const auto got = sink.Frames();
    ASSERT_EQ(got.size(), c.taken);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.frames[i].id);
      EXPECT_EQ(got[i].data[0], c.frames[i].data[0]);
    }
    EXPECT_TRUE(slow.Frames().empty());
  }
}

// SendEach loses a frame the bus refuses and still queues the ones after it, in order.
TEST(CanBusTest, SendEachSkipsRefusedFramesAndSendsTheRest) {
  CanBus bus;
  Collector sink;
  auto sender = bus.Attach("sender", nullptr);
  auto receiver = bus.Attach("receiver", std::ref(sink));
  sender->RefuseSends(1);
  const std::vector<CanFrame> frames = {Frame(0x181, {1}), Frame(0x182, {2}), Frame(0x800, {3}),
                                        Frame(0x183, {4})};
  sender->SendEach(frames);
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(Ids(sink.Frames()), (std::vector<std::uint16_t>{0x182, 0x183}));
}

// Batches on one thread while single frames come from another, through a queue that runs
// full: every frame arrives once, each sender's in its order.
TEST(CanBusTest, BatchesAndSingleSendsShareAFullQueueWithoutLoss) {
  constexpr int kFrames = 3000;
  CanBus bus(32);
  Collector sink;
  auto receiver = bus.Attach("receiver", std::ref(sink));
  auto batcher = bus.Attach("batcher", nullptr);
  auto single = bus.Attach("single", nullptr);
  auto numbered = [](std::uint16_t id, int i) {
    CanFrame f = Frame(id, {});
    f.dlc = 2;
    StoreLe16(f.data.data(), static_cast<std::uint16_t>(i));
    return f;
  };
  std::thread batches([&] {
    std::vector<CanFrame> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(numbered(0x181, i));
    std::span<const CanFrame> left(frames);
    while (!left.empty()) {
      const std::size_t n = batcher->SendBatch(left.first(std::min<std::size_t>(16, left.size())));
      left = left.subspan(n);
      if (n == 0) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kFrames; ++i)
    while (single->Send(numbered(0x182, i)) == CanSendResult::QueueFull) std::this_thread::yield();
  batches.join();
  ASSERT_TRUE(bus.Flush());
  const auto frames = sink.Frames();
  ASSERT_EQ(frames.size(), 2u * kFrames);
  int next[2] = {0, 0};
  for (const auto& f : frames) {
    const int s = f.id - 0x181;
    ASSERT_EQ(LoadLe16(f.data.data()), next[s]) << "sender " << s;
    ++next[s];
  }
}

// Frames sent under a hold, or held by their port, wait in the queue: nothing wakes the delivery
// thread for them (a Flush from elsewhere runs out) until the hold ends or the port releases
// them; a Flush on the holding thread itself does not wait for the hold's end.
TEST(CanBusTest, HeldFramesGoOutWhenTheHoldEndsOrThePortReleasesThem) {
  CanBus bus;
  Collector sink;
  auto receiver = bus.Attach("receiver", std::ref(sink));
  auto sender = bus.Attach("sender", nullptr);
  const auto flushed_elsewhere = [&bus] {
    bool flushed = true;
    std::thread([&] { flushed = bus.Flush(30); }).join();
    return flushed;
  };
  {
    CanWakeHold outer;
    {
      CanWakeHold inner;
      for (std::uint8_t i = 0; i < 3; ++i) ASSERT_EQ(sender->Send(Frame(0x181, {i})), CanSendResult::Sent);
    }
    const CanFrame batch[] = {Frame(0x181, {3}), Frame(0x181, {4})};
    EXPECT_EQ(sender->SendBatch(batch), 2u);
    EXPECT_FALSE(flushed_elsewhere()) << "the inner hold's end or the batch woke the bus";
    EXPECT_TRUE(sink.Frames().empty());
  }
  ASSERT_TRUE(bus.Flush());
  ASSERT_EQ(sink.Frames().size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sink.Frames()[i].data[0], i);

  {
    CanWakeHold hold;
    ASSERT_EQ(sender->Send(Frame(0x182, {})), CanSendResult::Sent);
    EXPECT_TRUE(bus.Flush());
    EXPECT_EQ(sink.Frames().size(), 6u);
  }

  ASSERT_EQ(sender->SendHeld(Frame(0x183, {})), CanSendResult::Sent);
  ASSERT_EQ(sender->SendHeld(Frame(0x184, {})), CanSendResult::Sent);
  EXPECT_FALSE(flushed_elsewhere());
  sender->Release();
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(Ids(sink.Frames()),
            (std::vector<std::uint16_t>{0x181, 0x181, 0x181, 0x181, 0x181, 0x182, 0x183, 0x184}));
}

// A sender under a hold that finds the queue full must still see it drain: the refusal wakes
// the delivery thread, or the sender would offer its frame again without end.
TEST(CanBusTest, SendersUnderAHoldMeetAFullQueueWithoutStalling) {
  constexpr int kSenders = 3;
  constexpr int kFrames = 500;
  CanBus bus(8);
  Collector sink;
  auto receiver = bus.Attach("receiver", std::ref(sink));
  std::vector<std::unique_ptr<CanPort>> ports;
  for (int s = 0; s < kSenders; ++s) ports.push_back(bus.Attach("sender", nullptr));
  std::atomic<bool> stalled{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      CanWakeHold hold;
      for (int i = 0; i < kFrames && !stalled; ++i) {
        CanFrame f = Frame(static_cast<std::uint16_t>(0x181 + s), {});
        f.dlc = 2;
        StoreLe16(f.data.data(), static_cast<std::uint16_t>(i));
        while (ports[s]->Send(f) == CanSendResult::QueueFull) {
          if (std::chrono::steady_clock::now() > give_up) stalled = true;
          if (stalled) break;
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(stalled);
  ASSERT_TRUE(bus.Flush());
  ExpectEverySendersFramesInOrder(sink.Frames(), kSenders, kFrames);
}

// A filtered port hears only its identifiers, a filter changed by a handler holds from the
// next frame of the same batch on, and controller events pass every filter.
TEST(CanBusTest, AcceptanceFilterLetsOnlyItsIdentifiersThrough) {
  CanBus bus;
  Collector all;
  std::vector<CanFrame> heard;
  std::vector<CanControllerEvent> events;
  std::unique_ptr<CanPort> filtered;
  CanIdSet ids;
  ids.set(0x181).set(0x700);
  filtered = bus.Attach(
      "filtered",
      [&](const CanFrame& f) {
        heard.push_back(f);
        if (f.id != 0x700) return;
        CanIdSet next;
        next.set(0x182);
        filtered->SetAcceptance(next);
      },
      500, [&](CanControllerEvent e) { events.push_back(e); });
  filtered->SetAcceptance(ids);
  auto sender = bus.Attach("sender", nullptr);
  auto everything = bus.Attach("all", std::ref(all));
  const std::vector<CanFrame> batch = {Frame(0x181, {1}), Frame(0x182, {2}), Frame(0x700, {3}),
                                       Frame(0x181, {4}), Frame(0x182, {5})};
  ASSERT_EQ(sender->SendBatch(batch), batch.size());
  bus.InjectControllerEvent(CanControllerEvent::ErrorWarning);
  ASSERT_TRUE(bus.Flush());
  std::vector<std::uint8_t> got;
  for (const auto& f : heard) got.push_back(f.data[0]);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 3, 5}));
  EXPECT_EQ(events, std::vector<CanControllerEvent>{CanControllerEvent::ErrorWarning});
  EXPECT_EQ(all.Frames().size(), batch.size());

  filtered->AcceptAll();
  heard.clear();
  ASSERT_EQ(sender->SendBatch(batch), batch.size());
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(heard.size(), batch.size() - 1);  // all again, until 0x700 narrows it once more
  EXPECT_EQ(bus.Stats().delivered, 2 * batch.size());
}

TEST(CanBusTest, DetachedPortHearsNothingMoreAndCannotSend) {
  CanBus bus;
  Collector sink;
  auto sender = bus.Attach("sender", nullptr);
  auto receiver = bus.Attach("receiver", std::ref(sink));
  ASSERT_EQ(sender->Send(Frame(0x100, {})), CanSendResult::Sent);
  ASSERT_TRUE(sink.WaitFor(1));
  receiver.reset();
  ASSERT_EQ(sender->Send(Frame(0x101, {})), CanSendResult::Sent);
  ASSERT_TRUE(bus.Flush());
  EXPECT_EQ(sink.Frames().size(), 1u);
  EXPECT_EQ(bus.PortCount(), 1u);
}

// The program's end stops the bus once its users stopped: the delivery thread is joined, a port
// attached or dropped afterwards neither restarts nor waits for it.
TEST(CanBusTest, StopJoinsTheDeliveryThreadForGood) {
  const auto bus_threads = [] {
    const auto names = OtherThreadNames();
    return std::count(names.begin(), names.end(), std::string("can-bus"));
  };
  const auto before = bus_threads();
  CanBus bus;
  Collector sink;
  auto sender = bus.Attach("sender", nullptr);
  auto receiver = bus.Attach("receiver", std::ref(sink));
  ASSERT_EQ(sender->Send(Frame(0x100, {})), CanSendResult::Sent);
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_EQ(bus_threads(), before + 1);

  bus.Stop();
  // A thread just joined may still be listed while the kernel finishes its end.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return bus_threads() == before; }));
  auto late = bus.Attach("late", nullptr);
  EXPECT_EQ(bus_threads(), before);
  receiver.reset();
  late.reset();
  bus.Stop();
  EXPECT_EQ(bus.PortCount(), 1u);
}

TEST(CanBusTest, InjectedLossesAndControllerEvents) {
  CanBus bus;
  Collector sink;
  std::vector<CanControllerEvent> events;
  std::mutex mu;
  auto sender = bus.Attach("sender", nullptr);
  auto receiver = bus.Attach("receiver", std::ref(sink), 500, [&](CanControllerEvent e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  bus.DropFrames(2);
  for (std::uint8_t i = 0; i < 4; ++i)
    ASSERT_EQ(sender->Send(Frame(0x300, {i})), CanSendResult::Sent);
  bus.InjectControllerEvent(CanControllerEvent::BusOff);
  ASSERT_TRUE(bus.Flush());
  ASSERT_EQ(sink.Frames().size(), 2u);
  EXPECT_EQ(sink.Frames()[0].data[0], 2);
  EXPECT_EQ(bus.Stats().dropped, 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(events, std::vector<CanControllerEvent>{CanControllerEvent::BusOff});
}

TEST(CanLinkTest, JoinsBusesOfOtherProcessesThroughTheHub) {
  CanBus hub_bus, left_bus, right_bus;
  Collector at_hub, at_left, at_right;
  auto hub_port = hub_bus.Attach("hub-node", std::ref(at_hub));
  auto left_port = left_bus.Attach("left-node", std::ref(at_left));
  auto right_port = right_bus.Attach("right-node", std::ref(at_right));
  int error = -1;
  auto hub = CanLink::Listen(hub_bus, 0, &error);
  ASSERT_TRUE(hub) << error;
  auto left = CanLink::Join(left_bus, hub->Port());
  auto right = CanLink::Join(right_bus, hub->Port());
  ASSERT_TRUE(left && right);

  // Each joiner announces itself; frames then go every way.
  ASSERT_EQ(left_port->Send(Frame(0x601, {0x40, 0x00, 0x10})), CanSendResult::Sent);
  ASSERT_EQ(right_port->Send(Frame(0x181, {7})), CanSendResult::Sent);
  ASSERT_TRUE(at_hub.WaitFor(2));
  ASSERT_TRUE(at_right.WaitFor(1));
  ASSERT_TRUE(at_left.WaitFor(1));
  EXPECT_EQ(Ids(at_right.Frames()), std::vector<std::uint16_t>{0x601});
  EXPECT_EQ(Ids(at_left.Frames()), std::vector<std::uint16_t>{0x181});
  EXPECT_EQ(at_right.Frames()[0].data[1], 0x00);
  EXPECT_EQ(at_right.Frames()[0].data[0], 0x40);

  ASSERT_EQ(hub_port->Send(Frame(0x000, {0x01, 0x00})), CanSendResult::Sent);
  ASSERT_TRUE(at_left.WaitFor(2));
  ASSERT_TRUE(at_right.WaitFor(2));
  EXPECT_EQ(at_left.Frames()[1].id, 0x000);
  EXPECT_EQ(hub->Stats().peers, 2u);
}

TEST(CanLinkTest, RejectsMalformedDatagrams) {
  CanBus hub_bus;
  Collector at_hub;
  auto hub_port = hub_bus.Attach("node", std::ref(at_hub));
  auto hub = CanLink::Listen(hub_bus, 0);
  ASSERT_TRUE(hub);
  Socket peer;
  ASSERT_EQ(peer.Open(SocketKind::Udp), 0);
  const SocketAddress to{kLoopbackAddress, hub->Port()};

  CanFrame good = Frame(0x181, {1, 2, 3});
  auto valid = CanLink::Encode(CanLink::kKindFrame, good, 500);
  const struct {
    const char* what;
    std::size_t offset;
    std::byte value;
    std::size_t size;
  } cases[] = {
      {"short datagram", 0, std::byte{0}, 10},
      {"bad magic", 0, std::byte{0x00}, CanLink::kDatagramSize},
      {"unknown kind", 5, std::byte{9}, CanLink::kDatagramSize},
      {"length 9", 10, std::byte{9}, CanLink::kDatagramSize},
      {"identifier 0x881", 9, std::byte{0x08}, CanLink::kDatagramSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = valid;
    bad[c.offset] = c.value;
    ASSERT_EQ(peer.SendTo(std::span<const std::byte>(bad.data(), c.size), to).bytes,
              static_cast<long>(c.size));
  }
  ASSERT_EQ(peer.SendTo(valid, to).bytes, static_cast<long>(valid.size()));
  ASSERT_TRUE(at_hub.WaitFor(1));
  EXPECT_EQ(at_hub.Frames()[0].dlc, 3);
  EXPECT_EQ(hub->Stats().rejected, std::size(cases));
  EXPECT_EQ(hub->Stats().received, 1u);
}

}  // namespace
}  // namespace platform

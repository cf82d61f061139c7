// Devices at "ixxat_can:N" on the real automation loop with simulated nodes, for each library
// version: the fieldbus start, process data every cycle both ways, SDO transfers in the
// devices' start-up, and a node whose heartbeat stops ending the loop.

#include "frameworklib/automation/qelauto.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fieldbus/device_config.h"
#include "xat_fixture.h"

namespace xat_test {
namespace {

namespace co = platform::canopen;

const XatBinding& Binding(int version) {
  return version == 4 ? XatBindingV4() : version == 6 ? XatBindingV6() : XatBindingV5();
}

// Counts its cycles into transmit PDO 1 and watches the node's echo of it.
class EchoDevice : public CanIoDevice {
 public:
  using CanIoDevice::CanIoDevice;
  void ReadInputs() override {
    echoed.store(in[0], std::memory_order_relaxed);
    // What the sends of the cycles so far added up to.
    sent_by_cycles.store(static_cast<std::int64_t>(acc->tx_count) - static_cast<std::int64_t>(cycles));
  }
  void WriteOutputs() override { out[0] = ++cycles; }
  void Unload() override { unloaded.store(true); }
  std::atomic<bool> unloaded{false};
  std::atomic<std::uint64_t> echoed{0};
  std::atomic<std::int64_t> sent_by_cycles{0};
  std::uint64_t cycles = 0;  // loop thread
};

class XatLoopTest : public XatFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    XatFixture::SetUp();
    Install(Binding(GetParam()));
  }
  EchoDevice& AddEchoDevice(int node, std::uint8_t supervision) {
    auto d = std::make_unique<EchoDevice>(manager_, "Echo" + std::to_string(node), node, supervision);
    EchoDevice& ref = *d;
    devices_.push_back(std::move(d));
    return ref;
  }
};

INSTANTIATE_TEST_SUITE_P(Versions, XatLoopTest, ::testing::Values(4, 5, 6), [](const auto& info) {
  return std::string("V").append(std::to_string(info.param));
});

TEST_P(XatLoopTest, ProcessDataEveryCycleAndSdosAtStartUp) {
  auto& n1 = Net().AddNode(1);
  auto& n2 = Net().AddNode(2, {{0x2100, 0, 4, canopen_sim::Access::ReadWrite, 0, "", "Setting"}});
  Net().StartTicking();
  QELauto automation(&manager_);
  EchoDevice& a = AddEchoDevice(1, ACC_DEV::kHeartbeat);
  EchoDevice& b = AddEchoDevice(2, ACC_DEV::kNodeGuarding | ACC_DEV::kResetNode);
  a.out[2] = 0x33;  // sent by the first cycle although it never changes
  std::string name;
  a.on_startup = [&](CanIoDevice& d) {
    char text[16] = {};
    if (d.acc->ReadObject(0x1008, 0, 7, text, nullptr) != 7) return 7;
    name = text;
    return 0;
  };
  b.on_startup = [](CanIoDevice& d) { return WriteValue(d, 0x2100, 0, 4, 0x77, nullptr) ? 0 : 7; };
  automation.AddDevice(&a);
  automation.AddDevice(&b);

  ASSERT_TRUE(automation.Start()) << First().code;
  EXPECT_EQ(name, "SIMNODE");
  EXPECT_EQ(n2.ReadValue(0x2100, 0), 0x77u);
  // Every cycle writes a new count; the nodes echo it and the latch brings it back.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return a.echoed.load() > 200 && b.echoed.load() > 200; }));
  EXPECT_EQ(n1.ReadValue(0x2002, 0), 0x33u);
  // The first cycle sent all four PDOs, every later one only the PDO that changed.
  EXPECT_EQ(a.sent_by_cycles.load(), 3);
  EXPECT_TRUE(automation.Running());
  automation.Stop();
  EXPECT_FALSE(automation.Running());
}

TEST_P(XatLoopTest, NodeWhoseHeartbeatStopsEndsTheLoop) {
  auto& node = Net().AddNode(3);
  QELauto automation(&manager_);
  EchoDevice& d = AddEchoDevice(3, ACC_DEV::kHeartbeat);
  automation.AddDevice(&d);
  ASSERT_TRUE(automation.Start());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return d.echoed.load() > 20; }));
  for (int i = 0; i < 5; ++i) {
    Clock().AdvanceMs(100);
    Net().Tick();
    ASSERT_TRUE(Bus().Flush());
  }
  node.StopHeartbeat(true);
  Clock().AdvanceMs(1100);
  // The loop ends (its devices are unloaded) and the operator is told why.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return d.unloaded.load(); }));
  const auto posted = automation_test::TakePostedErrors();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().code, 420);
  automation.Stop();
}

}  // namespace
}  // namespace xat_test

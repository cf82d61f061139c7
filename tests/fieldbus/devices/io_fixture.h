#pragma once
// The I/O device tests: a board driver on "ixxat_can:N" against a simulated node on a virtual
// bus of the test's own, through the real fieldbus start; process data moves through the
// manager's latch and send as in the loop.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "canopen_sim/sim_node.h"
#include "fieldbus/canopen/xat_fixture.h"
#include "support/wait_until.h"

namespace io_test {

using canopen_sim::Access;
using canopen_sim::ObjectDef;

inline ObjectDef Text(std::uint16_t index, const std::string& text) {
  return {index, 0, 0, Access::ReadOnly, 0, text, ""};
}
inline ObjectDef Number(std::uint16_t index, std::uint8_t sub, std::uint8_t size) {
  return {index, sub, size, Access::ReadWrite, 0, "", ""};
}

class IoFixture : public xat_test::XatFixture {
 protected:
  void SetUp() override {
    XatFixture::SetUp();
    Install(XatBindingV5());
  }
  void TearDown() override {
    StopFieldBus(&manager_);
    owned_.clear();
    XatFixture::TearDown();
  }
  template <typename Device>
  Device& Own(Device* device) {
    owned_.emplace_back(device);
    return *device;
  }
  std::string Address(int node) const { return "ixxat_can:" + std::to_string(node); }

  // Waits until the latched inputs satisfy pred (the loop's latch, then the device's copies).
  template <typename Pred>
  bool LatchUntil(QELdrv& device, Pred pred) {
    return test_support::WaitUntil(
        [&] {
          LatchRxPDOs(&manager_);
          device.ReadInputs();
          device.CopyInputs();
          return pred();
        },
        5000);
  }
  void SendOutputs(QELdrv& device) {
    device.CopyOutputs();
    SendTxPDOs(&manager_);
  }
  // The (sub-index) sequence of writes the node saw to one object.
  static std::vector<int> WritesTo(canopen_sim::SimNode& node, std::uint16_t index) {
    std::vector<int> subs;
    for (const auto& [i, s] : node.SdoWrites())
      if (i == index) subs.push_back(s);
    return subs;
  }

  std::vector<std::unique_ptr<QELdrv>> owned_;
};

}  // namespace io_test

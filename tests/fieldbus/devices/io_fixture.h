#pragma once
// The I/O device tests: a board driver on "ixxat_can:N" against a simulated node on a virtual
// bus of the test's own, through the real fieldbus start; process data moves through the
// manager's latch and send as in the loop.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "canopen_sim/io_boards.h"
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

// The dictionaries of the simulated boards.
using canopen_sim::Vek184Objects;
using canopen_sim::Vek224Objects;
using canopen_sim::Vek231Objects;

inline std::vector<ObjectDef> CarrierObjects(const std::vector<int>& codes) {
  std::vector<ObjectDef> objects = {Text(0x100A, "0300")};
  for (int s = 1; s <= 8; ++s) {
    ObjectDef slot = Number(0x2000, static_cast<std::uint8_t>(s), 1);
    slot.value = s <= static_cast<int>(codes.size()) ? static_cast<std::uint64_t>(codes[s - 1]) : 0;
    objects.push_back(slot);
    const int k = s - 1;
    for (int sub : {9, 10, 12, 13, 14, 15, 16})
      objects.push_back(
          Number(static_cast<std::uint16_t>(0x2041 + k), static_cast<std::uint8_t>(sub), 1));
    objects.push_back(Number(static_cast<std::uint16_t>(0x2011 + k), 15, 1));
    objects.push_back(Number(static_cast<std::uint16_t>(0x2011 + k), 16, 2));
    objects.push_back(Number(static_cast<std::uint16_t>(0x2011 + k), 17, 2));
    objects.push_back(Number(static_cast<std::uint16_t>(0x2031 + k), 3, 1));
    objects.push_back(Number(static_cast<std::uint16_t>(0x2031 + k), 4, 2));
    objects.push_back(Number(static_cast<std::uint16_t>(0x2031 + k), 5, 2));
    objects.push_back(Number(static_cast<std::uint16_t>(0x2021 + k), 3, 1));
    objects.push_back(Number(static_cast<std::uint16_t>(0x2021 + k), 4, 1));
  }
  return objects;
}

inline std::vector<ObjectDef> Gfx4Objects() {
  std::vector<ObjectDef> objects = {Text(0x100A, "0412"), Number(0x6110, 1, 2)};
  for (std::uint8_t zone = 1; zone <= 4; ++zone)
    for (std::uint16_t index : {0x751A, 0x2371, 0x2372}) objects.push_back(Number(index, zone, 2));
  return objects;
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
    return testing_support::WaitUntil(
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

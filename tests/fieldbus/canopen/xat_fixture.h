/*
 * Builds a separate simulated CAN world for each test and takes it down again. SetUp creates the
 * network on a bus named after the running test; the test then installs a binding, adds nodes and
 * devices, and starts the fieldbus. A device obtains its accessor from the fixture's manager while
 * it is being constructed and maps its own arrays as process data. The manager, network and
 * devices belong to the fixture, while the progress texts and posted errors outlive it and are
 * cleared in SetUp.
 */
#pragma once
// What the CANopen accessor tests share: a device on "ixxat_can:N" with four 8-byte PDOs each
// way, and a fixture that puts the virtual card on a bus of its own with simulated nodes, the
// fake clock and a fresh fieldbus manager with a binding installed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "canopen_sim/sim_network.h"
#include "fieldbus/acc_dev.h"
#include "fieldbus/canopen/xat_accessor.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/canopen/xat_bus.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/test_support.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "support/wait_until.h"

namespace xat_test {

// A device with four receive and four transmit PDOs on its own variables.
class CanIoDevice : public QELdrv {
 public:
  CanIoDevice(FieldBusManager& manager, const std::string& name, int node,
              std::uint8_t supervision = 0, int pdos = 4)
      : QELdrv(name.c_str(), 1) {
    acc = CreateAccessor(&manager, name.c_str(), ("ixxat_can:" + std::to_string(node)).c_str(), this);
    // Without an accessor the device still exists but has no PDOs, and acc stays null.
    if (acc == nullptr) return;
    acc->supervision = supervision;
    // The arrays hold four values each way, so pdos must not exceed 4.
    for (int i = 0; i < pdos; ++i) {
      acc->AddRxPDO(&in[i], 0, 0);
      acc->AddTxPDO(&out[i], 0);
    }
  }
  int Startup() override {
    ++startups;
    // A hook, when set, replaces startup_result; the loop tests return 0 for success and 7 for a
    // failed transfer.
    return on_startup ? on_startup(*this) : startup_result;
  }

  ACC_DEV* acc = nullptr;
  std::uint64_t in[4] = {};
  std::uint64_t out[4] = {};
  int startup_result = 0;
  int startups = 0;
  std::function<int(CanIoDevice&)> on_startup;
};

inline std::vector<std::string>& ProgressTexts() {
  static std::vector<std::string> texts;
  return texts;
}
inline void RecordProgress(const char* text) { ProgressTexts().push_back(text); }

class XatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_name_ = std::string("xat-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized tests have a slash in their name: "Foo/V4" gives the bus "xat-Foo-V4".
    for (char& c : bus_name_)
      if (c == '/') c = '-';
    platform::canopen::SetVirtualBoard({bus_name_, true, 0});
    platform::SetClock(&Clock());
    ProgressTexts().clear();
    automation_test::TakePostedErrors();
    net_ = std::make_unique<canopen_sim::SimNetwork>(platform::CanBusNamed(bus_name_));
  }
  void TearDown() override {
    // The fieldbus stops before the devices go, because its process data is mapped onto arrays
    // inside them. Devices go before the accessors, since a device may own SDO objects created on
    // its accessor.
    StopFieldBus(&manager_);
    devices_.clear();
    manager_.DeleteAccessors();
    net_.reset();
    platform::canopen::SetVirtualBoard({});
    automation_test::TakePostedErrors();
  }

  static platform::FakeClock& Clock() { return automation_test::TestClock(); }
  platform::CanBus& Bus() { return platform::CanBusNamed(bus_name_); }
  canopen_sim::SimNetwork& Net() { return *net_; }
  void Install(const XatBinding& binding) { InstallXatBinding(binding, manager_); }
  CanIoDevice& AddDevice(int node, std::uint8_t supervision = 0, int pdos = 4) {
    // The vector holds pointers, so the returned reference and the mapped arrays stay in place
    // when more devices are added.
    devices_.push_back(std::make_unique<CanIoDevice>(manager_, "Node" + std::to_string(node), node,
                                                     supervision, pdos));
    return *devices_.back();
  }
  bool Start() { return StartFieldBus(&manager_, RecordProgress); }
  FieldBusFirstError First() const { return manager_.FirstError(); }

  FieldBusManager manager_;
  std::string bus_name_;
  std::unique_ptr<canopen_sim::SimNetwork> net_;
  std::vector<std::unique_ptr<CanIoDevice>> devices_;
};

}  // namespace xat_test

#pragma once
// The program's device table on simulated boards: while a ServedAccessors lives, the addresses of
// "vantel_vek:" and "ixxat_can:" reach virtual accessors served at the simulated boards' address.
// Its end gives "vantel_vek:" back to the boards' own factory, which the manager installs once per
// process, and leaves "ixxat_can:" to the binding a later test installs.

#include <memory>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "fieldbus/virtual_accessor.h"
#include "machine_sim/sim_board.h"

namespace machine_testing {

class ServedAccessors {
 public:
  explicit ServedAccessors(FieldBusManager& bus) : bus_(bus) {
    registered_ = bus_.RegisterAccessorFactory("vantel_vek:", Served) &&
                  bus_.RegisterAccessorFactory("ixxat_can:", Served);
  }
  ~ServedAccessors() {
    vek::InstallVek(bus_);
    bus_.RegisterAccessorFactory("ixxat_can:", nullptr);
  }
  ServedAccessors(const ServedAccessors&) = delete;
  ServedAccessors& operator=(const ServedAccessors&) = delete;

  bool registered() const { return registered_; }

 private:
  static std::unique_ptr<ACC_DEV> Served(FieldBusManager&, const char* address) {
    return std::make_unique<ACC_DEV_VIRTUAL>(machine_sim::ServedAddress(address).c_str());
  }
  FieldBusManager& bus_;
  bool registered_ = false;
};

}  // namespace machine_testing

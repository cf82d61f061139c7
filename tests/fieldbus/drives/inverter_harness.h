#pragma once
// A velocity drive stepped cycle by cycle on the test's thread: the test sets
// what the drive sends (receive PDO values), each cycle latches them and runs
// the device, and the scripted accessor records the SDOs of the start-up and
// answers its reads from a table.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/test_accessor.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/test_support.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace drive_test {

using fieldbus_test::ScriptedAccessor;

template <class Device> class InverterHarness {
public:
  template <class Make>
  explicit InverterHarness(Make make)
      : scoped_clock_(automation_test::TestClock()) {
    automation_test::TakePostedErrors();
    manager.RegisterAccessorFactory("ixxat_can:", fieldbus_test::MakeXat);
    device.reset(make(manager));
    accessor = static_cast<ScriptedAccessor *>(device->accessor());
    accessor->SetOperational(true);
  }
  ~InverterHarness() {
    device.reset();
    manager.DeleteAccessors();
    automation_test::TakePostedErrors();
  }
  QELaxis &Axis() { return *device->Axis(0); }

  // The drive sends receive PDO `pdo` (0-based) with these bytes this cycle.
  void Send(int pdo, std::uint64_t value) { pending_.push_back({pdo, value}); }
  // One cycle: what the drive sent arrives, the inputs are decoded, the
  // machines step.
  void Cycle(int n = 1) {
    for (int i = 0; i < n; ++i) {
      automation_test::TestClock().AdvanceMs(1);
      for (const auto &[pdo, value] : pending_)
        accessor->DeliverRxPDO(pdo, value, 0);
      pending_.clear();
      accessor->Latch();
      device->ReadInputs();
      device->CopyInputs();
      device->Execute();
      device->CopyOutputs();
    }
  }
  std::uint64_t TxValue(int pdo) const { return accessor->TxValue(pdo); }
  std::vector<std::uint64_t> WritesTo(std::uint16_t index,
                                      std::uint8_t sub) const {
    std::vector<std::uint64_t> values;
    for (const auto &w : accessor->writes) {
      if (w.index != index || w.sub != sub)
        continue;
      std::uint64_t v = 0;
      std::memcpy(&v, w.bytes.data(), std::min<std::size_t>(w.bytes.size(), 8));
      values.push_back(v);
    }
    return values;
  }
  void SetObject(std::uint16_t index, std::uint8_t sub,
                 std::vector<std::uint8_t> bytes) {
    accessor->objects[{index, sub}] = std::move(bytes);
  }
  std::vector<int> ErrorCodes() {
    std::vector<int> codes;
    for (const auto &e : automation_test::TakePostedErrors())
      codes.push_back(e.code);
    return codes;
  }

  testing_support::TempWorkDir dir;
  platform::ScopedClock scoped_clock_;
  FieldBusManager manager;
  std::unique_ptr<Device> device;
  ScriptedAccessor *accessor = nullptr;

private:
  std::vector<std::pair<int, std::uint64_t>> pending_;
};

} // namespace drive_test

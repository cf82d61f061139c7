#pragma once
// One driver stepped cycle by cycle against a model of its node, all on the test's thread and
// the fake clock. The driver's accessor at "ixxat_can:N" is the model's stand-in (the harness's
// Accessor: SDOs and process data go to the model directly, Exchange() runs one bus cycle);
// each cycle advances the clock by 1 ms, exchanges with the model and runs the automation
// object's own cycle. What differs by node (its accessor, its model) stays in the harness that
// builds on this.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/test_support.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace stepped_loop {

// Marks the nodes operational and runs their devices' start-up, as the CANopen bus start does.
class StartupTransport final : public FieldBusTransport {
 public:
  bool Start(FieldBusManager& manager) override {
    for (int i = 0; i < manager.AccessorCount(); ++i) {
      ACC_DEV* a = manager.Accessor(i);
      a->SetOperational(true);
      if (a->owner == nullptr) continue;
      if (const int result = a->owner->Startup(); result != 0) {
        a->ReportStartupResult(result);
        return false;
      }
    }
    return true;
  }
};

// Advances the clock by 1 ms and lets the node's data arrive.
template <class Accessor>
class ExchangeWait final : public CycleWait {
 public:
  explicit ExchangeWait(Accessor*& accessor) : accessor_(accessor) {}
  Wake Wait() override {
    automation_test::TestClock().AdvanceMs(1);
    if (accessor_ != nullptr && accessor_->Operational()) accessor_->Exchange();
    return Wake::Timer;
  }

 private:
  Accessor*& accessor_;
};

// The node number of an "ixxat_can:N" address.
inline int NodeOf(const char* address) {
  int node = 0;
  std::sscanf(std::strstr(address, "ixxat_can:"), "ixxat_can:%d", &node);
  return node;
}

// The values of the SDO writes to one object, in order.
template <class Write>
std::vector<std::uint64_t> WritesTo(const std::vector<Write>& writes, std::uint16_t index,
                                    std::uint8_t sub) {
  std::vector<std::uint64_t> values;
  for (const Write& w : writes)
    if (w.index == index && w.sub == sub) values.push_back(w.value);
  return values;
}

// The manager, the automation object and the fake clock around one device on one model. The
// harness constructs the device (its accessor factory reading the model) and hands it to
// Attach; the loop tears the device down before the model.
template <class Device, class Accessor, class Model>
class SteppedLoop {
 public:
  template <class... ModelArgs>
  SteppedLoop(FieldBusManager::AccessorFactory factory, int done_cycles, ModelArgs&&... model_args)
      : scoped_clock_(automation_test::TestClock()),
        model(std::forward<ModelArgs>(model_args)...),
        done_cycles_(done_cycles) {
    QELauto::RegisterDriveErrors();
    automation_test::TakePostedErrors();
    manager.RegisterAccessorFactory("ixxat_can:", factory);
    manager.RegisterTransport(ACC_DEV::kTransportCanOpen, &transport_);
  }
  ~SteppedLoop() {
    automation.ClearDevices();
    device_.reset();
    manager.DeleteAccessors();
    automation_test::TakePostedErrors();
  }
  SteppedLoop(const SteppedLoop&) = delete;
  SteppedLoop& operator=(const SteppedLoop&) = delete;

  // The fieldbus start with the driver's start-up; false with the first error set.
  bool Start() {
    if (!manager.Start(nullptr)) return false;
    automation.BeginLoop();
    return true;
  }
  QELaxis& Axis() { return *device_->Axis(0); }
  void Cycle(int n = 1) {
    for (int i = 0; i < n; ++i) automation.RunCycle(wait_);
  }
  // Cycles until the condition holds (checked before each cycle); false after max cycles.
  bool CycleUntil(const std::function<bool()>& done, int max_cycles) {
    for (int i = 0; i < max_cycles; ++i) {
      if (done()) return true;
      Cycle();
    }
    return done();
  }
  // Cycles until the axis's done event is set; false when it never is.
  bool RunToDone(int max_cycles = 0) {
    return CycleUntil([&] { return Axis().done.IsSet(); },
                      max_cycles > 0 ? max_cycles : done_cycles_);
  }
  std::vector<automation_test::PostedError> Errors() { return automation_test::TakePostedErrors(); }
  std::vector<int> ErrorCodes() {
    std::vector<int> codes;
    for (const auto& e : Errors()) codes.push_back(e.code);
    return codes;
  }

  testing_support::TempWorkDir dir_;
  platform::ScopedClock scoped_clock_;
  Model model;
  FieldBusManager manager;
  QELauto automation{&manager};
  Accessor* accessor = nullptr;

 protected:
  void Attach(Device* device) {
    device_.reset(device);
    accessor = static_cast<Accessor*>(device_->accessor());
    automation.AddDevice(device_.get());
    device_->SetDebugLevel(5);
  }
  std::unique_ptr<Device> device_;

 private:
  const int done_cycles_;
  StartupTransport transport_;
  ExchangeWait<Accessor> wait_{accessor};
};

}  // namespace stepped_loop

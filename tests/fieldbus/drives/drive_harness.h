#pragma once
// A Lexium 32 driver stepped cycle by cycle against the drive model, all on the test's thread
// and the fake clock: the driver's accessor at "ixxat_can:N" hands SDOs and process data to the
// model directly, each cycle advances the clock by 1 ms, steps the model and delivers the
// drive's transmit PDOs it changed (at most one of each per cycle, as on the bus), and the
// automation object's own cycle runs the driver.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cia402_sim/drive_model.h"
#include "fieldbus/acc_dev.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/test_support.h"
#include "platform/canopen/cia301.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace drive_test {

using cia402_sim::DriveModel;

using platform::canopen::kAbortNoObject;
using platform::canopen::kAbortReadOnly;
constexpr std::uint32_t kAbortLength = platform::canopen::kAbortLengthMismatch;

struct SdoWrite {
  std::uint16_t index;
  std::uint8_t sub;
  int length;
  std::uint64_t value;
};

// The accessor of the driver under test; its node is the model.
class ModelAccessor final : public ACC_DEV {
 public:
  explicit ModelAccessor(int node_number) : ACC_DEV(kTransportCanOpen) {
    node = static_cast<std::uint8_t>(node_number);
  }

  // Writes what changed since the last send into the model through the drive's receive mapping.
  bool SendPDOs() override {
    for (int i = 0; i < TxPdoCount(); ++i) {
      const std::uint64_t v = TxValue(i);
      if (v == Tx(i).last_sent) continue;
      Tx(i).last_sent = v;
      CountTx();
      ++pdo_writes[i];
      const int count = static_cast<int>(Comm(static_cast<std::uint16_t>(0x1600 + i), 0));
      int bit = 0;
      for (int e = 1; e <= count && e <= 8; ++e) {
        const auto entry = static_cast<std::uint32_t>(
            Comm(static_cast<std::uint16_t>(0x1600 + i), static_cast<std::uint8_t>(e)));
        const int bits = static_cast<int>(entry & 0xFF);
        if (bits == 0 || bit + bits > 64) break;
        const std::uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
        model->Write(static_cast<std::uint16_t>(entry >> 16), static_cast<std::uint8_t>(entry >> 8),
                     (v >> bit) & mask);
        bit += bits;
      }
    }
    return true;
  }

  bool GoOffline() override {
    SetOperational(false);
    return true;
  }

  bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) override {
    std::uint64_t value = 0;
    std::memcpy(&value, data, static_cast<std::size_t>(std::min(length, 8)));
    writes.push_back({index, sub, length, value});
    if (!Operational()) return Fail(426, 0, 0);
    if (const auto it = aborts.find(Key(index, sub)); it != aborts.end())
      return Fail(414, 5, it->second);
    if (index >= 0x1400 && index < 0x1C00) {
      comm_[Key(index, sub)] = value;
      return true;
    }
    model->Step(platform::MonotonicMs());
    if (!model->Has(index, sub)) return Fail(414, 5, kAbortNoObject);
    if (!model->Writable(index, sub)) return Fail(414, 5, kAbortReadOnly);
    if (model->SizeOf(index, sub) != length) return Fail(414, 5, kAbortLength);
    model->Write(index, sub, value);
    return true;
  }

  int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
              bool raise_error) override {
    ++reads;
    if (!Operational()) return Fail(426, 0, 0) ? 0 : 0;
    const auto refuse = [&](std::uint32_t code) {
      if (raise_error) Fail(413, 5, code);
      return 0;
    };
    if (const auto it = aborts.find(Key(index, sub)); it != aborts.end()) return refuse(it->second);
    std::uint64_t value = 0;
    int size = 0;
    if (index >= 0x1400 && index < 0x1C00) {
      value = Comm(index, sub);
      size = sub == 0 ? 1 : 4;
    } else {
      model->Step(platform::MonotonicMs());
      size = model->SizeOf(index, sub);
      if (size == 0) return refuse(kAbortNoObject);
      value = *model->Read(index, sub);
    }
    const int n = std::min(length, size);
    std::memcpy(buffer, &value, static_cast<std::size_t>(n));
    return n;
  }

  bool EnableRxPDO(int) override { return true; }

  // The model answers at once on the test's thread; the driver takes the answer next cycle.
  void DispatchSdo() override { RunPostedSdo(); }

  // One cycle's worth of the bus: the model steps to now and its changed transmit PDOs and
  // emergency messages arrive.
  void Exchange() {
    model->Step(platform::MonotonicMs());
    for (const auto& [index, sub] : model->TakeChanged()) pending_.push_back(Key(index, sub));
    for (int k = 0; k < 4 && k < RxPdoCount(); ++k) {
      const std::uint16_t map = static_cast<std::uint16_t>(0x1A00 + k);
      const std::uint64_t cob = Comm(static_cast<std::uint16_t>(0x1800 + k), 1);
      const int count = static_cast<int>(Comm(map, 0));
      if (count == 0 || (cob & 0x80000000u) || silent) continue;
      std::uint64_t value = 0;
      bool touched = force_all;
      int bit = 0;
      for (int e = 1; e <= count && e <= 8; ++e) {
        const auto entry = static_cast<std::uint32_t>(Comm(map, static_cast<std::uint8_t>(e)));
        const std::uint16_t index = static_cast<std::uint16_t>(entry >> 16);
        const std::uint8_t sub = static_cast<std::uint8_t>(entry >> 8);
        const int bits = static_cast<int>(entry & 0xFF);
        if (bits == 0 || bit + bits > 64) break;
        const std::uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
        value |= (model->Read(index, sub).value_or(0) & mask) << bit;
        bit += bits;
        for (std::uint32_t key : pending_)
          if (key == Key(index, sub)) touched = true;
      }
      if (touched) DeliverRxPDO(k, value, 0);
    }
    pending_.clear();
    force_all = false;
    for (const cia402_sim::Emergency& e : model->TakeEmergencies()) {
      EmergencyMessage m;
      m.code = e.code;
      m.error_register = e.error_register;
      StoreEmergency(m);
    }
  }

  std::uint64_t Comm(std::uint16_t index, std::uint8_t sub) const {
    if (const auto it = comm_.find(Key(index, sub)); it != comm_.end()) return it->second;
    if (index >= 0x1800 && index < 0x1C00 && sub == 0 && index < 0x1A00) return 5;
    return 0;
  }
  // The SDO writes to an object, in order.
  std::vector<std::uint64_t> WritesTo(std::uint16_t index, std::uint8_t sub) const {
    std::vector<std::uint64_t> values;
    for (const SdoWrite& w : writes)
      if (w.index == index && w.sub == sub) values.push_back(w.value);
    return values;
  }

  DriveModel* model = nullptr;
  std::map<std::uint32_t, std::uint32_t> aborts;  // SDO aborts by request
  std::vector<SdoWrite> writes;
  int reads = 0;
  int pdo_writes[8] = {};
  bool silent = false;     // the drive sends no process data
  bool force_all = false;  // the next exchange sends every transmit PDO

  static std::uint32_t Key(std::uint16_t index, std::uint8_t sub) {
    return static_cast<std::uint32_t>(index) << 8 | sub;
  }

 private:
  bool Fail(int code, int sub, std::uint32_t abort) {
    RaiseFieldBusError(Manager(), 1, code, sub, node, static_cast<int>(abort), nullptr);
    return false;
  }

  std::map<std::uint32_t, std::uint64_t> comm_;
  std::vector<std::uint32_t> pending_;
};

// The model's transport: marks the nodes operational and runs their devices' start-up, as the
// CANopen bus start does.
class ModelTransport final : public FieldBusTransport {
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

// The accessor factory of the harness; the harness under construction gives its model.
inline DriveModel*& ModelForNextAccessor() {
  static DriveModel* model = nullptr;
  return model;
}

inline std::unique_ptr<ACC_DEV> MakeModelAccessor(FieldBusManager&, const char* address) {
  int node = 0;
  std::sscanf(std::strstr(address, "ixxat_can:"), "ixxat_can:%d", &node);
  auto accessor = std::make_unique<ModelAccessor>(node);
  accessor->model = ModelForNextAccessor();
  return accessor;
}

// Advances the clock by 1 ms and lets the drive's data arrive.
class ModelWait final : public CycleWait {
 public:
  explicit ModelWait(ModelAccessor*& accessor) : accessor_(accessor) {}
  Wake Wait() override {
    automation_test::TestClock().AdvanceMs(1);
    if (accessor_ != nullptr && accessor_->Operational()) accessor_->Exchange();
    return Wake::Timer;
  }

 private:
  ModelAccessor*& accessor_;
};

struct HarnessOptions {
  int variant = LXM32::kLXM32i;
  const char* options = "";
  cia402_sim::DriveConfig drive;
  int node = 5;
};

class DriveHarness {
 public:
  explicit DriveHarness(const HarnessOptions& o = {})
      : scoped_clock_(automation_test::TestClock()), model(o.drive) {
    QELauto::RegisterDriveErrors();
    automation_test::TakePostedErrors();
    manager.RegisterAccessorFactory("ixxat_can:", MakeModelAccessor);
    manager.RegisterTransport(ACC_DEV::kTransportCanOpen, &transport_);
    ModelForNextAccessor() = &model;
    const std::string address = "ixxat_can:" + std::to_string(o.node);
    drive.reset(new LXM32("X", 7, address.c_str(), o.variant, o.options, manager));
    ModelForNextAccessor() = nullptr;
    accessor = static_cast<ModelAccessor*>(drive->accessor());
    automation.AddDevice(drive.get());
    drive->SetDebugLevel(5);
  }
  ~DriveHarness() {
    automation.ClearDevices();
    drive.reset();
    manager.DeleteAccessors();
    automation_test::TakePostedErrors();
  }

  // The fieldbus start with the driver's start-up; false with the first error set.
  bool Start() {
    if (!manager.Start(nullptr)) return false;
    automation.BeginLoop();
    return true;
  }
  // Start, power on and wait for the stage to be enabled.
  void StartPowered() {
    ASSERT_TRUE(Start()) << manager.FirstError().code;
    Axis().power = 1;
    ASSERT_TRUE(CycleUntil([&] { return (drive->StatusWord() & 7) == 7; }, 100));
  }
  QELaxis& Axis() { return *drive->Axis(0); }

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
  bool RunToDone(int max_cycles = 20000) {
    return CycleUntil([&] { return Axis().done.IsSet(); }, max_cycles);
  }
  std::vector<automation_test::PostedError> Errors() { return automation_test::TakePostedErrors(); }
  std::vector<int> ErrorCodes() {
    std::vector<int> codes;
    for (const auto& e : Errors()) codes.push_back(e.code);
    return codes;
  }

  testing_support::TempWorkDir dir_;
  platform::ScopedClock scoped_clock_;
  DriveModel model;
  FieldBusManager manager;
  QELauto automation{&manager};
  std::unique_ptr<LXM32> drive;
  ModelAccessor* accessor = nullptr;

 private:
  ModelTransport transport_;
  ModelWait wait_{accessor};
};

}  // namespace drive_test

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
#include "fieldbus/stepped_loop.h"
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
    return stepped_loop::WritesTo(writes, index, sub);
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

using ModelTransport = stepped_loop::StartupTransport;

// The accessor factory of the harness; the harness under construction gives its model.
inline DriveModel*& ModelForNextAccessor() {
  static DriveModel* model = nullptr;
  return model;
}

inline std::unique_ptr<ACC_DEV> MakeModelAccessor(FieldBusManager&, const char* address) {
  auto accessor = std::make_unique<ModelAccessor>(stepped_loop::NodeOf(address));
  accessor->model = ModelForNextAccessor();
  return accessor;
}

using ModelWait = stepped_loop::ExchangeWait<ModelAccessor>;

struct HarnessOptions {
  int variant = LXM32::kLXM32i;
  const char* options = "";
  cia402_sim::DriveConfig drive;
  int node = 5;
};

class DriveHarness : public stepped_loop::SteppedLoop<LXM32, ModelAccessor, DriveModel> {
 public:
  explicit DriveHarness(const HarnessOptions& o = {})
      : SteppedLoop(MakeModelAccessor, 20000, o.drive) {
    ModelForNextAccessor() = &model;
    const std::string address = "ixxat_can:" + std::to_string(o.node);
    Attach(new LXM32("X", 7, address.c_str(), o.variant, o.options, manager));
    ModelForNextAccessor() = nullptr;
  }

  // Start, power on and wait for the stage to be enabled.
  void StartPowered() {
    ASSERT_TRUE(Start()) << manager.FirstError().code;
    Axis().power = 1;
    ASSERT_TRUE(CycleUntil([&] { return (drive->StatusWord() & 7) == 7; }, 100));
  }

  std::unique_ptr<LXM32>& drive = device_;
};

}  // namespace drive_test

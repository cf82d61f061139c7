/*
 * Stands in for field bus hardware in the tests: accessors and transports append most of what is
 * asked of them to one shared event log, in call order, so a test can compare a whole sequence at
 * once. SDO transfers stay out of that log; each accessor keeps its own writes, its count of reads
 * and the table that answers them. The Make functions turn an address text into such an accessor.
 * The log lives as long as the process, so lines that one test leaves in it are still there for
 * the next one to take.
 */
#pragma once
// A scripted accessor and transports for the fieldbus tests: records what the manager and the
// helpers ask of it, and answers SDO reads from a table.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace fieldbus_test {

// The fake clock of these tests. It outlives every test: the process-wide logger's writer
// thread reads whichever clock is installed, and may still hold it when a test ends.
inline platform::FakeClock& TestClock() {
  // Allocated and never deleted, so no static destructor can end the clock while another thread
  // still reads it at exit.
  static platform::FakeClock* clock = new platform::FakeClock();
  return *clock;
}

struct SdoWrite {
  std::uint16_t index;
  std::uint8_t sub;
  std::vector<std::uint8_t> bytes;
  bool operator==(const SdoWrite&) const = default;
};

class Log {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Hands the lines over and empties the log under one lock, so a line added meanwhile is
    // neither lost nor returned twice.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What every scripted accessor and transport of a test writes to.
inline Log& Events() {
  static Log log;
  return log;
}

class ScriptedAccessor final : public ACC_DEV {
 public:
  ScriptedAccessor(std::uint16_t transport, int board_number, int line_number, int node_number)
      : ACC_DEV(transport) {
    board = static_cast<std::uint8_t>(board_number);
    line = static_cast<std::uint8_t>(line_number);
    node = static_cast<std::uint8_t>(node_number);
  }
  bool SendPDOs() override {
    Events().Add("send " + Id());
    for (int i = 0; i < TxPdoCount(); ++i) {
      const std::uint64_t v = TxValue(i);
      // A value counts as sent only when it differs from the last one, so a second call with
      // unchanged values counts nothing. With send_ok false the values are still marked as sent.
      if (v == Tx(i).last_sent) continue;
      Tx(i).last_sent = v;
      CountTx();
    }
    return send_ok;
  }
  bool Shutdown() override {
    Events().Add("shutdown " + Id());
    return true;
  }
  bool GoOffline() override {
    Events().Add("offline " + Id());
    SetOperational(false);
    return true;
  }
  bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) override {
    // Counted before the wait, so a test can see that the loop thread entered a transfer while
    // hold still blocks it.
    if (QELauto::OnLoopThread()) in_cycle.fetch_add(1);
    if (hold != nullptr) hold->Wait();
    const auto* b = static_cast<const std::uint8_t*>(data);
    // Copies the bytes, so the caller may reuse its buffer. The write is recorded even when sdo_ok
    // makes the call report failure.
    writes.push_back({index, sub, std::vector<std::uint8_t>(b, b + length)});
    return sdo_ok;
  }
  int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer, bool) override {
    if (QELauto::OnLoopThread()) in_cycle.fetch_add(1);
    if (hold != nullptr) hold->Wait();
    ++reads;
    const auto it = objects.find({index, sub});
    if (!sdo_ok || it == objects.end()) return 0;
    // Copies the shorter of the two lengths: a 4-byte object read with length 2 gives 2, with
    // length 8 gives 4. An object that is not in the table gives 0, the same as a failed read.
    const int n = std::min<int>(length, static_cast<int>(it->second.size()));
    std::memcpy(buffer, it->second.data(), static_cast<std::size_t>(n));
    return n;
  }
  bool EnableRxPDO(int pdo) override {
    Events().Add("enable " + Id() + " " + std::to_string(pdo));
    return true;
  }
  std::string Id() const { return std::to_string(node); }
  using ACC_DEV::CountTx;

  bool send_ok = true;
  bool sdo_ok = true;
  platform::Event* hold = nullptr;  // SDO transfers wait for it when set
  int reads = 0;
  std::atomic<int> in_cycle{0};  // blocking transfers run by the automation cycle
  std::vector<SdoWrite> writes;
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::vector<std::uint8_t>> objects;
};

// "ixxat_can:N", "vantel_vek:B->canL:N" and "modbus:N" as their transports parse them.
inline std::unique_ptr<ACC_DEV> MakeXat(FieldBusManager&, const char* address) {
  int node = 0;
  // The prefix may stand anywhere in the address but must be there, as its position is where
  // parsing begins. "ixxat_can:5" gives node 5.
  std::sscanf(std::strstr(address, "ixxat_can:"), "ixxat_can:%d", &node);
  return std::make_unique<ScriptedAccessor>(ACC_DEV::kTransportCanOpen, 0, 0, node);
}
inline std::unique_ptr<ACC_DEV> MakeVek(FieldBusManager&, const char* address) {
  int board = 0, line = 0, node = 0;
  std::sscanf(std::strstr(address, "vantel_vek:"), "vantel_vek:%d->can%d:%d", &board, &line, &node);
  return std::make_unique<ScriptedAccessor>(ACC_DEV::kTransportBoard, board, line, node);
}
inline std::unique_ptr<ACC_DEV> MakeModbus(FieldBusManager&, const char* address) {
  int node = 0;
  std::sscanf(std::strstr(address, "modbus:"), "modbus:%d", &node);
  return std::make_unique<ScriptedAccessor>(ACC_DEV::kTransportModbus, 0, 0, node);
}

class ScriptedTransport final : public FieldBusTransport {
 public:
  explicit ScriptedTransport(std::string name) : name_(std::move(name)) {}
  bool Start(FieldBusManager& manager) override {
    Events().Add("start " + name_);
    // Accessors become operational even when the start is scripted to fail; the error is raised
    // before false is returned.
    for (int i = 0; i < manager.AccessorCount(); ++i) manager.Accessor(i)->SetOperational(true);
    if (!start_ok) manager.RaiseError(1, fail_code, 0, 0, 0, nullptr);
    return start_ok;
  }
  void StopBus(FieldBusManager&) override { Events().Add("stopbus " + name_); }
  void Close(FieldBusManager&) override { Events().Add("close " + name_); }
  void Flush(FieldBusManager&) override { Events().Add("flush " + name_); }
  bool start_ok = true;
  int fail_code = 402;

 private:
  std::string name_;
};

}  // namespace fieldbus_test

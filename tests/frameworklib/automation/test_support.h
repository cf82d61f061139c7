#pragma once
// Helpers shared by the automation tests: a capture of the process log, a scripted fieldbus,
// a wait that advances the fake clock, and a device that records its cycle operations.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/automation/bus_link.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "platform/clock.h"
#include "platform/window_messages.h"

namespace automation_test {

// The fake clock of these tests. It outlives every test: the process-wide logger's writer
// thread reads whichever clock is installed, and may still hold it when a test ends.
inline platform::FakeClock& TestClock() {
  static platform::FakeClock* clock = new platform::FakeClock();
  return *clock;
}

// Lines logged since construction, optionally of one category.
class LogCapture {
 public:
  LogCapture() : start_(GetLog()->Produced()) {}
  std::vector<std::string> Lines(int category = -1) const {
    std::vector<std::string> lines;
    const std::uint64_t end = GetLog()->Produced();
    for (std::uint64_t n = start_; n < end; ++n) {
      LogEntry e{};
      if (GetLog()->ReadEntry(n, e) && (category < 0 || e.category == category))
        lines.emplace_back(e.text);
    }
    return lines;
  }
  int Count(const std::string& prefix, int category = -1) const {
    int n = 0;
    for (const std::string& l : Lines(category))
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  std::uint64_t start_;
};

struct PostedError {
  int code, sub1, sub2, sub3, unit, axis;
  std::string message, id;
};

// Takes every error record waiting for the main panel.
inline std::vector<PostedError> TakePostedErrors() {
  std::vector<PostedError> out;
  while (auto m = platform::MainWindowQueue().Get(0)) {
    const auto* r = dynamic_cast<const ErrorRecord*>(m->payload.get());
    if (m->message != kWmErrorRecord || r == nullptr) continue;
    out.push_back({r->code, r->sub1, r->sub2, r->sub3, r->unit, r->axis, r->message, r->idText});
  }
  return out;
}

// A record of the loop's calls, in order, shared by the fake bus, devices and callbacks.
class Trace {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    events_.push_back(what);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A fieldbus whose results the test sets.
class FakeBus final : public FieldBusLink {
 public:
  explicit FakeBus(Trace* trace = nullptr) : trace_(trace) {}
  bool Start(void (*)(const char*)) override {
    ++starts;
    if (on_start) on_start();
    if (start_results.empty()) return true;
    const FieldBusFirstError e = start_results.front();
    start_results.erase(start_results.begin());
    first = e;
    return e.code == 0;
  }
  void Stop() override { Note("stop"); }
  void DeleteAccessors() override { Note("delete"); }
  bool LatchRxPDOs() override {
    Note("latch");
    return first.code == 0;
  }
  bool SendTxPDOs() override {
    Note("send");
    return send_ok;
  }
  void ResetCycleCounters() override { counters = next_counters; }
  SdoCycleCounters CycleCounters() const override { return counters; }
  std::uint32_t RxPdoTotal() const override { return rx_total; }
  std::uint32_t TxPdoTotal() const override { return tx_total; }
  platform::Waitable& CycleEvent() override { return event; }
  FieldBusFirstError FirstError() const override { return first; }
  bool ClearFirstError() override {
    ++clears;
    if (first.code == 419 || first.code == 420 || first.code == 421 || first.code == 427)
      return false;
    first = {};
    return true;
  }

  std::vector<FieldBusFirstError> start_results;  // one per start; empty: success
  FieldBusFirstError first;
  bool send_ok = true;
  SdoCycleCounters next_counters;  // what the next cycle's transfers add up to
  SdoCycleCounters counters;
  std::uint32_t rx_total = 0;
  std::uint32_t tx_total = 0;
  int starts = 0;
  int clears = 0;
  std::function<void()> on_start;
  platform::Event event{false, false};

 private:
  void Note(const char* what) {
    if (trace_) trace_->Add(what);
  }
  Trace* trace_;
};

// Advances the fake clock by the set wait and wakes as told.
class FakeWait final : public CycleWait {
 public:
  explicit FakeWait(platform::FakeClock& clock, std::int64_t wait_ms = 1)
      : clock_(clock), wait_ms(wait_ms) {}
  Wake Wait() override {
    clock_.AdvanceMs(wait_ms);
    return by_event ? Wake::Event : Wake::Timer;
  }

 private:
  platform::FakeClock& clock_;

 public:
  std::int64_t wait_ms;
  bool by_event = false;
};

// A device that notes its cycle operations and runs an optional hook in each.
class TraceDevice : public QELdrv {
 public:
  TraceDevice(const char* name, Trace* trace) : QELdrv(name, 1), trace_(trace) {}
  void ReadInputs() override {
    Note("R");
    if (on_read) on_read();
  }
  void Execute() override {
    Note("E");
    if (on_execute) on_execute();
  }
  void WriteOutputs() override {
    Note("W");
    if (on_write) on_write();
  }
  void Unload() override {
    ++unloads;
    Note("U");
  }
  int GetText(const char* key, std::span<char> out, int) override {
    const std::string* text = std::strcmp(key, "ErrorMessage") == 0     ? &error_text
                              : std::strcmp(key, "WarningMessage") == 0 ? &warning_text
                                                                        : nullptr;
    if (text == nullptr || text->empty()) return 0;
    std::snprintf(out.data(), out.size(), "%s", text->c_str());
    return 1;
  }

  std::function<void()> on_read, on_execute, on_write;
  int unloads = 0;
  std::string error_text, warning_text;

 private:
  void Note(const char* op) {
    if (trace_) trace_->Add(std::string(op) + Name());
  }
  Trace* trace_;
};

// A device that completes a move request after `cycles` executes, with an error code when set.
class MotionDevice : public QELdrv {
 public:
  explicit MotionDevice(const char* name = "Motion") : QELdrv(name, 2) {}
  void Execute() override {
    ++executes;
    if (!RequestPending(0, kMoveRequest)) {
      countdown_ = -1;
      return;
    }
    if (countdown_ < 0) countdown_ = cycles;
    if (--countdown_ > 0) return;
    if (fail_code != 0) Axis(0)->error_code = fail_code;
    Axis(0)->actual_value = Axis(0)->move_target.Load();
    ClearRequest(0, kMoveRequest);
    SignalDone(0);
    ++moves_done;
  }
  int cycles = 3;
  int fail_code = 0;
  std::atomic<int> executes{0};
  std::atomic<int> moves_done{0};

 private:
  int countdown_ = -1;
};

}  // namespace automation_test

#pragma once
// The one clock of the system: monotonic ticks (the performance counter), wall time and sleep.
// Production code reads time only through Clock(); tests install a FakeClock so that no test
// sleeps through multi-second waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

struct WallTime {
  std::int64_t seconds = 0;       // Unix time
  std::int32_t milliseconds = 0;  // 0..999
};

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Monotonic nanoseconds since an arbitrary origin (the performance counter, 1e9 ticks/s).
  virtual std::int64_t MonotonicNs() = 0;
  virtual WallTime Now() = 0;
  virtual void SleepMs(std::int64_t ms) = 0;
};

// The process-wide clock; the system clock unless a test installed another. Each call goes to
// the clock installed at that moment, so the reference may be kept.
ClockSource& Clock();
// Installs a clock (nullptr restores the system clock). Tests only. Returns once no call is
// still running on the clock it replaced, which its owner may then destroy while other threads
// go on reading the clock.
void SetClock(ClockSource* clock);

inline std::int64_t PerfCounter() { return Clock().MonotonicNs(); }
constexpr std::int64_t kPerfCounterFrequency = 1'000'000'000;
inline std::int64_t MonotonicMs() { return Clock().MonotonicNs() / 1'000'000; }
inline void SleepMs(std::int64_t ms) { Clock().SleepMs(ms); }

class SystemClock final : public ClockSource {
 public:
  std::int64_t MonotonicNs() override;
  WallTime Now() override;
  void SleepMs(std::int64_t ms) override;
};

// A clock that moves only when told. SleepMs advances it at once (a sleeping thread returns
// immediately), so code paced by sleeps runs without real waiting.
class FakeClock final : public ClockSource {
 public:
  explicit FakeClock(std::int64_t wall_seconds = 1'765'000'000) : wall_origin_s_(wall_seconds) {}
  std::int64_t MonotonicNs() override { return mono_ns_.load(std::memory_order_acquire); }
  WallTime Now() override;
  void SleepMs(std::int64_t ms) override { AdvanceMs(ms); }
  void AdvanceMs(std::int64_t ms) { mono_ns_.fetch_add(ms * 1'000'000, std::memory_order_acq_rel); }
  void AdvanceNs(std::int64_t ns) { mono_ns_.fetch_add(ns, std::memory_order_acq_rel); }
  void SetWallSeconds(std::int64_t s) { wall_origin_s_.store(s - MonotonicNs() / 1'000'000'000); }

 private:
  std::atomic<std::int64_t> mono_ns_{1'000'000'000};
  std::atomic<std::int64_t> wall_origin_s_;
};

// Installs a clock for the life of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(ClockSource& c) { SetClock(&c); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform

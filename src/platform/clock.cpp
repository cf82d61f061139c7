#include "platform/clock.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

namespace platform {
namespace {

SystemClock& TheSystemClock() {
  // Never destroyed: detached threads may read the clock while the process exits.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

// The installed clock and the calls in flight on it. Process-wide threads (the logger's writer)
// read the clock at any time, and a test destroys its clock right after uninstalling it, so a
// replacement waits until no call is still running on the old clock. Calls count themselves in
// one of two counters chosen by the epoch; a replacement flips the epoch after publishing the new
// clock and waits for the old epoch's counter only, so a stream of new calls cannot hold it up.
struct Installation {
  std::atomic<ClockSource*> clock{nullptr};
  std::atomic<unsigned> epoch{0};
  std::atomic<int> calls[2] = {0, 0};
  std::mutex replace_mu;  // one replacement at a time: each waits for its own epoch
};

Installation& Installed() {
  static Installation* installation = new Installation;  // never destroyed, as the system clock
  return *installation;
}

// Runs f on the clock installed at this moment.
template <typename F>
auto CallInstalled(F f) {
  Installation& in = Installed();
  // The system clock lives for ever: with no clock installed the call needs no counting.
  if (in.clock.load(std::memory_order_acquire) == nullptr) return f(TheSystemClock());
  // Sequentially consistent, as SetClock: a call that still loads the old clock has counted
  // itself before the replacement flipped the epoch, in the counter the replacement waits for.
  std::atomic<int>& calls = in.calls[in.epoch.load() & 1];
  calls.fetch_add(1);
  struct Leave {
    std::atomic<int>& calls;
    ~Leave() { calls.fetch_sub(1, std::memory_order_release); }
  } leave{calls};
  ClockSource* c = in.clock.load();
  return f(c ? *c : TheSystemClock());
}

// What Clock() hands out: every call goes to the clock installed at that moment.
class InstalledClock final : public ClockSource {
 public:
  std::int64_t MonotonicNs() override {
    return CallInstalled([](ClockSource& c) { return c.MonotonicNs(); });
  }
  WallTime Now() override {
    return CallInstalled([](ClockSource& c) { return c.Now(); });
  }
  void SleepMs(std::int64_t ms) override {
    CallInstalled([ms](ClockSource& c) { c.SleepMs(ms); });
  }
};

}  // namespace

ClockSource& Clock() {
  static InstalledClock* const clock = new InstalledClock;  // never destroyed
  return *clock;
}

void SetClock(ClockSource* clock) {
  Installation& in = Installed();
  std::lock_guard lock(in.replace_mu);
  in.clock.store(clock);
  const unsigned old_epoch = in.epoch.fetch_add(1);
  // Acquire: the old clock's last calls happen before its owner may destroy it.
  while (in.calls[old_epoch & 1].load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

std::int64_t SystemClock::MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

WallTime SystemClock::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec / 1'000'000)};
}

void SystemClock::SleepMs(std::int64_t ms) {
  if (ms <= 0) return;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

WallTime FakeClock::Now() {
  const std::int64_t ns = MonotonicNs();
  return {wall_origin_s_.load() + ns / 1'000'000'000,
          static_cast<std::int32_t>((ns / 1'000'000) % 1000)};
}

}  // namespace platform

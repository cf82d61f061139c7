#include "platform/clock.h"

#include <ctime>
#include <cerrno>

namespace platform {
namespace {

SystemClock& TheSystemClock() {
  // Never destroyed: detached threads may read the clock while the process exits.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

std::atomic<ClockSource*>& Installed() {
  static std::atomic<ClockSource*> installed{nullptr};
  return installed;
}

}  // namespace

ClockSource& Clock() {
  ClockSource* c = Installed().load(std::memory_order_acquire);
  return c ? *c : TheSystemClock();
}

void SetClock(ClockSource* clock) { Installed().store(clock, std::memory_order_release); }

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

#pragma once
// The reference of a cycle's CPU time: fixed arithmetic on the loop's timer (1 ms, or the
// loop's own period) at the loop's priority, tuned so that its median equals the loop's measured
// median. A loaded machine stretches the tail of fixed work too (cache and core sharing,
// frequency), so a loop's p99 is judged as a ratio of this loop's p99, both measured in the same
// run.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "bench_goals.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace bench {

inline std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// `rounds` dependent multiply-adds: the same instructions every time, no memory beyond registers.
inline std::uint64_t FixedWork(std::uint64_t rounds) {
  std::uint64_t x = 88172645463325252ULL;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    asm volatile("" : "+r"(x));
  }
  return x;
}

struct FixedWorkRun {
  std::uint64_t rounds = 0;
  std::vector<std::int64_t> cpu_ns;  // each cycle's CPU time
  double target_ns = 0;              // the loop's median it was tuned to
};

// Fixed work of `rounds` on a periodic timer of `period_us` for `cycles` wake-ups, at the
// highest thread priority as the loops run; each cycle's CPU time.
inline std::vector<std::int64_t> RunFixedWork(std::uint64_t rounds, int cycles,
                                              int period_us = 1000) {
  std::vector<std::int64_t> cpu;
  cpu.reserve(static_cast<std::size_t>(cycles));
  platform::Thread thread("fixed-work", platform::ThreadPriority::Highest, [&] {
    platform::PeriodicTimer timer;
    timer.Start(period_us);
    std::uint64_t sink = 0;
    for (int i = 0; i < cycles; ++i) {
      timer.Wait(platform::kInfinite);
      const std::int64_t t0 = ThreadCpuNs();
      sink += FixedWork(rounds);
      cpu.push_back(ThreadCpuNs() - t0);
    }
    timer.Stop();
    if (sink == 42) cpu.push_back(0);  // keeps the work
  });
  thread.Join();
  return cpu;
}

// Tunes the fixed work on the timer until its median is `target_ns` (a few short rounds), then
// runs it for `seconds`. A short round's median can miss the long run's (the clock's and the
// caches' state settles over seconds, a load comes and goes): a run whose median misses the
// target by more than 5% is scaled and run again, at most three times, and the closest kept.
inline FixedWorkRun RunFixedWorkTuned(double target_ns, double seconds, int period_us = 1000) {
  FixedWorkRun run;
  run.target_ns = target_ns;
  // First guess from one long batch, then corrected on the timer, where caches and clocks are
  // as the loop finds them.
  const std::int64_t t0 = ThreadCpuNs();
  FixedWork(1'000'000);
  const double ns_per_round = std::max(0.01, static_cast<double>(ThreadCpuNs() - t0) / 1e6);
  double rounds = std::max(1.0, target_ns / ns_per_round);
  for (int pass = 0; pass < 5; ++pass) {
    const double p50 =
        Percentile(RunFixedWork(static_cast<std::uint64_t>(rounds), 500, period_us), 0.5);
    if (p50 > 0) rounds = std::max(1.0, rounds * target_ns / p50);
  }
  const int cycles = std::max(1, static_cast<int>(seconds * 1e6 / period_us));
  double best_miss = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::int64_t> cpu =
        RunFixedWork(static_cast<std::uint64_t>(rounds), cycles, period_us);
    const double p50 = Percentile(cpu, 0.5);
    const double miss = target_ns > 0 ? std::abs(p50 / target_ns - 1) : 0;
    if (best_miss < 0 || miss < best_miss) {
      best_miss = miss;
      run.rounds = static_cast<std::uint64_t>(rounds);
      run.cpu_ns = std::move(cpu);
    }
    if (miss <= 0.05 || p50 <= 0) break;
    rounds = std::max(1.0, rounds * target_ns / p50);
  }
  return run;
}

}  // namespace bench

// Cost of one LogPrint on the producing thread, p50 and p99.9, with 1 and 4 producers, beside
// spdlog's asynchronous logger doing the same work (file sink, ring of 8192, oldest overwritten
// when full, as ours). Run from an optimised build:
//   log_bench [messages per producer, default 100000]
// Two loads: bursts of 64 messages with 1 ms pauses (a heavy load that both writers sustain;
// the first call after a pause meets cold caches), and back-to-back calls (producers contend
// for the ring all the time and run far ahead of either writer, which then drops the oldest).

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kBurst = 64;
enum class Load { Bursts, BackToBack };
constexpr int kWarmup = 20'000;
constexpr const char* kStates[] = {"idle", "moving", "homing", "fault"};

struct Figures {
  double p50_ns = 0;
  double p999_ns = 0;
};

double Percentile(std::vector<std::int64_t>& samples, double q) {
  const auto k = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                   samples.end());
  return static_cast<double>(samples[k]);
}

// Runs `threads` producers, each calling log_one(thread, i) `messages` times, and measures every
// call on its own thread.
Figures Measure(Load load, int threads, int messages,
                const std::function<void(int, int)>& log_one) {
  const bool pauses = load == Load::Bursts;
  std::vector<std::vector<std::int64_t>> per_thread(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      auto& samples = per_thread[static_cast<std::size_t>(t)];
      samples.resize(static_cast<std::size_t>(messages));
      for (int i = 0; i < kWarmup; ++i) {
        log_one(t, i);
        if (pauses && i % kBurst == kBurst - 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = 0; i < messages; ++i) {
        const auto start = SteadyClock::now();
        log_one(t, i);
        samples[static_cast<std::size_t>(i)] = (SteadyClock::now() - start).count();
        if (pauses && i % kBurst == kBurst - 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& p : producers) p.join();
  std::vector<std::int64_t> all;
  for (auto& s : per_thread) all.insert(all.end(), s.begin(), s.end());
  Figures f;
  f.p50_ns = Percentile(all, 0.5);
  f.p999_ns = Percentile(all, 0.999);
  return f;
}

double TimerOverheadNs() {
  std::vector<std::int64_t> s(100'000);
  for (auto& v : s) {
    const auto start = SteadyClock::now();
    v = (SteadyClock::now() - start).count();
  }
  return Percentile(s, 0.5);
}

Figures MeasureLogPrint(Load load, int threads, int messages) {
  QELlog log;
  OpenLogFile(&log, false);
  const int category = RegisterLogCategory(&log, "Automat");
  const Figures f = Measure(load, threads, messages, [&](int t, int i) {
    LogPrint(&log, category, "Axis %d moved to %d (state %s)", t, i, kStates[i & 3]);
  });
  CloseLog(&log);
  return f;
}

// The floor: formatting the same text into a stack buffer and nothing else. On a busy machine
// its p99.9 shows what preemption and cold caches add to any call of this length.
Figures MeasureFormatOnly(Load load, int threads, int messages) {
  std::atomic<int> sink{0};
  const Figures f = Measure(load, threads, messages, [&](int t, int i) {
    char text[119];
    std::snprintf(text, sizeof text, "Axis %d moved to %d (state %s)", t, i, kStates[i & 3]);
    sink.fetch_add(text[5], std::memory_order_relaxed);
  });
  return f;
}

Figures MeasureSpdlog(Load load, int threads, int messages) {
  spdlog::init_thread_pool(QELlog::kRingSize, 1);
  auto logger =
      spdlog::basic_logger_mt<spdlog::async_factory_nonblock>("Automat", "spdlog.log", true);
  logger->set_pattern("%d/%m/%y %H:%M:%S.%e %n: %v");
  const Figures f = Measure(load, threads, messages, [&](int t, int i) {
    logger->info("Axis {} moved to {} (state {})", t, i, kStates[i & 3]);
  });
  logger->flush();
  spdlog::drop_all();
  spdlog::shutdown();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100'000;
  std::string dir = (std::filesystem::temp_directory_path() / "plx-log-bench-XXXXXX").string();
  std::error_code ec;
  if (!mkdtemp(dir.data()) || (std::filesystem::current_path(dir, ec), ec)) {
    std::fprintf(stderr, "log_bench: no temporary folder\n");
    return 1;
  }
  double load_average[3] = {};
  getloadavg(load_average, 3);
  std::printf(
      "%d messages per producer; timer overhead %.0f ns (included in every figure); "
      "load average %.1f on %u cores\n",
      messages, TimerOverheadNs(), load_average[0], std::thread::hardware_concurrency());
  bool goals = true;
  for (const Load load : {Load::Bursts, Load::BackToBack}) {
    std::printf("\n%s\n%-10s %-8s %10s %12s\n",
                load == Load::Bursts ? "bursts of 64, 1 ms pauses" : "back-to-back calls",
                "producers", "call", "p50 ns", "p99.9 ns");
    for (const int threads : {1, 4}) {
      const Figures ours = MeasureLogPrint(load, threads, messages);
      const Figures theirs = MeasureSpdlog(load, threads, messages);
      const Figures floor = MeasureFormatOnly(load, threads, messages);
      std::printf("%-10d %-8s %10.0f %12.0f\n", threads, "snprintf", floor.p50_ns, floor.p999_ns);
      std::printf("%-10d %-8s %10.0f %12.0f\n", threads, "LogPrint", ours.p50_ns, ours.p999_ns);
      std::printf("%-10d %-8s %10.0f %12.0f\n", threads, "spdlog", theirs.p50_ns, theirs.p999_ns);
      std::printf("%-10d %-8s %10.2f %12.2f   (LogPrint / spdlog)\n", threads, "ratio",
                  ours.p50_ns / theirs.p50_ns, ours.p999_ns / theirs.p999_ns);
      goals = goals && ours.p50_ns <= theirs.p50_ns;
      if (threads == 4) goals = goals && ours.p999_ns < 5'000;
    }
  }
  std::printf("\ngoals (p50 no slower than spdlog, p99.9 with 4 producers under 5 us): %s\n",
              goals ? "met" : "missed");
  std::filesystem::remove_all(dir, ec);
  return 0;
}

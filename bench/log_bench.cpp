// Cost of one LogPrint on the producing thread, p50 and p99.9, with 1 and 4 producers, beside
// spdlog's asynchronous logger doing the same work (file sink, ring of 8192, oldest overwritten
// when full, as ours). Run from an optimised build:
//   log_bench [messages per producer, default 100000]
//   log_bench soak [seconds, default 180]
// The soak floods the logger from four producers back to back while its writer rotates files
// and a reader copies recent entries from the ring; then every line left in the log files and
// every copy must be one whole message, each producer's messages in their order.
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
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "frameworklib/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kBurst = 64;
enum class Load { Bursts, BackToBack };
constexpr int kWarmup = 20'000;
constexpr int kRounds = 5;
// LogPrint's p99.9 with 4 producers back to back, at most this many times the same producers'
// snprintf alone.
constexpr double kTailRatio = 4;
constexpr const char* kStates[] = {"idle", "moving", "homing", "fault"};

struct Figures {
  double p50_ns = 0;
  double p999_ns = 0;
};

// Each figure's median over the rounds.
Figures Median(std::vector<Figures> rounds) {
  Figures m;
  for (double Figures::*field : {&Figures::p50_ns, &Figures::p999_ns}) {
    std::sort(rounds.begin(), rounds.end(),
              [field](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    m.*field = rounds[rounds.size() / 2].*field;
  }
  return m;
}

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

// The floor of any multi-producer log that keeps one order: the same text plus one increment of
// a counter shared by the producers. Its p99.9 shows what contention for one cache line costs.
Figures MeasureFormatAndCount(Load load, int threads, int messages) {
  alignas(64) static std::atomic<std::uint64_t> counter{0};
  return Measure(load, threads, messages, [&](int t, int i) {
    char text[119];
    std::snprintf(text, sizeof text, "Axis %d moved to %d (state %s)", t, i, kStates[i & 3]);
    counter.fetch_add(static_cast<std::uint64_t>(text[5]), std::memory_order_relaxed);
  });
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

constexpr int kSoakProducers = 4;

std::uint64_t SoakCheck(int producer, std::uint64_t i) {
  return (i * 2654435761u + static_cast<std::uint64_t>(producer) * 7919u) % 10'000'000'000u;
}

void FormatSoak(char (&text)[QELlog::kMaxTextChars + 1], int producer, std::uint64_t i) {
  std::snprintf(text, sizeof text, "p%d %020" PRIu64 " %010" PRIu64 " %-24s end", producer, i,
                SoakCheck(producer, i), "soak");
}

// Parses a soak message; false when it is not one whole message.
bool ParseSoak(std::string_view text, int* producer, std::uint64_t* i) {
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "p%d %" SCNu64, producer, i) != 2 || *producer < 0 ||
      *producer >= kSoakProducers)
    return false;
  char expected[QELlog::kMaxTextChars + 1];
  FormatSoak(expected, *producer, *i);
  return text == expected;
}

int Soak(int seconds) {
  auto log = std::make_unique<QELlog>();
  OpenLogFile(log.get(), false);
  std::atomic<bool> stop{false};
  std::uint64_t sent[kSoakProducers] = {};
  std::atomic<std::uint64_t> reads{0}, torn_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSoakProducers; ++t)
    threads.emplace_back([&, t] {
      std::uint64_t i = 0;
      char text[QELlog::kMaxTextChars + 1];
      for (; !stop.load(std::memory_order_relaxed); ++i) {
        FormatSoak(text, t, i);
        LogPrint(log.get(), 0, "%s", text);
      }
      sent[t] = i;
    });
  threads.emplace_back([&] {
    std::mt19937_64 random(1);
    while (!stop.load(std::memory_order_relaxed)) {
      const std::uint64_t produced = log->Produced();
      if (produced < 2) continue;
      LogEntry e{};
      const std::uint64_t n = produced - 1 - random() % std::min<std::uint64_t>(produced - 1, 8000);
      int producer = 0;
      std::uint64_t i = 0;
      if (!log->ReadEntry(n, e) || e.text[0] != 'p') continue;
      reads.fetch_add(1, std::memory_order_relaxed);
      if (!ParseSoak(e.text, &producer, &i)) torn_reads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  threads.emplace_back([&] {  // flushes now and then, as the crash handler and ZipLogs do
    while (!stop.load(std::memory_order_relaxed)) {
      FlushLog(log.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if ((s + 1) % 30 == 0)
      std::printf("  %3d s: %" PRIu64 " produced, %" PRIu64 " written or skipped\n", s + 1,
                  log->Produced(), log->Written());
  }
  stop = true;
  for (auto& t : threads) t.join();
  LogPrint(log.get(), 0, "soak done");
  FlushLog(log.get());
  const std::string current = log->FileName();
  CloseLog(log.get());

  // The files left (the folder keeps the newest 100 MiB), oldest first.
  std::vector<std::filesystem::directory_entry> files;
  for (const auto& f : std::filesystem::directory_iterator("Logs"))
    if (f.path().extension() == ".log") files.push_back(f);
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.last_write_time() < b.last_write_time(); });
  std::int64_t last[kSoakProducers];
  std::fill(std::begin(last), std::end(last), -1);
  std::uint64_t lines = 0, torn = 0, disorder = 0, files_not_closed = 0, bytes = 0;
  bool done_seen = false;
  for (const auto& f : files) {
    bytes += f.file_size();
    std::ifstream in(f.path(), std::ios::binary);
    std::string line;
    bool closed = false;
    while (std::getline(in, line)) {
      closed = line == "---------- Automatic log close ----------";
      if (closed) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t at = line.find(" QEL: ");
      if (at == std::string::npos) {
        ++torn;
        continue;
      }
      const std::string_view text = std::string_view(line).substr(at + 6);
      done_seen = done_seen || text == "soak done";
      if (text.empty() || text[0] != 'p') continue;
      int producer = 0;
      std::uint64_t i = 0;
      if (!ParseSoak(text, &producer, &i)) {
        ++torn;
        continue;
      }
      if (static_cast<std::int64_t>(i) <= last[producer]) ++disorder;
      last[producer] = static_cast<std::int64_t>(i);
      ++lines;
    }
    if (!closed && f.path().filename() != current) ++files_not_closed;
  }
  std::uint64_t total = 0;
  for (std::uint64_t n : sent) total += n;
  std::printf("soak: %d s, %d producers back to back: %" PRIu64
              " messages (%.0f per second)\n"
              "  ring copies checked %" PRIu64 ", torn %" PRIu64
              "\n"
              "  %zu log files left (%.1f MiB), %" PRIu64 " messages in them, torn lines %" PRIu64
              ", out of order %" PRIu64 ", files without their close marker %" PRIu64
              ", last message %s\n",
              seconds, kSoakProducers, total, static_cast<double>(total) / seconds, reads.load(),
              torn_reads.load(), files.size(), static_cast<double>(bytes) / (1 << 20), lines, torn,
              disorder, files_not_closed, done_seen ? "written" : "MISSING");
  const bool ok = torn_reads == 0 && torn == 0 && disorder == 0 && files_not_closed == 0 &&
                  done_seen && lines > 0;
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool soak = argc > 1 && std::strcmp(argv[1], "soak") == 0;
  const int messages = !soak && argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100'000;
  // The soak rewrites up to 100 MiB of log files many times over: in memory where possible.
  std::error_code ec;
  const std::filesystem::path base = soak && std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string dir = (base / "plx-log-bench-XXXXXX").string();
  if (!mkdtemp(dir.data()) || (std::filesystem::current_path(dir, ec), ec)) {
    std::fprintf(stderr, "log_bench: no temporary folder\n");
    return 1;
  }
  if (soak) {
    const int code = Soak(argc > 2 ? std::max(1, std::atoi(argv[2])) : 180);
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(dir, ec);
    return code;
  }
  double load_average[3] = {};
  getloadavg(load_average, 3);
  std::printf(
      "%d messages per producer, medians of %d rounds; timer overhead %.0f ns (included in "
      "every figure); load average %.1f on %u cores\n",
      messages, kRounds, TimerOverheadNs(), load_average[0], std::thread::hardware_concurrency());
  std::vector<bench::Goal> goals;
  for (const Load load : {Load::Bursts, Load::BackToBack}) {
    std::printf("\n%s\n%-10s %-8s %10s %12s\n",
                load == Load::Bursts ? "bursts of 64, 1 ms pauses" : "back-to-back calls",
                "producers", "call", "p50 ns", "p99.9 ns");
    for (const int threads : {1, 4}) {
      // Rounds in turn, each call measured anew in every round; the medians of the rounds.
      std::vector<Figures> ours, theirs, floor, counted;
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < 4; ++k) {
          switch ((round + k) % 4) {
            case 0:
              ours.push_back(MeasureLogPrint(load, threads, messages));
              break;
            case 1:
              theirs.push_back(MeasureSpdlog(load, threads, messages));
              break;
            case 2:
              floor.push_back(MeasureFormatOnly(load, threads, messages));
              break;
            case 3:
              counted.push_back(MeasureFormatAndCount(load, threads, messages));
              break;
          }
        }
      }
      const Figures o = Median(ours), t = Median(theirs), f = Median(floor), c = Median(counted);
      std::printf("%-10d %-8s %10.0f %12.0f\n", threads, "snprintf", f.p50_ns, f.p999_ns);
      std::printf("%-10d %-8s %10.0f %12.0f   (snprintf and one shared increment)\n", threads,
                  "+count", c.p50_ns, c.p999_ns);
      std::printf("%-10d %-8s %10.0f %12.0f\n", threads, "LogPrint", o.p50_ns, o.p999_ns);
      std::printf("%-10d %-8s %10.0f %12.0f\n", threads, "spdlog", t.p50_ns, t.p999_ns);
      std::printf("%-10d %-8s %10.2f %12.2f   (LogPrint / spdlog)\n", threads, "ratio",
                  o.p50_ns / t.p50_ns, o.p999_ns / t.p999_ns);
      const std::string what = std::string(load == Load::Bursts ? "bursts" : "back-to-back") +
                               ", " + std::to_string(threads) + " producer" +
                               (threads > 1 ? "s" : "");
      goals.push_back({"LogPrint p50, " + what, o.p50_ns, t.p50_ns, "ns",
                       "spdlog's asynchronous logger", bench::Bound::RatioAtMost, 1});
      // The tail against the same producers formatting alone: what preemption and cold caches
      // add to a call of this length moves both.
      if (threads == 4 && load == Load::BackToBack)
        goals.push_back({"LogPrint p99.9, " + what, o.p999_ns, f.p999_ns, "ns",
                         "snprintf of the same messages, same producers and load",
                         bench::Bound::RatioAtMost, kTailRatio});
    }
  }
  std::printf("\n");
  for (const bench::Goal& g : goals) bench::PrintGoal(g);
  std::filesystem::remove_all(dir, ec);
  return 0;
}

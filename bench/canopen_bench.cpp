// The automation loop at 1 ms with 32 simulated CANopen nodes of four receive and four transmit
// PDOs each on the virtual bus (the real accessor, master layer and bus). Every timer cycle
// writes a new value into all 128 transmit PDOs; the nodes echo them. Reported:
//   cycle CPU time (the loop thread's CPU time from its wake-up to the end of the send) p50/p99,
//   timer wake-ups: how late each came after its scheduled time (the timer's n-th expiry),
//   PDO round trip in 1 ms periods (written in period n, echo latched in period n + k) and in
//   time, and each echo later than 2 periods set beside the timer: whether one of the wake-ups
//   it waited for came more than half a period late (or an expiry was skipped).
// Goals: the timer cycles' CPU p99 at most 1.5x that of fixed arithmetic tuned to their median
// on the same 1 ms timer (run after the loop for as long); no echo later than 2 periods unless the
// timer itself woke late in its window.
// BM_TimerJitter, run first, is the reference: a thread of the loop's priority on the bare 1 ms
// timer with nothing else to do, lateness measured the same way; the loop reports its timer
// lateness p99 as a ratio of it.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "canopen_sim/sim_network.h"
#include "fieldbus/acc_dev.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/canopen/xat_bus.h"
#include "fieldbus/fieldbus_manager.h"
#include "fixed_work.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

constexpr int kNodes = 32;
constexpr int kPdos = 4;
constexpr int kHistory = 1 << 16;  // sequence numbers and periods remembered
constexpr std::int64_t kPeriodNs = 1'000'000;
constexpr std::int64_t kLateNs = kPeriodNs / 2;  // a timer wake-up this late counts as late

std::int64_t bare_late_p99_ns = 0;  // BM_TimerJitter's result, for the loop's ratio

std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// What the loop thread shares with the devices (all on the loop thread).
struct Run {
  std::uint64_t cycle = 0;        // cycles run so far (timer and event wake-ups)
  bool timer_cycle = false;       // this cycle was woken by the timer
  std::uint64_t seq = 0;          // the value written by the last timer cycle
  std::uint64_t period = 0;       // timer expiries so far: the current 1 ms period
  std::array<std::uint64_t, kHistory> sent_cycle{};   // cycle of the write
  std::array<std::uint64_t, kHistory> sent_period{};  // period of the write
  std::array<std::int64_t, kHistory> sent_ns{};
  std::array<bool, kHistory> late_period{};  // the wake-up serving this period came late
  std::vector<std::uint32_t> k_histogram = std::vector<std::uint32_t>(16, 0);         // cycles
  std::vector<std::uint32_t> period_histogram = std::vector<std::uint32_t>(16, 0);    // periods
  std::vector<std::int64_t> round_trip_ns;
  std::vector<std::int64_t> timer_late_ns;
  std::uint64_t timer_wakeups_late = 0;
  std::uint64_t echoes = 0;
  std::uint64_t echoes_late = 0;            // later than 2 periods
  std::uint64_t echoes_late_timer_late = 0; // ... with a late timer wake-up in their window

  // Whether a wake-up in periods (from, to] came late.
  bool TimerLateIn(std::uint64_t from, std::uint64_t to) const {
    if (to - from >= static_cast<std::uint64_t>(kHistory)) return true;
    for (std::uint64_t p = from + 1; p <= to; ++p)
      if (late_period[p % kHistory]) return true;
    return false;
  }
};

class EchoDevice final : public QELdrv {
 public:
  EchoDevice(FieldBusManager& manager, int node, Run& run)
      : QELdrv(("Node" + std::to_string(node)).c_str(), 1), run_(run) {
    ACC_DEV* acc = CreateAccessor(&manager, Name(), ("ixxat_can:" + std::to_string(node)).c_str(), this);
    for (int i = 0; i < kPdos; ++i) {
      acc->AddRxPDO(&in_[i], 0, 0);
      acc->AddTxPDO(&out_[i], 0);
    }
  }
  void ReadInputs() override {
    const std::int64_t now = platform::PerfCounter();
    for (int i = 0; i < kPdos; ++i) {
      const std::uint64_t v = in_[i];
      if (v == seen_[i] || v == 0) continue;
      seen_[i] = v;
      const std::uint64_t k = run_.cycle - run_.sent_cycle[v % kHistory];
      ++run_.k_histogram[std::min<std::uint64_t>(k, run_.k_histogram.size() - 1)];
      const std::uint64_t sent = run_.sent_period[v % kHistory];
      const std::uint64_t periods = run_.period - sent;
      ++run_.period_histogram[std::min<std::uint64_t>(periods, run_.period_histogram.size() - 1)];
      if (periods > 2) {
        ++run_.echoes_late;
        if (run_.TimerLateIn(sent, run_.period)) ++run_.echoes_late_timer_late;
      }
      run_.round_trip_ns.push_back(now - run_.sent_ns[v % kHistory]);
      ++run_.echoes;
    }
  }
  void WriteOutputs() override {
    if (!run_.timer_cycle) return;
    for (auto& o : out_) o = run_.seq;
  }

 private:
  Run& run_;
  std::uint64_t in_[kPdos] = {};
  std::uint64_t out_[kPdos] = {};
  std::uint64_t seen_[kPdos] = {};
};

// Follows a periodic timer's schedule: expiry n is due at start + n periods.
class Schedule {
 public:
  void Start(platform::PeriodicTimer& timer) {
    start_ns_ = platform::PerfCounter();
    timer.Start(kPeriodNs / 1000);
  }
  // After a wake-up by the timer: how late it came for the first expiry it serves, and the
  // periods it serves (first..last; more than one when expiries were skipped).
  std::int64_t Woke(const platform::PeriodicTimer& timer, std::uint64_t* first,
                    std::uint64_t* last) {
    *first = expiries_ + 1;
    expiries_ += std::max<std::uint64_t>(timer.LastExpirations(), 1);
    *last = expiries_;
    return platform::PerfCounter() - (start_ns_ + static_cast<std::int64_t>(*first) * kPeriodNs);
  }

 private:
  std::int64_t start_ns_ = 0;
  std::uint64_t expiries_ = 0;
};

// The loop's wait in timing mode 0: the 1 ms timer or the fieldbus's cycle event.
class BenchWait final : public CycleWait {
 public:
  BenchWait(platform::Waitable& event, Run& run) : event_(event), run_(run) {
    schedule_.Start(timer_);
  }
  ~BenchWait() override { timer_.Stop(); }
  Wake Wait() override {
    const int which = platform::WaitAny({&timer_, &event_}, platform::kInfinite);
    run_.timer_cycle = which == 0;
    ++run_.cycle;
    if (run_.timer_cycle) {
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      const std::int64_t late = schedule_.Woke(timer_, &first, &last);
      run_.timer_late_ns.push_back(late);
      const bool is_late = late > kLateNs || last > first;
      if (is_late) ++run_.timer_wakeups_late;
      for (std::uint64_t p = first; p <= last; ++p) run_.late_period[p % kHistory] = is_late;
      run_.period = last;
      ++run_.seq;
      run_.sent_cycle[run_.seq % kHistory] = run_.cycle;
      run_.sent_period[run_.seq % kHistory] = run_.period;
    }
    woke_cpu_ns = ThreadCpuNs();
    return which == 1 ? Wake::Event : Wake::Timer;
  }
  std::int64_t woke_cpu_ns = 0;

 private:
  platform::PeriodicTimer timer_;
  Schedule schedule_;
  platform::Waitable& event_;
  Run& run_;
};

std::int64_t Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_CanOpenLoop(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  platform::canopen::SetVirtualBoard({"bench", true, 0});
  FieldBusManager manager;
  InstallXatBinding(XatBindingV5(), manager);
  canopen_sim::SimNetwork net(platform::CanBusNamed("bench"));
  for (int n = 1; n <= kNodes; ++n) net.AddNode(n);
  QELauto automation(&manager);
  auto run = std::make_unique<Run>();
  std::vector<std::unique_ptr<EchoDevice>> devices;
  for (int n = 1; n <= kNodes; ++n) {
    devices.push_back(std::make_unique<EchoDevice>(manager, n, *run));
    automation.AddDevice(devices.back().get());
  }
  if (!StartFieldBus(&manager, nullptr)) {
    state.SkipWithError("fieldbus start failed");
    return;
  }

  std::vector<std::int64_t> cpu_ns;
  std::vector<std::int64_t> timer_cpu_ns;
  cpu_ns.reserve(static_cast<std::size_t>(seconds) * 4000);
  timer_cpu_ns.reserve(static_cast<std::size_t>(seconds) * 1100);
  run->timer_late_ns.reserve(static_cast<std::size_t>(seconds) * 1100);
  run->round_trip_ns.reserve(static_cast<std::size_t>(seconds) * 1100 * kNodes * kPdos);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    platform::Thread loop("bench-loop", platform::ThreadPriority::Highest, [&] {
      automation.BeginLoop();
      BenchWait wait(manager.CycleEvent(), *run);
      while (!stop.load(std::memory_order_relaxed)) {
        automation.RunCycle(wait);
        const std::int64_t end = ThreadCpuNs();
        if (run->timer_cycle) run->sent_ns[run->seq % kHistory] = platform::PerfCounter();
        cpu_ns.push_back(end - wait.woke_cpu_ns);
        if (run->timer_cycle) timer_cpu_ns.push_back(end - wait.woke_cpu_ns);
      }
      automation.EndLoop();
    });
    platform::SleepMs(1000LL * seconds);
    stop = true;
    loop.Join();
  }
  const bool failed = manager.FirstErrorSet();
  const FieldBusFirstError error = manager.FirstError();
  StopFieldBus(&manager);
  manager.DeleteAccessors();
  if (failed) {
    std::printf("the fieldbus stopped on error %d (%d, node %d, %d) %s\n", error.code, error.sub,
                error.node, error.extra, error.text);
    state.SkipWithError("the fieldbus stopped on an error");
  }

  std::uint64_t beyond_two_wakeups = 0;
  for (std::size_t k = 3; k < run->k_histogram.size(); ++k) beyond_two_wakeups += run->k_histogram[k];
  const std::uint64_t expected = static_cast<std::uint64_t>(run->seq) * kNodes * kPdos;
  const std::int64_t late_p99 = Percentile(run->timer_late_ns, 0.99);
  state.counters["cycles"] = static_cast<double>(run->cycle);
  state.counters["timer_cycles"] = static_cast<double>(run->seq);
  state.counters["cpu_p50_us"] = Percentile(cpu_ns, 0.50) / 1000.0;
  state.counters["cpu_p99_us"] = Percentile(cpu_ns, 0.99) / 1000.0;
  state.counters["cpu_max_us"] = Percentile(cpu_ns, 1.0) / 1000.0;
  state.counters["timer_cpu_p50_us"] = Percentile(timer_cpu_ns, 0.50) / 1000.0;
  state.counters["timer_cpu_p99_us"] = Percentile(timer_cpu_ns, 0.99) / 1000.0;
  state.counters["timer_late_p50_us"] = Percentile(run->timer_late_ns, 0.50) / 1000.0;
  state.counters["timer_late_p99_us"] = late_p99 / 1000.0;
  if (bare_late_p99_ns > 0)
    state.counters["timer_late_p99_vs_bare"] =
        static_cast<double>(late_p99) / static_cast<double>(bare_late_p99_ns);
  state.counters["rtt_p50_us"] = Percentile(run->round_trip_ns, 0.50) / 1000.0;
  state.counters["rtt_p99_us"] = Percentile(run->round_trip_ns, 0.99) / 1000.0;
  state.counters["rtt_max_us"] = Percentile(run->round_trip_ns, 1.0) / 1000.0;
  state.counters["echoes"] = static_cast<double>(run->echoes);
  state.counters["echoes_expected"] = static_cast<double>(expected);
  state.counters["echoes_beyond_2_wakeups"] = static_cast<double>(beyond_two_wakeups);
  const auto print = [](const char* what, const std::vector<std::uint32_t>& h) {
    std::printf("round trip in %s (k: echoes):", what);
    for (std::size_t k = 0; k < h.size(); ++k)
      if (h[k] != 0) std::printf(" %zu%s: %u", k, k + 1 == h.size() ? "+" : "", h[k]);
    std::printf("\n");
  };
  print("1 ms periods", run->period_histogram);
  print("loop wake-ups (timer and event)", run->k_histogram);
  std::printf("timer wake-ups: %zu, late (> %lld us or an expiry skipped): %llu\n",
              run->timer_late_ns.size(), static_cast<long long>(kLateNs / 1000),
              static_cast<unsigned long long>(run->timer_wakeups_late));
  std::printf("echoes later than 2 periods: %llu, with a late timer wake-up in their window: "
              "%llu, with the timer on time: %llu\n",
              static_cast<unsigned long long>(run->echoes_late),
              static_cast<unsigned long long>(run->echoes_late_timer_late),
              static_cast<unsigned long long>(run->echoes_late - run->echoes_late_timer_late));
  state.counters["echoes_late"] = static_cast<double>(run->echoes_late);
  state.counters["echoes_late_timer_on_time"] =
      static_cast<double>(run->echoes_late - run->echoes_late_timer_late);

  const double timer_cpu_p50_ns = bench::Percentile(timer_cpu_ns, 0.5);
  const bench::FixedWorkRun fixed = bench::RunFixedWorkTuned(timer_cpu_p50_ns, seconds);
  const double fixed_p50_us = bench::Percentile(fixed.cpu_ns, 0.5) / 1000.0;
  const double fixed_p99_us = bench::Percentile(fixed.cpu_ns, 0.99) / 1000.0;
  std::printf("fixed work on the timer: p50 %.1f us, p99 %.1f us (the timer cycles: %.1f, %.1f)\n",
              fixed_p50_us, fixed_p99_us, timer_cpu_p50_ns / 1000.0,
              bench::Percentile(timer_cpu_ns, 0.99) / 1000.0);
  state.counters["fixed_cpu_p50_us"] = fixed_p50_us;
  state.counters["fixed_cpu_p99_us"] = fixed_p99_us;
  bench::Goals::Record({"timer cycle CPU p99", bench::Percentile(timer_cpu_ns, 0.99) / 1000.0,
                        fixed_p99_us, "us", "fixed work of the same median on the same timer",
                        bench::Bound::RatioAtMost, 1.5});
  bench::Goals::Record({"echoes later than 2 periods with the timer on time",
                        static_cast<double>(run->echoes_late - run->echoes_late_timer_late),
                        static_cast<double>(run->echoes), "echoes", "all echoes",
                        bench::Bound::AtMost, 0});
}

void BM_TimerJitter(benchmark::State& state) {
  std::vector<std::int64_t> late_ns;
  std::uint64_t late = 0;
  for (auto _ : state) {
    platform::Thread t("bench-timer", platform::ThreadPriority::Highest, [&] {
      platform::PeriodicTimer timer;
      Schedule schedule;
      schedule.Start(timer);
      for (int i = 0; i < state.range(0); ++i) {
        timer.Wait(platform::kInfinite);
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        late_ns.push_back(schedule.Woke(timer, &first, &last));
        if (late_ns.back() > kLateNs || last > first) ++late;
      }
    });
    t.Join();
  }
  bare_late_p99_ns = std::max<std::int64_t>(Percentile(late_ns, 0.99), 1);
  state.counters["late_p50_us"] = Percentile(late_ns, 0.50) / 1000.0;
  state.counters["late_p99_us"] = Percentile(late_ns, 0.99) / 1000.0;
  state.counters["late_max_us"] = Percentile(late_ns, 1.0) / 1000.0;
  state.counters["late_wakeups"] = static_cast<double>(late);
}
BENCHMARK(BM_TimerJitter)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_CanOpenLoop)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PLX_BENCHMARK_MAIN()

// The automation loop under load: 128 virtual devices with process data and bindings and 128
// cycle callbacks, run on the loop's 1 ms timer at the loop's priority, beside a bare reference
// loop at the same priority that does nothing of ours: clock_nanosleep to absolute times on
// CLOCK_MONOTONIC. Lateness is measured from each cycle's scheduled time (start + k periods),
// so a wake-up more than a period late shows as such instead of being folded onto the grid;
// both then skip the periods they missed.
// Prints the lateness of both (p50, p99, p99.9, max), the loop's CPU time per cycle (p50, p99),
// the cost of one CPU-time read (two of which bracket every cycle's measurement) and the heap
// allocations made on the cycle path. The CPU time's reference runs after the loop for as long:
// fixed arithmetic on the same 1 ms timer, tuned to the median of the loop's timer cycles.
// Goals (as ratios of p99s): lateness at most 1.5x the bare sleeps', timer cycles' CPU time at
// most 1.5x the fixed work's.
//
// Usage: automation_bench [seconds]   (default 20; run from an optimised build)

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "fixed_work.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {
thread_local bool g_in_cycle = false;
std::atomic<std::uint64_t> g_cycle_allocations{0};
}  // namespace

// The counting allocator pairs malloc with free; the compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (g_in_cycle) g_cycle_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kDevices = 128;
constexpr int kCallbacks = 128;
constexpr std::int64_t kPeriodUs = 1000;

std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Wake-up lateness against each cycle's scheduled time: cycle k is due at start + k periods.
// A timer that reports several expirations at once woke late for the first of them.
class Lateness {
 public:
  explicit Lateness(std::size_t expected) { samples_.reserve(expected); }
  void Begin() { start_ns_ = MonoNs(); }
  std::int64_t Due(std::uint64_t k) const {
    return start_ns_ + static_cast<std::int64_t>(k) * kPeriodUs * 1000;
  }
  // A wake-up for the next scheduled cycle; `expirations` periods have passed since the last.
  void Woke(std::uint64_t expirations) {
    const std::int64_t due = Due(k_ + 1);
    k_ += expirations > 0 ? expirations : 1;
    if (samples_.size() < samples_.capacity()) samples_.push_back(MonoNs() - due);
  }
  std::vector<std::int64_t>& Samples() { return samples_; }

 private:
  std::int64_t start_ns_ = 0;
  std::uint64_t k_ = 0;
  std::vector<std::int64_t> samples_;
};

// The cost of one read of the thread's CPU time, in ns (averaged).
double CpuTimeReadNs() {
  constexpr int kReads = 200000;
  const std::int64_t start = MonoNs();
  std::int64_t sink = 0;
  for (int i = 0; i < kReads; ++i) sink += ThreadCpuNs();
  const std::int64_t elapsed = MonoNs() - start;
  if (sink == 42) std::printf(" ");  // keeps the reads
  return static_cast<double>(elapsed) / kReads;
}

// The loop's own wait (timer, or the fieldbus's cycle event), instrumented: lateness at every
// timer wake-up and the thread's CPU time between a wake-up and the next wait.
class ProbeWait final : public CycleWait {
 public:
  ProbeWait(platform::Waitable* event, std::size_t expected) : event_(event), lateness_(expected) {
    cpu_.reserve(expected);
    timer_cpu_.reserve(expected);
    lateness_.Begin();
    timer_.Start(kPeriodUs);
  }
  Wake Wait() override {
    if (woke_cpu_ns_ != 0 && cpu_.size() < cpu_.capacity()) {
      cpu_.push_back(ThreadCpuNs() - woke_cpu_ns_);
      if (woke_by_timer_) timer_cpu_.push_back(cpu_.back());
    }
    g_in_cycle = false;
    const int which = platform::WaitAny({&timer_, event_}, platform::kInfinite);
    if (which == 0) lateness_.Woke(timer_.LastExpirations());
    woke_by_timer_ = which == 0;
    woke_cpu_ns_ = ThreadCpuNs();
    g_in_cycle = true;
    return which == 1 ? Wake::Event : Wake::Timer;
  }
  void Stop() {
    g_in_cycle = false;
    timer_.Stop();
  }
  Lateness& lateness() { return lateness_; }
  std::vector<std::int64_t>& cpu() { return cpu_; }
  // The cycles the timer woke (the others ran on the fieldbus's event).
  std::vector<std::int64_t>& timer_cpu() { return timer_cpu_; }

 private:
  platform::PeriodicTimer timer_;
  platform::Waitable* event_;
  Lateness lateness_;
  std::vector<std::int64_t> cpu_;
  std::vector<std::int64_t> timer_cpu_;
  std::int64_t woke_cpu_ns_ = 0;
  bool woke_by_timer_ = false;
};

// A device with two receive and two transmit PDOs, its inputs and outputs bound, and a small
// state machine.
class BenchDevice final : public QELdrv {
 public:
  BenchDevice(FieldBusManager& manager, int index) : QELdrv(Name(index).c_str(), index + 1) {
    ACC_DEV* acc = CreateAccessor(&manager, QELdrv::Name(), "virtual_can:", this);
    acc->AddRxPDO(in_[0], 0, 0);
    acc->AddRxPDO(in_[1], 0, ACC_DEV::kRxDirect);
    acc->AddTxPDO(out_[0], 0);
    acc->AddTxPDO(out_[1], 0);
  }
  void BindDigitalInput(int, int point, std::uint8_t* variable) override {
    MutableBindings().AddDigitalInput(variable, &in_[0][point / 8], point % 8);
  }
  void BindDigitalOutput(int, int point, std::uint8_t* variable) override {
    MutableBindings().AddDigitalOutput(&out_[0][point / 8], variable, point % 8);
  }
  void BindAnalogInput(int, int point, std::uint16_t* variable) override {
    MutableBindings().AddAnalogInput(variable,
                                     reinterpret_cast<const std::uint16_t*>(in_[1]) + point);
  }
  void BindAnalogOutput(int, int point, std::uint16_t* variable) override {
    MutableBindings().AddAnalogOutput(reinterpret_cast<std::uint16_t*>(out_[1]) + point, variable);
  }
  void ReadInputs() override {
    Axis(0)->actual_value = Axis(0)->actual_value + in_[0][1];
    Axis(0)->ready = 1;
  }
  void Execute() override {
    if (RequestPending(0, kMoveRequest)) {
      ClearRequest(0, kMoveRequest);
      SignalDone(0);
    }
    state_ = (state_ + 1) % 7;
  }
  void WriteOutputs() override { out_[1][7] = static_cast<std::uint8_t>(state_); }

 private:
  static std::string Name(int index) { return "Dev" + std::to_string(index); }
  alignas(8) std::uint8_t in_[2][8] = {};
  alignas(8) std::uint8_t out_[2][8] = {};
  int state_ = 0;
};

// What the machine units keep: bound variables, changed by the callbacks.
struct Unit {
  std::uint8_t inputs[4] = {};
  std::uint8_t outputs[4] = {};
  std::uint16_t analog_in = 0;
  std::uint16_t analog_out = 0;
  int position = 0;
  std::uint8_t ready = 0;
  std::uint32_t ticks = 0;
};

void UnitCallback(void* p) {
  auto* u = static_cast<Unit*>(p);
  ++u->ticks;
  u->outputs[0] = static_cast<std::uint8_t>((u->ticks >> 4) & 1);
  u->outputs[1] = u->inputs[0];
  u->outputs[2] = u->ready;
  u->analog_out = static_cast<std::uint16_t>(u->analog_in / 2 + (u->position & 0xFF));
}

void Percentiles(const char* name, std::vector<std::int64_t>& v, double* p99_out) {
  if (v.empty()) {
    std::printf("  %-12s no samples\n", name);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const std::size_t i =
        std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
  };
  std::printf("  %-12s %9.1f %9.1f %9.1f %9.1f   (%zu samples)\n", name, at(0.50), at(0.99),
              at(0.999), static_cast<double>(v.back()) / 1000.0, v.size());
  if (p99_out) *p99_out = at(0.99);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const std::size_t expected = static_cast<std::size_t>(seconds * 1000.0 * 1.2) + 1000;
  const std::string dir = "/tmp/automation_bench_" + std::to_string(::getpid());
  platform::CreateDirectories(dir);
  platform::SetCurrentDirectory(dir);

  FieldBusManager manager;
  QELauto automation(&manager);
  std::vector<std::unique_ptr<BenchDevice>> devices;
  std::vector<Unit> units(kCallbacks);
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<BenchDevice>(manager, i));
    BenchDevice& d = *devices.back();
    Unit& u = units[i % kCallbacks];
    d.BindDigitalInputs(4, 0, 3, u.inputs);
    d.BindDigitalOutputs(4, 1, 5, u.outputs);
    d.BindAnalogInput(0, 1, &u.analog_in);
    d.BindAnalogOutput(0, 2, &u.analog_out);
    d.BindAxisValue(0, &u.position);
    d.BindInput(0, "Ready", &u.ready);
    automation.AddDevice(&d);
  }
  for (int i = 0; i < kCallbacks; ++i) automation.AddCycleCallback(UnitCallback, &units[i]);

  std::atomic<bool> run{true};
  std::vector<std::int64_t> loop_lateness, loop_cpu, loop_timer_cpu, reference_lateness;
  // The loop: the automation object's own cycle, as its loop thread runs it, at that thread's
  // priority, with the wait instrumented.
  platform::Thread loop("A.Loop", platform::ThreadPriority::Highest, [&] {
    ProbeWait wait(&manager.CycleEvent(), expected);
    automation.BeginLoop();
    while (run.load(std::memory_order_acquire)) automation.RunCycle(wait);
    wait.Stop();
    automation.EndLoop();
    loop_lateness = std::move(wait.lateness().Samples());
    loop_cpu = std::move(wait.cpu());
    loop_timer_cpu = std::move(wait.timer_cpu());
  });
  // The reference: the same priority, nothing of ours: absolute sleeps to each cycle's time.
  platform::Thread reference("reference", platform::ThreadPriority::Highest, [&] {
    std::vector<std::int64_t> samples;
    samples.reserve(expected);
    const std::int64_t start = MonoNs();
    constexpr std::int64_t kPeriodNs = kPeriodUs * 1000;
    std::uint64_t k = 1;
    while (run.load(std::memory_order_acquire)) {
      const std::int64_t due = start + static_cast<std::int64_t>(k) * kPeriodNs;
      const timespec at{static_cast<time_t>(due / 1'000'000'000),
                        static_cast<long>(due % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      const std::int64_t now = MonoNs();
      if (samples.size() < samples.capacity()) samples.push_back(now - due);
      // Periods missed by a late wake-up are skipped, as the loop's timer skips them.
      k = std::max<std::uint64_t>(k + 1, static_cast<std::uint64_t>((now - start) / kPeriodNs) + 1);
    }
    reference_lateness = std::move(samples);
  });
  // Process data arriving from a receive thread: a sample for every device every millisecond.
  platform::Thread feeder("feeder", platform::ThreadPriority::AboveNormal, [&] {
    platform::PeriodicTimer timer;
    timer.Start(kPeriodUs);
    std::uint64_t n = 0;
    while (run.load(std::memory_order_acquire)) {
      timer.Wait(platform::kInfinite);
      ++n;
      for (int i = 0; i < manager.AccessorCount(); ++i) {
        ACC_DEV* a = manager.Accessor(i);
        a->DeliverRxPDO(0, n << 8, manager.RxPdoTotal());
        a->DeliverRxPDO(1, n * 3, manager.RxPdoTotal());
        manager.CountRxPdo();
      }
    }
  });

  std::printf("automation loop: %d devices, %d callbacks, %.0f s on the 1 ms timer\n", kDevices,
              kCallbacks, seconds);
  platform::SleepMs(static_cast<std::int64_t>(seconds * 1000));
  run.store(false, std::memory_order_release);
  feeder.Join();
  reference.Join();
  loop.Join();

  const LoopStatistics& stats = automation.Statistics();
  std::printf("cycles %u, late cycles %u, event wake-ups %u\n", static_cast<unsigned>(stats.cycles),
              static_cast<unsigned>(stats.late_cycles), static_cast<unsigned>(stats.event_wakeups));
  std::printf("wake-up lateness (us)      p50       p99     p99.9       max\n");
  double loop_p99 = 0, reference_p99 = 0;
  Percentiles("loop", loop_lateness, &loop_p99);
  Percentiles("reference", reference_lateness, &reference_p99);

  // The CPU goal's reference: fixed work on the same timer, tuned to the timer cycles' median.
  const double timer_cpu_p50_ns = bench::Percentile(loop_timer_cpu, 0.5);
  std::printf("fixed-work reference: tuning to %.1f us, then %.0f s on the 1 ms timer\n",
              timer_cpu_p50_ns / 1000.0, seconds);
  bench::FixedWorkRun fixed = bench::RunFixedWorkTuned(timer_cpu_p50_ns, seconds);
  std::printf("cycle CPU time (us)        p50       p99     p99.9       max\n");
  double cpu_p99 = 0, timer_cpu_p99 = 0, fixed_p99 = 0;
  Percentiles("loop", loop_cpu, &cpu_p99);
  Percentiles("loop (timer)", loop_timer_cpu, &timer_cpu_p99);
  Percentiles("fixed work", fixed.cpu_ns, &fixed_p99);
  std::printf("one CPU-time read: %.0f ns\n", CpuTimeReadNs());
  std::printf("heap allocations on the cycle path: %llu\n",
              static_cast<unsigned long long>(g_cycle_allocations.load()));
  bench::PrintGoal({"wake-up lateness p99", loop_p99, reference_p99, "us",
                    "bare absolute sleeps at the same priority", bench::Bound::RatioAtMost, 1.5});
  bench::PrintGoal({"timer cycle CPU p99", timer_cpu_p99, fixed_p99, "us",
                    "fixed work of the same median on the same timer", bench::Bound::RatioAtMost,
                    1.5});
  return 0;
}

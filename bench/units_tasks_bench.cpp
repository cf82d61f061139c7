// The automation loop's cycle with every supervision task of the machine registered (covers with
// a 13-row safety table, the dryer link of kind 7, fold, static bars, washer and Y cooler, media
// detect, Z durability, media motion) beside the same loop without them, cycles interleaved in
// blocks in one run. Prints p50 and p99 of both in microseconds, the p99 the tasks add, the ratio
// of the p99s, and the allocations made while the tasks ran (expected 0).
//
// Usage: units_tasks_bench [cycles]   (default 200000; run from an optimised build)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "app/core/plx_startup.h"
#include "bench_goals.h"
#include "frameworklib/automation/qelauto.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "print/print_path.h"

namespace {

// Allocations of the measuring thread only (the logger's thread allocates on its own).
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

class NoWait final : public CycleWait {
 public:
  Wake Wait() override { return Wake::Timer; }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void RegisterTasks(PLOTTER& m) {
  for (auto task :
       {CTRL_DryerLinkTask, CTRL_CoversTask, CTRL_WasherTimeoutTask, CTRL_MediaDetectTask,
        CTRL_FoldTask, CTRL_StaticBarsTask, CTRL_ZDurabilityTask, CTRL_MediaMotionTask})
    m.AddCycleCallback(task, nullptr);
}

}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200000;
  ModelId = 12;
  PLOTTER& m = Plotter();
  QELdrv x("X", 1), y("Y", 2), z("Z", 3), washer("Washer", 4), safety("SafetyPLC", 5);
  m.XAxisDevice = &x;
  m.YAxisDevice = &y;
  m.ZAxisDevice = &z;
  m.WasherDevice = &washer;
  m.SafetyPlcDevice = &safety;
  UnitsRecord& u = Units();
  for (int i = 0; i < 13; ++i) {
    SafetyInput& row = u.SafetyInputs[i];
    row.number = static_cast<std::uint8_t>(i + 1);
    row.kind = i < 8 ? 1 : 2;
    row.text = "cover";
    row.input = 1;
    row.delayed.onDelay = 3000;
  }
  u.SafetyInputs[13].number = 0;
  u.WasherInstalled = 1;
  u.MediaSpeedFactor = 0.001;
  m.FoldAbortInput.raw = 100;
  JobState = kJobPrinting;
  CTRL_DryerKind = [] { return 7; };
  CTRL_ResetTaskState();
  Ctrl().StatusWord = 0;  // the control's state exists before any cycle
  // Every task's path of a printing machine: the washer timer, the media check, a fold latch.
  u.StatusImage[92] = 1;
  for (QELdrv* d : {&x, &y, &z, &washer, &safety}) m.AddDevice(d);

  using Clock = std::chrono::steady_clock;
  NoWait wait;
  t_counting = true;
  std::vector<double> with_us, without_us;
  with_us.reserve(static_cast<std::size_t>(cycles));
  without_us.reserve(static_cast<std::size_t>(cycles));
  long task_allocations = 0;
  constexpr int kBlock = 1000;
  // One unmeasured block: process-wide objects made on first use (the clock, the job record)
  // exist long before a machine runs.
  RegisterTasks(m);
  m.BeginLoop();
  for (int i = 0; i < kBlock; ++i) m.RunCycle(wait);
  m.ClearDevices();
  for (QELdrv* d : {&x, &y, &z, &washer, &safety}) m.AddDevice(d);
  for (int done = 0; done < cycles; done += kBlock) {
    for (bool tasks : {true, false}) {
      if (tasks) RegisterTasks(m);
      m.BeginLoop();
      for (int i = 0; i < QELauto::kWarmUpCycles; ++i) m.RunCycle(wait);
      std::vector<double>& out = tasks ? with_us : without_us;
      const long before = g_allocations.load();
      for (int i = 0; i < kBlock; ++i) {
        const auto t0 = Clock::now();
        m.RunCycle(wait);
        const auto t1 = Clock::now();
        out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      // The samples' own storage is reserved; what remains is the cycle's.
      if (tasks) task_allocations += g_allocations.load() - before;
      if (tasks) {
        m.ClearDevices();
        for (QELdrv* d : {&x, &y, &z, &washer, &safety}) m.AddDevice(d);
      }
    }
  }
  const double with_p50 = Percentile(with_us, 0.5), with_p99 = Percentile(with_us, 0.99);
  const double base_p50 = Percentile(without_us, 0.5), base_p99 = Percentile(without_us, 0.99);
  std::printf("cycle with the tasks:    p50 %.3f us  p99 %.3f us\n", with_p50, with_p99);
  std::printf("cycle without the tasks: p50 %.3f us  p99 %.3f us\n", base_p50, base_p99);
  std::printf("added p99 %.3f us, ratio of p99s %.2f, allocations in %d task cycles: %ld\n",
              with_p99 - base_p99, base_p99 > 0 ? with_p99 / base_p99 : 0.0,
              static_cast<int>(with_us.size()), task_allocations);
  bench::PrintGoal({"allocations while the tasks ran", static_cast<double>(task_allocations),
                    static_cast<double>(with_us.size()), "", "task cycles measured",
                    bench::Bound::AtMost, 0});
  m.ClearDevices();
  m.XAxisDevice = m.YAxisDevice = m.ZAxisDevice = m.WasherDevice = m.SafetyPlcDevice = nullptr;
  return 0;
}

// The automation loop's cycle with the ink side's loop tasks registered and running on the tank
// model (the PMU with its meniscus controller, 16 pumps of a front-and-rear machine, 8 fill-ups
// that start again whenever they end) beside the same loop without them and the same loop with
// fixed arithmetic in the tasks' place, tuned to the tasks' cycle median, cycles of the three
// interleaved in blocks in one run. Every loop steps the tank model and a fake clock by 1 ms per
// cycle, so the tasks pass through their states as on a machine. Prints p50 and p99 of each in
// microseconds, the p99 the tasks add, the ratio of their cycle's p99 to the fixed work's (what
// the machine itself, interrupts and other loads, adds to a cycle of that length), and the
// allocations and lock acquisitions made on the loop thread while the tasks ran (expected 0
// each).
//
// Usage: ink_tasks_bench [cycles]   (default 200000; run from an optimised build)

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "app/plx_app.h"
#include "bench_goals.h"
#include "fixed_work.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/ink_pumps.h"
#include "machine/plotter.h"
#include "machine/pmu.h"
#include "machine_sim/tank_model.h"
#include "platform/clock.h"
#include "print/print_path.h"

namespace {

// Allocations and lock acquisitions of the measuring thread only.
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_locks{0};
std::atomic<long> g_errors{0};

class NoWait final : public CycleWait {
 public:
  Wake Wait() override { return Wake::Timer; }
};

class CountingFilter final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord*) override {
    g_errors.fetch_add(1);
    return false;
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

platform::FakeClock g_clock;
machine_sim::TankModel g_tanks;

// The machine's world in both loops: one millisecond passes, the tanks move, an idle fill-up is
// asked for again.
void World(void*) {
  g_clock.AdvanceMs(1);
  g_tanks.Step(1);
  for (auto& request : InkPumps().FillUpRequest)
    if (request.status == 0 && request.request == 0) request.request = 1;
}

std::uint64_t g_fixed_rounds = 1;
std::uint64_t g_fixed_sink = 0;

void Fixed(void*) { g_fixed_sink += bench::FixedWork(g_fixed_rounds); }

enum class Kind { kTasks, kWithout, kFixed };

void RegisterTasks(PLOTTER& m) {
  m.AddCycleCallback(CTRL_PmuPressureTask, nullptr);
  m.AddCycleCallback(CTRL_InkPumpsTask, nullptr);
  m.AddCycleCallback(CTRL_FillUpTask, nullptr);
}

}  // namespace

// Not inlined, neither these nor the deletes: GCC would otherwise pair an inlined malloc or free
// with the new or delete of a constructor's clean-up and warn of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Every std::mutex, std::shared_mutex and condition lock goes through these.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  static auto real =
      reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (t_counting) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(mutex);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  static auto real =
      reinterpret_cast<int (*)(pthread_rwlock_t*)>(dlsym(RTLD_NEXT, "pthread_rwlock_rdlock"));
  if (t_counting) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(lock);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  static auto real =
      reinterpret_cast<int (*)(pthread_rwlock_t*)>(dlsym(RTLD_NEXT, "pthread_rwlock_wrlock"));
  if (t_counting) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(lock);
}

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200000;
  char folder[] = "/tmp/ink_tasks_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
  platform::SetClock(&g_clock);
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  std::vector<std::unique_ptr<QELparm>> parms;
  auto add = [&parms](const std::string& name, double value) {
    parms.push_back(std::make_unique<QELparm>(name.c_str(), -1e9, value, 1e9,
                                              static_cast<double*>(nullptr), 0, "%.0lf"));
  };
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, double>>{{"InkSupply.PMU.NegativePressureMin", 780},
                                                   {"InkSupply.PMU.NegativePressureMax", 850},
                                                   {"InkSupply.PMU.PositivePressureMin", 5400},
                                                   {"InkSupply.PMU.PositivePressureMax", 5800},
                                                   {"InkSupply.PMU.Calib_ReadRawValue", 0},
                                                   {"InkSupply.PMU.Calib_InputMbarValue", 0},
                                                   {"InkSupply.PMU.pwm_factor", 16},
                                                   {"InkSupply.NumberOftanks", 0},
                                                   {"HeadsLayout.NumberOfColors", 8},
                                                   {"Motion.Carriage.InkTanksHeight", 0}})
    add(name, value);
  for (int c = 1; c <= 8; ++c) add("InkSupply.Color" + std::to_string(c) + ".TargetMeniscus", 30);
  QELparm::Load();

  ModelId = 12;
  PlxApp app;
  app.SetMachineState(3);
  CountingFilter filter;
  GetErrorRegistry().SetApplicationFilter(&filter);
  CTRL_InstalledInks = [] { return std::uint8_t{0xFF}; };
  CTRL_ApplyAxisSettings(0, 0);
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  ControlState& c = Ctrl();
  c.InkSupplyHardwareType = 9;
  c.CommonInkSupply = 0;
  u.PumpMode = 2;
  u.PressureRegulatorOut.gain = 2360.0 / 7500.0;
  Ink().OpenInkMask = 0xFF;
  Ink().InkEndTimeMs = 480000;
  JobState = kJobIdle;
  CTRL_InkPumpsTask(const_cast<char*>("Init"));
  CTRL_FillUpTask(const_cast<char*>("Init"));
  m.PmuPid.Enable(true);
  for (int i = 0; i < 8; ++i) CTRL_SetOutput(115 + i, 1);
  g_tanks.vacuum = 800;
  g_tanks.pressure = 5500;
  g_tanks.vacuum_leak = 2.0;
  g_tanks.pressure_leak = 20.0;
  g_tanks.simulate_meniscus = true;
  g_tanks.simulate_carriage = true;
  g_tanks.consumption = 3.0;
  g_tanks.zero_raw = 992;
  for (int h = 0; h < machine_sim::TankModel::kTanks; ++h)
    g_tanks.carriage[h].level = 30.0 + 3.0 * h;
  g_tanks.Install();
  QELdrv board("PMU+ISS", 9), carriage("Carriage", 10);
  m.InkSupplyDevice = &board;
  auto add_devices = [&] {
    m.AddDevice(&board);
    m.AddDevice(&carriage);
    m.AddCycleCallback(World, nullptr);
  };

  using Clock = std::chrono::steady_clock;
  NoWait wait;
  std::vector<double> with_us, without_us, fixed_us;
  for (auto* v : {&with_us, &without_us, &fixed_us}) v->reserve(static_cast<std::size_t>(cycles));
  long task_allocations = 0;
  long task_locks = 0;
  constexpr int kBlock = 1000;
  // Unmeasured: the PMU configures itself and reaches IDLE; the fill-ups and pumps get going.
  add_devices();
  RegisterTasks(m);
  m.BeginLoop();
  for (int i = 0; i < 20 * kBlock; ++i) m.RunCycle(wait);
  m.ClearDevices();
  // One block of a kind's cycles, each timed into `out`.
  const auto block = [&](Kind kind, std::vector<double>& out) {
    add_devices();
    if (kind == Kind::kTasks) RegisterTasks(m);
    if (kind == Kind::kFixed) m.AddCycleCallback(Fixed, nullptr);
    m.BeginLoop();
    for (int i = 0; i < QELauto::kWarmUpCycles; ++i) m.RunCycle(wait);
    const long allocations = g_allocations.load();
    const long locks = g_locks.load();
    for (int i = 0; i < kBlock; ++i) {
      const auto t0 = Clock::now();
      m.RunCycle(wait);
      const auto t1 = Clock::now();
      out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (kind == Kind::kTasks) {
      task_allocations += g_allocations.load() - allocations;
      task_locks += g_locks.load() - locks;
    }
    t_counting = false;
    m.ClearDevices();
    t_counting = true;
  };
  // The fixed work tuned to the tasks' cycle median, blocks of each in turn.
  {
    const auto t0 = Clock::now();
    bench::FixedWork(1'000'000);
    const double ns_per_round =
        std::max(0.01, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 1e6);
    double rounds = 1;
    for (int pass = 0; pass < 5; ++pass) {
      std::vector<double> tasks, fixed;
      block(Kind::kTasks, tasks);
      block(Kind::kFixed, fixed);
      const double gap_ns = (Percentile(tasks, 0.5) - Percentile(fixed, 0.5)) * 1000.0;
      rounds = std::max(1.0, rounds + gap_ns / ns_per_round);
      g_fixed_rounds = static_cast<std::uint64_t>(rounds);
    }
  }
  task_allocations = task_locks = 0;
  const long errors_before = g_errors.load();
  t_counting = true;
  // A load that comes and goes moves both medians: each turn brings the fixed work halfway
  // (geometrically) to the tasks' median of that turn.
  for (int done = 0; done < cycles; done += kBlock) {
    block(Kind::kTasks, with_us);
    block(Kind::kWithout, without_us);
    block(Kind::kFixed, fixed_us);
    const auto last = [](const std::vector<double>& v) {
      return Percentile(std::vector<double>(v.end() - kBlock, v.end()), 0.5);
    };
    const double tasks_p50 = last(with_us), fixed_p50 = last(fixed_us);
    if (tasks_p50 > 0 && fixed_p50 > 0)
      g_fixed_rounds = static_cast<std::uint64_t>(
          std::max(1.0, static_cast<double>(g_fixed_rounds) * std::sqrt(tasks_p50 / fixed_p50)));
  }
  t_counting = false;
  int fill_ups = 0;
  for (int i = 0; i < 8; ++i) fill_ups += InkPumps().fill_state[i] != kFillIdle;
  const double with_p50 = Percentile(with_us, 0.5), with_p99 = Percentile(with_us, 0.99);
  const double base_p50 = Percentile(without_us, 0.5), base_p99 = Percentile(without_us, 0.99);
  const double fixed_p50 = Percentile(fixed_us, 0.5), fixed_p99 = Percentile(fixed_us, 0.99);
  std::printf("cycle with the ink tasks:    p50 %.3f us  p99 %.3f us\n", with_p50, with_p99);
  std::printf("cycle without the ink tasks: p50 %.3f us  p99 %.3f us\n", base_p50, base_p99);
  std::printf("cycle with fixed work:       p50 %.3f us  p99 %.3f us  (%llu rounds)\n", fixed_p50,
              fixed_p99, static_cast<unsigned long long>(g_fixed_rounds));
  std::printf(
      "with: p90 %.3f p95 %.3f p99.9 %.3f; without: p90 %.3f p95 %.3f p99.9 %.3f; "
      "fixed work: p90 %.3f p95 %.3f p99.9 %.3f\n",
      Percentile(with_us, 0.9), Percentile(with_us, 0.95), Percentile(with_us, 0.999),
      Percentile(without_us, 0.9), Percentile(without_us, 0.95), Percentile(without_us, 0.999),
      Percentile(fixed_us, 0.9), Percentile(fixed_us, 0.95), Percentile(fixed_us, 0.999));
  std::printf("added p99 %.3f us (goal <= 10); p99 ratio to the fixed work %.2f (goal <= 1.5)\n",
              with_p99 - base_p99, fixed_p99 > 0 ? with_p99 / fixed_p99 : 0.0);
  std::printf("in %d task cycles: allocations %ld, lock acquisitions %ld, errors raised %ld\n",
              static_cast<int>(with_us.size()), task_allocations, task_locks,
              g_errors.load() - errors_before);
  std::printf("PMU status %d, fill-ups running at the end %d of 8\n",
              static_cast<int>(Pmu().Status), fill_ups);
  bench::PrintGoal({"p99 the ink tasks add to a cycle", with_p99 - base_p99, base_p99, "us",
                    "cycle p99 without the tasks, interleaved", bench::Bound::AtMost, 10});
  bench::PrintGoal({"cycle p99 with the ink tasks", with_p99, fixed_p99, "us",
                    "the cycle with fixed work of the same median in their place, interleaved",
                    bench::Bound::RatioAtMost, 1.5});
  bench::PrintGoal({"allocations and lock acquisitions in the ink tasks' cycles",
                    static_cast<double>(task_allocations + task_locks),
                    static_cast<double>(with_us.size()), "", "cycles measured",
                    bench::Bound::AtMost, 0});
  m.InkSupplyDevice = nullptr;
  GetErrorRegistry().RemoveFilter(&filter);
  platform::SetClock(nullptr);
  return 0;
}

// A whole machine's cycle on the program's own loop: the model-8 machine built by its builder
// with the program's drivers on its simulated nodes (the two inverters with the rolls, wiper and
// dryer behind them, the X and Y drives), started by the machine control and run on the loop's
// real 1 ms timer while the rolls run in automatic mode with the belt feeding, the dryer heats
// and the wiper strokes every two seconds; then the model-11 big-roll wide machine on its whole
// simulated machine (tools/machine_sim: the I/O module, carriage board, wiper and drives behind
// a simulated VEK204 board) while its belt feeds with the rolls in automatic mode, the dryer
// and the IR lamps requested; then the model-12 machine on its whole simulated machine (dual
// carriage and Z, two ink-supply boards, the moving roll with its E+L centring, washer, belt
// heater and safety controller of version 2 behind board 1, the external unwinder of kind 2
// behind board 4, the winder of kind 3 on its PLC), initialised, then feeding with the belt
// heater requested; then the model-3 machine of the older generation on its simulated motion and
// ink-supply units, initialised and feeding while its axis pages are sent again and again (a value
// of the first page alternates, since an unchanged page is not sent), on the 5 ms timer those
// units run the loop on. Beside them, in the same run, the same loop started by
// the same control with no device and no callback of a model (the empty loop), on the same timer.
//
// Each loop's CPU time per cycle of the devices' Execute and the cycle callbacks: a probe device
// entered first notes the thread's CPU time as the devices' Execute begins, a cycle callback
// registered last reads it again. The machines are measured once their work runs (the model-3
// machine from the warm-up on). Prints p50 and p99 of both, the p99 the machine adds, the heap
// allocations made on the loop's thread while measured, its mutex and read-write lock
// acquisitions in the devices' Execute and the callbacks and in all (counted by wrappers of the
// allocator and of the pthread lock calls, which every std::mutex and std::shared_mutex goes
// through; a lock built on atomics alone is not seen), and, as each machine's reference, fixed
// arithmetic on the same timer tuned to that machine's median, run right after it.
// Goals: each machine's p99 at most 1.5x its fixed work's; no allocation; no lock in the model-12
// and model-3 machines' Execute and callbacks. The p99 added to the empty loop is printed only:
// the two loops run apart, so a load that comes and goes moves it either way.
//
// Usage: machine_cycle_bench [seconds] [model]   (default 10 per loop and every model; model 8,
// 11, 12 or 3 runs that machine alone beside its empty loop; run from an optimised build)

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "bench_goals.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/vek204_protocol.h"
#include "fixed_work.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/model10_builder.h"
#include "machine/model12_builder.h"
#include "machine/model8_machine.h"
#include "machine/plotter.h"
#include "machine/roll_control.h"
#include "machine/units/legacy_builder.h"
#include "machine_sim/legacy_machine.h"
#include "machine_sim/machine_setup.h"
#include "machine_sim/model8_sim.h"
#include "machine_sim/roll_machine.h"
#include "machine_sim/simulated_machine.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {
thread_local bool t_in_cycle = false;
// Between the devices' Execute and the end of the cycle callbacks, on the loop's thread.
thread_local bool t_in_execute = false;
// The measured stretch of a run: the machine doing its work, after its start and settling.
std::atomic<bool> g_measuring{false};
std::atomic<std::uint64_t> g_cycle_allocations{0};
std::atomic<std::uint64_t> g_cycle_locks{0};
std::atomic<std::uint64_t> g_execute_locks{0};

// The C library's lock call of that name, looked up once. No guarded static: the lookup may run
// inside the first lock call of the process.
template <typename F, const char* kName>
F RealLockCall() {
  static constinit std::atomic<F> real{nullptr};
  F f = real.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, kName));
    real.store(f, std::memory_order_release);
  }
  return f;
}
constexpr char kMutexLock[] = "pthread_mutex_lock";
constexpr char kMutexTrylock[] = "pthread_mutex_trylock";
constexpr char kReadLock[] = "pthread_rwlock_rdlock";
constexpr char kWriteLock[] = "pthread_rwlock_wrlock";
using MutexCall = int (*)(pthread_mutex_t*);
using RwlockCall = int (*)(pthread_rwlock_t*);

void CountLock() {
  if (!t_in_cycle) return;
  g_cycle_locks.fetch_add(1, std::memory_order_relaxed);
  if (t_in_execute) g_execute_locks.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// The lock calls counted on the loop's thread, then passed on to the C library's.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  CountLock();
  return RealLockCall<MutexCall, kMutexLock>()(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
  CountLock();
  return RealLockCall<MutexCall, kMutexTrylock>()(m);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  CountLock();
  return RealLockCall<RwlockCall, kReadLock>()(l);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  CountLock();
  return RealLockCall<RwlockCall, kWriteLock>()(l);
}

// The counting allocator pairs malloc with free; the compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (t_in_cycle) g_cycle_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_in_cycle) g_cycle_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr const char* kBus = "machine-cycle-bench";
// The cycles before the measurement: 2 s of the 1 ms timer; the 5 ms loops set 400.
int g_warm_up_cycles = 2000;

// The loop's CPU time per cycle, taken by the last cycle callback. Written only by the loop's
// thread while it runs; read after it stopped.
struct Probe {
  std::vector<std::int64_t> cpu_ns;
  std::int64_t start_ns = 0;
  int seen = 0;
};
Probe* g_probe = nullptr;

// Entered first: its Execute runs before every other device's.
class ProbeDevice final : public QELdrv {
 public:
  ProbeDevice() : QELdrv("CycleProbe", 0) {}
  void Execute() override {
    g_probe->start_ns = bench::ThreadCpuNs();
    t_in_execute = true;
  }
};

void ProbeCallback(void*) {
  Probe& p = *g_probe;
  const std::int64_t now = bench::ThreadCpuNs();
  t_in_execute = false;
  const bool measuring =
      ++p.seen > g_warm_up_cycles && g_measuring.load(std::memory_order_relaxed);
  if (measuring && p.start_ns != 0 && p.cpu_ns.size() < p.cpu_ns.capacity())
    p.cpu_ns.push_back(now - p.start_ns);
  // While measured, the loop's thread does nothing but cycles.
  t_in_cycle = measuring;
}

bool BuildEmpty(PLOTTER& m) {
  m.AddDevice(new ProbeDevice);
  m.AddCycleCallback(ProbeCallback, nullptr);
  return true;
}
bool BuildModel8(PLOTTER& m) {
  m.AddDevice(new ProbeDevice);
  const bool built = CTRL_BuildModel8Machine(m);
  m.AddCycleCallback(ProbeCallback, nullptr);
  return built;
}
bool BuildModel11(PLOTTER& m) {
  m.AddDevice(new ProbeDevice);
  const bool built = CTRL_BuildModel10Machine(m);
  m.AddCycleCallback(ProbeCallback, nullptr);
  return built;
}
bool BuildModel12(PLOTTER& m) {
  m.AddDevice(new ProbeDevice);
  const bool built = CTRL_BuildModel12Machine(m);
  m.AddCycleCallback(ProbeCallback, nullptr);
  return built;
}
// The older units' loop: a 5 ms timer, a cycle late only past 100 ms (as their builder sets it).
bool BuildEmptyLegacy(PLOTTER& m) {
  m.SetCycleTimeLimit(100);
  m.SetTimingMode(1);
  return BuildEmpty(m);
}
bool BuildModel3(PLOTTER& m) {
  m.AddDevice(new ProbeDevice);
  const bool built = CTRL_BuildLegacyMachine(m);
  m.AddCycleCallback(ProbeCallback, nullptr);
  return built;
}
void ReleaseNothing(PLOTTER&) {}

// The machine's load average over 1, 5 and 15 minutes, as the figures were taken.
std::string LoadAverage() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

class CountingFilter final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    const int n = errors.fetch_add(1);
    if (n < static_cast<int>(codes.size())) {
      codes[n] = record->code;
      subs[n] = record->sub1;
      units[n] = record->unit;
    }
    return false;
  }
  // The first few errors raised since the count was last cleared, as code.sub-code@unit.
  std::string Codes() const {
    std::string text;
    const int n = std::min(errors.load(), static_cast<int>(codes.size()));
    for (int i = 0; i < n; ++i) {
      char one[48];
      std::snprintf(one, sizeof one, " %d.%d@%d", codes[i].load(), subs[i].load(),
                    units[i].load());
      text += one;
    }
    return text;
  }
  std::atomic<int> errors{0};
  std::array<std::atomic<int>, 16> codes{}, subs{}, units{};
};

// What a machine does while its loop is measured, beyond running.
enum class Work {
  kNone,
  kModel8Belt,   // the rolls in automatic mode, the belt fed by the simulation, the wiper
  kFeed,         // the Y drive enabled and the media fed: the rolls in automatic mode
  kLegacyFeed,   // initialised, then the belt fed while the axis pages go out again and again
  kModel12Feed,  // initialised, then the media fed with the belt heater requested
};

struct Run {
  std::vector<std::int64_t> cpu_ns;  // each cycle's CPU time
  std::uint64_t allocations = 0;     // on the loop's thread while it was measured
  std::uint64_t locks = 0;           // mutex and read-write lock acquisitions, the same
  std::uint64_t execute_locks = 0;   // those in the devices' Execute and the cycle callbacks
};

// Initialises the machine; false when it did not start or did not end within `limit_ms`.
bool Initialise(std::int64_t limit_ms) {
  if (!CTRL_StartInitSequence()) return false;
  const std::int64_t until = platform::MonotonicMs() + limit_ms;
  while (CTRL_InitSequenceRunning() && platform::MonotonicMs() < until) platform::SleepMs(50);
  return !CTRL_InitSequenceRunning();
}

// Starts the machine with the builder, lets it run, stops it; the cycles' CPU times.
Run RunLoop(bool (*build)(PLOTTER&), double seconds, Work work = Work::kNone,
            machine_sim::Model8Sim* sim = nullptr) {
  Probe probe;
  probe.cpu_ns.reserve(static_cast<std::size_t>(seconds * 1000) + 16);
  g_probe = &probe;
  const std::uint64_t allocations_before = g_cycle_allocations.load();
  const std::uint64_t locks_before = g_cycle_locks.load();
  const std::uint64_t execute_locks_before = g_execute_locks.load();
  // Each run is measured once its work runs: an initialisation's homes and pages are not the
  // running cycle.
  const MachineBuilderGroup group = CTRL_BuilderGroup(ModelId);
  CTRL_SetMachineBuilder(group, {build, ReleaseNothing});
  if (CTRL_Control(1) != 1) {
    std::printf("the machine did not start\n");
    std::exit(1);
  }
  const auto measure_from_now = [seconds](std::int64_t settle_ms) {
    return platform::MonotonicMs() + settle_ms + static_cast<std::int64_t>(seconds * 1000);
  };
  std::int64_t until = measure_from_now(2000);
  if (work == Work::kModel8Belt) {
    // The rolls in automatic mode, the belt at 100 mm/s, the dryer requested.
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1);
    const std::int64_t start = platform::MonotonicMs();
    sim->SetBelt([start] { return (platform::MonotonicMs() - start) * 0.1; });
    Units().OutputImage[72] = 1;
    until = measure_from_now(2000);
  }
  if (work == Work::kLegacyFeed || work == Work::kModel12Feed) {
    // Initialised (homes and parameter pages on the units or drives), then the belt feeding.
    if (!Initialise(work == Work::kModel12Feed ? 180000 : 600000)) {
      std::printf("the initialisation did not start or did not end\n");
      std::exit(1);
    }
    std::printf("  initialised: machine state %d\n", GetAppCore()->MachineState());
  }
  if (work == Work::kFeed || work == Work::kModel12Feed) {
    // The Y drive enabled as a job does; the feed puts the rolls in automatic mode.
    CTRL_SetOutput(9, 1);
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1);
    if (work == Work::kFeed) {
      Units().OutputImage[72] = 1;
      Units().OutputImage[74] = 1;
    }
    until = measure_from_now(2000);
  }
  if (work == Work::kLegacyFeed) {
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1);
    until = measure_from_now(0);
  }
  std::int64_t next_stroke = platform::MonotonicMs();
  QELparm* const unwinder_speed = QELparm::FindExisting("Motion.Belt.UnwinderSpeed");
  int page_rounds = 0;
  const std::uint32_t sdo_writes_before = Plotter().Statistics().tx_sdo_total;
  const std::int64_t measure_from = until - static_cast<std::int64_t>(seconds * 1000);
  while (platform::MonotonicMs() < until) {
    if (platform::MonotonicMs() >= measure_from) g_measuring = true;
    if (work == Work::kModel8Belt && platform::MonotonicMs() >= next_stroke) {
      CTRL_ExecuteCommand(CMD_WIPER_MOVETO, 0);
      next_stroke += 2000;
    }
    // The axis pages go out again, so that page writes are in flight while the loop runs: a
    // value of the motion unit's first page alternates, since an unchanged page is not sent.
    if (work == Work::kLegacyFeed) {
      unwinder_speed->Set(50 + ++page_rounds % 2, true);
      CTRL_ApplyAxisSettings(1, 1);
    }
    platform::SleepMs(50);
  }
  if (work == Work::kLegacyFeed) {
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
    std::printf("  axis page rounds %d, SDO writes done by the loop %u\n", page_rounds,
                static_cast<unsigned>(Plotter().Statistics().tx_sdo_total - sdo_writes_before));
  }
  g_measuring = false;
  platform::SleepMs(20);
  Run run;
  run.allocations = g_cycle_allocations.load() - allocations_before;
  run.locks = g_cycle_locks.load() - locks_before;
  run.execute_locks = g_execute_locks.load() - execute_locks_before;
  if (work == Work::kModel8Belt) {
    Units().OutputImage[72] = 0;
    sim->SetBelt({});
  }
  if (work == Work::kFeed || work == Work::kModel12Feed) {
    const RollControlRecord& rc = RollControl();
    std::printf("  at the end: media feeding %d", Plotter().MediaFeeding.value.load());
    if (work == Work::kFeed)
      std::printf(", unwinder and winder in %s mode",
                  rc.unwinder.State() == RollUnit::kAuto && rc.winder.State() == RollUnit::kAuto
                      ? "automatic"
                      : "another");
    std::printf("; machine state %d\n", GetAppCore()->MachineState());
    Units().OutputImage[72] = 0;
    Units().OutputImage[74] = 0;
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
  }
  CTRL_Control(0);
  CTRL_ReleaseDevices();
  CTRL_SetMachineBuilder(group, {});
  g_probe = nullptr;
  run.cpu_ns = std::move(probe.cpu_ns);
  return run;
}

void Percentiles(const char* name, const std::vector<std::int64_t>& ns, double* p99_us) {
  const double p50 = bench::Percentile(ns, 0.5) / 1000.0;
  const double p99 = bench::Percentile(ns, 0.99) / 1000.0;
  const double max = bench::Percentile(ns, 1.0) / 1000.0;
  std::printf("  %-22s %9.2f %9.2f %9.2f  (%zu cycles)\n", name, p50, p99, max, ns.size());
  *p99_us = p99;
}

// The figures of a machine's loop beside the empty loop's and beside fixed work of the machine's
// median, all on the same timer (`period_us`), and its goal lines: p99 at most 1.5x the fixed
// work's, run right after the machine; no allocation and, when `no_lock`, no lock. The p99 the
// machine adds to the empty loop is printed, not judged: the two loops ran apart, so it says
// nothing a loaded machine did not move too.
void Report(const char* machine_name, const char* empty_name, const Run& empty, const Run& machine,
            int period_us, double seconds, bool no_lock, const CountingFilter& errors) {
  const std::string name = machine_name;
  const double machine_p50_ns = bench::Percentile(machine.cpu_ns, 0.5);
  std::printf("fixed-work reference: tuning to %.1f us, then %.0f s on the %d ms timer\n",
              machine_p50_ns / 1000.0, seconds, period_us / 1000);
  const bench::FixedWorkRun fixed = bench::RunFixedWorkTuned(machine_p50_ns, seconds, period_us);
  double empty_p99 = 0, machine_p99 = 0, fixed_p99 = 0;
  std::printf("Execute and callbacks CPU (us)  p50       p99       max\n");
  Percentiles(empty_name, empty.cpu_ns, &empty_p99);
  Percentiles((name + " machine").c_str(), machine.cpu_ns, &machine_p99);
  Percentiles("fixed work", fixed.cpu_ns, &fixed_p99);
  const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("added p99 %.2f us; on the loop's thread: heap allocations %llu, lock acquisitions "
              "%llu in Execute and callbacks, %llu in all (the empty loop's: %llu, %llu, %llu); "
              "errors raised: %d%s; load average %s\n",
              machine_p99 - empty_p99, n(machine.allocations), n(machine.execute_locks),
              n(machine.locks), n(empty.allocations), n(empty.execute_locks), n(empty.locks),
              errors.errors.load(), errors.Codes().c_str(), LoadAverage().c_str());
  bench::PrintGoal({name + " Execute and callbacks CPU p99", machine_p99, fixed_p99, "us",
                    "fixed work of the same median on the same timer", bench::Bound::RatioAtMost,
                    1.5});
  bench::PrintGoal({name + " heap allocations on the cycle path",
                    static_cast<double>(machine.allocations),
                    static_cast<double>(machine.cpu_ns.size()), "", "cycles measured",
                    bench::Bound::AtMost, 0});
  if (no_lock)
    bench::PrintGoal({name + " lock acquisitions in Execute and callbacks",
                      static_cast<double>(machine.execute_locks),
                      static_cast<double>(machine.cpu_ns.size()), "", "cycles measured",
                      bench::Bound::AtMost, 0});
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  const auto wanted = [only](int model) { return only == 0 || only == model; };
  char folder[] = "/tmp/machine_cycle_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
  platform::CreateDirectory("DeviceConfigs");
  for (const char* file : {"VZ3-U-02.ccr", "VZ3-W+Wp-01.ccr", "VZ3-X-01.ccr", "VZ3-YL-01.ccr"}) {
    platform::File f;
    if (!f.Open((std::string("DeviceConfigs/") + file).c_str(), platform::File::Mode::Write, true))
      return 1;
    f.Close();
  }

  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  std::vector<std::unique_ptr<QELparm>> parms;
  const std::pair<const char*, double> values[] = {
      {"Devices.Enable.PMU_ISS_VEK184", 0}, {"Devices.Enable.Carriage_VEK183", 0},
      {"Devices.Enable.Xaxis", 1},          {"Devices.Enable.Yaxis", 1},
      {"Devices.Enable.Unwinder", 1},       {"Devices.Enable.Winder", 1},
      {"Options.EnableDryer", 1},           {"Settings.Belt.DryerPower", 50},
      {"NVram.UnwinderRollDirection", -1},  {"NVram.WinderRollDirection", 1},
      {"Motion.Belt.EncoderResolution", 2540}, {"Motion.Belt.MaxSpeedRange", 1000},
      {"Motion.Carriage.EncoderResolution", 2540}, {"Motion.CarriageHeight.EncoderResolution", 2540},
      {"HeadsLayout.NumberOfColors", 4},    {"Status.Vacuum", 1},
      {"Motion.Carriage.JogSpeed", 40},     {"Motion.Belt.UnwinderSpeed", 50}};
  for (const auto& [name, value] : values)
    parms.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                              static_cast<double*>(nullptr), 0, "%.0lf"));
  // What the model-11 machine reads beyond those: its own parameters, set before its run.
  machine_sim::MachineChoice model11{.model = 11};
  std::vector<std::pair<std::string, double>> model11_values =
      machine_sim::RollMachineParameters(model11);
  const std::pair<const char*, double> roll_values[] = {
      {"Motion.Belt.JogSpeed", 50}, {"Motion.Belt.MaxJogSpeedPercent", 50},
      {"Motion.Carriage.MaxSpeedRange", 3000}, {"Motion.Carriage.CappingPosition", 1000},
      {"Motion.UnwinderBigRoll.Kp", 0.1}, {"Motion.UnwinderBigRoll.Ki", 0.0005},
      {"Motion.WinderBigRoll.Kp", 1}, {"Motion.WinderBigRoll.Ki", 0.0009},
      {"Motion.Feeder.Kp", 0.6}, {"Motion.Feeder.Ki", 0.001}, {"Options.EnableIRlamps", 1},
      {"Settings.Belt.IRpower", 50}};
  for (const auto& [name, value] : roll_values) model11_values.emplace_back(name, value);
  model11_values.emplace_back("Motion.Belt.MaxSpeedRange", 3000);
  model11_values.emplace_back("NVram.UnwinderRollDirection", 1);
  model11_values.emplace_back("NVram.WinderRollDirection", -1);
  // The model-12 machine's: the geometry of its simulation, what suits the simulated machines,
  // its own, then its two ink-supply boards, its rolls' directions and the belt heater requested.
  const machine_sim::MachineChoice model12{.model = 12};
  const machine_sim::MachineModel* model12_row = machine_sim::FindMachineModel(12);
  std::vector<std::pair<std::string, double>> model12_values = {
      {"Status.Washer", 0}, {"Status.StartupRetryCount", 3},
      {"Motion.Carriage.CappingPositionZ", 3000}, {"Motion.Carriage.WipingPositionZ", 5000},
      {"Motion.CarriageHeight.Offset", 1000}, {"Motion.Belt.JogSpeed", 50},
      {"Motion.Belt.SlowSpeed", 10}, {"Motion.Wiper.DownPos", 100},
      {"Motion.Wiper.StartPos", 2000}, {"Motion.Wiper.EndPos", 9000},
      {"Motion.Wiper.ToDownSpeed", 11}, {"Motion.Wiper.ToStartSpeed", 22},
      {"Motion.Wiper.ToEndSpeed", 33}, {"Options.EnableIRlamps", 0}, {"Options.EnableDryer", 0}};
  for (const auto& list : {machine_sim::SimulationParameters(), model12_row->parameters(model12)})
    model12_values.insert(model12_values.end(), list.begin(), list.end());
  const std::pair<const char*, double> model12_more[] = {
      {"Devices.Enable.PMU_ISS_VEK184", 1}, {"NVram.ExtUnwinderRollDirection", 1},
      {"NVram.ExtWinderRollDirection", -1}, {"Status.BeltHeater", 1}};
  for (const auto& [name, value] : model12_more) model12_values.emplace_back(name, value);
  std::set<std::string> defined;
  for (const auto& [name, value] : values) defined.insert(name);
  for (const auto* list : {&model11_values, &model12_values})
    for (const auto& [name, value] : *list)
      if (defined.insert(name).second)
        parms.push_back(std::make_unique<QELparm>(name.c_str(), -1e9, 0.0, 1e9,
                                                  static_cast<double*>(nullptr), 0, "%.0lf"));
  // The roll sensors' distances, read by id.
  for (const auto& [name, id] : machine_sim::RollSensorDistanceIds())
    parms.push_back(std::make_unique<QELparm>(name.c_str(), -1e9,
                                              machine_sim::DefaultRollSensorDistance(id), 1e9,
                                              static_cast<double*>(nullptr), id, "%.0lf"));
  QELparm::Load();
  PlxAppCore app;
  app.SetCommandLine("Plexafw64 -vz3");
  CountingFilter errors;
  GetErrorRegistry().SetApplicationFilter(&errors);
  ModelId = 8;
  CtrlSimulation = false;
  NoMotionUnit = false;

  platform::canopen::SetVirtualBoard({kBus, true, 0});
  InstallXatBinding(XatBindingV5(), FieldBusManager::Instance());
  canopen_sim::SimNetwork network(platform::CanBusNamed(kBus));
  auto sim = std::make_unique<machine_sim::Model8Sim>(network);
  auto x = std::make_unique<cia402_sim::Cia402Drive>(network, 11);
  auto y = std::make_unique<cia402_sim::Cia402Drive>(network, 12);
  network.StartTicking();

  // The 1 ms empty loop is the reference of models 8, 11 and 12.
  Run empty;
  if (wanted(8) || wanted(11) || wanted(12)) {
    std::printf("empty loop: %.0f s on the 1 ms timer\n", seconds);
    empty = RunLoop(BuildEmpty, seconds);
  }
  if (wanted(8)) {
    std::printf("model-8 machine cycle: %.0f s of the loop on the 1 ms timer\n", seconds);
    const Run machine = RunLoop(BuildModel8, seconds, Work::kModel8Belt, sim.get());
    Report("model-8", "empty loop", empty, machine, 1000, seconds, false, errors);
  }

  y.reset();
  x.reset();
  sim.reset();
  FieldBusManager::Instance().DeleteAccessors();

  // Model 11, big rolls and wide, on its whole simulated machine behind board 1. Its values go
  // back before the next machine. The parameters of each machine are set whether or not it runs,
  // so that a machine run alone sees what it sees after the others.
  std::vector<std::pair<std::string, double>> before11;
  for (const auto& [name, value] : model11_values)
    before11.emplace_back(name, QELparm::Find(name.c_str())->Value());
  for (const auto& [name, value] : model11_values) QELparm::Find(name.c_str())->Set(value, true);
  ModelId = 11;
  auto& map = platform::AddressMap::Instance();
  if (wanted(11)) {
    app.SetCommandLine("Plexafw64 -vz4e'17");
    std::unique_ptr<machine_sim::SimulatedMachine> roll_machine =
        machine_sim::MakeRollMachine(model11, {});
    map.Add({"2.1.1.1", vek::kCommandPort}, {"127.0.0.1", roll_machine->Board(1)->CommandPort()});
    map.Add({"2.1.1.1", vek::kProcessPort}, {"127.0.0.1", roll_machine->Board(1)->ProcessPort()});
    errors.errors = 0;
    std::printf("model-11 machine cycle: %.0f s of the loop on the 1 ms timer\n", seconds);
    const Run machine11 = RunLoop(BuildModel11, seconds, Work::kFeed);
    Report("model-11", "empty loop", empty, machine11, 1000, seconds, false, errors);
    roll_machine.reset();
    FieldBusManager::Instance().DeleteAccessors();
    map.Clear();
  }

  // Model 12 on its whole simulated machine: boards 1, 4 and 5, the winder's PLC.
  for (const auto& [name, value] : before11) QELparm::Find(name.c_str())->Set(value, true);
  for (const auto& [name, value] : model12_values) QELparm::Find(name.c_str())->Set(value, true);
  ModelId = 12;
  app.SetCommandLine("Plexafw64");
  if (wanted(12)) {
    machine_sim::WriteEmptyFiles(*model12_row);
    std::unique_ptr<machine_sim::SimulatedMachine> machine12_sim = model12_row->make(model12, {});
    if (!machine_sim::MapOntoLoopback(*machine12_sim)) {
      std::printf("a board of the model-12 machine does not listen\n");
      return 1;
    }
    errors.errors = 0;
    std::printf("model-12 machine cycle: %.0f s of the loop on the 1 ms timer\n", seconds);
    const Run machine12 = RunLoop(BuildModel12, seconds, Work::kModel12Feed);
    Report("model-12", "empty loop", empty, machine12, 1000, seconds, true, errors);
    machine12_sim.reset();
    FieldBusManager::Instance().DeleteAccessors();
    map.Clear();
  }

  // Model 3 on its older units, on a card bus of its own.
  constexpr const char* kLegacyBus = "machine-cycle-bench-legacy";
  ModelId = 3;
  app.SetCommandLine("Plexafw64");
  platform::canopen::SetVirtualBoard({kLegacyBus, true, 0});
  machine_sim::MachineWiring legacy_wiring;
  legacy_wiring.card_bus = &platform::CanBusNamed(kLegacyBus);
  std::unique_ptr<machine_sim::SimulatedMachine> legacy_machine =
      machine_sim::MakeLegacyMachine({.model = 3}, legacy_wiring);
  errors.errors = 0;
  g_warm_up_cycles = 400;
  if (wanted(3)) {
    std::printf("model-3 machine cycle: %.0f s of each loop on the 5 ms timer\n", seconds);
    const Run empty3 = RunLoop(BuildEmptyLegacy, seconds);
    const Run machine3 = RunLoop(BuildModel3, seconds, Work::kLegacyFeed);
    Report("model-3", "empty loop (5 ms)", empty3, machine3, 5000, seconds, true, errors);
  }
  legacy_machine.reset();
  FieldBusManager::Instance().DeleteAccessors();
  GetErrorRegistry().RemoveFilter(&errors);
  return 0;
}

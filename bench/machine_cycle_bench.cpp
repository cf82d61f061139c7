// A whole machine's cycle on the program's own loop: the model-8 machine built by its builder
// with the program's drivers on its simulated nodes (the two inverters with the rolls, wiper and
// dryer behind them, the X and Y drives), started by the machine control and run on the loop's
// real 1 ms timer while the rolls run in automatic mode with the belt feeding, the dryer heats
// and the wiper strokes every two seconds; then the model-11 big-roll wide machine on its whole
// simulated machine (tools/machine_sim: the I/O module, carriage board, wiper and drives behind
// a simulated VEK204 board) while its belt feeds with the rolls in automatic mode, the dryer
// and the IR lamps requested; then the model-3 machine of the older generation on its simulated
// motion and ink-supply units, initialised and feeding while its axis pages are sent again and
// again, on the 5 ms timer those units run the loop on. Beside them, in the same run, the same
// loop started by the same control with no device and no callback of a model (the empty loop),
// on the same timer.
//
// Each loop's CPU time per cycle of the devices' Execute and the cycle callbacks: a probe device
// entered first notes the thread's CPU time as the devices' Execute begins, a cycle callback
// registered last reads it again. Prints p50 and p99 of both, the p99 the machine adds, the heap
// allocations made on the loop's thread while it ran, and, as the CPU time's reference, fixed
// arithmetic on the same timer tuned to the machine's median.
// Goals: added p99 at most 20 us (model 8), 40 us (model 11) and 15 us (model 3); the model-8
// machine's p99 at most 1.5x the fixed work's; no allocation.
//
// Usage: machine_cycle_bench [seconds]   (default 10 per loop; run from an optimised build)

#include <stdlib.h>
#include <unistd.h>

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
#include "fixed_work.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/legacy_builder.h"
#include "machine/model10_builder.h"
#include "machine/model8_machine.h"
#include "machine/plotter.h"
#include "machine/roll_control.h"
#include "machine_sim/legacy_machine.h"
#include "machine_sim/model8_sim.h"
#include "machine_sim/roll_machine.h"
#include "fieldbus/vek/vek204_protocol.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {
thread_local bool t_in_cycle = false;
std::atomic<bool> g_measuring{false};
std::atomic<std::uint64_t> g_cycle_allocations{0};
}  // namespace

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
  void Execute() override { g_probe->start_ns = bench::ThreadCpuNs(); }
};

void ProbeCallback(void*) {
  Probe& p = *g_probe;
  const std::int64_t now = bench::ThreadCpuNs();
  if (++p.seen > g_warm_up_cycles && p.start_ns != 0 && p.cpu_ns.size() < p.cpu_ns.capacity())
    p.cpu_ns.push_back(now - p.start_ns);
  // From the warm-up on, until the run ends: the loop's thread does nothing but cycles.
  t_in_cycle = p.seen > g_warm_up_cycles && g_measuring.load(std::memory_order_relaxed);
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

class CountingFilter final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    errors.fetch_add(1);
    last_code.store(record->code);
    return false;
  }
  std::atomic<int> errors{0};
  std::atomic<int> last_code{0};
};

// Starts the machine with the builder, lets it run, stops it; the cycles' CPU times.
std::vector<std::int64_t> RunLoop(bool (*build)(PLOTTER&), double seconds,
                                  machine_sim::Model8Sim* sim, bool rolls = false,
                                  bool legacy = false) {
  Probe probe;
  probe.cpu_ns.reserve(static_cast<std::size_t>(seconds * 1000) + 16);
  g_probe = &probe;
  g_measuring = true;
  const MachineBuilderGroup group = CTRL_BuilderGroup(ModelId);
  CTRL_SetMachineBuilder(group, {build, ReleaseNothing});
  if (CTRL_Control(1) != 1) {
    std::printf("the machine did not start\n");
    std::exit(1);
  }
  std::int64_t until = platform::MonotonicMs() + 2000 + static_cast<std::int64_t>(seconds * 1000);
  if (sim != nullptr) {
    // The rolls in automatic mode, the belt at 100 mm/s, the dryer requested.
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1);
    const std::int64_t start = platform::MonotonicMs();
    sim->SetBelt([start] { return (platform::MonotonicMs() - start) * 0.1; });
    Units().OutputImage[72] = 1;
    until = platform::MonotonicMs() + 2000 + static_cast<std::int64_t>(seconds * 1000);
  }
  if (rolls) {
    // The Y drive enabled as a job does; the feed puts the rolls in automatic mode.
    CTRL_SetOutput(9, 1);
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1);
    Units().OutputImage[72] = 1;
    Units().OutputImage[74] = 1;
    until = platform::MonotonicMs() + 2000 + static_cast<std::int64_t>(seconds * 1000);
  }
  if (legacy) {
    // Initialised (homes and parameter pages on the units), then the belt feeding.
    if (!CTRL_StartInitSequence()) {
      std::printf("the initialisation did not start\n");
      std::exit(1);
    }
    while (CTRL_InitSequenceRunning()) platform::SleepMs(50);
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1);
    until = platform::MonotonicMs() + static_cast<std::int64_t>(seconds * 1000);
  }
  std::int64_t next_stroke = platform::MonotonicMs();
  while (platform::MonotonicMs() < until) {
    if (sim != nullptr && platform::MonotonicMs() >= next_stroke) {
      CTRL_ExecuteCommand(CMD_WIPER_MOVETO, 0);
      next_stroke += 2000;
    }
    // The axis pages go out again, so that page writes are in flight while the loop runs.
    if (legacy) CTRL_ApplyAxisSettings(1, 1);
    platform::SleepMs(50);
  }
  if (legacy) CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
  g_measuring = false;
  platform::SleepMs(20);
  if (sim != nullptr) {
    Units().OutputImage[72] = 0;
    sim->SetBelt({});
  }
  if (rolls) {
    const RollControlRecord& rc = RollControl();
    std::printf("  at the end: media feeding %d, unwinder and winder in %s mode\n",
                Plotter().MediaFeeding.value.load(),
                rc.unwinder.State() == RollUnit::kAuto && rc.winder.State() == RollUnit::kAuto
                    ? "automatic"
                    : "another");
    Units().OutputImage[72] = 0;
    Units().OutputImage[74] = 0;
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
  }
  CTRL_Control(0);
  CTRL_ReleaseDevices();
  CTRL_SetMachineBuilder(group, {});
  g_probe = nullptr;
  return std::move(probe.cpu_ns);
}

void Percentiles(const char* name, const std::vector<std::int64_t>& ns, double* p99_us) {
  const double p50 = bench::Percentile(ns, 0.5) / 1000.0;
  const double p99 = bench::Percentile(ns, 0.99) / 1000.0;
  const double max = bench::Percentile(ns, 1.0) / 1000.0;
  std::printf("  %-22s %9.2f %9.2f %9.2f  (%zu cycles)\n", name, p50, p99, max, ns.size());
  *p99_us = p99;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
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
      {"Motion.Carriage.JogSpeed", 40}};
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
  std::set<std::string> defined;
  for (const auto& [name, value] : values) defined.insert(name);
  for (const auto& [name, value] : model11_values)
    if (defined.insert(name).second)
      parms.push_back(std::make_unique<QELparm>(name.c_str(), -1e9, 0.0, 1e9,
                                                static_cast<double*>(nullptr), 0, "%.0lf"));
  // The roll sensors' distances, read by id.
  const std::pair<const char*, int> distances[] = {
      {"Motion.WinderBigRoll.DiamSensDistance", 1048},
      {"Motion.UnwinderBigRoll.DiamSensDistance", 1065},
      {"Motion.Unwinder1000.DiamSensDistance", 1067},
      {"Motion.Unwinder500.DiamSensDistance", 1068}};
  for (const auto& [name, id] : distances)
    parms.push_back(std::make_unique<QELparm>(name, -1e9, id == 1048 || id == 1068 ? 449 : 660,
                                              1e9, static_cast<double*>(nullptr), id, "%.0lf"));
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

  std::printf("model-8 machine cycle: %.0f s of each loop on the 1 ms timer\n", seconds);
  const std::vector<std::int64_t> empty = RunLoop(BuildEmpty, seconds, nullptr);
  const std::uint64_t allocations_before = g_cycle_allocations.load();
  const std::vector<std::int64_t> machine = RunLoop(BuildModel8, seconds, sim.get());
  const std::uint64_t machine_allocations = g_cycle_allocations.load() - allocations_before;
  const double machine_p50_ns = bench::Percentile(machine, 0.5);
  std::printf("fixed-work reference: tuning to %.1f us, then %.0f s on the 1 ms timer\n",
              machine_p50_ns / 1000.0, seconds);
  const bench::FixedWorkRun fixed = bench::RunFixedWorkTuned(machine_p50_ns, seconds);

  std::printf("Execute and callbacks CPU (us)  p50       p99       max\n");
  double empty_p99 = 0, machine_p99 = 0, fixed_p99 = 0;
  Percentiles("empty loop", empty, &empty_p99);
  Percentiles("model-8 machine", machine, &machine_p99);
  Percentiles("fixed work", fixed.cpu_ns, &fixed_p99);
  std::printf("added p99 %.2f us; heap allocations on the loop's thread: %llu; errors raised: %d "
              "(last %d)\n",
              machine_p99 - empty_p99, static_cast<unsigned long long>(machine_allocations),
              errors.errors.load(), errors.last_code.load());
  bench::PrintGoal({"model-8 added Execute and callbacks CPU p99", machine_p99 - empty_p99, empty_p99, "us",
                    "the empty loop's p99 on the same timer", bench::Bound::AtMost, 20});
  bench::PrintGoal({"model-8 Execute and callbacks CPU p99", machine_p99, fixed_p99, "us",
                    "fixed work of the same median on the same timer", bench::Bound::RatioAtMost,
                    1.5});
  bench::PrintGoal({"model-8 heap allocations on the cycle path",
                    static_cast<double>(machine_allocations), static_cast<double>(machine.size()),
                    "", "cycles measured", bench::Bound::AtMost, 0});

  y.reset();
  x.reset();
  sim.reset();
  FieldBusManager::Instance().DeleteAccessors();

  // Model 11, big rolls and wide, on its whole simulated machine behind board 1.
  for (const auto& [name, value] : model11_values) QELparm::Find(name.c_str())->Set(value, true);
  ModelId = 11;
  app.SetCommandLine("Plexafw64 -vz4e'17");
  std::unique_ptr<machine_sim::SimulatedMachine> roll_machine =
      machine_sim::MakeRollMachine(model11, {});
  auto& map = platform::AddressMap::Instance();
  map.Add({"2.1.1.1", vek::kCommandPort}, {"127.0.0.1", roll_machine->Board(1)->CommandPort()});
  map.Add({"2.1.1.1", vek::kProcessPort}, {"127.0.0.1", roll_machine->Board(1)->ProcessPort()});
  errors.errors = 0;
  std::printf("model-11 machine cycle: %.0f s of the loop on the 1 ms timer\n", seconds);
  const std::uint64_t allocations_before11 = g_cycle_allocations.load();
  const std::vector<std::int64_t> machine11 = RunLoop(BuildModel11, seconds, nullptr, true);
  const std::uint64_t machine11_allocations = g_cycle_allocations.load() - allocations_before11;
  double machine11_p99 = 0;
  std::printf("Execute and callbacks CPU (us)  p50       p99       max\n");
  Percentiles("empty loop", empty, &empty_p99);
  Percentiles("model-11 machine", machine11, &machine11_p99);
  std::printf("added p99 %.2f us; heap allocations on the loop's thread: %llu; errors raised: %d "
              "(last %d)\n",
              machine11_p99 - empty_p99, static_cast<unsigned long long>(machine11_allocations),
              errors.errors.load(), errors.last_code.load());
  bench::PrintGoal({"model-11 added Execute and callbacks CPU p99", machine11_p99 - empty_p99,
                    empty_p99, "us", "the empty loop's p99 on the same timer",
                    bench::Bound::AtMost, 40});
  bench::PrintGoal({"model-11 heap allocations on the cycle path",
                    static_cast<double>(machine11_allocations),
                    static_cast<double>(machine11.size()), "", "cycles measured",
                    bench::Bound::AtMost, 0});
  roll_machine.reset();
  FieldBusManager::Instance().DeleteAccessors();
  map.Clear();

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
  std::printf("model-3 machine cycle: %.0f s of each loop on the 5 ms timer\n", seconds);
  const std::vector<std::int64_t> empty3 = RunLoop(BuildEmptyLegacy, seconds, nullptr);
  const std::uint64_t allocations_before3 = g_cycle_allocations.load();
  const std::vector<std::int64_t> machine3 = RunLoop(BuildModel3, seconds, nullptr, false, true);
  const std::uint64_t machine3_allocations = g_cycle_allocations.load() - allocations_before3;
  const int machine3_state = app.MachineState();
  double empty3_p99 = 0, machine3_p99 = 0;
  std::printf("Execute and callbacks CPU (us)  p50       p99       max\n");
  Percentiles("empty loop (5 ms)", empty3, &empty3_p99);
  Percentiles("model-3 machine", machine3, &machine3_p99);
  std::printf("added p99 %.2f us; heap allocations on the loop's thread: %llu; machine state %d; "
              "errors raised: %d (last %d)\n",
              machine3_p99 - empty3_p99, static_cast<unsigned long long>(machine3_allocations),
              machine3_state, errors.errors.load(), errors.last_code.load());
  bench::PrintGoal({"model-3 added Execute and callbacks CPU p99", machine3_p99 - empty3_p99,
                    empty3_p99, "us", "the empty loop's p99 on the same timer",
                    bench::Bound::AtMost, 15});
  bench::PrintGoal({"model-3 heap allocations on the cycle path",
                    static_cast<double>(machine3_allocations),
                    static_cast<double>(machine3.size()), "", "cycles measured",
                    bench::Bound::AtMost, 0});
  legacy_machine.reset();
  FieldBusManager::Instance().DeleteAccessors();
  GetErrorRegistry().RemoveFilter(&errors);
  return 0;
}

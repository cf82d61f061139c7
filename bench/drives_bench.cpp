// Cycle CPU of the automation loop at 1 ms with a set of drives like model 12's on the virtual
// bus: the dual Z axis (two MKT drives and two MSA501 sensors), two LXM32 drives and two ATV312
// inverters, each on a simulated node behind the real CANopen accessor and master layer.
// Reference, run first in the same process: the same loop with only the two LXM32 drives.
// Reported per set: cycle CPU (the loop thread's CPU time from its wake-up to the end of the
// send) p50/p99; for the full set the ratio to the reference and the p99 cost per added device.
// Goal: each added device costs under 5 us p99 per cycle.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "canopen_sim/atv312_node.h"
#include "canopen_sim/msa501_node.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/atv312.h"
#include "fieldbus/devices/dual_zaxis.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "support/dual_z_wiring.h"

namespace {

using testing_support::DualZNodes;
using testing_support::DualZWiring;

constexpr int kAddedDevices = 7;  // 2 MKT, 2 MSA501, the dual axis, 2 ATV312

struct Result {
  std::int64_t p50_ns = 0;
  std::int64_t p99_ns = 0;
};
Result reference;  // the LXM32-only set of this run

std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

class TimerWait final : public CycleWait {
 public:
  TimerWait() { timer_.Start(1000); }
  ~TimerWait() override { timer_.Stop(); }
  Wake Wait() override {
    timer_.Wait(platform::kInfinite);
    woke_cpu_ns = ThreadCpuNs();
    return Wake::Timer;
  }
  std::int64_t woke_cpu_ns = 0;

 private:
  platform::PeriodicTimer timer_;
};

void BM_DriveSet(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const int seconds = static_cast<int>(state.range(1));
  const std::string bus = full ? "drives-bench-full" : "drives-bench-lxm32";
  platform::canopen::SetVirtualBoard({bus, true, 0});
  canopen_sim::SimNetwork net(platform::CanBusNamed(bus));
  std::vector<std::unique_ptr<cia402_sim::Cia402Drive>> drives;
  std::vector<std::unique_ptr<canopen_sim::Msa501Node>> sensors;
  std::vector<std::unique_ptr<canopen_sim::Atv312Node>> inverters;
  for (int node : {3, 4}) drives.push_back(std::make_unique<cia402_sim::Cia402Drive>(net, node));
  if (full) {
    cia402_sim::DriveConfig mkt;
    mkt.mkt = true;
    mkt.mkt_name = "REZO8-Z-02";
    for (int node : {1, 2})
      drives.push_back(std::make_unique<cia402_sim::Cia402Drive>(net, node, mkt));
    for (int node : {5, 6}) sensors.push_back(std::make_unique<canopen_sim::Msa501Node>(net, node));
    for (int node : {7, 8})
      inverters.push_back(std::make_unique<canopen_sim::Atv312Node>(net, node));
  }
  net.StartTicking();

  FieldBusManager manager;
  InstallXatBinding(XatBindingV5(), manager);
  QELauto automation(&manager);
  std::vector<std::unique_ptr<QELdrv>> devices;
  devices.emplace_back(LXM32::CreateLXM32i("X", 1, "ixxat_can:3", "", manager));
  devices.emplace_back(LXM32::CreateLXM32i("Y", 2, "ixxat_can:4", "", manager));
  std::unique_ptr<DualZaxis> z;
  if (full) {
    z = std::make_unique<DualZaxis>("Z Axis", 13,
                                    DualZWiring(automation, manager, DualZNodes::kCanopen));
    devices.emplace_back(ATV312::Create("Winder", 20, "ixxat_can:7", manager));
    devices.emplace_back(ATV312::Create("Unwinder", 21, "ixxat_can:8", manager));
  }
  for (auto& d : devices) automation.AddDevice(d.get());
  if (z) automation.AddDevice(z.get());

  if (!StartFieldBus(&manager, nullptr)) {
    const FieldBusFirstError e = manager.FirstError();
    std::printf("fieldbus start failed: %d (%d, node %d)\n", e.code, e.sub, e.node);
    state.SkipWithError("fieldbus start failed");
    return;
  }
  std::vector<std::int64_t> cpu_ns;
  cpu_ns.reserve(static_cast<std::size_t>(seconds) * 1100);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    platform::Thread loop("bench-loop", platform::ThreadPriority::Highest, [&] {
      automation.BeginLoop();
      TimerWait wait;
      while (!stop.load(std::memory_order_relaxed)) {
        automation.RunCycle(wait);
        cpu_ns.push_back(ThreadCpuNs() - wait.woke_cpu_ns);
      }
      automation.EndLoop();
    });
    platform::SleepMs(1000LL * seconds);
    stop = true;
    loop.Join();
  }
  if (manager.FirstErrorSet()) {
    const FieldBusFirstError e = manager.FirstError();
    std::printf("the fieldbus stopped on error %d (%d, node %d)\n", e.code, e.sub, e.node);
  }
  StopFieldBus(&manager);
  z.reset();
  devices.clear();
  manager.DeleteAccessors();
  platform::canopen::SetVirtualBoard({});

  const Result result{Percentile(cpu_ns, 0.50), Percentile(cpu_ns, 0.99)};
  state.counters["cycles"] = static_cast<double>(cpu_ns.size());
  state.counters["cpu_p50_us"] = static_cast<double>(result.p50_ns) / 1000.0;
  state.counters["cpu_p99_us"] = static_cast<double>(result.p99_ns) / 1000.0;
  if (!full) {
    reference = result;
  } else if (reference.p99_ns > 0) {
    state.counters["p50_vs_lxm32_only"] =
        static_cast<double>(result.p50_ns) / static_cast<double>(reference.p50_ns);
    state.counters["p99_vs_lxm32_only"] =
        static_cast<double>(result.p99_ns) / static_cast<double>(reference.p99_ns);
    state.counters["p99_us_per_added_device"] =
        static_cast<double>(result.p99_ns - reference.p99_ns) / 1000.0 / kAddedDevices;
    bench::Goals::Record({"cycle CPU p99 per added device",
                          static_cast<double>(result.p99_ns - reference.p99_ns) / 1000.0 /
                              kAddedDevices,
                          static_cast<double>(reference.p99_ns) / 1000.0 / 2, "us",
                          "p99 per drive of the two-LXM32 set", bench::Bound::AtMost, 5});
  }
}
// The reference first, then the model-12-like set.
BENCHMARK(BM_DriveSet)->Args({0, 10})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriveSet)->Args({1, 10})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PLX_BENCHMARK_MAIN()

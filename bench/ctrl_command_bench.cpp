// The round trip of one machine command with the wait flag: CTRL_ExecuteCommand
// (CMD_X_POSITION) on an axis that the automation loop completes in its next cycle, beside
// QELauto::Move with a wait on the same axis, interleaved in the same run. Prints p50 and p99 of
// both in microseconds and the ratio of the p99s (the command's wait must wake on the done
// event, not on its one-second slice).
//
// Usage: ctrl_command_bench [rounds]   (default 2000; run from an optimised build)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/core/plx_startup.h"
#include "bench_goals.h"
#include "frameworklib/automation/qelauto.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"

namespace {

// Ends a move in the loop's next cycle.
class NextCycleAxis final : public QELdrv {
 public:
  NextCycleAxis() : QELdrv("X Axis", 1) { Axis(0)->ready = 1; }
  bool Move(int axis, int, int target, int, int, int, int) override {
    Axis(axis)->done.Reset();
    Axis(axis)->actual_value = target;
    pending_.store(true, std::memory_order_release);
    return true;
  }
  int GetAxisState(int) override { return 0; }
  void Execute() override {
    if (pending_.exchange(false, std::memory_order_acq_rel)) Axis(0)->done.Set();
  }

 private:
  std::atomic<bool> pending_{false};
};

NextCycleAxis* g_axis = nullptr;

bool Build(PLOTTER& m) {
  m.AddDevice(g_axis);
  m.XAxisDevice = g_axis;
  return true;
}
void Release(PLOTTER& m) {
  m.ClearDevices();
  m.XAxisDevice = nullptr;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  ModelId = 10;
  NextCycleAxis axis;
  g_axis = &axis;
  CTRL_SetMachineBuilder(kBuilderModel10, {Build, Release});
  if (CTRL_Control(1) != 1) {
    std::fprintf(stderr, "the machine control did not start\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> command_us, move_us;
  int failures = 0;
  for (int i = 0; i < rounds + 50; ++i) {
    const int target = i % 2 ? 1000 : 2000;
    auto t0 = Clock::now();
    if (CTRL_ExecuteCommand(CMD_X_POSITION | kCtrlWaitFlag, target, 0, 1000, 1, 1, 0) != 1)
      ++failures;
    auto t1 = Clock::now();
    if (Plotter().Move(30000, &axis, 0, 0, target, 1000, 1, 1, 0) != 1) ++failures;
    auto t2 = Clock::now();
    if (i < 50) continue;  // warm-up
    command_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    move_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  CTRL_Control(0);
  CTRL_ReleaseDevices();
  const double c50 = Percentile(command_us, 0.5), c99 = Percentile(command_us, 0.99);
  const double m50 = Percentile(move_us, 0.5), m99 = Percentile(move_us, 0.99);
  std::printf("rounds %d, failures %d\n", rounds, failures);
  std::printf("CTRL_ExecuteCommand+wait  p50 %8.1f us  p99 %8.1f us\n", c50, c99);
  std::printf("QELauto::Move+wait        p50 %8.1f us  p99 %8.1f us\n", m50, m99);
  std::printf("p99 ratio (command / move) %.3f\n", c99 / m99);
  bench::PrintGoal({"command round trip p99", c99, m99, "us", "QELauto::Move and its wait",
                    bench::Bound::RatioAtMost, 1.2});
  return failures == 0 ? 0 : 1;
}

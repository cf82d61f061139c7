// The round trip of one machine command with the wait flag: CTRL_ExecuteCommand
// (CMD_X_POSITION) on an axis that the automation loop completes in its next cycle, beside
// QELauto::Move with a wait on the same axis, interleaved in the same run. Prints p50 and p99 of
// both in microseconds and the ratio of the p99s (the command's wait must wake on the done
// event, not on its one-second slice), and each call split where the move reaches the axis and
// where the loop signals it done: the caller's own work, the wait for the cycle, the wake-up.
//
// Usage: ctrl_command_bench [rounds]   (default 2000; run from an optimised build)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "app/core/plx_startup.h"
#include "bench_goals.h"
#include "frameworklib/automation/qelauto.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends a move in the loop's next cycle; notes when the move reached it and when it was done.
class NextCycleAxis final : public QELdrv {
 public:
  NextCycleAxis() : QELdrv("X Axis", 1) { Axis(0)->ready = 1; }
  bool Move(int axis, int, int target, int, int, int, int) override {
    moved_ns_.store(Now(), std::memory_order_relaxed);
    Axis(axis)->done.Reset();
    Axis(axis)->actual_value = target;
    pending_.store(true, std::memory_order_release);
    return true;
  }
  int GetAxisState(int) override { return 0; }
  void Execute() override {
    if (pending_.exchange(false, std::memory_order_acq_rel)) {
      done_ns_.store(Now(), std::memory_order_relaxed);
      Axis(0)->done.Set();
    }
  }
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }
  std::int64_t moved_ns() const { return moved_ns_.load(std::memory_order_relaxed); }
  std::int64_t done_ns() const { return done_ns_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> pending_{false};
  std::atomic<std::int64_t> moved_ns_{0};
  std::atomic<std::int64_t> done_ns_{0};
};

// One call split at the move's arrival at the axis and at the loop's done: the caller's work
// before the move, the wait for the loop's cycle, and the wake-up and work after the done.
struct Split {
  std::vector<double> before_us, cycle_us, after_us;
  void Add(std::int64_t t0, std::int64_t moved, std::int64_t done, std::int64_t t1) {
    before_us.push_back(static_cast<double>(moved - t0) / 1000.0);
    cycle_us.push_back(static_cast<double>(done - moved) / 1000.0);
    after_us.push_back(static_cast<double>(t1 - done) / 1000.0);
  }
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
  std::vector<double> command_us, move_us;
  Split command_split, move_split;
  int failures = 0;
  for (int i = 0; i < rounds + 50; ++i) {
    const int target = i % 2 ? 1000 : 2000;
    const std::int64_t t0 = NextCycleAxis::Now();
    if (CTRL_ExecuteCommand(CMD_X_POSITION | kCtrlWaitFlag, target, 0, 1000, 1, 1, 0) != 1)
      ++failures;
    const std::int64_t t1 = NextCycleAxis::Now();
    const std::int64_t command_moved = axis.moved_ns(), command_done = axis.done_ns();
    if (Plotter().Move(30000, &axis, 0, 0, target, 1000, 1, 1, 0) != 1) ++failures;
    const std::int64_t t2 = NextCycleAxis::Now();
    if (i < 50) continue;  // warm-up
    command_us.push_back(static_cast<double>(t1 - t0) / 1000.0);
    move_us.push_back(static_cast<double>(t2 - t1) / 1000.0);
    command_split.Add(t0, command_moved, command_done, t1);
    move_split.Add(t1, axis.moved_ns(), axis.done_ns(), t2);
  }
  CTRL_Control(0);
  CTRL_ReleaseDevices();
  const double c50 = Percentile(command_us, 0.5), c99 = Percentile(command_us, 0.99);
  const double m50 = Percentile(move_us, 0.5), m99 = Percentile(move_us, 0.99);
  std::printf("rounds %d, failures %d\n", rounds, failures);
  std::printf("CTRL_ExecuteCommand+wait  p50 %8.1f us  p99 %8.1f us\n", c50, c99);
  std::printf("QELauto::Move+wait        p50 %8.1f us  p99 %8.1f us\n", m50, m99);
  std::printf("p99 ratio (command / move) %.3f\n", c99 / m99);
  std::printf("split (us)           before the move   the loop's cycle   after the done\n");
  for (const auto& [name, split] : {std::pair{"command", &command_split}, {"move", &move_split}})
    std::printf("  %-8s p50/p99  %7.1f %7.1f    %7.1f %7.1f    %7.1f %7.1f\n", name,
                Percentile(split->before_us, 0.5), Percentile(split->before_us, 0.99),
                Percentile(split->cycle_us, 0.5), Percentile(split->cycle_us, 0.99),
                Percentile(split->after_us, 0.5), Percentile(split->after_us, 0.99));
  bench::PrintGoal({"command round trip p99", c99, m99, "us", "QELauto::Move and its wait",
                    bench::Bound::RatioAtMost, 1.2});
  return failures == 0 ? 0 : 1;
}

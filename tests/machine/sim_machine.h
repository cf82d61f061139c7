#pragma once
// What the heads-cleaning and unit-command tests share: the simulated machine's geometry and
// parameters, its boards made through the device factory, the fixture that owns the parameters,
// the application and the error filter, and the test's clock, which the automation loop steps
// once a cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "canopen_sim/sim_network.h"
#include "error_filters.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "loop_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/meter_counter.h"
#include "machine/plotter.h"
#include "machine_sim/recording_factory.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace machine_testing {

constexpr std::int64_t kRealWaitMs = 30000;
constexpr int kMm = 100;  // counts per millimetre on every axis (2540 counts per inch)
constexpr int kWz = 5000;
constexpr int kZoff = 1000;
constexpr int kZcap = 3000;
constexpr int kXcap = 100000;

// The clock's step for each cycle of the loop: 1 ms, more while a FastForward lives.
inline std::atomic<int>& CycleStepMs() {
  static std::atomic<int> step{1};
  return step;
}

// The loop's beat: when a cycle last stepped the clock, and the times the paced sleepers wait
// for.
struct LoopBeat {
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point last_tick{};
  std::multiset<std::int64_t> sleepers;  // monotonic ns
  // The simulated machine's progress (SimulatedMachine::Progress), when one stands behind the
  // loop, and its count at the last leap.
  std::function<std::uint64_t()> progress;
  std::uint64_t leap_progress = 0;
  // The progress last seen to move, and the clock's time and the real time when it did.
  std::uint64_t seen_progress = 0;
  std::int64_t seen_at_ns = 0;
  std::chrono::steady_clock::time_point seen_real{};
};
inline LoopBeat& Beat() {
  static LoopBeat beat;
  return beat;
}

// Whether the clock may leap now: only once each thread of the simulated machine has run a few
// times since the last leap, however loaded the machine, so that no node's timer or board's
// supervision sees a leap longer than a step and an answer that passes from thread to thread
// (board, bus, node and back) comes within a drive's time-out as it would on the machine.
// beat.mu held.
inline bool MayLeap(LoopBeat& beat) {
  constexpr std::uint64_t kRunsPerLeap = 4;
  if (!beat.progress) return true;
  const std::uint64_t progress = beat.progress();
  if (progress != 0 && progress < beat.leap_progress + kRunsPerLeap) return false;
  beat.leap_progress = progress;
  return true;
}

// Whether the clock may move on now: only while it stands less than kAheadNs past the time at
// which every thread of the simulated machine last ran. A loop that outruns the simulation (its
// real-time thread served first on a loaded machine, its cycles woken by every packet) then
// holds the clock until the nodes, boards and networks have caught up, so no heartbeat or
// supervision of theirs sees a stretch of time they were not given. A simulation stuck for
// kStuckLimit of real time holds the clock no longer. beat.mu held.
inline bool SimulationFollows(LoopBeat& beat, std::int64_t clock_ns) {
  constexpr std::int64_t kAheadNs = 20'000'000;
  constexpr std::chrono::seconds kStuckLimit{2};
  if (!beat.progress) return true;
  const std::uint64_t progress = beat.progress();
  const auto now = std::chrono::steady_clock::now();
  if (progress == 0 || progress != beat.seen_progress) {
    beat.seen_progress = progress;
    beat.seen_at_ns = clock_ns;
    beat.seen_real = now;
    return true;
  }
  return clock_ns - beat.seen_at_ns < kAheadNs || now - beat.seen_real > kStuckLimit;
}

// The simulated machine whose progress paces the clock; null: none.
inline void SetLeapProgress(std::function<std::uint64_t()> progress) {
  LoopBeat& beat = Beat();
  std::lock_guard lock(beat.mu);
  beat.progress = std::move(progress);
  beat.leap_progress = 0;
  beat.seen_progress = 0;
}

// Called by the loop once a cycle (from a cycle callback). While a thread sleeps, the cycles
// carry the clock to its time in steps of up to 20 ms, each once the simulated machine has run;
// a cycle that finds the simulation behind leaves the clock where it is.
inline void StepClock() {
  LoopBeat& beat = Beat();
  std::lock_guard lock(beat.mu);
  platform::FakeClock& clock = automation_test::TestClock();
  std::int64_t step = std::int64_t{CycleStepMs().load()} * 1'000'000;
  if (!beat.sleepers.empty())
    step = std::max(step, std::min<std::int64_t>(*beat.sleepers.begin() - clock.MonotonicNs(),
                                                 20'000'000));
  if (step > 1'000'000 && !MayLeap(beat)) step = 1'000'000;
  if (!SimulationFollows(beat, clock.MonotonicNs())) step = 0;
  clock.AdvanceNs(step);
  beat.last_tick = std::chrono::steady_clock::now();
  beat.cv.notify_all();
}

// Lets the test's clock run fast while a command waits out a limit of its own. The loop moves
// it, so it never runs ahead of the cycles, however loaded the machine.
class FastForward {
 public:
  explicit FastForward(int step_ms = 100) { CycleStepMs() = step_ms; }
  ~FastForward() { CycleStepMs() = 1; }
  FastForward(const FastForward&) = delete;
  FastForward& operator=(const FastForward&) = delete;
};

// The test's clock whose sleeps follow the loop: while the loop runs, a sleeping thread wakes
// when the cycles have stepped the clock to its time, so no thread can leap the clock past a wait
// of the cycle (a guard time, a drive's time-out) however loaded the machine. While no cycle runs
// (before the start, during a restart's pause) the sleeper moves the clock itself after a little
// real time. The machine's loop, while it runs, is waited for much longer: a loaded machine may
// hold its cycles back for a while, and a sleeper that moved the clock meanwhile would let the
// simulated nodes send a stretch of process data that no cycle takes.
class PacedClock final : public platform::ClockSource {
 public:
  std::int64_t MonotonicNs() override { return automation_test::TestClock().MonotonicNs(); }
  platform::WallTime Now() override { return automation_test::TestClock().Now(); }
  void SleepMs(std::int64_t ms) override {
    platform::FakeClock& clock = automation_test::TestClock();
    const std::int64_t until = clock.MonotonicNs() + ms * 1'000'000;
    LoopBeat& beat = Beat();
    std::unique_lock lock(beat.mu);
    while (clock.MonotonicNs() < until) {
      if (!LoopSteps(beat)) {
        // In steps, each once the simulated machine has run and the simulated networks have
        // ticked on the last: their nodes' timers (a heartbeat producer beside its consumer) and
        // the boards' supervision see every stretch of the leap however late a loaded machine
        // runs their threads.
        lock.unlock();
        int held = 0;  // bounded: a simulation that stopped holds no sleeper
        while (clock.MonotonicNs() < until) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          {
            std::lock_guard gate(beat.mu);
            if (!MayLeap(beat) && ++held < kLeapHolds) continue;
          }
          held = 0;
          clock.AdvanceNs(std::min<std::int64_t>(until - clock.MonotonicNs(), kLeapStepNs));
          canopen_sim::SimNetwork::AwaitEveryTick(kTickLimit);
        }
        lock.lock();
        break;
      }
      const auto waiting = beat.sleepers.insert(until);
      beat.cv.wait_for(lock, kLoopQuiet, [&] { return clock.MonotonicNs() >= until; });
      beat.sleepers.erase(waiting);
    }
  }

 private:
  // Whether cycles step the clock. beat.mu held.
  static bool LoopSteps(const LoopBeat& beat) {
    // A sleep on the loop's own thread: no cycle runs until it ends.
    if (QELauto::OnLoopThread()) return false;
    const auto quiet = std::chrono::steady_clock::now() - beat.last_tick;
    return quiet <= kLoopQuiet || (Plotter().Running() && quiet <= kLoopHeldBack);
  }
  // No cycle for this long: the loop is not running.
  static constexpr std::chrono::milliseconds kLoopQuiet{50};
  // The machine's loop runs but no cycle came for this long: it stepped no clock (one of another
  // test's builders) or is stuck, which is no reason to hang the sleeper.
  static constexpr std::chrono::milliseconds kLoopHeldBack{2000};
  static constexpr std::int64_t kLeapStepNs = 20'000'000;
  // A network's thread stuck that long is no reason to hang the sleeper.
  static constexpr std::chrono::milliseconds kTickLimit{2000};
  static constexpr int kLeapHolds = 500;
};

inline machine_sim::SimBoard* Sim(const char* model, const char* name, int unit,
                                  const char* address) {
  QELdrv* d = CTRL_CreateDevice({model, name, unit, address, ""});
  if (d) Plotter().AddDevice(d);
  return static_cast<machine_sim::SimBoard*>(d);
}

// The parameters of the motion units and options both tests' machines read.
inline std::vector<std::pair<const char*, double>> MachineParms() {
  return {{"Motion.Carriage.WipingPositionZ", kWz},
          {"Motion.CarriageHeight.Offset", kZoff},
          {"Motion.Carriage.CappingPosition", kXcap},
          {"Motion.Carriage.CappingPositionZ", kZcap},
          {"Motion.CarriageHeight.EncoderResolution", 2540},
          {"Motion.Carriage.EncoderResolution", 2540},
          {"Motion.Belt.EncoderResolution", 2540},
          {"Motion.Belt.JogSpeed", 50},
          {"Motion.Belt.SlowSpeed", 10},
          {"Motion.Belt.MaxSpeedRange", 1000},
          {"Motion.Wiper.DownPos", 459000},  // the program's default: one turn of the wiper
          {"Motion.Wiper.StartPos", 2000},
          {"Motion.Wiper.EndPos", 9000},
          {"Motion.Wiper.ToDownSpeed", 11},
          {"Motion.Wiper.ToStartSpeed", 22},
          {"Motion.Wiper.ToEndSpeed", 33},
          {"Motion.Winder.Type", 0},
          {"Options.BuiltinWinderUnwinder", 0},
          {"Options.EnableExternalDryer", 0},
          {"Options.ExternalUnwinderType", 0},
          {"Options.ExternalWinderType", 0},
          {"Settings.Belt.WasherOverrun", 0},
          {"Status.Vacuum", 1},
          {"Status.Washer", 0},
          {"HeadsLayout.NumberOfColors", 4},
          {"Motion.Carriage.JogSpeed", 40},
          {"Motion.Carriage.MaxSpeedRange", 1000},
          {"Options.EnableMovingRoll", 0},
          {"Status.StartupRetryCount", 3}};
}

// A working folder, the test's clock, a parameter registry without its saver, the application
// and the error filter; the machine built by a test's builder and stopped again.
class SimMachineTest : public ::testing::Test {
 protected:
  // paced: sleeps follow the loop's cycles (PacedClock); else they return at once.
  explicit SimMachineTest(bool paced) : clock_(paced ? paced_clock_ : Fake()) {
    CtrlSimulation = false;
    NoMotionUnit = false;
    // A test before may have run an automation object of its own, whose end left the process
    // none: the builders would add no motor of a device to the machine's loop, and no device
    // error would reach the machine.
    Plotter().MakeCurrent();
    // The drives' axis numbers a machine before left: a legacy unit's motion unit carries Y as its
    // axis 1; the test builders set their devices alone, and a belt jog would go to axis 1.
    PLOTTER& m = Plotter();
    m.XAxis = 0;
    m.YAxis = 0;
    m.ZAxis = 0;
    m.WiperAxis = 0;
  }
  ~SimMachineTest() override {
    // The initialisation started the media meter into this test's application record.
    MediaMeterCounter().active = 0;
    GetErrorRegistry().RemoveFilter(&filter_);
    CTRL_ClearCommandError();
    ModelId = 0;
  }
  // Parameters with no id that the test's own list adds to the shared ones.
  void AddParms(const std::vector<std::pair<const char*, double>>& list) {
    for (const auto& [name, value] : list) parms_.emplace_back(MakeParm(name, value));
  }
  static QELparm* MakeParm(const char* name, double value, int id = 0) {
    return new QELparm(name, -1e9, value, 1e9, static_cast<double*>(nullptr), id, "%.0lf");
  }
  // Loads the parameters added so far and installs the error filter.
  void LoadParms() {
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&filter_);
  }
  // started: what the machine control's start must answer (0: it fails, no loop runs).
  void StartMachine(int model, MachineBuilder builder, int started = 1) {
    ModelId = static_cast<std::int8_t>(model);
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(model), std::move(builder));
    ASSERT_EQ(CTRL_Control(1), started);
    ASSERT_EQ(Plotter().Running(), started == 1);
  }
  // Stops the loop and releases the boards; the derived fixture calls it first, before what its
  // cycle callbacks use goes away.
  static void StopMachine() {
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    for (MachineBuilderGroup g : {kBuilderModel8, kBuilderModel10, kBuilderModel12, kBuilderLegacy})
      CTRL_SetMachineBuilder(g, {});
    CTRL_ClearCommandError();
  }

  testing_support::TempWorkDir dir_;

 private:
  static platform::ClockSource& Fake() { return automation_test::TestClock(); }
  KeptLoopSettings loop_settings_;
  PacedClock paced_clock_;
  platform::ScopedClock clock_;

 protected:
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  HookFilter filter_;
};

}  // namespace machine_testing

#pragma once
// The printer-control machine on a test bench: the carriage (X) and the media (Y) are Lexium 32
// drives on the drive simulator, reached through the CANopen accessor on the virtual CAN bus and
// moved by the real automation loop (`QELauto::Move` with the speeds and ramps the printer-control
// thread commands); Z, the capping, the washer, the winders and the pressure roll are small
// simulated units that finish a command after a scripted time, or never. The head side, the remote
// mode and the swathe semaphores are the scripted machine's.
//
// Time: the bench installs a clock that the loop moves by 1 ms per cycle; a sleep waits for the
// loop's cycles (when the loop has stopped, the sleeper moves the clock itself). With fast
// forward each cycle moves the clock by 50 ms, so that a unit's 30-second time-out passes in a
// few hundred cycles.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "print/job_plan.h"
#include "scripted_machine.h"
#include "support/wait_until.h"

namespace print_test {

// A clock moved by the automation loop's cycles.
class LoopPacedClock final : public platform::ClockSource {
 public:
  std::int64_t MonotonicNs() override { return mono_ns_.load(std::memory_order_acquire); }
  platform::WallTime Now() override { return system_.Now(); }
  void SleepMs(std::int64_t ms) override {
    const std::int64_t until = MonotonicNs() + ms * 1'000'000;
    std::unique_lock lock(mu_);
    while (MonotonicNs() < until) {
      const std::uint64_t ticks = ticks_;
      cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return MonotonicNs() >= until; });
      // No cycle for 20 ms: the loop is not running (or this is its own thread).
      if (MonotonicNs() < until && ticks == ticks_) Advance(until - MonotonicNs());
    }
  }
  // One cycle of the loop.
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    Advance(fast_forward.load() ? 50'000'000 : 1'000'000);
    cv_.notify_all();
  }
  std::atomic<bool> fast_forward{false};

 private:
  void Advance(std::int64_t ns) { mono_ns_.fetch_add(ns, std::memory_order_acq_rel); }
  platform::SystemClock system_;
  std::atomic<std::int64_t> mono_ns_{1'000'000'000};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t ticks_ = 0;
};

// A unit that finishes each command after a scripted time (never when negative).
struct SimUnit {
  int done_after_ms = 200;
  std::int64_t started_ms = 0;
  std::int32_t value = 0;
  bool started = false;

  bool Done(std::int64_t now) const {
    return !started || (done_after_ms >= 0 && now - started_ms >= done_after_ms);
  }
};

class BenchMachine : public ScriptedMachine {
 public:
  static constexpr int kXNode = 5;
  static constexpr int kYNode = 6;
  // The units' keys besides the command codes that drive them.
  static constexpr int kPressureRollUnit = -1;

  BenchMachine()
      : ScriptedMachine(nullptr),
        scoped_(clock_),
        board_(Board()),
        network_(platform::CanBusNamed(board_)),
        x_sim_(network_, kXNode),
        y_sim_(network_, kYNode) {}

  ~BenchMachine() override {
    if (automation_) automation_->Stop();
    automation_.reset();
    y_.reset();
    x_.reset();
  }

  // Brings the bus, both drives and the loop up; the carriage stands at the capping position.
  bool Start() {
    x_sim_.With([](cia402_sim::DriveModel& m) { m.SetPhysicalPosition(8000); });
    network_.StartTicking();
    InstallXatBinding(XatBindingV5(), manager_);
    x_.reset(LXM32::CreateLXM32i("X", 1, Address(kXNode).c_str(), "", manager_));
    y_.reset(LXM32::CreateLXM32i("Y", 2, Address(kYNode).c_str(), "", manager_));
    if (!x_ || !y_) return false;
    automation_ = std::make_unique<QELauto>(&manager_);
    automation_->AddDevice(x_.get());
    automation_->AddDevice(y_.get());
    automation_->AddCycleCallback(Cycle, this);
    if (!automation_->Start()) return false;
    for (LXM32* d : {x_.get(), y_.get()}) {
      QELaxis& a = *d->Axis(0);
      a.move_speed = 40000;
      a.move_acc = 400000;
      a.move_dec = 400000;
      a.settings[QELaxis::kMotionTimeoutMs] = 120000;
      a.power = 1;
    }
    if (!testing_support::WaitUntil(
            [&] { return (x_->StatusWord() & 7) == 7 && (y_->StatusWord() & 7) == 7; }, 30000))
      return false;
    // The carriage is referenced on its switch, then stands at the capping position.
    if (automation_->Home(kWaitMs, x_.get(), 0, 500, 40000) != 1 || !StageOn()) return false;
    if (automation_->Move(kWaitMs, x_.get(), 0, 0, Capping(), 40000, 400000, 400000, 0) != 1)
      return false;
    y_start_ = YSim();
    return true;
  }

  int ExecuteCommand(int code, std::initializer_list<std::int32_t> args) override {
    ScriptedMachine::ExecuteCommand(code, args);  // the record of what was commanded
    const int c = code & ~print::kCmdWait;
    const bool wait = (code & print::kCmdWait) != 0;
    std::int32_t a[6] = {};
    int k = 0;
    for (std::int32_t v : args)
      if (k < 6) a[k++] = v;
    constexpr int K = QELdrv::kKeep;
    switch (c) {
      case print::kCmdXPosition: {
        const int r =
            automation_->Move(wait ? kWaitMs : 0, x_.get(), 0, a[1], a[0], a[2] != 0 ? a[2] : K,
                              a[3] != 0 ? a[3] : K, a[4] != 0 ? a[4] : K, a[5]);
        return wait ? (r == 1 ? 1 : 0) : 0;
      }
      case print::kCmdYPosition: {
        const int r = automation_->Move(wait ? kWaitMs : 0, y_.get(), 0, a[1], a[0],
                                        a[2] != 0 ? a[2] : K, K, K, a[3]);
        return wait ? (r == 1 ? 1 : 0) : 0;
      }
      case print::kCmdZPosition:
      case print::kCmdSetCapping:
      case print::kCmdWasher:
      case print::kCmdUwSetOpMode:
      case print::kCmdUwFindDiameters: {
        {
          std::lock_guard lock(units_mu_);
          // Z lifts the heads off the capping.
          if (c == print::kCmdZPosition) units[print::kCmdSetCapping].value = 0;
          SimUnit& u = units[c];
          u.started = true;
          u.started_ms = platform::MonotonicMs();
          u.value = a[0];
        }
        return wait ? WaitPending(c, 30) : 0;
      }
      default:
        return wait ? 1 : 0;
    }
  }

  int WaitPending(int code, int seconds) override {
    switch (code) {
      case print::kCmdXPosition:
        return automation_->WaitAll(seconds * 1000, {x_.get()}) == 1 ? 1 : 0;
      case print::kCmdYPosition:
        return automation_->WaitAll(seconds * 1000, {y_.get()}) == 1 ? 1 : 0;
      default: {
        const std::int64_t until = platform::MonotonicMs() + seconds * 1000;
        while (!UnitDone(code)) {
          if (platform::MonotonicMs() >= until) return 0;
          platform::SleepMs(10);
        }
        return 1;
      }
    }
  }

  std::int32_t GetStatus(int channel) override {
    if (channel == print::kStatusCappingClosed) return CappingClosed() ? 1 : 0;
    if (channel == print::kStatusCarriageEncoder) return Position('X');
    return ScriptedMachine::GetStatus(channel);
  }
  std::int32_t Position(char axis) override {
    if (axis == 'X') return x_->Axis(0)->actual_value;
    if (axis == 'Y') return y_->Axis(0)->actual_value;
    std::lock_guard lock(units_mu_);
    return units[print::kCmdZPosition].value;
  }
  // The pressure roll goes down a scripted time after each lower request.
  bool PressureRollDown() override {
    std::lock_guard lock(units_mu_);
    const SimUnit& u = units[kPressureRollUnit];
    return u.started && u.Done(platform::MonotonicMs());
  }
  bool PressureRollLowerPending() override {
    std::lock_guard lock(units_mu_);
    return !units[kPressureRollUnit].Done(platform::MonotonicMs());
  }
  void RequestPressureRollLower() override {
    std::lock_guard lock(units_mu_);
    SimUnit& u = units[kPressureRollUnit];
    u.started = true;
    u.started_ms = platform::MonotonicMs();
  }
  bool MediaMoving() override { return y_->IsMoving(0); }
  bool MediaJogging() override { return y_->IsJogging(0); }

  std::int64_t MediaTravel() override { return YSim() - y_start_; }
  bool CappingClosed() override {
    std::lock_guard lock(units_mu_);
    const SimUnit& u = units[print::kCmdSetCapping];
    return u.started && u.value == 1 && u.Done(platform::MonotonicMs());
  }

  std::int64_t XSim() {
    return x_sim_.With([](cia402_sim::DriveModel& m) { return m.Position(); });
  }
  std::int64_t YSim() {
    return y_sim_.With([](cia402_sim::DriveModel& m) { return m.Position(); });
  }
  // A drive fault of the carriage drive (an emergency code).
  void XFault(std::uint16_t code) {
    x_sim_.With([code](cia402_sim::DriveModel& m) { m.InjectFault(code); });
  }
  // Scripts a unit: each command of that code finishes after ms (never when negative).
  void SetUnitTime(int code, int ms) {
    std::lock_guard lock(units_mu_);
    units[code].done_after_ms = ms;
  }

  LoopPacedClock clock_;

 private:
  static constexpr int kWaitMs = 30000;

  // The carriage drive is enabled again after its homing and the driver has seen it.
  bool StageOn() {
    if (!testing_support::WaitUntil(
            [&] {
              return x_sim_.With([](cia402_sim::DriveModel& m) {
                return m.CurrentState() == cia402_sim::DriveModel::State::OperationEnabled &&
                       m.ControlWord() == 0x0F;
              });
            },
            kWaitMs))
      return false;
    const std::uint32_t seen = automation_->Statistics().cycles;
    return testing_support::WaitUntil([&] { return automation_->Statistics().cycles > seen + 20; },
                                      kWaitMs) &&
           (x_->StatusWord() & 0x147) == 0x07;
  }
  static std::string Board() { return "print-bench-" + std::to_string(getpid()); }
  static std::string Address(int node) { return "ixxat_can:" + std::to_string(node); }
  std::int32_t Capping() {
    return static_cast<std::int32_t>(Parm("Motion.Carriage.CappingPosition"));
  }
  static void Cycle(void* self) { static_cast<BenchMachine*>(self)->clock_.Tick(); }
  bool UnitDone(int code) {
    std::lock_guard lock(units_mu_);
    return units[code].Done(platform::MonotonicMs());
  }

  platform::ScopedClock scoped_;
  std::string board_;
  // The master layer's board is the bench's bus while the bench stands.
  struct VirtualBoard {
    explicit VirtualBoard(const std::string& name) {
      platform::canopen::SetVirtualBoard({name, true, 0});
    }
    ~VirtualBoard() { platform::canopen::SetVirtualBoard({}); }
  } virtual_board_{board_};
  canopen_sim::SimNetwork network_;
  cia402_sim::Cia402Drive x_sim_;
  cia402_sim::Cia402Drive y_sim_;
  FieldBusManager manager_;
  std::unique_ptr<LXM32> x_;
  std::unique_ptr<LXM32> y_;
  std::unique_ptr<QELauto> automation_;
  std::mutex units_mu_;
  std::map<int, SimUnit> units;
  std::int64_t y_start_ = 0;
};

// The motion plan of a model-10 machine over the machine's parameters: short passes at the
// planned speeds (5 carriage counts a millimetre).
class MachinePlan final : public print::PlanMachine {
 public:
  explicit MachinePlan(ScriptedMachine& m) : m_(m) {}
  double Parm(const char* name) override { return m_.Parm(name); }
  void SetParm(const char* name, double value) override { m_.SetParm(name, value); }
  int ModelId() override { return 10; }
  bool IsUv() override { return false; }
  bool NoControl() override { return false; }
  bool HasDrive(print::PlanDrive) override { return true; }
  double DriveText(print::PlanDrive, const char* key) override {
    return std::string(key) == "EncoderResolution" ? 600 : 0;
  }
  void DriveConfig(print::PlanDrive, const char*, std::initializer_list<double>) override {}
  int DriveAcceleration(print::PlanDrive) override { return 100000; }
  int DriveDeceleration(print::PlanDrive) override { return 100000; }
  int LegacyRamp(int, double, double, double) override { return -1; }
  void MediaFeedOff() override {}
  void ApplyAxisSettings() override {}
  void ApplyInkSettings() override {}
  bool MediaPresent() override { return true; }
  int HeadBanksInUse() override { return 1; }
  double LargestHeadOffsetMm() override { return 0; }
  int HeadSpan600() override { return 0; }
  void SetUvState(int, const std::int32_t[4]) override {}
  void RaiseError(int code) override { m_.RaiseError(code, 0); }
  void Log(const std::string& line) override { m_.Log(line); }

 private:
  ScriptedMachine& m_;
};

// A model-10 machine with short passes (5 carriage counts a millimetre, the capping at 0).
inline void SetBenchFigures(ScriptedMachine& m) {
  m.model = 10;
  for (const auto& [name, value] :
       std::map<std::string, double>{{"Motion.Carriage.EncoderResolution", 127},
                                     {"Motion.Carriage.CappingPosition", 0},
                                     {"Motion.Carriage.PrintingPosition", 100},
                                     {"Motion.Carriage.Width", 10},
                                     {"Motion.Carriage.JogSpeed", 40},
                                     {"Motion.Carriage.ReturnSpeed", 50},
                                     {"Motion.Carriage.AccelerationRamp", 1},
                                     {"Motion.Carriage.DecelerationRamp", 1},
                                     {"Settings.Carriage.SpeedLimit", 100},
                                     {"Motion.Belt.EncoderResolution", 1200},
                                     {"Motion.Belt.MaxSpeed", 80},
                                     {"Motion.Belt.MaxSpeedRange", 10000},
                                     {"Status.Washer", 1}})
    m.parms[name] = value;
  m.x = 0;
  m.pressure_roll = true;
  m.settings.feed_correction = 1.5;  // each feed x 1.005
}

}  // namespace print_test

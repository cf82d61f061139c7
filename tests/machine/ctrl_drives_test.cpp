// The machine control with a test builder: X, Y and Z are Lexium 32 drives on
// the drive simulator, reached through the CANopen accessor on the virtual CAN
// bus, and the wiper is a stand-in on a virtual accessor. The real automation
// loop carries the commands out; each cycle lets 1 ms of the test's clock pass
// once the simulated nodes have ticked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/plx_startup.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "error_filters.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using machine_testing::HookFilter;

using cia402_sim::DriveModel;

constexpr std::int64_t kRealWaitMs = 30000;

// The wiper: a board on the virtual accessor with one axis whose home and move requests end in
// the next cycle. Its home switch is the wiper-down input (down at position 0), the board's
// first input the wiper-up sensor, the next two the water and waste tanks, all copied into the
// machine's channels by the loop.
class WiperStandIn final : public QELdrv {
 public:
  WiperStandIn() : QELdrv("Wiper", 8) {
    Axis(0)->ready = 1;
    Axis(0)->home_input = 1;
  }
  void BindDigitalInput(int, int point, std::uint8_t* variable) override {
    MutableBindings().AddDigitalInput(variable, &inputs_, point - 1);
  }
  void Execute() override {
    QELaxis& a = *Axis(0);
    inputs_ = inputs.load();
    if (RequestPending(0, kHomeRequest)) {
      ClearRequest(0, kHomeRequest);
      a.actual_value = 0;
      a.ref_done = 1;
      SignalDone(0);
    }
    if (RequestPending(0, kMoveRequest)) {
      ClearRequest(0, kMoveRequest);
      a.actual_value = a.move_target.Load();
      SignalDone(0);
    }
    a.home_input = a.actual_value == 0 ? 1 : 0;
  }
  // What the board's inputs read, set by the test.
  std::atomic<std::uint8_t> inputs{0};

 private:
  std::uint8_t inputs_ = 0;  // the process image, the loop's alone
};

struct Rig;
Rig* g_rig = nullptr;

struct Rig {
  Rig() : network(platform::CanBusNamed(kBus)) {}
  static constexpr const char* kBus = "ctrl-drives";
  canopen_sim::SimNetwork network;
  cia402_sim::Cia402Drive x_sim{network, 5};
  cia402_sim::Cia402Drive y_sim{network, 6};
  cia402_sim::Cia402Drive z_sim{network, 7};
  LXM32* x = nullptr;
  LXM32* y = nullptr;
  LXM32* z = nullptr;
  WiperStandIn* wiper = nullptr;
  std::uint64_t ticks_seen = 0;  // the loop's alone
};

// A cycle moves the test's clock on by 1 ms once the simulated nodes have ticked since its last
// move. A loaded machine may hold their thread back while it serves the loop: a clock that ran
// on meanwhile would give the drives' supervision a stretch of time in which they sent nothing.
void AdvanceClock(void* rig) {
  Rig& r = *static_cast<Rig*>(rig);
  const std::uint64_t ticks = r.network.Ticks();
  if (ticks == r.ticks_seen) return;
  r.ticks_seen = ticks;
  automation_test::TestClock().AdvanceMs(1);
}

LXM32* MakeDrive(PLOTTER& m, const char* name, int unit, const char* address) {
  LXM32* d = LXM32::CreateLXM32i(name, unit, address, "", FieldBusManager::Instance());
  if (d == nullptr) return nullptr;
  m.AddDevice(d);
  QELaxis& a = *d->Axis(0);
  // What the drive settings will write: speeds, ramps, homing and the motion
  // time-out.
  a.move_speed = 40000;
  a.move_acc = 400000;
  a.move_dec = 400000;
  a.jog_speed = 5000;
  a.jog_acc = 50000;
  a.jog_dec = 50000;
  a.home_params[0] = 20000;
  a.home_params[1] = 40000;
  a.settings[QELaxis::kMotionTimeoutMs] = 120000;
  a.power = 1;
  return d;
}

bool BuildTestMachine(PLOTTER& m) {
  Rig& r = *g_rig;
  r.x = MakeDrive(m, "X Axis", 1, "ixxat_can:5");
  r.y = MakeDrive(m, "Y Axis", 2, "ixxat_can:6");
  r.z = MakeDrive(m, "Z Axis", 3, "ixxat_can:7");
  r.wiper = new WiperStandIn;
  if (FieldBusManager::Instance().Create("Wiper", "virtual_can:8", r.wiper) == nullptr)
    return false;
  m.AddDevice(r.wiper);
  r.wiper->BindDigitalInput(0, 1, CTRL_ChannelByte(40));
  r.wiper->BindDigitalInput(0, 2, CTRL_ChannelByte(41));
  r.wiper->BindDigitalInput(0, 3, CTRL_ChannelByte(42));
  m.XAxisDevice = r.x;
  m.YAxisDevice = r.y;
  m.ZAxisDevice = r.z;
  m.WiperDevice = r.wiper;
  m.WiperDoneEvent = &r.wiper->Axis(0)->done;
  m.CarriageAcceleration = 2000000;
  m.CarriageDeceleration = 2000000;
  m.AddCycleCallback(AdvanceClock, &r);
  return r.x && r.y && r.z;
}

void ReleaseTestMachine(PLOTTER& m) {
  Rig& r = *g_rig;
  m.ClearDevices();
  m.XAxisDevice = m.YAxisDevice = m.ZAxisDevice = m.WiperDevice = nullptr;
  delete r.x;
  delete r.y;
  delete r.z;
  delete r.wiper;
  r.x = r.y = r.z = nullptr;
  r.wiper = nullptr;
  FieldBusManager::Instance().DeleteAccessors();
}

class DrivesTest : public ::testing::Test {
 protected:
  DrivesTest() {
    ModelId = 10;
    QELauto::RegisterDriveErrors();
    for (const char* name :
         {"Motion.CarriageHeight.EncoderResolution", "Motion.Carriage.EncoderResolution"})
      parms_.push_back(std::make_unique<QELparm>(name, 1.0, 2540.0, 4000000.0,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    platform::canopen::SetVirtualBoard({Rig::kBus, true, 0});
    rig_ = std::make_unique<Rig>();
    g_rig = rig_.get();
    InstallXatBinding(XatBindingV5(), FieldBusManager::Instance());
    rig_->network.StartTicking();
    GetErrorRegistry().SetApplicationFilter(&filter_);
    CTRL_SetMachineBuilder(kBuilderModel10, {BuildTestMachine, ReleaseTestMachine});
  }
  ~DrivesTest() override {
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    CTRL_SetMachineBuilder(kBuilderModel10, {});
    GetErrorRegistry().RemoveFilter(&filter_);
    rig_.reset();
    platform::canopen::SetVirtualBoard({});
    ModelId = 0;
  }

  template <typename F>
  auto Sim(cia402_sim::Cia402Drive& sim, F f) {
    return sim.With(f);
  }
  // The drive is enabled again after a homing and the driver has seen it.
  static void StageOn(cia402_sim::Cia402Drive& sim, LXM32* d) {
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] {
          return sim.With([](DriveModel& m) {
            return m.CurrentState() == DriveModel::State::OperationEnabled &&
                   m.ControlWord() == 0x0F;
          });
        },
        kRealWaitMs));
    const std::uint32_t seen = Plotter().Statistics().cycles;
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return Plotter().Statistics().cycles > seen + 20; }, kRealWaitMs));
    ASSERT_EQ(d->StatusWord() & 0x147, 0x07);
  }

  testing_support::TempWorkDir dir_;
  platform::ScopedClock clock_{automation_test::TestClock()};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  HookFilter filter_;
  std::unique_ptr<Rig> rig_;
};

TEST_F(DrivesTest, CommandsThroughTheRealLoop) {
  ASSERT_EQ(CTRL_Control(1), 1);
  ASSERT_TRUE(Plotter().Running());
  Rig& r = *rig_;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return CTRL_GetStatusBits({20, 6, 11, 0}) == 7;
      },
      kRealWaitMs));

  // The wiper stand-in: down and parked, its sensors copied by the loop, its requests served.
  EXPECT_EQ(CTRL_CommandEvent(CMD_WIPER_HOME), &r.wiper->Axis(0)->done);
  EXPECT_EQ(CTRL_GetStatusBits({39, 30, 32, 0}), 0b011u);
  r.wiper->inputs = 0b110;
  EXPECT_TRUE(testing_support::WaitUntil(
      [] {
        return CTRL_GetStatusBits({40, 41, 42, 0}) == 0b110u;
      },
      kRealWaitMs));
  r.wiper->Home(0, QELdrv::kKeep, QELdrv::kKeep);
  EXPECT_TRUE(r.wiper->WaitDone(0));
  EXPECT_EQ(CTRL_GetStatus(32), 1);
  r.wiper->Move(0, 0, 300, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  EXPECT_TRUE(r.wiper->WaitDone(0));
  EXPECT_EQ(CTRL_GetStatusBits({39, 30, 0}), 0u);  // up: the carriage may not pass
  r.wiper->Move(0, 0, 0, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  EXPECT_TRUE(r.wiper->WaitDone(0));
  EXPECT_EQ(CTRL_GetStatusBits({39, 30, 0}), 0b11u);
  r.wiper->inputs = 0;

  // Z first (the carriage may only move with the heads up), then X home and a
  // positioning.
  r.z_sim.With([](DriveModel& m) { m.SetPhysicalPosition(300); });
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_HOME | kCtrlWaitFlag, 1), 1);
  StageOn(r.z_sim, r.z);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION | kCtrlWaitFlag, 5000, 0, 1), 1);
  EXPECT_EQ(r.z_sim.With([](DriveModel& m) { return m.Position(); }), 5000);
  r.x_sim.With([](DriveModel& m) { m.SetPhysicalPosition(800); });
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_HOME | kCtrlWaitFlag), 1);
  EXPECT_EQ(CTRL_GetStatus(25), 1);
  StageOn(r.x_sim, r.x);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_POSITION | kCtrlWaitFlag, 12000, 0, 40000, 0, 0, 0), 1);
  EXPECT_EQ(r.x_sim.With([](DriveModel& m) { return m.Position(); }), 12000);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return CTRL_GetStatus(19) == 12000; }, kRealWaitMs));
  StageOn(r.y_sim, r.y);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Y_POSITION | kCtrlWaitFlag, 3000, 1, 40000, 0), 1);
  EXPECT_TRUE(filter_.codes.empty());

  // A drive fault mid-move: the command-error event ends the wait with 0,
  // drives switched off.
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_POSITION, 60000, 0, 2000, 0, 0, 0), 0);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return r.x_sim.With([](DriveModel& m) { return m.Velocity(); }) > 0; }, kRealWaitMs));
  r.x_sim.With([](DriveModel& m) { m.InjectFault(0x7121); });
  EXPECT_EQ(CTRL_WaitPending(CMD_X_POSITION, 30), 0);
  EXPECT_EQ(CTRL_GetStatus(28), 0);
  EXPECT_EQ(r.x->Axis(0)->power, 0);
  CTRL_ClearCommandError();

  // A drive that never finishes: TIMEOUT after 30 s of the clock, and the
  // command is free.
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_Y_POSITION, 900000, 1, 1000, 0), 0);
  // The clock runs fast only once the drive has taken the move, so that only
  // the wait's own limit can end it.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return r.y->PhaseState() == LXM32::kMoveWait; },
                                         kRealWaitMs));
  std::atomic<bool> waiting{true};
  // The clock jumps only as fast as the loop keeps up (at most 50 ms a cycle), so that a loaded
  // machine sees no drive or bus time-out that a real one would not.
  std::thread ticker([&] {
    std::uint32_t seen = Plotter().Statistics().cycles;
    while (waiting) {
      if (Plotter().Statistics().cycles >= seen + 5) {
        seen = Plotter().Statistics().cycles;
        automation_test::TestClock().AdvanceMs(250);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::int64_t before = platform::MonotonicMs();
  EXPECT_EQ(CTRL_WaitPending(CMD_Y_POSITION, 30), 0);
  waiting = false;
  ticker.join();
  EXPECT_GE(platform::MonotonicMs() - before, 30000);
  EXPECT_TRUE(CTRL_CommandEvent(CMD_Y_POSITION)->IsSet());
  // Last in this test: after 30 s of jumps the simulated nodes, which run on real time, may
  // have been seen as silent, so the drives are only stopped with the machine below.
  r.y->Abort(0);

  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

}  // namespace

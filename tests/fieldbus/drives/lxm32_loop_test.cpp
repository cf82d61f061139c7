// The road of one motion request, end to end: a Lexium 32 on "ixxat_can:5" with the CANopen
// accessor, the master layer on the virtual bus, the simulated drive on the node simulator and
// the real automation loop. The fieldbus start downloads the drive's configuration and repeats
// itself after the drive's warm start; then QELauto::Home, Move and Jog go through the loop and
// the results are 1 (done), 0 (time-out) and -1 (axis error). Assertions are on outcomes, not
// on time: each cycle lets 1 ms of the test's clock pass.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/test_support.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using cia402_sim::DriveModel;

// Each cycle of the loop is 1 ms of the test's clock.
void AdvanceClock(void*) { automation_test::TestClock().AdvanceMs(1); }

constexpr int kWait = 30000;  // real ms; a request that needs this long has hung

TEST(Lxm32Loop, MotionRequestsThroughTheRealLoop) {
  testing_support::TempWorkDir dir;
  platform::ScopedClock scoped(automation_test::TestClock());
  QELauto::RegisterDriveErrors();
  automation_test::TakePostedErrors();
  const std::string bus = "lxm32-loop";
  platform::canopen::SetVirtualBoard({bus, true, 0});
  {
    canopen_sim::SimNetwork network(platform::CanBusNamed(bus));
    cia402_sim::Cia402Drive sim(network, 5);
    network.StartTicking();
    FieldBusManager manager;
    InstallXatBinding(XatBindingV5(), manager);
    std::unique_ptr<LXM32> drive(LXM32::CreateLXM32i("X", 1, "ixxat_can:5", "", manager));
    ASSERT_NE(drive, nullptr);
    QELauto automation(&manager);  // stops the loop before the drive goes
    ASSERT_TRUE(platform::CreateDirectory("DeviceConfigs"));
    ASSERT_TRUE(
        platform::WriteTextFileAtomic("DeviceConfigs/X-AXIS.ccr", "0x6087,  0, 4,40,0D,03,00\n"));
    drive->SetConfig("ConfigFile", "DeviceConfigs/X-AXIS.ccr", 0, 0);
    automation.AddDevice(drive.get());
    automation.AddCycleCallback(AdvanceClock, nullptr);

    // The first start-up downloads the file and warm-starts the drive; the second finds it set.
    ASSERT_TRUE(automation.Start()) << manager.FirstError().code;
    EXPECT_EQ(sim.With([](DriveModel& m) { return m.WarmStarts(); }), 1);
    EXPECT_EQ(sim.With([](DriveModel& m) { return m.Read(0x6087, 0).value_or(0); }), 200000u);
    EXPECT_EQ(drive->VersionText(), "LXM32i PR1.23 V01.05.07");

    // The drive is enabled again and the driver has seen it for some cycles.
    const auto StageOnAgain = [&] {
      ASSERT_TRUE(testing_support::WaitUntil([&] {
        return sim.With([](DriveModel& m) {
          return m.CurrentState() == DriveModel::State::OperationEnabled && m.ControlWord() == 0x0F;
        });
      }));
      // The drive's status reaches the driver by its own PDO, which a loaded machine may delay
      // past any count of cycles: wait for the driver's view, then let it settle.
      ASSERT_TRUE(
          testing_support::WaitUntil([&] { return (drive->StatusWord() & 0x147) == 0x07; }));
      const std::uint32_t seen = automation.Statistics().cycles;
      ASSERT_TRUE(
          testing_support::WaitUntil([&] { return automation.Statistics().cycles > seen + 20; }));
      ASSERT_EQ(drive->StatusWord() & 0x147, 0x07);
    };
    QELaxis& axis = *drive->Axis(0);
    axis.settings[QELaxis::kMotionTimeoutMs] = 10000;
    axis.power = 1;
    ASSERT_TRUE(testing_support::WaitUntil([&] { return (drive->StatusWord() & 7) == 7; }));

    // Homing on the reference switch, then a positioning, then a jog both ways.
    sim.With([](DriveModel& m) { m.SetPhysicalPosition(8000); });
    EXPECT_EQ(automation.Home(kWait, drive.get(), 0, 500, 40000), 1);
    EXPECT_TRUE(sim.With([](DriveModel& m) { return m.Referenced(); }));
    // The homing ends with the stage off; a move is refused (510) until it is on again.
    StageOnAgain();
    EXPECT_EQ(automation.Move(kWait, drive.get(), 0, 0, 12000, 40000, 400000, 400000, 0), 1);
    EXPECT_EQ(sim.With([](DriveModel& m) { return m.Position(); }), 12000);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return axis.actual_value == 12000; }));
    EXPECT_EQ(automation.Jog(kWait, drive.get(), 0, 1, 0, 5000, 50000, 50000), 1);
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return sim.With([](DriveModel& m) { return m.Velocity(); }) == -5000; }));
    EXPECT_EQ(automation.Jog(kWait, drive.get(), 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(sim.With([](DriveModel& m) { return m.Velocity(); }), 0);
    EXPECT_LT(sim.With([](DriveModel& m) { return m.Position(); }), 12000);
    EXPECT_TRUE(automation_test::TakePostedErrors().empty());

    // A drive that never gets there: the caller's wait times out, an abort then ends the move.
    sim.With([](DriveModel& m) { m.Stall(true); });
    EXPECT_EQ(automation.Move(300, drive.get(), 0, 0, 30000, 40000, 400000, 400000, 0), 0);
    drive->Abort(0);
    EXPECT_EQ(automation.WaitAll(kWait, {drive.get()}), 1);
    sim.With([](DriveModel& m) { m.Stall(false); });
    StageOnAgain();

    // A fault while moving: the axis reports its error.
    EXPECT_EQ(automation.Move(0, drive.get(), 0, 0, 60000, 20000, 400000, 400000, 0), 2);
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return sim.With([](DriveModel& m) { return m.Velocity(); }) > 0; }));
    sim.With([](DriveModel& m) { m.InjectFault(0x7121); });
    EXPECT_EQ(automation.WaitAll(kWait, {drive.get()}), -1);
    EXPECT_EQ(axis.error_code, 500);
    const auto errors = automation_test::TakePostedErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().sub1, 0x7121);

    automation.Stop();
    EXPECT_FALSE(automation.Running());
  }
  platform::canopen::SetVirtualBoard({});
}

// Flips the output bound to it every cycle, so that a stalled loop shows at the other drive.
void ToggleOutput(void* bit) {
  auto* b = static_cast<std::uint8_t*>(bit);
  *b = *b ? 0 : 1;
}

// A drive that falls silent as its homing begins must not stall the loop: the homing set-up's
// object transfers wait for their SDO time-outs on the accessor's worker while the loop goes on
// cycling and the other drive's outputs keep changing; the homing then ends with "Home not
// started" (502), the drive never having started it. This runs on the real clock: the SDO
// time-outs are real waits.
TEST(Lxm32Loop, DriveSilentWhileHomingLeavesTheLoopCycling) {
  testing_support::TempWorkDir dir;
  QELauto::RegisterDriveErrors();
  automation_test::TakePostedErrors();
  const std::string bus = "lxm32-silent";
  platform::canopen::SetVirtualBoard({bus, true, 0});
  {
    canopen_sim::SimNetwork network(platform::CanBusNamed(bus));
    cia402_sim::Cia402Drive sim5(network, 5);
    cia402_sim::Cia402Drive sim6(network, 6);
    network.StartTicking();
    FieldBusManager manager;
    manager.guard_time_ms = 60000;  // the silent node's life guarding stays out of the way
    InstallXatBinding(XatBindingV5(), manager);
    std::unique_ptr<LXM32> homing(LXM32::CreateLXM32i("X", 1, "ixxat_can:5", "", manager));
    std::unique_ptr<LXM32> other(LXM32::CreateLXM32i("Y", 2, "ixxat_can:6", "", manager));
    ASSERT_TRUE(homing && other);
    QELauto automation(&manager);
    std::uint8_t toggled = 0;
    other->BindDigitalOutput(0, 1, &toggled);
    automation.AddDevice(homing.get());
    automation.AddDevice(other.get());
    automation.AddCycleCallback(ToggleOutput, &toggled);
    ASSERT_TRUE(automation.Start()) << manager.FirstError().code;

    QELaxis& axis = *homing->Axis(0);
    axis.power = 1;
    ASSERT_TRUE(testing_support::WaitUntil([&] { return (homing->StatusWord() & 7) == 7; }));
    // The drive shows the homing mode, not homed, and then hears nothing more.
    sim5.With([](DriveModel& m) { m.Write(0x6060, 0, 6); });
    const std::uint32_t seen = automation.Statistics().cycles;
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return automation.Statistics().cycles > seen + 100; }));
    sim5.Node().SetSilent(true);
    homing->Home(0, 20, 50);  // both speeds go by SDO in the set-up

    const auto output = [&] {
      return sim6.With([](DriveModel& m) { return m.Read(0x3008, 17).value_or(0); });
    };
    bool busy_seen = false;
    std::uint32_t first_busy_cycle = 0, last_busy_cycle = 0;
    int output_changes = 0;
    std::uint64_t last_output = output();
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] {
          if (homing->accessor()->SdoChannelState() == ACC_DEV::SdoState::Busy) {
            const std::uint32_t cycles = automation.Statistics().cycles;
            if (!busy_seen) first_busy_cycle = cycles;
            busy_seen = true;
            last_busy_cycle = cycles;
            const std::uint64_t now = output();
            if (now != last_output) ++output_changes;
            last_output = now;
          }
          return axis.done.IsSet();
        },
        20'000));
    EXPECT_TRUE(busy_seen);
    EXPECT_GT(last_busy_cycle - first_busy_cycle, 200u);  // three time-outs of 400 ms
    EXPECT_GE(output_changes, 5);
    EXPECT_EQ(axis.error_code, 502);
    EXPECT_EQ(homing->PhaseState(), LXM32::kIdle);
    bool not_started_posted = false;
    for (const auto& e : automation_test::TakePostedErrors())
      if (e.code == 502) not_started_posted = true;
    EXPECT_TRUE(not_started_posted);
    EXPECT_TRUE(automation.Running());
    automation.Stop();
  }
  platform::canopen::SetVirtualBoard({});
}

}  // namespace

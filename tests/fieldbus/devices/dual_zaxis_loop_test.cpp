// The dual Z axis end to end: two simulated MKT drives and two simulated MSA501 sensors on the
// virtual bus (each sensor following its drive), the CANopen accessor and master layer, the
// real fieldbus start and the real automation loop. A Z homing, a Z move, a Z jog with its
// aligned stop, and a sensor forced out of step during a move. Assertions are on outcomes: each
// cycle lets 1 ms of the test's clock pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "canopen_sim/msa501_node.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/dual_zaxis.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/test_support.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "support/dual_z_wiring.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using cia402_sim::DriveModel;
using testing_support::DualZNodes;
using testing_support::DualZWiring;

void AdvanceClock(void*) { automation_test::TestClock().AdvanceMs(1); }

constexpr int kWait = 30000;  // real ms; a request that needs this long has hung

std::int32_t PositionOf(cia402_sim::Cia402Drive& drive) {
  return drive.With([](DriveModel& m) { return static_cast<std::int32_t>(m.Position()); });
}

TEST(DualZaxisLoop, MovesJogsAndHaltsOnAForcedMismatch) {
  testing_support::TempWorkDir dir;
  platform::ScopedClock scoped(automation_test::TestClock());
  QELauto::RegisterDriveErrors();
  automation_test::TakePostedErrors();
  const std::string bus = "dual-z-loop";
  platform::canopen::SetVirtualBoard({bus, true, 0});
  {
    canopen_sim::SimNetwork network(platform::CanBusNamed(bus));
    cia402_sim::DriveConfig mkt;
    mkt.mkt = true;
    mkt.mkt_name = "REZO8-Z-02";  // holds the dictionary already: no file to download
    cia402_sim::Cia402Drive m1(network, 1, mkt);
    cia402_sim::Cia402Drive m2(network, 2, mkt);
    canopen_sim::Msa501Node e1(network, 5);
    canopen_sim::Msa501Node e2(network, 6);
    e1.Follow([&] { return PositionOf(m1); });
    e2.Follow([&] { return PositionOf(m2); });
    network.StartTicking();

    FieldBusManager manager;
    InstallXatBinding(XatBindingV5(), manager);
    QELauto automation(&manager);
    auto z = std::make_unique<DualZaxis>("Z Axis", 13,
                                         DualZWiring(automation, manager, DualZNodes::kCanopen));
    automation.AddDevice(z.get());
    automation.AddCycleCallback(AdvanceClock, nullptr);

    ASSERT_TRUE(automation.Start()) << manager.FirstError().code;
    EXPECT_EQ(z->Motor(0)->VersionText().rfind("Axor-MKT Hw:0102 Sw:", 0), 0u);
    EXPECT_EQ(z->Encoder(1)->VersionText(), "MSA501-101 0203");
    QELaxis& axis = *z->Axis(0);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return axis.ready != 0; }, kWait));

    // The homing references each motor to its own sensor (homing on the present position).
    z->Home(0, 0, 0);
    ASSERT_TRUE(axis.done.Wait(kWait));
    EXPECT_EQ(axis.error_code, 0);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return axis.ref_done != 0; }, kWait));
    for (const auto& e : automation_test::TakePostedErrors()) ADD_FAILURE() << "error " << e.code;

    // A Z move: both sides go the same way, the encoders agree, only axis 0 signals the end.
    ASSERT_TRUE(z->Move(0, 1, 400, DualZaxis::kKeep, DualZaxis::kKeep, DualZaxis::kKeep, 0));
    ASSERT_TRUE(axis.done.Wait(kWait));
    EXPECT_EQ(axis.error_code, 0);
    EXPECT_NEAR(PositionOf(m1), 400, 5);
    EXPECT_NEAR(PositionOf(m2), 400, 5);
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return std::abs(z->Axis(3)->actual_value - 400) <= 5; }, kWait));
    EXPECT_FALSE(z->Mismatch());

    // A Z jog, stopped: both sides stand at M1's position plus 8.
    z->Jog(0, 1, 1, 0, 0, 0);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return PositionOf(m1) > 450; }, kWait));
    z->Jog(0, 0, 1, 0, 0, 0);
    ASSERT_TRUE(axis.done.Wait(kWait));
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return std::abs(PositionOf(m1) - PositionOf(m2)) <= 3; }, kWait));
    EXPECT_FALSE(z->Mismatch());

    // One sensor falls out of step during a move: error 500/1, both motors halted.
    automation_test::TakePostedErrors();
    const std::int32_t start = PositionOf(m1);
    ASSERT_TRUE(z->Move(0, 1, 5000, DualZaxis::kKeep, DualZaxis::kKeep, DualZaxis::kKeep, 0));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return PositionOf(m1) > start + 50; }, kWait));
    // Well beyond the limit: the two sides may halt a few counts apart.
    e2.SetOffset(z->MaxEncodersDelta() + 200);
    ASSERT_TRUE(axis.done.Wait(kWait));
    EXPECT_TRUE(z->Mismatch());
    EXPECT_LT(PositionOf(m1), start + 4000);
    EXPECT_LT(PositionOf(m2), start + 4000);
    bool mismatch_raised = false;
    for (const auto& e : automation_test::TakePostedErrors())
      if (e.code == 500 && e.sub1 == 1) mismatch_raised = true;
    EXPECT_TRUE(mismatch_raised);
    char text[128] = {};
    EXPECT_EQ(z->GetText("ErrorMessage", text, 0), 1);
    EXPECT_STREQ(text, "Encoders mismatch");

    automation.Stop();
    automation.ClearDevices();
    z.reset();
  }
  platform::canopen::SetVirtualBoard({});
  automation_test::TakePostedErrors();
}

}  // namespace

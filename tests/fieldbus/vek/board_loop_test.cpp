// End to end through a simulated VEK204 board: a Lexium 32 drive and an I/O node behind the
// board's CAN line 0 start through the real fieldbus start (every SDO a board command turned
// into a CAN transfer by the board), then exchange process data every cycle of the real loop
// over loopback; when the board's heartbeat stops, the loop ends with the board's error.
// Each cycle lets 1 ms of the test's clock pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "../../frameworklib/automation/test_support.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "vek204_sim/board_sim.h"

namespace {

using cia402_sim::DriveModel;

// The I/O node's output, counted up by the loop, and the echo the node sends back.
struct Echo {
  std::uint64_t out = 0;
  std::uint64_t in = 0;
  std::atomic<std::uint64_t> seen{0};
};

constexpr int kWait = 30000;  // real ms; a request that needs this long has hung

void CycleStep(void* context) {
  auto* e = static_cast<Echo*>(context);
  automation_test::TestClock().AdvanceMs(1);
  e->seen.store(e->in);
  ++e->out;
}

TEST(VekBoardLoop, DriveAndNodeBehindABoardRunTheLoopUntilItsHeartbeatStops) {
  testing_support::TempWorkDir dir;
  platform::ScopedClock scoped(automation_test::TestClock());
  QELauto::RegisterDriveErrors();
  automation_test::TakePostedErrors();
  platform::CanBus bus;
  canopen_sim::SimNetwork network(bus);
  cia402_sim::Cia402Drive drive_sim(network, 5);
  network.AddNode(7, {}, "IO");
  network.StartTicking();
  vek_sim::BoardSim board;
  board.AttachLine(0, bus);
  ASSERT_TRUE(board.Listening());
  auto& map = platform::AddressMap::Instance();
  map.Add({"2.1.1.1", vek::kCommandPort}, {"127.0.0.1", board.CommandPort()});
  map.Add({"2.1.1.1", vek::kProcessPort}, {"127.0.0.1", board.ProcessPort()});
  vek::SetBoardSettings({.reply_timeout_ms = 2000});
  {
    FieldBusManager manager;
    vek::InstallVek(manager);
    std::unique_ptr<LXM32> drive(LXM32::CreateLXM32i("X", 1, "vantel_vek:1->can0:5", "", manager));
    ASSERT_NE(drive, nullptr);
    Echo echo;
    ACC_DEV* io = manager.Create("IO", "vantel_vek:1->can0:7", nullptr);
    ASSERT_NE(io, nullptr);
    io->AddRxPDO(&echo.in, 0, ACC_DEV::kRxDirect);
    io->AddTxPDO(&echo.out, 0);
    QELauto automation(&manager);
    automation.AddDevice(drive.get());
    automation.AddCycleCallback(CycleStep, &echo);

    ASSERT_TRUE(automation.Start()) << manager.FirstError().code;
    EXPECT_EQ(drive->VersionText(), "LXM32i PR1.23 V01.05.07");
    // Power and a jog both ways: control words and set-points travel as records, the drive's
    // answers as sub-messages of the board's stream.
    QELaxis& axis = *drive->Axis(0);
    axis.settings[QELaxis::kMotionTimeoutMs] = 10000;
    axis.power = 1;
    ASSERT_TRUE(testing_support::WaitUntil([&] { return (drive->StatusWord() & 7) == 7; }));
    EXPECT_EQ(automation.Jog(kWait, drive.get(), 0, 1, 0, 5000, 50000, 50000), 1);
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return drive_sim.With([](DriveModel& m) { return m.Velocity(); }) == -5000; }));
    EXPECT_EQ(automation.Jog(kWait, drive.get(), 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(drive_sim.With([](DriveModel& m) { return m.Velocity(); }), 0);
    // The node echoes the counter every cycle.
    const std::uint32_t cycles = automation.Statistics().cycles;
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return automation.Statistics().cycles > cycles + 200 && echo.seen.load() > 200; }));
    EXPECT_TRUE(automation_test::TakePostedErrors().empty());

    // The board falls silent: no packet within 750 ms ends the loop with 427/102.
    board.StopHeartbeat(true);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !automation.Running(); }, 10000));
    const auto errors = automation_test::TakePostedErrors();
    const auto lost =
        std::find_if(errors.begin(), errors.end(), [](const auto& e) { return e.code == 427; });
    ASSERT_NE(lost, errors.end());
    EXPECT_EQ(lost->sub1, 1);  // the board
    EXPECT_EQ(lost->sub2, 102) << lost->message;
    automation.Stop();
  }
  map.Clear();
  vek::SetBoardSettings({});
}

}  // namespace

// The print path's views of the machine (the printer-control thread's and the test prints'): the
// keypad, the rolls, the pressure roll and the flags they share with machine control and the
// pages are the machine's own, not copies that nobody else sets.

#include "app/plx_print_control_link.h"
#include "app/plx_test_print_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/core/plx_panel_flags.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "machine/units/ext_rolls.h"
#include "machine/units/legacy_motion_unit.h"
#include "machine/units/moving_roll.h"
#include "print/job_plan.h"
#include "print/print_control.h"
#include "print/test_draw_control.h"
#include "support/temp_dir.h"
#include "ui/plx_panel_commands.h"

namespace {

using print::ControlInput;
using print::ExternalRoll;

// The roll's drive: the move stays requested until the test ends it.
class RollDrive final : public QELdrv {
 public:
  RollDrive() : QELdrv("Roll", 1) {}
  void EndMove() { ClearRequest(0, kMoveRequest); }
};

class PrintControlLinkTest : public ::testing::Test {
 protected:
  ~PrintControlLinkTest() override {
    Model12Record& r = Model12();
    r.UnwinderRevKey = 0;
    r.UnwinderFwdKey = 0;
    r.UnwinderFeedKey = 0;
    Ctrl().BeltRestartPause = 0;
    IoStore(Plotter().Io.byte[96], std::uint8_t{0});
    for (ExtRollData& d : ExtRolls().data) d.rollDirection.Set(0);
    PressureRollAppliedMode = 0;
    Plotter().BladeCleaningRequest = 0;
    Plotter().RaisedZ = 0;
    Plotter().MovingRollDevice = nullptr;
  }

  std::unique_ptr<print::PrintControlMachine> link_ = MakeControlLink(false);
};

TEST_F(PrintControlLinkTest, ReadsTheMachinesOwnValues) {
  print::PrintControlMachine& m = *link_;
  const struct {
    const char* what;
    std::function<void()> set;
    std::function<bool()> seen;
  } cases[] = {
      {"keypad 4.1", [] { Model12().UnwinderRevKey = 1; },
       [&] { return m.Input(ControlInput::Button41); }},
      {"keypad 4.2", [] { Model12().UnwinderFwdKey = 1; },
       [&] { return m.Input(ControlInput::Button42); }},
      {"keypad 12.1", [] { Model12().UnwinderFeedKey = 1; },
       [&] { return m.Input(ControlInput::Button121); }},
      {"pressure roll down sensor", [] { IoStore(Plotter().Io.byte[96], std::uint8_t{1}); },
       [&] { return m.PressureRollDown(); }},
      {"local mode asks for a slow restart", [] { CTRL_EnterLocalMode(0); },
       [&] { return m.MediaRestart(); }},
      {"the unwinder's learned direction",
       [] { ExtRolls().data[kExtUnwinderSide].rollDirection.Set(-1); },
       [&] { return m.ExternalSpeedFigure(ExternalRoll::Unwinder) == -1; }},
      {"the winder's learned direction",
       [] { ExtRolls().data[kExtWinderSide].rollDirection.Set(1); },
       [&] { return m.ExternalSpeedFigure(ExternalRoll::Winder) == 1; }},
      {"the pressure roll's mode in force", [] { PressureRollAppliedMode = 2; },
       [&] { return m.PressureRollMode() == 2; }},
      {"the blade cleaning asked for on the washer options",
       [] { Plotter().BladeCleaningRequest = 1; }, [&] { return m.BladeCleaningRequested(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.seen());
    c.set();
    EXPECT_TRUE(c.seen());
  }
  // What the print path clears or sets lands on the machine.
  m.ClearBladeCleaningRequest();
  EXPECT_EQ(Plotter().BladeCleaningRequest, 0);
  m.SetMediaRestart(false);
  EXPECT_EQ(Ctrl().BeltRestartPause, 0);
  m.SetRaisedZ(true);
  EXPECT_EQ(Plotter().RaisedZ, 1);
}

// The job plan's ramp on the older machines is the motion unit's; a machine without that unit
// has none (-1), and the plan then takes its own.
TEST(PlanLinkTest, TheOlderMachinesRampIsTheMotionUnits) {
  const std::unique_ptr<print::PlanMachine> link = MakePlanLink();
  ASSERT_EQ(Plotter().MotionPlcDevice, nullptr);
  EXPECT_EQ(link->LegacyRamp(300, 40, 100, 20), -1);
  RollDrive unit;
  Plotter().MotionPlcDevice = &unit;
  for (int speed : {10, 100, 300, 511}) {
    SCOPED_TRACE(speed);
    EXPECT_EQ(link->LegacyRamp(speed, 40.9, 100, 20), LegacyAccDecRamp(speed, 40, 100, 20));
  }
  Plotter().MotionPlcDevice = nullptr;
}

// The job's average speed reaches the moving roll (the pressure-roll drive of the machines that
// have one) whole, fraction and all, and sets the speed it returns at.
TEST(PlanLinkTest, TheAverageSpeedReachesTheMovingRollAsARealNumber) {
  const std::unique_ptr<print::PlanMachine> link = MakePlanLink();
  auto owned = std::make_unique<MovingRoll>("MovingRoll", 20712);
  MovingRoll& roll = *owned;
  RollDrive feeder;
  Plotter().FeederDevice = &feeder;
  Plotter().MovingRollDevice = &roll;
  EXPECT_TRUE(link->HasDrive(print::PlanDrive::PressureRoll));
  for (double speed : {0.685, 0.0301285, 2.0}) {
    SCOPED_TRACE(speed);
    link->DriveConfig(print::PlanDrive::PressureRoll, "ComputeReturnSpeed", {speed});
    EXPECT_NEAR(roll.ReturnRpm(), speed * 1000 * 60 / MovingRoll::kMmPerRollRev, 1e-9);
  }
  Plotter().MovingRollDevice = nullptr;
  Plotter().FeederDevice = nullptr;
  EXPECT_FALSE(link->HasDrive(print::PlanDrive::PressureRoll));
  // Its members joined the machine's devices and fieldbus: gone again with it.
  Plotter().ClearDevices();
  owned.reset();
  FieldBusManager::Instance().DeleteAccessors();
}

// The roll's drive is moved forward by up to 100 mm before it is lowered, never beyond 300
// counts short of its range, and counts as moving until the drive has ended the move.
TEST_F(PrintControlLinkTest, MovesThePressureRollDriveWithinItsRange) {
  testing_support::TempWorkDir dir;
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  QELparm range("Motion.PressureRoll.MaxRange", 0.0, 0.0, 1e9, static_cast<double*>(nullptr), 0,
                "%.0lf");
  QELparm::Load();  // the defaults: no files here
  RollDrive roll;
  Plotter().MovingRollDevice = &roll;
  Plotter().Introduction.RollCountsPerMm = 10.0;
  const struct {
    double range;
    int position, distance;
  } cases[] = {{5000, 0, 1000}, {5000, 4000, 700}, {5000, 4900, -200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    range.Set(c.range, false);
    IoStore(Plotter().Io.position[3], c.position);
    link_->MovePressureRollDrive();
    EXPECT_TRUE(link_->PressureRollMoving());
    EXPECT_EQ(roll.Axis(0)->move_type.Load(), 1) << "relative";
    EXPECT_EQ(roll.Axis(0)->move_target.Load(), c.distance);
    roll.EndMove();
    EXPECT_FALSE(link_->PressureRollMoving());
  }
  IoStore(Plotter().Io.position[3], 0);
}

TEST(TestPrintLinkTest, TheStopAndTheServiceButtonUseTheMachinesFlags) {
  const std::unique_ptr<print::TestPrintHost> host = MakeTestPrintHost();
  // The panel shown on request of the dryer program: taken once.
  DryerPanelShown = true;
  EXPECT_TRUE(host->TakeDryerPanelFlag());
  EXPECT_FALSE(DryerPanelShown.load());
  EXPECT_FALSE(host->TakeDryerPanelFlag());
  Model12().ServiceButton = 1;
  EXPECT_TRUE(host->ServiceButton());
  Model12().ServiceButton = 0;
  EXPECT_FALSE(host->ServiceButton());
  host->RequestServiceModeDrop();
  EXPECT_EQ(Units().ServiceModeBlink, 1) << "the machine holds \"ServiceMode\" off";
  Units().ServiceModeBlink = 0;
}

}  // namespace

// The cycle callbacks of models 12 and 13 on a machine built by their builder on simulated
// boards, stepped by hand on the fake clock: vacuum traps, alarms, the built-in unwinder with its
// diameter measurement, the belt heater.

#include <gtest/gtest.h>

#include <vector>

#include "machine/model12_machine.h"

namespace {

using Codes = std::vector<std::vector<int>>;

class Model12TasksTest : public model12_testing::Model12Machine {
 protected:
  // n cycles of one task, `step_ms` apart.
  void Run(void (*task)(void*), int n, int step_ms = 1, void* argument = nullptr) {
    for (int i = 0; i < n; ++i) {
      task(argument);
      clock_.AdvanceMs(step_ms);
    }
  }
  static void* Carriages(int n) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(n)); }
};

// The diameter from travel and counts in double, plausible diameters only: a revolution count
// below one (fewer counts than one turn) is not 0, and nothing divides by 0.
TEST_F(Model12TasksTest, UnwinderDiameterFigures) {
  const struct {
    double mm;
    std::int64_t counts;
    std::int32_t per_rev;
    int want;
  } cases[] = {
      {1000.0, 1000000, 327680, 104},  // 3.05 turns
      {100.0, 100000, 327680, 104},    // under one turn: 0 turns in integers
      {10.0, 200000, 327680, 0},       // 5 mm: inside the core
      {5000.0, 300000, 327680, 0},     // 1738 mm: beyond the largest roll
      {1000.0, 0, 327680, 0},
      {0.0, 1000000, 327680, 0},
      {1000.0, 1000000, 0, 0},
      {-1000.0, 1000000, 327680, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mm << " mm, " << c.counts << " counts");
    EXPECT_EQ(CTRL_UnwinderDiameter(c.mm, c.counts, c.per_rev), c.want);
  }
}

TEST_F(Model12TasksTest, TorqueModeMeasuresOnlyPlausibleDiameters) {
  Build(12, 2300);
  Model12Record& r = Model12();
  machine_sim::SimBoard* uw = Board("Unwinder");
  machine_sim::SimBoard* y = Board("Yaxis");
  uw->motion_cycles = machine_sim::SimBoard::kNever;
  QELaxis& ua = *uw->Axis(0);
  QELaxis& ya = *y->Axis(0);
  ua.ready = 1;
  r.UnwinderFwdKey = 1;
  Run(CTRL_UnwinderTask, 2);
  ASSERT_TRUE(uw->IsRunning(0)) << "torque mode";
  EXPECT_EQ(ua.run_speed, 5);
  JobState = kJobPrinting;
  ya.device_status[0] = 1;
  ua.actual_velocity = 0;
  ua.actual_value = 1000;
  ya.actual_value = 5000;
  Run(CTRL_UnwinderTask, 1);  // the references

  // 10 mm of belt over 0.6 turns: 5 mm, inside the core. Refused; the loop goes on.
  ya.actual_value = 5000 + 1000;
  ua.actual_value = 1000 + 200000;
  Run(CTRL_UnwinderTask, 1);
  EXPECT_EQ(Model12Unwinder().start_diameter, 0);
  EXPECT_EQ(ua.run_speed, 5);

  // 100 mm over 0.3 turns (fewer counts than a turn): 104 mm, the start diameter.
  ya.actual_value = 6000 + 10000;
  ua.actual_value = 201000 + 100000;
  Run(CTRL_UnwinderTask, 1);
  EXPECT_EQ(Model12Unwinder().start_diameter, 104);
  EXPECT_EQ(ua.run_speed, 5);
  // A smaller roll later: the torque scaled by 78 / 104 in integers.
  r.UnwinderJogFwdKey = 1;
  Run(CTRL_UnwinderTask, 1);
  r.UnwinderJogFwdKey = 0;
  Run(CTRL_UnwinderTask, 1);
  ASSERT_EQ(Model12Unwinder().torque, 6);
  ya.actual_value = 16000 + 7500;
  ua.actual_value = 301000 + 100000;
  Run(CTRL_UnwinderTask, 1);
  EXPECT_EQ(Model12Unwinder().diameter, 78);
  EXPECT_EQ(ua.run_speed, 6 * 78 / 104);
}

TEST_F(Model12TasksTest, TorqueTrimStaysWithinItsRangeOncePerPress) {
  Build(12, 2300);
  Model12Record& r = Model12();
  machine_sim::SimBoard* uw = Board("Unwinder");
  uw->motion_cycles = machine_sim::SimBoard::kNever;
  r.UnwinderFwdKey = 1;
  Run(CTRL_UnwinderTask, 2);
  r.UnwinderJogFwdKey = 1;
  Run(CTRL_UnwinderTask, 50);  // held: once
  EXPECT_EQ(Model12Unwinder().torque, 6);
  for (int i = 0; i < 200; ++i) {
    r.UnwinderJogFwdKey = i % 2;
    Run(CTRL_UnwinderTask, 1);
  }
  EXPECT_EQ(Model12Unwinder().torque, 100);
  r.UnwinderJogFwdKey = 0;
  for (int i = 0; i < 300; ++i) {
    r.UnwinderJogRevKey = i % 2;
    Run(CTRL_UnwinderTask, 1);
  }
  EXPECT_EQ(Model12Unwinder().torque, 2);
  EXPECT_EQ(uw->Axis(0)->run_speed, 2);
  // Both direction keys released: back to 5.
  r.UnwinderJogRevKey = 0;
  r.UnwinderFwdKey = 0;
  Run(CTRL_UnwinderTask, 1);
  EXPECT_EQ(Model12Unwinder().torque, 5);
}

TEST_F(Model12TasksTest, FoldModeSearchTimesOutIntoError) {
  Build(12, 2300);
  Model12Record& r = Model12();
  machine_sim::SimBoard* uw = Board("Unwinder");
  uw->motion_cycles = machine_sim::SimBoard::kNever;
  r.UnwinderFwdKey = 1;
  r.UnwinderFeedKey = 1;
  r.UnwinderLowerSensor = 0;
  Run(CTRL_UnwinderTask, 1);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusBuiltInUnwinderNotReady));
  EXPECT_TRUE(uw->IsJogging(0)) << "searching towards the sensor";
  Run(CTRL_UnwinderTask, 2999);
  EXPECT_TRUE(uw->IsJogging(0));
  Run(CTRL_UnwinderTask, 5);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusBuiltInUnwinderNotReady)) << "ERROR keeps feeding off";
  EXPECT_EQ(uw->Axis(0)->power, 0);
  // The keys released: the bit goes.
  r.UnwinderFwdKey = 0;
  r.UnwinderFeedKey = 0;
  Run(CTRL_UnwinderTask, 1);
  EXPECT_FALSE(CTRL_StatusFlag(kStatusBuiltInUnwinderNotReady));
}

TEST_F(Model12TasksTest, EmergencyAndHoldOff) {
  Build(12, 2300);
  UnitsRecord& u = Units();
  Model12Record& r = Model12();
  machine_sim::SimBoard* uw = Board("Unwinder");
  uw->motion_cycles = machine_sim::SimBoard::kNever;
  uw->Axis(0)->power = 1;
  u.StatusImage[1] = 1;
  r.UnwinderFwdKey = 1;
  Run(CTRL_UnwinderTask, 5);
  EXPECT_EQ(uw->Axis(0)->power, 0);
  EXPECT_FALSE(uw->IsRunning(0)) << "nothing else while the emergency lasts";
  u.StatusImage[1] = 0;
  u.StatusImage[97] = 1;  // Y halt: the hold-off
  Run(CTRL_UnwinderTask, 10);
  u.StatusImage[97] = 0;
  Run(CTRL_UnwinderTask, 1400);
  EXPECT_FALSE(uw->IsRunning(0)) << "held off 1.5 s after the stop";
  Run(CTRL_UnwinderTask, 200);
  EXPECT_TRUE(uw->IsRunning(0));
}

TEST_F(Model12TasksTest, VacuumTrapsArmThemselvesAndRaiseOncePerEpisode) {
  Build(13, 2300, {{"InkSupply.EnableWacuumTrapCheck", 0}});
  Model12Record& r = Model12();
  errors_.Take();
  r.VacuumTrapOk[0] = 0;
  r.DegasserTrapOk[0] = 0;
  Run(CTRL_VacuumTrapTask, 10, 1, Carriages(1));
  EXPECT_TRUE(errors_.Take().empty()) << "not armed";
  r.VacuumTrapOk[0] = 1;
  r.DegasserTrapOk[0] = 1;
  Run(CTRL_VacuumTrapTask, 1, 1, Carriages(1));
  EXPECT_TRUE(errors_.Take().empty());
  CTRL_RefreshModel12Tasks();
  EXPECT_EQ(Value("InkSupply.EnableWacuumTrapCheck"), 1) << "armed and stored";

  for (int episode = 0; episode < 2; ++episode) {
    SCOPED_TRACE(episode);
    r.VacuumTrapOk[0] = 0;
    r.DegasserTrapOk[0] = 0;
    Run(CTRL_VacuumTrapTask, 20, 1, Carriages(1));
    EXPECT_EQ(errors_.Take(), (Codes{{64, 32, 0}, {64, 33, 0}}));
    EXPECT_TRUE(CTRL_StatusFlag(kStatusCarriageVacuumTrap));
    EXPECT_TRUE(CTRL_StatusFlag(kStatusDegasserVacuumTrap));
    r.VacuumTrapOk[0] = 1;
    Run(CTRL_VacuumTrapTask, 5, 1, Carriages(1));
    EXPECT_TRUE(CTRL_StatusFlag(kStatusDegasserVacuumTrap)) << "until both are free";
    r.DegasserTrapOk[0] = 1;
    Run(CTRL_VacuumTrapTask, 1, 1, Carriages(1));
    EXPECT_FALSE(CTRL_StatusFlag(kStatusCarriageVacuumTrap));
    EXPECT_FALSE(CTRL_StatusFlag(kStatusDegasserVacuumTrap));
    EXPECT_TRUE(errors_.Take().empty());
  }
  // Model 13's second carriage reads free: a one-carriage check of carriage 2 never fires.
  EXPECT_EQ(r.VacuumTrapOk[1], 1);
}

TEST_F(Model12TasksTest, AlarmsPhasesHeadsAndFold) {
  Build(12, 2300);
  Model12Record& r = Model12();
  UnitsRecord& u = Units();
  MachineTasksRecord& t = MachineTasks();
  errors_.Take();
  // Phases: 65 once per run.
  t.PhasesOk = 0;
  Run(CTRL_Model12AlarmsTask, 1999);
  EXPECT_TRUE(errors_.Take().empty());
  Run(CTRL_Model12AlarmsTask, 5);
  EXPECT_EQ(errors_.Take(), (Codes{{65, 0, 0}}));
  t.PhasesOk = 1;
  Run(CTRL_Model12AlarmsTask, 10);
  t.PhasesOk = 0;
  Run(CTRL_Model12AlarmsTask, 5000);
  EXPECT_TRUE(errors_.Take().empty());
  t.PhasesOk = 1;

  // Heads power on without its EDM for 2 s: 70, again only after the power went off.
  u.OutputImage[68] = 1;
  r.HeadsEdm = 0;
  Run(CTRL_Model12AlarmsTask, 2005);
  EXPECT_EQ(errors_.Take(), (Codes{{70, 0, 0}}));
  Run(CTRL_Model12AlarmsTask, 3000);
  EXPECT_TRUE(errors_.Take().empty());
  u.OutputImage[68] = 0;
  Run(CTRL_Model12AlarmsTask, 1);
  u.OutputImage[68] = 1;
  Run(CTRL_Model12AlarmsTask, 2005);
  EXPECT_EQ(errors_.Take(), (Codes{{70, 0, 0}}));
  u.OutputImage[68] = 0;

  // Fold on the carriage while X moves: 71/1 once per fold.
  machine_sim::SimBoard* x = Board("Xaxis");
  x->motion_cycles = machine_sim::SimBoard::kNever;
  x->Move(0, 0, 1000, 100, 100, 100, 0);
  ASSERT_TRUE(x->IsBusy(0));
  r.FoldSwitch = 1;
  Run(CTRL_Model12AlarmsTask, 10);
  const Codes fold = errors_.Take();
  ASSERT_EQ(fold.size(), 1u);
  EXPECT_EQ(fold[0][0], 71);
  EXPECT_EQ(fold[0][1], 1);
  r.FoldSwitch = 0;
  Run(CTRL_Model12AlarmsTask, 1);
  r.FoldSwitch = 1;
  x->Move(0, 0, 2000, 100, 100, 100, 0);
  Run(CTRL_Model12AlarmsTask, 3);
  EXPECT_EQ(errors_.Take().size(), 1u) << "a second fold";
  r.FoldSwitch = 0;
}

TEST_F(Model12TasksTest, BeltHeaterIdleAndThermals) {
  Build(12, 2300, {{"Status.BeltHeater", 1}});
  Model12Record& r = Model12();
  machine_sim::SimBoard* heater = Board("Belt Heater");
  const auto last_run = [&] {
    int run = -1;
    for (const auto& c : heater->Configs())
      if (c.key == "Run") run = static_cast<int>(c.a);
    return run;
  };
  for (auto& t : r.BeltHeaterThermal) t = 1;
  errors_.Take();
  Run(CTRL_BeltHeaterTask, 1);
  EXPECT_EQ(last_run(), 1);
  EXPECT_EQ(r.BeltHeaterFans, 1);
  // No belt motion for 30 s: off, and no thermal alarm while off.
  Run(CTRL_BeltHeaterTask, 30, 1000);
  Run(CTRL_BeltHeaterTask, 2);
  EXPECT_EQ(last_run(), 0);
  EXPECT_EQ(r.BeltHeaterFans, 0);
  r.BeltHeaterThermal[1] = 0;
  Run(CTRL_BeltHeaterTask, 3, 1000);
  EXPECT_TRUE(errors_.Take().empty());
  // The belt jogs: allowed again; the pad's thermal open for 1 s stops it with 73/2.
  machine_sim::SimBoard* y = Board("Yaxis");
  y->motion_cycles = machine_sim::SimBoard::kNever;
  y->Jog(0, 1, 1, 100, 100, 100);
  Run(CTRL_BeltHeaterTask, 1);
  EXPECT_EQ(last_run(), 1);
  Run(CTRL_BeltHeaterTask, 1100);
  EXPECT_EQ(errors_.Take(), (Codes{{73, 2, 0}}));
  Run(CTRL_BeltHeaterTask, 2);
  EXPECT_EQ(last_run(), 0);
  CTRL_RefreshModel12Tasks();
  EXPECT_EQ(Value("Status.BeltHeater"), 0);
}

}  // namespace

// Bad input on the whole model-12 machine, built through the program's drivers and run by the real
// loop on the test's clock: every safety input open sets the covers flag and raises the phases
// alarm while the loop cycles on; the external unwinder's board 4 (or model 13's winder's board 5)
// going away is a lost connection, which ends the loop; ink in the rear carriage's vacuum trap
// raises its error once while the trap stays full. Either way nothing crashes and the machine
// stops cleanly.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_control.h"
#include "machine/model12_builder.h"
#include "machine/model12_record.h"
#include "machine/units/model12_tasks.h"
#include "machine_sim/model12_machine.h"
#include "platform/clock.h"
#include "sim_machine_e2e.h"
#include "support/wait_until.h"

namespace {

using machine_sim::Model12Machine;
using machine_testing::Raised;
using testing_support::WaitUntil;

struct Case {
  const char* name;
  int model;
  std::function<void(Model12Machine&)> fault;
  std::function<bool(const automation_test::LogCapture&)> reached;  // waited for
  bool loop_runs;                 // the loop cycles on afterwards
  std::set<Raised> errors;        // each raised at least once, and nothing else
  std::size_t raised_times = 0;   // how many errors in all; 0: not counted
};

bool LoopEnded(const automation_test::LogCapture& log) {
  return log.Count("Automation loop exit OK") == 1;
}

std::vector<Case> Cases() {
  return {
      {"EverySafetyInputOpen", 12,
       [](Model12Machine& m) {
         for (int input = 1; input <= 64; ++input) m.SetSafetyInput(input, false);
       },
       [](const automation_test::LogCapture&) { return CTRL_StatusFlag(kStatusCoversOpen); },
       true,
       {{65, 0, 0}}},
      {"BoardFourGoesAway", 12, [](Model12Machine& m) { m.Board(4)->DropConnections(); },
       LoopEnded, false, {{427, 4, 102}}},
      // Model 13's winder is the maker's unit on board 5.
      {"BoardFiveGoesAway", 13, [](Model12Machine& m) { m.Board(5)->DropConnections(); },
       LoopEnded, false, {{427, 5, 102}}},
      // The check arms itself once every trap reads free; a full trap then raises its error
      // once for the whole episode.
      {"RearVacuumTrapFills", 12,
       [](Model12Machine& m) {
         const Model12Record& r = Model12();
         ASSERT_TRUE(WaitUntil([&] {
           return r.VacuumTrapOk[0] == 1 && r.VacuumTrapOk[1] == 1 && r.DegasserTrapOk[0] == 1 &&
                  r.DegasserTrapOk[1] == 1;
         }));
         // The loop steps the test's clock: its cycles have run the trap task since.
         const std::int64_t now = platform::MonotonicMs();
         ASSERT_TRUE(WaitUntil([&] { return platform::MonotonicMs() >= now + 100; }));
         m.SetTrap(1, Model12Machine::Trap::kVacuum, false);
       },
       [](const automation_test::LogCapture&) {
         return CTRL_StatusFlag(kStatusCarriageVacuumTrap);
       },
       true,
       {{64, 33, 0}},
       1},
  };
}

class Model12BadInputE2E : public machine_e2e::SimMachineE2ETest,
                           public ::testing::WithParamInterface<Case> {
 protected:
  std::string ShowLog() const { return machine_e2e::MachineLog(log_); }
  automation_test::LogCapture log_;
};

TEST_P(Model12BadInputE2E, EndsInTheMachinesReactionWithoutACrash) {
  const Case& c = GetParam();
  CTRL_ResetModel12Tasks();  // the phases alarm is raised once per program run
  Start({.model = c.model}, CTRL_BuildModel12Machine);
  ASSERT_TRUE(WaitUntil([] { return Plotter().Running(); }));
  filter_.TakeRaised();
  auto& machine = static_cast<Model12Machine&>(*machine_);
  c.fault(machine);
  EXPECT_TRUE(WaitUntil([&] { return c.reached(log_); }, 30000)) << ShowLog();
  // The loop cycles on: the test's clock, stepped by the loop, runs 3 s further (beyond the
  // alarms' 2 s).
  if (c.loop_runs) {
    const std::int64_t now = platform::MonotonicMs();
    EXPECT_TRUE(WaitUntil([&] { return platform::MonotonicMs() >= now + 3000; }, 60000));
  }
  const std::vector<Raised> raised = filter_.TakeRaised();
  std::set<Raised> distinct(raised.begin(), raised.end());
  EXPECT_EQ(distinct, c.errors) << ShowLog();
  if (c.raised_times != 0) {
    EXPECT_EQ(raised.size(), c.raised_times) << ShowLog();
  }
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

INSTANTIATE_TEST_SUITE_P(Faults, Model12BadInputE2E, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// The operator events the panel records for machine control: each kind's record in the event
// log, written only while the event log is enabled.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_events.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_supervision.h"
#include "platform/clock.h"
#include "print/print_path.h"
#include "print/waveform.h"
#include "support/temp_dir.h"
#include "ui/plx_panel.h"

namespace {

// The members are built in declared order before the constructor's body runs, so the fake clock
// and the registry are in force when app_ is created, and the body adds the parameters afterwards.
// Destruction runs the other way: app_ goes first, and the parameters go before the registry.
class OperatorEventsTest : public ::testing::Test {
 protected:
  OperatorEventsTest() {
    for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{
             {"HeadsLayout.NumberOfColors", 4},
             {"Settings.EventLog.EnableLog", 1},
             {"Settings.EventLog.RemoteModeTimeout", 2}})
      parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    JobState = kJobIdle;
    Supervision().RemoteIdleStamp = 0;
  }
  // The stamp is shared state outside the fixture, so it is cleared at both ends and no test
  // starts with one that another left.
  ~OperatorEventsTest() override { Supervision().RemoteIdleStamp = 0; }

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock use_clock_{clock_};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
};

TEST_F(OperatorEventsTest, RemoteModeTimeoutIsTimedFromTheRemoteModeStart) {
  clock_.AdvanceMs(600000);
  const std::int64_t start = platform::Clock().Now().seconds - 120;
  Supervision().RemoteIdleStamp = start;
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(33, 0));
  const std::vector<OperatorEventRecord> log = app_.ReadEventLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, kEventRemoteModeTimeout);
  EXPECT_EQ(log[0].description, "Remote mode timeout");
  // The record carries the time the remote mode began, not the time of writing. The clock has not
  // moved since the stamp was set, so the duration is exactly the 120 s.
  EXPECT_EQ(log[0].time, static_cast<std::int32_t>(start));
  EXPECT_EQ(log[0].duration, 120);
  EXPECT_TRUE(log[0].notes.empty());
  EXPECT_EQ(Supervision().RemoteIdleStamp, 0) << "the stamp is spent";

  // Without the event log nothing is written.
  QELparm::Find("Settings.EventLog.EnableLog")->Set(0, false);
  // The first call spent the stamp. It has to be set again, or a zero stamp could explain the
  // missing record as well as the disabled log does.
  Supervision().RemoteIdleStamp = start;
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(33, 0));
  EXPECT_EQ(app_.ReadEventLog().size(), 1u);
}

TEST_F(OperatorEventsTest, InkLevelEventsNameTheirRowAndColour) {
  const std::string colour = print::InkColourName(app_.InkSet().colour_indices[1]);
  // The argument counts rows from 0 while the note counts from 1, so row 1 must read "Color 2".
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(38, 1));
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(39, 1));
  // The result is true even when nothing is written, so the size of the log is what tells the
  // cases apart.
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(39, 8));  // no such row: nothing written
  const std::vector<OperatorEventRecord> log = app_.ReadEventLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, kEventInkLow);
  EXPECT_EQ(log[0].description, "Ink low");
  EXPECT_EQ(log[1].code, kEventInkEnd);
  EXPECT_EQ(log[1].description, "Ink end");
  for (const OperatorEventRecord& r : log) {
    EXPECT_EQ(r.notes, "Color 2 (" + colour + ")");
    EXPECT_EQ(r.duration, 0);
    EXPECT_EQ(r.time, static_cast<std::int32_t>(platform::Clock().Now().seconds));
  }
  QELparm::Find("Settings.EventLog.EnableLog")->Set(0, false);
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(38, 0));
  EXPECT_EQ(app_.ReadEventLog().size(), 2u);
}

}  // namespace

// The MKT driver against the simulated MKT drive through the real fieldbus start: version text,
// termination switched off and saved, the homed marker as RefDone, and an alarm word with every
// bit set reported once by its lowest alarm.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cia402_sim/cia402_drive.h"
#include "fieldbus/devices/mkt.h"
#include "frameworklib/automation/test_support.h"
#include "io_fixture.h"

namespace io_test {
namespace {

using cia402_sim::DriveModel;

class MktNodeTest : public IoFixture {};

TEST_F(MktNodeTest, TerminationIsSwitchedOffAndSavedTheHomedMarkerGivesRefDone) {
  const struct {
    int node;
    std::uint32_t termination;
    int saves;
    int ref_done;  // the save clears the homed marker
  } cases[] = {{1, 1, 1, 0}, {2, 0, 0, 1}};
  std::vector<std::unique_ptr<cia402_sim::Cia402Drive>> sims;
  for (const auto& c : cases) {
    cia402_sim::DriveConfig config;
    config.mkt = true;
    config.mkt_termination = c.termination;
    config.mkt_marker = MKT::kMarkerHomed;
    sims.push_back(std::make_unique<cia402_sim::Cia402Drive>(Net(), c.node, config));
  }
  Net().StartTicking();
  std::vector<MKT*> drives;
  for (const auto& c : cases)
    drives.push_back(&Own(MKT::Create("Z Motor", 113, Address(c.node).c_str(), manager_)));
  ASSERT_TRUE(Start()) << First().code;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].node);
    EXPECT_EQ(drives[i]->VersionText().rfind("Axor-MKT Hw:0102 Sw:", 0), 0u);
    EXPECT_EQ(sims[i]->Node().ReadValue(0x306D, 0), 0u);
    EXPECT_EQ(sims[i]->With([](DriveModel& m) { return m.EepromSaves(); }), cases[i].saves);
    EXPECT_EQ(drives[i]->Axis(0)->ref_done, cases[i].ref_done);
  }
}

TEST_F(MktNodeTest, AlarmWordWithEveryBitSetIsReportedOnceByItsLowestAlarm) {
  cia402_sim::DriveConfig config;
  config.mkt = true;
  cia402_sim::Cia402Drive sim(Net(), 1, config);
  Net().StartTicking();
  MKT& drive = Own(MKT::Create("Z1 Motor", 113, Address(1).c_str(), manager_));
  QELauto::RegisterDriveErrors();
  ASSERT_TRUE(Start()) << First().code;
  automation_test::TakePostedErrors();
  sim.With([](DriveModel& m) { m.InjectMktAlarm(0xFFFFFFFF); });
  ASSERT_TRUE(LatchUntil(drive, [&] { return drive.ErrorCode() != 0; }));
  for (int i = 0; i < 20; ++i) LatchUntil(drive, [] { return true; });
  const auto errors = automation_test::TakePostedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 500);
  EXPECT_EQ(errors[0].sub1, 1);
  EXPECT_TRUE(LatchUntil(drive, [&] { return drive.Axis(0)->fault == 1; }));

  // A flood of one emergency code is one report, however many frames arrive.
  sim.Node().FloodEmergencies(300, 0x2310, 32);
  for (int i = 0; i < 50; ++i) LatchUntil(drive, [] { return true; });
  ASSERT_TRUE(LatchUntil(drive, [&] { return drive.accessor()->LastEmergency().code == 0x2310; }));
  for (int i = 0; i < 50; ++i) LatchUntil(drive, [] { return true; });
  EXPECT_LE(automation_test::TakePostedErrors().size(), 1u);
}

}  // namespace
}  // namespace io_test

// The M200 driver against the simulated drive through the real fieldbus start: the Part's
// conversion example at speed, a drive reporting rating 0 (defaults kept), and a trip that ends
// the jog without error while its emergency is raised as 418.

#include "canopen_sim/m200_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fieldbus/devices/m200.h"
#include "frameworklib/automation/test_support.h"
#include "io_fixture.h"

namespace io_test {
namespace {

class M200NodeTest : public IoFixture {
 protected:
  void Cycle(QELdrv& d) {
    LatchRxPDOs(&manager_);
    d.ReadInputs();
    d.CopyInputs();
    d.Execute();
    d.CopyOutputs();
    SendTxPDOs(&manager_);
  }
  template <typename Pred>
  bool CycleUntil(QELdrv& d, Pred pred) {
    return testing_support::WaitUntil(
        [&] {
          Cycle(d);
          return pred();
        },
        10000);
  }
};

TEST_F(M200NodeTest, JogsAtTheConvertedSpeedWhateverRatingTheDriveReports) {
  const struct {
    const char* what;
    std::uint32_t frequency, speed;
  } cases[] = {{"rated 5000 Hz/20000 rpm", 5000, 20000}, {"rating 0", 0, 0}};
  std::vector<std::unique_ptr<canopen_sim::M200Node>> sims;
  for (int i = 0; i < 2; ++i) {
    canopen_sim::M200Node::Config config;
    config.rated_frequency = cases[i].frequency;
    config.rated_speed = cases[i].speed;
    sims.push_back(std::make_unique<canopen_sim::M200Node>(Net(), 20 + i, config));
  }
  Net().StartTicking();
  int node = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canopen_sim::M200Node& sim = *sims[static_cast<std::size_t>(node - 20)];
    M200& drive = Own(M200::Create("Washer Motor", 30, Address(node).c_str(), manager_));
    ++node;
    ASSERT_TRUE(Start()) << First().code;
    EXPECT_EQ(drive.VersionText().rfind("M200 ", 0), 0u);

    drive.Jog(0, 1, 1, 1000, 0, 0);
    ASSERT_TRUE(CycleUntil(drive, [&] { return sim.Speed() == 2500; }));
    EXPECT_EQ(sim.Reference(), 2500);
    ASSERT_TRUE(CycleUntil(drive, [&] { return drive.Axis(0)->actual_velocity == 1000; }));
    drive.Jog(0, 0, 1, 1000, 0, 0);
    ASSERT_TRUE(CycleUntil(drive, [&] { return drive.Axis(0)->done.IsSet(); }));
    EXPECT_FALSE(drive.IsJogging(0));
    EXPECT_EQ(sim.Speed(), 0);
    StopFieldBus(&manager_);
    owned_.clear();
    manager_.DeleteAccessors();
  }
}

TEST_F(M200NodeTest, TripEndsTheJogWithoutErrorAndRaisesTheEmergency) {
  canopen_sim::M200Node sim(Net(), 20, {});
  Net().StartTicking();
  M200& drive = Own(M200::Create("Washer Motor", 30, Address(20).c_str(), manager_));
  QELauto::RegisterDriveErrors();
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(sim.Saves(), 0);  // no configuration file: nothing stored
  automation_test::TakePostedErrors();
  drive.Jog(0, 1, 0, 500, 0, 0);
  ASSERT_TRUE(CycleUntil(drive, [&] { return sim.Speed() == -1250; }));
  sim.Trip(0x4210);
  ASSERT_TRUE(CycleUntil(drive, [&] { return drive.Axis(0)->done.IsSet(); }));
  EXPECT_EQ(drive.Axis(0)->error_code, 418);  // the emergency, not the jog
  bool emergency = false;
  for (const auto& e : automation_test::TakePostedErrors())
    if (e.code == 418 && e.sub1 == 0x4210) emergency = true;
  EXPECT_TRUE(emergency);

  // An unhealthy drive gets a reset pulse before the next jog starts.
  const int resets = sim.Resets();
  drive.Jog(0, 1, 1, 500, 0, 0);
  ASSERT_TRUE(CycleUntil(drive, [&] { return sim.Speed() == 1250; }));
  EXPECT_GT(sim.Resets(), resets);
  drive.Jog(0, 0, 1, 500, 0, 0);
  ASSERT_TRUE(CycleUntil(drive, [&] { return drive.Axis(0)->done.IsSet(); }));
}

}  // namespace
}  // namespace io_test

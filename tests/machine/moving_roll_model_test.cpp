// The moving roll's model: the lift's sensors following "Roll down", the carriage's travel and
// home switch, the heater following "Run" and "SetPoint", and each input stuck on request.

#include "machine_sim/moving_roll_model.h"

#include <gtest/gtest.h>

#include <limits>

namespace machine_sim {
namespace {

using Input = MovingRollModel::Input;

TEST(MovingRollModel, LiftSensorsFollowTheOutputAfterTheTravel) {
  MovingRollModel m({.lift_s = 1.0});
  EXPECT_TRUE(m.Read(Input::kRollUp));
  EXPECT_FALSE(m.Read(Input::kRollDown));
  for (int i = 0; i < 9; ++i) m.Step(0.1, true, false, 0, 0);
  EXPECT_FALSE(m.Read(Input::kRollUp)) << "left the top at once";
  EXPECT_FALSE(m.Read(Input::kRollDown)) << "not yet down";
  m.Step(0.11, true, false, 0, 0);
  EXPECT_TRUE(m.Read(Input::kRollDown));
  // A stuck sensor keeps its value whatever the roll does.
  m.Stick(Input::kRollDown, false);
  m.Step(1.0, true, false, 0, 0);
  EXPECT_FALSE(m.Read(Input::kRollDown));
  m.Stick(Input::kRollDown, std::nullopt);
  EXPECT_TRUE(m.Read(Input::kRollDown));
  m.Step(1.1, false, false, 0, 0);
  EXPECT_TRUE(m.Read(Input::kRollUp));
}

TEST(MovingRollModel, TravelWithHomeSwitchWithinItsEnds) {
  MovingRollModel m({.travel_mm = 100.0, .home_mm = 1.0});
  EXPECT_TRUE(m.Read(Input::kHome));
  m.Step(1.0, false, false, 0, 60.0);  // one revolution: 13.74687 mm
  EXPECT_NEAR(m.PositionMm(), 13.74687, 1e-9);
  EXPECT_FALSE(m.Read(Input::kHome));
  EXPECT_EQ(m.PositionCounts(2000), 2000);
  m.Step(100.0, false, false, 0, 600.0);
  EXPECT_EQ(m.PositionMm(), 100.0) << "held at the far end";
  m.Step(1.0, false, false, 0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(m.PositionMm(), 100.0) << "a speed that is not a number moves nothing";
  m.Step(100.0, false, false, 0, -600.0);
  EXPECT_EQ(m.PositionMm(), 0.0);
  EXPECT_TRUE(m.Read(Input::kHome));
  m.Stick(Input::kHome, false);
  EXPECT_FALSE(m.Read(Input::kHome));
  m.Stick(Input::kHome, std::nullopt);
  // Placed by a motor model of its own: held within the same ends.
  const struct {
    double mm, expected;
    bool home;
  } placed[] = {{50.0, 50.0, false}, {0.5, 0.5, true}, {-3.0, 0.0, true},
                {250.0, 100.0, false}, {std::numeric_limits<double>::quiet_NaN(), 100.0, false}};
  for (const auto& c : placed) {
    SCOPED_TRACE(c.mm);
    m.SetPositionMm(c.mm);
    EXPECT_EQ(m.PositionMm(), c.expected);
    EXPECT_EQ(m.Read(Input::kHome), c.home);
  }
}

TEST(MovingRollModel, HeaterFollowsRunAndSetPointThroughItsRelay) {
  struct Case {
    const char* what;
    bool run;
    std::optional<bool> ssr_ready;
    int expected;  // after ten time constants
  };
  const Case cases[] = {
      {"running", true, std::nullopt, 450},
      {"not running", false, std::nullopt, 200},
      {"relay failed", true, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MovingRollModel m({.ambient_tenths = 200, .heat_tau_s = 1.0});
    m.Stick(Input::kSsrReady, c.ssr_ready);
    for (int i = 0; i < 100; ++i) m.Step(0.1, false, c.run, 450, 0);
    EXPECT_NEAR(m.TemperatureRaw(), c.expected, 1);
  }
  MovingRollModel m;
  m.ForceTemperature(-1);
  EXPECT_EQ(m.TemperatureRaw(), -1) << "a broken sensor";
  m.ForceTension(65535);
  EXPECT_EQ(m.TensionRaw(), 65535);
  m.ForceTension(std::nullopt);
  EXPECT_EQ(m.TensionRaw(), 1500);
}

}  // namespace
}  // namespace machine_sim

/*
 * Runs the print plan against a fake machine and checks the speeds, carriage positions and
 * anticipations it works out. The fixture tests adjust the fake's parameters, call PlanJob with a
 * job from the Job helper, then compare the returned plan and what the fake recorded, such as
 * drive settings, log lines and errors. Carriage positions are in counts at 50 per mm (1270 per
 * inch), and feeds count 100 per mm. A refused job leaves the global JobState at aborting, so it
 * has to go back to idle before the next case.
 */
#include "print/job_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "print/print_path.h"

namespace {

using print::PlanDrive;

// A machine of parameters and drive figures; records what the plan sets.
class FakePlanMachine : public print::PlanMachine {
 public:
  // The carriage resolution of 1270 counts per inch gives 50 per mm, so the printing position of
  // 100 mm plus the job offset of 20 mm makes the base of 6000 counts used in the expected
  // positions.
  FakePlanMachine() {
    parms = {{"Motion.Carriage.EncoderResolution", 1270},
             {"Motion.Belt.EncoderResolution", 2540},
             {"Motion.Belt.MaxSpeed", 3000},
             {"Motion.Belt.MaxSpeedRange", 100},
             {"Motion.Carriage.PrintingPosition", 100},
             {"Motion.Carriage.Width", 500},
             {"Motion.Carriage.PrintingWidth", 3200},
             {"Motion.Carriage.ReturnSpeed", 50},
             {"Settings.Carriage.SpeedLimit", 100},
             {"HeadsLayout.HeadsPerColor", 1},
             {"Motion.Carriage.Anticipation", 2},
             {"Motion.Belt.Anticipation", 5},
             {"Motion.Carriage.AccelerationRamp", 400},
             {"Motion.Carriage.DecelerationRamp", 300},
             {"Motion.Carriage.Approach", 10},
             {"Settings.UV.Power", 80}};
  }
  // Checks with count first because indexing the map would add an entry. The older-model test
  // counts MaxSpeedRange entries to prove it was not written, so reads must leave no trace. A
  // parameter that is not listed reads as 0.
  double Parm(const char* name) override { return parms.count(name) ? parms[name] : 0.0; }
  void SetParm(const char* name, double value) override { parms[name] = value; }
  int ModelId() override { return model; }
  bool IsUv() override { return uv; }
  bool NoControl() override { return no_ctrl; }
  bool HasDrive(PlanDrive) override { return true; }
  // The media jerk comes back as last set through DriveConfig, so a plan that sets it and then
  // computes with it sees its own setting.
  double DriveText(PlanDrive drive, const char* key) override {
    const std::string k = key;
    if (k == "EncoderResolution") return drive == PlanDrive::Carriage ? 10000 : 4000;
    if (k == "JerkLimitation") return drive == PlanDrive::Media ? media_jerk : 0;
    return 0;
  }
  void DriveConfig(PlanDrive drive, const char* key,
                   std::initializer_list<double> values) override {
    configs.push_back({drive, key, std::vector<double>(values)});
    // The first value is dereferenced, so the list must not be empty for this key.
    if (drive == PlanDrive::Media && std::string(key) == "JerkLimitation")
      media_jerk = *values.begin();
  }
  int DriveAcceleration(PlanDrive drive) override {
    return drive == PlanDrive::Carriage ? 6000 : 900;
  }
  int DriveDeceleration(PlanDrive drive) override {
    return drive == PlanDrive::Carriage ? 3000 : 900;
  }
  // The legacy controller's ramp: a simple figure that shows which speeds and
  // ramps were asked.
  int LegacyRamp(int speed, double ramp, double approach, double) override {
    return speed + static_cast<int>(ramp + approach);
  }
  void MediaFeedOff() override { ++feed_off; }
  void ApplyAxisSettings() override { ++axis_settings; }
  void ApplyInkSettings() override { ++ink_settings; }
  bool MediaPresent() override { return true; }
  int HeadBanksInUse() override { return 2; }
  double LargestHeadOffsetMm() override { return 0; }
  int HeadSpan600() override { return 1200; }
  void SetUvState(int power, const std::int32_t w[4]) override {
    uv_power = power;
    windows.assign(w, w + 4);
  }
  void RaiseError(int code) override { errors.push_back(code); }
  void Log(const std::string& line) override { log.push_back(line); }

  // rfind from position 0 can match only at the start of a line, so a test may give just the
  // beginning and leave out the figures that follow.
  bool HasLine(const std::string& prefix) const {
    for (const auto& l : log)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Returns the first setting recorded for the drive and key, not the latest, or null if there is
  // none. The pointer leads into configs, so it holds only until another setting is recorded or
  // the machine is replaced.
  const std::vector<double>* Config(PlanDrive drive, const std::string& key) const {
    for (const auto& c : configs)
      if (c.drive == drive && c.key == key) return &c.values;
    return nullptr;
  }

  struct Set {
    PlanDrive drive;
    std::string key;
    std::vector<double> values;
  };
  std::map<std::string, double> parms;
  int model = 10;
  bool uv = false;
  bool no_ctrl = false;
  double media_jerk = 0;
  std::vector<Set> configs;
  // uv_power starts at -1 so that a power of 0 can be told from one that was not set.
  int feed_off = 0, axis_settings = 0, ink_settings = 0, uv_power = -1;
  std::vector<std::int32_t> windows;
  std::vector<int> errors;
  std::vector<std::string> log;
};

// 7200 pixels at 360 dpi (508 mm) from 20 mm; a job speed whose margin is 17 mm
// (850 counts); a first feed of 12 inches.
print::PlanJobInput Job(int direction, int speed_class, int passes) {
  print::PlanJobInput job;
  job.width_pixels = 7200;
  job.x_resolution = 360;
  job.passes = passes;
  job.direction = direction;
  job.speed_class = speed_class;
  job.x_offset_mm = 20;
  // The second feed, 200 mm, is the smallest and therefore sets the 90 % ceiling of 18000 on the
  // older models' belt anticipation.
  const std::int32_t feeds[4] = {30480, 20000, 30480, 30000};
  for (int i = 0; i < 4; ++i) job.pass_feeds[i] = feeds[i];
  job.job_speed = 1117.6;
  return job;
}

// Each test gets a new fixture and so a new machine, but JobState is global: without the reset, a
// refused job would leave its aborting state to the next test.
class JobPlanTest : public ::testing::Test {
 protected:
  void TearDown() override { JobState.store(kJobIdle); }
  FakePlanMachine m;
};

// For 1 m at 0.5 m/s with 1 m/s2 both ways, each ramp takes 0.5 s and covers 0.125 m. The
// remaining 0.75 m takes 1.5 s at constant speed, hence 2.5 s in all.
TEST(JobPlanFiguresTest, MoveTimeAndAnticipationFromTheirProfiles) {
  FakePlanMachine m;
  EXPECT_DOUBLE_EQ(print::ComputeMoveTime(m, 1.0, 0.5, 1, 1, 0), 2.5);
  EXPECT_DOUBLE_EQ(print::AccelerationDistance(0.5, 1, 0), 0.125);
  const struct {
    double T, L, expected;
  } cases[] = {
      {0.1, 0.03, 0.005},       // all of it in the deceleration
      {2.0, 1.0, 0.875},        // deceleration and constant speed
      {2.25, 1.0, 0.96875},     // reaches into the acceleration from rest
      {10.0, 0.1, 0.1 - 0.003}  // the whole profile is longer than the feed
  };
  // The length is what the feed covers in its last T seconds. For T = 2.25 the deceleration gives
  // 0.125 and 1.5 s of constant speed 0.75; the last 0.25 s reaches back into the acceleration,
  // from 0.5 down to 0.25 m/s, and adds 0.09375. When T exceeds the whole move, the result stays
  // 0.003 short of the feed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.T);
    EXPECT_NEAR(print::YAnticipationLength(c.T, c.L, 0.5, 1, 1, 0), c.expected, 1e-12);
  }
  // No speed or acceleration: no time and no length rather than a division by
  // zero.
  EXPECT_EQ(print::ComputeMoveTime(m, 1.0, 0, 1, 1, 0), 0.0);
  EXPECT_EQ(print::YAnticipationLength(1.0, 1.0, 0.5, 0, 1, 0), 0.0);
}

TEST(JobPlanFiguresTest, CarriageFiguresPerModelAndWidthBand) {
  const struct {
    int model;
    double width;
    double top;
    int range;
  } cases[] = {
      {0, 3200, 1.4, 0},     {2, 3200, 1.8, 0},     {8, 3200, 2.2, 3850},  {10, 3200, 2.4, 6000},
      {12, 3200, 2.0, 5000}, {4, 3200, 1.9, 0},     {15, 3200, 1.9, 0},    {11, 1850, 2.2, 5500},
      {11, 1950, 2.4, 6000}, {11, 1800, 2.4, 6000}, {11, 1900, 2.2, 5500}, {11, 3300, 2.2, 5500},
      {11, 3301, 2.4, 6000},
  };
  // Model 11 depends on the width: 1800 is outside the slower band and 1900 inside it, while 3300
  // is the last width of a second slower band. The cases sit on these edges to catch a changed
  // comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.width);
    const auto f = print::CarriageFiguresFor(c.model, c.width);
    EXPECT_EQ(f.top_speed, c.top);
    EXPECT_EQ(f.max_speed_range, c.range);
  }
}

TEST_F(JobPlanTest, NewerModelBidirectional) {
  m.model = 10;
  const print::JobPlan plan = print::PlanJob(m, Job(1, 1, 4));
  ASSERT_TRUE(plan.accepted);
  EXPECT_EQ(m.parms["Motion.Carriage.MaxSpeedRange"], 6000);
  ASSERT_NE(m.Config(PlanDrive::Carriage, "MillimetersPerRound"), nullptr);
  // 2.4 m/s at 6000 rounds a minute, or 100 a second, is 24 mm a round.
  EXPECT_EQ(m.Config(PlanDrive::Carriage, "MillimetersPerRound")->at(0), 24.0);
  EXPECT_EQ(plan.print_speed, 3175);  // 1270 mm/s of 2.4 m/s at 6000
  EXPECT_EQ(plan.return_speed, 3175);
  // 1.27 m/s squared over twice 20 m/s2 is 0.04032 m, and 50 counts per mm make it 2016.
  EXPECT_EQ(plan.x_anticipation, 2016);  // the ramp: 40.3 mm at 20 m/s2
  EXPECT_NEAR(plan.y_anticipation, 8112,
              1);                        // 81.12 mm of a 2 m/s feed in the last 0.52 s
  EXPECT_EQ(plan.start_position, 1444);  // base 6000 - ramp 2016 - span 2540
  EXPECT_EQ(plan.end_position,
            58416);  // 6000 + carriage 25000 + width 25400 + 2016
  EXPECT_FALSE(plan.average_speed_set) << "model 10 has no production speed";
  EXPECT_EQ(plan.media_present, 1);
  EXPECT_EQ(m.feed_off, 1);
  EXPECT_EQ(m.axis_settings, 1);
  EXPECT_TRUE(m.HasLine("Anticipation: X=40.32 Y=81.1"));
}

TEST_F(JobPlanTest, OlderModelCalibratedAndTableSpeeds) {
  m.model = 3;
  m.parms["Motion.Carriage.CalibratedSpeed1Forward"] = 300;
  m.parms["Motion.Carriage.CalibratedSpeed1Reverse"] = 280;
  print::JobPlan plan = print::PlanJob(m, Job(1, 0, 4));
  EXPECT_EQ(plan.print_speed, 300);
  EXPECT_EQ(plan.return_speed, 280);
  // Legacy ramps: max of (300 + 400 + 10, 300 + 300) and the same for 280.
  EXPECT_EQ(plan.x_anticipation, 100 + 710);
  // 5 mm x 2 banks / 1 head per colour, under 90 % of the smallest feed.
  EXPECT_EQ(plan.y_anticipation, 1000);
  // The ends move out by the job's margin of 850 counts, not by the anticipation of 810.
  EXPECT_EQ(plan.start_position, 6000 - 850 - 2540);
  EXPECT_EQ(plan.end_position, 6000 + 25000 + 25400 + 850);
  EXPECT_EQ(m.parms.count("Motion.Carriage.MaxSpeedRange"), 0u);

  // Class 3 has no calibration: the table speed, capped at 511; unidirectional
  // returns at 50 %. Speed limit 80 %.
  m.parms["Settings.Carriage.SpeedLimit"] = 80;
  m.parms["Motion.Belt.Anticipation"] = 200;
  plan = print::PlanJob(m, Job(0, 3, 4));
  // The percentage is applied in whole numbers, so 408.8 becomes 408.
  EXPECT_EQ(plan.print_speed, 511 * 80 / 100);
  // Two divisions, each truncating: 511 gives 255 at 50 %, then 204 at 80 %. Merging or reordering
  // them can change the result.
  EXPECT_EQ(plan.return_speed, 511 * 50 / 100 * 80 / 100);
  EXPECT_EQ(plan.x_anticipation, 0) << "unidirectional";
  EXPECT_EQ(plan.y_anticipation, 0);
  // Bidirectional with a large belt anticipation: 90 % of the smallest feed.
  plan = print::PlanJob(m, Job(1, 1, 4));
  // 200 mm for 2 banks and 1 head per colour asks for 40000, well above 90 % of the 20000 feed, so
  // the ceiling applies.
  EXPECT_EQ(plan.y_anticipation, 18000);
}

TEST_F(JobPlanTest, ProductionSpeedOnModels11To13) {
  m.model = 11;
  m.parms["Motion.Carriage.PrintingWidth"] = 1850;
  print::JobPlan plan = print::PlanJob(m, Job(0, 2, 1));
  EXPECT_EQ(m.parms["Motion.Carriage.MaxSpeedRange"], 5500);
  EXPECT_EQ(plan.print_speed, 4233);
  // The return speed is 50 % of the 5500 range, independent of the print speed.
  EXPECT_EQ(plan.return_speed, 2750);
  // 4233 of 5500 at 2.2 m/s is about 1.693 m/s, whose ramp at 20 m/s2 is about 3584 counts; 6000 -
  // 3584 - 2540 = -124. A start below zero is kept here.
  EXPECT_EQ(plan.start_position, -124);
  EXPECT_EQ(plan.end_position, 59984);
  EXPECT_NEAR(plan.time_between_passes, 2.1 + 1.35, 1e-9);  // move + back
  ASSERT_TRUE(plan.average_speed_set);
  EXPECT_NEAR(plan.average_speed, 0.0301285, 1e-6);
  // The pressure roll must receive the same production speed that the plan returns.
  EXPECT_NEAR(m.Config(PlanDrive::PressureRoll, "ComputeReturnSpeed")->at(0), 0.0301285, 1e-6);
  EXPECT_TRUE(m.HasLine("----->MONODIRECTIONAL"));

  // Model 12: the media jerk by passes, one-pass unidirectional speed x 1.2.
  m = FakePlanMachine();
  m.model = 12;
  plan = print::PlanJob(m, Job(0, 1, 1));
  EXPECT_EQ(m.Config(PlanDrive::Media, "JerkLimitation")->at(0), 32);
  EXPECT_TRUE(m.HasLine("PrintJobControl::StartJob Passes=1 => Jerk=32 "));
  EXPECT_NEAR(plan.average_speed, 0.0385470, 1e-6);

  // A new machine is needed because Config returns the first match: the jerk of 32 from the
  // one-pass job would otherwise hide the 64 expected here.
  m = FakePlanMachine();
  m.model = 12;
  plan = print::PlanJob(m, Job(1, 1, 2));
  EXPECT_EQ(m.Config(PlanDrive::Media, "JerkLimitation")->at(0), 64);
  EXPECT_NEAR(plan.y_anticipation, 7113, 1);
  EXPECT_NEAR(plan.time_between_passes, 1.56, 1e-9);
  EXPECT_NEAR(plan.average_speed, 0.0367642, 1e-6);
  EXPECT_TRUE(m.HasLine("----->BIDIRECTIONAL"));
}

TEST_F(JobPlanTest, UvWindowsAndCarriageLamps) {
  m.model = 3;
  m.uv = true;
  m.parms["Motion.CarriageLamps.Installed"] = 1;  // ignored on a UV machine
  print::JobPlan plan = print::PlanJob(m, Job(1, 1, 4));
  // No calibrated speed is set on this machine, so class 1 falls back to its table speed.
  EXPECT_EQ(plan.print_speed, 331);
  EXPECT_EQ(plan.x_anticipation, 0);
  EXPECT_EQ(plan.y_anticipation, 0);
  EXPECT_EQ(plan.start_position, -8000);  // base - 230 mm - 50 mm
  EXPECT_EQ(plan.end_position, 72400);
  // The outer limits lie 250 counts, 5 mm, inside the start and end positions: -8000 + 250 and
  // 72400 - 250.
  EXPECT_EQ(m.windows, (std::vector<std::int32_t>{-7750, 21400, 43000, 72150}));
  EXPECT_EQ(m.uv_power, 80);
  EXPECT_EQ(m.ink_settings, 1);
  EXPECT_EQ(m.Config(PlanDrive::Carriage, "ForwardPositionRegister"), nullptr);

  m = FakePlanMachine();
  m.model = 10;
  m.parms["Motion.CarriageLamps.Installed"] = 1;
  m.parms["Motion.CarriageLamps.Size"] = 40.7;
  m.parms["Motion.CarriageLamps.Offset"] = 10.9;
  m.parms["Motion.CarriageLamps.HeadsBoundingBox"] = 300.5;
  plan = print::PlanJob(m, Job(1, 1, 4));
  EXPECT_EQ(plan.x_anticipation, 0);
  EXPECT_EQ(plan.start_position,
            960);  // margin: 50 mm of whole lamp size and offset
  // The heads' bounding box, cut to 300 mm, takes the place of the 500 mm carriage width: 6000 +
  // 15000 + 25400 + 2500 = 48900.
  EXPECT_EQ(plan.end_position, 48900);
  // The forward window opens 15500 counts after the start position and closes 250 before the end;
  // the reverse window mirrors it.
  EXPECT_EQ(*m.Config(PlanDrive::Carriage, "ForwardPositionRegister"),
            (std::vector<double>{1, 16460, 48650}));
  EXPECT_EQ(*m.Config(PlanDrive::Carriage, "ReversePositionRegister"),
            (std::vector<double>{1, 1210, 33400}));
}

TEST_F(JobPlanTest, OverrunsWithinAndBeyondTheCarriageLimits) {
  m.model = 10;
  m.parms["Settings.Carriage.XOverRunMMstart"] = 10;
  m.parms["Settings.Carriage.XOverRunMMend"] = 10;
  m.parms["Motion.Carriage.MinPulsesLimit"] = 0;
  m.parms["Motion.Carriage.MaxPulsesLimit"] = 100000;
  print::JobPlan plan = print::PlanJob(m, Job(1, 1, 4));
  EXPECT_TRUE(plan.accepted);
  // An overrun of 10 mm is 500 counts, added outwards at both ends.
  EXPECT_EQ(plan.start_position, 1444 - 500);
  EXPECT_EQ(plan.end_position, 58416 + 500);
  EXPECT_TRUE(m.errors.empty());

  m = FakePlanMachine();
  m.model = 10;
  m.parms["Settings.Carriage.XOverRunMMstart"] = 40;
  m.parms["Settings.Carriage.XOverRunMMend"] = 40;
  m.parms["Motion.Carriage.MinPulsesLimit"] = 0;
  m.parms["Motion.Carriage.MaxPulsesLimit"] = 60000;
  plan = print::PlanJob(m, Job(1, 1, 4));
  EXPECT_FALSE(plan.accepted);
  EXPECT_EQ(JobState.load(), kJobAborting);
  // Both ends are checked even when the first one fails, so one refused job reports two errors.
  EXPECT_EQ(m.errors, (std::vector<int>{260, 261}));
  EXPECT_EQ(plan.start_position, 1444) << "kept as before the overrun";
  EXPECT_EQ(plan.end_position, 58416);
  // The distance is cut to whole millimetres: 556 counts at 50 per mm is 11.12, logged as 11. At
  // the other end 416 counts is 8.32, logged as 8.
  EXPECT_TRUE(m.HasLine("x_start out of range -556 / 0 (11mm)"));
  EXPECT_TRUE(m.HasLine("x_end out of range 60416 / 60000 (8mm)"));
}

TEST_F(JobPlanTest, JobsThatCannotBePlaced) {
  print::PlanJobInput job = Job(1, 1, 4);
  job.job_speed = 0;
  print::JobPlan plan = print::PlanJob(m, job);
  EXPECT_FALSE(plan.accepted);
  EXPECT_EQ(JobState.load(), kJobAborting);
  EXPECT_EQ(m.feed_off, 0) << "refused before anything moves";
  // The refusal left JobState at aborting, so it is cleared before the next refusal is tried.
  JobState.store(kJobIdle);

  job = Job(1, 1, 4);
  job.x_resolution = 0;
  EXPECT_FALSE(print::PlanJob(m, job).accepted);
  JobState.store(kJobIdle);

  // Zero media speed on a model that works out the production speed: no figure,
  // a log line.
  m.model = 12;
  m.parms["Motion.Belt.MaxSpeed"] = 0;
  plan = print::PlanJob(m, Job(1, 1, 2));
  // A missing production speed is not a reason to refuse the job; callers must look at
  // average_speed_set before they use the figure.
  EXPECT_TRUE(plan.accepted);
  EXPECT_FALSE(plan.average_speed_set);
  EXPECT_TRUE(m.HasLine("Not possible to calculate Plx.printjob.average_speed "));

  FakePlanMachine off;
  off.no_ctrl = true;
  plan = print::PlanJob(off, Job(1, 1, 4));
  EXPECT_TRUE(plan.accepted);
  EXPECT_EQ(off.feed_off + off.axis_settings, 0);
  // With control switched off the job is still accepted, yet no drive setting may reach the
  // machine.
  EXPECT_TRUE(off.configs.empty());
}

}  // namespace

// The moving roll on simulated member boards, stepped cycle by cycle on the fake clock: the
// function blocks as board 1 receives them, the error table and texts, the return speed from the
// print path's job speed, supervision, the up/down machine, pendulum mode, follow mode's time-outs
// and its return-speed adaptation.

#include "machine/model12_record.h"
#include "machine/units/moving_roll.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/error_filters.h"
#include "machine/plotter.h"
#include "machine_sim/moving_roll_model.h"
#include "machine_sim/recording_factory.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "print/print_path.h"

namespace {

using machine_sim::SimBoard;
using machine_testing::Raised;

class MovingRollTest : public ::testing::Test {
 protected:
  MovingRollTest() { platform::SetClock(&clock_); }
  ~MovingRollTest() override {
    Plotter().ClearDevices();
    roll_.reset();
    manager_.DeleteAccessors();
    Plotter().YAxisDevice = nullptr;
    delete y_;
    CurrentJob().pressure_roll_down_request = 0;
    CurrentJob().return_to_start_request = 0;
    Plotter().Introduction.PressureRoll = 0;
    Plotter().Introduction.PressureRollLifted = 0;
    Plotter().Introduction.PrevIntroductionActiveMode = 0;
    Model12().MovingRollAutoKey = 0;
    Model12().MovingRollPendulumKey = 0;
    for (int c : {95, 96}) IoStore(*CTRL_ChannelByte(c), std::uint8_t{0});
    GetErrorRegistry().SetApplicationFilter(nullptr);
    platform::SetClock(nullptr);
  }

  void SetParm(const char* name, double value) {
    parms_.push_back(
        std::make_unique<QELparm>(name, -1e9, value, 1e9, static_cast<double*>(nullptr), 0, "%lf"));
  }

  // Board 1 on the simulator, a Y drive, then the unit.
  void Build(bool with_y = true) {
    QELparm::Load();
    vek::InstallVek(manager_);
    ASSERT_NE(manager_.Create("IO", "vantel_vek:1->can0:3", nullptr), nullptr);
    if (with_y) {
      y_ = new SimBoard({"LXM32M", "Y Axis", 112, "vantel_vek:1->can0:2", ""},
                        FieldBusManager::Instance());
      Plotter().YAxisDevice = y_;
      Plotter().YAxis = 0;
    }
    GetErrorRegistry().SetApplicationFilter(&errors_);
    roll_ = std::make_unique<MovingRoll>("MovingRoll", 20712, manager_);
    motor_ = factory_.Find("Roll Motor");
    control_ = factory_.Find("Roll Control");
    ASSERT_NE(motor_, nullptr);
    ASSERT_NE(control_, nullptr);
  }

  // One loop cycle of the members and the unit, then the clock moves on.
  void Cycle(int ms = 5) {
    for (SimBoard* b : {motor_, control_, factory_.Find("E+L Motor"), factory_.Find("E+L Control")}) {
      if (b == nullptr) continue;
      b->ReadInputs();
      b->CopyInputs();
    }
    roll_->Execute();
    for (SimBoard* b : {motor_, control_}) {
      b->CopyOutputs();
      b->WriteOutputs();
    }
    clock_.AdvanceMs(ms);
  }
  void Run(int ms) {
    for (int t = 0; t < ms; t += 5) Cycle();
  }
  void HealthyInputs() {
    control_->SetInput(0, 3, true);  // SSR ready
    control_->SetInput(0, 4, true);  // SSR thermal switch
  }
  std::string Text(const char* key) {
    char text[128] = {};
    roll_->GetText(key, std::span<char>(text, sizeof text - 1), 0);
    return text;
  }

  platform::FakeClock& clock_ = automation_test::TestClock();
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  machine_sim::RecordingFactory factory_;
  FieldBusManager manager_;
  machine_testing::RecordingFilter errors_;
  PlxAppCore app_;
  std::vector<std::unique_ptr<QELparm>> parms_;
  SimBoard* y_ = nullptr;
  SimBoard* motor_ = nullptr;
  SimBoard* control_ = nullptr;
  std::unique_ptr<MovingRoll> roll_;
};

// The blocks as the unit hands them to board 1: attached in order (their place in the board's
// list), their parameters and how many inputs and outputs are wired.
TEST_F(MovingRollTest, RollBlocksOnlyWithoutTheEdgeCentring) {
  SetParm("Options.EnableWidener", 1);
  Build();
  EXPECT_EQ(roll_->RollDelta().Id(), 1u);
  EXPECT_EQ(roll_->RollSelect().Id(), 2u);
  for (VEK_FB* b : {static_cast<VEK_FB*>(&roll_->ElDelta()), static_cast<VEK_FB*>(&roll_->ElPid()),
                    static_cast<VEK_FB*>(&roll_->ElSelect())})
    EXPECT_EQ(b->Board(), nullptr) << b->Name();
  EXPECT_EQ(factory_.Find("E+L Motor"), nullptr);
  EXPECT_EQ(factory_.Find("E+L Control"), nullptr);
}

TEST_F(MovingRollTest, BlocksForBoardOneWithTheirParameters) {
  SetParm("Options.EnableWidener", 2);
  Build();
  struct Block {
    VEK_FB* block;
    const char* name;
    std::uint32_t id, type;
    std::size_t inputs, outputs;
  };
  const Block blocks[] = {
      {&roll_->RollDelta(), "MovingRoll::delta", 1, 2, 1, 0},  // value1 from the Y drive
      {&roll_->RollSelect(), "MovingRoll::select", 2, 1, 1, 1},  // to the roll motor
      {&roll_->ElDelta(), "E+L::delta", 3, 2, 2, 0},  // Y drive and roll motor
      {&roll_->ElPid(), "E+L::pid", 4, 3, 2, 0},      // tension and feed-forward
      {&roll_->ElSelect(), "E+L::select", 5, 1, 2, 1},  // to the E+L motor
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.name);
    EXPECT_STREQ(b.block->Name(), b.name);
    EXPECT_NE(b.block->Board(), nullptr);
    EXPECT_EQ(b.block->Id(), b.id);
    EXPECT_EQ(b.block->Type(), b.type);
    EXPECT_EQ(b.block->InputConnections().size(), b.inputs);
    EXPECT_EQ(b.block->OutputConnections().size(), b.outputs);
  }
  // Kspeed 0.35 and AccDecReduction 0.8 as ten-thousandths and hundredths; min_clamp 0.
  VEK_FB_DELTA& delta = roll_->RollDelta();
  EXPECT_EQ(delta.Parameter(0), 3500u);
  EXPECT_EQ(delta.Parameter(1), 10000u);
  EXPECT_EQ(delta.Parameter(4), 80u);
  EXPECT_EQ(delta.Parameter(5), 100u);
  EXPECT_EQ(delta.InputWord(2) & 0xFFFFFFFF, 0u);
  EXPECT_EQ(roll_->ElDelta().Parameter(2), 137468u);
  EXPECT_EQ(roll_->ElDelta().Parameter(5), 225671u);
  VEK_FB_PID& pid = roll_->ElPid();
  EXPECT_EQ(pid.Parameter(9), 10u);
  EXPECT_EQ(std::bit_cast<float>(pid.Parameter(1)), -5.0f);
  EXPECT_EQ(std::bit_cast<float>(pid.Parameter(2)), 5.0f);
  EXPECT_EQ(pid.Parameter(6), 25u);
  EXPECT_EQ(pid.Parameter(7), 25u);
  // set_point 100 x 1500 / 100, kp -0.01.
  EXPECT_EQ(pid.InputWord(1) & 0xFFFFFFFF, std::bit_cast<std::uint32_t>(1500.0f));
  EXPECT_EQ(pid.InputWord(2) & 0xFFFFFFFF, std::bit_cast<std::uint32_t>(-0.01f));
  // value[2] -350, value[3] 350, value[5] = trunc(600 x 13.74687 / 22.567...) = 365.
  VEK_FB_SELECTOR& sel = roll_->ElSelect();
  EXPECT_EQ(static_cast<std::int32_t>(sel.InputWord(2) & 0xFFFFFFFF), -350);
  EXPECT_EQ(static_cast<std::int32_t>(sel.InputWord(2) >> 32), 350);
  EXPECT_EQ(static_cast<std::int32_t>(sel.InputWord(3) >> 32), 365);
  EXPECT_NE(factory_.Find("E+L Motor"), nullptr);
  EXPECT_NE(factory_.Find("E+L Control"), nullptr);
}

TEST_F(MovingRollTest, WithoutYDriveTheBlocksStayUnconnected) {
  SetParm("Options.EnableWidener", 2);
  Build(false);
  EXPECT_NE(roll_->RollDelta().Board(), nullptr);
  EXPECT_NE(roll_->RollSelect().Board(), nullptr);
  EXPECT_TRUE(roll_->RollDelta().InputConnections().empty());
  EXPECT_TRUE(roll_->RollSelect().InputConnections().empty());
  EXPECT_EQ(roll_->ElDelta().Board(), nullptr);
  EXPECT_EQ(roll_->ElPid().Board(), nullptr);
  EXPECT_EQ(roll_->ElSelect().Board(), nullptr);
}

TEST_F(MovingRollTest, SupervisionRaisesTheTableAndReadyFollows) {
  Build();
  motor_->Axis(0)->ready = 1;
  HealthyInputs();
  Run(100);
  EXPECT_EQ(roll_->Axis(0)->ready.Load(), 1);
  EXPECT_EQ(Text("ErrorMessage"), "");

  // SSR not ready for 2 s: raised; with the thermal switch closed the code clears at once.
  control_->SetInput(0, 3, false);
  Run(1900);
  EXPECT_TRUE(errors_.Take().empty());
  Run(200);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{500, 1, 0}}));
  control_->SetInput(0, 3, true);

  // The thermal switch open for 1.5 s: the code stays, Ready drops, the text is the table's.
  control_->SetInput(0, 4, false);
  Run(1600);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{500, 2, 0}}));
  EXPECT_EQ(roll_->ErrorCode(), 2);
  EXPECT_EQ(roll_->Axis(0)->ready.Load(), 0);
  EXPECT_EQ(Text("ErrorMessage"), "Thermal switch off");
  EXPECT_EQ(Text("WarningMessage"), "") << "warnings never set; the ready motor has none";
  control_->SetInput(0, 4, true);
  Run(10);
  EXPECT_EQ(roll_->ErrorCode(), 0);
  EXPECT_EQ(roll_->Axis(0)->ready.Load(), 1);
  // A motor that is not Ready answers with its own text behind its name.
  motor_->Axis(0)->ready = 0;
  EXPECT_EQ(Text("ErrorMessage"), "Roll Motor: ");
}

// The machine's roll-position word is bound to the unit's axis, as the builder binds it: the
// loop's input copy at the start of the next cycle keeps the motor's position there, as the
// cycle's own copy left it (readers on other threads see it between the two).
TEST_F(MovingRollTest, RollPositionWordKeepsTheMotorsPosition) {
  Build();
  std::int32_t& word = *CTRL_ChannelWord(88);
  roll_->BindAxisValue(0, &word);
  for (const std::int32_t position : {125000, -150, 0}) {
    motor_->Axis(0)->actual_value = position;
    Cycle();
    EXPECT_EQ(IoLoad(word), position);
    roll_->CopyInputs();
    EXPECT_EQ(IoLoad(word), position);
    EXPECT_EQ(roll_->Axis(0)->actual_value.Load(), position);
  }
}

TEST_F(MovingRollTest, HeaterFaultSwitchesItOff) {
  SetParm("Status.PressureRollTemperatureSetpoint", 40);
  Build();
  HealthyInputs();
  control_->SetAnalogInput(0, 1, 702);  // 70.2 degrees
  Run(1100);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{500, 12, 0}}));
  std::vector<std::string> sent;
  for (const auto& call : control_->Configs())
    if (call.key == "SetPoint" || call.key == "Run") sent.push_back(call.key + std::to_string(call.a));
  EXPECT_EQ(sent, (std::vector<std::string>{"SetPoint0", "Run0"}));
  roll_->RefreshSettings();
  EXPECT_EQ(QELparm::FindExisting("Status.PressureRollTemperatureSetpoint")->Value(), 0.0);
}

TEST_F(MovingRollTest, ReturnSpeedFromTheJobSpeed) {
  Build();
  struct Case {
    const char* speed;
    double rpm;  // expected return speed afterwards
    int mh;
  };
  const double kBefore = 600.0;
  const Case cases[] = {
      {"0.1", 0.1 * 60000 / 13.74687, 360},
      {"0", 0.1 * 60000 / 13.74687, 0},     // kept, m/h still stored
      {"-2", 0.1 * 60000 / 13.74687, -7200},
      // A huge speed: the m/h value saturates rather than overflows an int.
      {"1e12", 1e12 * 60000 / 13.74687, std::numeric_limits<int>::max()},
      {"-1e12", 1e12 * 60000 / 13.74687, std::numeric_limits<int>::min()},
      {"fast", 1e12 * 60000 / 13.74687, std::numeric_limits<int>::min()},  // refused
      {"nan", 1e12 * 60000 / 13.74687, std::numeric_limits<int>::min()},   // refused
  };
  EXPECT_EQ(roll_->ReturnRpm(), kBefore);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(roll_->SetConfig("ComputeReturnSpeed", c.speed, {}, {}), 0);
    EXPECT_DOUBLE_EQ(roll_->ReturnRpm(), c.rpm);
    EXPECT_EQ(roll_->ProductionSpeedMh(), c.mh);
  }
  // The huge return speed still reaches the selector as a bounded int.
  roll_->MovingRoll_SetSelect(1);
}

TEST_F(MovingRollTest, DownTimeOutOnlyWithThePrintPathsRequest) {
  Build();
  HealthyInputs();
  auto& in = Plotter().Introduction;
  in.PressureRoll = 1;
  Run(10000);  // an operator's request waits for the sensor for ever
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kWaitDown);
  EXPECT_EQ(roll_->RollDownOutput(), 1);
  EXPECT_TRUE(control_->Output(0, 1)) << "\"Roll down\"";
  EXPECT_EQ(Model12().PressureRollLamp, 3) << "the request equals the output";
  EXPECT_TRUE(errors_.Take().empty());

  CurrentJob().pressure_roll_down_request = 1;
  Run(2900);
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kWaitDown);
  Run(200);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{500, 3, 0}}));
  EXPECT_EQ(CurrentJob().pressure_roll_down_request.load(), 0);
  // The operator's request stands: the roll is sent down again and waits without time-out.
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kWaitDown);
  Run(5000);
  EXPECT_TRUE(errors_.Take().empty());
}

TEST_F(MovingRollTest, DownThenLiftedByTheIdleTimeOutThenUpTimeOut) {
  SetParm("Settings.Belt.PressureRollTimeout", 2);
  Build();
  HealthyInputs();
  auto& in = Plotter().Introduction;
  in.PressureRoll = 1;
  Cycle();
  control_->SetInput(0, 2, true);  // the down sensor
  Run(600);
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kDown);
  EXPECT_EQ(Model12().PressureRollLamp, 3);
  EXPECT_TRUE(errors_.Take().empty());
  // Two idle seconds lift it; the up sensor never comes: 500.4 after 4 s.
  control_->SetInput(0, 2, false);
  Run(2100);
  EXPECT_EQ(in.PressureRollLifted, 1);
  EXPECT_EQ(roll_->RollDownOutput(), 0);
  Run(4100);
  const auto raised = errors_.Take();
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.front(), (Raised{500, 4, 0}));
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kIdle);
  // Lifted by the time-out: the request alone does not lower it again, the print path's does.
  Run(100);
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kIdle);
  CurrentJob().pressure_roll_down_request = 1;
  Cycle();
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kMoveDown);
}

TEST_F(MovingRollTest, DownSensorLostDuringTheDelay) {
  Build();
  HealthyInputs();
  Plotter().Introduction.PressureRoll = 1;
  Cycle();
  control_->SetInput(0, 2, true);
  Cycle();
  Cycle();
  control_->SetInput(0, 2, false);
  Run(600);
  const auto raised = errors_.Take();
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.front(), (Raised{500, 9, 0}));
}

TEST_F(MovingRollTest, FollowModeAdaptsTheReturnSpeedPassByPass) {
  Build();
  HealthyInputs();
  app_.SetMachineState(3);
  auto& in = Plotter().Introduction;
  QELaxis& motor = *motor_->Axis(0);
  QELaxis& y = *y_->Axis(0);
  motor.ref_done = 1;
  Model12().MovingRollAutoKey = 1;
  in.PressureRoll = 1;
  control_->SetInput(0, 2, true);
  Run(1000);  // down, the delay, the mode's start delay
  EXPECT_EQ(in.PrevIntroductionActiveMode, 2);
  EXPECT_EQ(Model12().MovingRollModeLamp, 3);
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmBegin) << "CompSpeed below 11 while Y stands";
  y_->Jog(0, 1, 1, 100, QELdrv::kKeep, QELdrv::kKeep);
  y.actual_velocity = 3000;  // 0.8 x 3000 x 0.35 - 600 = 240
  Cycle();
  EXPECT_EQ(in.CompSpeed, 240);
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFollow);

  // A media move that starts d counts from where the last one started corrects the return speed
  // once by trunc(sign(d) x |d / 10000|^0.6 x 60), within -80..80.
  struct Pass {
    int d, correction;
  };
  const Pass passes[] = {{200000, 80}, {10000, 60}, {-10000, -60}, {1000, 15}, {-50000, -80}};
  int position = 0;
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.d);
    y.actual_velocity = 0;  // between moves: the latch re-arms
    Cycle();
    position += p.d;
    motor.actual_value = position;
    Cycle();
    const double before = roll_->ReturnRpm();
    y.actual_velocity = 3000;
    Cycle();
    Cycle();  // once per move
    EXPECT_EQ(roll_->ReturnRpm() - before, p.correction);
  }
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFollow);
  // Past MaxRange the roll returns at -600 and the mode goes to its limit states.
  motor.actual_value = 600000;
  Cycle();
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmLimitReachedMax);
  // Back below the start (-101): the roll stops at the return's deceleration; once it no longer
  // turns backwards faster than 14 rpm the limits are left, and above -100 it follows again.
  motor.actual_value = -150;
  motor.actual_velocity = -300;
  Cycle();
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmLimitReachedMin);
  EXPECT_EQ(motor.jog_dec.Load(), static_cast<int>(roll_->ReturnRpm() * 9000 / 1200));
  Run(100);
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmLimitReachedMin) << "still turning back";
  motor.actual_velocity = -14;
  Cycle();
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmExitingLimits);
  EXPECT_EQ(motor.jog_acc.Load(), 48000);
  EXPECT_EQ(motor.jog_dec.Load(), 48000);
  Run(100);
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmExitingLimits) << "still below -100";
  motor.actual_value = 2000;
  Cycle();
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFollow);
  EXPECT_TRUE(errors_.Take().empty());
}
// In follow mode the return speed rises near the top of the range while the belt moves, by
// clamp(trunc(ReturnSpeedInc x (P - (MaxRange - StopMargin)) / StopMargin), 1, ReturnSpeedInc),
// and falls near the bottom by clamp(trunc(ReturnSpeedDec x |P - (MinRange + StartMargin)| /
// StartMargin), 0, ReturnSpeedDec), each once per approach; never above 3000 rpm.
TEST_F(MovingRollTest, ReturnSpeedNearTheTopAndTheBottomOncePerApproach) {
  SetParm("Motion.PressureRoll.MinRange", 10000);
  SetParm("Motion.PressureRoll.MaxRange", 200000);
  SetParm("Motion.PressureRoll.StartMargin", 20000);
  SetParm("Motion.PressureRoll.StopMargin", 30000);
  SetParm("Motion.PressureRoll.ReturnSpeedInc", 15);
  SetParm("Motion.PressureRoll.ReturnSpeedDec", 15);
  SetParm("Motion.PressureRoll.SlowSpeed", 40);
  Build();
  HealthyInputs();
  app_.SetMachineState(3);
  QELaxis& motor = *motor_->Axis(0);
  QELaxis& y = *y_->Axis(0);
  motor.ref_done = 1;
  motor.actual_value = 100000;
  Model12().MovingRollAutoKey = 1;
  Plotter().Introduction.PressureRoll = 1;
  control_->SetInput(0, 2, true);
  Run(1000);
  y_->Jog(0, 1, 1, 100, QELdrv::kKeep, QELdrv::kKeep);
  y.actual_velocity = 3000;
  Cycle();
  Cycle();
  ASSERT_EQ(roll_->ModeState(), MovingRoll::kFollow);
  ASSERT_EQ(roll_->ReturnRpm(), 600.0) << "no media move between the start and here";

  // The belt jogs; its speed sets CompSpeed = 0.8 x speed x 0.35 - return speed.
  const auto comp_speed = [&](int wanted) {
    y.actual_velocity = static_cast<int>(std::lround((roll_->ReturnRpm() + wanted) / 0.28));
  };
  struct Step {
    const char* what;
    int position;
    // CompSpeed wanted: below 1 (after the step's own change) makes no media-move correction.
    int comp;
    double change;
  };
  const Step steps[] = {
      {"top: half into the stop margin", 185000, -600, 7},
      {"still there: once per approach", 199000, -600, 0},
      {"left the top", 150000, -600, 0},
      {"back at the far end of the margin", 199999, -600, 14},
      {"left again", 150000, -600, 0},
      {"just inside: at least 1", 170001, -600, 1},
      {"bottom: half into the start margin", 20000, -25, -7},
      {"still there", 10000, -25, 0},
      {"left the bottom", 50000, -25, 0},
      {"just inside: 0, no lower bound of 1", 29999, -25, 0},
      {"left", 50000, -25, 0},
      {"CompSpeed at -30 or below: none", 10000, -40, 0},
      {"left", 50000, -25, 0},
      {"at MinRange: the whole decrement", 10000, -25, -15},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    comp_speed(st.comp);
    motor.actual_value = st.position;
    const double before = roll_->ReturnRpm();
    Cycle();
    Cycle();
    EXPECT_EQ(roll_->ReturnRpm() - before, st.change);
    EXPECT_EQ(roll_->ModeState(), MovingRoll::kFollow);
  }
  // A return speed within 15 of 3000 rises no more.
  EXPECT_EQ(roll_->SetConfig("ComputeReturnSpeed", "0.685", {}, {}), 0);
  const double high = roll_->ReturnRpm();
  ASSERT_GT(high + 15, 3000.0);
  comp_speed(-600);
  motor.actual_value = 150000;
  Cycle();
  motor.actual_value = 199999;
  Cycle();
  EXPECT_EQ(roll_->ReturnRpm(), high);
}

// Pendulum mode swings the roll between MaxRange - 50 and MinRange + 50 at PendulumSpeed x 20
// rpm, turning back past the stop and start margins, and stops the motor once the key is let go.
TEST_F(MovingRollTest, PendulumSwingsWithinItsMarginsUntilLeft) {
  SetParm("Motion.PressureRoll.MinRange", 10000);
  SetParm("Motion.PressureRoll.MaxRange", 200000);
  SetParm("Motion.PressureRoll.StartMargin", 20000);
  SetParm("Motion.PressureRoll.StopMargin", 30000);
  SetParm("Motion.PressureRoll.PendulumSpeed", 45);
  Build();
  HealthyInputs();
  QELaxis& motor = *motor_->Axis(0);
  motor.actual_value = 100000;
  Model12().MovingRollPendulumKey = 1;
  Plotter().Introduction.PressureRoll = 1;
  control_->SetInput(0, 2, true);
  Run(1000);  // down, the delay, the mode's start delay
  ASSERT_EQ(roll_->ModeState(), MovingRoll::kPendulum);
  EXPECT_EQ(Plotter().Introduction.PrevIntroductionActiveMode, 1);
  const auto target = [&] { return motor.move_target.Load(); };
  EXPECT_EQ(motor.move_type.Load(), 0) << "absolute";
  EXPECT_EQ(target(), 199950);
  EXPECT_EQ(motor.move_speed.Load(), 900);
  EXPECT_EQ(motor.move_acc.Load(), 6000);
  EXPECT_EQ(motor.move_dec.Load(), 6000);
  // The motor still runs its move (nothing ends it here): the turns come from the position.
  const struct {
    int position, target;
  } swings[] = {{170000, 199950},  // at the stop margin: not yet past it
                {170001, 10050},   {30000, 10050}, {29999, 199950}, {170001, 10050}};
  for (const auto& w : swings) {
    SCOPED_TRACE(w.position);
    motor.actual_value = w.position;
    Cycle();
    EXPECT_EQ(target(), w.target);
    EXPECT_EQ(roll_->ModeState(), MovingRoll::kPendulum);
  }
  // The key let go: the mode leaves, the motor gets its stop, the unit stands.
  Model12().MovingRollPendulumKey = 0;
  Cycle();
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kExitPendulum);
  Cycle();
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kStopped);
  EXPECT_NE(motor.abort_kind.Load(), 0) << "the move stopped";
  EXPECT_EQ(Plotter().Introduction.PrevIntroductionActiveMode, 0);
  EXPECT_TRUE(errors_.Take().empty());
}

// Both mode keys held select mode 3: it becomes active with the roll down and its lamp shows it,
// but it starts neither pendulum nor follow mode.
TEST_F(MovingRollTest, BothModeKeysStartNoMode) {
  Build();
  HealthyInputs();
  Model12().MovingRollPendulumKey = 1;
  Model12().MovingRollAutoKey = 1;
  Plotter().Introduction.PressureRoll = 1;
  control_->SetInput(0, 2, true);
  Run(1500);
  EXPECT_EQ(Plotter().Introduction.PrevIntroductionActiveMode, 3);
  EXPECT_EQ(Model12().MovingRollModeLamp, 3);
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kStopped);
  EXPECT_FALSE(motor_->IsMoving(0));
  EXPECT_TRUE(errors_.Take().empty());
}

// Follow mode asked to return to its start first: a roll that never gets back within 30 s raises
// 500.7 and soft-stops; a motor that then still turns after 5 s raises 500.8 and the mode stops.
TEST_F(MovingRollTest, FollowModeTimeOutsRaiseSevenThenEight) {
  Build();
  HealthyInputs();
  app_.SetMachineState(3);
  QELaxis& motor = *motor_->Axis(0);
  motor.ref_done = 1;
  motor.actual_value = 50000;  // beyond 122 mm
  motor.move_speed = 600;
  CurrentJob().return_to_start_request = 1;
  Model12().MovingRollAutoKey = 1;
  Plotter().Introduction.PressureRoll = 1;
  control_->SetInput(0, 2, true);
  Run(1000);
  ASSERT_EQ(roll_->ModeState(), MovingRoll::kFmMoveToStart);
  EXPECT_EQ(Plotter().Introduction.CompSpeed, -600) << "back at the move speed";
  motor.actual_velocity = -300;
  for (int t = 0; t < 28000; t += 100) Cycle(100);
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmMoveToStart);
  EXPECT_TRUE(errors_.Take().empty());
  for (int t = 0; t < 2500; t += 100) Cycle(100);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{500, 7, 0}}));
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmSoftStop);
  EXPECT_EQ(CurrentJob().return_to_start_request.load(), 0);
  EXPECT_EQ(Plotter().Introduction.CompSpeed, 0);
  EXPECT_EQ(motor.jog_acc.Load(), 3000);
  EXPECT_EQ(motor.jog_dec.Load(), static_cast<int>(roll_->ReturnRpm() * 9000 / 1200));
  // Still turning backwards: 500.8 after 5 s.
  for (int t = 0; t < 4000; t += 100) Cycle(100);
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kFmSoftStop);
  EXPECT_TRUE(errors_.Take().empty());
  for (int t = 0; t < 1000; t += 100) Cycle(100);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{500, 8, 0}}));
  EXPECT_NE(roll_->ModeState(), MovingRoll::kFmSoftStop);

  // Asked to return again, a halt during the move to the start stops the mode at once and drops
  // the request.
  motor.actual_velocity = 0;
  CurrentJob().return_to_start_request = 1;
  Run(400);
  ASSERT_EQ(roll_->ModeState(), MovingRoll::kFmMoveToStart);
  IoStore(Plotter().Introduction.Halt, std::uint8_t{1});
  Cycle();
  IoStore(Plotter().Introduction.Halt, std::uint8_t{0});
  EXPECT_EQ(roll_->ModeState(), MovingRoll::kStopped);
  EXPECT_EQ(CurrentJob().return_to_start_request.load(), 0);
  EXPECT_TRUE(errors_.Take().empty());
}

// The unit on the moving-roll model: the lift's sensors, the relay and the thermal switch come
// from the model, "Roll down" goes to it.
TEST_F(MovingRollTest, OnTheModelDownAndItsFaults) {
  Build();
  motor_->Axis(0)->ready = 1;
  machine_sim::MovingRollModel model({.lift_s = 0.8});
  using Input = machine_sim::MovingRollModel::Input;
  auto run = [&](int ms) {
    for (int t = 0; t < ms; t += 5) {
      model.Step(0.005, control_->Output(0, 1), false, 0, 0);
      control_->SetInput(0, 1, model.Read(Input::kRollUp));
      control_->SetInput(0, 2, model.Read(Input::kRollDown));
      control_->SetInput(0, 3, model.Read(Input::kSsrReady));
      control_->SetInput(0, 4, model.Read(Input::kSsrThermal));
      Cycle();
    }
  };
  auto& in = Plotter().Introduction;
  in.PressureRoll = 1;
  CurrentJob().pressure_roll_down_request = 1;
  run(1500);
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kDown);
  EXPECT_EQ(CurrentJob().pressure_roll_down_request.load(), 0) << "cleared for the print path";
  EXPECT_TRUE(errors_.Take().empty());
  in.PressureRoll = 0;
  run(1000);
  EXPECT_EQ(roll_->UpDownState(), MovingRoll::kIdle);
  EXPECT_TRUE(model.Read(Input::kRollUp));
  EXPECT_TRUE(errors_.Take().empty());

  // A down sensor that never switches: the print path's request times out after 3 s.
  model.Stick(Input::kRollDown, false);
  in.PressureRoll = 1;
  CurrentJob().pressure_roll_down_request = 1;
  run(3100);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{500, 3, 0}}));
  in.PressureRoll = 0;
  run(1000);
  errors_.Take();

  // The heater's thermal switch opens: 500.2 after 1.5 s, Ready drops until it closes.
  model.Stick(Input::kSsrThermal, false);
  run(1600);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{500, 2, 0}}));
  EXPECT_EQ(roll_->Axis(0)->ready.Load(), 0);
  model.Stick(Input::kSsrThermal, std::nullopt);
  run(10);
  EXPECT_EQ(roll_->Axis(0)->ready.Load(), 1);
}

}  // namespace

// The belt washer of models 12 and 13 over its simulated I/O module and brush motor, with the
// washer model behind them, stepped one cycle at a time on the test's clock.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fieldbus/fieldbus_manager.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/model10_machine.h"
#include "machine/units/washer_unit.h"
#include "machine_sim/washer_model.h"

namespace {

using model10_testing::ErrorCodes;
using Codes = std::vector<std::vector<int>>;
constexpr int K = QELdrv::kKeep;

class WasherTest : public ::testing::Test {
 protected:
  WasherTest() {
    ModelId = 12;
    Plotter().UseUsbCan = 0;
    CurrentJob().paused = 0;
    IoStore(*CTRL_ChannelByte(1), std::uint8_t{0});
    const std::map<std::string, double> named = {
        {"Settings.Washer.WaterFlow", 50},
        {"Settings.Washer.BrushSpeed", 50},
        {"Options.WasherMovingBlade", 0},
        {"Status.Washer", 0},
    };
    for (const auto& [name, value] : named) Define(name.c_str(), value, 0);
    for (int id : {1416, 1417, 1420}) Define("", 0, id);
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&errors_);
    PLOTTER& m = Plotter();
    m.YAxisDevice = CTRL_CreateDevice({"LXM32M", "Yaxis", 12, "vantel_vek:1->can0:12", ""});
    m.YAxis = 0;
    washer_ = new WasherUnit("Washer", 10607);
    m.WasherDevice = m.AddDevice(washer_);
    control_ = factory_.Find("Washer Control");
    motor_ = factory_.Find("Washer Motor");
    control_->Axis(0)->ready = 1;
    motor_->Axis(0)->ready = 1;
  }
  ~WasherTest() override {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    GetErrorRegistry().RemoveFilter(&errors_);
    CurrentJob().paused = 0;
    UnitCommands().WasherUp = 0;
    ModelId = 0;
  }
  void Define(const char* name, double value, int id) {
    parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                               static_cast<double*>(nullptr), id, "%.0lf"));
  }
  void Set(const char* name, double value) {
    QELparm::Find(name)->Set(value, false);
    CTRL_RefreshWasherSettings();
  }

  // One cycle: the model follows the outputs, the boards copy, the washer runs, step_ms.
  void Cycle(int n = 1, int step_ms = 1) {
    for (int i = 0; i < n; ++i) {
      const WasherBytes& io = WasherIo();
      model_.Step(step_ms, {IoLoad(io.move_up) != 0, IoLoad(io.blade_up_out) != 0,
                      IoLoad(io.blade_rot) != 0, IoLoad(io.blade_unlock) != 0});
      const machine_sim::WasherSensors s = model_.Sensors();
      control_->SetInput(0, 5, s.washer_up);
      control_->SetInput(0, 1, s.blade_up);
      control_->SetInput(0, 6, s.blade_rot_up);
      control_->SetInput(0, 2, s.blade_rot_down);
      control_->SetInput(0, 8, s.in_position);
      motor_->SetInput(0, 1, s.thermal_front);
      motor_->SetInput(0, 2, s.thermal_rear);
      for (machine_sim::SimBoard* b : {control_, motor_}) {
        b->ReadInputs();
        b->CopyInputs();
      }
      washer_->Execute();
      for (machine_sim::SimBoard* b : {control_, motor_}) {
        b->Execute();
        b->CopyOutputs();
        b->WriteOutputs();
      }
      if (auto* y = factory_.Find("Yaxis")) y->Execute();
      clock_.AdvanceMs(step_ms);
    }
  }
  template <class Cond>
  bool CycleUntil(Cond cond, int limit_ms) {
    for (int i = 0; i < limit_ms; ++i) {
      if (cond()) return true;
      Cycle();
    }
    return cond();
  }
  bool Done(int axis) { return washer_->Axis(axis)->done.IsSet(); }
  bool Brushes() { return motor_->IsJogging(0); }
  // Raises the washer and waits until it is up and washing.
  void RaiseWasher() {
    ASSERT_TRUE(washer_->Move(0, 0, 1, K, K, K, K));
    ASSERT_TRUE(CycleUntil([&] { return Done(0); }, 12000));
    ASSERT_EQ(UnitCommands().WasherUp, 1);
  }

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock use_clock_{clock_};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  ErrorCodes errors_;
  machine_sim::RecordingFactory factory_;
  machine_sim::WasherModel model_;
  WasherUnit* washer_ = nullptr;
  machine_sim::SimBoard* control_ = nullptr;
  machine_sim::SimBoard* motor_ = nullptr;
};

TEST_F(WasherTest, BuildsItsModuleAndMotor) {
  std::vector<std::string> devices;
  for (const auto& d : factory_.Created())
    devices.push_back(d.model + " " + d.name + " " + std::to_string(d.unit_id) + " " + d.address);
  EXPECT_EQ(devices, (std::vector<std::string>{"LXM32M Yaxis 12 vantel_vek:1->can0:12",
                                               "IMPACT67 Washer Control 107 vantel_vek:1->can0:7",
                                               "M200 Washer Motor 106 vantel_vek:1->can0:6"}));
  EXPECT_EQ(factory_.Callbacks(), std::vector<std::string>{"CTRL_WasherTimeoutTask"});
  const WasherBytes& io = WasherIo();
  const struct {
    machine_sim::Binding::Kind kind;
    int point;
    const void* variable;
  } points[] = {
      {machine_sim::Binding::kDigitalOut, 1, &io.move_up},
      {machine_sim::Binding::kDigitalOut, 2, &io.blade_up_out},
      {machine_sim::Binding::kDigitalOut, 5, &io.blade_rot},
      {machine_sim::Binding::kDigitalOut, 6, &io.blade_unlock},
      {machine_sim::Binding::kDigitalOut, 4, &io.antifoam},
      {machine_sim::Binding::kDigitalIn, 5, &io.washer_up},
      {machine_sim::Binding::kDigitalIn, 1, &io.blade_up_in},
      {machine_sim::Binding::kDigitalIn, 6, &io.blade_rot_up},
      {machine_sim::Binding::kDigitalIn, 2, &io.blade_rot_down},
      {machine_sim::Binding::kDigitalIn, 8, &io.in_position},
      {machine_sim::Binding::kDigitalIn, 3, &io.belt_speed_less},
      {machine_sim::Binding::kDigitalIn, 7, &io.belt_speed_more},
      {machine_sim::Binding::kDigitalIn, 4, &io.belt_move},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.point);
    const auto* b = control_->FindBinding(p.kind, 0, p.point);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->variable, p.variable);
  }
  ASSERT_NE(control_->FindBinding(machine_sim::Binding::kDigitalOut, 0, 3), nullptr);
  ASSERT_NE(control_->FindBinding(machine_sim::Binding::kDigitalOut, 0, 7), nullptr);
  ASSERT_NE(motor_->FindBinding(machine_sim::Binding::kDigitalIn, 0, 1), nullptr);
  ASSERT_NE(motor_->FindBinding(machine_sim::Binding::kDigitalIn, 0, 2), nullptr);
  ASSERT_EQ(motor_->Configs().size(), 1u);
  EXPECT_EQ(motor_->Configs()[0].text, "DeviceConfigs/REZO8-Ws-06.ccr");
  const struct {
    int axis, sub;
    const char* text;
  } errors[] = {
      {3, 5, "$u|<Blade motion error>|<Turn down timeout>"},
      {3, 6, "$u|<Blade  motion error>|<Turn up timeout>"},
      {1, 1, "$u|<Drawer out of position>"},
      {2, 2, "$u|<Rear brush>|<Thermal switch off>"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.text);
    washer_->RaiseAxisError(e.axis, 500, e.sub, 0, 0);
  }
  EXPECT_EQ(errors_.Take(), (Codes{{500, 5, 0}, {500, 6, 0}, {500, 1, 0}, {500, 2, 0}}));
  // The program's factory builds the unit under its model name.
  DeviceFactory* recording = CTRL_SetDeviceFactory(nullptr);
  QELdrv* made = ProgramDeviceFactory().Create({"WasherUnit", "Washer", 10607, "", ""});
  CTRL_SetDeviceFactory(recording);
  EXPECT_NE(dynamic_cast<WasherUnit*>(made), nullptr);
  Plotter().ClearDevices();  // the program's own module and motor were listed
  delete made;
}

TEST_F(WasherTest, RaiseWashesAndLowerStops) {
  Cycle();
  ASSERT_TRUE(washer_->Move(0, 0, 1, K, K, K, K));
  Cycle();
  EXPECT_EQ(WasherIo().move_up, 1);
  // A move during the raise is refused.
  EXPECT_FALSE(washer_->Move(0, 0, 0, K, K, K, K));
  ASSERT_TRUE(CycleUntil([&] { return Done(0); }, 2100));
  EXPECT_TRUE(Done(1));
  EXPECT_TRUE(Brushes());
  EXPECT_EQ(motor_->Axis(0)->jog_speed, 50 * 2815 / 100);
  EXPECT_TRUE(washer_->Washing());
  Cycle(2);
  EXPECT_TRUE(washer_->Water1());  // flow 50: valve 1 all the time
  EXPECT_FALSE(washer_->Water2());
  // Lower: brushes and water stop at once, the frame stays up 3 s, then comes down.
  ASSERT_TRUE(washer_->Move(0, 0, 0, K, K, K, K));
  Cycle(3);
  EXPECT_FALSE(Brushes());
  EXPECT_FALSE(washer_->Water1());
  EXPECT_EQ(WasherIo().move_up, 1);
  Cycle(2990);
  EXPECT_EQ(WasherIo().move_up, 1);
  EXPECT_FALSE(Done(0));
  // Lowered once the up sensor clears.
  ASSERT_TRUE(CycleUntil([&] { return Done(0); }, 20));
  EXPECT_EQ(WasherIo().move_up, 0);
  EXPECT_EQ(UnitCommands().WasherUp, 0);
  EXPECT_EQ(errors_.Take(), Codes{});
}

TEST_F(WasherTest, DrawerAndStuckFrame) {
  // Drawer out: the raise is refused with 500.1 on the raise axis and the command ends.
  model_.PullDrawer(true);
  Cycle();
  ASSERT_TRUE(washer_->Move(0, 0, 1, K, K, K, K));
  Cycle(2);
  EXPECT_TRUE(Done(0));
  EXPECT_EQ(WasherIo().move_up, 0);
  EXPECT_EQ(errors_.Take(), (Codes{{500, 1, 0}}));
  EXPECT_EQ(washer_->Axis(1)->error_code, 500);
  // The drawer pulled while raising drops the raise.
  model_.PullDrawer(false);
  Cycle();
  ASSERT_TRUE(washer_->Move(0, 0, 1, K, K, K, K));
  Cycle(500);
  model_.PullDrawer(true);
  ASSERT_TRUE(CycleUntil([&] { return Done(0); }, 10));
  EXPECT_EQ(WasherIo().move_up, 0);
  EXPECT_FALSE(Brushes());
  model_.PullDrawer(false);
  // A frame that does not reach its sensor: 506 after 10 s, and still done.
  model_.Stick(machine_sim::WasherModel::Part::kFrame, true);
  Cycle();
  errors_.Take();
  ASSERT_TRUE(washer_->Move(0, 0, 1, K, K, K, K));
  Cycle(9990);
  EXPECT_FALSE(Done(0));
  ASSERT_TRUE(CycleUntil([&] { return Done(0); }, 20));
  EXPECT_EQ(errors_.Take(), (Codes{{506, 0, 0}}));
  EXPECT_FALSE(Brushes());
  EXPECT_TRUE(washer_->Move(0, 0, 0, K, K, K, K));  // the next request is taken
}

TEST_F(WasherTest, WaterOnTimesByFlow) {
  const struct {
    int flow;
    int on1_s, on2_s;  // seconds on per minute
  } cases[] = {{10, 12, 0}, {50, 60, 0}, {55, 60, 0}, {100, 60, 60}};
  RaiseWasher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    Set("Settings.Washer.WaterFlow", c.flow);
    // A new washing cycle: lowered and raised again.
    ASSERT_TRUE(washer_->Move(0, 0, 0, K, K, K, K));
    ASSERT_TRUE(CycleUntil([&] { return Done(0); }, 6000));
    RaiseWasher();
    // A minute in 10 ms cycles.
    int on[2] = {};
    for (int ms = 0; ms < 60000; ms += 10) {
      on[0] += washer_->Water1() ? 10 : 0;
      on[1] += washer_->Water2() ? 10 : 0;
      Cycle(1, 10);
    }
    EXPECT_NEAR(on[0], c.on1_s * 1000, 20);
    EXPECT_NEAR(on[1], c.on2_s * 1000, 20);
  }
  // Manual water: the valves follow their parameters and nothing else.
  QELparm::ById(1417).Set(1.0, false);
  CTRL_RefreshWasherSettings();
  Cycle(2);
  EXPECT_FALSE(washer_->Water1());
  EXPECT_TRUE(washer_->Water2());
}

TEST_F(WasherTest, BladeCycleAndItsTimeouts) {
  Set("Options.WasherMovingBlade", 1);
  app_.SetMachineState(3);
  // After the start the blade is brought up once.
  ASSERT_TRUE(CycleUntil([&] { return washer_->WiperPhase() == WasherUnit::kIdle; }, 3000));
  EXPECT_FALSE(washer_->RequestPending(3, QELdrv::kMoveRequest));
  // A full wipe.
  ASSERT_TRUE(washer_->Move(3, 0, 1, K, K, K, K));
  ASSERT_TRUE(CycleUntil([&] { return Done(3); }, 6000));
  EXPECT_TRUE(model_.Sensors().blade_up);
  EXPECT_TRUE(model_.Sensors().blade_rot_up);
  EXPECT_EQ(WasherIo().blade_unlock, 0);
  ASSERT_TRUE(CycleUntil([&] { return washer_->WiperPhase() == WasherUnit::kIdle; }, 600));
  EXPECT_EQ(errors_.Take(), Codes{});
}

TEST_F(WasherTest, EachBladeTimeoutEndsInError) {
  using Part = machine_sim::WasherModel::Part;
  const struct {
    const char* what;
    Part part;
    int stick_in;  // the step the part sticks in
    int sub;
    bool request_stays;
  } cases[] = {
      {"lift stuck up", Part::kBladeLift, WasherUnit::kIdle, 3, true},
      {"rotation stuck up", Part::kBladeRotation, WasherUnit::kIdle, 5, false},
      {"rotation stuck down", Part::kBladeRotation, WasherUnit::kClean, 6, false},
      {"lift stuck down", Part::kBladeLift, WasherUnit::kTurnUp, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A unit of its own for each: ERROR is left only by a restart.
    Plotter().ClearDevices();
    Plotter().WasherDevice = nullptr;
    delete washer_;
    model_ = machine_sim::WasherModel{};
    washer_ = new WasherUnit("Washer", 10607);
    Plotter().WasherDevice = washer_;
    control_ = factory_.Find("Washer Control");
    motor_ = factory_.Find("Washer Motor");
    control_->Axis(0)->ready = 1;
    motor_->Axis(0)->ready = 1;
    Cycle();
    // Without the moving-blade option the first cycle stays in INIT: start from IDLE by hand.
    ASSERT_EQ(washer_->WiperPhase(), WasherUnit::kInit);
    Set("Options.WasherMovingBlade", 1);
    app_.SetMachineState(3);
    ASSERT_TRUE(CycleUntil([&] { return washer_->WiperPhase() == WasherUnit::kIdle; }, 3000));
    errors_.Take();
    ASSERT_TRUE(washer_->Move(3, 0, 1, K, K, K, K));
    ASSERT_TRUE(CycleUntil([&] { return washer_->WiperPhase() == c.stick_in; }, 5000));
    model_.Stick(c.part, true);
    ASSERT_TRUE(CycleUntil([&] { return washer_->WiperPhase() == WasherUnit::kError; }, 5000));
    EXPECT_EQ(errors_.Take(), (Codes{{500, c.sub, 0}}));
    EXPECT_TRUE(Done(3));
    EXPECT_EQ(washer_->RequestPending(3, QELdrv::kMoveRequest), c.request_stays);
    // Stays stopped: a new request does nothing.
    model_.Stick(c.part, false);
    washer_->Move(3, 0, 1, K, K, K, K);
    Cycle(5000);
    EXPECT_EQ(washer_->WiperPhase(), WasherUnit::kError);
    EXPECT_EQ(errors_.Take(), Codes{});
    Set("Options.WasherMovingBlade", 0);
    app_.SetMachineState(0);
  }
}

TEST_F(WasherTest, ThermalSwitchesPauseAndEnable) {
  RaiseWasher();
  ASSERT_TRUE(Brushes());
  // A thermal switch opens while the brushes turn: they stop with 500.1 on the brush axis.
  model_.OpenThermal(true, false);
  Cycle(3);
  EXPECT_FALSE(Brushes());
  EXPECT_EQ(errors_.Take(), (Codes{{500, 1, 0}}));
  char text[64];
  const struct {
    bool front, rear;
    const char* text;
  } texts[] = {{true, false, "front brush thermal switch off"},
               {false, true, "rear brush thermal switch off"},
               {true, true, "brushes thermal switch off"},
               {false, false, ""}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    model_.OpenThermal(t.front, t.rear);
    Cycle();
    EXPECT_EQ(washer_->GetText("ErrorMessage", text, 0), t.text[0] != 0 ? 1 : 0);
    EXPECT_STREQ(text, t.text);
    EXPECT_EQ(washer_->Axis(0)->ready, t.text[0] == 0 ? 1 : 0);
  }
  // Pause with the belt standing: washing stops; resume with the washer up: it starts again.
  CurrentJob().paused = 1;
  Cycle(3);
  EXPECT_FALSE(washer_->Washing());
  EXPECT_FALSE(washer_->Water1());
  CurrentJob().paused = 0;
  Cycle(3);
  EXPECT_TRUE(washer_->Washing());
  EXPECT_TRUE(Brushes());
  // "EnableWasher": the drawer in place, or a user of level 4 or more.
  EXPECT_EQ(WasherIo().enable_washer, 1);
  model_.PullDrawer(true);
  Cycle(2);
  EXPECT_EQ(WasherIo().enable_washer, 0);
  EXPECT_EQ(washer_->GetText("WarningMessage", text, 0), 1);
  EXPECT_STREQ(text, "drawer out of position!");
  app_.currentLevel = 4;
  Cycle();
  EXPECT_EQ(WasherIo().enable_washer, 1);
  app_.currentLevel = 0;
}

}  // namespace

// The dual carriage board and the operator keypad of models 12 and 13 made by the program's own
// drivers and run by the machine control's real start and loop, against simulated nodes behind a
// simulated VEK204 board: the two carriage boards on lines 0 and 1, the keypad on line 1; and the
// start of a model-12 machine whose second ink-supply board never answers.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "canopen_sim/axis_board.h"
#include "canopen_sim/io_boards.h"
#include "canopen_sim/sim_network.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/vek204_protocol.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/model12_builder.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "machine/units/dual_carriage.h"
#include "machine/units/keypad.h"
#include "machine_sim/keypad_node.h"
#include "machine_sim/recording_factory.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/window_messages.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "vek204_sim/board_sim.h"

namespace {

using testing_support::WaitUntil;
using Commands = std::vector<std::pair<int, int>>;

bool BuildBoards(PLOTTER&) {
  CTRL_AddKeypad();
  CTRL_AddDualCarriage();
  return true;
}
void ReleaseNothing(PLOTTER&) {}

class Model12BoardsLoopTest : public ::testing::Test {
 protected:
  Model12BoardsLoopTest() {
    ModelId = 12;
    CtrlSimulation = false;
    QELparm::Load();
    app_.SetCommandLine("Plexafw64");
    GetErrorRegistry().SetApplicationFilter(&errors_);
    for (int line = 0; line < 2; ++line) {
      networks_[line] = std::make_unique<canopen_sim::SimNetwork>(lines_[line]);
      board_.AttachLine(line, lines_[line]);
    }
    auto& map = platform::AddressMap::Instance();
    map.Add({"2.1.1.1", vek::kCommandPort}, {"127.0.0.1", board_.CommandPort()});
    map.Add({"2.1.1.1", vek::kProcessPort}, {"127.0.0.1", board_.ProcessPort()});
    InstallXatBinding(XatBindingV5(), FieldBusManager::Instance());
    factory_.real_drivers = true;
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {BuildBoards, ReleaseNothing});
    while (platform::MainWindowQueue().Get(0)) {
    }
  }
  ~Model12BoardsLoopTest() override {
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {});
    for (auto& n : networks_) n.reset();
    platform::AddressMap::Instance().Clear();
    GetErrorRegistry().RemoveFilter(&errors_);
    while (platform::MainWindowQueue().Get(0)) {
    }
    ModelId = 0;
  }

  class Errors final : public ErrorFilter {
   public:
    bool FilterError(ErrorRecord* record) override {
      std::lock_guard lock(mu_);
      raised_.insert({record->code, record->sub1, record->sub2});
      return false;
    }
    // (code, sub-code 1, sub-code 2) of every error that reached the application.
    std::set<std::vector<int>> Raised() {
      std::lock_guard lock(mu_);
      return raised_;
    }

   private:
    std::mutex mu_;
    std::set<std::vector<int>> raised_;
  };

  // Waits for the panel commands the keypad posts until `want` arrived (or the wait ends).
  Commands WaitCommands(const Commands& want) {
    Commands got;
    WaitUntil([&] {
      while (auto m = platform::MainWindowQueue().Get(0))
        if (m->message == kWmPanelCommand)
          got.emplace_back(static_cast<int>(m->wparam), static_cast<int>(m->lparam));
      return got.size() >= want.size();
    });
    return got;
  }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  // Off: the boards' builder makes no ink-supply board.
  QELparm ink_supply_{"Devices.Enable.PMU_ISS_VEK184", 0.0, 0.0, 1.0, static_cast<double*>(nullptr),
                      0, "%.0lf"};
  PlxAppCore app_;
  Errors errors_;
  machine_sim::RecordingFactory factory_;
  platform::CanBus lines_[2];
  vek_sim::BoardSim board_;
  std::unique_ptr<canopen_sim::SimNetwork> networks_[2];
};

TEST_F(Model12BoardsLoopTest, CarriagesMergeAndKeypadPosts) {
  canopen_sim::AxisBoardConfig config;
  config.identity = "VK183 carriage";
  canopen_sim::AxisBoardNode carriage1(*networks_[0], 10, config);
  canopen_sim::AxisBoardNode carriage2(*networks_[1], 10, config);
  machine_sim::KeypadNode keypad(*networks_[1], 2);
  for (auto& n : networks_) n->StartTicking();

  ASSERT_EQ(CTRL_Control(1), 1);
  PLOTTER& m = Plotter();
  ASSERT_TRUE(m.Running());
  for (const char* name : {"Keypad", "Carriage1", "Carriage2"})
    EXPECT_NE(factory_.FindDriver(name), nullptr) << name;
  UnitsRecord& u = Units();
  Model12Record& r = Model12();

  // Carriage 2's point 1 is merged point 15 of module 2 (odd entry 16); carriage 1's as is.
  carriage2.With([](canopen_sim::AxisBoardModel& b) { b.SetLowInputs(0x0001); });
  carriage1.With([](canopen_sim::AxisBoardModel& b) { b.SetLowInputs(0x0002); });
  EXPECT_TRUE(WaitUntil([&] { return u.CarriageInputsOdd[15] == 1 && u.CarriageInputsEven[0] == 1; }));
  EXPECT_EQ(u.CarriageInputsOdd[8], 0);
  // Both boards report Ready with bit 0, which is also their "Aux In": traps free.
  EXPECT_TRUE(WaitUntil([&] { return r.VacuumTrapOk[0] == 1 && r.VacuumTrapOk[1] == 1; }));

  // The first valve: carriage 1's point 1, carriage 2's point 12.
  CTRL_SetOutput(115, 1);
  const auto valves = [](canopen_sim::AxisBoardNode& n) {
    return n.With([](canopen_sim::AxisBoardModel& b) { return b.Outputs() & 0xFFFF; });
  };
  EXPECT_TRUE(WaitUntil([&] { return valves(carriage1) == 0x0001 && valves(carriage2) == 0x0800; }));
  CTRL_SetOutput(115, 0);

  // Environment: the averages of both boards' readings.
  carriage1.With([](canopen_sim::AxisBoardModel& b) { b.SetEnvironment(100, 60); });
  carriage2.With([](canopen_sim::AxisBoardModel& b) { b.SetEnvironment(101, 41); });
  EXPECT_TRUE(WaitUntil([&] {
    return IoLoad(m.CarriageAnalog[0].raw) == 100 && IoLoad(m.CarriageAnalog[1].raw) == 50;
  }));

  // Keypad keys from the board.
  const struct {
    const char* what;
    int button, key;
    Commands on_press, on_release;
    Relaxed<std::uint8_t>* state;
  } keys[] = {
      {"media feed, short", 1, 1, {}, {{103, 1}}, nullptr},
      {"pendulum", 2, 1, {{53, 1}}, {{53, 0}}, &r.MovingRollPendulumKey},
      {"auto", 2, 2, {{53, 1}}, {{53, 0}}, &r.MovingRollAutoKey},
      {"unwinder fwd", 4, 2, {{17, 1}}, {{17, 0}}, &r.UnwinderFwdKey},
      {"pressure roll", 10, 1, {{8, 1}}, {}, nullptr},
      {"belt speed more", 9, 2, {{16, 1}}, {{16, 0}}, &u.StatusImage[187]},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.what);
    keypad.Press(k.button, k.key);
    if (k.state != nullptr) {
      EXPECT_TRUE(WaitUntil([&] { return *k.state == 1; }));
    }
    EXPECT_EQ(WaitCommands(k.on_press), k.on_press);
    keypad.Release(k.button, k.key);
    if (k.state != nullptr) {
      EXPECT_TRUE(WaitUntil([&] { return *k.state == 0; }));
    }
    EXPECT_EQ(WaitCommands(k.on_release), k.on_release);
  }
  // The unwinder's jog and feed keys post nothing; the task reads their states.
  for (const auto& [button, key, state] :
       {std::tuple{8, 1, &r.UnwinderJogRevKey}, std::tuple{8, 2, &r.UnwinderJogFwdKey},
        std::tuple{12, 1, &r.UnwinderFeedKey}}) {
    keypad.Press(button, key);
    EXPECT_TRUE(WaitUntil([&] { return *state == 1; }));
    keypad.Release(button, key);
    EXPECT_TRUE(WaitUntil([&] { return *state == 0; }));
  }
  // The next command to arrive is the pause key's: nothing came between.
  keypad.Press(5, 1);
  EXPECT_EQ(WaitCommands({{9, 1}}), (Commands{{9, 1}}));
  keypad.Release(5, 1);

  // Lamps reach the board.
  CTRL_SetOutput(79, 3);
  r.MovingRollModeLamp = 2;
  r.PressureRollLamp = 1;
  EXPECT_TRUE(WaitUntil(
      [&] { return keypad.Lamp(1) == 3 && keypad.Lamp(2) == 2 && keypad.Lamp(10) == 1; }));
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(CTRL_Control(0), 1);
}

// Model 12's second ink-supply board ("ISS2", node 8 on line 1) is not on the line; its first board
// is. The automation does not start: the board's identity cannot be read (413 for node 8) and a
// board that gives none is not a VEK184 (435). No loop runs and the machine stays booting, its
// status line on the start-up progress of the board it stopped at, until the operator restarts
// the motion control.
TEST_F(Model12BoardsLoopTest, AnInkSupplyBoardThatNeverAnswersStopsTheStart) {
  ink_supply_.Set(1, false);
  networks_[1]->AddNode(
      9, canopen_sim::SeparateOutputs(canopen_sim::Vek184Objects("0200", "0105")), "VEK184");
  for (auto& n : networks_) n->StartTicking();
  CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {CTRL_BuildModel12Machine, nullptr});

  EXPECT_EQ(CTRL_Control(1), 0);
  EXPECT_FALSE(Plotter().Running());
  EXPECT_NE(Plotter().InkSupplyDevice, nullptr);
  EXPECT_NE(Plotter().InkSupply2Device, nullptr);
  EXPECT_EQ(errors_.Raised(), (std::set<std::vector<int>>{{413, 0, 8}, {435, 0, 0}}));
  EXPECT_EQ(app_.MachineState(), 0);
  EXPECT_EQ(Plotter().StatusLine.Text(), "<Initializing ISS2>...");
  EXPECT_EQ(Plotter().StatusLine.MachineBusyFlag, 1);
  EXPECT_EQ(Plotter().StatusLine.MachineReadyFlag, 0);
  EXPECT_EQ(CTRL_Control(0), 1);
}

}  // namespace

// The general unit builders' boards made by the program's own drivers (its device table) and run
// by the machine control's real start and loop against simulated CAN nodes, the fold board's
// behind a simulated VEK204 board: each board starts, and an input and an output of each reach
// the machine's variables and the node.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "canopen_sim/axis_board.h"
#include "canopen_sim/sim_network.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/io_fixture.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/vek204_protocol.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine_sim/recording_factory.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "vek204_sim/board_sim.h"

namespace {

using testing_support::WaitUntil;

constexpr const char* kBus = "units-boards";

// No result is checked here: a board that was not made shows up later, when the test looks for its
// driver by name.
bool BuildBoards(PLOTTER&) {
  CTRL_AddWiper();
  CTRL_AddInkSupplyPmu(nullptr, false);
  CTRL_AddCarriage(true);
  CTRL_AddFoldIo();
  return true;
}
// The builder entry needs a release half, but there is nothing to do in it, since the fixture's
// destructor calls CTRL_ReleaseDevices itself.
void ReleaseNothing(PLOTTER&) {}

int g_dryer_kind = 0;

class BoardsLoopTest : public ::testing::Test {
 protected:
  BoardsLoopTest() {
    // Must be set before CTRL_BuilderGroup(ModelId) below, and stays 12 until the destructor has
    // cleared the entry of that same group.
    ModelId = 12;
    UvOption = true;
    CtrlSimulation = false;
    // All three parameters get the value 1 within 0 to 8, which switches both carriage heaters on.
    for (const char* name : {"Devices.Enable.CarriageTankHeater1",
                             "Devices.Enable.CarriageTankHeater2", "HeadsLayout.NumberOfColors"})
      parms_.push_back(std::make_unique<QELparm>(name, 0.0, 1.0, 8.0, static_cast<double*>(nullptr),
                                                 0, "%.0lf"));
    QELparm::Load();
    // With -usb2can the wiper, ink supply and carriage boards move to the USB CAN bus; the fold
    // board keeps its VEK address, so the fixture needs both paths.
    app_.SetCommandLine("Plexafw64 -usb2can");
    saved_kind_ = CTRL_DryerKind;
    CTRL_DryerKind = [] { return g_dryer_kind; };
    GetErrorRegistry().SetApplicationFilter(&errors_);
    // The drivers' virtual board and the simulated network meet only through the bus name, so both
    // lines must use kBus.
    platform::canopen::SetVirtualBoard({kBus, true, 0});
    network_ = std::make_unique<canopen_sim::SimNetwork>(platform::CanBusNamed(kBus));
    // The fold board ("vantel_vek:1->can0:4") on line 0 of board 1.
    line_network_ = std::make_unique<canopen_sim::SimNetwork>(line_);
    board_.AttachLine(0, line_);
    // The VEK board's command and process endpoints are redirected to the ports the simulated
    // board reports on the local host.
    auto& map = platform::AddressMap::Instance();
    map.Add({"2.1.1.1", vek::kCommandPort}, {"127.0.0.1", board_.CommandPort()});
    map.Add({"2.1.1.1", vek::kProcessPort}, {"127.0.0.1", board_.ProcessPort()});
    InstallXatBinding(XatBindingV5(), FieldBusManager::Instance());
    // Makes the factory hand out the program's drivers instead of SimBoards, which is why the test
    // looks them up with FindDriver.
    factory_.real_drivers = true;
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {BuildBoards, ReleaseNothing});
  }
  // The order matters: the machine stops before its devices go, and the accessors go before the
  // networks they talk to. CTRL_Control(0) is repeated here because a failed ASSERT leaves the
  // test before its own stop.
  ~BoardsLoopTest() override {
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(ModelId), {});
    network_.reset();
    line_network_.reset();
    platform::AddressMap::Instance().Clear();
    platform::canopen::SetVirtualBoard({});
    GetErrorRegistry().RemoveFilter(&errors_);
    CTRL_DryerKind = saved_kind_;
    UvOption = false;
    ModelId = 0;
  }

  class Errors final : public ErrorFilter {
   public:
    bool FilterError(ErrorRecord*) override { return false; }
  };

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  Errors errors_;
  machine_sim::RecordingFactory factory_;
  std::unique_ptr<canopen_sim::SimNetwork> network_;
  // Declared before board_ and line_network_, which both use it, so it is destroyed after them.
  platform::CanBus line_;
  vek_sim::BoardSim board_;
  std::unique_ptr<canopen_sim::SimNetwork> line_network_;
  int (*saved_kind_)() = nullptr;
};

// The load is atomic because the machine loop may write the raw word while the test polls it.
std::uint16_t Raw(ScaledPoint& p) { return std::atomic_ref<std::uint16_t>(p.raw).load(); }

TEST_F(BoardsLoopTest, EveryBoardStartsAndMovesItsPoints) {
  canopen_sim::SimNetwork& net = *network_;
  canopen_sim::AxisBoardConfig wiper_config, carriage_config;
  wiper_config.vek196 = true;
  wiper_config.identity = "VK196 wiper";
  carriage_config.identity = "VK183 carriage";
  // The node numbers have to match the builders' addresses: 8 wiper, 9 ink supply, 10 carriage, 83
  // and 84 heaters, and 4 for the fold board on its own line.
  canopen_sim::AxisBoardNode wiper(net, 8, wiper_config);
  canopen_sim::AxisBoardNode carriage(net, 10, carriage_config);
  auto& pmu = net.AddNode(9, io_test::Vek184Objects("01", "0107"));
  auto& fold = line_network_->AddNode(4, io_test::Vek224Objects("VK224", "0105"));
  auto& heater1 = net.AddNode(83, io_test::Gfx4Objects());
  auto& heater2 = net.AddNode(84, io_test::Gfx4Objects());
  net.StartTicking();
  line_network_->StartTicking();

  ASSERT_EQ(CTRL_Control(1), 1);
  PLOTTER& m = Plotter();
  ASSERT_TRUE(m.Running());
  for (const char* name : {"Wiper", "PMU+ISS", "Carriage", "AFS-IO", "Carriage Ink Heater (1:4)",
                           "Carriage Ink Heater (5:8)"})
    EXPECT_NE(factory_.FindDriver(name), nullptr) << name;
  UnitsRecord& u = Units();

  // Inputs: written at the node until they arrive (the nodes echo what the boards send).
  const struct {
    const char* what;
    std::function<void()> set;
    std::function<bool()> arrived;
  } inputs[] = {
      {"wiper: water tank",
       [&] { wiper.With([](canopen_sim::AxisBoardModel& b) { b.SetLowInputs(0x0001); }); },
       [&] { return u.StatusImage[41] == 1; }},
      {"carriage: first odd input",
       [&] { carriage.With([](canopen_sim::AxisBoardModel& b) { b.SetLowInputs(0x0001); }); },
       [&] { return u.CarriageInputsOdd[0] == 1; }},
      {"ink supply: degasser trap", [&] { pmu.WriteValue(0x2000, 0, 0x04u << 16); },
       [&] { return u.DegasserTrapAlarm == 1; }},
      {"fold board: media present", [&] { fold.WriteValue(0x2000, 0, 0x04); },
       [&] { return u.StatusImage[92] == 1; }},
      {"heater 1:4: ink 1", [&] { heater1.WriteValue(0x2000, 0, 425); },
       [&] { return Raw(u.HeaterTemperature[0]) == 425; }},
      {"heater 5:8: ink 5", [&] { heater2.WriteValue(0x2000, 0, 515); },
       [&] { return Raw(u.HeaterTemperature[4]) == 515; }},
  };
  // The masks follow the input numbers: 0x04u << 16 is bit 18, the ink supply's input 19, and 0x04
  // is bit 2, the fold board's input 3.
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.what);
    EXPECT_TRUE(WaitUntil([&] {
      if (in.arrived()) return true;
      in.set();
      return false;
    }));
  }
  // Outputs: the water pump on the wiper board, the bars' enable on the fold board.
  CTRL_SetOutput(43, 1);
  u.EsbEnable = 1;
  // Output 43 is bound to the wiper board's digital output 1, hence mask 0x01.
  EXPECT_TRUE(WaitUntil([&] {
    return wiper.With([](canopen_sim::AxisBoardModel& b) { return b.Outputs() & 0x01; }) != 0;
  })) << "water pump";
  EXPECT_TRUE(WaitUntil([&] { return (fold.ReadValue(0x2000, 0) & 0x02) != 0; })) << "ESB enable";
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(CTRL_Control(0), 1);
}

}  // namespace

#pragma once
// A model-8 machine built by its own builder with the program's drivers (the device table) on a
// simulated CAN network: the two inverters with model 8's physics behind them (rolls, wiper,
// dryer) and, when asked, the X and Y drives. The automation loop runs it on the test's clock,
// which each cycle moves on 1 ms (more while a FastForward lives); the network's nodes and the
// physics follow the same clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canopen_sim/axis_board.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/model8_machine.h"
#include "machine/plotter.h"
#include "machine/wiper_task.h"
#include "machine_sim/model8_sim.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/files.h"
#include "sim_machine.h"

namespace machine_testing {

struct Model8BusOptions {
  bool drives = false;  // the X (node 11) and Y (node 12) servo drives, the carriage (node 10)
  // Sleeps of the control's threads follow the loop's cycles (PacedClock): for the
  // initialisation, which paces itself by sleeps.
  bool paced = false;
  // The system's clock instead of the test's: the loop's real timer is the machine's time.
  bool real_clock = false;
  int unwinder_direction = -1;  // learned at start (0: not learned)
  int winder_direction = 1;
  machine_sim::Model8SimConfig physics{};
};

class Model8BusTest : public SimMachineTest {
 protected:
  static constexpr const char* kBus = "model8-bus";
  static constexpr int kGuardTimeMs = 5000;

  explicit Model8BusTest(Model8BusOptions options = {}) : SimMachineTest(options.paced) {
    ModelId = 8;
    if (options.real_clock) use_system_clock_.emplace(system_clock_);
    // The simulated drives turn counts per second: the carriage's capping position near home
    // keeps its moves to seconds.
    std::vector<std::pair<const char*, double>> shared = MachineParms();
    for (auto& [name, value] : shared) {
      if (std::string_view(name) == "Motion.Carriage.CappingPosition") value = 1000;
      if (std::string_view(name) == "Motion.Carriage.MaxSpeedRange") value = 3000;
    }
    AddParms(shared);
    const double drives = options.drives ? 1 : 0;
    AddParms({{"Devices.Enable.PMU_ISS_VEK184", 0},
              {"Devices.Enable.Carriage_VEK183", drives},
              {"Devices.Enable.Xaxis", drives},
              {"Devices.Enable.Yaxis", drives},
              {"Devices.Enable.Unwinder", 1},
              {"Devices.Enable.Winder", 1},
              {"Motion.Belt.VZ3MotorLocation", 0},
              {"Options.EnableDryer", 1},
              {"Settings.Belt.DryerPower", 100},
              {"NVram.UnwinderRollDirection", static_cast<double>(options.unwinder_direction)},
              {"NVram.WinderRollDirection", static_cast<double>(options.winder_direction)}});
    LoadParms();
    // The drives' configuration files exist and hold nothing to write.
    for (const char* file : {"VZ3-U-02.ccr", "VZ3-W+Wp-01.ccr", "VZ3-X-01.ccr", "VZ3-YL-01.ccr"})
      WriteEmptyFile(std::string("DeviceConfigs/") + file);
    platform::canopen::SetVirtualBoard({kBus, true, 0});
    network_ = std::make_unique<canopen_sim::SimNetwork>(platform::CanBusNamed(kBus));
    sim_ = std::make_unique<machine_sim::Model8Sim>(*network_, options.physics);
    if (options.drives) {
      x_ = std::make_unique<cia402_sim::Cia402Drive>(*network_, 11);
      y_ = std::make_unique<cia402_sim::Cia402Drive>(*network_, 12);
      canopen_sim::AxisBoardConfig carriage;
      carriage.identity = "VK183 carriage";
      carriage_ = std::make_unique<canopen_sim::AxisBoardNode>(*network_, 10, carriage);
    }
    sim_->SetBelt([this] { return belt_mm_.load(); });
    FieldBusManager& bus = FieldBusManager::Instance();
    InstallXatBinding(XatBindingV5(), bus);
    // The start-up's sleeps (an inverter's fault reset waits 2 x 500 ms) move the test's clock at
    // once, faster than the nodes can answer a guarding request on it: a longer guard time keeps
    // the guarding from counting that jump as a silent node.
    saved_guard_time_ms_ = std::exchange(bus.guard_time_ms, kGuardTimeMs);
    factory_.real_drivers = true;
    network_->StartTicking();
    UnitCommandState& s = UnitCommands();
    s.UW_OpmodeCounter = 0;
    for (auto& mode : s.EnableAutoMode) mode = 0;
    CTRL_ResetModel8Rolls();
    CTRL_ResetWiperCycle();
  }
  ~Model8BusTest() override {
    StopMachine();
    // What the machine logged tells why a case failed.
    if (HasFailure())
      for (int code : filter_.Take()) std::printf("error: %d\n", code);
    if (HasFailure())
      for (const std::string& line : log_.Lines())
        if (line.rfind("Cycle Abs:", 0) != 0 && line.rfind("Slp:", 0) != 0)
          std::printf("log: %s\n", line.c_str());
    FieldBusManager::Instance().DeleteAccessors();
    FieldBusManager::Instance().guard_time_ms = saved_guard_time_ms_;
    sim_.reset();
    x_.reset();
    y_.reset();
    carriage_.reset();
    network_.reset();
    platform::canopen::SetVirtualBoard({});
    CTRL_ResetModel8Rolls();
    CTRL_ResetWiperCycle();
    for (auto& mode : UnitCommands().EnableAutoMode) mode = 0;
  }

  // Builds and starts the machine; the loop moves the test's clock.
  void Start() { StartMachine(8, {Build, [](PLOTTER&) {}}); }

  static bool Build(PLOTTER& m) {
    const bool built = CTRL_BuildModel8Machine(m);
    m.AddCycleCallback([](void*) { StepClock(); }, nullptr);
    return built;
  }

  static void WriteEmptyFile(const std::string& path) {
    platform::CreateDirectory("DeviceConfigs");
    platform::File f;
    ASSERT_TRUE(f.Open(path.c_str(), platform::File::Mode::Write, true)) << path;
    f.Close();
  }

  // A learned roll direction as its parameter holds it, once the loop's value is written back.
  static int Direction(const char* name) {
    CTRL_RefreshModel8Rolls();
    return static_cast<int>(QELparm::Find(name)->Value());
  }

  machine_sim::Model8Sim& Sim() { return *sim_; }
  // Moves the belt (media forward) by mm, in steps the physics sees one at a time.
  void FeedBelt(double mm) { belt_mm_.store(belt_mm_.load() + mm); }

  platform::SystemClock system_clock_;
  std::optional<platform::ScopedClock> use_system_clock_;
  automation_test::LogCapture log_;
  int saved_guard_time_ms_ = 0;
  machine_sim::RecordingFactory factory_;
  std::atomic<double> belt_mm_{0.0};
  std::unique_ptr<canopen_sim::SimNetwork> network_;
  std::unique_ptr<machine_sim::Model8Sim> sim_;
  std::unique_ptr<cia402_sim::Cia402Drive> x_;
  std::unique_ptr<cia402_sim::Cia402Drive> y_;
  std::unique_ptr<canopen_sim::AxisBoardNode> carriage_;
};

}  // namespace machine_testing

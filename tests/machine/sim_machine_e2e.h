#pragma once
// A machine of a model run end to end: built by its own builder through the program's drivers
// (a recording factory that makes the real drivers and keeps what it made), started, stopped and
// restarted by the machine control's real start and loop, against tools/machine_sim's whole
// simulated machine: "vantel_vek:" addresses through the simulated VEK204 board, "ixxat_can:"
// ones over the CAN card's virtual bus. The loop lets the test's clock run 1 ms a cycle (more
// while a FastForward lives); sleeps of the control's threads follow the cycles.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/devices/schneider_plc.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/modbus/modbus_transport.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "fieldbus/vek/vek204_protocol.h"
#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine_sim/machine_setup.h"
#include "machine_sim/recording_factory.h"
#include "machine_sim/simulated_machine.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/thread.h"
#include "print/print_path.h"
#include "sim_machine.h"
#include "support/wait_until.h"

namespace machine_e2e {

// What a run logged, without the lines every cycle or transfer writes: a failed check's message.
inline std::string MachineLog(const automation_test::LogCapture& log) {
  std::string text;
  for (const std::string& line : log.Lines())
    if (line.find("Cycle Abs") == std::string::npos && line.find("Slp:") == std::string::npos &&
        line.find("TxSdo") == std::string::npos)
      text += line + "\n";
  return text;
}

inline constexpr const char* kCardBus = "sim-machine-card";

// The parameters every end-to-end machine reads beside its model's own.
inline std::map<std::string, double> CommonParms() {
  std::map<std::string, double> p;
  for (const auto& [name, value] : machine_testing::MachineParms()) p[name] = value;
  for (const auto& [name, value] : machine_sim::SimulationParameters()) p[name] = value;
  return p;
}

class SimMachineE2ETest : public machine_testing::SimMachineTest {
 protected:
  // The boards' simulators share the machine with other test processes, some under a
  // sanitizer: a command reply may take longer than a real board's 500 ms without anything
  // being wrong.
  SimMachineE2ETest() : SimMachineTest(true) { vek::SetBoardSettings({.reply_timeout_ms = 2000}); }
  ~SimMachineE2ETest() override {
    StopMachine();
    // Entering local mode pauses the job and nothing here resumes it: the next machine's washer
    // would never wash.
    CurrentJob().paused = 0;
    // A case that failed with the rolls in automatic mode would start the next one's count there.
    UnitCommandState& s = UnitCommands();
    s.UW_OpmodeCounter = 0;
    for (auto& mode : s.EnableAutoMode) mode = 0;
    machine_testing::SetLeapProgress(nullptr);
    FieldBusManager::Instance().DeleteAccessors();
    machine_.reset();
    platform::AddressMap::Instance().Clear();
    vek::SetBoardSettings({});
    platform::canopen::SetVirtualBoard({});
  }

  // Builds and starts the machine of the model on its simulation; the builder is the model's
  // own, the overrides change or add parameters.
  void Start(const machine_sim::MachineChoice& choice, bool (*builder)(PLOTTER&),
             const std::map<std::string, double>& overrides = {}) {
    MakeMachineParms(MachineParms(choice, overrides));
    LoadParms();
    StartLoaded(choice, builder);
  }

  // The parameters the model's machine reads: the common ones, the model's, the overrides.
  static std::map<std::string, double> MachineParms(const machine_sim::MachineChoice& choice,
                                                    const std::map<std::string, double>& overrides) {
    std::map<std::string, double> p = CommonParms();
    if (const machine_sim::MachineModel* model = machine_sim::FindMachineModel(choice.model))
      for (const auto& [name, value] : model->parameters(choice)) p[name] = value;
    for (const auto& [name, value] : overrides) p[name] = value;
    // The builders read the roll sensors' distances by id.
    for (const auto& [name, id] : machine_sim::RollSensorDistanceIds())
      if (!p.contains(name)) p[name] = machine_sim::DefaultRollSensorDistance(id);
    return p;
  }
  // Makes the parameters in the current registry (before its load).
  void MakeMachineParms(const std::map<std::string, double>& p) {
    const std::map<std::string, int>& ids = machine_sim::RollSensorDistanceIds();
    for (const auto& [name, value] : p) {
      const auto id = ids.find(name);
      parms_.emplace_back(MakeParm(name.c_str(), value, id == ids.end() ? 0 : id->second));
    }
  }
  // Builds and starts the machine once its parameters are loaded.
  void StartLoaded(const machine_sim::MachineChoice& choice, bool (*builder)(PLOTTER&),
                   int started = 1) {
    const machine_sim::MachineModel* model = machine_sim::FindMachineModel(choice.model);
    ASSERT_NE(model, nullptr);
    // The configuration files the simulated nodes hold already need only exist.
    machine_sim::WriteEmptyFiles(*model);
    GetApp()->SetCommandLine(choice.usb2can ? "Plexafw64 -usb2can" : "Plexafw64");

    platform::canopen::SetVirtualBoard({kCardBus, true, 0});
    InstallXatBinding(XatBindingV5(), FieldBusManager::Instance());
    machine_sim::MachineWiring wiring;
    wiring.card_bus = &platform::CanBusNamed(kCardBus);
    // The boards and nodes stand in for processors of their own: the loop's and the drivers'
    // real-time threads, and other tests' beside them, must not starve the boards' streams past
    // the host's read time-out nor the nodes' heartbeats past their supervision.
    wiring.board.priority = platform::ThreadPriority::TimeCritical;
    wiring.tick_priority = platform::ThreadPriority::TimeCritical;
    machine_ = model->make(choice, wiring);
    if (on_machine_made_) on_machine_made_(*machine_);
    machine_testing::SetLeapProgress(
        [machine = machine_.get()] { return machine->Progress(); });
    ASSERT_TRUE(machine_sim::MapOntoLoopback(*machine_));
    factory_.real_drivers = true;
    g_builder = builder;
    StartMachine(choice.model, {BuildAndStep, nullptr}, started);
  }

  // Restarts the machine (carried out by the restart thread): true once its drivers were released
  // and made anew (the factory then made twice the devices of the start) and the loop runs again.
  bool RestartMachine(std::size_t devices) {
    CTRL_Control(2);
    return testing_support::WaitUntil(
        [&] {
          return !CTRL_Busy() && Plotter().Running() && factory_.Created().size() == 2 * devices;
        },
        120000);
  }

  machine_sim::RecordingFactory factory_;
  std::unique_ptr<machine_sim::SimulatedMachine> machine_;
  // Called by Start once the simulated machine is made, before the program starts on it.
  std::function<void(machine_sim::SimulatedMachine&)> on_machine_made_;

 private:
  static inline bool (*g_builder)(PLOTTER&) = nullptr;
  static void StepClock(void*) { machine_testing::StepClock(); }
  static bool BuildAndStep(PLOTTER& m) {
    const bool built = g_builder(m);
    m.AddCycleCallback(StepClock, nullptr);
    return built;
  }
};

}  // namespace machine_e2e

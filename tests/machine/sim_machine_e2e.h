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
#include "machine/ctrl_units.h"
#include "machine_sim/recording_factory.h"
#include "machine_sim/simulated_machine.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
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
  // The simulated drives turn counts per second: a capping position near home keeps the
  // carriage's moves to seconds.
  p["Motion.Carriage.CappingPosition"] = 1000;
  p["Motion.Carriage.MaxSpeedRange"] = 3000;
  p["Motion.Belt.MaxSpeedRange"] = 3000;
  p["Motion.Belt.MaxJogSpeedPercent"] = 50;
  p["Motion.Unwinder.RangeMin"] = 103;
  p["Motion.Unwinder.RangeMax"] = 223;
  p["Motion.Winder.RangeMin"] = 198;
  p["Motion.Winder.RangeMax"] = 392;
  p["Motion.Winder.MaxAllowedDiameter"] = 305;
  // The roll controllers' gains at the program's defaults.
  const std::pair<const char*, double> gains[] = {
      {"Motion.Winder.Kp", 1.5},          {"Motion.Winder.Ki", 0.001},
      {"Motion.Winder.Kff", -0.357},      {"Motion.WinderWide.Kp", 2},
      {"Motion.WinderWide.Ki", 0.001},    {"Motion.WinderWide.Kff", -0.357},
      {"Motion.WinderBigRoll.Kp", 1},     {"Motion.WinderBigRoll.Ki", 0.0009},
      {"Motion.WinderBigRoll.Kff", 0},    {"Motion.Unwinder.Kp3", 0.3},
      {"Motion.Unwinder.Ki3", 0},         {"Motion.Unwinder.Kff3", 0.15},
      {"Motion.UnwinderWide.Kp", 1},      {"Motion.UnwinderWide.Ki", 0.001},
      {"Motion.UnwinderWide.Kff", 0.3},   {"Motion.UnwinderBigRoll.Kp", 0.1},
      {"Motion.UnwinderBigRoll.Ki", 0.0005}, {"Motion.UnwinderBigRoll.Kff", 0},
      {"Motion.Feeder.Kp", 0.6},          {"Motion.Feeder.Ki", 0.001},
  };
  for (const auto& [name, value] : gains) p[name] = value;
  return p;
}

class SimMachineE2ETest : public machine_testing::SimMachineTest {
 protected:
  SimMachineE2ETest() : SimMachineTest(true) {}
  ~SimMachineE2ETest() override {
    StopMachine();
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
    const machine_sim::MachineModel* model = machine_sim::FindMachineModel(choice.model);
    ASSERT_NE(model, nullptr);
    std::map<std::string, double> p = CommonParms();
    for (const auto& [name, value] : model->parameters(choice)) p[name] = value;
    for (const auto& [name, value] : overrides) p[name] = value;
    // The builders read the roll sensors' distances by id.
    const std::map<std::string, int> ids = {{"Motion.WinderBigRoll.DiamSensDistance", 1048},
                                            {"Motion.UnwinderBigRoll.DiamSensDistance", 1065},
                                            {"Motion.Unwinder1000.DiamSensDistance", 1067},
                                            {"Motion.Unwinder500.DiamSensDistance", 1068}};
    for (const auto& [name, id] : ids)
      if (!p.contains(name)) p[name] = id == 1048 || id == 1068 ? 449 : 660;
    for (const auto& [name, value] : p) {
      const auto id = ids.find(name);
      parms_.emplace_back(MakeParm(name.c_str(), value, id == ids.end() ? 0 : id->second));
    }
    LoadParms();
    // The configuration files the simulated nodes hold already need only exist.
    for (const std::string& file : model->empty_files) {
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::ofstream{file};
    }
    app_.SetCommandLine(choice.usb2can ? "Plexafw64 -usb2can" : "Plexafw64");

    platform::canopen::SetVirtualBoard({kCardBus, true, 0});
    InstallXatBinding(XatBindingV5(), FieldBusManager::Instance());
    machine_sim::MachineWiring wiring;
    wiring.card_bus = &platform::CanBusNamed(kCardBus);
    machine_ = model->make(choice, wiring);
    if (on_machine_made_) on_machine_made_(*machine_);
    machine_testing::SetLeapProgress(
        [machine = machine_.get()] { return machine->Progress(); });
    auto& map = platform::AddressMap::Instance();
    for (int n = 1; n <= 8; ++n) {
      vek_sim::BoardSim* board = machine_->Board(n);
      if (board == nullptr) continue;
      ASSERT_TRUE(board->Listening());
      const std::string ip = "2.1.1." + std::to_string(n);
      map.Add({ip, vek::kCommandPort}, {"127.0.0.1", board->CommandPort()});
      map.Add({ip, vek::kProcessPort}, {"127.0.0.1", board->ProcessPort()});
    }
    const auto plcs = machine_->Plcs();
    for (const auto& [node, port] : plcs)
      map.Add({"2.1.1." + std::to_string(node), SchneiderPLC::kPort}, {"127.0.0.1", port});
    if (!plcs.empty()) InstallModbus(FieldBusManager::Instance(), ModbusTransport::Instance());
    factory_.real_drivers = true;
    g_builder = builder;
    StartMachine(choice.model, {BuildAndStep, nullptr});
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

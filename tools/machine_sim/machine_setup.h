#pragma once
// What the program run against a whole simulated machine in the same process needs besides the
// machine: the parameters that suit the simulation, those its builders read by id, the
// configuration files that need only exist, and the machine's fixed addresses ("2.1.1.N" boards
// and PLCs) mapped onto the loopback ports where the simulated machine listens. Shared by the
// end-to-end tests and the cycle benchmark.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fieldbus/devices/schneider_plc.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/modbus/modbus_transport.h"
#include "fieldbus/vek/vek204_protocol.h"
#include "machine_sim/simulated_machine.h"
#include "platform/address_map.h"

namespace machine_sim {

// Parameters that suit the simulated machines, set beside a model's own.
inline std::vector<std::pair<std::string, double>> SimulationParameters() {
  std::vector<std::pair<std::string, double>> p = {
      // The simulated drives turn counts per second: a capping position near home keeps the
      // carriage's moves to seconds.
      {"Motion.Carriage.CappingPosition", 1000},
      {"Motion.Carriage.MaxSpeedRange", 3000},
      {"Motion.Belt.MaxSpeedRange", 3000},
      {"Motion.Belt.MaxJogSpeedPercent", 50},
      {"Motion.Unwinder.RangeMin", 103},
      {"Motion.Unwinder.RangeMax", 223},
      {"Motion.Winder.RangeMin", 198},
      {"Motion.Winder.RangeMax", 392},
      {"Motion.Winder.MaxAllowedDiameter", 305},
  };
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
  for (const auto& [name, value] : gains) p.emplace_back(name, value);
  return p;
}

// The roll sensors' distances, which the builders read by parameter id: name to id.
inline const std::map<std::string, int>& RollSensorDistanceIds() {
  static const std::map<std::string, int> ids = {
      {"Motion.WinderBigRoll.DiamSensDistance", 1048},
      {"Motion.UnwinderBigRoll.DiamSensDistance", 1065},
      {"Motion.Unwinder1000.DiamSensDistance", 1067},
      {"Motion.Unwinder500.DiamSensDistance", 1068}};
  return ids;
}

// The distance a sensor of that id stands at when nothing else says (mm).
inline double DefaultRollSensorDistance(int id) { return id == 1048 || id == 1068 ? 449 : 660; }

// Writes the model's configuration files that the simulated nodes hold the settings of already,
// empty, under the working folder.
inline void WriteEmptyFiles(const MachineModel& model) {
  for (const std::string& file : model.empty_files) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream{file};
  }
}

// Maps boards 1 to 8 and the PLCs of the machine onto its loopback ports, and installs the
// Modbus transport when it has a PLC. False when a board it has does not listen.
inline bool MapOntoLoopback(SimulatedMachine& machine) {
  auto& map = platform::AddressMap::Instance();
  for (int n = 1; n <= 8; ++n) {
    vek_sim::BoardSim* board = machine.Board(n);
    if (board == nullptr) continue;
    if (!board->Listening()) return false;
    const std::string ip = "2.1.1." + std::to_string(n);
    map.Add({ip, vek::kCommandPort}, {"127.0.0.1", board->CommandPort()});
    map.Add({ip, vek::kProcessPort}, {"127.0.0.1", board->ProcessPort()});
  }
  const auto plcs = machine.Plcs();
  for (const auto& [node, port] : plcs)
    map.Add({"2.1.1." + std::to_string(node), SchneiderPLC::kPort}, {"127.0.0.1", port});
  if (!plcs.empty()) InstallModbus(FieldBusManager::Instance(), ModbusTransport::Instance());
  return true;
}

}  // namespace machine_sim

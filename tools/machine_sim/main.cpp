// machine_sim: a whole simulated machine of a chosen model for the printer program. Its boards
// ("vantel_vek:B->...") listen on the loopback addresses the address map gives "2.1.1.B" (ports
// 50000 and 50001), its nodes addressed "ixxat_can:N" (with --usb2can) join the program's
// virtual CAN bus over UDP (the program's PLX_CAN_LINK=<port>), its "Zav-Link" PLCs where the map
// sends "2.1.1.N":502. --write-parameters sets, in the working folder's parameter files, the keys
// that make the program build this machine.
//
//   machine_sim --model N [--usb2can] [--can-link PORT] [--ir-lamps-never] [--write-parameters]
//   machine_sim --list

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "machine_sim/simulated_machine.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/termination_signal.h"

namespace {

// Returns the exit code 2 for a bad command line, so main can return the call itself; failures
// while writing files or starting up exit with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: machine_sim --model N [--usb2can] [--can-link PORT] [--ir-lamps-never] "
               "[--write-parameters]\n       machine_sim --list\n");
  return 2;
}

void List() {
  for (const machine_sim::MachineModel& m : machine_sim::MachineModels())
    std::printf("model %d (Plexafw64 %s): %s\n", m.model, m.option, m.description);
}

// Sets key=value lines in the parameter files of the working folder ("Devices.Enable.X" goes to
// "Devices.par"), keeping every other line.
bool WriteParameters(const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_file;
  for (const auto& p : parameters) by_file[p.first.substr(0, p.first.find('.')) + ".par"].push_back(p);
  for (const auto& [file, keys] : by_file) {
    std::vector<std::string> lines;
    // A missing file just yields no lines, so it is created holding only the new keys.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // The output adds "\r\n" to each line, so a carriage return kept here would be doubled.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line without '=' counts as a key in full. The match is exact: "A =1" has the key "A "
      // and is not replaced by "A".
      const std::string key = line.substr(0, line.find('='));
      bool replaced = false;
      for (const auto& k : keys) replaced = replaced || k.first == key;
      if (!replaced) lines.push_back(line);
    }
    // Replaced keys move to the end of the file; the kept lines stay in their order above them.
    for (const auto& [key, value] : keys) lines.push_back(key + '=' + value);
    // Opened only after the old contents are in memory, since this truncates the file. Binary mode
    // keeps the explicit "\r\n" from being translated again on Windows.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << "\r\n";
    if (!out) {
      std::fprintf(stderr, "machine_sim: cannot write %s\n", file.c_str());
      return false;
    }
    std::printf("machine_sim: wrote %zu keys into %s\n", keys.size(), file.c_str());
  }
  return true;
}

// Creates the files that need only exist, keeping any that do.
bool WriteEmptyFiles(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    // A bare file name has no folder to create and goes straight to the existence check.
    if (const std::size_t slash = file.rfind('/'); slash != std::string::npos)
      std::filesystem::create_directories(file.substr(0, slash));
    if (std::filesystem::exists(file)) continue;
    std::ofstream out(file, std::ios::binary);
    if (!out) {
      std::fprintf(stderr, "machine_sim: cannot write %s\n", file.c_str());
      return false;
    }
    std::printf("machine_sim: wrote an empty %s\n", file.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  machine_sim::MachineChoice choice;
  choice.model = -1;
  long link_port = 0;
  bool write_parameters = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    char* end = nullptr;
    if (arg == "--list") {
      List();
      return 0;
    } else if (arg == "--model" && i + 1 < argc) {
      // strtol leaves end at the first character it cannot use, so "12x" is refused. An option
      // that needs a value but comes last fails the i + 1 < argc test and falls through to Usage.
      choice.model = static_cast<int>(std::strtol(argv[++i], &end, 10));
      if (*end != '\0') return Usage();
    } else if (arg == "--can-link" && i + 1 < argc) {
      link_port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || link_port < 0 || link_port > 65535) return Usage();
    } else if (arg == "--usb2can") {
      choice.usb2can = true;
    } else if (arg == "--ir-lamps-never") {
      choice.ir_lamps_delay_ms = -1;
    } else if (arg == "--write-parameters") {
      write_parameters = true;
    } else {
      return Usage();
    }
  }
  const machine_sim::MachineModel* model = machine_sim::FindMachineModel(choice.model);
  if (model == nullptr) {
    std::fprintf(stderr, "machine_sim: no simulated machine of model %d; these are served:\n",
                 choice.model);
    List();
    return 2;
  }
  // Model 8 addresses every node "ixxat_can:N": its machine is on the card's bus either way.
  if (model->card_only) choice.usb2can = true;
  // From here on choice must be final: the parameters, the CAN link and the machine itself are all
  // made from it.
  if (write_parameters) {
    // The model's units, then what every commissioned printer holds.
    std::vector<std::pair<std::string, std::string>> parameters;
    for (const auto& [key, value] : model->parameters(choice)) {
      std::ostringstream text;
      // Streaming writes a double of 1 as "1", where std::to_string would give "1.000000". The
      // default precision rounds to six significant digits.
      text << value;
      parameters.emplace_back(key, text.str());
    }
    // A key given both here and by the model would be written twice, as WriteParameters drops only
    // lines that were already in the file.
    for (const auto& setting : machine_sim::CommissionedSettings()) parameters.push_back(setting);
    if (!WriteParameters(parameters)) return 1;
  }
  if (write_parameters && !WriteEmptyFiles(model->empty_files)) return 1;

  platform::TerminationSignal stop;
  auto& map = platform::AddressMap::Instance();
  map.SetLoopback(true);
  const auto command = map.Resolve("2.1.1.1", 50000);
  const auto ip = platform::ParseIpv4(command.host);
  if (!ip || (*ip >> 24) != 127) {
    std::fprintf(stderr, "machine_sim: board 1 does not map onto loopback (%s)\n",
                 command.host.c_str());
    return 1;
  }
  machine_sim::MachineWiring wiring;
  // Makes the PLCs listen at the address and port the map gives their "2.1.1.N" instead of on a
  // free port, so a program in another process can find them.
  wiring.plcs_where_mapped = true;
  // This is board 1's address; with a fixed command port the model 12 machine derives the others
  // from it, board 4 at this address plus 3.
  wiring.board.ip = *ip;
  wiring.board.command_port = command.port;
  wiring.board.process_port = map.Resolve("2.1.1.1", 50001).port;
  // Declared before the link and the machine, which both use this bus, so it is destroyed after
  // them on every return path.
  platform::CanBus card;
  std::unique_ptr<platform::CanLink> link;
  if (choice.usb2can) {
    int error = 0;
    link = platform::CanLink::Listen(card, static_cast<std::uint16_t>(link_port), &error);
    if (!link) {
      std::fprintf(stderr, "machine_sim: cannot listen on port %ld (error %d)\n", link_port, error);
      return 1;
    }
    wiring.card_bus = &card;
  }
  std::unique_ptr<machine_sim::SimulatedMachine> machine = model->make(choice, wiring);
  for (const std::string& line : machine->Describe()) std::printf("machine_sim: %s\n", line.c_str());
  // Board gives null for a number the model does not have; model 12, for one, has only boards 1, 4
  // and 5.
  for (int n = 1; n <= 8; ++n) {
    vek_sim::BoardSim* board = machine->Board(n);
    if (board == nullptr) continue;
    const std::string host = map.Resolve("2.1.1." + std::to_string(n), 50000).host;
    if (!board->Listening()) {
      std::fprintf(stderr, "machine_sim: board %d cannot listen on %s\n", n, host.c_str());
      return 1;
    }
    std::printf("machine_sim: board %d on %s, command port %u, process port %u\n", n,
                host.c_str(), board->CommandPort(), board->ProcessPort());
  }
  for (const auto& [node, port] : machine->Plcs()) {
    const std::string ip = "2.1.1." + std::to_string(node);
    const platform::Endpoint at = map.Resolve(ip, 502);
    // Port 0 here means that the PLC's listener did not open, which ends the run as a deaf board
    // does.
    if (port == 0) {
      std::fprintf(stderr, "machine_sim: the PLC \"modbus:%d\" cannot listen on %s:%u\n", node,
                   at.host.c_str(), at.port);
      return 1;
    }
    std::printf("machine_sim: the PLC \"modbus:%d\" (%s:502) on %s, port %u\n", node, ip.c_str(),
                at.host.c_str(), port);
  }
  if (link) std::printf("machine_sim: CAN card bus on 127.0.0.1:%u (PLX_CAN_LINK)\n", link->Port());
  std::printf("machine_sim: start the program with %s; Ctrl-C stops the simulator\n", model->option);
  // Redirected output is usually block-buffered, so without the flush a script waiting for these
  // lines might see nothing while the process sleeps below.
  std::fflush(stdout);
  platform::WaitAny({&stop}, platform::kInfinite);
  // Stops the simulated nodes while the link and the card bus they may use still exist.
  machine.reset();
  return 0;
}

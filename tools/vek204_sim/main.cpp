// Serves VEK204 boards on the loopback addresses the address map gives "2.1.1.N" (ports 50000
// and 50001, or free ports with --free-ports, printed on standard output). --nodes L:a,b,...
// puts simulated CANopen nodes a, b, ... behind CAN line L (0 or 1) of every board.
//   vek204_sim [--boot-loader] [--free-ports] [--nodes L:a,b,...] N [N ...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "canopen_sim/sim_network.h"
#include "platform/address_map.h"
#include "platform/can_bus.h"
#include "platform/termination_signal.h"
#include "vek204_sim/board_sim.h"

int main(int argc, char** argv) {
  bool boot_loader = false;
  bool free_ports = false;
  std::vector<int> boards;
  std::vector<int> nodes[2];
  for (int i = 1; i < argc; ++i) {
    // As the last argument, --nodes has no value and falls through to the board number check,
    // which rejects it.
    if (std::strcmp(argv[i], "--nodes") == 0 && i + 1 < argc) {
      const char* spec = argv[++i];
      const int line = std::atoi(spec);
      const char* list = std::strchr(spec, ':');
      if ((line != 0 && line != 1) || list == nullptr) {
        std::fprintf(stderr, "--nodes L:a,b,... expected, got \"%s\"\n", spec);
        return 2;
      }
      for (const char* p = list + 1; *p; ++p) {
        const int node = std::atoi(p);
        if (node < 1 || node > 127) {
          std::fprintf(stderr, "node 1-127 expected in \"%s\"\n", spec);
          return 2;
        }
        nodes[line].push_back(node);
        while (*p && *p != ',') ++p;
        // At the end of the text the loop must stop here, or its increment would step past the
        // terminator.
        if (!*p) break;
      }
    } else if (std::strcmp(argv[i], "--boot-loader") == 0) {
      boot_loader = true;
    } else if (std::strcmp(argv[i], "--free-ports") == 0) {
      free_ports = true;
    } else {
      const int n = std::atoi(argv[i]);
      // atoi yields 0 for text that is not a number, so misspelt options end here too.
      if (n < 1 || n > 32) {
        std::fprintf(stderr, "board number 1-32 expected, got \"%s\"\n", argv[i]);
        return 2;
      }
      boards.push_back(n);
    }
  }
  if (boards.empty()) {
    std::fprintf(stderr,
                 "usage: vek204_sim [--boot-loader] [--free-ports] [--nodes L:a,b,...] N [N ...]\n");
    return 2;
  }
  platform::TerminationSignal stop;
  auto& map = platform::AddressMap::Instance();
  map.SetLoopback(true);
  // Declared in order of dependence: locals are destroyed in reverse, so boards go before the
  // networks and buses they were given by reference. The pointers keep those objects in place as
  // the vectors grow.
  std::vector<std::unique_ptr<platform::CanBus>> buses;
  std::vector<std::unique_ptr<canopen_sim::SimNetwork>> networks;
  std::vector<std::unique_ptr<vek_sim::BoardSim>> sims;
  for (int n : boards) {
    const std::string host = "2.1.1." + std::to_string(n);
    const auto cmd = map.Resolve(host, 50000);
    const auto ip = platform::ParseIpv4(cmd.host);
    // The top byte is the first octet; anything outside 127.x.x.x is refused before a socket is
    // opened for it.
    if (!ip || (*ip >> 24) != 127) {
      std::fprintf(stderr, "board %d does not map onto loopback (%s)\n", n, cmd.host.c_str());
      return 1;
    }
    vek_sim::BoardOptions o;
    o.ip = *ip;
    o.boot_loader = boot_loader;
    // With --free-ports the options keep their default ports, and the actual ones are read back
    // from the board for the printed line.
    if (!free_ports) {
      o.command_port = cmd.port;
      o.process_port = map.Resolve(host, 50001).port;
    }
    auto sim = std::make_unique<vek_sim::BoardSim>(o);
    if (!sim->Listening()) {
      std::fprintf(stderr, "board %d: cannot listen on %s\n", n, cmd.host.c_str());
      return 1;
    }
    for (int line = 0; line < 2; ++line) {
      // A line without nodes gets no bus and is never attached. Otherwise each board has its own
      // bus and network, so equal node numbers on two boards do not meet.
      if (nodes[line].empty()) continue;
      buses.push_back(std::make_unique<platform::CanBus>());
      networks.push_back(std::make_unique<canopen_sim::SimNetwork>(*buses.back()));
      for (int node : nodes[line]) networks.back()->AddNode(node);
      networks.back()->StartTicking();
      sim->AttachLine(line, *buses.back());
    }
    std::printf("board %d %s command %u process %u\n", n, cmd.host.c_str(), sim->CommandPort(),
                sim->ProcessPort());
    sims.push_back(std::move(sim));
  }
  // Output to a pipe is buffered, so without this a parent process waiting for the port numbers
  // would not see them while the program blocks below.
  std::fflush(stdout);
  platform::WaitAny({&stop}, platform::kInfinite);
  return 0;
}

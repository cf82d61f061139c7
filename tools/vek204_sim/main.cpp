// Serves VEK204 boards on the loopback addresses the address map gives "2.1.1.N" (ports 50000
// and 50001, or free ports with --free-ports, printed on standard output).
//   vek204_sim [--boot-loader] [--free-ports] N [N ...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/address_map.h"
#include "platform/termination_signal.h"
#include "vek204_sim/board_sim.h"

int main(int argc, char** argv) {
  bool boot_loader = false;
  bool free_ports = false;
  std::vector<int> boards;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--boot-loader") == 0) {
      boot_loader = true;
    } else if (std::strcmp(argv[i], "--free-ports") == 0) {
      free_ports = true;
    } else {
      const int n = std::atoi(argv[i]);
      if (n < 1 || n > 32) {
        std::fprintf(stderr, "board number 1-32 expected, got \"%s\"\n", argv[i]);
        return 2;
      }
      boards.push_back(n);
    }
  }
  if (boards.empty()) {
    std::fprintf(stderr, "usage: vek204_sim [--boot-loader] [--free-ports] N [N ...]\n");
    return 2;
  }
  platform::TerminationSignal stop;
  auto& map = platform::AddressMap::Instance();
  map.SetLoopback(true);
  std::vector<std::unique_ptr<vek_sim::BoardSim>> sims;
  for (int n : boards) {
    const std::string host = "2.1.1." + std::to_string(n);
    const auto cmd = map.Resolve(host, 50000);
    const auto ip = platform::ParseIpv4(cmd.host);
    if (!ip || (*ip >> 24) != 127) {
      std::fprintf(stderr, "board %d does not map onto loopback (%s)\n", n, cmd.host.c_str());
      return 1;
    }
    vek_sim::BoardOptions o;
    o.ip = *ip;
    o.boot_loader = boot_loader;
    if (!free_ports) {
      o.command_port = cmd.port;
      o.process_port = map.Resolve(host, 50001).port;
    }
    auto sim = std::make_unique<vek_sim::BoardSim>(o);
    if (!sim->Listening()) {
      std::fprintf(stderr, "board %d: cannot listen on %s\n", n, cmd.host.c_str());
      return 1;
    }
    std::printf("board %d %s command %u process %u\n", n, cmd.host.c_str(), sim->CommandPort(),
                sim->ProcessPort());
    sims.push_back(std::move(sim));
  }
  std::fflush(stdout);
  platform::WaitAny({&stop}, platform::kInfinite);
  return 0;
}

// Serves one stand-in head controller on 127.0.0.1, started as the head-controller program is:
//   head_controller_sim -vk<n> [-small-switch | -mem=800 -large-switch] [-150dpi | -300dpi]
// Ports 50000 (commands), 50001 + c (data of channel c) and 50100 (log), each moved by
// (n - 1) x 1000 and by PLX_HC_PORT_BASE - 50000 when that is set. Runs until terminated.
#include <cstdio>

#include "head_controller_sim/head_controller_sim.h"
#include "platform/termination_signal.h"

int main(int argc, char** argv) {
  const hc_sim::SimOptions options =
      hc_sim::OptionsFromCommandLine(argc, argv, hc_sim::PortBaseFromEnvironment());
  if (options.controller < 1 || options.controller > 8) {
    std::fprintf(stderr, "usage: head_controller_sim -vk<1-8> [switch] [-150dpi|-300dpi]\n");
    return 2;
  }
  platform::TerminationSignal stop;
  hc_sim::HeadControllerSim sim(options);
  if (!sim.Listening()) {
    std::fprintf(stderr, "controller %d: cannot listen on port %u\n", options.controller,
                 options.command_port);
    return 1;
  }
  std::printf("controller %d: commands %u, log %u, data %u..%u, %d nozzles\n", options.controller,
              sim.CommandPort(), sim.LogPort(), sim.DataPort(0), sim.DataPort(7), sim.Nozzles());
  std::fflush(stdout);
  platform::WaitAny({&stop}, platform::kInfinite);
  return 0;
}

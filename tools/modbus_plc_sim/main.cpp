// Serves the PLC's register map on 127.0.0.1 and the given port until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>

#include "modbus_plc_sim/plc_sim.h"
#include "platform/termination_signal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: modbus_plc_sim <port>\n");
    return 2;
  }
  char* end = nullptr;
  const long port = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "modbus_plc_sim: bad port \"%s\"\n", argv[1]);
    return 2;
  }
  platform::TerminationSignal stop;
  modbus_sim::PlcSim sim(static_cast<std::uint16_t>(port));
  if (!sim.Listening()) {
    std::fprintf(stderr, "modbus_plc_sim: cannot listen on port %ld\n", port);
    return 1;
  }
  std::printf("modbus_plc_sim listening on 127.0.0.1:%u\n", sim.Port());
  std::fflush(stdout);
  platform::WaitAny({&stop}, platform::kInfinite);
  return 0;
}

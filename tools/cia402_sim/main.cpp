// cia402_sim: simulated Lexium 32 drives on a virtual CAN bus that other processes join over UDP
// on 127.0.0.1 (the printer application with PLX_CAN_LINK=<port>).
//
//   cia402_sim [--port N] NODE[=mkt]...
//
// Each NODE (1-127) is one drive: a Lexium 32, or an AXOR MKT when written "NODE=mkt". The
// program prints the port it listens on and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "platform/can_bus.h"
#include "platform/clock.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr, "usage: cia402_sim [--port N] NODE[=mkt]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::vector<std::pair<int, bool>> nodes;  // node, MKT
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    char* end = nullptr;
    if (arg == "--port" && i + 1 < argc) {
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0') return Usage();
      continue;
    }
    const long node = std::strtol(arg.c_str(), &end, 10);
    const bool mkt = std::string(end) == "=mkt";
    if ((*end != '\0' && !mkt) || node < 1 || node > 127) return Usage();
    nodes.push_back({static_cast<int>(node), mkt});
  }
  if (nodes.empty() || port < 0 || port > 65535) return Usage();

  platform::CanBus bus;
  int error = 0;
  auto link = platform::CanLink::Listen(bus, static_cast<std::uint16_t>(port), &error);
  if (!link) {
    std::fprintf(stderr, "cia402_sim: cannot listen on port %ld (error %d)\n", port, error);
    return 1;
  }
  canopen_sim::SimNetwork network(bus);
  std::vector<std::unique_ptr<cia402_sim::Cia402Drive>> drives;
  for (const auto& [n, mkt] : nodes) {
    cia402_sim::DriveConfig config;
    config.mkt = mkt;
    drives.push_back(std::make_unique<cia402_sim::Cia402Drive>(network, n, config));
  }
  network.StartTicking();
  std::printf("cia402_sim: %zu drives, listening on 127.0.0.1:%u\n", drives.size(), link->Port());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) platform::SleepMs(100);
  drives.clear();  // before the network they belong to
  return 0;
}

// canopen_sim: simulated CANopen nodes on a virtual CAN bus that other processes join over UDP
// on 127.0.0.1 (the printer application with PLX_CAN_LINK=<port>).
//
//   canopen_sim [--port N] [--bitrate KBIT] [--od FILE] NODE...
//
// NODE is a node number or a range "first-last". --od adds the objects of a dictionary table to
// every node. The program prints the port it listens on and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "canopen_sim/sim_network.h"
#include "platform/can_bus.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr, "usage: canopen_sim [--port N] [--bitrate KBIT] [--od FILE] NODE...\n");
  return 2;
}

bool ParseNodes(const std::string& arg, std::vector<int>& nodes) {
  const std::size_t dash = arg.find('-');
  char* end = nullptr;
  const long first = std::strtol(arg.c_str(), &end, 10);
  long last = first;
  if (dash != std::string::npos) last = std::strtol(arg.c_str() + dash + 1, &end, 10);
  if (end == nullptr || *end != '\0' || first < 1 || last > 127 || first > last) return false;
  for (long n = first; n <= last; ++n) nodes.push_back(static_cast<int>(n));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long bitrate = 500;
  std::vector<canopen_sim::ObjectSpec> extra;
  std::vector<int> nodes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "--bitrate" || arg == "--od") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--port") port = std::strtol(value.c_str(), nullptr, 10);
      if (arg == "--bitrate") bitrate = std::strtol(value.c_str(), nullptr, 10);
      if (arg == "--od") {
        const auto text = platform::ReadTextFile(value);
        std::string error;
        const auto table = text ? canopen_sim::ParseObjectTable(*text, &error) : std::nullopt;
        if (!table) {
          std::fprintf(stderr, "canopen_sim: %s: %s\n", value.c_str(),
                       text ? error.c_str() : "cannot be read");
          return 1;
        }
        extra = *table;
      }
    } else if (!ParseNodes(arg, nodes)) {
      return Usage();
    }
  }
  if (nodes.empty() || port < 0 || port > 65535 || bitrate <= 0) return Usage();

  platform::CanBus bus;
  int error = 0;
  auto link = platform::CanLink::Listen(bus, static_cast<std::uint16_t>(port), &error);
  if (!link) {
    std::fprintf(stderr, "canopen_sim: cannot listen on port %ld (error %d)\n", port, error);
    return 1;
  }
  canopen_sim::SimNetwork network(bus, static_cast<std::uint32_t>(bitrate));
  for (int n : nodes) network.AddNode(n, extra);
  network.StartTicking();
  std::printf("canopen_sim: %zu nodes at %ld kbit/s, listening on 127.0.0.1:%u\n", nodes.size(),
              bitrate, link->Port());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) platform::SleepMs(100);
  return 0;
}

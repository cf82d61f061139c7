// canopen_sim: simulated CANopen nodes on a virtual CAN bus that other processes join over UDP
// on 127.0.0.1 (the printer application with PLX_CAN_LINK=<port>).
//
//   canopen_sim [--port N] [--bitrate KBIT] [--od FILE] NODE...
//
// NODE is a node number or a range "first-last", optionally followed by "=KIND" for a simulated
// device: vek183 and vek196 (axis boards), msa501 (position sensor), atv312 (inverter), m200
// (drive). --od adds the objects of a dictionary table to every plain node. The program prints
// the port it listens on and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "canopen_sim/atv312_node.h"
#include "canopen_sim/axis_board.h"
#include "canopen_sim/m200_node.h"
#include "canopen_sim/msa501_node.h"
#include "canopen_sim/sim_network.h"
#include "platform/can_bus.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: canopen_sim [--port N] [--bitrate KBIT] [--od FILE] NODE[=KIND]...\n");
  return 2;
}

struct NodeSpec {
  int node;
  std::string kind;  // empty: a plain node
};

bool KnownKind(const std::string& kind) {
  return kind.empty() || kind == "vek183" || kind == "vek196" || kind == "msa501" ||
         kind == "atv312" || kind == "m200";
}

bool ParseNodes(const std::string& spec, std::vector<NodeSpec>& nodes) {
  const std::size_t equals = spec.find('=');
  const std::string arg = spec.substr(0, equals);
  const std::string kind = equals == std::string::npos ? "" : spec.substr(equals + 1);
  if (!KnownKind(kind)) return false;
  const std::size_t dash = arg.find('-');
  char* end = nullptr;
  const long first = std::strtol(arg.c_str(), &end, 10);
  long last = first;
  if (dash != std::string::npos) last = std::strtol(arg.c_str() + dash + 1, &end, 10);
  if (end == nullptr || *end != '\0' || first < 1 || last > 127 || first > last) return false;
  for (long n = first; n <= last; ++n) nodes.push_back({static_cast<int>(n), kind});
  return true;
}

std::unique_ptr<canopen_sim::SimNode::Application> AddDevice(canopen_sim::SimNetwork& network,
                                                             const NodeSpec& spec) {
  if (spec.kind == "vek183" || spec.kind == "vek196") {
    canopen_sim::AxisBoardConfig config;
    config.vek196 = spec.kind == "vek196";
    config.identity = config.vek196 ? "VK196 axis board" : "VK183 axis board";
    return std::make_unique<canopen_sim::AxisBoardNode>(network, spec.node, config);
  }
  if (spec.kind == "msa501") return std::make_unique<canopen_sim::Msa501Node>(network, spec.node);
  if (spec.kind == "atv312") return std::make_unique<canopen_sim::Atv312Node>(network, spec.node);
  return std::make_unique<canopen_sim::M200Node>(network, spec.node,
                                                 canopen_sim::M200Node::Config{});
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long bitrate = 500;
  std::vector<canopen_sim::ObjectDef> extra;
  std::vector<NodeSpec> nodes;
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
  std::vector<std::unique_ptr<canopen_sim::SimNode::Application>> devices;
  for (const NodeSpec& n : nodes) {
    if (n.kind.empty())
      network.AddNode(n.node, extra);
    else
      devices.push_back(AddDevice(network, n));
  }
  network.StartTicking();
  std::printf("canopen_sim: %zu nodes at %ld kbit/s, listening on 127.0.0.1:%u\n", nodes.size(),
              bitrate, link->Port());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) platform::SleepMs(100);
  devices.clear();  // before the network they belong to
  return 0;
}

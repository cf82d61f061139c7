// canboot_sim: a simulated CAN-node boot loader on a virtual CAN bus that other processes join
// over UDP on 127.0.0.1 (the flashing tool or the application with PLX_CAN_LINK=<port>).
//
//   canboot_sim [--port N] [--bitrate KBIT] [--node N] [--dialogue lines|blocks]
//               [--fault NAME] [--delay-ms N] [--boot] [--image FILE]
//
// --boot starts in the boot loader (announcing) instead of the node's application. --fault is
// one of no-announce, no-h, wrong-sum, stale-frame, drop-frame, wrong-sdo, chatter. The program
// prints the port it listens on, writes the received image to FILE when the transfer ends, and
// ends then (or on SIGINT or SIGTERM).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "canboot_sim/boot_loader.h"
#include "platform/can_bus.h"
#include "platform/clock.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: canboot_sim [--port N] [--bitrate KBIT] [--node N] [--dialogue "
               "lines|blocks] [--fault NAME] [--delay-ms N] [--boot] [--image FILE]\n");
  return 2;
}

bool ParseLong(const std::string& text, long low, long high, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, canboot_sim::Fault> faults = {
      {"no-announce", canboot_sim::Fault::NoAnnounce}, {"no-h", canboot_sim::Fault::NoH},
      {"wrong-sum", canboot_sim::Fault::WrongSum},     {"stale-frame", canboot_sim::Fault::StaleFrame},
      {"drop-frame", canboot_sim::Fault::DropFrame},   {"wrong-sdo", canboot_sim::Fault::WrongSdoAnswer},
      {"chatter", canboot_sim::Fault::Chatter}};
  long port = 0;
  canboot_sim::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--boot") {
      options.start_in_boot_loader = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    long n = 0;
    if (arg == "--port" && ParseLong(value, 0, 65535, &n)) {
      port = n;
    } else if (arg == "--bitrate" && ParseLong(value, 1, 1000, &n)) {
      options.bitrate_kbit = static_cast<std::uint32_t>(n);
    } else if (arg == "--node" && ParseLong(value, 1, 127, &n)) {
      options.node = static_cast<int>(n);
    } else if (arg == "--delay-ms" && ParseLong(value, 0, 60000, &n)) {
      options.answer_delay_ms = static_cast<int>(n);
    } else if (arg == "--dialogue" && (value == "lines" || value == "blocks")) {
      options.dialogue = value == "lines" ? canboot_sim::Dialogue::Lines : canboot_sim::Dialogue::Blocks;
    } else if (arg == "--fault" && faults.count(value) != 0) {
      options.fault = faults.at(value);
    } else if (arg == "--image") {
      options.image_path = value;
    } else {
      return Usage();
    }
  }

  platform::CanBus bus;
  int error = 0;
  auto link = platform::CanLink::Listen(bus, static_cast<std::uint16_t>(port), &error);
  if (!link) {
    std::fprintf(stderr, "canboot_sim: cannot listen on port %ld (error %d)\n", port, error);
    return 1;
  }
  canboot_sim::BootLoader boot_loader(bus, options);
  std::printf("canboot_sim: node %d at %u kbit/s, listening on 127.0.0.1:%u\n", options.node,
              options.bitrate_kbit, link->Port());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop && !boot_loader.Finished()) platform::SleepMs(20);
  if (boot_loader.Finished()) {
    bus.Flush(1000);
    platform::SleepMs(200);  // the last answer crosses the link before the hub closes
  }
  return 0;
}

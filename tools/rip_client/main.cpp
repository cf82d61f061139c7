// rip_client [--port N] [--width W] [--height H] [--xres X] [--yres Y] [--passes P] [--dir D]
//            [--hq 0|1] [--dpd N] [--colors N] [--seed S] [--name TEXT] [--blank-every N]
//            [--stall-after BYTES --stall-ms MS] [--drop-after BYTES] [--hostile]
// Sends one job (or, with --hostile, every hostile sequence, one connection each) to DataPort on
// 127.0.0.1 and prints each colour's SHA-256. The port defaults to 9100 through the address map.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/address_map.h"
#include "rip_client/rip_client.h"

int main(int argc, char** argv) {
  rip::JobSpec job;
  rip::SendFaults faults;
  bool hostile = false;
  std::uint16_t port = platform::AddressMap::Instance().ServicePort(9100);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hostile") {
      hostile = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "rip_client: %s needs a value\n", arg.c_str());
      return 2;
    }
    const char* value = argv[++i];
    const auto number = [&] { return std::strtoull(value, nullptr, 0); };
    if (arg == "--port")
      port = static_cast<std::uint16_t>(number());
    else if (arg == "--width")
      job.width = static_cast<std::uint32_t>(number());
    else if (arg == "--height")
      job.height = static_cast<std::uint32_t>(number());
    else if (arg == "--xres")
      job.x_resolution = static_cast<std::uint16_t>(number());
    else if (arg == "--yres")
      job.y_resolution = static_cast<std::uint16_t>(number());
    else if (arg == "--passes")
      job.passes = static_cast<std::uint8_t>(number());
    else if (arg == "--dir")
      job.direction = static_cast<std::uint8_t>(number());
    else if (arg == "--hq")
      job.high_quality = static_cast<std::uint8_t>(number());
    else if (arg == "--dpd")
      job.drops_per_dot = static_cast<std::uint8_t>(number());
    else if (arg == "--colors")
      job.colors = static_cast<int>(number());
    else if (arg == "--seed")
      job.seed = number();
    else if (arg == "--name")
      job.name = value;
    else if (arg == "--blank-every")
      job.blank_every = static_cast<int>(number());
    else if (arg == "--stall-after")
      faults.stall_after = number();
    else if (arg == "--stall-ms")
      faults.stall_ms = static_cast<int>(number());
    else if (arg == "--drop-after")
      faults.drop_after = number();
    else {
      std::fprintf(stderr, "rip_client: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (hostile) {
    int failed = 0;
    for (const rip::HostileCase& c : rip::HostileSequences()) {
      const bool sent = rip::SendToPrinter(port, c.stream, {.drop_after = c.stream.size()});
      std::printf("%-40s %s\n", c.name.c_str(), sent ? "sent" : "not sent");
      failed += sent ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
  }
  const rip::BuiltJob built = rip::BuildJob(job);
  const bool sent = rip::SendToPrinter(port, built.stream, faults);
  std::printf("%s %zu bytes, %u bytes per line\n", sent ? "sent" : "failed after sending",
              built.stream.size(), built.line_bytes);
  for (std::size_t c = 0; c < built.color_sha256.size(); ++c)
    std::printf("colour %zu sha256 %s\n", c + 1, built.color_sha256[c].c_str());
  return sent ? 0 : 1;
}

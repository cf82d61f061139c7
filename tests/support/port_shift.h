#pragma once
// Starting a copy of the printer program beside others (other tests, other builds on the same
// machine): a shift of its service ports (PLX_PORT_SHIFT) under which they are all free.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/address_map.h"
#include "platform/socket.h"

namespace testing_support {

// Whether a port of this machine can be bound now.
inline bool PortFree(std::uint16_t port, platform::SocketKind kind) {
  platform::Socket s;
  return port != 0 && s.Open(kind) == 0 && s.Bind({platform::kAnyAddress, port}) == 0;
}

// A shift under which the program's service ports are free: the web server (80, moved by the
// offset of an unprivileged user), DataPort, StatusPort and ControlPort (9100 to 9102), discovery
// (UDP 9101), the remote panels (9200, and 9201 of the main panel) and the sharing server of
// node 1 (51667). The tries start at a point of their own for each process, so that tests running
// at once take different ones.
inline int FreePortShift() {
  const platform::AddressMap& map = platform::AddressMap::Instance();
  const int offset = map.ServicePortOffset();
  const int span = platform::AddressMap::kMaxPortShift;
  const int first = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) % span);
  for (int k = 0; k < span; ++k) {
    const int shift = 1 + (first + 37 * k) % span;
    bool free = PortFree(static_cast<std::uint16_t>(9101 + shift), platform::SocketKind::Udp);
    for (int port : {80 + offset, 9100, 9101, 9102, 9200, 9201, 51667})
      free = free && port + shift <= 65535 &&
             PortFree(static_cast<std::uint16_t>(port + shift), platform::SocketKind::Tcp);
    if (free) return shift;
  }
  return 0;
}

// The command line that starts argv with its service ports moved by shift.
inline std::vector<std::string> WithPortShift(int shift, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "PLX_PORT_SHIFT=" + std::to_string(shift)});
  return argv;
}

}  // namespace testing_support

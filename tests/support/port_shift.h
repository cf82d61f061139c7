#pragma once
// Starting a copy of the printer program beside others (other tests, other builds on the same
// machine): a shift of its service ports (PLX_PORT_SHIFT) under which they are all free, and a
// base for the head-controller programs it starts (PLX_HC_PORT_BASE).

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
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

// The unprivileged ports a browser refuses to open ("unsafe ports"): a test's headless Chromium
// shows an error page instead of the program's web pages there.
inline bool BrowserRefusesPort(int port) {
  static constexpr int kRefused[] = {1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060,  5061, 6000,
                                     6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  for (int refused : kRefused)
    if (port == refused) return true;
  return false;
}

// A shift under which the program's service ports are free and none is one a browser refuses: the web server (80, moved by the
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
      free = free && port + shift <= 65535 && !BrowserRefusesPort(port + shift) &&
             PortFree(static_cast<std::uint16_t>(port + shift), platform::SocketKind::Tcp);
    if (free) return shift;
  }
  return 0;
}

// A base for the head-controller programs' ports (PLX_HC_PORT_BASE) under which those of the
// first `controllers` are free now, all at once: controller n (from 1) takes base + (n - 1) x 1000
// for its commands, + 1 to + 8 for its channels' data and + 100 for its log. Chosen at random
// above every shifted service port and below the ephemeral range, so that tests starting at the
// same moment seldom pick overlapping ones and never one a program started beside them is still
// to bind; 0 when none is free.
inline int FreeHeadPortBase(int controllers) {
  std::mt19937 random(std::random_device{}());
  const int lowest = 9210 + platform::AddressMap::kMaxPortShift;
  const int highest = 32000 - 1000 * controllers;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto steps = static_cast<unsigned>((highest - lowest) / 10);
    const int base = lowest + static_cast<int>(random() % steps) * 10;
    bool free = true;
    std::vector<std::unique_ptr<platform::Socket>> held;
    for (int n = 0; n < controllers && free; ++n) {
      for (int p : {0, 1, 2, 3, 4, 5, 6, 7, 8, 100}) {
        auto s = std::make_unique<platform::Socket>();
        if (s->Open(platform::SocketKind::Tcp) != 0 ||
            s->Bind({platform::kAnyAddress, static_cast<std::uint16_t>(base + n * 1000 + p)}) != 0) {
          free = false;
          break;
        }
        held.push_back(std::move(s));
      }
    }
    if (free) return base;
  }
  return 0;
}

// The command line that starts argv with its service ports moved by shift.
inline std::vector<std::string> WithPortShift(int shift, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "PLX_PORT_SHIFT=" + std::to_string(shift)});
  return argv;
}

}  // namespace testing_support

// share_peer <node> <port file> [port]
//
// Serves sharing node <node> on [port] (a free port when missing) and writes the port, as
// decimal text, to <port file> once it listens. Published: the variables "Counter" (int,
// writable) and "Echo" (int, read-only), the parameter "Peer.Speed" (double 0..100, writable)
// and the command "Pause" (id 9). The peer answers what its client changes:
//   Counter changed          -> Echo := 2 * Counter, wrapped to 32 bits as two's complement
//   Peer.Speed changed       -> Echo := 1000 + Peer.Speed (whole part, within the int range)
//   state of Pause changed   -> the same state back to the subscribers of Pause
// It ends after a minute at the latest, so that a test that died leaves nothing behind.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelvar.h"
#include "frameworklib/share.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/window_messages.h"

namespace {

constexpr int kPauseCommand = 9;
constexpr std::int64_t kLifetimeMs = 60'000;
constexpr std::int64_t kPollMs = 10;

// Any value a client writes is answered: the doubling wraps instead of overflowing.
int Doubled(int v) { return static_cast<int>(2u * static_cast<std::uint32_t>(v)); }

int SpeedEcho(double speed) {
  if (!std::isfinite(speed)) return 1000;
  return 1000 + static_cast<int>(std::clamp(speed, -1e9, 1e9));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: share_peer <node> <port file> [port]\n");
    return 2;
  }
  const int node = std::atoi(argv[1]);
  const std::string port_file = argv[2];
  const auto port = static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 0);
  const auto share_port = static_cast<std::uint16_t>(share::kBasePort + node);
  platform::AddressMap::Instance().Add({"2.1.1." + std::to_string(100 + node), share_port},
                                       {"127.0.0.1", port});

  QELvar<int> counter;
  QELvar<int> echo;
  auto* speed = new QELparm("Peer.Speed", 0.0, 10.0, 100.0, static_cast<double*>(nullptr), 1,
                            "%.1lf");
  QELshare::PublishVar("Counter", counter, true);
  QELshare::PublishVar("Echo", echo, false);
  QELshare::PublishParm("Peer.Speed", *speed, true);
  QELshare::PublishCommand("Pause", kPauseCommand);

  QELshare server;
  server.StartServer(node);
  if (server.LocalPort() == 0 ||
      !platform::WriteFileAtomic(port_file, std::to_string(server.LocalPort()))) {
    std::fprintf(stderr, "share_peer: cannot serve node %d\n", node);
    return 1;
  }

  int last_counter = 0;
  const std::int64_t end_ms = platform::MonotonicMs() + kLifetimeMs;
  while (platform::MonotonicMs() < end_ms) {
    if (auto msg = platform::MainWindowQueue().Get(kPollMs); msg && msg->message == kWmPanelCommand) {
      if (msg->wparam == kPauseCommand) SendPanelCommandState(kPauseCommand, msg->lparam != 0);
      if (msg->wparam == -1 && msg->lparam == speed->Id()) {
        echo.Set(SpeedEcho(speed->Value()));
      }
    }
    if (counter.value != last_counter) {
      last_counter = counter.value;
      echo.Set(Doubled(last_counter));
    }
  }
  return 0;
}

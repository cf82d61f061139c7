// share_peer <node> <port file> [port] [-dryer]
//
// Serves sharing node <node> on [port] (a free port when missing) and writes the port, as
// decimal text, to <port file> once it listens. Published: the variables "Counter" (int,
// writable) and "Echo" (int, read-only), the parameter "Peer.Speed" (double 0..100, writable)
// and the command "Pause" (id 9). The peer answers what its client changes:
//   Counter changed          -> Echo := 2 * Counter, wrapped to 32 bits as two's complement
//   Peer.Speed changed       -> Echo := 1000 + Peer.Speed (whole part, within the int range)
//   state of Pause changed   -> the same state back to the subscribers of Pause
// With -dryer it plays the dryer program as the printer links to it: the read-only booleans
// "Ready", "Fault", "FabricPresent" and "MaxDiamReached" and the commands "ShowPanel",
// "HidePanel", "Initialize" and "Exit". Their values come from the file <port file>.set, read
// whenever it changes: one "Name=0" or "Name=1" per line; for a command the line sends that
// state to its subscribers. Lines naming nothing are ignored. The command states its client
// sends are kept, one "Name=0" or "Name=1" line each in the order received, in <port file>.got.
// It ends after a minute at the latest, so that a test that died leaves nothing behind.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// The dryer program's side of the link.
struct Dryer {
  static constexpr const char* kVariables[] = {"Ready", "Fault", "FabricPresent", "MaxDiamReached"};
  static constexpr const char* kCommands[] = {"ShowPanel", "HidePanel", "Initialize", "Exit"};
  static constexpr int kFirstCommand = 101;
  QELvar<bool> values[4];
  std::string last;
  std::string received;
  std::int64_t last_repeat_ms = 0;

  void Publish() {
    for (int i = 0; i < 4; ++i) QELshare::PublishVar(kVariables[i], values[i], false);
    for (int i = 0; i < 4; ++i) QELshare::PublishCommand(kCommands[i], kFirstCommand + i);
  }
  // Applies the control file when it changed. The values also go out again every 200 ms: one
  // set while a subscription was still being made may have missed that link.
  void Follow(const std::string& path) {
    if (const std::int64_t now = platform::MonotonicMs(); now - last_repeat_ms >= 200) {
      last_repeat_ms = now;
      if (ShareVarSender send = GetShareVarSender())
        for (QELvar<bool>& v : values) send(v, true);
    }
    const std::optional<std::string> text = platform::ReadFile(path);
    if (!text || *text == last) return;
    last = *text;
    std::size_t at = 0;
    while (at < text->size()) {
      std::size_t end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      const std::string line = text->substr(at, end - at);
      at = end + 1;
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(0, eq);
      const bool on = line.compare(eq + 1, 1, "1") == 0;
      for (int i = 0; i < 4; ++i) {
        if (name == kVariables[i]) values[i].Set(on);
        if (name == kCommands[i]) SendPanelCommandState(kFirstCommand + i, on);
      }
    }
  }
  // A command state from the client: written down for the test.
  void Received(const std::string& path, std::int64_t command, std::int64_t state) {
    if (command < kFirstCommand || command >= kFirstCommand + 4) return;
    received += std::string(kCommands[command - kFirstCommand]) + (state != 0 ? "=1\n" : "=0\n");
    platform::WriteFileAtomic(path, received);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: share_peer <node> <port file> [port]\n");
    return 2;
  }
  const int node = std::atoi(argv[1]);
  const std::string port_file = argv[2];
  std::uint16_t port = 0;
  bool dryer_mode = false;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "-dryer")
      dryer_mode = true;
    else
      port = static_cast<std::uint16_t>(std::atoi(argv[i]));
  }
  const auto share_port = static_cast<std::uint16_t>(share::kBasePort + node);
  platform::AddressMap::Instance().Add({"2.1.1." + std::to_string(100 + node), share_port},
                                       {"127.0.0.1", port});

  QELvar<int> counter;
  QELvar<int> echo;
  auto* speed =
      new QELparm("Peer.Speed", 0.0, 10.0, 100.0, static_cast<double*>(nullptr), 1, "%.1lf");
  QELshare::PublishVar("Counter", counter, true);
  QELshare::PublishVar("Echo", echo, false);
  QELshare::PublishParm("Peer.Speed", *speed, true);
  QELshare::PublishCommand("Pause", kPauseCommand);
  Dryer dryer;
  if (dryer_mode) dryer.Publish();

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
    if (auto msg = platform::MainWindowQueue().Get(kPollMs);
        msg && msg->message == kWmPanelCommand) {
      if (msg->wparam == kPauseCommand) SendPanelCommandState(kPauseCommand, msg->lparam != 0);
      if (dryer_mode) dryer.Received(port_file + ".got", msg->wparam, msg->lparam);
      if (msg->wparam == -1 && msg->lparam == speed->Id()) {
        echo.Set(SpeedEcho(speed->Value()));
      }
    }
    if (dryer_mode) dryer.Follow(port_file + ".set");
    if (counter.value != last_counter) {
      last_counter = counter.value;
      echo.Set(Doubled(last_counter));
    }
  }
  return 0;
}

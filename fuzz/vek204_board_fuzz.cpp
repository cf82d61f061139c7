// libFuzzer target: what a VEK204 board answers the host. The input's first two bytes give the
// length of the upload channel's part (the firmware upload's replies and echoes), which follows;
// the rest are the command channel's 64-byte replies, read by the start-up (version, network
// configuration, scan, node configuration) and then by the single commands (SDO read and write,
// mapped inputs, PDO mapping, board mode). Every reply is bounded by the caller's buffer, and an
// upload the board accepted must have carried every line of the file, in order, in its blocks.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/vek204_board.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "socket_peer_fuzz_harness.h"

namespace {

constexpr int kBoard = 3;
const char kFirmware[] =
    "S00600004844521B\n"
    "S107000100112233F1\n"
    "S107000200112233F0\n"
    "S70500000000FA\n";

// The file's lines as the board must receive them, each ended by CR LF.
std::string SentLines() {
  std::string out;
  std::string text = kFirmware;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out += text.substr(at, end - at) + "\r\n";
    at = end + 1;
  }
  return out;
}

// A loopback listener of the harness's own; its port.
int ListenerOn(std::uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    std::abort();
  *port = ntohs(a.sin_port);
  return fd;
}

struct Setup {
  fuzz_support::RemovedAtExit folder;
  platform::FakeClock clock;
  int command = -1;
  int process = -1;
  std::string file;
  FieldBusManager manager;
  Setup() {
    platform::SetClock(&clock);
    std::uint16_t command_port = 0, process_port = 0;
    command = ListenerOn(&command_port);
    process = ListenerOn(&process_port);
    const std::string host = "2.1.1." + std::to_string(kBoard);
    auto& map = platform::AddressMap::Instance();
    map.Add({host, vek::kCommandPort}, {"127.0.0.1", command_port});
    map.Add({host, vek::kProcessPort}, {"127.0.0.1", process_port});
    const auto dir = std::filesystem::temp_directory_path() /
                     ("plx_vek_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    folder.path = dir.string();
    file = (dir / "fw.mhx").string();
    std::ofstream(file, std::ios::binary) << kFirmware;
  }
};

// Serves every connection to one listener while it lives: connection number `scripted` (from 1)
// gets the bytes, the others nothing; each peer ends when the board closes its side.
class Acceptor {
 public:
  Acceptor(int listener, std::span<const std::uint8_t> bytes, int scripted)
      : listener_(listener), bytes_(bytes), scripted_(scripted) {
    if (wake_ < 0) std::abort();
    thread_ = std::thread([this] { Run(); });
  }
  ~Acceptor() { Stop(); }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Ends accepting, then waits for every peer (the board must have closed its connections).
  void Stop() {
    if (wake_ < 0) return;  // stopped before
    stop_.store(true);
    const std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) != sizeof one) std::abort();
    if (thread_.joinable()) thread_.join();
    for (auto& p : peers_) p->Join();
    close(wake_);
    wake_ = -1;
  }
  // What the scripted connection's board side sent (after Stop); empty without one.
  std::vector<std::uint8_t> ScriptedReceived() const {
    return scripted_peer_ != nullptr ? scripted_peer_->Received() : std::vector<std::uint8_t>{};
  }

 private:
  void Run() {
    // Sleeps until a connection or the stop comes: a case does not wait out a poll's slice.
    while (!stop_.load()) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, -1) < 1 || (p[0].revents & POLLIN) == 0) continue;
      const int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      const bool script = ++count_ == scripted_;
      peers_.push_back(std::make_unique<fuzz_support::Peer>(
          script ? bytes_ : std::span<const std::uint8_t>(), conn));
      if (script) scripted_peer_ = peers_.back().get();
    }
  }
  int listener_;
  std::span<const std::uint8_t> bytes_;
  int scripted_;
  int count_ = 0;
  std::atomic<bool> stop_{false};
  int wake_ = eventfd(0, EFD_CLOEXEC);
  std::thread thread_;
  std::vector<std::unique_ptr<fuzz_support::Peer>> peers_;
  const fuzz_support::Peer* scripted_peer_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size < 2) return 0;
  const std::size_t upload_size = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const std::span<const std::uint8_t> upload(data + 2, upload_size);
  const std::span<const std::uint8_t> commands(data + 2 + upload_size, size - 2 - upload_size);

  vek::BoardSettings settings;
  settings.connect_window_ms = 0;
  settings.connect_attempts = 1;
  settings.reply_timeout_ms = 2000;
  settings.reset_wait_ms = 10;
  settings.upload_reply_timeout_ms = 2000;
  settings.upload_restart_wait_ms = 10;
  settings.no_watchdog = true;
  // The command channel's first connection and the process channel's second (the upload's; the
  // first is the start-up's) are scripted.
  Acceptor command(setup.command, commands, 1);
  Acceptor process(setup.process, upload, 2);
  bool uploaded = false;
  {
    vek::VEK204Board board(&setup.manager, "VEK204[3]", kBoard, settings);
    board.Init();
    if (board.CommandOpen()) {
      std::vector<std::uint8_t> small(3);
      board.ReadSdo(1, 5, 0x6040, 2, static_cast<int>(small.size()), small.data());
      std::vector<std::uint8_t> large(60);
      board.ReadSdo(0, 7, 0x1008, 0, static_cast<int>(large.size()), large.data());
      const std::uint8_t value[4] = {1, 2, 3, 4};
      board.WriteSdo(1, 5, 0x6040, 0, 4, value);
      board.ConfigureMappedInput(0, 4, 0, 1, 14, 10, true);
      board.ReconfigureMappedInput(1, 2, 14, 5, true);
      board.MapPdoToPdo(0x01020304, 0x05060708);
      board.SetBoardMode();
      board.ConfigureNode(1, 6, {1, 2, 3, 4, 5, 6, 7, 8}, {true, false});
    }
    uploaded = board.UpdateFirmware("VEK204[3] CPU", setup.file.c_str(), 14, 0, 0, 0);
    board.Disconnect(false);
  }
  command.Stop();
  process.Stop();
  if (uploaded) {
    // The start frame, then blocks of a count byte and lines, then the final frame.
    const std::vector<std::uint8_t> sent = process.ScriptedReceived();
    if (sent.size() < 2 * vek::kFrameSize) __builtin_trap();
    std::string lines;
    std::size_t at = vek::kFrameSize;
    const std::size_t end = sent.size() - vek::kFrameSize;
    while (at < end) {
      int n = sent[at++];
      while (n-- > 0) {
        const auto* from = sent.data() + at;
        const auto* stop = static_cast<const std::uint8_t*>(std::memchr(from, '\n', end - at));
        if (stop == nullptr) __builtin_trap();
        lines.append(reinterpret_cast<const char*>(from), stop + 1 - from);
        at += static_cast<std::size_t>(stop + 1 - from);
      }
    }
    if (lines != SentLines()) __builtin_trap();
  }
  return 0;
}

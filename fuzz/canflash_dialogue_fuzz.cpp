// libFuzzer target: the CAN boot loader's side of a VantelFlash run. A board on the card's bus
// announces itself until the tool answers, then answers every frame the tool sends with the
// frames the input gives (per tool frame one byte: how many answers, 0 to 2, then each answer's
// length byte, 0x10 for a remote frame, and eight data bytes). With the first input byte odd
// the tool first resets the node by SDO, answered the same way. A run that reports success must
// have put exactly the firmware's record stream and the end byte on the bus.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "canflash/flash_tool.h"
#include "platform/can_bus.h"
#include "platform/clock.h"
#include "platform/vci_line.h"
#include "socket_peer_fuzz_harness.h"

namespace {

constexpr int kNode = 9;
// The fake clock's step: a fifth of the tool's shortest time-out.
constexpr std::int64_t kLeapMs = 400;

// Four records of 16 data bytes at 16-bit addresses (more than one 80-byte block with their
// count and address bytes), between a header and an end record.
const char kFirmware[] =
    "S00600004844521B\r\n"
    "S1131000000102030405060708090A0B0C0D0E0F64\r\n"
    "S1131010101112131415161718191A1B1C1D1E1F54\r\n"
    "S1131020202122232425262728292A2B2C2D2E2F44\r\n"
    "S1131030303132333435363738393A3B3C3D3E3F34\r\n"
    "S9030000FC\r\n";

// The bytes the board must receive for kFirmware: count, address and data of every data record
// and of the end record, then the end byte.
std::vector<std::uint8_t> ExpectedStream() {
  std::vector<std::uint8_t> out;
  for (int r = 0; r < 4; ++r) {
    out.push_back(0x13);
    out.push_back(0x10);
    out.push_back(static_cast<std::uint8_t>(0x10 * r));
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(0x10 * r + i));
  }
  out.insert(out.end(), {0x03, 0x00, 0x00, 0x04});
  return out;
}

struct Setup {
  fuzz_support::RemovedAtExit folder;
  std::string file;
  platform::FakeClock clock;
  Setup() {
    const auto dir = std::filesystem::temp_directory_path() / ("plx_canflash_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    folder.path = dir.string();
    file = (dir / "fw.s19").string();
    std::ofstream(file, std::ios::binary) << kFirmware;
    const std::string config = (dir / "ixxat_hw.txt").string();
    std::ofstream(config, std::ios::binary) << "board 7 0\n";
    setenv("PLX_IXXAT_HW", config.c_str(), 1);
    platform::SetClock(&clock);
  }
};

class Board {
 public:
  explicit Board(std::span<const std::uint8_t> script) : script_(script) {
    port_ = platform::vci::CardBus().Attach(
        "fuzz boot loader", [this](const platform::CanFrame& f) { OnFrame(f); }, 125);
  }
  ~Board() { port_.reset(); }

  // Announces until the tool's first frame of the stream comes.
  bool Announcing() const { return !heard_.load(); }
  void Announce() {
    platform::CanFrame k;
    k.id = 0x5C0 + kNode;
    k.dlc = 1;
    k.data[0] = 'k';
    port_->Send(k);
  }
  std::vector<std::uint8_t> Stream() {
    std::lock_guard lock(mu_);
    return stream_;
  }

 private:
  void OnFrame(const platform::CanFrame& f) {
    std::uint16_t answer_id = 0;
    if (f.id == 0x600 + kNode) {
      answer_id = 0x580 + kNode;
    } else if (f.id == 0x640 + kNode) {
      answer_id = 0x5C0 + kNode;
      std::lock_guard lock(mu_);
      if (!heard_.load()) {
        heard_.store(true);
      } else {
        for (int i = 0; i < f.dlc; ++i) stream_.push_back(f.data[i]);
      }
    } else {
      return;
    }
    std::vector<platform::CanFrame> answers;
    {
      std::lock_guard lock(mu_);
      const int n = Byte() % 3;
      for (int i = 0; i < n && at_ < script_.size(); ++i) {
        platform::CanFrame a;
        a.id = answer_id;
        const std::uint8_t length = Byte();
        a.dlc = static_cast<std::uint8_t>(std::min(length & 0x0F, 8));
        a.rtr = (length & 0x10) != 0;
        for (auto& b : a.data) b = Byte();
        answers.push_back(a);
      }
    }
    for (const auto& a : answers) port_->Send(a);
  }
  std::uint8_t Byte() { return at_ < script_.size() ? script_[at_++] : 0; }

  std::span<const std::uint8_t> script_;
  std::size_t at_ = 0;
  std::mutex mu_;
  std::atomic<bool> heard_{false};
  std::vector<std::uint8_t> stream_;  // what came after the tool's "k": "M", the records, the end
  std::unique_ptr<platform::CanPort> port_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  const bool reset = (data[0] & 1) != 0;
  Board board(std::span(data + 1, size - 1));
  // Time-outs run on the fake clock, moved kLeapMs at a time once every frame on the bus has
  // been delivered, so that a time-out runs out fast and never while an answer is on its way;
  // the board announces every 2 s of it.
  std::atomic<bool> done{false};
  std::thread time([&] {
    std::int64_t next_announce = 0;
    while (!done.load()) {
      platform::vci::CardBus().Flush();
      setup.clock.AdvanceMs(kLeapMs);
      if (board.Announcing() && platform::MonotonicMs() >= next_announce) {
        board.Announce();
        next_announce = platform::MonotonicMs() + 2000;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::FILE* sink = std::fopen("/dev/null", "w");
  canflash::FlashTool tool(kNode, false, sink, sink);
  const int result = tool.FlashBoard(setup.file, reset);
  done.store(true);
  time.join();
  std::fclose(sink);
  platform::vci::CardBus().Flush();
  if (result == canflash::kUpdateDone) {
    std::vector<std::uint8_t> want = {'M'};
    const auto stream = ExpectedStream();
    want.insert(want.end(), stream.begin(), stream.end());
    if (board.Stream() != want) __builtin_trap();
  }
  return 0;
}

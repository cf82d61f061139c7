#pragma once
// A simulated CAN-node boot loader on a virtual CAN bus. The node's application takes the SDO
// request that starts the boot loader (object 4800h); the boot loader then announces itself with
// 'k', shakes hands ('k', 'M' -> 'M', 'h') and takes a firmware in one of the two dialogues the
// machine's boards speak: S-record text lines, each acknowledged with the running byte sum, or
// the binary record stream in 80-byte blocks, each acknowledged with the block's sum. What it
// received is kept (and written to a file on request), so tests compare it with the source.
//
// Faults are injected by request. Frames are answered from the bus's delivery thread, or from
// the simulator's own timer thread when answers are slowed down.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/can_bus.h"
#include "platform/thread.h"

namespace canboot_sim {

enum class Dialogue : std::uint8_t {
  Lines,   // text lines: 0x80 + length, 'c' + running sum, trailer 0x80 + count, 'R' -> 'r'
  Blocks,  // record stream in 80-byte blocks with block sums, end byte 04h
};

enum class Fault : std::uint8_t {
  None,
  NoAnnounce,      // never says 'k'
  NoH,             // answers 'M' but never 'h'
  WrongSum,        // the first acknowledgement carries a wrong sum
  StaleFrame,      // the SDO answer is sent twice (a late frame still queued at the host)
  DropFrame,       // the 3rd firmware frame is lost
  WrongSdoAnswer,  // the SDO request is answered with an abort
  Chatter,         // frames not starting with 'k' before each announcement
};

struct Options {
  int node = 1;
  Dialogue dialogue = Dialogue::Blocks;
  std::uint32_t bitrate_kbit = 125;
  Fault fault = Fault::None;
  int answer_delay_ms = 0;        // every answer goes out this late (real time)
  bool start_in_boot_loader = false;  // announce at once, without the SDO request
  int announce_period_ms = 100;      // between two announcements (real time)
  std::string image_path;         // where the received image is written when the transfer ends
  // Carried by a node's application: only the reset request is answered, every other SDO
  // request is the application's.
  bool sdo_reset_only = false;
};

class BootLoader {
 public:
  BootLoader(platform::CanBus& bus, Options options);
  ~BootLoader();
  BootLoader(const BootLoader&) = delete;
  BootLoader& operator=(const BootLoader&) = delete;

  // The firmware bytes received so far: the lines' text, or the record stream without the end
  // byte.
  std::vector<std::uint8_t> Image();
  // The transfer ended: the final acknowledgement was sent.
  bool Finished();
  int FramesReceived();

 private:
  enum class Phase : std::uint8_t { Application, Announcing, WaitM, Transfer, WaitRestart, Done };
  void OnFrame(const platform::CanFrame& frame);
  void OnSdo(const platform::CanFrame& frame);
  void OnBootFrame(const platform::CanFrame& frame);
  void OnLinesFrame(const platform::CanFrame& frame);
  void OnBlocksFrame(const platform::CanFrame& frame);
  void Answer(std::vector<std::uint8_t> bytes, std::uint16_t id, int extra_delay_ms = 0);
  void AnswerBoot(std::vector<std::uint8_t> bytes, int extra_delay_ms = 0) {
    Answer(std::move(bytes), static_cast<std::uint16_t>(0x5C0 + options_.node), extra_delay_ms);
  }
  void Finish();
  void Timer();

  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::Application;  // guarded by mu_
  std::vector<std::uint8_t> image_;   // guarded by mu_
  int frames_ = 0;                    // firmware frames received, guarded by mu_
  bool wrong_sum_sent_ = false;       // guarded by mu_
  // Lines: running sum, bytes of the current line still expected, lines received.
  std::uint8_t running_sum_ = 0;
  int line_left_ = 0;
  std::uint32_t lines_ = 0;
  // Blocks: sum and count of the current block, bytes of the current record still expected.
  std::uint8_t block_sum_ = 0;
  int block_count_ = 0;
  int record_left_ = 0;
  struct Pending {
    std::int64_t due_ms;
    platform::CanFrame frame;
  };
  std::vector<Pending> pending_;  // guarded by mu_
  std::int64_t next_announce_ms_ = 0;
  bool stop_ = false;             // guarded by mu_
  std::unique_ptr<platform::CanPort> port_;
  platform::Thread timer_;
};

}  // namespace canboot_sim

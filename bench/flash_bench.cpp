// Flashing a 512 KiB image with the flashing tool through the simulated boot loader, the two
// on buses joined over the virtual bus's UDP link (as when the tool runs in its own process),
// beside the raw frame rate of that same link in the same run: frames sent one way as fast as
// the link takes them (a window of 256 in flight). The real limit is the CAN bit rate, which the virtual bus does not impose.
// The protocol's own cost is in a second reference: the same frames of the same lengths, with a
// wait for a one-frame answer after every 80 bytes, sent and answered by bare ports with nothing
// of the tool (no driver layer, no file, no record parsing).
// Reported: wall and CPU time per KiB of the flash, the frames it sent, the raw time per frame,
// and the flash's time over the protocol reference (goal: at most 1.1).

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <mutex>
#include <condition_variable>
#include <memory>
#include <thread>

#include "bench_goals.h"
#include "canboot_sim/boot_loader.h"
#include "canflash/flash_tool.h"
#include "platform/can_bus.h"
#include "platform/vci_line.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// S1 records of 32 data bytes covering `bytes`, then the end record.
std::string Firmware(std::size_t bytes) {
  std::string text;
  char line[96];
  for (std::size_t at = 0; at < bytes; at += 32) {
    const unsigned address = static_cast<unsigned>(at & 0xFFFF);
    unsigned sum = 35 + (address >> 8) + (address & 0xFF);
    int n = std::snprintf(line, sizeof line, "S123%04X", address);
    for (int i = 0; i < 32; ++i) {
      const unsigned b = static_cast<unsigned>((at + i) * 31 % 251);
      sum += b;
      n += std::snprintf(line + n, sizeof line - n, "%02X", b);
    }
    std::snprintf(line + n, sizeof line - n, "%02X\r\n", (~sum) & 0xFF);
    text += line;
  }
  return text + "S9030000FC\r\n";
}

}  // namespace

int main() {
  platform::CanBus& hub_bus = platform::CanBusNamed("flash-bench-hub");
  auto hub = platform::CanLink::Listen(hub_bus, 0);
  if (!hub) return 1;
  setenv("PLX_CAN_BUS", "flash-bench-card", 1);
  setenv("PLX_CAN_LINK", std::to_string(hub->Port()).c_str(), 1);
  setenv("PLX_IXXAT_HW", "/nonexistent", 1);
  platform::vci::JoinHubFromEnvironment();
  platform::CanBus& card_bus = platform::vci::CardBus();

  // Raw: frames from the card's bus to the hub's, counted on arrival.
  constexpr int kRawFrames = 100'000;
  std::atomic<int> arrived{0};
  auto counter = hub_bus.Attach("count", [&](const platform::CanFrame&) { arrived.fetch_add(1); }, 125);
  auto sender = card_bus.Attach("send", nullptr, 125);
  platform::CanFrame frame;
  frame.id = 0x645;
  frame.dlc = 8;
  const double raw_start = Now();
  // At most a window of frames in flight, so the link's socket buffers never drop any.
  constexpr int kWindow = 256;
  for (int i = 0; i < kRawFrames;) {
    if (i - arrived.load() >= kWindow && Now() - raw_start < 30) {
      std::this_thread::yield();
      continue;
    }
    frame.data[0] = static_cast<std::uint8_t>(i);
    if (sender->Send(frame) == platform::CanSendResult::Sent) ++i;
  }
  // The link is UDP: a frame it lost never arrives, so the time is taken at the last arrival.
  double last_arrival = Now();
  for (int seen = arrived.load(); seen < kRawFrames && Now() - last_arrival < 1.0;) {
    std::this_thread::yield();
    if (arrived.load() != seen) {
      seen = arrived.load();
      last_arrival = Now();
    }
  }
  const double raw_s = last_arrival - raw_start;
  const double raw_per_frame_us = raw_s * 1e6 / arrived.load();
  counter.reset();
  sender.reset();

  // Reference: the transfer's frame lengths (a count byte alone, then pieces of up to 8 bytes,
  // split at the 80-byte block boundary), a block answer awaited after each 80 bytes.
  constexpr std::size_t kImage = 512 * 1024;
  std::vector<int> lengths;
  {
    int in_block = 0;
    auto add = [&](int n) {
      if (in_block + n < 80) {
        lengths.push_back(n);
        in_block += n;
        return;
      }
      lengths.push_back(80 - in_block);
      lengths.push_back(-1);  // wait for the block's answer
      if (n > 80 - in_block) lengths.push_back(n - (80 - in_block));
      in_block = n > 80 - in_block ? n - (80 - in_block) : 0;
    };
    for (std::size_t at = 0; at < kImage; at += 32) {
      add(1);
      for (int piece : {8, 8, 8, 8, 2}) add(piece);
    }
    add(1);  // the end record's count
    add(2);
    add(1);  // the end byte
    lengths.push_back(-1);
  }
  std::mutex mu;
  std::condition_variable cv;
  int answers = 0;
  int counted = 0;
  std::unique_ptr<platform::CanPort> echo;
  echo = hub_bus.Attach(
      "echo",
      [&](const platform::CanFrame& f) {
        counted += f.dlc;
        if (counted >= 80) {
          counted -= 80;
          platform::CanFrame a;
          a.id = 0x5C5;
          a.dlc = 1;
          echo->Send(a);
        }
      },
      125);
  auto receiver = card_bus.Attach(
      "answers",
      [&](const platform::CanFrame&) {
        std::lock_guard lock(mu);
        ++answers;
        cv.notify_all();
      },
      125);
  sender = card_bus.Attach("send", nullptr, 125);
  int reference_frames = 0;
  const double ref_start = Now();
  int awaited = 0;
  for (int n : lengths) {
    if (n < 0) {
      ++awaited;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return answers >= awaited; })) break;
      continue;
    }
    frame.dlc = static_cast<std::uint8_t>(n);
    while (sender->Send(frame) != platform::CanSendResult::Sent) std::this_thread::yield();
    ++reference_frames;
  }
  const double reference_s = Now() - ref_start;
  echo.reset();
  receiver.reset();
  sender.reset();

  {
    std::ofstream("flash_bench.s19", std::ios::binary) << Firmware(kImage);
  }
  canboot_sim::Options options;
  options.node = 5;
  options.start_in_boot_loader = true;
  canboot_sim::BootLoader board(hub_bus, options);
  std::FILE* dots = std::fopen("/dev/null", "w");
  canflash::FlashTool tool(5, false, dots, dots);
  const double cpu0 = CpuSeconds();
  const double t0 = Now();
  const int result = tool.FlashBoard("flash_bench.s19", false);
  const double wall = Now() - t0;
  const double cpu = CpuSeconds() - cpu0;
  std::fclose(dots);
  std::remove("flash_bench.s19");
  const int frames = board.FramesReceived();

  std::printf("raw link: %d frames in %.3f s, %.2f us per frame\n", arrived.load(), raw_s,
              raw_per_frame_us);
  std::printf("flash: result %d, 512 KiB in %.3f s wall, %.3f s CPU (whole process); "
              "%.2f ms wall and %.2f ms CPU per KiB; %d frames\n",
              result, wall, cpu, wall * 1e3 / 512, cpu * 1e3 / 512, frames);
  std::printf("protocol reference: %d frames, %d block answers in %.3f s\n", reference_frames,
              awaited, reference_s);
  std::printf("flash time / protocol reference: %.2f; / (its frames x raw time per frame): %.2f\n",
              wall / reference_s, wall * 1e6 / (frames * raw_per_frame_us));
  std::printf("at 125 kbit/s the same frames take about %.1f s on a real line\n",
              frames * 111e-6 * 1.0);
  bench::PrintGoal({"flash 512 KiB", wall, reference_s, "s",
                    "the same frames and block answers over bare ports", bench::Bound::RatioAtMost,
                    1.1});
  return result == 0 ? 0 : 1;
}

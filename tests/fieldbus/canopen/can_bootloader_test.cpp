#include "fieldbus/canopen/can_bootloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "canboot_sim/boot_loader.h"
#include "platform/clock.h"
#include "platform/vci_line.h"
#include "support/temp_dir.h"

namespace {

constexpr int kNode = 7;

class CanBootloaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_.store(true);
    if (advancer_.joinable()) advancer_.join();
  }
  // Time-outs run on a fake clock that moves 100 ms per real millisecond.
  void FastClock() {
    advancer_ = std::thread([this] {
      while (!stop_.load()) {
        clock_.AdvanceMs(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  canboot_sim::Options Sim(canboot_sim::Fault fault = canboot_sim::Fault::None) {
    canboot_sim::Options o;
    o.node = kNode;
    o.dialogue = canboot_sim::Dialogue::Lines;
    o.bitrate_kbit = 500;
    o.fault = fault;
    return o;
  }
  std::string Image(canboot_sim::BootLoader& board) {
    const auto image = board.Image();
    return std::string(image.begin(), image.end());
  }

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{clock_};
  std::atomic<bool> stop_{false};
  std::thread advancer_;
};

TEST_F(CanBootloaderTest, SendsEveryLineWithCrLfAndTheRunningSum) {
  // A 45-character line (47 bytes with CR LF: six frames), a line ending in LF alone, and a last
  // line without any line end, which gets one.
  const std::string long_line(45, 'A');
  dir_.Write("fw.s19", long_line + "\r\nS9030000FC\nS5030002FA");
  canboot_sim::BootLoader board(platform::vci::CardBus(), Sim());
  const std::int64_t before = platform::MonotonicMs();
  EXPECT_EQ(CanBootloaderUpdate("Ink board", kNode, "fw.s19", true), 0);
  EXPECT_TRUE(board.Finished());
  EXPECT_EQ(Image(board), long_line + "\r\nS9030000FC\r\nS5030002FA\r\n");
  // The boot loader's settle time before the dialogue and after the restart.
  EXPECT_GE(platform::MonotonicMs() - before, 10'000);
  EXPECT_GE(board.FramesReceived(), 6 + 2 + 2 + 1);
}

TEST_F(CanBootloaderTest, FaultsGiveTheirResults) {
  FastClock();
  dir_.Write("fw.s19", "S1130000285F245F2212226A000424290008237C2A\r\nS9030000FC\r\n");
  const struct {
    const char* what;
    canboot_sim::Fault fault;
    int want;
  } cases[] = {
      {"SDO request aborted", canboot_sim::Fault::WrongSdoAnswer, 1},
      {"never announces", canboot_sim::Fault::NoAnnounce, -1},
      {"no 'h'", canboot_sim::Fault::NoH, -1},
      {"wrong acknowledgement sum", canboot_sim::Fault::WrongSum, -1},
      {"a frame lost", canboot_sim::Fault::DropFrame, -1},
      {"chatter before the announcement", canboot_sim::Fault::Chatter, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canboot_sim::BootLoader board(platform::vci::CardBus(), Sim(c.fault));
    EXPECT_EQ(CanBootloaderUpdate("Node", kNode, "fw.s19", true), c.want);
  }
  // Nobody on the bus at all: the SDO request is never answered.
  EXPECT_EQ(CanBootloaderUpdate("Node", kNode, "fw.s19", true), -1);
}

TEST_F(CanBootloaderTest, BadFilesFailBeforeAnythingIsSent) {
  dir_.Write("long.s19", "S1" + std::string(200, '0') + "\r\n");
  canboot_sim::BootLoader board(platform::vci::CardBus(), Sim());
  EXPECT_EQ(CanBootloaderUpdate("Node", kNode, "missing.s19", true), -1);
  EXPECT_EQ(CanBootloaderUpdate("Node", kNode, "long.s19", true), -1);
  EXPECT_EQ(board.FramesReceived(), 0);
}

}  // namespace

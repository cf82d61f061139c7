// The real VantelFlash program against the simulated boot loader in another process, joined over
// the virtual bus's UDP link on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "support/small_firmware.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

// A file that does not exist yet reads as an empty string, just like an empty one. The wait for
// the simulator's image relies on this.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binding to port 0 lets the system pick a free port, which LocalAddress then reports. A failure
// gives 0, which the callers reject with an assertion.
std::uint16_t FreeUdpPort() {
  platform::Socket probe;
  if (probe.Open(platform::SocketKind::Udp) != 0) return 0;
  if (probe.Bind({platform::kLoopbackAddress, 0}) != 0) return 0;
  return probe.LocalAddress()->port;
}

// Ends the simulator even when a failed ASSERT leaves the test early. Declared after its Process,
// it is destroyed first, so the reference is still valid when the destructor kills the process and
// waits up to five seconds for it.
struct EndsWithTheTest {
  platform::Process& process;
  ~EndsWithTheTest() {
    process.Kill();
    process.Wait(5000);
  }
};

TEST(VantelFlashProgramTest, FlashesABoardInAnotherProcess) {
  testing_support::TempWorkDir dir;
  const std::string& firmware = testing_support::kSmallFirmware;
  const std::vector<std::uint8_t>& stream = testing_support::kSmallFirmwareStream;
  dir.Write("fw.s19", firmware);
  const std::uint16_t port = FreeUdpPort();
  ASSERT_NE(port, 0);

  platform::Process sim;
  ASSERT_TRUE(sim.Start({CANBOOT_SIM_PROGRAM, "--port", std::to_string(port), "--node", "26",
                         "--image", dir.path() + "/image.bin"}));
  EndsWithTheTest ends{sim};

  platform::Process tool;
  // With exec the tool replaces the shell, so Wait returns the tool's own exit code. Input from
  // /dev/null lets the final key prompt meet end of file instead of waiting. Node 0x1A is the
  // simulator's node 26.
  const std::string command = "PLX_CAN_LINK=" + std::to_string(port) + " exec '" +
                              VANTELFLASH_PROGRAM +
                              "' -reset -log -node=0x1A fw.s19 > out.txt 2> err.txt < /dev/null";
  ASSERT_TRUE(tool.Start({"/bin/sh", "-c", command}, true, dir.path()));
  const auto code = tool.Wait(60'000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  const std::string out = ReadAll(dir.path() + "/out.txt");
  EXPECT_EQ(out.substr(0, 1), ".");
  EXPECT_NE(out.find("Press a key to exit.\n"), std::string::npos);
  const std::string err = ReadAll(dir.path() + "/err.txt");
  EXPECT_NE(err.find("Searching board index...\n"), std::string::npos);
  EXPECT_NE(err.find("Trying board type 7 index 0\n"), std::string::npos);
  EXPECT_NE(err.find("Error code 0: Update done!\n"), std::string::npos);

  // The image is written by the other process, so it may appear only after the tool has ended; the
  // test polls for it before comparing.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !ReadAll(dir.path() + "/image.bin").empty(); }));
  const std::string image = ReadAll(dir.path() + "/image.bin");
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.end()), stream);
}

TEST(VantelFlashProgramTest, ABoardThatNeverAnnouncesGivesATimeoutCode) {
  testing_support::TempWorkDir dir;
  // An end record alone is enough here, because the run stops before any record is sent.
  dir.Write("fw.s19", "S9030000FC\r\n");
  const std::uint16_t port = FreeUdpPort();
  ASSERT_NE(port, 0);
  platform::Process sim;
  // The simulator starts in its boot loader because the tool is run without -reset, leaving the
  // missing announcement as the only fault.
  ASSERT_TRUE(sim.Start({CANBOOT_SIM_PROGRAM, "--port", std::to_string(port), "--node", "3",
                         "--fault", "no-announce", "--boot"}));
  EndsWithTheTest ends{sim};
  platform::Process tool;
  const std::string command = "PLX_CAN_LINK=" + std::to_string(port) + " exec '" +
                              VANTELFLASH_PROGRAM + "' -node=3 fw.s19 > out.txt 2>&1";
  ASSERT_TRUE(tool.Start({"/bin/sh", "-c", command}, true, dir.path()));
  const auto code = tool.Wait(60'000);  // the tool's own 10 s wait for the announcement
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 15);
  EXPECT_EQ(ReadAll(dir.path() + "/out.txt"), "");  // nothing but dots without -log
}

}  // namespace

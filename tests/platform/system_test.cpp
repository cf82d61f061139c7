#include "platform/system.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(SystemTest, RequestsAreRecordedAndDoNotActByDefault) {
  RecordingSystemControl& sys = RecordingSystem();
  sys.SetActing(false);
  sys.ClearRequests();
  EXPECT_TRUE(System().ExitSystem(2));
  EXPECT_EQ(System().RunNetworkTool({"netsh", "interface"}), 0);
  sys.SetSimulatedResult(false);
  EXPECT_FALSE(System().ExitSystem(1));
  sys.SetSimulatedResult(true);
  const auto r = sys.Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].what, "reboot");
  EXPECT_EQ(r[1].args, (std::vector<std::string>{"netsh", "interface"}));
  EXPECT_EQ(r[2].what, "poweroff");
}

TEST(SystemTest, FileVersionIsFoundByItsSignature) {
  testing_support::TempWorkDir dir;
  // Signature, struct version 1.0, file version 2.3.4.5 as MS = 2<<16|3, LS = 4<<16|5.
  const unsigned char rec[] = {0x00, 0x00, 0x00, 0x00, 0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00,
                               0x03, 0x00, 0x02, 0x00, 0x05, 0x00, 0x04, 0x00};
  dir.Write("prog.exe", std::string(reinterpret_cast<const char*>(rec), sizeof rec));
  auto v = ReadFileVersion("prog.exe");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::array<std::uint16_t, 4>{2, 3, 4, 5}));
  dir.Write("plain.txt", "no version here");
  EXPECT_FALSE(ReadFileVersion("plain.txt"));
}

TEST(SystemTest, AdaptersIncludeLoopback) {
  bool lo = false;
  for (const auto& a : ListNetworkAdapters()) lo |= a.ipv4 == 0x7F000001;
  EXPECT_TRUE(lo);
}

}  // namespace
}  // namespace platform

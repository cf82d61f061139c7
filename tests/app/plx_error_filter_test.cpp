// The application's error filter and its operator event log, as the machine control meets them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/plx_app.h"
#include "frameworklib/errors.h"
#include "machine/ctrl_control.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::uint8_t> EventLog() {
  std::vector<std::uint8_t> bytes;
  if (std::FILE* f = std::fopen("events.log", "rb")) {
    std::uint8_t buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

std::string Text(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset));
}

TEST(PlxErrorFilterTest, LogEventAppendsFixedRecords) {
  testing_support::TempWorkDir dir;
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  clock.SetWallSeconds(1'700'000'000);
  EXPECT_EQ(PlxApp::LogEvent(120, "Initializing", ""), 0);
  EXPECT_EQ(PlxApp::LogEvent(121, std::string(60, 'd').c_str(), std::string(100, 'n').c_str()), 1);
  const auto bytes = EventLog();
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(platform::LoadLe32(bytes.data()), 1'700'000'000u);
  EXPECT_EQ(bytes[12], 120);
  EXPECT_EQ(Text(bytes, 13), "Initializing");
  EXPECT_EQ(bytes[128 + 12], 121);
  EXPECT_EQ(Text(bytes, 128 + 13), std::string(37, 'd'));
  EXPECT_EQ(Text(bytes, 128 + 51), std::string(76, 'n'));
}

TEST(PlxErrorFilterTest, ErrorsReachTheMachineControl) {
  testing_support::TempWorkDir dir;
  PlxApp app;
  // The dryer link's loss only hides its panel.
  ErrorRecord lost;
  lost.code = 905;
  lost.sub1 = 2;
  EXPECT_FALSE(app.FilterError(&lost));
  EXPECT_TRUE(EventLog().empty());

  // A filtered error enters local mode and records nothing.
  Ctrl().RemoteMode = 1;
  ErrorRecord filtered;
  filtered.code = 72;
  filtered.flags = 0x40;
  EXPECT_TRUE(app.FilterError(&filtered));
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);
  EXPECT_TRUE(EventLog().empty());

  // Any other error: the drives off, the job aborted, event 200 recorded.
  CTRL_SetOutput(28, 1);
  JobState = kJobPrinting;
  ErrorRecord error;
  error.code = 55;
  std::snprintf(error.idTextBuffer, sizeof error.idTextBuffer, "E55");
  std::snprintf(error.messageText, sizeof error.messageText, "<Wiper engaged>");
  EXPECT_TRUE(app.FilterError(&error));
  EXPECT_EQ(CTRL_GetStatus(28), 0);
  EXPECT_EQ(JobState.load(), kJobAborting);
  const auto bytes = EventLog();
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(bytes[12], 200);
  EXPECT_EQ(Text(bytes, 13), "Error: E55");
  EXPECT_EQ(Text(bytes, 51), "Wiper engaged");
  JobState = kJobIdle;
}

}  // namespace

#include "web/resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/core/plx_panel_flags.h"
#include "machine/model10_builder.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "web/web_fixture.h"

namespace web_test {
namespace {

constexpr std::int32_t kDay = 86400;

std::string Sample(std::int64_t time, int temperature, int humidity) {
  std::string s(8, '\0');
  platform::StoreLe32(&s[0], static_cast<std::uint32_t>(time));
  s[4] = static_cast<char>(temperature);
  s[5] = static_cast<char>(humidity);
  return s;
}

class WebCommandsTest : public WebTest {
 protected:
  ~WebCommandsTest() override {
    JobState = kJobIdle;
    print::Job().p.job_flags = 0;
  }
  const std::string empty_page_ = Get("/power_off", 3).body;
};

TEST_F(WebCommandsTest, AbortEntersLocalModeOnlyForARipJob) {
  const struct { const char* what; int flags; int state; int local_modes; } cases[] = {
      {"no job", 0, kJobIdle, 1}, {"a RIP job", 0, kJobPrinting, 1}, {"a test print", 1, kJobPrinting, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.local_modes = 0;
    print::Job().p.job_flags = c.flags;
    JobState = c.state;
    const Answer a = Get("/abort_job", 3);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, empty_page_);
    EXPECT_EQ(JobState.load(), kJobAborting);
    EXPECT_EQ(host_.local_modes.load(), c.local_modes);
  }
}

// The abort reads the job's flags on the server's thread while DataPort's thread clears the record
// for its next client: every abort finds no internal job and leaves remote mode.
TEST_F(WebCommandsTest, AbortWhileTheRecordIsCleared) {
  std::atomic<bool> stop{false};
  std::thread dataport([&] {
    while (!stop.load()) print::ClearJobRecord();
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/abort_job", 3).status, 200);
  stop = true;
  dataport.join();
  EXPECT_EQ(host_.local_modes.load(), 5);
}

TEST_F(WebCommandsTest, PausePostsThePanelCommandAndPowerOffNeedsThePagesFlag) {
  EXPECT_EQ(Get("/pause_job", 3).status, 200);
  {
    std::lock_guard lock(host_.mu);
    EXPECT_EQ(host_.panel_commands, (std::vector<std::array<int, 2>>{{32, 0}}));
  }
  EXPECT_EQ(Get("/power_off", 3).status, 200);
  EXPECT_EQ(host_.power_offs.load(), 0);
  host_.allow_power_off = true;
  EXPECT_EQ(Get("/power_off", 3, "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(host_.power_offs.load(), 0);
  EXPECT_EQ(Get("/power_off", 3).status, 200);
  EXPECT_EQ(host_.power_offs.load(), 1);
  EXPECT_NE(empty_page_.find("</head>\r\n</html>\r\n"), std::string::npos);
}

// The program's own host behind the route: the operator pages' flag decides, and the machine's
// "Power off" output variable is what the command sets (no call of the system's).
TEST_F(WebCommandsTest, PowerOffThroughTheProgramsHostSetsTheMachinesOutput) {
  web::SetPrinterWebHost(nullptr);
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    PowerOffAllowed = allowed;
    Model10().power_off = 0;
    EXPECT_EQ(Get("/power_off", 3).body, empty_page_);
    EXPECT_EQ(Model10().power_off.Load(), allowed ? 1 : 0);
  }
  PowerOffAllowed = false;
  Model10().power_off = 0;
  web::SetPrinterWebHost(&host_);
}

TEST_F(WebCommandsTest, EnvironmentDaysAveragesAndDownload) {
  const std::int64_t day0 = (kNow / kDay - 2) * kDay;
  const std::string log = Sample(day0 + 900 * 4, 21, 40) + Sample(day0 + 900 * 5, 23, 50) +
                          Sample(day0 + 2 * kDay + 900 * 95, 25, 60);
  dir_.Write("envlog.dat", log);
  dir_.Write("Http/envlog.dat", "the site's file");
  const Answer raw = Get("/envlog.dat");
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.body, log) << "the working folder's log, not the site's";
  const std::string last = Get("/json/envlog").body;
  ExpectGolden("envlog.json", last);
  EXPECT_NE(last.find("\"days\": 3"), std::string::npos);
  EXPECT_NE(last.find("\"average_t\": [\r\n    25,\r\n    0,\r\n    22\r\n  ]"), std::string::npos);
  const std::string first = Get("/xml/envlog?index=0").body;
  ExpectGolden("envlog-0.xml", first);
  EXPECT_EQ(first.find("average"), std::string::npos);
  EXPECT_EQ(Get("/json/envlog?index=7").body, Get("/json/envlog?index=2").body);
  EXPECT_EQ(Get("/json/envlog?index=-1").body, Get("/json/envlog?index=2").body);
  dir_.Write("envlog.dat", "short");
  ExpectGolden("envlog-empty.json", Get("/json/envlog").body);
  EXPECT_EQ(Get("/envlog.dat").body, "short");
}

}  // namespace
}  // namespace web_test

namespace web_test {
namespace {

// The default host only logged that it had no output to switch.
TEST(DefaultWebHostTest, PowerOffSwitchesTheMachinesOutput) {
  web::SetPrinterWebHost(nullptr);
  Model10().power_off = 0;
  web::WebHost().SwitchPowerOff();
  EXPECT_EQ(Model10().power_off.Load(), 1);
  Model10().power_off = 0;
}

TEST(DefaultWebHostTest, PowerOffFollowsThePagesFlag) {
  web::SetPrinterWebHost(nullptr);
  for (const bool allowed : {true, false}) {
    PowerOffAllowed = allowed;
    EXPECT_EQ(web::WebHost().PowerOffAllowed(), allowed);
  }
}

}  // namespace
}  // namespace web_test

// The web's commands through the running printer program, as a remote operator's browser sends
// them: power off, pause and park, and the abort of a RIP job, each against what the operator
// pages show at the time; then a waveform edited in the browser, committed and sent to the
// stand-in head controllers.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/http/http_test_client.h"
#include "platform/files.h"
#include "platform/process.h"
#include "print/head_host.h"
#include "print/waveform.h"
#include "rpanel_client/rpanel_client.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "web/running_printer.h"

namespace {

using testing_support::WaitUntil;

constexpr char kLocal[] = "Printer in local mode...";
constexpr char kRemote[] = "Ready...";

// The text after "\"key\": \"" in a JSON answer, up to its closing quote; empty when there is none.
std::string JsonText(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": \"";
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t end = json.find('"', at + marker.size());
  return end == std::string::npos ? "" : json.substr(at + marker.size(), end - at - marker.size());
}

// The program's log files, joined.
[[maybe_unused]] std::string ProgramLog() {
  std::string log;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("Logs", ec))
    if (entry.path().extension() == ".log")
      log += platform::ReadFile(entry.path().string()).value_or("");
  return log;
}

class ProgramCommandsTest : public ::testing::Test {
 protected:
  // "/json/job" as the operator's status page polls it.
  std::string JobDocument() {
    web_test::CurlEach(printer_.web_port(), {{"/json/job", 3}}, dir_.path() + "/job-");
    return dir_.Read("job-0");
  }
  std::string Status() { return web_test::StatusString(printer_.web_port(), dir_.path() + "/st-"); }
  // The answers' statuses; the bodies go to cmd-<i>.
  std::vector<int> Send(const std::vector<std::pair<std::string, int>>& requests) {
    std::vector<int> statuses;
    for (const auto& a : web_test::CurlEach(printer_.web_port(), requests, dir_.path() + "/cmd-"))
      statuses.push_back(a.status);
    return statuses;
  }

  testing_support::TempWorkDir dir_;
  web_test::RunningPrinter printer_;
};

// The printer as an operator runs it, with the keys of the panel on the remote panel: no
// "-remote", so remote mode is what the operator's key and the commands make of it.
TEST_F(ProgramCommandsTest, PowerOffPauseAndAbortFollowTheOperatorPages) {
  web_test::CopyDefaultSkin();
  // A warning kept up without machine control would keep the remote-mode key disabled; the
  // power-off command shows in the job document only with the power control enabled.
  dir_.Write("Devices.par", "Devices.Debug.IgnoreWarnings=1\r\nDevices.Enable.PowerControl=1\r\n");
  ASSERT_NO_FATAL_FAILURE(printer_.Start({"-simulator", "-window"}));
  rpanel::Client panel;
  ASSERT_NO_FATAL_FAILURE(web_test::Initialise(printer_, panel, dir_.path() + "/init-"));
  ASSERT_EQ(Status(), kLocal);

  // The local-mode page without a job allows a power off (from its first update on): the level
  // below the administrator's is refused, the administrator gets the empty page. The output is
  // a module's: the program, and the machine it runs on, go on.
  EXPECT_TRUE(WaitUntil([&] { return JsonText(JobDocument(), "power_off") == "enabled"; }, 60'000));
  EXPECT_EQ(Send({{"/power_off", 2}, {"/power_off", 3}}), (std::vector<int>{401, 200}));
  EXPECT_NE(dir_.Read("cmd-1").find("</html>\r\n"), std::string::npos) << dir_.Read("cmd-1");
  EXPECT_FALSE(printer_.Ended());

  // Pause and park from remote mode: the main panel runs command 32 and leaves remote mode.
  ASSERT_TRUE(web_test::PressUntilTheStatusLeaves(printer_, panel, web_test::kRemoteX,
                                                  web_test::kKeysY, kLocal, dir_.path() + "/st-"));
  ASSERT_EQ(Status(), kRemote);
  EXPECT_EQ(Send({{"/pause_job", 2}}), std::vector<int>{401});
  EXPECT_EQ(Status(), kRemote);
  EXPECT_EQ(Send({{"/pause_job", 3}}), std::vector<int>{200});
  EXPECT_TRUE(WaitUntil([&] { return Status() == kLocal || printer_.Ended(); }, 60'000))
      << Status();
  EXPECT_FALSE(printer_.Ended());

  // A RIP job long enough to be aborted on its way.
  ASSERT_TRUE(web_test::PressUntilTheStatusLeaves(printer_, panel, web_test::kRemoteX,
                                                  web_test::kKeysY, kLocal, dir_.path() + "/st-"));
  platform::Process rip;
  ASSERT_TRUE(rip.Start({RIP_CLIENT_PROGRAM, "--port", std::to_string(printer_.data_port()),
                         "--xres", "600", "--yres", "600", "--passes", "4", "--dpd", "3",
                         "--width", "200", "--height", "48000", "--colors", "4", "--seed", "7",
                         "--name", "Aborted from the web"},
                        true));
  struct KillRip {
    platform::Process& p;
    ~KillRip() { p.Kill(); }
  } kill_rip{rip};
  // Printing, once the remote-mode page has seen the job and no longer allows a power off.
  std::string job;
  ASSERT_TRUE(WaitUntil(
      [&] {
        job = JobDocument();
        return (JsonText(job, "job_status") == "in progress..." &&
                JsonText(job, "power_off") == "disabled") ||
               printer_.Ended();
      },
      120'000))
      << job;
  ASSERT_FALSE(printer_.Ended());
  EXPECT_EQ(JsonText(job, "abort_job"), "enabled") << job;

  // While it prints a power off does nothing, and a user below the level cannot abort.
  EXPECT_EQ(Send({{"/power_off", 3}, {"/abort_job", 2}}), (std::vector<int>{200, 401}));
  job = JobDocument();
  EXPECT_EQ(JsonText(job, "job_status"), "in progress...") << job;
  EXPECT_EQ(web_test::LastJobStatus(), 0);
  EXPECT_FALSE(printer_.Ended());

  // The administrator's abort: the job ends as terminated from the printer, which is back in
  // local mode without a job.
  EXPECT_EQ(Send({{"/abort_job", 3}}), std::vector<int>{200});
  EXPECT_TRUE(WaitUntil(
      [&] { return web_test::LastJobStatus() == 3 || printer_.Ended(); }, 60'000))
      << web_test::LastJobStatus();
  EXPECT_TRUE(WaitUntil([&] { return Status() == kLocal || printer_.Ended(); }, 60'000))
      << Status();
  EXPECT_EQ(Send({{"/json/joblist", 0}, {"/json/job?id=0", 0}}), (std::vector<int>{200, 200}));
  EXPECT_NE(dir_.Read("cmd-0").find("\"Status\": 3"), std::string::npos) << dir_.Read("cmd-0");
  EXPECT_EQ(JsonText(dir_.Read("cmd-1"), "job_status"), "terminated from printer")
      << dir_.Read("cmd-1");
  EXPECT_EQ(JsonText(JobDocument(), "abort_job"), "disabled");
  panel.Close();
  EXPECT_EQ(printer_.Stop(), 0) << "the program ended before or at its end";
}

}  // namespace

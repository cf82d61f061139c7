// A job sent by the RIP test client to the running printer program, followed through the web
// server as a production monitor and a browser see it: the status and job documents while it
// prints, then the job list, the list page, the export and the job page in headless Chromium.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/headless_chromium.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "web/running_printer.h"

namespace {

using testing_support::WaitUntil;

using web_test::LastJobStatus;

// The integer after "\"key\": " in a JSON answer; -1 when there is none.
int JsonInt(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const std::size_t at = json.find(marker);
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + marker.size());
}

// Markup characters, a blank, a slash, a comma and a quote: each answer has its own form of them.
constexpr char kJobName[] = "Web job 1/2 <b>&\"q\",x";

TEST(ProgramRipJobTest, ARipJobShowsInTheStatusTheJobDocumentsAndThePages) {
  testing_support::TempWorkDir dir;
  web_test::CopyDefaultSkin();
  web_test::RunningPrinter printer;
  ASSERT_NO_FATAL_FAILURE(printer.Start({"-simulator", "-remote", "-window"}));
  const int port = printer.web_port();
  // The status document shows the running job only on an initialised printer.
  ASSERT_NO_FATAL_FAILURE(web_test::Initialise(printer, dir.path() + "/status-"));

  platform::Process rip;
  ASSERT_TRUE(rip.Start({RIP_CLIENT_PROGRAM, "--port", std::to_string(printer.data_port()),
                         "--xres", "600", "--yres", "600", "--passes", "4", "--dpd", "3",
                         "--width", "200", "--height", "8000", "--colors", "4", "--seed", "7",
                         "--name", kJobName},
                        true));
  struct KillRip {
    platform::Process& p;
    ~KillRip() { p.Kill(); }
  } kill_rip{rip};

  // While it prints: the status document holds the job, the job document its rising percent, with
  // the receive buffer's fill for the maker's administrator only.
  const std::string body = dir.path() + "/poll-";
  std::set<int> percents;
  int with_buffer = 0, level3_with_buffer = 0, status_with_job = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto answers = web_test::CurlEach(
            port, {{"/json/job", 4}, {"/json/job", 3}, {"/xml/status", 0}}, body);
        if (answers.size() != 3) return false;
        const std::string level4 = dir.Read("poll-0"), level3 = dir.Read("poll-1"),
                          status = dir.Read("poll-2");
        if (level4.find("\"job_status\": \"in progress...\"") != std::string::npos &&
            level4.find("Web job 1/2") != std::string::npos) {
          const int p = JsonInt(level4, "job_progress");
          if (p > 0) percents.insert(p);
          if (level4.find("\"buffer_value\": ") != std::string::npos) ++with_buffer;
        }
        if (level3.find("\"buffer_value\"") != std::string::npos) ++level3_with_buffer;
        if (status.find("<Name>Web%20job%201%2F2%20%3Cb%3E%26%22q%22%2Cx</Name>") !=
                std::string::npos &&
            status.find("<Status>0</Status>") != std::string::npos)
          ++status_with_job;
        return LastJobStatus() == 1 || printer.Ended();
      },
      180'000));
  ASSERT_FALSE(printer.Ended());
  EXPECT_EQ(rip.Wait(60'000), 0);
  std::string seen;
  for (int p : percents) seen += " " + std::to_string(p);
  ASSERT_GE(percents.size(), 2u) << "percents seen:" << seen;
  EXPECT_LT(*percents.begin(), 100);
  EXPECT_GT(with_buffer, 0);
  EXPECT_EQ(level3_with_buffer, 0);
  EXPECT_GT(status_with_job, 0);

  // Then in the list documents and pages, each with its own form of the name.
  const std::string out = dir.path() + "/after-";
  const auto answers = web_test::CurlEach(port, {{"/json/joblist", 0},
                                                 {"/pjlist?time_range=0", 1},
                                                 {"/PrintedJobs-All.csv?time_range=0", 1},
                                                 {"/json/job?id=0", 0}},
                                          out);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) EXPECT_EQ(a.status, 200);
  const std::string list = dir.Read("after-0");
  EXPECT_NE(list.find("\"Id\": 0"), std::string::npos) << list;
  EXPECT_NE(list.find("\"Name\": \"Web%20job%201%2F2%20%3Cb%3E%26%22q%22%2Cx\""),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("\"Status\": 1"), std::string::npos) << list;
  const std::string page = dir.Read("after-1");
  EXPECT_NE(page.find("<a href=\"jobs.html?id=0\">Web job 1/2 &lt;b&gt;&amp;&quot;q&quot;,x</a>"),
            std::string::npos)
      << page;
  const std::string csv = dir.Read("after-2");
  EXPECT_NE(csv.find(",\"Web job 1/2 <b>&\"\"q\"\",x\","), std::string::npos) << csv;
  EXPECT_NE(csv.find(",completed\r\n"), std::string::npos) << csv;
  const std::string job = dir.Read("after-3");
  EXPECT_NE(job.find("\"job_status\": \"completed\""), std::string::npos) << job;
  EXPECT_EQ(job.find("\"buffer_value\""), std::string::npos) << job;

  std::string log;
  const std::string dom = testing_support::RunChromium(
      "http://127.0.0.1:" + std::to_string(port) + "/jobs.html?id=0", dir.path() + "/chromium",
      log);
  EXPECT_NE(dom.find("data-shown=\"0\""), std::string::npos) << dom << log;
  EXPECT_NE(dom.find("<td>Web job 1/2 &lt;b&gt;&amp;\"q\",x</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>completed</td>"), std::string::npos) << dom;
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  EXPECT_EQ(printer.Stop(), 0) << "the program ended before or at its end";
}

}  // namespace

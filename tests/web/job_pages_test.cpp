/*
 * Checks the printed jobs page, its CSV export and the JSON details of a job, for stored records
 * and for the running one. LoadJobs writes a whole job file and has the application load it, so a
 * record's place in the vector becomes its id. A record counts as newer by that place, not by its
 * start time. The running job comes instead from the shared print record and job state, which the
 * tests fill before they send the request.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/disk_room.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "web/resources.h"
#include "web/web_fixture.h"

namespace web_test {
namespace {

constexpr std::uint32_t kMode = 'Q' | 'H' << 8 | '2' << 16 | 'A' << 24;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class JobPagesTest : public WebTest {
 protected:
  // "printjobs5.dat" written whole, then loaded as at start-up.
  void LoadJobs(const std::vector<JobBytes>& jobs) {
    std::string bytes;
    // The explicit length keeps the zero bytes of a record, where a plain C string would end at
    // the first one.
    for (const JobBytes& j : jobs)
      bytes.append(reinterpret_cast<const char*>(j.r.bytes.data()), j.r.bytes.size());
    dir_.Write("printjobs5.dat", bytes);
    app_.LoadPrintedJobs();
  }
};

TEST_F(JobPagesTest, ListPageShowsTheMonthsJobsEscaped) {
  WriteEvents({EventBytes(kNow - 900, 60, 0, 5, "a", ""), EventBytes(kNow - 800, 60, 0, 5, "b", ""),
               EventBytes(kNow - 700, 60, 0, 5, "c", "")});
  JobBytes idle = JobBytes::Job("#IDLE#", 0, kNow - 1000, kNow - 500, 1, 0);
  idle.U32(728, 0xFFFFFFFF).U16(732, 3);
  JobBytes error = JobBytes::Job("<b>Sample</b> & co", kMode, kNow - 7200, kNow - 3600, 4, 2500);
  error.U32(716, 10).U32(720, 2).U32(724, 7);
  LoadJobs({JobBytes::Job("Old", kMode, kNow - 86400 * 70, kNow - 86400 * 70 + 60, 1, 1000),
            JobBytes::Job("", kMode, kNow - 86400, kNow - 86400 + 3723, 2, 1500), error, idle});
  const Answer page = Get("/pjlist", 1);
  ASSERT_EQ(page.status, 200);
  ExpectGolden("pjlist.html", page.body);
  EXPECT_EQ(page.body.find("<b>Sample"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;b&gt;Sample&lt;/b&gt; &amp; co"), std::string::npos);
  // Old started 70 days ago and falls outside the month; the others add 1500 + 2500 + 0 mm, which
  // makes 4.0 m.
  EXPECT_NE(page.body.find("Showing 3 out of 4 jobs for a total of 4.0 meters"), std::string::npos);
  EXPECT_NE(Get("/json/job?id=2").body.find("\"job_status\": \"Terminated with error code 10,2,7\""),
            std::string::npos);
  // "All" lists the old job too; a range outside the table is the current month.
  EXPECT_NE(Get("/pjlist?time_range=0", 1).body.find("Showing 4 out of 4"), std::string::npos);
  EXPECT_EQ(Get("/pjlist?time_range=99", 1).body, page.body);
  EXPECT_EQ(Get("/pjlist?time_range=-3", 1).body, page.body);
}

// The disk hook below captures nothing and reads this flag instead. Being atomic, it may be read
// on another thread while the test changes it.
std::atomic<bool> jobs_file_full{false};

// A job whose record the file could not take (a full disk) is listed as not saved, and the
// operator hears of the file once, as an event.
TEST_F(JobPagesTest, ListPageSaysWhichJobTheFileDoesNotHold) {
  LoadJobs({JobBytes::Job("kept", kMode, kNow - 7200, kNow - 3600, 1, 1000)});
  platform::SetDiskRoomForTest([](std::string_view path, std::size_t wanted) -> std::size_t {
    // The temporary name is matched as well, so the file is refused whether it is written directly
    // or through its .tmp~ copy. Other paths get the room they ask for, which leaves the event log
    // able to take the message counted at the end.
    const bool jobs = path.ends_with("printjobs5.dat") || path.ends_with("printjobs5.dat.tmp~");
    return jobs && jobs_file_full.load() ? 0 : wanted;
  });
  jobs_file_full.store(true);
  // The first call adds the job at its start, the second gives the same job its end. Both report
  // the failed write, yet the job stays listed, in one row.
  EXPECT_FALSE(app_.AddPrintedJob(JobBytes::Job("lost", kMode, kNow - 600, 0, 0, 0).r, true));
  EXPECT_FALSE(
      app_.AddPrintedJob(JobBytes::Job("lost", kMode, kNow - 600, kNow - 60, 1, 500).r, false));
  const std::string page = Get("/pjlist", 1).body;
  EXPECT_EQ(Count(page, "(not saved)"), 1);
  const std::size_t row = page.find(">lost</a>");
  ASSERT_NE(row, std::string::npos);
  EXPECT_NE(page.substr(row, page.find("</tr>", row) - row).find("(not saved)"), std::string::npos);
  jobs_file_full.store(false);
  // One write that succeeds clears the mark of the earlier job too, not only that of the new one.
  EXPECT_TRUE(app_.AddPrintedJob(JobBytes::Job("next", kMode, kNow - 30, 0, 0, 0).r, true));
  platform::SetDiskRoomForTest(nullptr);
  EXPECT_EQ(Count(Get("/pjlist", 1).body, "(not saved)"), 0);
  int told = 0;
  for (const auto& e : app_.ReadEventLog())
    if (e.description == "Cannot write printjobs5.dat") ++told;
  EXPECT_EQ(told, 1) << "once until the file takes a write again";
}

TEST_F(JobPagesTest, ExportQuotesNamesAndKeepsIdleLinesWhole) {
  JobBytes idle = JobBytes::Job("#IDLE#", 0, kNow - 1000, kNow - 500, 1, 0);
  idle.U16(732, 3);
  JobBytes inks = JobBytes::Job("say \"hi\"", kMode, kNow - 7200, kNow - 3600, 1, 2500);
  // Rows 0 and 7 are the first and last of eight; together 1500 + 250 + 250 ml give the 2.000 in
  // the export.
  inks.Ink(0, "A", "", 1, 0, 0, 0, 1500.f, 250.f).Ink(7, "B", "", 2, 0, 0, 0, 250.f, 0.f);
  JobBytes error = JobBytes::Job("=HYPERLINK(1)", kMode, kNow - 3000, kNow - 2000, 4, 10);
  error.U32(716, 10).U32(720, 2).U32(724, 7);
  LoadJobs({inks, JobBytes::Job("", kMode, kNow - 2500, kNow - 2400, 3, 0), error, idle});
  const Answer a = Get("/PrintedJobs-March%2026.csv?time_range=1", 1);
  EXPECT_EQ(a.content_type, "application/octet-stream");
  // The job started at 11:10 comes before the one from 11:18 because it was stored later. The
  // apostrophe before =HYPERLINK makes a spreadsheet take the name as text, quotes inside a name
  // are doubled, and the idle line leaves its meters and status empty.
  EXPECT_EQ(a.body,
            "Date,Name,Meters,Duration,Ink Used,Status\r\n"
            "15/03/26 11:43,\"#IDLE#\",,00:08:20,0.000,\r\n"
            "15/03/26 11:10,\"'=HYPERLINK(1)\",0.0,00:16:40,0.000,error #10/2/7\r\n"
            "15/03/26 11:18,Job #1,0.0,00:01:40,0.000,terminated from printer\r\n"
            "15/03/26 10:00,\"say \"\"hi\"\"\",2.5,01:00:00,2.000,completed\r\n");
}

// The export reads the list a few records at a time, newest first: every record of the window
// once, in order, whatever the records outside it.
TEST_F(JobPagesTest, ExportListsEveryJobOfTheWindowOnceNewestFirst) {
  std::vector<JobBytes> jobs;
  for (int i = 0; i < 300; ++i) {
    // Every third job is 70 days old and outside the window, which leaves 200 of the 300 with gaps
    // between them; with the heading that makes the 201 line ends checked below.
    const std::int64_t start = i % 3 == 0 ? kNow - 86400 * 70 : kNow - 3600 - (300 - i) * 60;
    jobs.push_back(JobBytes::Job("J" + std::to_string(i), kMode, start, start + 60, 1, 1000));
  }
  LoadJobs(jobs);
  const std::string body = Get("/PrintedJobs-March%2026.csv?time_range=1", 1).body;
  std::vector<int> listed;
  for (std::size_t at = body.find(",\"J"); at != std::string::npos; at = body.find(",\"J", at + 1))
    listed.push_back(std::stoi(body.substr(at + 3)));
  std::vector<int> want;
  for (int i = 299; i >= 0; --i)
    if (i % 3 != 0) want.push_back(i);
  EXPECT_EQ(listed, want);
  EXPECT_EQ(Count(body, "\r\n"), 201);
}

TEST_F(JobPagesTest, PagesOf500MatchesWithACaseFreeFilter) {
  std::vector<JobBytes> jobs;
  // Every fifth name is "other", so 1200 of 1500 match and fill pages of 500, 500 and 200. Start
  // times fall as i grows, so the order checked at the end can only come from the record's place.
  for (int i = 0; i < 1500; ++i)
    jobs.push_back(JobBytes::Job(i % 5 == 4 ? "other" : "Banner " + std::to_string(i), kMode,
                                 kNow - 3600 - i, kNow - 3000, 1, 1000));
  LoadJobs(jobs);
  const struct { int page; int rows; bool prev, next; } pages[] = {
      {0, 500, false, true}, {1, 500, true, true}, {2, 200, true, false}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page);
    for (const char* filter : {"banner", "BANNER"}) {
      const std::string body =
          Get("/pjlist?name_string=" + std::string(filter) + "&current_page=" +
                  std::to_string(p.page), 1).body;
      EXPECT_EQ(Count(body, "jobs.html?id="), p.rows);
      EXPECT_NE(body.find("Page " + std::to_string(p.page + 1) + " of 3"), std::string::npos);
      // A button without a target page stays in the page but disabled; current_page counts from 0
      // while the label counts from 1.
      EXPECT_EQ(body.find("<button type=\"button\" class=\"btn btn-default\" disabled "
                          "onclick=\"location.href='pjlist?current_page=" +
                          std::to_string(p.page - 1)) != std::string::npos,
                !p.prev);
      EXPECT_EQ(body.find("disabled onclick=\"location.href='pjlist?current_page=" +
                          std::to_string(p.page + 1)) != std::string::npos,
                !p.next);
    }
  }
  // The newest match first: job 1499 is "other", so page 0 starts at 1498.
  EXPECT_NE(Get("/pjlist?name_string=banner", 1).body.find("id=1498\">Banner 1498"),
            std::string::npos);
}

TEST_F(JobPagesTest, DetailsOfARecordAndOfTheRunningJob) {
  SetParm("Devices.Enable.PowerControl", "1");
  WriteEvents({EventBytes(kNow - 7000, 3725, 1.25f, 7, "Pause", "x\"y")});
  // Computing the speed as 800000 mm x 3600 / 7200 s passes 2880000000, more than a signed 32-bit
  // integer holds, on its way to 400000 mm per hour.
  JobBytes job = JobBytes::Job("Banner", kMode, kNow - 7200, kNow, 1, 800000);
  job.U8(705, 12).Ink(0, "A", "", 3, 1, 2, 3, 100.f, 5.f).U32(728, 0xFFFFFFFF).U16(732, 1);
  job.U16(710, 1).U32(712, 75);
  LoadJobs({job});
  const Answer a = Get("/json/job?id=0");
  EXPECT_EQ(a.content_type, "application/json");
  ExpectGolden("job-0.json", a.body);
  // 800 m in two hours, beyond 32 bits in millimetres per hour.
  EXPECT_NE(a.body.find("\"average_speed\": \"400.0 m/h\""), std::string::npos);
  EXPECT_EQ(Count(a.body, "\"color\""), 8) << "ink rows past eight count as eight";
  // Without a running job, and for indexes outside the list: the six leading elements.
  {
    std::lock_guard lock(print::PrintedRecordMutex());
    print::PrintedRecord().fill(0);
  }
  for (const char* url : {"/json/job", "/json/job?id=1", "/json/job?id=-2"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Count(Get(url).body, "\": "), 6);
  }
  EXPECT_EQ(Get("/json/job?id=x1").body, Get("/json/job?id=0").body);
  const std::string idle = Get("/json/job").body;
  EXPECT_NE(idle.find("\"power_off\": \"disabled\""), std::string::npos);
  EXPECT_NE(idle.find("\"abort_job\": \"disabled\""), std::string::npos);
  // The button has three states: shown but disabled while the host forbids it, enabled once
  // allowed, and hidden when PowerControl is 0, although allow_power_off is still true.
  host_.allow_power_off = true;
  EXPECT_NE(Get("/json/job").body.find("\"power_off\": \"enabled\""), std::string::npos);
  SetParm("Devices.Enable.PowerControl", "0");
  EXPECT_NE(Get("/json/job").body.find("\"power_off\": \"hidden\""), std::string::npos);
}

TEST_F(JobPagesTest, RunningJobShowsProgressAndTheBufferToTheMakerOnly) {
  LoadJobs({JobBytes::Job("Before", kMode, kNow - 9000, kNow - 8000, 1, 10)});
  {
    std::lock_guard lock(print::PrintedRecordMutex());
    auto& r = print::PrintedRecord();
    r.fill(0);
    // Seven bytes without a terminator are enough because the fill left zeros behind them.
    std::memcpy(r.data(), "Running", 7);
    platform::StoreLe32(r.data() + 160, kMode);
    platform::StoreLe64(r.data() + 176, static_cast<std::uint64_t>(kNow - 100));
  }
  print::Job().p.total_swathes = 40;
  print::Job().printed_swathes = 10;
  JobState = kJobPrinting;
  const std::string user = Get("/json/job", 1).body;
  EXPECT_NE(user.find("\"job_progress\": 25"), std::string::npos);
  EXPECT_EQ(user.find("buffer_value"), std::string::npos);
  EXPECT_NE(user.find("\"abort_job\": \"enabled\""), std::string::npos);
  EXPECT_NE(user.find("\"jobs_count\": 1"), std::string::npos);
  EXPECT_NE(Get("/json/job", 4).body.find("\"buffer_value\": "), std::string::npos);
  // JobState and the record are shared beyond this fixture, so they are reset to keep a running
  // job out of later tests.
  JobState = kJobIdle;
  print::ClearJobRecord();
}

}  // namespace
}  // namespace web_test

/*
 * Checks the XML and JSON documents for single jobs, job lists and the machine status. The fixture
 * stores three jobs whose place in the list is their id: a plain one, one with many optional
 * fields set and one without a name. Ids reduces a list document to its id numbers, so order and
 * limits can be compared as plain vectors.
 */
#include "web/resources.h"

#include <gtest/gtest.h>

#include "print/job_engine.h"
#include "web/web_fixture.h"

namespace web_test {
namespace {

// Shifts bind tighter than |, so Q lands in the lowest byte and the value is 0x41324851; stored
// little-endian it reads QH2A.
constexpr std::uint32_t kQh2a = 'Q' | 'H' << 8 | '2' << 16 | 'A' << 24;

class JobDocumentsTest : public WebTest {
 protected:
  JobDocumentsTest() {
    SetParm("HeadsLayout.NumberOfColors", "2");
    SetParm("HeadsLayout.HeadsPerColor", "2");
    SetParm("Motion.CarriageHeight.OffsetMM", "2");
    SetChannel(0, "Acid", 8);
    SetChannel(1, "Acid", 11);
    WriteEvents({EventBytes(kNow - 7200, 0, 0, 102, "Start job", ""),
                 EventBytes(kNow - 7000, 120, 12.5f, 7, "Pause <a>", "blocked nozzle"),
                 EventBytes(kNow - 6000, 0, 0, 103, "End job", "")});
    JobBytes first = JobBytes::Job("Job 1/2", kQh2a, kNow - 86400, kNow - 86000, 1, 1000);
    JobBytes second = JobBytes::Job("Sample", kQh2a, kNow - 7200, kNow - 3600, 4, 4200);
    second.U32(716, 10).U32(720, 2).U32(724, 7);
    second.Text(752, 40, "6f1c/2a").Text(128, 31, "anna").Text(736, 16, "A-17");
    second.Text(192, 30, "Cotton").U16(222, 15).U32(164, 1600).U32(168, 5000);
    second.U8(707, 2).U16(708, 1).U16(710, 2).U32(712, 90);
    // The record is packed: the 16-bit values at 795, 797 and 799 follow the three single bytes
    // directly, at odd offsets that a naturally aligned struct could not match.
    second.U8(792, 1).U8(793, 2).U8(794, 3).U16(795, 40).U16(797, 5).U16(799, 6);
    second.U8(705, 2).Ink(0, "Acid", "PN-1", 8, 1, 0, 2, 12.5f, 3.25f);
    second.Ink(1, "Acid", "", 11, 0, 1, 0, 7.f, 1.f);
    second.U32(728, 0).U16(732, 5);  // two events in the log, three promised
    JobBytes idle = JobBytes::Job("", 0, kNow - 600, kNow - 300, 1, 0);
    AddJobs({first, second, idle});
  }
};

// Ids of the "Job" elements of a list document, in order.
std::vector<int> Ids(const std::string& body) {
  // Both tags are tried, so one helper serves XML and JSON; atoi stops at the first character past
  // the digits. A document holding both tags would give its XML ids first.
  std::vector<int> ids;
  for (const char* tag : {"<Id>", "\"Id\": "})
    for (std::size_t at = body.find(tag); at != std::string::npos; at = body.find(tag, at + 1))
      ids.push_back(std::atoi(body.c_str() + at + std::strlen(tag)));
  return ids;
}

TEST_F(JobDocumentsTest, JobInformationDocuments) {
  const Answer json = Get("/json/jobid-1");
  EXPECT_EQ(json.content_type, "application/json");
  ExpectGolden("jobid-1.json", json.body);
  const Answer xml = Get("/xml/jobid-1");
  EXPECT_EQ(xml.content_type, "application/xml");
  ExpectGolden("jobid-1.xml", xml.body);
  EXPECT_EQ(Get("/xml/jobid?id=1").body, xml.body);
  // The first record: an encoded name, no UUID, error or fire settings.
  const std::string first = Get("/json/jobid?id=0").body;
  EXPECT_NE(first.find("\"Name\": \"Job%201%2F2\""), std::string::npos);
  for (const char* absent : {"UUID", "Error", "Fire", "ShadedSize", "Zavevents", "Pause"})
    EXPECT_EQ(first.find(absent), std::string::npos) << absent;
}

TEST_F(JobDocumentsTest, JobListsNewestFirstOrARange) {
  EXPECT_EQ(Ids(Get("/json/joblist").body), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(Ids(Get("/json/joblist?last=2").body), (std::vector<int>{2, 1}));
  // Next to from_id, last is no count: 1 with 2 gives only id 1, and 0 with 3 gives ids 0 to 2, so
  // the list runs upward and stops before last.
  EXPECT_EQ(Ids(Get("/xml/joblist?from_id=1&last=2").body), (std::vector<int>{1}));
  EXPECT_EQ(Ids(Get("/xml/joblist?from_id=0&last=3").body), (std::vector<int>{0, 1, 2}));
  ExpectGolden("joblist.xml", Get("/xml/joblist").body);
  ExpectGolden("joblist.json", Get("/json/joblist").body);
}

TEST_F(JobDocumentsTest, BadIndexesGiveEmptyAnswersOrLimitedLists) {
  // An answer without a record is empty, whatever its type.
  const struct { const char* url; const char* body; } empty[] = {
      {"/xml/jobid-U", ""},
      {"/xml/jobid-", ""},
      {"/json/jobid-3", ""},
      {"/json/jobid?id=99999999999", ""},
      {"/json/jobid?id=-4", ""}};
  for (const auto& c : empty) {
    SCOPED_TRACE(c.url);
    const Answer a = Get(c.url);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
  }
  // "-4" in the query is read as the record after the "-" of the URL.
  EXPECT_EQ(Ids(Get("/json/joblist?from_id=5").body), std::vector<int>{});
  // As a count, a negative or unreadable last lists nothing and a huge one stops at the three
  // records, while a negative from_id starts at record 0.
  EXPECT_EQ(Ids(Get("/json/joblist?last=-5").body), std::vector<int>{});
  EXPECT_EQ(Ids(Get("/json/joblist?last=abc").body), std::vector<int>{});
  EXPECT_EQ(Ids(Get("/json/joblist?last=99999999999").body), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(Ids(Get("/json/joblist?from_id=-7").body), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Get("/json/jobid?id=abc").body, Get("/json/jobid?id=0").body);
}

TEST_F(JobDocumentsTest, StatusHoldsTheRunningJobOnlyWhileOperational) {
  {
    // Only the start time at offset 176 is set, which is enough for the record to count as a job.
    // The block releases the mutex before the request is sent.
    std::lock_guard lock(print::PrintedRecordMutex());
    print::PrintedRecord().fill(0);
    platform::StoreLe64(print::PrintedRecord().data() + 176, kNow - 60);
  }
  const std::string idle = Get("/xml/status").body;
  EXPECT_NE(idle.find("<CurrentTime>1773576000</CurrentTime>"), std::string::npos);
  EXPECT_EQ(idle.find("Zavjobinfo"), std::string::npos);
  app_.SetMachineState(3);
  const std::string running = Get("/json/status").body;
  EXPECT_NE(running.find("\"Zavjobinfo\" : {"), std::string::npos);
  EXPECT_NE(running.find("\"EndTime\": 1773576000"), std::string::npos);
  {
    // With the start time back at 0 the job disappears although the machine state is still 3; this
    // also clears the shared record for later tests.
    std::lock_guard lock(print::PrintedRecordMutex());
    print::PrintedRecord().fill(0);
  }
  EXPECT_EQ(Get("/json/status").body.find("Zavjobinfo"), std::string::npos);
  app_.SetMachineState(0);
}

}  // namespace
}  // namespace web_test

/*
 * Sends requests for the event log's page, documents and settings form and compares what comes
 * back. The fixture writes four events of known age, which the listing tests read through the URLs
 * before one of them overwrites the log file. The settings tests post a form, then read the
 * parameters and a newly loaded event list to see what was kept.
 */
#include "web/resources.h"

#include <gtest/gtest.h>

#include "app/core/plx_events.h"
#include "web/web_common.h"
#include "web/web_fixture.h"

namespace web_test {
namespace {

constexpr std::int32_t kDay = 86400;

class EventResourcesTest : public WebTest {
 protected:
  EventResourcesTest() {
    // Oldest first, so each time window below cuts the list at a known place. Read as seconds,
    // 90061 is one day, one hour, one minute and one second.
    WriteEvents({EventBytes(kNow - 40 * kDay, 0, 0, 3, "Cleaning", ""),
                 EventBytes(kNow - 10 * kDay, 125, 0, 4, "Pause", ""),
                 EventBytes(kNow - 3 * kDay, 0, 3.5f, 105, "Ink low", "Color 2 <Cyan>"),
                 EventBytes(kNow - 1 * kDay, 90061, 0, 7, "Power off & on", "")});
  }
};

TEST_F(EventResourcesTest, ListPageShowsTheRangeAndTheFirstOlderEvent) {
  // Without a time_range the window starts seven days before kNow. The events 1 and 3 days old
  // fall inside it, and the 10-day-old one is added as the first older event, which makes 3.
  const Answer week = Get("/eventlog", 1);
  ExpectGolden("eventlog.html", week.body);
  EXPECT_NE(week.body.find("Showing 3 events since 08/03/26 12:00"), std::string::npos);
  EXPECT_NE(week.body.find("Color 2 &lt;Cyan&gt;"), std::string::npos);
  // A time_range is not a number of days, since 1 already lists all four events. An unusable value
  // such as abc falls back to the count of the plain page.
  const struct { const char* range; int events; } ranges[] = {
      {"1", 4}, {"3", 4}, {"7", 3}, {"-1", 3}, {"abc", 3}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.range);
    EXPECT_NE(Get(std::string("/eventlog?time_range=") + r.range, 1)
                  .body.find("Showing " + std::to_string(r.events) + " events"),
              std::string::npos);
  }
  dir_.Write("events.log", std::string(200, '\x01'));  // one record and a part
  EXPECT_NE(Get("/eventlog", 1).body.find("Showing 1 events"), std::string::npos);
  dir_.Write("events.log", "");
  EXPECT_NE(Get("/eventlog", 1).body.find("Showing 0 events"), std::string::npos);
  EXPECT_NE(Get("/json/events").body.find("[\r\n\r\n]"), std::string::npos);
}

TEST_F(EventResourcesTest, EventDocumentNewestFirstUntilFromTime) {
  ExpectGolden("events.xml", Get("/xml/events").body);
  // The limit of 5 would let all four events through, so it is from_time, five days back, that
  // drops the ten-day-old Pause.
  const std::string some =
      Get("/json/events?last=5&from_time=" + std::to_string(kNow - 5 * kDay)).body;
  EXPECT_NE(some.find("\"Description\": \"Ink low\""), std::string::npos);
  EXPECT_EQ(some.find("\"Pause\""), std::string::npos);
  const std::string one = Get("/json/events?last=1").body;
  EXPECT_EQ(one.find("Ink low"), std::string::npos);
  EXPECT_NE(one.find("Power off &amp; on"), std::string::npos);
  EXPECT_EQ(Get("/json/events?last=-3").body, "[\r\n\r\n]");
}

TEST_F(EventResourcesTest, SettingsPostStoresSwitchesAndTheEventList) {
  SetParm("Settings.EventLog.EnableLog", "1");
  SetParm("Settings.EventLog.CreateIdlePrintJob", "1");
  app_.LoadEventList();
  std::string form =
      "Settings.EventLog.RemoteModeTimeout=12&Settings.EventLog.MinimumPauseTime=30&CODE_0=7&"
      "DESCRIPTION_0=" + std::string(45, 'd') + "&REMARKS_REQUIRED_0=on&CODE_1=300&"
      "DESCRIPTION_1=%3Cscript%3E&CODE_2=&DESCRIPTION_2=free";
  const Answer a = Send("POST", "/setup_eventlog_apply", 3,
                        "Content-Type: application/x-www-form-urlencoded\r\n", form);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(web::ParmInt("Settings.EventLog.EnableLog"), 0) << "an unchecked box turns it off";
  EXPECT_EQ(web::ParmInt("Settings.EventLog.CreateIdlePrintJob"), 0);
  EXPECT_EQ(web::ParmInt("Settings.EventLog.RemoteModeTimeout"), 12);
  EXPECT_EQ(web::ParmInt("Settings.EventLog.MinimumPauseTime"), 30);
  // A separate list object, loaded after the post, shows what was stored and not what app_ holds
  // in memory.
  PlxEventList saved;
  saved.Load();
  EXPECT_EQ(saved.Id(0), 7);
  EXPECT_EQ(saved.Name(0), std::string(37, 'd'));
  EXPECT_TRUE(saved.NotesRequired(0));
  EXPECT_EQ(saved.Id(1), 0) << "a code past 255 is stored as a free entry";
  EXPECT_FALSE(saved.NotesRequired(1));
  EXPECT_EQ(saved.Id(2), 0);
  EXPECT_NE(a.body.find("name=\"DESCRIPTION_1\" value=\"&lt;script&gt;\""), std::string::npos);
  EXPECT_NE(a.body.find("name=\"CODE_0\" value=\"07\""), std::string::npos);
  EXPECT_NE(a.body.find("name=\"CODE_2\" value=\"\""), std::string::npos);
  // From another site's page nothing changes.
  EXPECT_EQ(Send("POST", "/setup_eventlog_apply", 3,
                 "Content-Type: application/x-www-form-urlencoded\r\nOrigin: http://x.example\r\n",
                 "CODE_0=9").status,
            403);
  // Without this second load the check would pass on the 7 still held from the first one, whatever
  // the refused post had done.
  saved.Load();
  EXPECT_EQ(saved.Id(0), 7);
}

// A number past what its field holds is refused with the field's range, not stored cut to its
// low bits (300 minutes as 44, 70000 s as 4464); a value inside the range is stored.
TEST_F(EventResourcesTest, SettingsPostRefusesANumberItsFieldCannotHold) {
  SetParm("Settings.EventLog.RemoteModeTimeout", "1");
  SetParm("Settings.EventLog.MinimumPauseTime", "40");
  // The cases share their parameters and rely on their order: the third refuses 70000 and expects
  // the 120 stored by the second. Each field is judged alone, so one refusal does not stop the
  // other value.
  const struct {
    const char* form;
    int timeout;
    int pause;
    const char* message;
  } cases[] = {
      {"Settings.EventLog.RemoteModeTimeout=300&Settings.EventLog.MinimumPauseTime=70000", 1, 40,
       "Settings.EventLog.RemoteModeTimeout: 300 is not 0 to 255, not stored"},
      {"Settings.EventLog.RemoteModeTimeout=-1&Settings.EventLog.MinimumPauseTime=120", 1, 120,
       "Settings.EventLog.RemoteModeTimeout: -1 is not 0 to 255, not stored"},
      {"Settings.EventLog.RemoteModeTimeout=255&Settings.EventLog.MinimumPauseTime=70000", 255, 120,
       "Settings.EventLog.MinimumPauseTime: 70000 is not -32768 to 32767, not stored"},
      {"Settings.EventLog.RemoteModeTimeout=0&Settings.EventLog.MinimumPauseTime=32767", 0, 32767,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const Answer a = Send("POST", "/setup_eventlog_apply", 3,
                          "Content-Type: application/x-www-form-urlencoded\r\n", c.form);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(web::ParmInt("Settings.EventLog.RemoteModeTimeout"), c.timeout);
    EXPECT_EQ(web::ParmInt("Settings.EventLog.MinimumPauseTime"), c.pause);
    // A null message means that nothing was refused, and the page must then hold no alert at all.
    if (c.message != nullptr)
      EXPECT_NE(a.body.find(std::string("<div class=\"alert alert-danger\">") + c.message),
                std::string::npos);
    else
      EXPECT_EQ(a.body.find("alert-danger"), std::string::npos);
  }
}

}  // namespace
}  // namespace web_test

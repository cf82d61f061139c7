/*
 * Requests the printer's information, menu and status pages over HTTP and compares them with
 * golden files and with selected fragments. The fixture fills parameters, machine data and
 * counters with fixed values, so the answers are repeatable. Tests then change a parameter, a file
 * or a host_ field and request the page again to see the effect. The setting commands are checked
 * both ways, by the answer and by what was stored.
 */
#include "web/resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/core/plx_startup.h"
#include "platform/files.h"
#include "web/web_common.h"
#include "web/web_fixture.h"

namespace web_test {
namespace {

class PrinterPagesTest : public WebTest {
 protected:
  // The values are picked to show formatting and escaping: the manufacturing id holds markup
  // characters and a quote, and the power-on time is one day, one hour and 61 seconds, which the
  // page must show as "1 days 01:01:01".
  PrinterPagesTest() {
    SetParm("Settings.PrinterName", "Line 1");
    SetParm("Settings.Network.Address", "10.0.0.7");
    SetParm("Settings.Network.SubNetMask", "255.255.255.0");
    SetParm("Settings.Network.Gateway", "10.0.0.1");
    std::snprintf(app_.ModelName, sizeof app_.ModelName, "%s", "Plexa 3200");
    app_.SystemId = 4242;
    MachineInfo info;
    std::memcpy(info.manufacturing_id.data(), "<M&F>'1", 7);
    std::memcpy(info.serial.data(), "2024/17", 7);
    info.installation_date = static_cast<std::int32_t>(kNow - 86400 * 400);
    app_.MachineData().SetInfo(info);
    MachineCounters& c = app_.MachineData().counters();
    c.power_cycles = 12;
    c.power_on_s = 86400 + 3600 + 61;
    c.carriage_scans = 500;
    c.carriage_travel_mm = 123456.0;
    c.capping_motions = 9;
    c.printed_linear_m = 12.5;
    c.printed_square_m = 40.25;
    AddJobs({JobBytes::Job("a", 1, kNow - 100, kNow - 50, 1, 10)});
  }
};

TEST_F(PrinterPagesTest, InformationPageAndDocuments) {
  host_.model_id = 1;
  const std::string page = Get("/info.html").body;
  ExpectGolden("info.html", page);
  EXPECT_NE(page.find("1 days 01:01:01 hours"), std::string::npos);
  // The same id appears in two contexts with different escapes: entities in HTML text, and \x
  // codes inside a script's string literal, where a bare quote would end the string.
  EXPECT_NE(page.find(">&lt;M&amp;F&gt;&#39;1<"), std::string::npos);
  EXPECT_NE(page.find("GetSerial('\\x3CM\\x26F\\x3E\\x271')"), std::string::npos);
  EXPECT_NE(page.find("Capping motion:"), std::string::npos);
  ExpectGolden("info.xml", Get("/xml/info").body);
  ExpectGolden("usage.json", Get("/json/usage").body);
  // Only the model changes here, and the capping counter must leave both the page and the JSON
  // document.
  host_.model_id = 3;
  EXPECT_EQ(Get("/info.html").body.find("Capping motion:"), std::string::npos);
  EXPECT_EQ(Get("/json/usage").body.find("CappingMotion"), std::string::npos);
}

// Machine control's start (a restart's thread) sets the options text while the server's thread
// makes the information document: each document holds one of the texts whole.
TEST_F(PrinterPagesTest, InformationWhileMachineControlSetsTheOptionsText) {
  static const char* const kTexts[] = {"(WACx4,CAPv1,VALx8)", "(WACx1,CAPv2,VALx1)"};
  MachineOptionsText = kTexts[0];  // the first request may come before the thread's first store
  std::atomic<bool> stop{false};
  std::thread control([&] {
    for (int i = 0; !stop.load(); ++i) MachineOptionsText = kTexts[i % 2];
  });
  for (int i = 0; i < 5; ++i) {
    const std::string info = Get("/xml/info").body;
    // EXPECT rather than ASSERT: an early return would destroy the still joinable thread, and
    // std::thread then terminates the whole test program.
    EXPECT_TRUE(info.find(kTexts[0]) != std::string::npos ||
                info.find(kTexts[1]) != std::string::npos)
        << info;
  }
  // The thread must be joined before the text is cleared, or a late store could put one of the two
  // texts back for the tests that follow.
  stop = true;
  control.join();
  MachineOptionsText = "";
}

TEST_F(PrinterPagesTest, SettingCommandsNeedTheirLevels) {
  EXPECT_EQ(Get("/info_set?Settings.PrinterName=New", 2).status, 401);
  EXPECT_EQ(web::ParmText("Settings.PrinterName"), "Line 1");
  EXPECT_EQ(Get("/info_set?Settings.PrinterName=New%20name", 3).status, 200);
  EXPECT_EQ(web::ParmText("Settings.PrinterName"), "New name");

  // The serial number needs level 4, one more than the printer name, and a refused request must
  // not even create the file.
  EXPECT_EQ(Get("/info_set?SerialNumber=X-9", 3).status, 401);
  EXPECT_FALSE(platform::FileExists("info.dat"));
  const Answer set = Get("/info_set?SerialNumber=ABCDEFGHIJKLMNOPQRS&OrderNumber=%3Cb%3E", 4);
  EXPECT_EQ(set.status, 200);
  const std::string saved = dir_.Read("info.dat");
  // Guards the substr calls below, which throw when their start lies past the end of a shorter
  // file.
  ASSERT_EQ(saved.size(), 36u);
  // Nineteen letters were sent; the 16-byte field keeps the first 15, A to O, and a closing zero.
  EXPECT_EQ(saved.substr(0, 16), std::string("ABCDEFGHIJKLMNO") + '\0');
  EXPECT_EQ(saved.substr(20, 4), std::string("<b>") + '\0');
  EXPECT_NE(set.body.find("&lt;b&gt;"), std::string::npos);
  EXPECT_NE(set.body.find("GetOrderID('\\x3Cb\\x3E')"), std::string::npos);
}

TEST_F(PrinterPagesTest, MenuGroupsFollowTheirSwitches) {
  const std::string plain = Get("/menu.html").body;
  ExpectGolden("menu.html", plain);
  EXPECT_EQ(plain.find("envgraph.html"), std::string::npos);
  EXPECT_EQ(plain.find("Brontil"), std::string::npos);
  EXPECT_EQ(plain.find("Torvix"), std::string::npos);
  // All four switches are set before the second request, so one page must show three added groups
  // and the job list gone.
  dir_.Write("envlog.dat", std::string(8, '\0'));
  SetParm("Devices.Enable.Brontil", "1");
  SetParm("Settings.DisablePrintjobList", "1");
  host_.dryer_kind = 6;
  const std::string all = Get("/menu.html").body;
  EXPECT_NE(all.find("href=\"envgraph.html\""), std::string::npos);
  EXPECT_NE(all.find("brontil/parameters"), std::string::npos);
  EXPECT_NE(all.find("torvix/access"), std::string::npos);
  EXPECT_EQ(all.find("pjlist"), std::string::npos);
}

TEST_F(PrinterPagesTest, StatusPageIsTheFixedFile) {
  dir_.Write("Http/status.html", "<html>status</html>");
  const Answer a = Get("/status", 1);
  EXPECT_EQ(a.content_type, "text/html");
  EXPECT_EQ(a.body, "<html>status</html>");
}

}  // namespace
}  // namespace web_test

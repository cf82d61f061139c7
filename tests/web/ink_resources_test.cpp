/*
 * Builds binary head and ink usage records byte by byte, lets the application load them and checks
 * the pages and documents made from them. The fixture places heads by their index in the history
 * file, so the order in which records are written matters. Other tests change parameters, during a
 * request or through the part number URL, and check what is shown or stored.
 */
#include "web/resources.h"

#include <gtest/gtest.h>

#include "web/web_common.h"
#include "web/web_fixture.h"

namespace web_test {
namespace {

std::string HeadBytes(std::int32_t id, std::uint32_t installed, std::uint32_t seen,
                      const std::string& code) {
  // Each replace swaps in as many bytes as it removes, which keeps the record at 496 bytes. For
  // the serial that holds only for ids of up to eight digits: 12345678 gives 1234-5678, nine
  // characters, while a ninth digit would shift all that follows.
  std::string r(496, '\0');
  platform::StoreLe32(&r[0], static_cast<std::uint32_t>(id));
  platform::StoreLe32(&r[4], installed);
  platform::StoreLe32(&r[8], seen);
  r.replace(12, code.size(), code);
  char serial[16];
  std::snprintf(serial, sizeof serial, "%04d-%04d", id / 10000, id % 10000);
  r.replace(44, 9, serial);
  return r;
}

std::string UsageBytes(const std::string& ink, int colour, int channel, int soft, int normal,
                       int strong, double ml) {
  // The ink name has to end before offset 32, where the colour byte overwrites it. The bits of ml
  // go through a 64-bit integer so that the double is stored little-endian whatever the host's
  // byte order.
  std::string r(96, '\0');
  r.replace(0, ink.size(), ink);
  r[32] = static_cast<char>(colour);
  r[33] = static_cast<char>(channel);
  platform::StoreLe32(&r[76], static_cast<std::uint32_t>(soft));
  platform::StoreLe32(&r[80], static_cast<std::uint32_t>(normal));
  platform::StoreLe32(&r[84], static_cast<std::uint32_t>(strong));
  std::uint64_t bits;
  std::memcpy(&bits, &ml, 8);
  platform::StoreLe64(&r[88], bits);
  return r;
}

class InkResourcesTest : public WebTest {
 protected:
  InkResourcesTest() {
    SetParm("HeadsLayout.NumberOfColors", "3");
    SetParm("HeadsLayout.HeadsPerColor", "2");
    SetChannel(0, "Reactive <R>", 1);
    SetChannel(2, "Acid", 3);
    dir_.Write("heads.dat", HeadBytes(12345678, kNow - 9000, kNow, "Acid#3") +
                                HeadBytes(12345679, kNow - 9000, kNow, "Acid#3") +
                                HeadBytes(22220001, kNow - 90000, kNow - 86400, "Acid Red#3") +
                                HeadBytes(22220002, kNow - 90000, kNow - 86400, "Acid Red#40") +
                                HeadBytes(22220003, kNow - 90000, kNow - 86400, "Acid Red"));
    app_.LoadHeadsHistory();
    // A value here is an index into the five records above, so colour index 2 carries the heads
    // 1234-5678 and 1234-5679.
    host_.heads[2][0] = 0;
    host_.heads[2][1] = 1;
    host_.heads[0][0] = 7;  // past the history: no head
  }
};

TEST_F(InkResourcesTest, HeadsInstalledAndRemovedWithTheirColours) {
  ExpectGolden("heads.json", Get("/json/heads").body);
  const std::string page = Get("/heads", 1).body;
  ExpectGolden("heads.html", page);
  // The installed heads keep their mark in the shared history.
  const std::vector<HeadRecord> records = app_.HeadsHistory().Records();
  EXPECT_TRUE(records[0].mounted());
  EXPECT_TRUE(records[1].mounted());
  EXPECT_FALSE(records[2].mounted());
}

// The colour count read again after the heads were listed indexed a shorter channel list.
TEST_F(InkResourcesTest, HeadsPagesKeepTheirChannelsWhenTheColourCountShrinks) {
  for (const char* path : {"/heads", "/json/heads"}) {
    SCOPED_TRACE(path);
    SetParm("HeadsLayout.NumberOfColors", "3");
    {
      std::lock_guard lock(host_.mu);
      // The hook runs inside the request and cuts the colours from 3 to 1, while the heads to be
      // listed sit at colour index 2. Each pass sets 3 again first because the pass before left 1.
      host_.on_head_lookup = [] {
        if (QELparm* parm = QELparm::FindExisting("HeadsLayout.NumberOfColors"))
          parm->SetText("1", false);
      };
    }
    const Answer answer = Get(path, 1);
    {
      std::lock_guard lock(host_.mu);
      host_.on_head_lookup = nullptr;
    }
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("1234-5678"), std::string::npos);
    EXPECT_NE(answer.body.find("Acid"), std::string::npos);
  }
}

TEST_F(InkResourcesTest, InkConfigurationAndUsage) {
  // The 1500 ml show as 1.500 and the cleanings add 2 x 1 + 1 x 5 = 7 ml, or 0.007, for a total of
  // 1.507. Other records hold an ink that the fixture gives to no channel and a channel number,
  // 12, past the three colours.
  dir_.Write("inkusage.dat", UsageBytes("Acid", 3, 3, 2, 0, 1, 1500.0) +
                                 UsageBytes("Acid", 3, 0, 1, 0, 0, 10.0) +
                                 UsageBytes("Reactive <R>", 1, 1, 0, 0, 0, 0.0) +
                                 UsageBytes("Old & gone", 24, 0, 0, 2, 0, 250.0) +
                                 UsageBytes("Far", 9, 12, 0, 0, 0, 1.0));
  app_.LoadInkUsage();
  host_.alarms[2] = 4;
  ExpectGolden("inkconfig.json", Get("/json/inkconfig").body);
  ExpectGolden("inkusage.xml", Get("/xml/inkusage").body);
  const std::string page = Get("/inkusage", 1).body;
  ExpectGolden("inkusage.html", page);
  // 2 soft and 1 strong cleaning of 1 and 5 ml.
  EXPECT_NE(page.find("<td>1.500</td><td>0.007</td><td>1.507</td>"), std::string::npos);
  EXPECT_EQ(page.find("Waveform editor"), std::string::npos);
  EXPECT_NE(Get("/inkusage", 5).body.find("Waveform editor"), std::string::npos);
}

TEST_F(InkResourcesTest, PartNumberOnlyForAnExistingChannel) {
  SetParm("Settings.PrinterName", "Line 1");
  // The order counts: the first case stores PN 7 and the next four must leave it there, though
  // each is answered with 200. Sixteen characters are refused whole, not cut, and fifteen are
  // stored.
  const struct { const char* query; const char* part; } cases[] = {
      {"InkSet.Color1.InkPartNumber=PN%207", "PN 7"},
      {"Settings.PrinterName=hacked", "PN 7"},
      {"InkSet.Color4.InkPartNumber=X", "PN 7"},
      {"InkSet.Color1.InkPartNumber=1234567890123456", "PN 7"},
      {"InkSet.Color1.InkPartNumberX=Y", "PN 7"},
      {"InkSet.Color1.InkPartNumber=123456789012345", "123456789012345"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Get(std::string("/inkusage_setpn?") + c.query, 1).status, 200);
    EXPECT_EQ(web::ParmText("InkSet.Color1.InkPartNumber"), c.part);
  }
  EXPECT_EQ(web::ParmText("InkSet.Color4.InkPartNumber"), "");
  EXPECT_EQ(web::ParmText("Settings.PrinterName"), "Line 1");
  EXPECT_EQ(Get("/inkusage_setpn?InkSet.Color1.InkPartNumber=Z", 1,
                "Referer: http://evil.example/\r\n").status,
            403);
  EXPECT_EQ(web::ParmText("InkSet.Color1.InkPartNumber"), "123456789012345");
}

}  // namespace
}  // namespace web_test

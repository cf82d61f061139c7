/*
 * Seeds a test server with a parameter set, one event, one job and three environment samples, then
 * lets a real headless browser run a driving page against it. The page leaves its verdicts in its
 * own document, and the test reads them from the dumped DOM. After that it checks what the page's
 * requests left behind: waveform files in the temporary folder and download records in host_.
 */
#include "web/printer_resources.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "print/waveform.h"
#include "support/headless_chromium.h"
#include "web/web_fixture.h"

namespace web_test {
namespace {

// Takes the first match of before and the first after that follows it: "a=[x]" with "[" and "]"
// gives a = 2, b = 4 and so "x". A missing marker gives an empty string, the same as an empty
// match.
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const std::size_t a = text.find(before);
  if (a == std::string::npos) return {};
  const std::size_t b = text.find(after, a + before.size());
  return b == std::string::npos ? std::string() : text.substr(a + before.size(), b - a - before.size());
}

// Debian's chromium, headless, the page's document when its scripts are done; log gets stderr.
using testing_support::RunChromium;

class PagesChromiumTest : public WebTest {
 protected:
  PagesChromiumTest() : WebTest(kSiteRoots, false) {}
  // Static because the base constructor takes it, and an ordinary member would not be constructed
  // yet at that point.
  static inline const std::vector<std::string> kSiteRoots = {PLX_WEB_TEST_PAGES, PLX_HTTP_SITE};
};

TEST_F(PagesChromiumTest, TheFixedPagesRunInABrowserWithoutScriptErrors) {
  floor_level_ = 5;  // the browser sends no credentials
  app_.frameworkPath = std::string(PLX_HTTP_SITE).substr(0, std::string(PLX_HTTP_SITE).size() - 5);
  SetParm("HeadsLayout.NumberOfColors", "2");
  SetChannel(0, "Acid", 8);
  WriteEvents({EventBytes(kNow - 7000, 60, 0, 7, "<i>Pause</i>", "")});
  JobBytes job = JobBytes::Job("<b>x</b>", 1, kNow - 7200, kNow - 3600, 1, 5000);
  job.U8(705, 2).Ink(0, "Acid", "", 8, 1, 0, 0, 10.f, 1.f).Ink(1, "Acid", "", 11, 0, 0, 0, 2.f, 0.f);
  job.U32(728, 0xFFFFFFFF).U16(732, 1);
  AddJobs({job});
  std::string samples;
  // Integer division drops the time of day, so day0 is 00:00 UTC two days before the day of kNow.
  // The samples fall at 00:15, 00:30 and 00:15 on three successive days.
  const std::int64_t day0 = (kNow / 86400 - 2) * 86400;
  for (std::int64_t t : {day0 + 900, day0 + 86400 + 1800, day0 + 2 * 86400 + 900})
    samples += [&] {
      std::string s(8, '\0');
      platform::StoreLe32(&s[0], static_cast<std::uint32_t>(t));
      s[4] = t == day0 + 86400 + 1800 ? 0 : 22;  // the middle day without temperature
      s[5] = 45;
      return s;
    }();
  dir_.Write("envlog.dat", samples);
  std::string log;
  const std::string dom = RunChromium(
      "http://127.0.0.1:" + std::to_string(port_) + "/drive.html", dir_.path() + "/chromium", log);
  server_.reset();
  ASSERT_NE(dom.find("data-done=\"1\""), std::string::npos) << dom << log;
  for (const char* step : {"status", "jobs", "envgraph", "wfedit", "upload", "log"}) {
    SCOPED_TRACE(step);
    // A missing result element gives an empty string, which fails the "ok" comparison below just
    // as a reported error does.
    const std::string result = Between(dom, std::string("id=\"result-") + step + "\">", "<");
    EXPECT_EQ(result.substr(0, 2), "ok") << result;
  }
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  // What the editor did on the printer: the loaded waveform with its first two values changed.
  std::string expected = dir_.Read("Inks/Acid.wf");
  // Must stop the test on another size, since the lines below write through a raw pointer into
  // this buffer.
  ASSERT_EQ(expected.size(), 224u);
  auto* bytes = reinterpret_cast<std::uint8_t*>(expected.data());
  // The same call decodes and encodes: the first pass gives plain values to change, the second
  // restores the stored form for the comparison.
  WaveformXor(bytes, bytes);
  bytes[0] = 15;
  bytes[1] = 0;
  WaveformXor(bytes, bytes);
  EXPECT_EQ(dir_.Read("Inks/WFtest/t2.wf"), expected);
  EXPECT_EQ(dir_.Read("Inks/WFtest/up.wf").size(), 224u);
  std::lock_guard lock(host_.mu);
  ASSERT_FALSE(host_.downloads.empty());
  EXPECT_EQ(host_.downloads.front().ink, "Acid");
  EXPECT_TRUE(host_.downloads.front().force);
}

}  // namespace
}  // namespace web_test

/*
 * Checks the waveform editor from the text form of a waveform up to its web routes. The first test
 * calls the conversion and file name functions directly; the others send requests through the
 * fixture, whose forms and uploads go to "/wfedit", and then look at the files in "Inks" and
 * "Inks/WFtest", the ink parameters and the downloads recorded by the host. Several refusals still
 * answer 200, so what was written, listed or downloaded decides, not the status. The host's record
 * is shared with other threads and is read under its mutex.
 */
#include "web/waveform_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/sysutils.h"
#include "platform/files.h"
#include "print/waveform.h"
#include "web/web_common.h"
#include "web/web_fixture.h"

namespace web_test {
namespace {

// The form in which a waveform is stored and exported as ".wf": the tests build a plain block and
// compare files with this. The 224 bytes must be there beforehand, since WaveformXor writes
// through a bare pointer.
std::string Scrambled(const web::WaveformBlock& plain) {
  std::string out(224, '\0');
  WaveformXor(plain.data(), reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

class WaveformEditorTest : public WebTest {
 protected:
  // Two heads per colour give each channel two rows, which the download test counts. The page
  // written here is the body that a successful save is expected to answer with.
  WaveformEditorTest() {
    SetParm("HeadsLayout.NumberOfColors", "2");
    SetParm("HeadsLayout.HeadsPerColor", "2");
    SetChannel(0, "Acid", 8);
    dir_.Write("Http/wfedit.html", "<html>editor</html>");
  }
  Answer Post(const std::string& query, const std::string& form, int level = 5) {
    return Send("POST", "/wfedit?" + query, level,
                "Content-Type: application/x-www-form-urlencoded\r\n", form);
  }
  // The name goes into the query and the part's header alike, unescaped. The body's delimiters
  // carry two more dashes than the boundary named in the header, as multipart requires, and the
  // data must not contain the delimiter itself.
  Answer Upload(const std::string& file, const std::string& data) {
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"" +
                             file + "\"\r\nContent-Type: text/plain\r\n\r\n" + data +
                             "\r\n--XyZ--\r\n";
    return Send("POST", "/wfedit?file=" + file, 5,
                "Content-Type: multipart/form-data; boundary=XyZ\r\n", body);
  }
};

TEST(WaveformTextTest, EditedBytesAndTheTextForm) {
  // A value counts tenths and keeps the low 8 bits: 25.6 gives 256 and so 0, 25.59 is cut to 255,
  // -0.1 gives -1 and so 255. NaN, infinity and -1e300 must come out as 0.
  const struct { double value; int byte; } values[] = {
      {1.5, 15}, {25.6, 0}, {25.59, 255}, {-0.1, 255}, {0.09, 0},
      {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 0}, {-1e300, 0}, {1e17, 0}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.value);
    EXPECT_EQ(web::EditedByte(v.value), v.byte);
  }
  web::WaveformBlock block{};
  // The product wraps at 256 (37 * 7 = 259 is stored as 3), and as 7 is odd the 224 values all
  // differ, so a swapped or lost one shows.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = web::WaveformText(block);
  // The span only views the string; a temporary passed here lives until the end of the whole
  // expression, long enough for the comparison.
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(web::ReadWaveformText(bytes(text)), block);
  // Other characters before the first number are skipped, and numbers after the 224th are ignored.
  EXPECT_EQ(web::ReadWaveformText(bytes(" x" + text + "1 2 3")), block);
  // The last value is 223 * 7 mod 256 = 25; without the last four characters it is gone and one
  // number is missing.
  EXPECT_FALSE(web::ReadWaveformText(bytes(text.substr(0, text.size() - 4))));
  EXPECT_FALSE(web::ReadWaveformText(bytes("")));
  EXPECT_EQ((*web::ReadWaveformText(bytes(std::string(300, '9') + " " + text)))[0], 255)
      << "a long number keeps its low 8 bits (10^300 - 1 mod 256)";
  for (const char* bad : {"", "../a", "a/b", "a\\b", "C:a", "a\"b", "a\rb", "a\nb", ".."})
    EXPECT_FALSE(web::IsBareFileName(bad)) << bad;
  // The length is given because a plain literal would end at the NUL and test only "a".
  EXPECT_FALSE(web::IsBareFileName(std::string("a\0b", 3)));
  EXPECT_FALSE(web::IsBareFileName(std::string(64, 'a')));
  EXPECT_TRUE(web::IsBareFileName(std::string(63, 'a')));
  EXPECT_TRUE(web::IsBareFileName("[R] Ink 1.wf"));
}

TEST_F(WaveformEditorTest, SaveCommitExportAndUploadAgain) {
  web::WaveformBlock plain{};
  plain[0] = 15;
  plain[223] = 255;
  // V1 wraps to 0 and V223 to 255; fields the form leaves out count as 0, hence the two bytes set
  // in the block above.
  const std::string form = "V0=1.5&V1=25.6&V223=-0.1";
  EXPECT_EQ(Post("save=t1.wf", form).body, "<html>editor</html>");
  EXPECT_EQ(dir_.Read("Inks/WFtest/t1.wf"), Scrambled(plain));

  EXPECT_EQ(Post("commit=New%20ink.wf", form).status, 200);
  EXPECT_EQ(dir_.Read("Inks/New ink.wf"), Scrambled(plain));
  const auto inks = app_.InkUsage().AvailableInks();
  EXPECT_NE(std::find(inks.begin(), inks.end(), "New ink"), inks.end()) << "the ink set is rebuilt";

  const Answer binary = Post("export=x.wf", form);
  EXPECT_EQ(binary.content_type, "application/octet-stream");
  EXPECT_NE(binary.headers.find("Content-Disposition: filename=\"x.wf\"\r\n"), std::string::npos);
  EXPECT_EQ(binary.body, Scrambled(plain));
  const Answer text = Post("export=x.txt", form);
  EXPECT_EQ(std::count(text.body.begin(), text.body.end(), '\n'), 224);
  // A text upload is converted and stored under ".wf"; a binary one, below, keeps its name and its
  // first 224 bytes as they are.
  EXPECT_EQ(Upload("x.txt", text.body).status, 200);
  EXPECT_EQ(dir_.Read("Inks/WFtest/x.wf"), Scrambled(plain));
  EXPECT_EQ(Upload("bin.dat", binary.body + "tail").status, 200);
  EXPECT_EQ(dir_.Read("Inks/WFtest/bin.dat"), Scrambled(plain));
}

TEST_F(WaveformEditorTest, RefusedNamesAndShortUploadsWriteNothing) {
  const char* names[] = {"..%2Fevil.wf", "a%2Fb.wf", "x%3Ay.wf", "a%22b.wf", "a%0Db.wf",
                         "..", "%5Cwin.wf"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Post(std::string("save=") + name, "V0=1").status, 200);
    EXPECT_EQ(Post(std::string("commit=") + name, "V0=1").status, 200);
    // A refused export answers as a page, without the header that names a download.
    const Answer e = Post(std::string("export=") + name, "V0=1");
    EXPECT_EQ(e.content_type, "text/html");
    EXPECT_EQ(e.headers.find("Content-Disposition"), std::string::npos);
  }
  EXPECT_EQ(Post("save=" + std::string(64, 'a'), "V0=1").status, 200);
  // One byte less than a waveform.
  EXPECT_EQ(Upload("short.wf", std::string(223, 'x')).status, 200);
  EXPECT_EQ(Upload("few.txt", "1 2 3").status, 200);
  EXPECT_EQ(Upload("../../up.wf", std::string(224, 'x')).status, 200);
  EXPECT_EQ(Upload("noext", std::string(224, 'x')).status, 404) << "not handled: no such file";
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += std::to_string(i % 300) + "\n";
    return s;
  }();
  EXPECT_EQ(Upload("many.txt", many).status, 200);
  // The one valid upload proves that the folder is written and listed at all; any refused name
  // that got through would raise the count.
  int count = 0;
  auto files = ListFiles("Inks/WFtest/*", &count, CompareFilesByName);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(files[0].name, "many.wf");
  // From "Inks" a commit of "../evil.wf" would land here, from "Inks/WFtest" a save would land in
  // "Inks".
  EXPECT_FALSE(platform::FileExists("evil.wf"));
  EXPECT_FALSE(platform::FileExists("up.wf"));
  EXPECT_FALSE(platform::FileExists("Inks/evil.wf"));
}

TEST_F(WaveformEditorTest, UploadForcesTheDownloadOnEveryRowOfTheChannel) {
  EXPECT_EQ(Post("commit=Acid.wf&upload=0&name=Acid", "V0=2").status, 200);
  {
    // Held for this block only, so that the mutex is free again during the posts below.
    std::lock_guard lock(host_.mu);
    ASSERT_EQ(host_.downloads.size(), 2u);
    for (int row = 0; row < 2; ++row) {
      const auto& d = host_.downloads[static_cast<std::size_t>(row)];
      EXPECT_EQ(d.channel, 0);
      EXPECT_EQ(d.row, row);
      EXPECT_EQ(d.ink, "Acid");
      EXPECT_EQ(d.colour, 8);
      EXPECT_TRUE(d.force) << "the same code as the heads hold must still be sent";
    }
    host_.downloads.clear();
  }
  EXPECT_EQ(web::ParmText("InkSet.Color1.InkWaveform"), "Acid");
  // Channels 0 and 1 exist: 2 is the first past the end.
  for (const char* bad : {"upload=2&name=Acid", "upload=-1&name=Acid", "upload=0&name=..%2Fx",
                          "upload=0&name=a%2Fb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Post(bad, "").status, 200);
  }
  std::lock_guard lock(host_.mu);
  EXPECT_TRUE(host_.downloads.empty());
  EXPECT_EQ(web::ParmText("InkSet.Color1.InkWaveform"), "Acid");
}

// The operator may shrink the colours on another thread while an upload rebuilds the ink set: a
// channel gone by then is not downloaded, and no lookup reads past the channels.
TEST_F(WaveformEditorTest, UploadWhileTheColoursShrinkReadsOnlyChannelsThatExist) {
  SetChannel(1, "Base", 11);
  std::atomic<bool> stop{false};
  std::thread settings([&] {
    QELparm* colours = QELparm::FindExisting("HeadsLayout.NumberOfColors");
    for (int i = 0; !stop.load(); ++i) {
      colours->SetText(i % 2 == 0 ? "1" : "2", false);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Post("upload=1&name=Base", "").status, 200);
  // The thread uses this function's locals, so it is joined before they go. A fatal assertion
  // before the join would destroy a running thread and end the program.
  stop.store(true);
  settings.join();
  std::lock_guard lock(host_.mu);
  // How many downloads got through depends on the timing, so only their contents are checked.
  for (const auto& d : host_.downloads) {
    EXPECT_EQ(d.channel, 1);
    EXPECT_EQ(d.ink, "Base");
  }
}

// The ink's parameter goes to its sharing peers before the ink set is read again; a colour count
// that shrank meanwhile (here: as the parameter is sent) refuses the download rather than reading
// past the set.
TEST_F(WaveformEditorTest, DownloadPastAnInkSetShrunkMeanwhileIsRefused) {
  QELparm* ink = QELparm::FindExisting("InkSet.Color2.InkWaveform");
  ASSERT_NE(ink, nullptr);
  registry_.SetShareSender(
      [](QELparm&) { QELparm::FindExisting("HeadsLayout.NumberOfColors")->SetText("1", false); });
  ink->SetSubscribers(reinterpret_cast<ShareSubscribers*>(0x2000));  // one peer, never reached
  automation_test::LogCapture log;
  // Channel 1 still exists when the request arrives; the count drops to one only as the parameter
  // is shared.
  EXPECT_EQ(Post("upload=1&name=Acid", "").status, 200);
  // The made-up pointer and the sender are taken back before the test ends.
  ink->SetSubscribers(nullptr);
  registry_.SetShareSender(nullptr);
  EXPECT_EQ(log.Count("HTTP: waveform editor download past the ink set '1 Acid' refused"), 1);
  std::lock_guard lock(host_.mu);
  EXPECT_TRUE(host_.downloads.empty());
}

TEST_F(WaveformEditorTest, ListAndLoadOnlyTheWaveformFolders) {
  EXPECT_EQ(Get("/json/wf_list").body,
            "{\r\n\r\n  \"wf_list\": [\r\n    \"Acid.wf\"\r\n  ],\r\n  \"wf_test\": [\r\n  ]\r\n}");
  dir_.Write("Inks/b.txt.wf", std::string(224, 'b'));
  dir_.Write("Inks/empty.wf", "");
  dir_.Write("Inks/WFtest/t.wf", std::string(224, 't'));
  dir_.Write("Inks/short.wf", "abc");
  // A full-size waveform, so that a refusal below is due to its folder and not its length.
  dir_.Write("secret.wf", std::string(224, 's'));
  // A name with a second extension and an empty file are left out; a file that is merely too short
  // is listed, though loading it gives no data.
  EXPECT_EQ(Get("/json/wf_list").body,
            "{\r\n\r\n  \"wf_list\": [\r\n    \"Acid.wf\",\r\n    \"short.wf\"\r\n  ],\r\n"
            "  \"wf_test\": [\r\n    \"t.wf\"\r\n  ]\r\n}");
  const std::string acid = Get("/json/wf_load?file=Inks/Acid.wf").body;
  ExpectGolden("wf_load.json", acid);
  auto no_data = [](const std::string& body) {
    return body.find("\"wf_data\": [\r\n  ]") != std::string::npos;
  };
  EXPECT_FALSE(no_data(acid));
  EXPECT_FALSE(no_data(Get("/json/wf_load?file=Inks%2FWFtest%2Ft.wf").body));
  // "%252E" decodes once to "%2E"; decoding it again would turn it into a step up.
  for (const char* path : {"secret.wf", "..%2Fsecret.wf", "Inks/../secret.wf",
                           "Inks/WFtest/../../secret.wf", "%2Fetc%2Fpasswd", "Inks/short.wf",
                           "Inks/missing.wf", "Inks/%252E%252E/secret.wf"}) {
    SCOPED_TRACE(path);
    const Answer a = Get(std::string("/json/wf_load?file=") + path);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(no_data(a.body));
  }
}

}  // namespace
}  // namespace web_test

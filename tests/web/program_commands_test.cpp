// The web's commands through the running printer program, as a remote operator's browser sends
// them: power off, pause and park, and the abort of a RIP job, each against what the operator
// pages show at the time; then a waveform edited in the browser, committed and sent to the
// stand-in head controllers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/http/http_test_client.h"
#include "head_controller_sim/head_controller_sim.h"
#include "platform/files.h"
#include "platform/process.h"
#include "print/head_host.h"
#include "print/waveform.h"
#include "rpanel_client/rpanel_client.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "web/running_printer.h"
#include "web/waveform_text.h"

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
std::string ProgramLog() {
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
  EXPECT_TRUE(WaitUntil([&] { return web_test::LastJobStatus() == 3 || printer_.Ended(); }, 60'000))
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

// The editor's values as the page posts them: bytes 15, 0 (256 keeps its low 8 bits), 127 and 255
// at both ends and in between, the rest 0.
constexpr char kEdited[] = "V0=1.5&V1=25.6&V100=12.7&V223=25.5";

// The program with its heads virtual ("-vk") on stand-in head controllers served by this test
// under a port base of its own, the boards powered; machine control stays out. Two colours of two
// heads each, the first of black ink. A waveform edited in the browser is committed and sent to the
// heads as the editor page does it (two posts); then every bad upload is answered with the page and
// sends and writes nothing.
TEST_F(ProgramCommandsTest, ACommittedWaveformReachesTheStandInControllersByteForByte) {
  web_test::CopyDefaultSkin();
  dir_.Write("Status.par", "Status.BoardsPower=1\r\n");
  dir_.Write("HeadsLayout.par", "HeadsLayout.NumberOfColors=2\r\nHeadsLayout.HeadsPerColor=2\r\n");
  dir_.Write("InkSet.par", "InkSet.Color1.ColorIndex=1\r\n");
  const int base = testing_support::FreeHeadPortBase(print::kHeadControllers);
  ASSERT_NE(base, 0);
  std::vector<std::unique_ptr<hc_sim::HeadControllerSim>> sims;
  for (int n = 1; n <= print::kHeadControllers; ++n) {
    const std::string vk = "-vk" + std::to_string(n);
    const char* argv[] = {"head_controller_sim", vk.c_str()};
    sims.push_back(
        std::make_unique<hc_sim::HeadControllerSim>(hc_sim::OptionsFromCommandLine(2, argv, base)));
    ASSERT_TRUE(sims.back()->Listening()) << n;
  }
  ASSERT_NO_FATAL_FAILURE(
      printer_.Start({"-vk", "-no_ctrl", "-window"}, {"PLX_HC_PORT_BASE=" + std::to_string(base)}));
  ASSERT_NO_FATAL_FAILURE(web_test::Initialise(printer_, dir_.path() + "/init-"));
  // Every controller connected: the boot check that follows asks the first one for its boards.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::int32_t> codes = sims[0]->Codes();
        return std::find(codes.begin(), codes.end(), 21) != codes.end() || printer_.Ended();
      },
      120'000));
  ASSERT_FALSE(printer_.Ended());
  // The waveform downloads (command 18) each controller got since the last call.
  std::vector<std::size_t> seen(sims.size());
  const auto downloads = [&] {
    std::vector<hc_sim::BlockRecord> got;
    for (std::size_t n = 0; n < sims.size(); ++n) {
      const std::vector<hc_sim::BlockRecord> all = sims[n]->BlocksOf(18);
      got.insert(got.end(), all.begin() + static_cast<std::ptrdiff_t>(seen[n]), all.end());
      seen[n] = all.size();
    }
    return got;
  };
  // The editor page's posts.
  const auto post = [&](const std::string& form, int level = 5) {
    const std::string account = "user" + std::to_string(level) + ":pw-" + std::to_string(level);
    return http_test::Curl({"-s", "-u", account, "--data", form,
                            "http://127.0.0.1:" + std::to_string(printer_.web_port()) + "/wfedit"});
  };
  const std::string page = platform::ReadFile(std::string(PLX_HTTP_SITE) + "/wfedit.html").value();
  downloads();

  web::WaveformBlock plain{};
  plain[0] = 15;
  plain[100] = 127;
  plain[223] = 255;
  std::string scrambled(224, '\0');
  WaveformXor(plain.data(), reinterpret_cast<std::uint8_t*>(scrambled.data()));
  EXPECT_EQ(post(std::string("commit=WebInk.wf&") + kEdited).body, page);
  EXPECT_EQ(dir_.Read("Inks/WebInk.wf"), scrambled);
  // Below the editor's level nothing is sent.
  EXPECT_EQ(post(std::string("upload=0&name=WebInk&") + kEdited, 4).status, 401);
  EXPECT_TRUE(downloads().empty());
  const auto sent = post(std::string("upload=0&name=WebInk&") + kEdited);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, page);
  // Command 18 to each of the channel's two heads, with the committed file's 224 bytes.
  std::vector<hc_sim::BlockRecord> sent_blocks = downloads();
  ASSERT_EQ(sent_blocks.size(), 2u) << ProgramLog();
  for (const hc_sim::BlockRecord& b : sent_blocks) {
    EXPECT_EQ(b.Word(2), 224);
    EXPECT_EQ(std::string(b.payload.begin(), b.payload.end()), scrambled);
  }
  // Edited again under the ink name the heads now hold: the new bytes reach them too.
  plain[2] = 33;
  WaveformXor(plain.data(), reinterpret_cast<std::uint8_t*>(scrambled.data()));
  const std::string edited = std::string(kEdited) + "&V2=3.3";
  EXPECT_EQ(post("commit=WebInk.wf&" + edited).status, 200);
  EXPECT_EQ(dir_.Read("Inks/WebInk.wf"), scrambled) << "the file is rewritten";
  EXPECT_EQ(post("upload=0&name=WebInk&" + edited).status, 200);
  sent_blocks = downloads();
  ASSERT_EQ(sent_blocks.size(), 2u);
  for (const hc_sim::BlockRecord& b : sent_blocks)
    EXPECT_EQ(std::string(b.payload.begin(), b.payload.end()), scrambled);

  // Bad uploads: a file part too short, a text with too few numbers, names with path tricks,
  // channels outside the ink set. Each gets the page, is logged and sends and writes nothing.
  // The editor page's file upload: the local file's bytes as the part, the name in "file".
  const auto upload = [&](const std::string& local, const std::string& name) {
    return http_test::Curl(
        {"-s", "-u", "user5:pw-5", "-F", "upfile=@" + local + ";filename=x",
         "http://127.0.0.1:" + std::to_string(printer_.web_port()) + "/wfedit?file=" + name});
  };
  dir_.Write("short.bin", std::string(100, 'x'));
  dir_.Write("few.bin", "1 2 3\n");
  dir_.Write("full.bin", std::string(224, 'x'));
  const struct {
    const char* what;
    std::function<http_test::CurlResult()> send;
  } bad[] = {
      {"short part", [&] { return upload("short.bin", "short.wf"); }},
      {"text with three numbers", [&] { return upload("few.bin", "few.txt"); }},
      {"file name outside the folder", [&] { return upload("full.bin", "..%2F..%2Fup.wf"); }},
      {"commit outside the folder", [&] { return post("commit=..%2Fevil.wf&V0=1"); }},
      {"ink name with a path",
       [&] { return post(std::string("upload=0&name=..%2FInks%2FWebInk&") + kEdited); }},
      {"channel past the colours", [&] { return post("upload=2&name=WebInk&V0=1"); }},
      {"negative channel", [&] { return post("upload=-1&name=WebInk&V0=1"); }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    const http_test::CurlResult answer = b.send();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, page);
  }
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(!std::filesystem::exists("Inks/WFtest") || std::filesystem::is_empty("Inks/WFtest"));
  EXPECT_FALSE(platform::FileExists("up.wf"));
  EXPECT_FALSE(platform::FileExists("evil.wf"));
  EXPECT_EQ(dir_.Read("Inks/WebInk.wf"), scrambled);
  EXPECT_EQ(printer_.Stop(), 0) << "the program ended before or at its end";
  const std::string log = ProgramLog();
  for (const char* line :
       {"HTTP: waveform editor upload shorter than 224 bytes 'short.wf' refused",
        "HTTP: waveform editor text upload with fewer than 224 numbers 'few.txt' refused",
        "HTTP: waveform editor file name '../../up.wf' refused",
        "HTTP: waveform editor file name '../evil.wf' refused",
        "HTTP: waveform editor download '0 ../Inks/WebInk' refused",
        "HTTP: waveform editor download '2 WebInk' refused",
        "HTTP: waveform editor download '-1 WebInk' refused"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace

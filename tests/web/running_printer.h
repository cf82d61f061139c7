#pragma once
// The printer program running in the test's working folder as a user would run it ("-simulator
// -remote"), its service ports moved to free ones, with the accounts user1 .. user5 (password
// "pw-<level>") and the built site as its "Http" folder; curl as the client of its web server; and
// the operator at the main panel's remote panel (with "-window").

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/address_map.h"
#include "platform/files.h"
#include "platform/process.h"
#include "rpanel_client/rpanel_client.h"
#include "support/port_shift.h"
#include "support/wait_until.h"

namespace web_test {

// The level that sends user5's name with a wrong password.
inline constexpr int kWrongPassword = -1;

struct CurlAnswer {
  int status = -1;
  std::string type;
};

// One curl run (starting a process is the slow part on a loaded machine) fetching each path with
// the account of its level (none for 0); path i's body goes to <prefix><i> when prefix is given.
inline std::vector<CurlAnswer> CurlEach(int port,
                                        const std::vector<std::pair<std::string, int>>& requests,
                                        const std::string& prefix = "") {
  std::string command = "curl";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& [path, level] = requests[i];
    if (i != 0) command += " --next";
    // A script's header: the commands among the paths are not refused as another site's.
    command += " -s -g --max-time 60 -w '%{http_code} %{content_type}\\n'"
               " -H 'X-Requested-With: plx-test'";
    if (level == kWrongPassword) command += " -u user5:wrong";
    if (level > 0) command += " -u user" + std::to_string(level) + ":pw-" + std::to_string(level);
    command += " -o '" + (prefix.empty() ? std::string("/dev/null") : prefix + std::to_string(i)) +
               "' 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  }
  std::vector<CurlAnswer> answers;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return answers;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    CurlAnswer a;
    a.status = std::atoi(text.c_str());
    const std::size_t space = text.find(' ');
    if (space != std::string::npos) a.type = text.substr(space + 1);
    answers.push_back(a);
  }
  pclose(pipe);
  return answers;
}

// The same with one level for every path.
inline std::vector<CurlAnswer> CurlAll(int port, const std::vector<std::string>& paths, int level,
                                       const std::string& prefix = "") {
  std::vector<std::pair<std::string, int>> requests;
  for (const std::string& p : paths) requests.emplace_back(p, level);
  return CurlEach(port, requests, prefix);
}

class RunningPrinter {
 public:
  // Files the program is to find are written into the working folder before.
  RunningPrinter() = default;
  RunningPrinter(const RunningPrinter&) = delete;
  RunningPrinter& operator=(const RunningPrinter&) = delete;
  ~RunningPrinter() { Stop(); }

  // Starts the program with the arguments (after the environment settings "NAME=value" of env)
  // and waits for its web server; a failure is a fatal assertion of the caller
  // (ASSERT_NO_FATAL_FAILURE).
  void Start(const std::vector<std::string>& args = {"-simulator", "-remote"},
             const std::vector<std::string>& env = {}) {
    const std::string accounts = std::string("'") + ACCOUNT_TOOL +
                                 "' user1 pw-1 1 user2 pw-2 2 user3 pw-3 3 user4 pw-4 4 "
                                 "user5 pw-5 5 > /dev/null";
    ASSERT_EQ(std::system(accounts.c_str()), 0);
    ASSERT_EQ(std::system("ln -s '" PLX_HTTP_SITE "' Http"), 0);
    shift_ = testing_support::FreePortShift();
    ASSERT_NE(shift_, 0);
    web_port_ = 80 + platform::AddressMap::Instance().ServicePortOffset() + shift_;
    std::vector<std::string> argv = env;
    argv.push_back(PLEXAFW64_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(app_.Start(testing_support::WithPortShift(shift_, argv)));
    bool up = false;
    for (int i = 0; i < 600 * testing_support::kWaitScale && !up; ++i) {
      const auto first = CurlAll(web_port_, {"/menu.html"}, 0);
      up = first.size() == 1 && first[0].status == 200;
      if (!up) {
        ASSERT_FALSE(app_.Wait(100).has_value()) << "the program ended early";
      }
    }
    ASSERT_TRUE(up) << "the web server never answered";
  }

  // Ends the program as the operator's Ctrl+C does: its exit code (a sanitizer's report makes it
  // non-zero); none when it had already ended or had to be killed.
  std::optional<int> Stop() {
    if (Ended()) return std::nullopt;
    ::kill(app_.pid(), SIGINT);
    const std::optional<int> code = app_.Wait(60'000);
    if (!code.has_value()) app_.Kill();
    return code;
  }

  // Waits up to timeout_ms for the program to end by itself: its exit code; none while it runs
  // (or once it was reaped before).
  std::optional<int> WaitEnd(std::int64_t timeout_ms) {
    if (!app_.Running()) return std::nullopt;
    return app_.Wait(timeout_ms);
  }

  int web_port() const { return web_port_; }
  // DataPort, where a RIP sends its jobs.
  int data_port() const { return 9100 + shift_; }
  // The main panel's remote panel (with "-window").
  int panel_port() const { return 9201 + shift_; }
  bool Ended() { return !app_.Running() || app_.Wait(0).has_value(); }

 private:
  platform::Process app_;
  int shift_ = 0;
  int web_port_ = 0;
};

// The one-line status of "/xml/status" (its body goes to <file>0).
inline std::string StatusString(int port, const std::string& file) {
  CurlEach(port, {{"/xml/status", 0}}, file);
  const std::string xml = platform::ReadFile(file + "0").value_or("");
  const std::size_t a = xml.find("<StatusString>"), b = xml.find("</StatusString>");
  return a == std::string::npos || b == std::string::npos ? "" : xml.substr(a + 14, b - a - 14);
}

// The main panel's keys on its 800 x 600 layout: the start-up page's "Initialize" and the mode
// pages' remote key.
inline constexpr int kInitX = 200, kInitY = 355;
inline constexpr int kRemoteX = 152, kKeysY = 34;

// The operator presses the key at (x, y) on the remote panel until the status of "/xml/status"
// has left `from` (a press while a page is still being built is lost); false when it never does.
inline bool PressUntilTheStatusLeaves(RunningPrinter& printer, rpanel::Client& panel, int x, int y,
                                      const std::string& from, const std::string& file) {
  for (int i = 0; i < 60 && !printer.Ended(); ++i) {
    if (!testing_support::WaitUntil([&] { return panel.pictures() > 0; }, 60'000)) return false;
    if (!panel.Press(x, y) || !panel.Release(x, y)) return false;
    if (testing_support::WaitUntil(
            [&] {
              const std::string status = StatusString(printer.web_port(), file);
              return (!status.empty() && status != from) || printer.Ended();
            },
            1'500))
      return !printer.Ended();
  }
  return false;
}

// The operator presses the start-up page's "Initialize" key on the remote panel until the printer
// no longer asks for it, then waits for the initialisation to end, connected to the panel.
inline void Initialise(RunningPrinter& printer, rpanel::Client& panel, const std::string& file) {
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return panel.Connect(static_cast<std::uint16_t>(printer.panel_port()), 1000) ||
               printer.Ended();
      },
      120'000));
  ASSERT_FALSE(printer.Ended());
  constexpr char kRequired[] = "Printer initialization required!";
  // Past "Booting...": the start-up page asks for the key.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return StatusString(printer.web_port(), file) == kRequired || printer.Ended(); },
      120'000));
  ASSERT_TRUE(PressUntilTheStatusLeaves(printer, panel, kInitX, kInitY, kRequired, file))
      << "still: " << StatusString(printer.web_port(), file);
  // Then through "Initializing..." to the operational printer without a job.
  std::string status;
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        status = StatusString(printer.web_port(), file);
        return status == "Ready..." || status == "Printer in local mode..." || printer.Ended();
      },
      60'000))
      << status;
}

// The same, letting go of the panel at the end.
inline void Initialise(RunningPrinter& printer, const std::string& file) {
  rpanel::Client panel;
  Initialise(printer, panel, file);
  panel.Close();
}

// The end status of the last record of "printjobs5.dat" (byte 704 of 1024); -1 without one.
inline int LastJobStatus() {
  const auto bytes = platform::ReadFile("printjobs5.dat");
  if (!bytes.has_value() || bytes->size() < 1024) return -1;
  return static_cast<std::uint8_t>((*bytes)[bytes->size() / 1024 * 1024 - 1024 + 704]);
}

// The main panel drawn headless with the default skin, served to the remote panel.
inline void CopyDefaultSkin() {
  std::filesystem::create_directories("Skins");
  std::filesystem::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default", "Skins/Default",
                        std::filesystem::copy_options::recursive);
}

}  // namespace web_test

// The Zav-Shell program end to end in a temporary working folder: the scripted target, the
// stand-in write filter keeping its state in a file, the system requests appended to another,
// and "reboots" that move the filter's next state to the current one and start the shell again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg_builder/pkg_builder.h"
#include "platform/files.h"
#include "platform/process.h"
#include "printer_port_clients/port_clients.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

// The processes whose parent is pid (the targets the shell started).
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  std::error_code error;  // processes come and go while the folder is read
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, the last ')' ends it.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid &&
        state != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

class ShellProgramTest : public ::testing::Test {
 protected:
  ShellProgramTest() {
    ::setenv("PLX_FAKE_FBWF_STATE", (dir_.path() + "/fbwf.state").c_str(), 1);
    ::setenv("PLX_SYSTEM_REQUESTS_FILE", (dir_.path() + "/requests.txt").c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", PLX_FAKE_FBWF_FULL_DIR, 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("PLX_SYSTEM_ACTIONS");
  }
  ~ShellProgramTest() override {
    // A target outlives its shell: it goes first.
    if (shell_.Running())
      for (const int child : ChildrenOf(shell_.pid())) ::kill(child, SIGKILL);
    shell_.Kill();
    for (const char* name : {"PLX_FAKE_FBWF_STATE", "PLX_SYSTEM_REQUESTS_FILE", "LD_LIBRARY_PATH"})
      ::unsetenv(name);
  }
  void Boot() {
    ASSERT_TRUE(shell_.Start({ZAV_SHELL_PROGRAM}, true, dir_.path()));
  }
  void PowerCut() { shell_.Kill(); }
  // The PC comes up again: what the filter was set to for the next boot is now.
  void Reboot() {
    std::string state = dir_.Read("fbwf.state");
    const bool next_on = state.find("next 1") != std::string::npos;
    dir_.Write("fbwf.state", std::string("current ") + (next_on ? "1" : "0") + "\nnext " +
                                 (next_on ? "1" : "0") + "\n");
  }
  int Count(const std::string& file, const std::string& what) {
    if (!platform::FileExists(dir_.path() + "/" + file)) return 0;
    const std::string text = dir_.Read(file);
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testing_support::TempWorkDir dir_;
  platform::Process shell_;
};

TEST_F(ShellProgramTest, UpdatePackageInstallsOverTwoBootsWithTheWriteFilter) {
  const std::string target = std::string(SHELL_TARGET_PROGRAM) + " -simulator";
  dir_.Write("targets/1 Sim/cmdline.txt", target);
  dir_.Write("target.cmd", target);
  dir_.Write("autostart", "ON");
  pkg_builder::Package p;
  p.entries = {pkg_builder::PlainEntry(5, "C:\\Plexa"),
               pkg_builder::FileEntry("C:\\Plexa\\fw.bin", "firmware")};
  dir_.Write("new.pkg", pkg_builder::Build(p));
  dir_.Write("target_script.txt", "exit 3\npackage " + dir_.path() + "/new.pkg 1\nexit 0\n");
  dir_.Write("fbwf.state", "current 1\nnext 1\n");

  // First boot: the target restarts once (3), then leaves a package and ends with 1. With the
  // filter on, the package is committed, the filter turned off for the next boot, the marker
  // written and committed, and the PC rebooted.
  Boot();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Count("requests.txt", "reboot") == 1; }));
  PowerCut();
  EXPECT_EQ(Count("target_script.txt.log", "start "), 2);
  EXPECT_EQ(dir_.Read("UpdateInProgress"), "ON");
  EXPECT_EQ(Count("fbwf.state", "next 0"), 1);
  EXPECT_EQ(Count("fbwf.state", "fw_update.pkg"), 1);
  EXPECT_EQ(Count("fbwf.state", "UpdateInProgress"), 1);
  EXPECT_FALSE(platform::FileExists(dir_.path() + "/drives/c/Plexa/fw.bin"));

  // Second boot, filter off: the marker's install runs, the marker goes, the filter comes back
  // for the next boot and the PC reboots again; the target is not started.
  Reboot();
  Boot();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Count("requests.txt", "reboot") == 2; }));
  PowerCut();
  EXPECT_EQ(dir_.Read("drives/c/Plexa/fw.bin"), "firmware");
  EXPECT_FALSE(platform::FileExists(dir_.path() + "/UpdateInProgress"));
  EXPECT_EQ(Count("fbwf.state", "next 1"), 1);
  EXPECT_EQ(Count("target_script.txt.log", "start "), 2);

  // Third boot, filter on: the target starts again.
  Reboot();
  Boot();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Count("target_script.txt.log", "start 2 -simulator") == 1; }));
}

// The printer program as the shell's target, its service ports moved: a package sent to its
// ControlPort ("fw_update") is stored at "C:\Updates\fw_update.pkg" and the program ends with 1;
// the shell, its write filter off, installs the package and starts the program again.
TEST_F(ShellProgramTest, ThePrinterProgramHandsAnUpdateToTheShell) {
  std::filesystem::create_directories(dir_.path() + "/Skins");
  std::filesystem::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default",
                        dir_.path() + "/Skins/Default", std::filesystem::copy_options::recursive);
  const int shift = testing_support::FreePortShift();
  ASSERT_NE(shift, 0);
  ::setenv("PLX_PORT_SHIFT", std::to_string(shift).c_str(), 1);
  const std::string target = std::string(PLEXAFW64_PROGRAM) + " -simulator";
  dir_.Write("targets/1 Plexafw64/cmdline.txt", target);
  dir_.Write("target.cmd", target);
  dir_.Write("autostart", "ON");
  dir_.Write("fbwf.state", "current 0\nnext 0\n");
  pkg_builder::Package p;
  p.entries = {pkg_builder::PlainEntry(5, "C:\\Plexa"),
               pkg_builder::FileEntry("C:\\Plexa\\fw.bin", "firmware")};
  const std::string package = pkg_builder::Build(p);
  const auto control = static_cast<std::uint16_t>(9102 + shift);
  const auto send_update = [&](port_clients::Connection& c) {
    ASSERT_TRUE(c.SendBytes(port_clients::CommandBlock("fw_update").data(), 16));
    const auto n = static_cast<std::uint32_t>(package.size());
    const std::uint8_t length[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 24)};
    ASSERT_TRUE(c.SendBytes(length, 4));
    ASSERT_TRUE(c.SendBytes(package.data(), package.size()));
  };

  Boot();
  {
    port_clients::Connection c;
    ASSERT_TRUE(testing_support::WaitUntil([&] { return c.Open("127.0.0.1", control); }, 120'000));
    const std::vector<int> first = ChildrenOf(shell_.pid());
    ASSERT_EQ(first.size(), 1u);
    send_update(c);
    const auto answer = c.ReceiveBytes(1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)[0], 1);
    // The shell installs once the program has ended, then starts it again.
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return platform::FileExists(dir_.path() + "/drives/c/Plexa/fw.bin"); }, 120'000));
    EXPECT_EQ(dir_.Read("drives/c/Plexa/fw.bin"), "firmware");
    std::vector<int> second;
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      second = ChildrenOf(shell_.pid());
      return second.size() == 1 && second != first;
    }));
  }
  // The program started again answers on its ControlPort.
  port_clients::Connection again;
  EXPECT_TRUE(
      testing_support::WaitUntil([&] { return again.Open("127.0.0.1", control, 1000); }, 120'000));
  EXPECT_EQ(Count("requests.txt", "reboot"), 0);
}

}  // namespace

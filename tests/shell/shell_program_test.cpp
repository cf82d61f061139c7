// The Zav-Shell program end to end in a temporary working folder: the scripted target, the
// stand-in write filter keeping its state in a file, the system requests appended to another,
// and "reboots" that move the filter's next state to the current one and start the shell again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkg_builder/pkg_builder.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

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

}  // namespace

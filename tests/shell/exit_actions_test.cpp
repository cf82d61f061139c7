/*
 * Runs a scripted target program under the shell and checks what the shell does with its exit
 * code: show the action buttons or a status text, ask for power off or reboot, start the target
 * again, or launch the updater. The low byte of the code picks the action and the bits above it
 * are an argument, so 260 is action 4 with argument 1. A test writes the script, starts the shell
 * and polls HandleTargetExit until the end has been dealt with. It then looks at the window, the
 * recorded system requests and the target's own log of starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/shell_app.h"
#include "shell_fixture.h"
#include "support/wait_until.h"

namespace {

// The scripted target started by the shell; the test waits for each run to end and lets the
// window's poll see it.
class ExitActionTest : public ShellFixture {
 protected:
  FakeFbwf fbwf_;
  // A target left running ends with the test.
  ~ExitActionTest() override { dir_.Write("target_script.txt.stop", ""); }

  // The files must be there before the shell starts, because autostart launches the target at
  // once. Each script line serves one run, so "exit 3\nrun" ends the first run and keeps the
  // second going.
  void StartWith(const std::string& script) {
    dir_.Write("target_script.txt", script);
    dir_.Write("target.cmd", std::string(SHELL_TARGET_PROGRAM) + " -simulator");
    dir_.Write("autostart", "ON");
    StartShell();
  }
  std::string Starts() { return dir_.Read("target_script.txt.log"); }
  // The target logs one line per start; counting line ends leaves out a line that is still being
  // written.
  int StartCount() {
    int n = 0;
    for (char ch : Starts()) n += ch == '\n';
    return n;
  }
  // Polls until the end of run number `run` has been handled: the target no longer runs, or
  // the action started the next run.
  void HandleEnd(int run = 1) {
    // State 2 means running. After a restart the state is 2 again, so then the start count alone
    // shows that the end was handled.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      app_->HandleTargetExit();
      return app_->target_state() != 2 || StartCount() > run;
    }));
  }
};

TEST_F(ExitActionTest, EachActionOfTheExitCode) {
  const struct {
    const char* what;
    std::string step;
    bool buttons;            // the action buttons shown afterwards
    std::string status;      // the status text afterwards
    std::vector<std::string> requests;
    int starts;              // target starts in all
  } cases[] = {
      {"0 shows the buttons", "exit 0", true, "", {}, 1},
      {"256 is 0 with an argument", "exit 256", true, "", {}, 1},
      {"1 without a package", "exit 1", false, "Cannot open specified file...", {}, 1},
      {"2 powers off", "exit 2", false, "Power off...", {"poweroff"}, 1},
      {"3 starts again", "exit 3\nrun", false, "", {}, 2},
      {"5 reboots", "exit 5", false, "Rebooting...", {"reboot"}, 1},
      {"-1 is action 255", "exit -1", true, "Unknow action '255'", {}, 1},
      {"a crash counts 128 + SIGABRT", "crash", true, "Unknow action '134'", {}, 1},
      {"4 starts the updater, which is missing", "exit 260", false,
       "Create process 'C:\\Updates\\fw_update.exe' failed (error = 2, flags = 8)", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and the script position outlive a run, so both go before each case; otherwise starts
    // would add up and the script would carry on where it left off.
    platform::RemoveFile("target_script.txt.log");
    platform::RemoveFile("target_script.txt.pos");
    platform::RecordingSystem().ClearRequests();
    statuses_.clear();
    StartWith(c.step);
    ASSERT_EQ(app_->target_state(), 2);
    HandleEnd();
    EXPECT_EQ(window().Button(1)->visible(), c.buttons);
    EXPECT_EQ(window().status_text(), c.status);
    EXPECT_EQ(Requests(), c.requests);
    EXPECT_EQ(StartCount(), c.starts);
    EXPECT_EQ(Starts().rfind("start 0 -simulator\n", 0), 0u);
    // Ends a target that is still running, as after the restart case. The stop file is removed
    // again below, or it would end the next case's target too.
    dir_.Write("target_script.txt.stop", "");
    app_->ExitInstance();
    app_.reset();
    platform::RemoveFile("target_script.txt.stop");
  }
}

TEST_F(ExitActionTest, ARunningTargetIsPolledUntilItEnds) {
  StartWith("run");
  for (int i = 0; i < 3; ++i) app_->HandleTargetExit();
  EXPECT_EQ(app_->target_state(), 2);
}

TEST_F(ExitActionTest, UpdaterStartsOnlyAsAPlainFileAndEndsTheShellOnBitTwo) {
  const std::string updater = "drives/c/Updates/fw_update.exe";
  dir_.Write("real_updater", "#!/bin/sh\nexit 0\n");
  ::chmod("real_updater", 0755);
  platform::CreateDirectories("drives/c/Updates");
  ASSERT_EQ(::symlink((dir_.path() + "/real_updater").c_str(), updater.c_str()), 0);
  // 1028 is 4 * 256 + 4: action 4 with bit 2 of the argument set, which ends the shell once the
  // updater has started. The second line is for the run after the link is replaced.
  StartWith("exit 1028\nexit 1028");
  HandleEnd();
  EXPECT_EQ(window().status_text(),
            "Create process 'C:\\Updates\\fw_update.exe' failed (error = 5, flags = 0)");
  // The failed start leaves the shell running in spite of the bit.
  EXPECT_EQ(ended_with_, -1);

  platform::RemoveFile(updater);
  ASSERT_TRUE(platform::CopyFile("real_updater", updater, false));
  ::chmod(updater.c_str(), 0755);
  app_->StartTarget();
  // Run 2 has to be named: with the default, two logged starts would satisfy the wait before this
  // end was handled.
  HandleEnd(2);
  EXPECT_EQ(ended_with_, 0);
  EXPECT_NE(dir_.Read("debug.log").find("Starting 'C:\\Updates\\fw_update.exe' (SHA-256 "),
            std::string::npos);
}

TEST_F(ExitActionTest, ExitCodeSideFileOfAnotherRunCountsForNothing) {
  StartWith("exit 4");
  // A stale side file whose low byte differs from the real code.
  dir_.Write(shell::kExitCodeFile, "1281\n");
  // 1281 is 5 * 256 + 1. Had it been believed, the shell would have tried a package (action 1) or
  // given the updater flags 8 as for 260; action 4 with flags 0 shows that the process's own code
  // won.
  HandleEnd();
  EXPECT_EQ(window().status_text(),
            "Create process 'C:\\Updates\\fw_update.exe' failed (error = 2, flags = 0)");
  EXPECT_FALSE(platform::FileExists(shell::kExitCodeFile));
}

}  // namespace

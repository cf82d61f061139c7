/*
 * Follows the shell from its start to the start of its target: the small text files it reads, the
 * marker files that turn a start into maintenance and a reboot, the change of target, the
 * installer version check and the logs. The tests write files into the temporary working folder,
 * start a shell on them and then look at status texts, prompter records, filter commits and system
 * requests. Loops over cases reuse one folder and one prompter, so what the pass before left
 * behind has to be removed where it would count.
 */
#include "shell/shell_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/shell_helpers.h"
#include "shell_fixture.h"
#include "support/wait_until.h"

namespace {

using shell::Application;

class ShellStartTest : public ShellFixture {
 protected:
  FakeFbwf fbwf_;
};

TEST_F(ShellStartTest, ReadsTheTargetCommandLineTitleAndSize) {
  const struct {
    const char* what;
    std::optional<std::string> target_cmd;
    std::optional<std::string> version;
    std::string options;
    std::string want_line;
    // The version's line feed stays in the title while its carriage return goes; the target's line
    // loses both. A NUL ends either text, and a file one byte over kMaxShellTextBytes counts as
    // missing instead of being cut.
    std::string want_title;
    // A size without a height changes the width alone: "-size=640" gives 640 by 768. Text that is
    // no number leaves 1024 by 768.
    int want_w, want_h;
  } cases[] = {
      {"two lines, CR LF", "prog -a\r\nsecond\r\n", "1.2\r\n", "-size=1024x768", "prog -a",
       "Zav-Shell V7.0 - 1.2\n", 1024, 768},
      {"no line feed", "prog -b", std::nullopt, "-size=640", "prog -b", "Zav-Shell V7.0", 640, 768},
      {"empty", "", "", "", "*** undefined ***", "Zav-Shell V7.0", 1024, 768},
      {"missing", std::nullopt, std::nullopt, "-size=x", "*** undefined ***", "Zav-Shell V7.0",
       1024, 768},
      {"binary, cut at NUL", std::string("ab\0cd\n", 6), std::string("v\0w", 3), "", "ab",
       "Zav-Shell V7.0 - v", 1024, 768},
      {"huge files are refused", std::string(shell::kMaxShellTextBytes + 1, 'x'),
       std::string(shell::kMaxShellTextBytes + 1, 'y'), "", "*** undefined ***", "Zav-Shell V7.0",
       1024, 768},
  };
  ::unsetenv("DISPLAY");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RemoveFile("target.cmd");
    platform::RemoveFile("version.txt");
    if (c.target_cmd) dir_.Write("target.cmd", *c.target_cmd);
    if (c.version) dir_.Write("version.txt", *c.version);
    Application app("-no_start " + c.options);
    app.StartWriteFilter();
    app.ReadTargetCommandLine();
    app.ReadTitle();
    app.ReadScreenSize();
    EXPECT_EQ(app.target_command_line(), c.want_line);
    EXPECT_EQ(app.title(), c.want_title);
    EXPECT_EQ(app.screen_width(), c.want_w);
    EXPECT_EQ(app.screen_height(), c.want_h);
    app.ExitInstance();
  }
}

TEST_F(ShellStartTest, AutostartStartsTheTargetOnlyWhenExactlyOnAndAllowed) {
  const struct {
    const char* what;
    std::optional<std::string> autostart;
    std::string options;
    bool started;
  } cases[] = {
      {"ON", "ON", "", true},
      {"ON with a line end", "ON\n", "", false},
      {"OFF", "OFF", "", false},
      {"missing", std::nullopt, "", false},
      {"-no_start", "ON", "-no_start", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RemoveFile("autostart");
    if (c.autostart) dir_.Write("autostart", *c.autostart);
    // A program path that does not exist: the start is tried and refused with the message.
    dir_.Write("target.cmd", "missing_program -x");
    // The prompter belongs to the fixture and outlives each shell, so the messages of the case
    // before would be counted again.
    prompter_.messages.clear();
    StartShell(c.options);
    // The buttons start hidden and stay so while the target starts.
    EXPECT_EQ(window().Button(1)->visible(), !c.started);
    EXPECT_EQ(window().cursor_count(), c.started ? -1 : 0);
    EXPECT_EQ(prompter_.messages.size(), c.started ? 1u : 0u);
    EXPECT_TRUE(window().timers_running());
    app_->ExitInstance();
    app_.reset();
  }
}

TEST_F(ShellStartTest, ConsolidationRunsBeforeAPendingUpdateAndReboots) {
  dir_.Write("ConsolidateConfig", "");
  dir_.Write("UpdateInProgress", "ON");
  StartShell();
  EXPECT_FALSE(platform::FileExists("ConsolidateConfig"));
  // The update marker is left for the start after the reboot.
  EXPECT_TRUE(platform::FileExists("UpdateInProgress"));
  std::vector<std::string> want;
  // Thirty steps in whole-number division: n = 3 gives 300 / 30 = 10, and the last, n = 29, gives
  // 2900 / 30 = 96, so 100% is not among the texts.
  for (int n = 0; n < 30; ++n) want.push_back("Consolidating configuration... (" + std::to_string(n * 100 / 30) + "%)");
  want.push_back("Restarting...");
  EXPECT_EQ(StatusTexts(), want);
  EXPECT_EQ(StatusTexts()[3], "Consolidating configuration... (10%)");
  EXPECT_EQ(fbwf_.control().enable_calls, 1);
  EXPECT_EQ(Requests(), std::vector<std::string>{"reboot"});
  EXPECT_FALSE(window().timers_running());
  EXPECT_FALSE(window().buttons_shown());
}

TEST_F(ShellStartTest, ConsolidateButtonWritesTheMarkerTurnsTheFilterOffAndReboots) {
  fbwf_.control().current = fbwf_.control().next = 1;
  StartShell();
  window().ExecuteAction(17);
  EXPECT_TRUE(platform::FileExists("ConsolidateConfig"));
  EXPECT_EQ(fbwf_.control().disable_calls, 1);
  // With the filter on, a write that is not committed is lost at the reboot, and the next start
  // would not find the marker.
  EXPECT_EQ(fbwf_.Commits().size(), 1u);
  EXPECT_EQ(Requests(), std::vector<std::string>{"reboot"});
}

TEST_F(ShellStartTest, TargetsAreSortedByteWiseWithoutDotFoldersOrFiles) {
  for (const char* folder : {"targets/b", "targets/A", "targets/a 1", "targets/.hidden",
                             "targets/01 Printer Main", "targets/x "})
    platform::CreateDirectories(folder);
  dir_.Write("targets/plain_file", "x");
  StartShell();
  // Byte order puts digits before capitals and capitals before small letters, so "A" comes before
  // "a 1". "0 Main" comes from the fixture's constructor.
  EXPECT_EQ(app_->targets(),
            (std::vector<std::string>{"0 Main", "01 Printer Main", "A", "a 1", "b", "x "}));
  // The name shown is what follows the first blank, or the whole name when there is none.
  EXPECT_EQ(shell::TargetDisplayName("01 Printer Main"), "Printer Main");
  EXPECT_EQ(shell::TargetDisplayName("A"), "A");
  EXPECT_EQ(shell::TargetDisplayName("x "), "");
  // Button ids count up from kFirstTargetId in sorted order, so + 1 is the second folder.
  EXPECT_EQ(window().Button(shell::kFirstTargetId + 1)->caption(), "Printer Main");
}

TEST_F(ShellStartTest, ChangeOfTargetAsksAndCopiesOnlyOnYes) {
  dir_.Write("targets/1 Alpha/cmdline.txt", "alpha -a\r\n");
  dir_.Write("targets/1 Alpha/background.jpg", "picture");
  dir_.Write("targets/2 Beta/cmdline.txt", "beta");
  fbwf_.control().current = fbwf_.control().next = 1;
  // No goes first: the files copied on Yes stay in the folder and would make its checks fail.
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    prompter_.answer_yes = yes;
    prompter_.asked.clear();
    StartShell();
    window().OnTargetSelect(shell::kChangeTargetId);
    EXPECT_TRUE(window().target_list_shown());
    window().OnTargetSelect(shell::kFirstTargetId + 1);
    EXPECT_FALSE(window().target_list_shown());
    EXPECT_EQ(prompter_.asked, std::vector<std::string>{"Are you sure to change the target to\nAlpha?"});
    EXPECT_EQ(platform::FileExists("target.cmd"), yes);
    EXPECT_EQ(platform::FileExists("background.jpg"), yes);
    EXPECT_EQ(window().closed(), yes);
    app_->ExitInstance();
    app_.reset();
  }
  EXPECT_EQ(dir_.Read("target.cmd"), "alpha -a\r\n");
  // With no Windows version (0.0) the logon picture is copied too, under the mapped "C:".
  EXPECT_EQ(fbwf_.Commits().size(), 3u);
  EXPECT_EQ(dir_.Read("drives/c/Windows/System32/oobe/info/backgrounds/backgroundDefault.jpg"),
            "picture");
}

TEST(InstallerVersionTest, ReadsTheMarkerScaledByAHundred) {
  testing_support::TempWorkDir dir;
  const struct {
    const char* what;
    std::string bytes;
    // The version times a hundred: 6.5 is 650, not 605, and 7.68.3 stops at the second dot to give
    // 768. 0 stands for no usable version.
    int want;
  } cases[] = {
      {"7.68.3", "..InstallerVersion 7.68.3\0..", 768},
      {"6.5", "InstallerVersion 6.5", 650},
      {"any case", "installerversion 4.22\"", 422},
      {"no marker", "Version 7", 0},
      {"no number", "InstallerVersion x", 0},
      {"too large", "InstallerVersion 1e300", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("prog", c.bytes);
    EXPECT_EQ(shell::ReadInstallerVersion("prog"), c.want);
  }
  EXPECT_EQ(shell::ReadInstallerVersion("missing"), 0);
}

TEST_F(ShellStartTest, StartTargetChecksTheInstallerVersion) {
  dir_.Write("bin/old", "InstallerVersion 6.49");
  dir_.Write("bin/ok", "InstallerVersion 6.5");
  dir_.Write("bin/kev", "InstallerVersion 4.21");
  const std::string kUnreadable = "Failed to retreive firmware informations.\nPlease download the latest version from\n";
  const std::string kOld = "One or more hardware components are not fully supported by this firmware version.\nPlease download the latest version from\n";
  // Versions are compared scaled by a hundred. bin/old holds 649 and is refused when the line
  // names Plexafw, which asks 650, but not on its own. bin/kev holds 421 and passes alone, as its
  // small letters do not ask for the 422 of KEV.
  const struct {
    const char* what;
    std::string line;
    std::string message;  // empty: the start is tried
  } cases[] = {
      {"undefined", "", kUnreadable},
      {"Plexafw below 6.50", "bin/old Plexafw", kOld},
      {"Plexafw at 6.50", "bin/ok Plexafw", ""},
      {"KEV anywhere asks 4.22", "bin/kev", ""},
      {"KEV below 4.22", "bin/kev KEV Plexafw", kOld},
      {"KEV before Plexafw", "bin/ok /KEV/Plexafw", ""},
      {"no minimum", "bin/old", ""},
  };
  ::setenv("PLX_SHELL_SUPPORT_URL", "http://maker.example/fw", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RemoveFile("target.cmd");
    if (!c.line.empty()) dir_.Write("target.cmd", c.line);
    prompter_.messages.clear();
    StartShell("-no_start");
    // "-no_start" holds back only the start the shell makes by itself; this direct call still goes
    // through the version check.
    app_->StartTarget();
    if (c.message.empty()) {
      EXPECT_TRUE(prompter_.messages.empty());
    } else {
      ASSERT_EQ(prompter_.messages.size(), 1u);
      EXPECT_EQ(prompter_.messages[0].rfind(c.message, 0), 0u) << prompter_.messages[0];
      EXPECT_NE(prompter_.messages[0].find("http://maker.example/fw"), std::string::npos);
    }
    // The files are no programs: a failed start is silent and changes nothing.
    EXPECT_EQ(app_->target_state(), 0);
    app_->ExitInstance();
    app_.reset();
  }
  ::unsetenv("PLX_SHELL_SUPPORT_URL");
}

TEST_F(ShellStartTest, LogSendsErrorsToErrorLogAndTheStatusLine) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    platform::RemoveFile("debug.log");
    StartShell(verbose ? "-verbose -no_start" : "-no_start");
    app_->Log("broken", 1);
    app_->Log("note", 0);
    // The later note has not replaced the error: level 0 does not reach the status line.
    EXPECT_EQ(window().status_text(), "broken");
    EXPECT_TRUE(window().status_is_error());
    EXPECT_EQ(platform::FileExists("debug.log"), verbose);
    app_->ExitInstance();
    app_.reset();
  }
  // error.log is not removed between the passes, so it holds one line from each; debug.log comes
  // from the verbose pass alone.
  EXPECT_EQ(dir_.Read("error.log"), "broken\r\nbroken\r\n");
  EXPECT_NE(dir_.Read("debug.log").find("note\r\n"), std::string::npos);
}

TEST_F(ShellStartTest, CommitWithTheFilterOffTouchesNothing) {
  // With the filter off, writes go straight to the disk, so a commit has nothing to do and
  // succeeds even for a path that does not exist.
  fbwf_.control().current = 0;
  StartShell("-no_start");
  EXPECT_TRUE(app_->CommitFile("no/such/file"));
  EXPECT_TRUE(fbwf_.Commits().empty());
}

// Without a write filter every commit fails in red with the library's text, as the machine
// without a filter behaves.
TEST_F(ShellFixture, WithoutAWriteFilterEveryCommitIsARedError) {
  StartShell("-no_start");
  // With no filter to ask, the shell takes it as on, so the toggle tries a commit and gets the
  // library's error.
  EXPECT_TRUE(app_->filter_on());
  window().ToggleAutostart();
  EXPECT_EQ(window().status_text(), "bad api call (library not initialized)");
  EXPECT_TRUE(window().status_is_error());
  EXPECT_EQ(window().Button(12)->state(), 2);
  EXPECT_EQ(window().Button(10)->state(), 4);
  // The failed commit does not undo the write: the file went from missing to ON.
  EXPECT_EQ(dir_.Read("autostart"), "ON");
}

}  // namespace

/*
 * Checks the shell window's table of actions: which ones a start builds for a given Windows
 * version, and what running one does to the status line, the error log, the buttons and the
 * system. The shells are started with "-no_start", so no target runs and the buttons stay in view;
 * actions are then run by id through ExecuteAction. What the window is built from, such as the
 * Windows version and the filter's state, has to be set before StartShell.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/os_version.h"
#include "shell/shell_window.h"
#include "shell_fixture.h"
#include "support/wait_until.h"

namespace {

platform::OsVersion Version(std::uint32_t major, std::uint32_t minor) {
  platform::OsVersion v;
  v.major = major;
  v.minor = minor;
  return v;
}

class ShellActionsTest : public ShellFixture {
 protected:
  FakeFbwf fbwf_;
  // The version override is shared by the whole process, so a later test would inherit it without
  // this reset.
  ~ShellActionsTest() override { platform::SetOsVersion(std::nullopt); }
};

TEST_F(ShellActionsTest, SeventeenActionsInTableOrderWithTheirVariants) {
  const struct {
    const char* what;
    std::optional<platform::OsVersion> version;
    // Whether the tool's file lies in the working folder. The Windows 10 case has it too and still
    // expects cmd.exe, so there the version decides, not the file.
    bool fbwf_gui;
    const char* caption2;
    const char* params2;
    const char* file14;
    const char* params14;
  } cases[] = {
      {"no version (0.0)", std::nullopt, false, "&Display\nSettings", "Desk.cpl", "cmd.exe",
       "/K fbwfmgr /overlaydetail"},
      {"Windows 7 with the FBWF tool", Version(6, 1), true, "&Display\nSettings",
       "Desk.cpl", "FBWF_GUI-r5.exe", ""},
      {"Windows 10", Version(10, 0), true, "&Date\nTime", "timedate.cpl", "cmd.exe",
       "/K C:\\Windows\\System32\\uwfmgr.exe volume get-config C:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetOsVersion(c.version);
    platform::RemoveFile("FBWF_GUI-r5.exe");
    if (c.fbwf_gui) dir_.Write("FBWF_GUI-r5.exe", "");
    StartShell("-no_start");
    // Table order, not id order: the ids 1 to 17 appear once each.
    EXPECT_EQ(window().action_order(),
              (std::vector<int>{6, 7, 3, 4, 5, 8, 1, 2, 9, 12, 13, 14, 17, 15, 16, 11, 10}));
    const auto& actions = window().actions();
    EXPECT_EQ(actions.at(2)->caption(), c.caption2);
    const auto* two = dynamic_cast<const shell::ActionShell*>(actions.at(2).get());
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->parameters(), c.params2);
    const auto* fourteen = dynamic_cast<const shell::ActionShell*>(actions.at(14).get());
    ASSERT_NE(fourteen, nullptr);
    EXPECT_EQ(fourteen->file(), c.file14);
    EXPECT_EQ(fourteen->parameters(), c.params14);
    EXPECT_EQ(actions.at(15)->caption(), "System\n&Restart");
    EXPECT_EQ(window().Button(11)->caption(), "Start target\n*** undefined ***");
    app_->ExitInstance();
    app_.reset();
  }
}

TEST_F(ShellActionsTest, RepeatedIdKeepsTheFirstAction) {
  StartShell("-no_start");
  // Id 6 is already taken by the command shell, so this call must leave its caption alone; a
  // second entry would make the order 18 long.
  window().AddCallbackAction(6, "other", [] {});
  EXPECT_EQ(window().actions().at(6)->caption(), "&Command\nShell");
  EXPECT_EQ(window().action_order().size(), 17u);
}

TEST_F(ShellActionsTest, SystemToolsStartWithoutAShellOrFailWithTheirText) {
  StartShell("-no_start");
  // A missing tool.
  window().ExecuteAction(6);
  EXPECT_EQ(window().status_text(), "the specified file was not found");
  EXPECT_TRUE(window().status_is_error());
  EXPECT_EQ(dir_.Read("error.log"), "the specified file was not found\r\n");
  // A tool that is there (a test puts a program under the mapped drive); its parameters are
  // split, never given to a shell.
  dir_.Write("drives/c/Windows/System32/control.exe",
             "#!/bin/sh\necho \"$@\" > \"" + dir_.path() + "/control.args\"\n");
  ::chmod("drives/c/Windows/System32/control.exe", 0755);
  // Clears the first action's error; otherwise the old message would still stand when the empty
  // text is expected below.
  window().SetStatus("", false, 0);
  window().ExecuteAction(9);
  EXPECT_EQ(window().status_text(), "");
  // The tool runs as a process of its own, so its output file can appear after ExecuteAction has
  // returned.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return platform::FileExists("control.args"); }));
  // Not a program: a plain file without the execute bit.
  dir_.Write("drives/c/Windows/explorer.exe", "text");
  window().ExecuteAction(7);
  EXPECT_EQ(window().status_text(), "the operating system denied access to the specified file");

  const struct {
    int result;
    const char* text;
  } texts[] = {{0, "the operating system is out of memory or resources"},
               {3, "the specified path was not found"},
               {11, "the .exe file is invalid (non-Win32 .exe or error in .exe image)"},
               {32, "the specified DLL was not found"},
               {33, "unknown ShellExecute error"},
               {-5, "unknown ShellExecute error"}};
  for (const auto& t : texts) EXPECT_STREQ(shell::ShellExecuteErrorText(t.result), t.text);
}

TEST_F(ShellActionsTest, TogglesAreCommittedAndColourTheirButtons) {
  fbwf_.control().current = fbwf_.control().next = 1;
  dir_.Write("autostart", "ON");
  StartShell("-no_start");
  EXPECT_EQ(window().Button(10)->state(), 4);
  EXPECT_EQ(window().Button(12)->state(), 0);
  window().ExecuteAction(10);
  EXPECT_EQ(dir_.Read("autostart"), "OFF");
  EXPECT_EQ(window().Button(10)->state(), 2);
  window().ExecuteAction(12);
  EXPECT_EQ(fbwf_.control().disable_calls, 1);
  // State 3 stands for a filter that is still on but set to go off at the next boot; enabling it
  // again brings back 0.
  EXPECT_EQ(window().Button(12)->state(), 3);
  window().ExecuteAction(12);
  EXPECT_EQ(fbwf_.control().enable_calls, 1);
  EXPECT_EQ(window().Button(12)->state(), 0);
  // The one commit belongs to the autostart file, written while the filter was on; the two filter
  // toggles add none.
  EXPECT_EQ(fbwf_.Commits().size(), 1u);
}

TEST_F(ShellActionsTest, RestartAndShutdownHideTheButtonsAndAskTheSystem) {
  StartShell("-no_start");
  window().ExecuteAction(16);
  EXPECT_EQ(window().status_text(), "Power off...");
  EXPECT_FALSE(window().Button(1)->visible());
  // The buttons are hidden by now, but an action can still be run by its id. The requests are only
  // recorded, in call order.
  window().ExecuteAction(15);
  EXPECT_EQ(window().status_text(), "Restarting...");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"poweroff", "reboot"}));
}

}  // namespace

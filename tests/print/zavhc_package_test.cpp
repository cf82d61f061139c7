#include "print/zavhc_package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "head_test_support.h"
#include "platform/files.h"
#include "print/zavhc_commands.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using head_test::HeadRig;

// This process's children running (or ended and not yet reaped) as "Stravolin.exe".
struct Child {
  int pid;
  char state;              // 'Z' once ended and not reaped
  std::string controller;  // its "-vk<n>", empty once ended
};
std::vector<Child> StandInChildren() {
  std::vector<Child> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos ||
        line.substr(line.find('(') + 1, close - line.find('(') - 1) != "Stravolin.exe")
      continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string arg, controller;
    while (std::getline(cmdline, arg, '\0'))
      if (arg.rfind("-vk", 0) == 0) controller = arg;
    out.push_back({std::stoi(name), state, controller});
  }
  return out;
}

TEST(HeadControllerProgramsTest, CommandLinesPerModelAndEdition) {
  testing_support::TempWorkDir dir;
  const std::string cwd = platform::CurrentDirectory();
  const struct {
    int model;
    bool switch_flag, embedded;
    const char* line;
    std::vector<std::string> argv_tail;
  } cases[] = {
      {8, false, true, "Stravolin/Stravolin.exe -vk1  -150dpi", {"-vk1", "-150dpi"}},
      {3,
       true,
       false,
       "Stravolin.exe -vk1 -mem=800 -large-switch ",
       {"-vk1", "-mem=800", "-large-switch"}},
      {10,
       true,
       false,
       "Stravolin.exe -vk1 -small-switch -300dpi",
       {"-vk1", "-small-switch", "-300dpi"}},
      {0, false, false, "Stravolin.exe -vk1  ", {"-vk1"}},
  };
  print::Link().channel_mask[0].store(1);
  print::Link().channel_mask[1].store(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    print::HeadSettings s;
    s.model_id = c.model;
    s.switch_flag = c.switch_flag;
    s.embedded_edition = c.embedded;
    const auto programs = print::HeadControllerPrograms(s);
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[0].command_line, c.line);
    std::string second = c.line;
    second.replace(second.find("-vk1"), 4, "-vk2");
    EXPECT_EQ(programs[1].command_line, second);
    EXPECT_EQ(programs[0].directory, c.embedded ? cwd + "/Stravolin" : cwd);
    ASSERT_EQ(programs[0].argv.size(), c.argv_tail.size() + 1);
    EXPECT_EQ(programs[0].argv[0],
              cwd + (c.embedded ? "/Stravolin/Stravolin.exe" : "/Stravolin.exe"));
    EXPECT_EQ(std::vector<std::string>(programs[0].argv.begin() + 1, programs[0].argv.end()),
              c.argv_tail);
  }
  print::Link().channel_mask[0].store(0);
  print::Link().channel_mask[1].store(0);
}

// Virtual mode outside the simulator: the link starts one head-controller program per
// controller in use (here the stand-in installed under the program's name) and connects to it.
TEST(HeadControllerProgramsTest, VirtualControllersAreStartedAndConnected) {
  testing_support::TempWorkDir dir;
  std::filesystem::copy_file(HEAD_CONTROLLER_SIM_PROGRAM, "Stravolin.exe");
  const int base = testing_support::FreeHeadPortBase(2);
  ASSERT_NE(base, 0);
  ::setenv("PLX_HC_PORT_BASE", std::to_string(base).c_str(), 1);
  HeadRig rig(0, 2, 1);
  rig.host.Edit([](print::HeadSettings& s) {
    s.simulator = false;
    s.model_id = 4;
  });
  print::Link().command_connect_s.store(60);
  EXPECT_TRUE(rig.BringUp(90'000));
  EXPECT_EQ(print::HeadState(), print::kHeadReady);
  EXPECT_EQ(ZavHC_GetVersion(0), 412);
  EXPECT_EQ(ZavHC_GetVersion(1), 412);
  EXPECT_TRUE(print::DataSocket(1, 0));
  EXPECT_EQ(rig.host.HeadSerial(print::HeadRecordAt(1, 0)), 10001 + 200);  // controller 2's head
  ZavHC_Disconnect();
  print::StopStartedHeadControllers();
  ::unsetenv("PLX_HC_PORT_BASE");
}

// Every board power on and reinit connects afresh: a controller's program still running keeps
// serving (a second would fail to listen on its ports and end unreaped); one that has ended is
// reaped and started again.
TEST(HeadControllerProgramsTest, EachControllerRunsOneProgramAcrossConnects) {
  testing_support::TempWorkDir dir;
  std::filesystem::copy_file(HEAD_CONTROLLER_SIM_PROGRAM, "Stravolin.exe");
  const int base = testing_support::FreeHeadPortBase(2);
  ASSERT_NE(base, 0);
  ::setenv("PLX_HC_PORT_BASE", std::to_string(base).c_str(), 1);
  print::Link().channel_mask[0].store(1);
  print::Link().channel_mask[1].store(1);
  // Whatever fails, no program outlives the test.
  struct Cleanup {
    ~Cleanup() {
      print::StopStartedHeadControllers();
      print::Link().channel_mask[0].store(0);
      print::Link().channel_mask[1].store(0);
      ::unsetenv("PLX_HC_PORT_BASE");
    }
  } cleanup;
  print::HeadSettings s;
  s.virtual_heads = true;

  print::StartHeadControllerPrograms(s);
  const std::vector<Child> first = StandInChildren();
  ASSERT_EQ(first.size(), 2u);
  print::StartHeadControllerPrograms(s);
  EXPECT_EQ(StandInChildren().size(), 2u) << "a second set started beside the first";

  int ended = 0;
  for (const Child& c : first)
    if (c.controller == "-vk1") ended = c.pid;
  ASSERT_NE(ended, 0);
  ::kill(ended, SIGKILL);
  // A killed program can be reaped only once all its threads have gone, a while after it shows
  // as ended: the connects come again until one finds it so. None starts a second program.
  std::vector<Child> after;
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        print::StartHeadControllerPrograms(s);
        after = StandInChildren();
        return after.size() == 2 && std::none_of(after.begin(), after.end(), [&](const Child& c) {
                 return c.pid == ended || c.state == 'Z';
               });
      },
      10'000));
  EXPECT_LE(after.size(), 2u) << "the ended program is reaped, one started in its place";

  print::StopStartedHeadControllers();
  EXPECT_TRUE(StandInChildren().empty());
}

}  // namespace

#include "print/zavhc_package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "head_test_support.h"
#include "platform/files.h"
#include "print/zavhc_commands.h"
#include "support/port_shift.h"
#include "support/temp_dir.h"

namespace {

using head_test::HeadRig;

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

}  // namespace

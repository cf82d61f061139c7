#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(ProcessTest, StartsWaitsAndReportsExitCodes) {
  Process ok;
  ASSERT_TRUE(ok.Start({"sh", "-c", "exit 7"}));
  EXPECT_EQ(ok.Wait(-1), 7);

  Process missing;
  EXPECT_FALSE(missing.Start({"no-such-program-xyz"}));

  Process slow;
  ASSERT_TRUE(slow.Start({"sleep", "30"}));
  EXPECT_EQ(slow.Wait(0), std::nullopt) << "time-out while it runs";
  slow.Kill();
}

TEST(ProcessTest, CommandLineSplitsAndJoinsBack) {
  const std::vector<std::string> argv = {"prog", "-a=1", "two words", "quote\"d", "",
                                         "C:\\dir with blank\\", "a\\\\\"b"};
  EXPECT_EQ(SplitCommandLine(JoinCommandLine(argv)), argv);
  EXPECT_EQ(SplitCommandLine("  a   \"b c\"  "), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(SplitCommandLine(R"(C:\x\y "a\\" b\\\"c)"),
            (std::vector<std::string>{R"(C:\x\y)", R"(a\)", R"(b\"c)"}));
}

TEST(ProcessTest, SingleInstanceLockSeesAnotherHolder) {
  SingleInstanceLock first("plx-test-lock");
  EXPECT_FALSE(first.AlreadyExisted());
  // flock is per open file description, so a second lock in the same process behaves like
  // another process would.
  SingleInstanceLock second("plx-test-lock");
  EXPECT_TRUE(second.AlreadyExisted());
}

TEST(ProcessTest, WideExitCodesTravelThroughTheSideFile) {
  testing_support::TempWorkDir dir;
  const std::string side = dir.path() + "/exitcode";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("PLX_EXIT_CODE_FILE", side.c_str(), 1);
    ExitProcess(0x0403);  // action 3 with an argument in the higher bytes
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadExitCodeFile(side), 0x0403);
}

}  // namespace
}  // namespace platform

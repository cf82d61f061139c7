#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "support/temp_dir.h"

namespace {
// Set in a forked child: its parent's threads (a named CAN bus's delivery, kept to the process's
// end) do not exist there, so what only their stacks held would be reported as leaked at exit.
std::atomic<bool> g_forked_child{false};
}  // namespace

// The leak checker asks this before its check at exit.
extern "C" int __lsan_is_turned_off() { return g_forked_child.load() ? 1 : 0; }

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

// A child started either way sees none of the parent's descriptors beyond the standard three
// (a socket it kept would hold the parent's port after the parent ended).
TEST(ProcessTest, ChildrenInheritNoDescriptorOfTheParent) {
  const int open_fd = ::open("/dev/null", O_RDONLY);  // inheritable: no close-on-exec
  ASSERT_GT(open_fd, 2);
  const std::string probe =
      "test -e /proc/self/fd/" + std::to_string(open_fd) + " && echo inherited || echo closed";

  int output = -1;
  Process piped;
  ASSERT_TRUE(piped.StartPiped({"sh", "-c", probe}, &output));
  std::string text;
  char buffer[64];
  for (int n; (n = ReadPipe(output, buffer, static_cast<int>(sizeof buffer), 5000)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ClosePipe(output);
  EXPECT_EQ(piped.Wait(-1), 0);
  EXPECT_EQ(text, "closed\n");

  testing_support::TempWorkDir dir;
  Process plain;
  ASSERT_TRUE(plain.Start({"sh", "-c", probe + " > seen.txt"}, true, dir.path()));
  EXPECT_EQ(plain.Wait(-1), 0);
  EXPECT_EQ(dir.Read("seen.txt"), "closed\n");
  ::close(open_fd);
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
    g_forked_child = true;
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

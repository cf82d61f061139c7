#include "writefilterlib/fbwf_filter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "writefilterlib/paths.h"
#include "writefilterlib/fakes/fake_fbwf.h"

namespace {

using Commits = std::vector<std::pair<std::wstring, std::wstring>>;

// Runs an operation that must fail; its text and code.
template <typename Op>
std::pair<std::string, int> Failure(Op&& op) {
  try {
    op();
  } catch (const WriteFilterException& e) {
    return {e.what(), e.code()};
  }
  return {"(no failure)", 0};
}

TEST(FbwfFilterTest, NoLibraryMeansNoFilter) {
  platform::SetDllDirectory("");
  FBWFFilter filter;
  EXPECT_EQ(Failure([&] { filter.Init({}); }),
            (std::pair<std::string, int>{"cannot load library 'fbwflib.dll'", WF_NOT_AVAILABLE}));
  filter.Shutdown();  // harmless without Init
}

TEST(FbwfFilterTest, RefusesALibraryWithoutEveryEntryPoint) {
  FakeFbwf partial(PLX_FAKE_FBWF_PARTIAL_DIR);
  FBWFFilter filter;
  const auto want = std::pair<std::string, int>{
      "cannot find procedure 'FbwfRestoreFile' in library 'fbwflib.dll'", WF_ERROR};
  EXPECT_EQ(Failure([&] { filter.Init({}); }), want);
  // The library was let go: a second Init tries again instead of finding it loaded.
  EXPECT_EQ(Failure([&] { filter.Init({}); }), want);
}

TEST(FbwfFilterTest, InitOnceShutdownTwice) {
  FakeFbwf fbwf;
  FBWFFilter filter;
  filter.Init({});
  EXPECT_EQ(Failure([&] { filter.Init({}); }),
            (std::pair<std::string, int>{"bad api call (filter already initialized)", WF_ERROR}));
  filter.Shutdown();
  filter.Shutdown();
  filter.Init({});
  filter.CommitFile("C:\\x");
  EXPECT_EQ(fbwf.Commits().size(), 1u);
}

TEST(FbwfFilterTest, ReportsEveryFailedCall) {
  FakeFbwf fbwf;
  FBWFFilter filter;
  filter.Init({});
  FakeFbwfControl& c = fbwf.control();
  c.state_result = 0x80070005;
  c.enable_result = 0x5;
  c.disable_result = 0x1f;
  c.commit_result = 0x20;
  bool state[2] = {};
  const struct {
    const char* what;
    std::function<void()> op;
    const char* text;
  } cases[] = {
      {"state", [&] { filter.GetState(state); }, "could not query write filter state (error code = 0x80070005)"},
      {"enable", [&] { filter.Enable(); }, "could not enable write filter (error code = 0x5)"},
      {"disable", [&] { filter.Disable(); }, "could not disable write filter (error code = 0x1f)"},
      // The text names the path as the caller gave it.
      {"commit", [&] { filter.CommitFile("C:/data/users.dat"); },
       "cannot commit file 'C:/data/users.dat' (error code = 0x20)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Failure(k.op), (std::pair<std::string, int>{k.text, WF_ERROR}));
  }
  filter.Shutdown();
}

TEST(FbwfFilterTest, StateAndSwitching) {
  FakeFbwf fbwf;
  FBWFFilter filter;
  filter.Init({});
  fbwf.control().current = 1;
  fbwf.control().next = 1;
  filter.Disable();
  bool state[2] = {};
  filter.GetState(state);
  EXPECT_TRUE(state[0]);   // this boot stays protected
  EXPECT_FALSE(state[1]);  // the next one is not
  filter.Enable();
  filter.GetState(state);
  EXPECT_TRUE(state[1]);
  filter.Shutdown();
}

TEST(FbwfFilterTest, CommitsVolumeAndPathFromManyThreads) {
  FakeFbwf fbwf;
  testing_support::TempWorkDir dir;
  FBWFFilter filter;
  filter.Init({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) filter.CommitFile("C:\\data\\users.dat");
    });
  for (auto& t : threads) t.join();
  const Commits commits = fbwf.Commits();
  ASSERT_EQ(commits.size(), 100u);
  EXPECT_EQ(commits.front(), (std::pair<std::wstring, std::wstring>{L"C:", L"\\data\\users.dat"}));

  // A relative path is taken below the working directory.
  filter.CommitFile("par\\m.par");
  std::wstring cwd = writefilter::ToWide(platform::CurrentDirectory());
  for (wchar_t& ch : cwd)
    if (ch == L'/') ch = L'\\';
  EXPECT_EQ(fbwf.Commits().back().second, cwd + L"\\par\\m.par");
  filter.Shutdown();
}

// A stand-in manager program that records its arguments and exits with the code in a file.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("bin/fbwfMgr.exe",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir_.path() + "/args.txt\"\n"
               "exit $(cat \"" + dir_.path() + "/code.txt\")\n");
    std::string script = dir_.path() + "/bin/fbwfMgr.exe";
    ::chmod(script.c_str(), 0755);
    dir_.Write("code.txt", "0\n");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path() + "/bin:" + old_path_).c_str(), 1);
    filter_.Init({kCommitThroughManager, nullptr});
  }
  void TearDown() override {
    filter_.Shutdown();
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  FakeFbwf fbwf_;
  testing_support::TempWorkDir dir_;
  FBWFFilter filter_;
  std::string old_path_;
};

TEST_F(ManagerTest, PassesVolumeAndPathAsSeparateArguments) {
  filter_.CommitFile("C:\\my data\\users file.dat");
  EXPECT_EQ(dir_.Read("args.txt"), "/commit\nC:\n\\my data\\users file.dat\n");
  EXPECT_TRUE(fbwf_.Commits().empty());  // the library's commit is not used
}

TEST_F(ManagerTest, AFailingOrMissingManagerFailsTheCommit) {
  dir_.Write("code.txt", "3\n");
  EXPECT_EQ(Failure([&] { filter_.CommitFile("C:\\x.dat"); }),
            (std::pair<std::string, int>{"cannot commit file 'C:\\x.dat' (error code = 0x3)", WF_ERROR}));
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(Failure([&] { filter_.CommitFile("C:\\x.dat"); }),
            (std::pair<std::string, int>{"cannot commit file 'C:\\x.dat' (error code = 0x2)", WF_ERROR}));
}

}  // namespace

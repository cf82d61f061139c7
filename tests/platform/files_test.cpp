#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(FilesTest, WindowsPathsMapOntoTheDrivesRoot) {
  testing_support::TempWorkDir dir;
  setenv("PLX_DRIVES_ROOT", dir.path().c_str(), 1);
  const struct { const char* in; std::string want; } cases[] = {
      {"Logs\\a.log", "Logs/a.log"},
      {"C:\\Updates\\fw_update.pkg", dir.path() + "/drives/c/Updates/fw_update.pkg"},
      {"c:/Windows/Fonts", dir.path() + "/drives/c/Windows/Fonts"},
      {"D:", dir.path() + "/drives/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NativePath(c.in), c.want);
  }
  unsetenv("PLX_DRIVES_ROOT");
}

TEST(FilesTest, NamesResolveWithoutRegardToCase) {
  testing_support::TempWorkDir dir;
  dir.Write("Logs/Errors.index", "x");
  EXPECT_EQ(NativePath("logs/errors.INDEX"), "Logs/Errors.index");
  EXPECT_EQ(NativePath("logs/new.zip"), "Logs/new.zip") << "a new file lands in the existing folder";
  EXPECT_TRUE(FileExists("LOGS\\errors.index"));
}

TEST(FilesTest, TextFilesAreWrittenCrLfAndReadWithEither) {
  testing_support::TempWorkDir dir;
  ASSERT_TRUE(WriteTextFileAtomic("a.par", "x=1\ny=2\r\n"));
  EXPECT_EQ(dir.Read("a.par"), "x=1\r\ny=2\r\n");
  EXPECT_EQ(*ReadTextFile("a.par"), "x=1\ny=2\n");

  File f;
  ASSERT_TRUE(f.Open("b.txt", File::Mode::Write, true));
  ASSERT_TRUE(f.Printf("%s\n", "line"));
  f.Close();
  EXPECT_EQ(dir.Read("b.txt"), "line\r\n");
  ASSERT_TRUE(f.Open("b.txt", File::Mode::Read, true));
  std::string line;
  ASSERT_TRUE(f.ReadLine(line, 199));
  EXPECT_EQ(line, "line\n");
}

TEST(FilesTest, AtomicWriteKeepsTheOldFileWhenItFails) {
  testing_support::TempWorkDir dir;
  ASSERT_TRUE(WriteFileAtomic("keep.dat", "old"));
  EXPECT_FALSE(WriteFileAtomic("missing-folder/keep.dat", "new"));
  EXPECT_EQ(dir.Read("keep.dat"), "old");
  ASSERT_TRUE(WriteFileAtomic("keep.dat", "new"));
  EXPECT_EQ(dir.Read("keep.dat"), "new");
  EXPECT_TRUE(ListDirectory("*.tmp~").empty()) << "no temporary file is left behind";
}

TEST(FilesTest, ListDirectoryMatchesWildcardsWithoutCase) {
  testing_support::TempWorkDir dir;
  dir.Write("Logs/a.log", "1");
  dir.Write("Logs/B.LOG", "22");
  dir.Write("Logs/c.txt", "");
  auto list = ListDirectory("Logs/*.log");
  ASSERT_EQ(list.size(), 2u);
  std::int64_t total = 0;
  for (const auto& e : list) total += e.size;
  EXPECT_EQ(total, 3);
  EXPECT_TRUE(ListDirectory("nowhere/*.log").empty());
}

}  // namespace
}  // namespace platform

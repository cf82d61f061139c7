#include "platform/files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/resolved_path.h"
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

TEST(FilesTest, ResolvedPathsLeadWhereTheSystemGoes) {
  testing_support::TempWorkDir dir;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(".", real), nullptr);
  const std::string top = real;
  ASSERT_TRUE(CreateDirectories("a/b"));
  ASSERT_TRUE(CreateDirectories("out"));
  ASSERT_EQ(::symlink("../out", "a/link"), 0);
  ASSERT_EQ(::symlink((top + "/a/b").c_str(), "abs"), 0);
  ASSERT_EQ(::symlink("missing/x", "dangling"), 0);
  ASSERT_EQ(::symlink("loop", "loop"), 0);
  const struct { const char* in; std::string want; } cases[] = {
      {"a/b/./../b", top + "/a/b"},
      {"a/link/new/file", top + "/out/new/file"},
      {"a/link/../x", top + "/x"},  // ".." after a link leaves where the link leads
      {"abs/../link", top + "/out"},  // from where abs leads, then through the link
      {"new/../a/link", top + "/out"},  // a missing folder is taken by name
      {"dangling/y", top + "/missing/x/y"},
      {"loop/x", ""},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ResolvedPath(c.in), c.want);
  }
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

// A file read whole gives every byte, whether it fits one read or many, and a file whose size
// says nothing (a kernel file reports 0) is read to its end all the same.
TEST(FilesTest, WholeFileReadsGiveEveryByte) {
  testing_support::TempWorkDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{300001}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    dir.Write("file.dat", bytes);
    const auto read = ReadFile("file.dat");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == bytes);
  }
  ASSERT_EQ(::symlink("/proc/self/status", "status.txt"), 0);
  const auto status = ReadFile("status.txt");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

// A file read whole is bounded: a plain file longer than the bound is refused unread, and a
// link to a device that never ends stops at the bound instead of filling the memory.
TEST(FilesTest, WholeFileReadsStopAtTheirBound) {
  testing_support::TempWorkDir dir;
  dir.Write("ten.dat", "0123456789");
  ASSERT_EQ(::symlink("/dev/zero", "zero.dat"), 0);
  const struct {
    const char* path;
    std::size_t bound;
    bool read;
  } cases[] = {{"ten.dat", 10, true}, {"ten.dat", 9, false}, {"zero.dat", 100000, false},
               {"zero.dat", 0, false}, {"missing.dat", 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " bound " + std::to_string(c.bound));
    bool too_large = true;
    const auto bytes = ReadFile(c.path, c.bound, &too_large);
    EXPECT_EQ(bytes.has_value(), c.read);
    EXPECT_EQ(too_large, !c.read && std::string(c.path) != "missing.dat");
    EXPECT_EQ(ReadTextFile(c.path, c.bound).has_value(), c.read);
  }

  // Line by line: the bound ends the file and tells that more followed.
  File f;
  ASSERT_TRUE(f.Open("zero.dat", File::Mode::Read, true));
  f.SetReadLimit(1000);
  std::string line;
  std::size_t total = 0;
  while (f.ReadLine(line, 300)) total += line.size();
  EXPECT_EQ(total, 1000u);
  EXPECT_TRUE(f.OverReadLimit());
  dir.Write("crlf.txt", "ab\r\ncd\r\n");
  ASSERT_TRUE(f.Open("crlf.txt", File::Mode::Read, true));
  f.SetReadLimit(8);
  std::vector<std::string> lines;
  while (f.ReadLine(line, 300)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"ab\n", "cd\n"}));
  EXPECT_FALSE(f.OverReadLimit()) << "exactly the bound is not over it";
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

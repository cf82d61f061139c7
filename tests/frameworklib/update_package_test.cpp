#include "frameworklib/update_package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "pkg_builder/pkg_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using pkg_builder::Entry;
using pkg_builder::FileEntry;
using pkg_builder::Package;
using pkg_builder::PlainEntry;
using pkg_builder::StreamEntry;
using testing_support::TempWorkDir;

std::vector<std::string> LogSince(std::uint64_t from) {
  std::vector<std::string> lines;
  for (std::uint64_t n = from; n < GetLog()->Produced(); ++n) {
    LogEntry e{};
    if (GetLog()->ReadEntry(n, e)) lines.emplace_back(e.text);
  }
  return lines;
}

bool Logged(std::uint64_t from, const std::string& text) {
  for (const auto& line : LogSince(from))
    if (line == text) return true;
  return false;
}

// Every file below the working directory, relative, except the log folder.
std::set<std::string> FilesNow() {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator("."))
    if (e.is_regular_file() && e.path().string().rfind("./Logs", 0) != 0)
      files.insert(e.path().string());
  return files;
}

class UpdatePackageTest : public ::testing::Test {
 protected:
  void Write(const Package& p, const char* path = "test.pkg") {
    dir_.Write(path, pkg_builder::Build(p));
  }

  TempWorkDir dir_;
};

TEST_F(UpdatePackageTest, RefusesPackagesItCannotRead) {
  Package good;
  good.entries = {FileEntry("bin/a.exe", "a")};
  const std::string valid = pkg_builder::Build(good);
  auto with = [&](auto change) {
    Package p = good;
    change(p);
    return pkg_builder::Build(p);
  };
  const struct {
    const char* what;
    std::string file;
    const char* want;
  } cases[] = {
      {"shorter than a trailer", valid.substr(valid.size() - 127),
       "test.pkg: invalid update package!"},
      {"wrong magic", with([](Package& p) { p.magic = std::string("QXTINSX\0", 8); }),
       "test.pkg: invalid update package!"},
      {"magic without its NUL", with([](Package& p) { p.magic = "QXTINSTX"; }),
       "test.pkg: invalid update package!"},
      {"table beyond the end", with([](Package& p) { p.table_offset = 0x7FFFFFFF; }),
       "test.pkg: seek failed!"},
      {"negative count", with([](Package& p) { p.count = -1; }), "test.pkg: can't read directory!"},
      {"count beyond the file", with([](Package& p) { p.count = 3000; }),
       "test.pkg: can't read directory!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("test.pkg", c.file);
    const std::uint64_t mark = GetLog()->Produced();
    UpdatePackage package;
    EXPECT_FALSE(package.Open("test.pkg"));
    EXPECT_FALSE(package.IsOpen());
    EXPECT_TRUE(Logged(mark, c.want));
    EXPECT_TRUE(package.entries().empty());
  }
  const std::uint64_t mark = GetLog()->Produced();
  UpdatePackage missing;
  EXPECT_FALSE(missing.Open("nothing.pkg"));
  EXPECT_TRUE(LogSince(mark).empty());
}

TEST_F(UpdatePackageTest, PacksTheVersionText) {
  const struct {
    const char* text;
    std::uint32_t want;
  } cases[] = {
      {"7", 7u << 24},
      {"72", 7u << 24 | 2u << 16},
      {"768", 7u << 24 | 68u << 16},
      {"1.2.3.4", 1u << 24 | 2u << 16 | 3u << 8 | 4u},
      {"1.2.300.4", 0},
      {"10.20", 10u << 24 | 20u << 16},
      {"2.0.1", 2u << 24 | 1u << 8},
      {"255.255.255.255", 0xFFFFFFFF},
      {"", 0},
      {"x7", 0},
      {"v1.2.3.4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Package p;
    p.version = c.text;
    Write(p);
    UpdatePackage package;
    ASSERT_TRUE(package.Open("test.pkg"));
    EXPECT_EQ(package.GetVersion(), c.want);
  }
}

TEST_F(UpdatePackageTest, NeedsInstallWhenAFolderIsMissing) {
  fs::create_directories("Torvix/bin");
  const struct {
    const char* what;
    std::vector<Entry> entries;
    const char* destination;
    bool want;
  } cases[] = {
      {"no folder entries",
       {FileEntry("Torvix/a.exe", "a"), PlainEntry(16, "Torvix/old.exe")},
       "",
       false},
      {"folders exist", {PlainEntry(5, "Torvix"), PlainEntry(5, "Torvix\\bin")}, "", false},
      {"one folder missing", {PlainEntry(5, "Torvix"), PlainEntry(5, "Torvix/lib")}, "", true},
      {"target under the destination", {PlainEntry(5, "C:\\Torvix\\bin")}, "Torvix", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Package p;
    p.entries = c.entries;
    Write(p);
    UpdatePackage package;
    package.SetDestination(c.destination);
    ASSERT_TRUE(package.Open("test.pkg"));
    EXPECT_EQ(package.NeedsInstall(), c.want);
  }
}

TEST_F(UpdatePackageTest, TargetKeepsTheLastSeparatorAndRefusesEscapes) {
  UpdatePackage package;
  const struct {
    const char* destination;
    const char* stored;
    const char* want;
  } cases[] = {
      {"Stravolin", "bin/x.exe", "Stravolin/x.exe"},
      {"Stravolin", "bin\\x.exe", "Stravolin\\x.exe"},
      {"Stravolin", "a\\b/c.txt", "Stravolin/c.txt"},
      {"Stravolin", "a/b\\c.txt", "Stravolin\\c.txt"},
      {"Stravolin", "bin\\a.exebox/dest/b.txt", "Stravolin/b.txt"},
      {"Stravolin", "x.exe", "Stravolin\\x.exe"},
      {"", "C:\\Torvix\\x.exe", "C:\\Torvix\\x.exe"},
      {"Stravolin", "bin/..", ""},
      {"Stravolin", "bin\\..", ""},
      {"Stravolin", "bin/", ""},
      {"Stravolin", "a\\b/../../c", ""},
      {"Stravolin", "..", ""},
      {"Stravolin", "bin\\C:x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    package.SetDestination(c.destination);
    EXPECT_EQ(package.TargetOf(PackageEntry{7, 0, 0, c.stored}), c.want);
  }
}

TEST_F(UpdatePackageTest, ExtractsFileEntriesOnly) {
  fs::create_directories("Stravolin");
  dir_.Write("Stravolin/old.dll", "keep me");
  const std::string big(300'000, 'k');  // several chunks in and out
  Package p;
  p.entries = {PlainEntry(5, "C:\\Stravolin\\sub"),      FileEntry("C:\\Stravolin\\prog.exe", big),
               PlainEntry(16, "C:\\Stravolin\\old.dll"), FileEntry("bin/readme.txt", "read me"),
               FileEntry("bin/empty.txt", ""),           PlainEntry(9, "bin/other"),
               FileEntry("bin\\a.exebox/dest/b.txt", "one file")};
  Write(p);
  UpdatePackage package;
  ASSERT_TRUE(package.Open("test.pkg"));
  package.SetDestination("Stravolin");
  EXPECT_TRUE(package.ExtractAll(true));
  EXPECT_EQ(dir_.Read("Stravolin/prog.exe"), big);
  EXPECT_EQ(dir_.Read("Stravolin/readme.txt"), "read me");
  EXPECT_TRUE(fs::exists("Stravolin/empty.txt"));
  EXPECT_EQ(fs::file_size("Stravolin/empty.txt"), 0u);
  EXPECT_EQ(dir_.Read("Stravolin/old.dll"), "keep me");
  EXPECT_FALSE(fs::exists("Stravolin/sub"));
  EXPECT_FALSE(fs::exists("Stravolin/other"));
  EXPECT_EQ(dir_.Read("Stravolin/b.txt"), "one file") << "a name, never a subfolder";
  EXPECT_FALSE(fs::exists("Stravolin/a.exebox"));
}

TEST_F(UpdatePackageTest, ExtractsToStoredPathsWithoutDestination) {
  fs::create_directories("app");
  Package p;
  p.entries = {FileEntry("app\\tool.exe", "tool")};
  Write(p);
  UpdatePackage package;
  ASSERT_TRUE(package.Open("test.pkg"));
  EXPECT_TRUE(package.ExtractAll(false));
  EXPECT_EQ(dir_.Read("app/tool.exe"), "tool");
}

// Hostile or damaged entries fail alone, leave no partial file (the old one stays) and write
// nothing outside the destination; the good entry beside them is extracted.
// The dryer's package is checked against its one folder, beside the working folder: where an
// entry leads counts (a link inside the folder leads out), and only a create-folder entry may name
// the folder itself.
TEST_F(UpdatePackageTest, CheckedEntriesStayWhereTheirRootsLead) {
  fs::create_directories("work");
  fs::create_directories("Torvix/bin");
  fs::create_directories("elsewhere");
  fs::create_symlink("../elsewhere", "Torvix/out");
  fs::current_path("work");
  const struct {
    const char* what;
    Entry entry;
    bool sound;
  } cases[] = {
      {"file in the folder", FileEntry("../Torvix/bin/Zav-TDryer64.exe", "x"), true},
      {"the folder made", PlainEntry(5, "..\\Torvix"), true},
      {"file through a link", FileEntry("../Torvix/out/Zav-TDryer64.exe", "x"), false},
      {"climb after a link", FileEntry("../Torvix/out/../work/x", "x"), false},
      {"folder through a link", PlainEntry(5, "../Torvix/out/new"), false},
      {"file as the folder", FileEntry("../Torvix", "x"), false},
      {"delete the folder", PlainEntry(16, "../Torvix/"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Package p;
    p.entries = {c.entry};
    dir_.Write("test.pkg", pkg_builder::Build(p));
    UpdatePackage package;
    ASSERT_TRUE(package.Open((dir_.path() + "/test.pkg").c_str()));
    EXPECT_EQ(!package.CheckEntries({"../Torvix"}).has_value(), c.sound);
  }
  fs::current_path(dir_.path());
}

TEST_F(UpdatePackageTest, BadEntriesFailAloneAndWriteNothingOutside) {
  const std::string good_stream = pkg_builder::Deflate("good bytes");
  const std::string bomb(16 * 1024 * 1024, '\0');
  const std::string bomb_stream = pkg_builder::Deflate(bomb);
  struct Case {
    const char* what;
    Entry bad;
    bool extracts;
  };
  const Case cases[] = {
      {"data offset beyond the file", StreamEntry("x/target.bin", good_stream, 0x7FFF0000u), false},
      {"size reaching into the trailer", StreamEntry("x/target.bin", good_stream, {}, 0x10000u),
       false},
      {"stream cut short",
       StreamEntry("x/target.bin", good_stream.substr(0, good_stream.size() - 4)), false},
      {"garbage stream", StreamEntry("x/target.bin", "this is no zlib stream"), false},
      {"empty stream", StreamEntry("x/target.bin", ""), false},
      {"path leaves the destination", FileEntry("x\\..", "evil"), false},
      {"name climbs out", FileEntry("x\\../../outside.bin", "evil"), false},
      {"decompression bomb streams through", StreamEntry("x/target.bin", bomb_stream), true},
      {"overlapping entries share data",
       StreamEntry("x/target.bin", "", 0u, static_cast<std::uint32_t>(good_stream.size())), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("dest");
    fs::create_directories("dest");
    dir_.Write("dest/target.bin", "old");
    Package p;
    p.entries = {StreamEntry("x/good.txt", good_stream), c.bad};
    Write(p);
    const auto before = FilesNow();

    UpdatePackage package;
    ASSERT_TRUE(package.Open("test.pkg"));
    package.SetDestination("dest");
    EXPECT_EQ(package.ExtractAll(true), c.extracts);
    EXPECT_EQ(dir_.Read("dest/good.txt"), "good bytes");
    const std::string target = dir_.Read("dest/target.bin");
    if (c.extracts) {
      EXPECT_TRUE(target == bomb || target == "good bytes");
    } else {
      EXPECT_EQ(target, "old");
    }
    auto after = FilesNow();
    after.erase("./dest/good.txt");
    EXPECT_EQ(after, before);
  }
}

// An entry that inflates past the bound stops there: the old file stays, no temporary is left
// and the failure says why; one within the bound still extracts.
TEST_F(UpdatePackageTest, EntryInflatingPastTheBoundFailsAndLeavesTheOldFile) {
  const std::string big(300'000, 'b');  // several output chunks
  Package p;
  p.entries = {FileEntry("big.bin", big), FileEntry("small.bin", "small")};
  Write(p);
  dir_.Write("big.bin", "old");
  const auto before = FilesNow();
  UpdatePackage package;
  ASSERT_TRUE(package.Open("test.pkg"));
  package.SetMaxEntryBytes(UpdatePackage::kChunkSize);
  EXPECT_FALSE(package.ExtractEntry(0, "big.bin"));
  EXPECT_EQ(package.last_extract_error(), UpdatePackage::ExtractError::kTooLarge);
  EXPECT_EQ(dir_.Read("big.bin"), "old");
  EXPECT_EQ(FilesNow(), before);
  EXPECT_TRUE(package.ExtractEntry(1, "small.bin"));
  EXPECT_EQ(package.last_extract_error(), UpdatePackage::ExtractError::kNone);
  EXPECT_EQ(dir_.Read("small.bin"), "small");
}

// Each extraction tells its own reason: a refused call (no such entry, no target, no package)
// does not keep the reason of the call before, nor does a package opened after a failure.
TEST_F(UpdatePackageTest, ExtractErrorIsTheLastCallsOwn) {
  Package p;
  p.entries = {FileEntry("a.bin", std::string(300'000, 'a')), FileEntry("b.bin", "b")};
  Write(p);
  UpdatePackage package;
  ASSERT_TRUE(package.Open("test.pkg"));
  EXPECT_TRUE(package.ExtractEntry(1, "b.bin"));
  using E = UpdatePackage::ExtractError;
  const struct {
    int index;
    const char* target;
  } refused[] = {{2, "c.bin"}, {-1, "c.bin"}, {0, nullptr}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.index);
    EXPECT_FALSE(package.ExtractEntry(r.index, r.target));
    EXPECT_EQ(package.last_extract_error(), E::kNoEntry);
  }
  package.SetMaxEntryBytes(UpdatePackage::kChunkSize);
  EXPECT_FALSE(package.ExtractEntry(0, "a.bin"));
  EXPECT_EQ(package.last_extract_error(), E::kTooLarge);
  ASSERT_TRUE(package.Open("test.pkg"));
  EXPECT_EQ(package.last_extract_error(), E::kNone);
  UpdatePackage closed;
  EXPECT_FALSE(closed.ExtractEntry(0, "a.bin"));
  EXPECT_EQ(closed.last_extract_error(), E::kNoEntry);
}

}  // namespace

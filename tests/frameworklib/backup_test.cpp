#include "frameworklib/backup.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/qelapp.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempWorkDir;

constexpr std::int64_t kNow = 1'765'000'000;

BackupEntry Row(const char* path, const char* text = "") {
  BackupEntry e;
  std::strncpy(e.path, path, sizeof e.path - 1);
  std::strncpy(e.text, text, sizeof e.text - 1);
  return e;
}

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

void Le16(std::string& out, int v) {
  out.resize(out.size() + 2);
  platform::StoreLe16(out.data() + out.size() - 2, static_cast<std::uint16_t>(v));
}
void Le32(std::string& out, std::int64_t v) {
  out.resize(out.size() + 4);
  platform::StoreLe32(out.data() + out.size() - 4, static_cast<std::uint32_t>(v));
}
void Text(std::string& out, const std::string& text, std::size_t field) {
  std::string f = text.substr(0, field);
  f.resize(field, '\0');
  out += f;
}

// A blob written field by field, independent of the code under test; every field can lie.
struct RawEntry {
  std::string path;
  std::string text;
  std::uint32_t time = 0;
  std::int64_t size = 0;
};
struct RawBlob {
  int version = 100;
  int count = -1;  // -1: the number of entries
  std::string description = "machine";
  std::uint32_t time = 1234;
  std::int64_t total = -1;       // -1: the sum of the sizes
  std::int64_t compressed = -1;  // -1: the stream's length
  std::vector<RawEntry> entries;
  std::string stream;

  std::string Encode() const {
    std::int64_t sum = 0;
    for (const auto& e : entries) sum += e.size;
    std::string out;
    Le16(out, version);
    Le16(out, count < 0 ? static_cast<int>(entries.size()) : count);
    Text(out, description, 32);
    Le32(out, time);
    Le32(out, total < 0 ? sum : total);
    Le32(out, compressed < 0 ? static_cast<std::int64_t>(stream.size()) : compressed);
    for (const auto& e : entries) {
      Text(out, e.path, 36);
      Text(out, e.text, 44);
      Le32(out, e.time);
      Le32(out, e.size);
    }
    out.append(88, '\0');
    return out + stream;
  }
};

// Two files and a marker with their contents deflated: a valid blob to start from.
RawBlob ValidBlob() {
  RawBlob b;
  b.entries = {{"[TITLE]", "Parameters", 0, 0}, {"a.par", "A", 5, 3}, {"Media/m1", "M", 6, 4}};
  b.stream = Deflate("abcmmmm");
  return b;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class BackupTest : public ::testing::Test {
 protected:
  TempWorkDir dir_;
  platform::FakeClock clock_{kNow};
  platform::ScopedClock scoped_{clock_};
};

TEST_F(BackupTest, BuildsAndDecodesTheBlob) {
  dir_.Write("Parameters/a.par", "alpha");
  dir_.Write("Parameters/b.par", std::string(5000, 'b'));
  dir_.Write("Media/cotton", "preset");
  const BackupEntry list[] = {Row("[TITLE]", "Parameters"),
                              Row("Parameters/a.par", "A"),
                              Row("Parameters/missing.par", "gone"),
                              Row("Parameters/b.par", "B"),
                              Row("[COLUMN]"),
                              Row("Media/cotton", "Cotton"),
                              Row("")};
  const auto blob = BuildBackup("a description longer than thirty-one characters", list);
  ASSERT_FALSE(blob.empty());

  // The missing file is dropped: five entries.
  const std::uint32_t compressed = platform::LoadLe32(&blob[44]);
  EXPECT_EQ(platform::LoadLe16(&blob[0]), 100);
  EXPECT_EQ(platform::LoadLe16(&blob[2]), 5);
  EXPECT_EQ(blob.size(), 136 + 88 * 5 + compressed);
  EXPECT_EQ(BackupSize(blob), static_cast<int>(blob.size()));
  const std::size_t cleared = 48 + 88 * 5;
  EXPECT_TRUE(std::all_of(blob.begin() + cleared, blob.begin() + cleared + 88,
                          [](std::uint8_t b) { return b == 0; }));
  // One zlib stream at level 9: header 0x78 0xDA.
  EXPECT_EQ(blob[cleared + 88], 0x78);
  EXPECT_EQ(blob[cleared + 89], 0xDA);

  std::string error;
  const auto backup = DecodeBackup(blob, error);
  ASSERT_NE(backup, nullptr) << error;
  EXPECT_STREQ(backup->header.description, "a description longer than thirt");
  EXPECT_EQ(backup->header.time, static_cast<std::uint32_t>(clock_.Now().seconds));
  EXPECT_EQ(backup->header.total_size, 5 + 5000 + 6);
  ASSERT_EQ(backup->entries.size(), 5u);
  const char* paths[] = {"[TITLE]", "Parameters/a.par", "Parameters/b.par", "[COLUMN]",
                         "Media/cotton"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_STREQ(backup->entries[i].path, paths[i]);
  EXPECT_STREQ(backup->entries[0].text, "Parameters");
  EXPECT_EQ(backup->entries[0].size, 0);
  EXPECT_EQ(backup->entries[0].time, 0u);
  EXPECT_EQ(backup->entries[2].size, 5000);
  const auto mtime = std::filesystem::last_write_time("Parameters/a.par");
  const auto mtime_s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                           .count();
  EXPECT_EQ(backup->entries[1].time, static_cast<std::uint32_t>(mtime_s));
  EXPECT_EQ(std::string(backup->data.begin(), backup->data.end()),
            "alpha" + std::string(5000, 'b') + "preset");
}

TEST_F(BackupTest, BackupOfOnlyMarkersHasAnEmptyStream) {
  const BackupEntry list[] = {Row("[TITLE]", "Nothing"), Row("[COLUMN]")};
  const auto blob = BuildBackup("", list);
  ASSERT_FALSE(blob.empty());
  std::string error;
  const auto backup = DecodeBackup(blob, error);
  ASSERT_NE(backup, nullptr) << error;
  EXPECT_EQ(backup->header.total_size, 0);
  EXPECT_EQ(backup->entries.size(), 2u);
  EXPECT_GT(backup->header.compressed_size, 0u);
}

TEST_F(BackupTest, UnreadableListedFileFailsTheBackup) {
  dir_.Write("a.par", "alpha");
  // Exists as a regular file, but reading at offset 0 fails.
  std::filesystem::create_symlink("/proc/self/mem", "broken.par");
  const BackupEntry list[] = {Row("a.par"), Row("broken.par"), Row("")};
  EXPECT_TRUE(BuildBackup("x", list).empty());
}

TEST_F(BackupTest, WritesAndReadsBackupFiles) {
  dir_.Write("a.par", "alpha");
  const BackupEntry list[] = {Row("a.par", "A")};
  auto blob = BuildBackup("file", list);
  const std::size_t size = blob.size();
  ASSERT_TRUE(WriteBackupFile("saved.qelbk", blob, true));
  EXPECT_TRUE(blob.empty());
  EXPECT_EQ(dir_.Read("saved.qelbk").size(), size);

  std::string error = "stale";
  const auto backup = ReadBackupFile("saved.qelbk", error);
  ASSERT_NE(backup, nullptr) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(std::string(backup->data.begin(), backup->data.end()), "alpha");

  EXPECT_EQ(ReadBackupFile("nothing.qelbk", error), nullptr);
  EXPECT_EQ(error, "<Backup file not found>");
}

TEST_F(BackupTest, RestoresSelectedAllowedFiles) {
  dir_.Write("Parameters/a.par", "alpha");
  dir_.Write("Parameters/b.par", "bravo");
  dir_.Write("Parameters/c.par", "charlie");
  dir_.Write("admins.dat", "admins");
  dir_.Write("Program.bin", "program");
  const BackupEntry list[] = {Row("[TITLE]", "P"), Row("Parameters/a.par"), Row("Parameters/b.par"),
                              Row("admins.dat"),   Row("Parameters/c.par"), Row("Program.bin")};
  const auto blob = BuildBackup("", list);
  std::string error;
  const auto backup = DecodeBackup(blob, error);
  ASSERT_NE(backup, nullptr) << error;
  for (const char* f :
       {"Parameters/a.par", "Parameters/b.par", "Parameters/c.par", "admins.dat", "Program.bin"})
    dir_.Write(f, "changed");
  const BackupAllowList allowed({"parameters/*.PAR", "admins.dat"});

  // Entry 2 (b.par) not selected: c.par still gets its own bytes; admins.dat is never written;
  // Program.bin is not in the application's list, so the restore reports false.
  const std::uint8_t selection[] = {1, 1, 0, 1, 1, 1};
  EXPECT_FALSE(RestoreBackupFiles(*backup, selection, allowed));
  EXPECT_EQ(dir_.Read("Parameters/a.par"), "alpha");
  EXPECT_EQ(dir_.Read("Parameters/b.par"), "changed");
  EXPECT_EQ(dir_.Read("Parameters/c.par"), "charlie");
  EXPECT_EQ(dir_.Read("admins.dat"), "changed");
  EXPECT_EQ(dir_.Read("Program.bin"), "changed");

  // Without a selection every allowed file comes back.
  const std::uint8_t without_program[] = {1, 1, 1, 1, 1, 0};
  EXPECT_TRUE(RestoreBackupFiles(*backup, without_program, allowed));
  EXPECT_TRUE(
      RestoreBackupFiles(*backup, nullptr, BackupAllowList({"Parameters/*", "Program.bin"})));
  EXPECT_EQ(dir_.Read("Parameters/b.par"), "bravo");
  EXPECT_EQ(dir_.Read("Program.bin"), "program");
  EXPECT_EQ(dir_.Read("admins.dat"), "changed");
}

TEST_F(BackupTest, RestoreGoesOnAfterAFileThatCannotBeWritten) {
  RawBlob b;
  b.entries = {{"NoFolder/a.par", "", 0, 1}, {"b.par", "", 0, 1}};
  b.stream = Deflate("ab");
  const std::string raw = b.Encode();
  std::string error;
  const auto backup = DecodeBackup(Bytes(raw), error);
  ASSERT_NE(backup, nullptr) << error;
  EXPECT_FALSE(RestoreBackupFiles(*backup, nullptr, BackupAllowList({"*.par", "*/*.par"})));
  EXPECT_EQ(dir_.Read("b.par"), "b");
}

// The application's restore hook: reads the file and writes back what its backup list allows.
TEST_F(BackupTest, ApplicationRestoresOnlyWhatItsBackupListAllows) {
  dir_.Write("a.par", "alpha");
  dir_.Write("b.dat", "bravo");
  const BackupEntry list[] = {Row("a.par"), Row("b.dat")};
  auto blob = QELapp::BuildBackup("app", list);
  ASSERT_TRUE(WriteBackupFile("app.qelbk", blob, true));
  dir_.Write("a.par", "changed");
  dir_.Write("b.dat", "changed");

  QELapp app;
  std::string error = "stale";
  EXPECT_FALSE(app.RestoreBackup("app.qelbk", nullptr, error));  // no list yet: nothing written
  EXPECT_EQ(error, "");
  EXPECT_EQ(dir_.Read("a.par"), "changed");

  app.SetBackupAllowList({"*.par"});
  EXPECT_FALSE(app.RestoreBackup("app.qelbk", nullptr, error));
  EXPECT_EQ(dir_.Read("a.par"), "alpha");
  EXPECT_EQ(dir_.Read("b.dat"), "changed");

  app.SetBackupAllowList({"*.par", "*.dat"});
  EXPECT_TRUE(app.RestoreBackup("app.qelbk", nullptr, error));
  EXPECT_EQ(dir_.Read("b.dat"), "bravo");

  EXPECT_FALSE(app.RestoreBackup("missing.qelbk", nullptr, error));
  EXPECT_EQ(error, "<Backup file not found>");
}

TEST(BackupAllowListTest, MatchesWholePathsWithinOneLevel) {
  const BackupAllowList list({"Parameters/*.par", "Media/*", "users.dat", "Ink?.dat"});
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"Parameters/a.par", true},
      {"parameters\\A.PAR", true},
      {"Parameters/sub/a.par", false},
      {"Parameters/a.par.bak", false},
      {"Media/cotton", true},
      {"Media/", true},
      {"Media/x/y", false},
      {"users.dat", true},
      {"xusers.dat", false},
      {"Ink1.dat", true},
      {"Ink/.dat", false},
      {"Program.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(list.Allows(c.path), c.want);
  }
  EXPECT_FALSE(BackupAllowList().Allows("users.dat"));
}

// Every damaged or hostile blob gives its error, through memory and through a file alike.
TEST_F(BackupTest, RefusesBadBlobs) {
  struct Case {
    const char* what;
    std::string blob;
    const char* want;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, RawBlob b, const char* want) {
    cases.push_back({what, b.Encode(), want});
  };
  auto with = [](auto change) {
    RawBlob b = ValidBlob();
    change(b);
    return b;
  };
  cases.push_back({"shorter than the header", ValidBlob().Encode().substr(0, 135),
                   "<Invalid backup file header>"});
  add("negative entry count", with([](RawBlob& b) { b.count = 0xFFFF; }),
      "<Invalid backup file header>");
  // Sizes no real backup has are refused before anything is allocated, with the text of the
  // step that would fail on them.
  add("negative total", with([](RawBlob& b) { b.total = 0x80000000; }),
      "<Backup file decompression error>");
  add("total above the limit", with([](RawBlob& b) { b.total = 300 * 1024 * 1024; }),
      "<Backup file decompression error>");
  add("bomb: total beyond what the stream can hold", with([](RawBlob& b) {
        b.entries[1].size = 100'000;
        b.total = 100'004;
      }),
      "<Backup file decompression error>");
  add("stream far longer than its data",
      with([](RawBlob& b) { b.stream += std::string(1000, 'x'); }),
      "<Backup file decompression error>");
  add("huge entry count", with([](RawBlob& b) { b.count = 30000; }), "<Invalid backup file list>");
  add("path leaves the folder", with([](RawBlob& b) { b.entries[1].path = "../a.par"; }),
      "<Invalid backup file list>");
  add("path deep outside", with([](RawBlob& b) { b.entries[1].path = "Media/../../a"; }),
      "<Invalid backup file list>");
  add("rooted path", with([](RawBlob& b) { b.entries[1].path = "/etc/passwd"; }),
      "<Invalid backup file list>");
  add("backslash root", with([](RawBlob& b) { b.entries[1].path = "\\a.par"; }),
      "<Invalid backup file list>");
  add("drive letter", with([](RawBlob& b) { b.entries[1].path = "C:/a.par"; }),
      "<Invalid backup file list>");
  add("empty path", with([](RawBlob& b) { b.entries[1].path = ""; }), "<Invalid backup file list>");
  add("unterminated path", with([](RawBlob& b) { b.entries[1].path = std::string(36, 'p'); }),
      "<Invalid backup file list>");
  add("negative size", with([](RawBlob& b) {
        b.entries[1].size = -3;
        b.entries[2].size = 10;
      }),
      "<Invalid backup file list>");
  add("sizes above the total", with([](RawBlob& b) { b.total = 6; }), "<Invalid backup file list>");
  add("marker with data", with([](RawBlob& b) {
        b.entries[0].size = 1;
        b.entries[1].size = 2;
      }),
      "<Invalid backup file list>");
  add("one byte more than declared",
      with([](RawBlob& b) { b.compressed = static_cast<std::int64_t>(b.stream.size()) - 1; }),
      "<Invalid backup file data>");
  cases.push_back({"one byte missing",
                   ValidBlob().Encode().substr(0, ValidBlob().Encode().size() - 1),
                   "<Invalid backup file data>"});
  add("stream cut short", with([](RawBlob& b) { b.stream.resize(b.stream.size() - 5); }),
      "<Backup file decompression error>");
  add("stream holds more than the total", with([](RawBlob& b) {
        b.entries[1].size = b.entries[2].size = 300;
        b.stream = Deflate(std::string(601, 'q'));
      }),
      "<Backup file decompression error>");
  add("stream holds less than the total", with([](RawBlob& b) { b.stream = Deflate("abcmmm"); }),
      "<Backup file decompression error>");
  add("garbage stream", with([](RawBlob& b) { b.stream = "notzlib!!"; }),
      "<Backup file decompression error>");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(DecodeBackup(Bytes(c.blob), error), nullptr);
    EXPECT_EQ(error, c.want);
    dir_.Write("case.qelbk", c.blob);
    EXPECT_EQ(ReadBackupFile("case.qelbk", error), nullptr);
    EXPECT_EQ(error, c.want);
  }
  std::string error;
  const std::string valid = ValidBlob().Encode();
  EXPECT_NE(DecodeBackup(Bytes(valid), error), nullptr) << error;
}

// The older parameter file: a 3884-byte header of fixed lists and one stream.
struct OldFile {
  int version = 0;
  std::vector<std::pair<std::string, std::string>> params;  // path, name
  std::vector<std::string> presets;
  std::vector<std::string> contents;  // parameter files first, then presets
  std::string stream;                 // empty: deflate of the contents

  std::string Encode() const {
    std::string all;
    for (const auto& c : contents) all += c;
    std::string out;
    Le16(out, version);
    Le16(out, 0);
    Text(out, "old machine", 32);
    Le32(out, 777);
    Le32(out, static_cast<std::int64_t>(all.size()));
    std::size_t n = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      if (i < params.size()) {
        Text(out, params[i].first, 24);
        Text(out, params[i].second, 36);
        Le32(out, static_cast<std::int64_t>(contents[n++].size()));
      } else {
        out.append(64, '\0');
      }
    }
    for (std::size_t i = 0; i < 64; ++i) {
      if (i < presets.size()) {
        Text(out, presets[i], 24);
        Le32(out, static_cast<std::int64_t>(contents[n++].size()));
      } else {
        out.append(28, '\0');
      }
    }
    return out + (stream.empty() ? Deflate(all) : stream);
  }
};

TEST_F(BackupTest, ConvertsTheOlderParameterFile) {
  OldFile old;
  old.params = {{"Machine.par", "Machine"}, {"Heads.par", "Heads"}};
  old.presets = {"Cotton"};
  old.contents = {"machine", "heads!", "cotton preset"};
  const std::string file = old.Encode();
  ASSERT_EQ(file.substr(0, 3884).size(), 3884u);
  dir_.Write("old.par", file);

  std::string error;
  const auto backup = ReadBackupFile("old.par", error);
  ASSERT_NE(backup, nullptr) << error;
  EXPECT_EQ(backup->header.version, 100);
  EXPECT_STREQ(backup->header.description, "old machine");
  EXPECT_EQ(backup->header.time, 777u);
  EXPECT_EQ(backup->header.compressed_size, file.size() - 3884);
  const struct {
    const char* path;
    const char* text;
    std::uint32_t time;
    int size;
  } want[] = {{"[TITLE]", "Parameters", 0, 0},     {"Machine.par", "Machine", 777, 7},
              {"Heads.par", "Heads", 777, 6},      {"[COLUMN]", "", 0, 0},
              {"[TITLE]", "Media Settings", 0, 0}, {"Media/Cotton", "Cotton", 777, 13}};
  ASSERT_EQ(backup->entries.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(backup->entries[i].path, want[i].path);
    EXPECT_STREQ(backup->entries[i].text, want[i].text);
    EXPECT_EQ(backup->entries[i].time, want[i].time);
    EXPECT_EQ(backup->entries[i].size, want[i].size);
  }
  EXPECT_EQ(std::string(backup->data.begin(), backup->data.end()), "machineheads!cotton preset");
  const auto decoded = DecodeBackup(Bytes(file), error);
  ASSERT_NE(decoded, nullptr) << error;
  EXPECT_EQ(decoded->entries.size(), 6u);
}

TEST_F(BackupTest, RefusesBadOlderParameterFiles) {
  auto with = [](auto change) {
    OldFile f;
    f.params = {{"Machine.par", "Machine"}};
    f.presets = {"Cotton"};
    f.contents = {"machine", "cotton"};
    change(f);
    return f.Encode();
  };
  auto with_total = [](std::string file, std::uint32_t total) {
    platform::StoreLe32(file.data() + 40, total);
    return file;
  };
  const struct {
    const char* what;
    std::string file;
    const char* want;
  } cases[] = {
      {"version word 5", with([](OldFile& f) { f.version = 5; }), "Invalid parameter file!"},
      {"header only", with([](OldFile&) {}).substr(0, 3884), "Invalid parameter file length!"},
      {"path leaves the folder", with([](OldFile& f) { f.params[0].first = "..\\Machine.par"; }),
       "Invalid parameter file!"},
      {"preset name leaves Media", with([](OldFile& f) { f.presets[0] = "../../x"; }),
       "Invalid parameter file!"},
      {"unterminated path", with([](OldFile& f) { f.params[0].first = std::string(24, 'p'); }),
       "Invalid parameter file!"},
      {"broken stream", with([](OldFile& f) { f.stream = "broken"; }),
       "Parameter file decompression error!"},
      {"total beyond what the stream can hold", with_total(with([](OldFile&) {}), 50'000'000),
       "Parameter file decompression error!"},
      {"negative total", with_total(with([](OldFile&) {}), 0x80000000u),
       "Parameter file decompression error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("old.par", c.file);
    std::string error;
    EXPECT_EQ(ReadBackupFile("old.par", error), nullptr);
    EXPECT_EQ(error, c.want);
  }
}

}  // namespace

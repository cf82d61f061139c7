// Printer backups: the table, the name, the refusal while printing, and restores read back by
// the framework, crafted ones included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/media_store.h"
#include "app/plx_app.h"
#include "frameworklib/backup.h"
#include "platform/files.h"
#include "print/print_path.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempWorkDir;

// Copies the paths into strings, so that std::count below compares text with a literal and not two
// char pointers.
std::vector<std::string> Paths(const std::vector<BackupEntry>& table) {
  std::vector<std::string> out;
  for (const BackupEntry& e : table) out.emplace_back(e.path);
  return out;
}

// A subfolder and a dot file lie beside the three presets; the exact row count proves that neither
// gets a row.
TEST(PlxBackupTest, TableHoldsTheFixedRowsAndEveryMediaPreset) {
  TempWorkDir dir;
  for (const char* name : {"Cotton", "Silk", "Wool"}) dir.Write(std::string("Media/") + name, "x");
  platform::CreateDirectories("Media/Folder");
  dir.Write("Media/.hidden", "x");

  // True asks for the accounts too. The 28 rows are 24 ahead of the presets (0 to 23), the three
  // presets (24 to 26) and a closing row with an empty path.
  const auto table = PlxApp::BackupTable(true);
  ASSERT_EQ(table.size(), 28u);
  EXPECT_STREQ(table[0].path, "[TITLE]");
  EXPECT_STREQ(table[0].text, "Parameters and settings");
  EXPECT_STREQ(table[10].path, "Passwords.par");
  EXPECT_STREQ(table[10].text, "");
  EXPECT_STREQ(table[11].path, "users.dat");
  EXPECT_STREQ(table[22].path, "[COLUMN]");
  EXPECT_STREQ(table[23].text, "Media settings");
  // Sorted first, so the table may list the presets in whatever order the folder yields them.
  std::vector<std::string> media = {table[24].path, table[25].path, table[26].path};
  std::sort(media.begin(), media.end());
  EXPECT_EQ(media, (std::vector<std::string>{"Media/Cotton", "Media/Silk", "Media/Wool"}));
  // Six is the length of "Media/", so the text shown for a preset is its bare name, as in
  // "Cotton".
  EXPECT_EQ(std::string(table[24].text), std::string(table[24].path).substr(6));
  EXPECT_STREQ(table[27].path, "");

  // Callers without an administrator login get the accounts left out.
  const auto without = Paths(PlxApp::BackupTable(false));
  // 28 less the rows of Passwords.par and users.dat; any other row going missing would break the
  // count.
  EXPECT_EQ(without.size(), 26u);
  EXPECT_EQ(std::count(without.begin(), without.end(), "users.dat"), 0);
  EXPECT_EQ(std::count(without.begin(), without.end(), "Passwords.par"), 0);
}

// The model stands alone when the printer has no name; otherwise a hyphen joins the two and the
// result ends at 39 characters.
TEST(PlxBackupTest, NameIsTheModelAndThePrinter) {
  const struct {
    const char* printer;
    const char* name;
  } cases[] = {
      {"", "VZ3"},
      {"Hall 2", "VZ3-Hall 2"},
      {"A very long printer name of sixty characters..............",
       "VZ3-A very long printer name of sixty ch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    PlxApp app;
    std::strcpy(app.ModelName, "VZ3");
    std::snprintf(app.config.settings.printer_name, sizeof app.config.settings.printer_name, "%s",
                  c.printer);
    std::string name, extensions;
    EXPECT_EQ(app.GetBackupName(name, extensions), 0);
    // The last row's literal has 40 characters, 4 of "VZ3-" and 36 of the printer's name, so the
    // cut drops its final "h". The shorter names pass through substr unchanged.
    EXPECT_EQ(name, std::string(c.name).substr(0, 39));
    EXPECT_EQ(extensions, ".vzbk,.vzx");
  }
}

constexpr const char* kFiles[] = {"Motion.par",    "users.dat",    "events2.dat",    "info.dat",
                                  "counters2.dat", "inkusage.dat", "printjobs5.dat", "events.log",
                                  "envlog.dat",    "heads.dat",    "Media/Default"};

// Content that differs per file and is hard on text handling: zero bytes after the name, then 300
// bytes in steps of 7. As 7 and 256 share no factor, the first 256 steps reach every byte value.
// For "info.dat" that makes 8 + 3 + 300 = 311 bytes, the steps starting at 8.
std::string Contents(const char* name) {
  std::string bytes = std::string(name) + std::string(3, '\0');
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7 + std::strlen(name));
  return bytes;
}

TEST(PlxBackupTest, RestoreWritesBackWhatWasSaved) {
  TempWorkDir dir;
  PlxApp app;
  std::snprintf(app.config.settings.printer_name, sizeof app.config.settings.printer_name, "P1");
  for (const char* f : kFiles) dir.Write(f, Contents(f));
  std::vector<std::uint8_t> blob = app.MakeBackup();
  ASSERT_FALSE(blob.empty());
  ASSERT_TRUE(WriteBackupFile("saved.vzbk", blob, true));
  // Overwritten after the backup, so that the old contents can only come back through the restore.
  for (const char* f : kFiles) dir.Write(f, "changed");

  // A chosen part is refused while a job runs; everything (no selection) is not.
  JobState = kJobPrinting;
  std::string error;
  // A selection with all 64 entries set is still a selection: the pointer being non-null is what
  // brings the refusal, not how much is chosen.
  const std::vector<std::uint8_t> all(64, 1);
  EXPECT_FALSE(app.RestoreBackup("saved.vzbk", all.data(), error));
  EXPECT_EQ(error, "Printer is not idle!");
  // The refusal has to come before the first write, or a running job would find its files half
  // replaced.
  EXPECT_EQ(dir.Read("info.dat"), "changed");
  EXPECT_TRUE(app.RestoreBackup("saved.vzbk", nullptr, error)) << error;
  // JobState is global and would otherwise stay at printing for the tests that follow.
  JobState = kJobIdle;
  for (const char* f : kFiles) EXPECT_EQ(dir.Read(f), Contents(f)) << f;

  // A fresh string, since `error` may still hold the refusal from above and would pass the check
  // for a message by itself.
  std::string missing_error;
  EXPECT_FALSE(app.RestoreBackup("missing.vzbk", nullptr, missing_error));
  EXPECT_FALSE(missing_error.empty());

  // A dropped text file whose name holds the extension is no backup: refused, nothing written.
  dir.Write("setup.vzbk.txt", "Motion.par=1\r\nnot a backup\r\n");
  // The successful restore brought the contents back, so they are changed again to make a stray
  // write visible.
  for (const char* f : kFiles) dir.Write(f, "changed");
  std::string text_error;
  EXPECT_FALSE(app.RestoreBackup("setup.vzbk.txt", nullptr, text_error));
  EXPECT_FALSE(text_error.empty());
  for (const char* f : kFiles) EXPECT_EQ(dir.Read(f), "changed") << f;
}

TEST(PlxBackupTest, BackupWithoutAccountsLeavesThemOut) {
  TempWorkDir dir;
  PlxApp app;
  for (const char* f : kFiles) dir.Write(f, Contents(f));
  // Not among kFiles, so it is written here; without it the full backup would lack the second
  // account file that the counts expect.
  dir.Write("Passwords.par", "secret");
  std::string error;
  const auto full = DecodeBackup(app.MakeBackup(), error);
  const auto reduced = DecodeBackup(app.MakeBackupWithoutAccounts(), error);
  // Both results are dereferenced below, so an undecodable backup has to end the test here.
  ASSERT_TRUE(full && reduced) << error;
  const auto names = [](const DecodedBackup& b) {
    std::vector<std::string> out;
    for (const BackupEntry& e : b.entries) out.emplace_back(e.path);
    return out;
  };
  const auto full_names = names(*full);
  const auto reduced_names = names(*reduced);
  EXPECT_EQ(std::count(full_names.begin(), full_names.end(), "users.dat"), 1);
  EXPECT_EQ(std::count(full_names.begin(), full_names.end(), "Passwords.par"), 1);
  EXPECT_EQ(std::count(reduced_names.begin(), reduced_names.end(), "users.dat"), 0);
  EXPECT_EQ(std::count(reduced_names.begin(), reduced_names.end(), "Passwords.par"), 0);
  // Exactly two entries fewer: leaving out the accounts must not cost any other file.
  EXPECT_EQ(reduced_names.size() + 2, full_names.size());
}

// A crafted backup restores only the table's files and presets directly inside "Media".
TEST(PlxBackupTest, RestoreWritesOnlyTheTablesFiles) {
  // Each TempWorkDir becomes the working folder, so once `target` exists the backup in `source` is
  // reached only by its full path.
  TempWorkDir source;
  // Two account names differing in case, a foreign folder, a path one level too deep, and two
  // entries that may be restored.
  const char* crafted[] = {"admins.dat",  "ADMINS.DAT",  "Other/x.dat",
                           "Media/sub/x", "Media/Linen", "Settings.par"};
  std::vector<BackupEntry> list;
  for (const char* f : crafted) {
    source.Write(f, std::string("crafted ") + f);
    BackupEntry e;
    std::snprintf(e.path, sizeof e.path, "%s", f);
    list.push_back(e);
  }
  // Built from a list made by hand, past the application's own table, so that the filtering has to
  // happen in the restore.
  std::vector<std::uint8_t> blob = BuildBackup("crafted", list);
  ASSERT_FALSE(blob.empty());
  ASSERT_TRUE(WriteBackupFile((source.path() + "/crafted.vzbk").c_str(), blob, true));

  TempWorkDir target;
  PlxApp app;
  std::string error;
  // Entries that are not allowed are skipped without failing the restore: two of the six are
  // written and the result is still true.
  EXPECT_TRUE(app.RestoreBackup((source.path() + "/crafted.vzbk").c_str(), nullptr, error));
  EXPECT_EQ(target.Read("Media/Linen"), "crafted Media/Linen");
  EXPECT_EQ(target.Read("Settings.par"), "crafted Settings.par");
  for (const char* never : {"admins.dat", "ADMINS.DAT", "Other/x.dat", "Media/sub/x"})
    EXPECT_FALSE(platform::FileExists(never)) << never;
}

// In the simulator the restored data files take effect at once.
TEST(PlxBackupTest, SimulatorReloadsAfterARestore) {
  TempWorkDir dir;
  PlxApp app;
  MachineInfo info;
  const char serial[] = "2019-02/15";
  // sizeof counts the closing zero, so 11 bytes are copied for the 10 characters.
  std::memcpy(info.serial.data(), serial, sizeof serial);
  info.installation_date = 1'600'000'000;
  const auto bytes = info.Encode();
  dir.Write("info.dat", std::string(bytes.begin(), bytes.end()));
  std::vector<std::uint8_t> blob = app.MakeBackup();
  ASSERT_TRUE(WriteBackupFile("sim.vzbk", blob, true));
  // Removed so that the restore has to create it; `app` was built before the file existed and has
  // not loaded it.
  platform::RemoveFile("info.dat");

  // The machine pass must come first. It expects 0, the date still unloaded in memory; after the
  // simulator pass the same object would already hold 1'600'000'000.
  for (const bool simulator : {false, true}) {
    SCOPED_TRACE(simulator ? "simulator" : "machine");
    SimulatorMode = simulator;
    std::string error;
    EXPECT_TRUE(app.RestoreBackup("sim.vzbk", nullptr, error));
    EXPECT_EQ(app.MachineData().Info().installation_date, simulator ? 1'600'000'000 : 0);
  }
  // Global as well, so it is put back for later tests.
  SimulatorMode = false;
}

}  // namespace

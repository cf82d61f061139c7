/*
 * Builds update packages, hands them to the shell's installer and checks the result code, the
 * status texts and the files left behind. The result is 1 when installed, 2 when refused or
 * failed, and 0 when the work is put off to the next boot. Paths on C: land under drives/c in the
 * temporary working folder. The entry table is checked as a whole before the first write, so a
 * refused package leaves no trace, while an entry that fails during the install keeps the ones
 * before it. With the write filter on, a marker file and a reboot carry the install over to the
 * next start of the shell.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "frameworklib/update_package.h"
#include "pkg_builder/pkg_builder.h"
#include "shell/shell_app.h"
#include "shell_fixture.h"

namespace {

using pkg_builder::FileEntry;
using pkg_builder::PlainEntry;
using pkg_builder::StreamEntry;

class InstallerTest : public ShellFixture {
 protected:
  FakeFbwf fbwf_;
  void SetUp() override {
    platform::CreateDirectories("drives/c/Updates");
    // Keeps the shell from starting a target, so the installer is the one thing at work.
    StartShell("-no_start");
  }
  // Puts the bytes where the shell looks for its package. The texts are cleared first, so
  // StatusTexts shows this install alone.
  int Install(const std::string& bytes) {
    dir_.Write("drives/c/Updates/fw_update.pkg", bytes);
    statuses_.clear();
    return app_->InstallUpdatePackage(shell::kUpdatePackagePath);
  }
};

TEST_F(InstallerTest, InstallsEntriesWithProgressAndSkipsNothingItShouldNot) {
  dir_.Write("drives/c/Plexa/old.txt", "old");
  // Kind 5 makes a folder and kind 16 deletes a file. Deleting a file that does not exist, as with
  // never.txt, is no error.
  pkg_builder::Package p;
  p.entries = {PlainEntry(5, "C:\\Plexa"), FileEntry("C:\\Plexa\\new.txt", "fresh"),
               PlainEntry(16, "C:\\Plexa\\old.txt"), PlainEntry(16, "C:\\Plexa\\never.txt")};
  EXPECT_EQ(Install(pkg_builder::Build(p)), 1);
  // The percentage counts the entries finished before the current one: with four entries 0, 25, 50
  // and 75, and the closing text takes the place of 100.
  EXPECT_EQ(StatusTexts(), (std::vector<std::string>{
                               "Started updating firmware...", "Updating firmware... (0%)",
                               "Updating firmware... (25%)", "Updating firmware... (50%)",
                               "Updating firmware... (75%)", "Firmware updated"}));
  EXPECT_EQ(dir_.Read("drives/c/Plexa/new.txt"), "fresh");
  EXPECT_FALSE(platform::FileExists("C:/Plexa/old.txt"));
  EXPECT_TRUE(platform::FileExists(shell::kUpdatePackagePath));

  // A package without entries is valid and must get by without a percentage, as there is no total
  // to divide by.
  pkg_builder::Package empty;
  EXPECT_EQ(Install(pkg_builder::Build(empty)), 1);
  EXPECT_EQ(StatusTexts().back(), "Firmware updated");
}

TEST_F(InstallerTest, RefusesBrokenPackagesWithThePartsTexts) {
  pkg_builder::Package good;
  good.entries = {FileEntry("C:\\a.txt", "a")};
  std::string bad_magic = pkg_builder::Build(good);
  // The trailer is the last 128 bytes and opens with the magic, whose eighth byte must be NUL.
  bad_magic[bad_magic.size() - 128 + 7] = 'X';
  pkg_builder::Package negative = good;
  negative.count = -1;
  pkg_builder::Package table_outside = good;
  // Lies far beyond the file and so near the top of the signed 32-bit range that adding 16 to it
  // would overflow; a bounds check on such a sum would let it through.
  table_outside.table_offset = 0x7FFFFFF0;
  const struct {
    const char* what;
    // No value stands for no package file at all.
    std::optional<std::string> bytes;
    const char* text;
  } cases[] = {
      {"missing", std::nullopt, "Cannot open specified file..."},
      {"shorter than the trailer", std::string(100, 'x'), "File seeking failed"},
      {"magic without its NUL", bad_magic, "Invalid update package..."},
      {"negative count", pkg_builder::Build(negative), "Internal error..."},
      {"table outside", pkg_builder::Build(table_outside), "Error reading package file..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RemoveFile(shell::kUpdatePackagePath);
    statuses_.clear();
    if (c.bytes) dir_.Write("drives/c/Updates/fw_update.pkg", *c.bytes);
    // Called directly, because Install would write a file even for the missing case.
    EXPECT_EQ(app_->InstallUpdatePackage(shell::kUpdatePackagePath), 2);
    EXPECT_EQ(window().status_text(), c.text);
    EXPECT_TRUE(window().status_is_error());
  }
}

// One hostile entry anywhere refuses the whole package before the first write.
TEST_F(InstallerTest, WholeTableIsCheckedBeforeAnyWrite) {
  const std::string outside = dir_.path() + "/../escaped.txt";
  // The cases attack paths, kinds, data ranges and the shell's own files. The names of those files
  // are compared after the path is resolved and without regard to case, so .\Target.CMD is
  // target.cmd.
  const struct {
    const char* what;
    pkg_builder::Entry entry;
  } cases[] = {
      {"climbs out of C:", FileEntry("C:\\..\\..\\..\\escaped.txt", "x")},
      {"rooted host path", FileEntry(outside, "x")},
      {"relative climb", FileEntry("..\\escaped.txt", "x")},
      {"delete outside", PlainEntry(16, "C:/../../../escaped.txt")},
      {"folder outside", PlainEntry(5, "/tmp/escaped_dir")},
      {"unknown kind", PlainEntry(9, "C:\\x")},
      {"unterminated path", FileEntry("C:\\" + std::string(600, 'p'), "x")},
      {"empty path", FileEntry("", "x")},
      {"data outside the file", StreamEntry("C:\\b.txt", "zz", 0x7FFFFF00u, 2u)},
      {"data into the trailer", StreamEntry("C:\\b.txt", "zz", 0u, 0x10000u)},
      // The shell's own files decide which program it starts, and how.
      {"the target's command line", FileEntry("target.cmd", "/bin/sh -c evil")},
      {"the same, another case", FileEntry(".\\Target.CMD", "/bin/sh -c evil")},
      {"the autostart switch", FileEntry("autostart", "ON")},
      {"a target's folder", FileEntry("Targets\\01 Printer\\cmdline.txt", "evil")},
      {"a new target", PlainEntry(5, "targets/evil")},
      {"the target removed", PlainEntry(16, "target.cmd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pkg_builder::Package p;
    // The bad entry comes last, behind two good ones. If entries were checked one at a time during
    // the install, the folder and first.txt would already exist when it is found.
    p.entries = {PlainEntry(5, "C:\\first"), FileEntry("C:\\first.txt", "1"), c.entry};
    EXPECT_EQ(Install(pkg_builder::Build(p)), 2);
    EXPECT_EQ(window().status_text(), "Invalid update package...");
    EXPECT_FALSE(platform::FileExists("C:/first.txt"));
    EXPECT_FALSE(platform::DirectoryExists("C:/first"));
    EXPECT_FALSE(platform::FileExists(dir_.path() + "/../escaped.txt"));
  }
  // The window shows one text for every refusal; the log tells the reasons apart.
  EXPECT_NE(dir_.Read("error.log").find("outside the install roots"), std::string::npos);
  EXPECT_NE(dir_.Read("error.log").find("a file the installer keeps"), std::string::npos);
}

// Where a path leads counts, not its text: a link inside a root may lead out of every root.
TEST_F(InstallerTest, NoEntryLeavesTheRootsThroughALinkOrNamesARoot) {
  // The destructor also runs when an ASSERT leaves the test early, so the narrowed roots cannot
  // reach the next test.
  struct OnlyDriveC {
    OnlyDriveC() { setenv("PLX_INSTALL_ROOTS", "C:", 1); }  // the working folder is outside
    ~OnlyDriveC() { unsetenv("PLX_INSTALL_ROOTS"); }
  } only_c;
  platform::CreateDirectories("outside/a/b");
  dir_.Write("outside/victim.txt", "kept");
  platform::CreateDirectories("drives/c/Plexa");
  // A relative link is resolved from its own folder: ../../outside seen from drives/c is the
  // folder outside in the working folder.
  ASSERT_EQ(symlink("../../outside", "drives/c/out"), 0);
  // By its text C:/deep/../escaped.txt is C:/escaped.txt, but following the link first leads to
  // outside/a/escaped.txt. The check has to resolve links before it takes the climb.
  ASSERT_EQ(symlink("../../outside/a/b", "drives/c/deep"), 0);
  // A write through this link would create outside/missing, so a target that does not exist yet
  // must be refused as well.
  ASSERT_EQ(symlink("../../outside/missing", "drives/c/dangling"), 0);
  ASSERT_EQ(symlink("Plexa", "drives/c/Firmware"), 0);  // stays inside
  const struct {
    const char* what;
    pkg_builder::Entry entry;
  } cases[] = {
      {"file through a link", FileEntry("C:\\out\\escaped.txt", "x")},
      {"climb after a link", FileEntry("C:/deep/../escaped.txt", "x")},
      {"folder through a link", PlainEntry(5, "C:/out/newdir")},
      {"delete through a link", PlainEntry(16, "C:/out/victim.txt")},
      {"link to a missing folder", FileEntry("C:/dangling", "x")},
      {"file at the root", FileEntry("C:", "x")},
      {"delete the root", PlainEntry(16, "C:\\")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pkg_builder::Package p;
    p.entries = {FileEntry("C:\\first.txt", "1"), c.entry};
    EXPECT_EQ(Install(pkg_builder::Build(p)), 2);
    EXPECT_EQ(window().status_text(), "Invalid update package...");
    EXPECT_FALSE(platform::FileExists("C:/first.txt"));
    EXPECT_FALSE(platform::FileExists("outside/escaped.txt"));
    EXPECT_FALSE(platform::FileExists("outside/a/escaped.txt"));
    EXPECT_FALSE(platform::FileExists("outside/missing"));
    EXPECT_FALSE(platform::DirectoryExists("outside/newdir"));
    EXPECT_EQ(dir_.Read("outside/victim.txt"), "kept");
    // For an entry naming the root itself, a temporary file named after it would lie beside
    // drives/c and thus outside the root.
    EXPECT_FALSE(platform::FileExists("drives/c.tmp~"));
  }
  // A link that stays inside works, and a root may be "created" (it exists).
  pkg_builder::Package inside;
  inside.entries = {PlainEntry(5, "C:\\"), FileEntry("C:\\Firmware\\in.txt", "in")};
  EXPECT_EQ(Install(pkg_builder::Build(inside)), 1);
  EXPECT_EQ(dir_.Read("drives/c/Plexa/in.txt"), "in");
}

// The program's folder C:/Firmware on the machine is the working folder here, through a link the
// run script makes: packages install into it that way.
TEST_F(InstallerTest, TheFirmwareLinkOfTheRunScriptLeadsIntoTheWorkingFolder) {
  // From drives/c the link climbs two levels to the working folder. That folder is an allowed root
  // here, since this test does not narrow the roots.
  ASSERT_EQ(symlink("../..", "drives/c/Firmware"), 0);
  pkg_builder::Package p;
  p.entries = {PlainEntry(5, "C:\\Firmware"), PlainEntry(5, "C:\\Firmware\\Inks"),
               FileEntry("C:\\Firmware\\Inks\\wave.txt", "w")};
  EXPECT_EQ(Install(pkg_builder::Build(p)), 1);
  EXPECT_EQ(dir_.Read("Inks/wave.txt"), "w");
}

TEST_F(InstallerTest, AFailedEntryLeavesTheOldFileAndTheEntriesBefore) {
  dir_.Write("drives/c/keep.txt", "old content");
  // Half of a valid stream decompresses for a while and then breaks off, so the failure comes
  // after output has begun. The old file must therefore not be overwritten in place.
  const std::string stream = pkg_builder::Deflate(std::string(300000, 'n'));
  pkg_builder::Package p;
  p.entries = {FileEntry("C:\\before.txt", "b"),
               StreamEntry("C:\\keep.txt", stream.substr(0, stream.size() / 2))};
  EXPECT_EQ(Install(pkg_builder::Build(p)), 2);
  EXPECT_EQ(window().status_text(), "'C:\\keep.txt' decompression failed");
  EXPECT_EQ(dir_.Read("drives/c/keep.txt"), "old content");
  // Entries done before the failure are not rolled back.
  EXPECT_EQ(dir_.Read("drives/c/before.txt"), "b");
}

TEST_F(InstallerTest, FilterOnMovesTheInstallToTheNextBoot) {
  // The current state is on in both cases; next is the state set for the coming boot. If that is
  // off already, disabling again is needless, but the reboot is still required.
  const struct {
    const char* what;
    int next;
    int disable_calls;
  } cases[] = {{"on / on", 1, 1}, {"on / off", 0, 0}};
  pkg_builder::Package p;
  p.entries = {FileEntry("C:\\a.txt", "a")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The running shell is closed before the filter's state changes, so the new one starts with
    // the state of this case.
    app_->ExitInstance();
    app_.reset();
    fbwf_.control().Reset();
    fbwf_.control().current = 1;
    fbwf_.control().next = static_cast<std::uint32_t>(c.next);
    platform::RecordingSystem().ClearRequests();
    // Must go before the shell starts, which would otherwise take the last case's marker for an
    // install to carry out now.
    platform::RemoveFile("UpdateInProgress");
    StartShell("-no_start");
    EXPECT_EQ(Install(pkg_builder::Build(p)), 0);
    EXPECT_EQ(window().status_text(), "Restarting to disable the filter...");
    EXPECT_EQ(fbwf_.control().disable_calls, c.disable_calls);
    EXPECT_EQ(dir_.Read("UpdateInProgress"), "ON");
    // With the filter on, written files are lost at the reboot unless committed, and the marker
    // has to survive it.
    EXPECT_EQ(fbwf_.Commits().size(), 2u);
    EXPECT_EQ(Requests(), std::vector<std::string>{"reboot"});
    EXPECT_FALSE(platform::FileExists("C:/a.txt"));
  }
}

TEST_F(InstallerTest, WithoutAFilterStateNothingInstalls) {
  // The query itself fails. An unknown state has to count as a refusal, because files installed
  // under an active filter would vanish at the next boot.
  fbwf_.control().state_result = 0xC0000001u;
  pkg_builder::Package p;
  p.entries = {FileEntry("C:\\a.txt", "a")};
  EXPECT_EQ(Install(pkg_builder::Build(p)), 2);
  EXPECT_EQ(window().status_text(), "Failed to retrieve filter state");
  EXPECT_FALSE(platform::FileExists("C:/a.txt"));
}

// The boot after the first: the marker's install runs with the filter off, the marker goes,
// the filter comes back for the next boot and the PC reboots.
TEST_F(InstallerTest, MarkerAtStartInstallsAndTurnsTheFilterBackOn) {
  pkg_builder::Package p;
  p.entries = {FileEntry("C:\\a.txt", "a")};
  dir_.Write("drives/c/Updates/fw_update.pkg", pkg_builder::Build(p));
  dir_.Write("UpdateInProgress", "ON");
  // The package and the marker are in place before the new shell starts, as after a real reboot.
  // It starts without -no_start, and no call to the installer follows: the marker alone sets it
  // off.
  app_->ExitInstance();
  app_.reset();
  StartShell();
  EXPECT_EQ(dir_.Read("drives/c/a.txt"), "a");
  EXPECT_FALSE(platform::FileExists("UpdateInProgress"));
  EXPECT_EQ(fbwf_.control().enable_calls, 1);
  EXPECT_EQ(Requests(), std::vector<std::string>{"reboot"});
  // With the reboot already requested, the shell must not go on to its timed work.
  EXPECT_FALSE(window().timers_running());
}

}  // namespace

/*
 * Exercises address parsing and formatting, path and file listing helpers, version lookup in
 * files, adapter settings and process start. The file tests work in a TempWorkDir with relative
 * names, so the files they write and the paths they pass meet in the same folder. Tests of
 * machine-wide requests share one recording object, which the fixture resets before each test.
 * Adapter lookup and process start do use the real machine.
 */
#include "frameworklib/sysutils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frameworklib/utils.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempWorkDir;

TEST(IpAddressTest, ParseIPv4LikeScanf) {
  const struct { const char* text; std::uint32_t want; } cases[] = {
      {"10.1.2.3", 0x0A010203},
      {"192.168.1.300", 0},
      {"7", 0x07000000},
      {"2.2.2", 0x02020200},
      {"1.2.3.4abc", 0x01020304},
      {" 1. 2", 0x01020000},
      {"+1.2", 0x01020000},
      {"1..2", 0x01000000},
      {"-1.2.3.4", 0},
      {"-0.5", 0x00050000},
      {"99999999999.1", 0},
      {"abc", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(ParseIPv4(c.text), c.want);
  }
}

TEST(IpAddressTest, FormatPackAndSplit) {
  // The flag drops trailing zero octets only, and the first octet stays: 0xC0A80100 becomes
  // "192.168.1" and 0 becomes "0", while 0x00000001 keeps its zeros because a nonzero octet
  // follows them.
  const struct { std::uint32_t address; bool drop; const char* want; } cases[] = {
      {0xC0A80100, true, "192.168.1"}, {0xC0A80100, false, "192.168.1.0"},
      {0x0A000000, true, "10"},        {0, true, "0"},
      {0, false, "0.0.0.0"},           {0x00000001, true, "0.0.0.1"},
      {0xFFFFFFFF, true, "255.255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatIpAddress(c.address, c.drop), c.want);
  }
  EXPECT_EQ(PackIPv4(10, 1, 2, 3), 0x0A010203u);
  std::uint8_t a = 0, b = 0, c = 0, d = 0;
  SplitU32(0xC0A8010A, &a, &b, &c, &d);
  EXPECT_EQ(PackIPv4(a, b, c, d), 0xC0A8010Au);
  EXPECT_EQ(a, 192);
  SplitU32(0x01020304, nullptr, &b, nullptr, nullptr);
  EXPECT_EQ(b, 2);
}

TEST(FormatStringTest, SizedExactly) {
  EXPECT_EQ(FormatString("%d-%s", 5, "x"), "5-x");
  EXPECT_EQ(FormatString("%s", std::string(5000, 'y').c_str()), std::string(5000, 'y'));
  EXPECT_EQ(FormatString("%s", ""), "");
  EXPECT_EQ(FormatString(nullptr), "");
}

TEST(PathTest, LastPathSeparatorPrefersBackslash) {
  // A backslash wins even when a slash comes later: the first path gives index 1, not 3. -1 stands
  // for a null result, meaning the path has no separator.
  const struct { const char* path; int want; } cases[] = {
      {"a\\b/c", 1}, {"a/b/c", 3}, {"C:\\x\\y", 4}, {"abc", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const char* sep = LastPathSeparator(c.path);
    EXPECT_EQ(sep ? static_cast<int>(sep - c.path) : -1, c.want);
  }
  EXPECT_EQ(LastPathSeparator(static_cast<const char*>(nullptr)), nullptr);
}

TEST(PathTest, EnsureDirectoryCreatesOneLevel) {
  TempWorkDir dir;
  dir.Write("file.txt", "x");
  EXPECT_TRUE(EnsureDirectory("file.txt")) << "an existing path";
  EXPECT_TRUE(EnsureDirectory("Logs"));
  EXPECT_TRUE(platform::DirectoryExists("Logs"));
  // Works only because the previous call made Logs: one call creates just the last level, which is
  // why the next path fails while its parent is missing.
  EXPECT_TRUE(EnsureDirectory("Logs\\Old"));
  EXPECT_FALSE(EnsureDirectory("a\\b")) << "two missing levels";
  EXPECT_FALSE(EnsureDirectory(nullptr));
}

class ListFilesTest : public testing::Test {
 protected:
  // Sets the times after the write, since writing would stamp the file with the current time.
  // utimensat gets the relative name, so it must resolve from the folder dir_ writes to.
  void File(const std::string& name, std::size_t size, std::time_t mtime) {
    dir_.Write(name, std::string(size, 'x'));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  }
  static std::vector<std::string> Names(const FileListEntry* list, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.emplace_back(list[i].name);
    return names;
  }
  TempWorkDir dir_;
};

TEST_F(ListFilesTest, PatternsInOrderSkippingFoldersAndDotNames) {
  File("a/2.txt", 20, 2000);
  File("a/1.txt", 10, 3000);
  File("a/.hidden.txt", 1, 1000);
  File("a/x.log", 1, 1000);
  File("a/sub.txt/inner.txt", 1, 1000);
  File("b/3.txt", 30, 1000);
  int count = -1;
  // The second pattern names a folder that does not exist and adds nothing; the third finds 3.txt
  // despite the backslash and the other letter case. The folder sub.txt fits the first pattern but
  // is left out.
  auto list = ListFiles("a/*.txt|none/*.txt|b\\*.TXT", &count, nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 3);
  auto names = Names(list.get(), count);
  EXPECT_EQ(names[2], "3.txt") << "folder a first";
  // Without a compare function the order inside one folder is not fixed, so these two are sorted
  // before they are checked.
  std::sort(names.begin(), names.begin() + 2);
  EXPECT_EQ(names[0], "1.txt");
  EXPECT_EQ(names[1], "2.txt");
  for (int i = 0; i < count; ++i) {
    if (std::string(list[i].name) != "1.txt") continue;
    EXPECT_EQ(list[i].size, 10);
    EXPECT_EQ(list[i].last_write_time, 3000u);
  }

  // Sizes grow with the names, 10, 20 and 30 bytes, while the times fall, 3000, 2000 and 1000.
  // Ascending time therefore starts with 3.txt, and ascending size with 1.txt.
  const struct { FileListCompare compare; std::vector<std::string> want; } sorts[] = {
      {CompareFilesByName, {"1.txt", "2.txt", "3.txt"}},
      {CompareFilesByNameDesc, {"3.txt", "2.txt", "1.txt"}},
      {CompareFilesByTime, {"3.txt", "2.txt", "1.txt"}},
      {CompareFilesByTimeDesc, {"1.txt", "2.txt", "3.txt"}},
      {CompareFilesBySize, {"1.txt", "2.txt", "3.txt"}},
      {CompareFilesBySizeDesc, {"3.txt", "2.txt", "1.txt"}},
  };
  for (const auto& s : sorts) {
    SCOPED_TRACE(s.want[0]);
    list = ListFiles("a/*.txt|b/*.txt", &count, s.compare);
    EXPECT_EQ(Names(list.get(), count), s.want);
  }
}

TEST_F(ListFilesTest, NothingMatched) {
  int count = -1;
  EXPECT_EQ(ListFiles("none/*.txt|*.none", &count, CompareFilesByName), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ListFiles(nullptr, &count, nullptr), nullptr);
  EXPECT_EQ(ListFiles("", nullptr, nullptr), nullptr);
}

TEST(FileCompareTest, OrdersValuesThatDifferByMoreThan31Bits) {
  // Guards against comparing by a narrowed difference: 1 - 3221225472 cut to 32 bits is
  // +1073741825, and 0x10 - 0xF0000000 is 0x10000010 in 32 bits, so both would rank the big entry
  // as the smaller one.
  FileListEntry small{}, big{};
  small.size = 1;
  big.size = 3LL << 30;  // a 3 GiB file
  small.last_write_time = 0x10;
  big.last_write_time = 0xF0000000;  // after 2097
  EXPECT_LT(CompareFilesBySize(small, big), 0);
  EXPECT_GT(CompareFilesBySizeDesc(small, big), 0);
  EXPECT_LT(CompareFilesByTime(small, big), 0);
  EXPECT_GT(CompareFilesByTimeDesc(small, big), 0);
  EXPECT_EQ(CompareFilesByTime(big, big), 0);
}

TEST(ListFilesRecursiveTest, EveryFileBelowTheFolder) {
  TempWorkDir dir;
  dir.Write("d/a.txt", "1");
  dir.Write("d/.hidden", "1");
  dir.Write("d/s/b.txt", "1");
  dir.Write("d/s/t/c.txt", "1");
  dir.Write("d/empty/.keep", "");
  auto files = ListFilesRecursive(L"d");
  std::sort(files.begin(), files.end());
  // Unlike with ListFiles, names that start with a dot are included. Paths keep the start folder
  // and use backslashes, and a folder shows up only through its files. Sorting first makes the
  // check independent of the order of the walk.
  const std::vector<std::wstring> want = {L"d\\.hidden", L"d\\a.txt", L"d\\empty\\.keep",
                                          L"d\\s\\b.txt", L"d\\s\\t\\c.txt"};
  EXPECT_EQ(files, want);
  EXPECT_TRUE(ListFilesRecursive(L"missing").empty());
}

TEST(ListFilesRecursiveTest, FolderLoopEndsAtThePathLimit) {
  TempWorkDir dir;
  dir.Write("d/a.txt", "1");
  // The link leads from d back to its parent, so the walk could go round without end. Each round
  // adds the 7 characters of \loop\d, and the path limit stops it.
  ASSERT_EQ(symlink("..", "d/loop"), 0);
  const auto files = ListFilesRecursive(L"d");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) EXPECT_LT(f.size(), 260u);
}

TEST(FindVersionInFileTest, VersionAfterTheKey) {
  TempWorkDir dir;
  // The text after the key ends at a line feed, a slash, a NUL or the end of the file and is read
  // as a dotted version whose missing parts are 0. The NUL row passes the length 22 because the
  // plain literal would be cut at the NUL.
  const struct { const char* what; std::string bytes; std::uint32_t want; } cases[] = {
      {"quoted", "xx InstallerVersion \"1.2.3.4\"\r\n", 0x01020304},
      {"any letter case", "installerversion \"5.6\"", 0x05060000},
      {"first match wins", "InstallerVersion \"1.0\" InstallerVersion \"2.0\"", 0x01000000},
      {"ends at LF", "InstallerVersion \"3\n.4", 0x03000000},
      {"ends at slash", "InstallerVersion \"3/.4", 0x03000000},
      {"ends at NUL", std::string("InstallerVersion \"3\0.4", 22), 0x03000000},
      {"ends at the end of the file", "InstallerVersion \"2.2.2", 0x02020200},
      {"key absent", "Version 1.2.3.4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("Zav-Shell.exe", c.bytes);
    EXPECT_EQ(FindVersionInFile("Zav-Shell.exe", "InstallerVersion \""), c.want);
  }
  EXPECT_EQ(FindVersionInFile("missing.exe", "InstallerVersion \""), 0u);
  EXPECT_EQ(FindVersionInFile(nullptr, "x"), 0u);
}

// The file is read in chunks: a key or a value that straddles a chunk's end is still whole, and
// a value without an end stops at the bound instead of growing with the file.
TEST(FindVersionInFileTest, KeyAndValueAcrossChunks) {
  TempWorkDir dir;
  const std::string key = "InstallerVersion ";
  // The key is 17 characters long. With 65536 - 5 in front it is split after 5 characters, with
  // 65536 - 17 the value starts exactly at offset 65536, and with 65536 - 18 the value itself is
  // split after its first digit.
  for (std::size_t before : {std::size_t{0}, std::size_t{65536 - 5}, std::size_t{65536 - 17},
                             std::size_t{65536 - 18}, std::size_t{65536 * 3 + 2}}) {
    SCOPED_TRACE(before);
    dir.Write("prog", std::string(before, 'x') + key + "7.68.3\r\nrest");
    EXPECT_EQ(FindTextAfterKey("prog", key.c_str()), std::optional<std::string>("7.68.3"));
  }
  dir.Write("prog", key + std::string(200000, '7'));
  EXPECT_EQ(FindTextAfterKey("prog", key.c_str(), 100), std::optional<std::string>(std::string(100, '7')));
  dir.Write("prog", std::string(200000, 'y'));
  EXPECT_EQ(FindTextAfterKey("prog", key.c_str()), std::nullopt);
}

TEST(GetFileVersionTextTest, FixedVersionInformation) {
  TempWorkDir dir;
  // VS_FIXEDFILEINFO: signature, structure version, then the version's halves little-endian.
  const unsigned char info[] = {0xBD, 0x04, 0xEF, 0xFE, 0, 0, 1, 0, 2, 0, 1, 0, 4, 0, 3, 0};
  // Eight filler bytes put the block away from the start of the file, so it has to be searched
  // for. The explicit length 16 is needed because info contains zero bytes.
  dir.Write("prog.exe", std::string(8, 'M') + std::string(reinterpret_cast<const char*>(info), 16));
  dir.Write("plain.exe", "no version here");
  char out[kVersionTextSize] = "junk";
  EXPECT_TRUE(GetFileVersionText("prog.exe", out));
  EXPECT_STREQ(out, "1.2.3.4");
  // Refilled before each failing call, because a failure must empty the output and not leave an
  // older version in it.
  std::strcpy(out, "junk");
  EXPECT_FALSE(GetFileVersionText("plain.exe", out));
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  EXPECT_FALSE(GetFileVersionText("missing.exe", out));
  EXPECT_STREQ(out, "");
}

TEST(FindAdapterByNameTest, ExactNameOrPrefix) {
  const auto adapters = platform::ListNetworkAdapters();
  ASSERT_FALSE(adapters.empty());
  const auto& first = adapters.front();
  const std::uint8_t* hw = first.hardware_address;
  // The expected number is built from bytes 2 to 5 of the hardware address, in that order, and not
  // from the adapter's IP address.
  const std::uint32_t want = PackIPv4(hw[2], hw[3], hw[4], hw[5]);

  char name[kAdapterNameSize] = "";
  EXPECT_EQ(FindAdapterByName(first.name.c_str(), name), want);
  EXPECT_EQ(name, first.name);
  std::strcpy(name, "");
  // Text after the star is ignored, so one letter decides, and the front adapter is the first in
  // the list to fit it.
  const std::string prefix = first.name.substr(0, 1) + "*ignored";
  EXPECT_EQ(FindAdapterByName(prefix.c_str(), name), want);
  EXPECT_EQ(std::string(name).substr(0, 1), first.name.substr(0, 1));

  std::strcpy(name, "untouched");
  EXPECT_EQ(FindAdapterByName("NoSuchAdapterHere", name), 0u);
  EXPECT_STREQ(name, "untouched");
  const std::string initial = first.name.substr(0, 1);
  EXPECT_EQ(FindAdapterByName(initial.c_str(), name), first.name.size() == 1 ? want : 0u)
      << "without '*' the whole name must be equal";
  EXPECT_EQ(FindAdapterByName(nullptr, nullptr), 0u);
}

// Records requests without acting on the machine, whatever the environment says.
class SystemRequestsTest : public testing::Test {
 protected:
  // The recorder outlives a single test, so results and requests left by an earlier one must be
  // reset here. The destructor sets the result back to true for the same reason, as some tests
  // leave it at false.
  SystemRequestsTest() {
    system_.SetActing(false);
    system_.SetSimulatedResult(true);
    system_.ClearRequests();
  }
  ~SystemRequestsTest() override { system_.SetSimulatedResult(true); }
  std::vector<platform::SystemRequest> Requests() { return system_.Requests(); }
  platform::RecordingSystemControl& system_ = platform::RecordingSystem();
};

TEST_F(SystemRequestsTest, SetAdapterAddressRunsTheToolWithArguments) {
  using Args = std::vector<std::string>;
  // For "dhcp" the mask and gateway are dropped, whatever they hold. With a static address, a
  // gateway of "none" is passed on as it is, and an empty one leaves the argument out.
  const struct {
    const char* address;
    const char* mask;
    const char* gateway;
    Args want;
  } cases[] = {
      {"dhcp", "x\" & reboot", nullptr,
       {"netsh", "interface", "ip", "set", "address", "Ethernet", "dhcp"}},
      {"192.168.1.10", "255.255.255.0", "192.168.1.1",
       {"netsh", "interface", "ip", "set", "address", "Ethernet", "static", "192.168.1.10",
        "255.255.255.0", "192.168.1.1"}},
      {"4.1.1.1", "255.255.255.0", "none",
       {"netsh", "interface", "ip", "set", "address", "Ethernet", "static", "4.1.1.1",
        "255.255.255.0", "none"}},
      {"10.0.0.2", "255.0.0.0", "",
       {"netsh", "interface", "ip", "set", "address", "Ethernet", "static", "10.0.0.2",
        "255.0.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    system_.ClearRequests();
    EXPECT_TRUE(SetAdapterAddress("Ethernet", c.address, c.mask, c.gateway));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].what, "network_tool");
    EXPECT_EQ(requests[0].args, c.want);
  }
}

TEST_F(SystemRequestsTest, SetAdapterAddressRefusesAnythingButPlainAddresses) {
  // Stricter than ParseIPv4: an address needs exactly four numbers up to 255 with no leading zero,
  // sign, space or trailing text, and the keyword dhcp must be in small letters. A static address
  // also needs a full mask and a gateway that is an address, "none" or empty, but not null. The
  // last two rows lack an adapter name, which is refused even for dhcp.
  const struct {
    const char* name;
    const char* address;
    const char* mask;
    const char* gateway;
  } cases[] = {
      {"Ethernet", "1.2.3", "255.0.0.0", ""},
      {"Ethernet", "1.2.3.4.5", "255.0.0.0", ""},
      {"Ethernet", "1.2.3.256", "255.0.0.0", ""},
      {"Ethernet", "1.2.3.4 ", "255.0.0.0", ""},
      {"Ethernet", "1.2.3.4\" & shutdown -r", "255.0.0.0", ""},
      {"Ethernet", "010.1.1.1", "255.0.0.0", ""},
      {"Ethernet", "1.2.3.-4", "255.0.0.0", ""},
      {"Ethernet", "DHCP", "255.0.0.0", ""},
      {"Ethernet", "", "255.0.0.0", ""},
      {"Ethernet", "1.2.3.4", "255.0.0", ""},
      {"Ethernet", "1.2.3.4", nullptr, ""},
      {"Ethernet", "1.2.3.4", "255.0.0.0", "gateway"},
      {"Ethernet", "1.2.3.4", "255.0.0.0", "1.2.3.4;x"},
      {"Ethernet", "1.2.3.4", "255.0.0.0", nullptr},
      {"", "dhcp", nullptr, nullptr},
      {nullptr, "dhcp", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address ? c.address : "(null)") + " / " +
                 (c.gateway ? c.gateway : "(null)"));
    EXPECT_FALSE(SetAdapterAddress(c.name, c.address, c.mask, c.gateway));
  }
  // The fixed words "netsh interface ip set address " already take 31 characters, so with this
  // name the line reaches 271 before any address is added.
  const std::string long_name(240, 'n');
  EXPECT_FALSE(SetAdapterAddress(long_name.c_str(), "1.2.3.4", "255.0.0.0", "1.2.3.1"))
      << "a command line beyond 255 characters";
  EXPECT_TRUE(Requests().empty()) << "the tool never ran";
}

TEST_F(SystemRequestsTest, SetAdapterAddressReportsToolFailure) {
  system_.SetSimulatedResult(false);  // the tool cannot be started
  EXPECT_FALSE(SetAdapterAddress("Ethernet", "dhcp", nullptr, nullptr));

  struct FailingTool final : platform::SystemControl {
    bool ExitSystem(int) override { return false; }
    bool SetSystemTime(std::int64_t) override { return false; }
    std::optional<int> RunNetworkTool(const std::vector<std::string>&) override { return 1; }
    bool FlushVolume(char) override { return false; }
    void DisableScreenSaver() override {}
  } failing;
  platform::SetSystem(&failing);
  EXPECT_FALSE(SetAdapterAddress("Ethernet", "1.2.3.4", "255.0.0.0", "none"))
      << "the tool ran and reported an error";
  // The failing tool is a local object, so it must be detached before the test returns. An ASSERT
  // in place of the EXPECT above could return early and skip this.
  platform::SetSystem(nullptr);
}

TEST_F(SystemRequestsTest, RebootAndPowerOff) {
  EXPECT_TRUE(RebootSystem());
  EXPECT_TRUE(PowerOffSystem());
  EXPECT_FALSE(ExitWindowsPrivileged(0));
  EXPECT_FALSE(ExitWindowsPrivileged(6));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u) << "an unknown request is never passed on";
  EXPECT_EQ(requests[0].what, "reboot");
  EXPECT_EQ(requests[1].what, "poweroff");
  system_.SetSimulatedResult(false);
  EXPECT_FALSE(RebootSystem());
}

TEST_F(SystemRequestsTest, FlushVolumeReportsFailure) {
  TempWorkDir dir;
  ASSERT_TRUE(platform::CreateDirectories("C:\\data"));
  EXPECT_TRUE(FlushVolume("C:\\data\\media.dat"));
  EXPECT_FALSE(FlushVolume("Q:\\nothing")) << "no such volume";
  EXPECT_FALSE(FlushVolume("\\data"));
  EXPECT_FALSE(FlushVolume(""));
  EXPECT_FALSE(FlushVolume(nullptr));
  system_.SetSimulatedResult(false);
  EXPECT_FALSE(FlushVolume("C:"));
  const auto requests = Requests();
  // These are the calls whose path starts with a drive letter: C, Q and C again. A request that
  // fails is recorded as well, while a path without a letter never gets that far.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].what, "flush_volume");
  EXPECT_EQ(requests[0].args, std::vector<std::string>{"C"});
}

TEST(RunProcessTest, StartsWaitsAndReportsWhatCannotStart) {
  TempWorkDir dir;
  EXPECT_EQ(RunProcess("no-such-program-plx --x", true), kRunProcessNotStarted);
  EXPECT_EQ(RunProcess("no-such-program-plx --x", false), kRunProcessNotStarted);
  EXPECT_EQ(RunProcess("", true), kRunProcessNotStarted);
  EXPECT_EQ(RunProcess(nullptr, false), kRunProcessNotStarted);
  // The quoted part must reach sh as one argument: split at the space, it would not end with
  // status 3.
  EXPECT_EQ(RunProcess("sh -c \"exit 3\"", true), 3);
  EXPECT_EQ(RunProcess("true", false), 0);

  // A program named by its Windows path.
  const std::string tool = platform::NativePath("C:\\Tools\\tool.sh");
  ASSERT_TRUE(platform::CreateDirectories("C:\\Tools"));
  // The script returns its first argument as its status, so the 7 shows that both the path and the
  // argument arrived. The file must exist and be made executable before the run.
  ASSERT_TRUE(platform::WriteFileAtomic(tool, "#!/bin/sh\nexit \"$1\"\n"));
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  EXPECT_EQ(RunProcess("C:\\Tools\\tool.sh 7", true), 7);
}

}  // namespace

// The firmware update of the older units: the S-record check on files, the flashing tool run in
// a stand-in's place (its arguments, progress per byte, exit codes, signals, a tool that never
// ends, the waits on the fake clock), the units' attempt rules and the choice of the file.

#include "machine/units/firmware_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

// A whole small S-record file: header S0, two S1 data records and the S9 end. Each S1 has count
// 1F, 31 bytes: two of address, 28 of data, one checksum. The second therefore starts at 001C,
// right after the first's 28 bytes.
constexpr const char* kGood =
    "S00F000068656C6C6F202020202000003C\r\n"
    "S11F00007C0802A6900100049421FFF07C6C1B787C8C23783C6000003863000026\r\n"
    "S11F001C4BFFFFE5398000007D83637880010014382100107C0803A64E800020E9\r\n"
    "S9030000FC\r\n";

// Guards the texts because RunFlashTool may report from another thread, as in the test of tools
// that never end.
std::mutex progress_mutex;
std::vector<std::string> progress;
void RecordProgress(const char* text) {
  std::lock_guard lock(progress_mutex);
  progress.emplace_back(text);
}
// Hands over the texts and leaves the list empty, so each call returns just what was reported
// since the last one.
std::vector<std::string> TakeProgress() {
  std::lock_guard lock(progress_mutex);
  return std::exchange(progress, {});
}

class FirmwareUpdateTest : public ::testing::Test {
 protected:
  FirmwareUpdateTest() {
    platform::SetClock(&clock_);
    SetFlashToolPath(FAKE_FLASH_TOOL_PROGRAM);
    SetFlashProgressSink(RecordProgress);
    // UnitFirmwareToFlash offers a unit's file once per run of the program; without this reset,
    // one test's choice would hide the file from the next.
    ResetFlashedFirmware();
    // The tool is a separate process, so it learns its two file paths from the environment it
    // inherits. setenv copies the string, so the temporary path may go at once.
    setenv("FAKE_FLASH_RECORD", (dir_.path() + "/runs.txt").c_str(), 1);
    setenv("FAKE_FLASH_SCRIPT", (dir_.path() + "/script.txt").c_str(), 1);
    TakeProgress();
  }
  // Runs before dir_ is destroyed, so neither the variables nor the tool path outlive the
  // directory they may point into.
  ~FirmwareUpdateTest() override {
    unsetenv("FAKE_FLASH_RECORD");
    unsetenv("FAKE_FLASH_SCRIPT");
    SetFlashToolPath("");
    SetFlashProgressSink(nullptr);
    ResetFlashedFirmware();
    platform::SetClock(nullptr);
  }
  // Each line describes one run of the tool, such as "bytes=5 signal=15". Successive runs take
  // successive lines, and a single line serves repeated runs too.
  void Script(const std::string& lines) { dir_.Write("script.txt", lines); }
  // Each run's arguments.
  std::vector<std::vector<std::string>> Runs() const {
    // A missing record file gives an empty list, as the first getline fails. Arguments are split
    // at tabs only, so blanks and quotes inside one survive.
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(dir_.path() + "/runs.txt");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::stringstream fields(line);
      for (std::string a; std::getline(fields, a, '\t');) args.push_back(a);
      runs.push_back(args);
    }
    return runs;
  }

  // Files are written through dir_ but opened by bare names such as "f.mhx", so the directory must
  // also be the working directory.
  testing_support::TempWorkDir dir_;
  platform::FakeClock& clock_ = automation_test::TestClock();
};

TEST_F(FirmwareUpdateTest, CheckSRecordFileOnFixtures) {
  const std::string lf_only = [] {
    std::string s = kGood;
    for (std::size_t at; (at = s.find('\r')) != std::string::npos;) s.erase(at, 1);
    return s;
  }();
  // Most refused cases break one rule and keep the rest valid. S1050000AABB95 sums 05+AA+BB to
  // 16A, whose low byte 6A inverts to 95, so 96 is wrong. S10200FD and S9040000AA51 have correct
  // checksums and fail on their length alone. The binary text needs its explicit length of 10, or
  // it would end at the first zero byte; its literal is split so that the E does not join the hex
  // escape.
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"S0, S1 records and S9", kGood, true},
      {"line ends LF only", lf_only, true},
      {"nothing read after the end record", std::string(kGood) + "garbage\x01\x02", true},
      {"end record without line end", "S1050000AABB95\r\nS9030000FC", true},
      {"S7 and S8 end a file too", "S804000000FB\r\n", true},
      {"empty", "", false},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), false},
      {"first byte not S", " S9030000FC\r\n", false},
      {"truncated: no end record", "S00F000068656C6C6F202020202000003C\r\n", false},
      {"truncated record", "S11F00007C0802A6900100049421FFF07C6C1B\r\nS9030000FC\r\n", false},
      {"bad digit", "S1050000AAGB95\r\nS9030000FC\r\n", false},
      {"lower-case is a digit", "S1050000aabb95\r\nS9030000FC\r\n", true},
      {"bad checksum", "S1050000AABB96\r\nS9030000FC\r\n", false},
      {"bad type", "SA030000FC\r\nS9030000FC\r\n", false},
      {"S1 too short for its address", "S10200FD\r\nS9030000FC\r\n", false},
      {"S9 with data", "S9040000AA51\r\n", false},
      {"blank line", "S1050000AABB95\r\n\r\nS9030000FC\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("f.mhx", c.text);
    EXPECT_EQ(CheckSRecordFile(nullptr, "f.mhx"), c.ok);
  }
  // Lines across the reading buffer's ends: every one is checked.
  std::string long_file;
  while (long_file.size() < 200000) long_file += "S1050000AABB95\r\n";
  // Each record is 16 bytes with its line end, so the 200000 bytes hold 12500 whole records and
  // offsets map straight to lines.
  dir_.Write("long.mhx", long_file + "S9030000FC");
  EXPECT_TRUE(CheckSRecordFile(nullptr, "long.mhx"));
  for (std::size_t at : {65530u, 65536u, 131071u}) {
    SCOPED_TRACE(at);
    std::string bad = long_file;
    // For byte 65530 the line starts at 65520 and the digit is at 65533; turning 95 into 96 there
    // spoils that one record.
    bad[at - at % 16 + 13] = '6';  // the checksum's last digit on the line holding byte `at`
    dir_.Write("long.mhx", bad + "S9030000FC\r\n");
    EXPECT_FALSE(CheckSRecordFile(nullptr, "long.mhx"));
  }
  // A line longer than any record, across a buffer's end.
  dir_.Write("long.mhx", long_file.substr(0, 65000) + std::string(3000, 'A') + "\r\nS9030000FC\r\n");
  // The cut at 65000 falls 8 characters into a record, so the A's extend that line from 64992 to
  // 68000, across 65536. A record's two-digit count allows at most 514 characters.
  EXPECT_FALSE(CheckSRecordFile(nullptr, "long.mhx"));
  EXPECT_FALSE(CheckSRecordFile(nullptr, "missing.mhx"));
  EXPECT_FALSE(CheckSRecordFile(nullptr, nullptr));
  // Far beyond any board's firmware: refused, however well-formed the records.
  std::string huge;
  while (huge.size() <= (16u << 20)) huge += "S1050000AABB95\r\n";
  // The same records pass in the 200000-byte file above, so only the size, just over 16 MiB, can
  // cause the refusal.
  dir_.Write("huge.mhx", huge + "S9030000FC\r\n");
  EXPECT_FALSE(CheckSRecordFile(nullptr, "huge.mhx"));
}

TEST_F(FirmwareUpdateTest, RunsTheToolWithItsArgumentsAndCountsItsOutput) {
  Script("bytes=100 exit=0\n");
  // A path with blanks and quotes reaches the tool as one argument.
  const std::string path = dir_.path() + "/up dates/Motion1step2 \"x\"-216.mhx";
  // Read from the fake clock, which the pause itself moves on; the test does not really wait 15
  // seconds.
  const std::int64_t before = platform::MonotonicMs();
  EXPECT_EQ(RunFlashTool(nullptr, "Updating motion unit...", 103, path.c_str(), true), 0);
  EXPECT_GE(platform::MonotonicMs() - before, 15000) << "the pause after the tool";
  EXPECT_EQ(RunFlashTool(nullptr, "Updating inksupply unit...", 104, path.c_str(), false), 0);
  // The last parameter of RunFlashTool decides whether "-reset" comes first. No file exists at
  // this path, so the run does not depend on finding one.
  EXPECT_EQ(Runs(), (std::vector<std::vector<std::string>>{{"-reset", "-node=103", path},
                                                           {"-node=104", path}}));
  const auto texts = TakeProgress();
  // Each run gives 101 texts: one per output byte, 1% to 100%, then the reconnecting text. The
  // second run therefore starts at index 100 + 1 = 101, counting from 1% again.
  ASSERT_EQ(texts.size(), 202u);
  EXPECT_EQ(texts[0], "Updating motion unit... 1%");
  EXPECT_EQ(texts[99], "Updating motion unit... 100%");
  EXPECT_EQ(texts[100], "Update done: reconnecting...");
  EXPECT_EQ(texts[101], "Updating inksupply unit... 1%");
}

TEST_F(FirmwareUpdateTest, ExitCodesSignalsAndToolsThatNeverEnd) {
  // Codes with a known meaning come back unchanged; other codes and death by a signal become
  // kFlashToolUnknownEnd. The flood of 300000 bytes would block the tool on a full pipe if its
  // output were not read while it runs.
  const struct {
    const char* script;
    int want;
  } cases[] = {
      {"exit=1", 1},
      {"exit=14", 14},
      {"exit=15", 15},
      {"exit=18", 18},
      {"exit=19", kFlashToolUnknownEnd},       // no text for it
      {"exit=200", kFlashToolUnknownEnd},
      {"signal=9", kFlashToolUnknownEnd},
      {"bytes=5 signal=15", kFlashToolUnknownEnd},
      {"stdin exit=3", 3},                     // waiting on its input: it finds the end
      {"bytes=300000 exit=2", 2},              // floods its output
      {"closed sleep_ms=300 exit=0", 0},       // the code is the process's, after its output ended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(std::string(c.script) + "\n");
    EXPECT_EQ(RunFlashTool(nullptr, "p", 103, "f.mhx", false), c.want);
  }
  // Never ending, with its output closed or open: stopped after 10 minutes of the clock.
  for (const char* script : {"never closed", "bytes=3 never"}) {
    SCOPED_TRACE(script);
    Script(std::string(script) + "\n");
    // Earlier cases leave their lines in the record, so the new run shows as growth over this
    // count.
    const std::size_t runs = Runs().size();
    std::atomic<int> result{1234};
    // The call blocks until the clock passes the limit, so it needs its own thread while the test
    // moves the clock. The start value 1234 is none of the expected results.
    std::thread run([&] { result = RunFlashTool(nullptr, "p", 103, "f.mhx", false); });
    // The tool must have started before the clock jumps, otherwise the limit could be measured
    // from the later time and never be reached.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return Runs().size() > runs; }));
    clock_.AdvanceMs(kFlashToolLimitMs + 1);
    run.join();
    EXPECT_EQ(result, kFlashToolUnknownEnd);
  }
  SetFlashToolPath(dir_.path() + "/no such tool");
  EXPECT_EQ(RunFlashTool(nullptr, "p", 103, "f.mhx", false), kFlashToolNotStarted);
}

TEST_F(FirmwareUpdateTest, AttemptRulesOfTheUnits) {
  dir_.Write("good.mhx", kGood);
  // Codes 15 to 18 earn another attempt, up to three in all; any other failure ends the update at
  // once. So 15, 18, 0 succeeds on the third run, while 15, 3 stops after two. The result is 1 for
  // success and 6 for failure.
  const struct {
    const char* script;
    int want;
    std::size_t runs;
  } cases[] = {
      {"exit=0\n", 1, 1},
      {"exit=15\nexit=18\nexit=0\n", 1, 3},
      {"exit=16\nexit=17\nexit=15\n", 6, 3},
      {"exit=14\n", 6, 1},
      {"exit=15\nexit=3\n", 6, 2},
      {"exit=19\n", 6, 1},
      {"signal=9\n", 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Emptied for each case, so that the count of runs starts from zero.
    dir_.Write("runs.txt", "");
    Script(c.script);
    EXPECT_EQ(UpdateUnitFirmware(nullptr, "p", 104, "good.mhx"), c.want);
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), c.runs);
    for (std::size_t i = 0; i < runs.size(); ++i)
      EXPECT_EQ(runs[i].front() == "-reset", i == 0) << "reset on the first attempt only";
  }
  // An invalid file never reaches the tool.
  dir_.Write("runs.txt", "");
  dir_.Write("bad.mhx", "S1050000AABB96\r\nS9030000FC\r\n");
  // Result 4 marks a file refused by the check, distinct from the 6 of a failed flash.
  EXPECT_EQ(UpdateUnitFirmware(nullptr, "p", 104, "bad.mhx"), 4);
  EXPECT_TRUE(Runs().empty());
}

TEST_F(FirmwareUpdateTest, ChoosesExactNamesOnceAndInRange) {
  // Zero means "not a firmware file of this unit", which is why version 0 itself is not usable.
  // The name must be the unit, one hyphen, digits up to 32767 and the extension, after either kind
  // of path separator.
  const struct {
    const char* path;
    int want;
  } names[] = {
      {"Updates/Motion1step2-216.mhx", 216},
      {"C:\\Updates\\Motion1step2-1.mhx", 1},
      {"Motion1step2-32767.mhx", 32767},
      {"Motion1step2-32768.mhx", 0},
      {"Motion1step2-99999.mhx", 0},
      {"Motion1step2-0.mhx", 0},
      {"Motion1step2-216-log.mhx", 0},
      {"Motion1step2--216.mhx", 0},
      {"Motion1step2-.mhx", 0},
      {"Motion1step2-216.mhx.bak", 0},
      {"Motion3step2-216.mhx", 0},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.path);
    EXPECT_EQ(FirmwareFileVersion("Motion1step2", n.path), n.want);
  }

  dir_.Write("Updates/Motion1step2-216.mhx", kGood);
  EXPECT_EQ(UnitFirmwareToFlash(nullptr, "Motion1step2", 216), "") << "the board has it";
  // Version 216 is above the board's 215, so the file is offered. This call also uses up the
  // unit's one offer, which makes the same question below come back empty.
  const std::string chosen = UnitFirmwareToFlash(nullptr, "Motion1step2", 215);
  EXPECT_NE(chosen.find("Motion1step2-216.mhx"), std::string::npos) << chosen;
  EXPECT_EQ(UnitFirmwareToFlash(nullptr, "Motion1step2", 215), "")
      << "flashed once per run, whatever the board reports afterwards";
  // A higher version whose name is not exact is refused rather than flashed.
  dir_.Write("Updates/InkSupply-300-log.mhx", kGood);
  EXPECT_EQ(UnitFirmwareToFlash(nullptr, "InkSupply", 215), "");
  // 99999 is beyond the largest accepted version, 32767, so the file does not count although it
  // looks newer than 215.
  dir_.Write("Updates/InkSupply3-99999.mhx", kGood);
  EXPECT_EQ(UnitFirmwareToFlash(nullptr, "InkSupply3", 215), "");
}

}  // namespace

/*
 * Checks the printed-job list and its file printjobs5.dat of 1024-byte records: adding jobs,
 * surviving full disks and cut-off files, repairing bad values, and converting the older forms 4,
 * 3 and 2. A job is added once at its start and then replaced by the same call with false at its
 * end, so the last record in the list and its place in the file must stay in step. Expected files
 * are built byte by byte and compared whole, which also fixes every offset.
 */
#include "app/core/plx_job_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "platform/disk_room.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

// Storing byte by byte needs no alignment, which the odd offsets 795 to 799 rely on. Negative
// numbers are cast to unsigned by the callers and land as two's complement.
void Put(std::string& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// Writes no terminator: the zeros around a short text come from the record having been zeroed, and
// a text that fills its field has none.
void Text(std::string& b, std::size_t at, const std::string& t) { b.replace(at, t.size(), t); }
std::uint32_t F(float f) { return std::bit_cast<std::uint32_t>(f); }

// A current record with every field set, the fire values at their unaligned offsets.
std::string Job(const std::string& name, std::int64_t start, std::int64_t end, float ml0 = 12.5f) {
  // What is not written below stays zero, among it 716 to 727, which only the conversions from
  // older forms fill.
  std::string r(1024, '\0');
  Text(r, 0, name);
  Text(r, 128, "operator");
  r[159] = 1;
  Put(r, 160, 7, 4);
  Put(r, 164, 1800, 4);
  Put(r, 168, 5000, 4);
  Put(r, 172, 4990, 4);
  Put(r, 176, static_cast<std::uint64_t>(start), 8);
  Put(r, 184, static_cast<std::uint64_t>(end), 8);
  Text(r, 192, "Cotton");
  Put(r, 222, 25, 2);
  // Eight rows of 60 bytes from 224 end at 704, where the next fields begin. Only row 0 takes ml0,
  // so a test can spoil a single amount.
  for (int i = 0; i < 8; ++i) {
    const std::size_t row = 224 + i * 60;
    Text(r, row, "[R] Ink " + std::to_string(i));
    Text(r, row + 32, "PN-" + std::to_string(i));
    r[row + 48] = static_cast<char>(i + 1);
    r[row + 49] = 1;
    r[row + 50] = 2;
    r[row + 51] = 3;
    Put(r, row + 52, F(i == 0 ? ml0 : 1.0f), 4);
    Put(r, row + 56, F(0.5f), 4);
  }
  r[704] = 1;
  r[705] = 8;
  r[706] = 2;
  r[707] = 4;
  Put(r, 708, 3, 2);
  Put(r, 710, 2, 2);
  Put(r, 712, 600, 4);
  Put(r, 728, 17, 4);
  Put(r, 732, 2, 4);
  Text(r, 736, "2019-02/15");
  Text(r, 752, "0f8fad5b-d9cb-469f-a165-70867728950e");
  r[792] = 1;
  r[793] = 2;
  r[794] = 3;
  Put(r, 795, 0x1234, 2);
  Put(r, 797, 0x5678, 2);
  Put(r, 799, 0x9ABC, 2);
  return r;
}

// Holds the same bytes as Job(), so what Add writes can be compared with Job() directly.
PrintedJobRecord Record(const std::string& name, std::int64_t start, std::int64_t end) {
  PrintedJobRecord r;
  const std::string b = Job(name, start, end);
  std::memcpy(r.bytes.data(), b.data(), b.size());
  return r;
}

// Bytes the drive still takes; below 0 it never fills.
std::atomic<std::int64_t> disk_room{-1};

// A drive that fills while the test runs: a write that does not fit puts what fits and fails.
class FillingDisk {
 public:
  // The hook stays in place for this object's lifetime. Its lambda captures nothing and reads the
  // shared disk_room, which Room() can change between writes.
  FillingDisk() {
    platform::SetDiskRoomForTest([](std::string_view, std::size_t wanted) -> std::size_t {
      const std::int64_t room = disk_room.load();
      if (room < 0) return wanted;
      const auto fits =
          static_cast<std::size_t>(room) < wanted ? static_cast<std::size_t>(room) : wanted;
      // The room shrinks by what was granted: with 100 bytes left a write of 1024 gets 100, and
      // the next one gets none.
      disk_room.fetch_sub(static_cast<std::int64_t>(fits));
      return fits;
    });
  }
  ~FillingDisk() {
    platform::SetDiskRoomForTest(nullptr);
    disk_room.store(-1);
  }
  // A copy would remove the hook in its destructor while the first object still counted on it.
  FillingDisk(const FillingDisk&) = delete;
  FillingDisk& operator=(const FillingDisk&) = delete;
  void Room(std::int64_t bytes) { disk_room.store(bytes); }
};

// A job whose start record finds the disk full (a part of it written) never has its end written
// over the job before it: the end goes where the start belonged once the disk takes it, and the
// list and the file agree record for record throughout.
TEST(PlxPrintedJobs, AFullDiskNeverOverwritesTheRecordBeforeIt) {
  testing_support::TempWorkDir dir;
  FillingDisk disk;
  dir.Write("printjobs5.dat", Job("one", 10, 20) + Job("two", 30, 40));
  PlxPrintedJobs jobs;
  jobs.Load({});
  EXPECT_EQ(jobs.SavedCount(), 2u);
  disk.Room(100);
  // Of the 1024 bytes 100 reach the disk and the room is then 0, so the next Add fails as well.
  // The list still takes the job, which is why Count and SavedCount part here.
  EXPECT_FALSE(jobs.Add(Record("three", 50, 0), true));
  EXPECT_EQ(jobs.Count(), 3u);
  EXPECT_EQ(jobs.SavedCount(), 2u);
  EXPECT_FALSE(jobs.Add(Record("three", 50, 60), false));
  // Only the two whole records are compared, since part of the failed one may follow them.
  EXPECT_EQ(dir.Read("printjobs5.dat").substr(0, 2048), Job("one", 10, 20) + Job("two", 30, 40));
  disk.Room(-1);
  // SavedCount is still 2, so this goes to offset 2 * 1024 and covers the part left there,
  // although false otherwise means replacing the last record.
  ASSERT_TRUE(jobs.Add(Record("three", 50, 60), false));
  EXPECT_EQ(jobs.SavedCount(), 3u);
  EXPECT_EQ(dir.Read("printjobs5.dat"),
            Job("one", 10, 20) + Job("two", 30, 40) + Job("three", 50, 60));

  // A start that fails is written with the next job's start, each at its own place.
  disk.Room(0);
  EXPECT_FALSE(jobs.Add(Record("four", 70, 0), true));
  disk.Room(-1);
  // Two records are owed to the file now, and this one call writes both in order.
  ASSERT_TRUE(jobs.Add(Record("five", 90, 0), true));
  ASSERT_TRUE(jobs.Add(Record("five", 90, 95), false));
  const std::string want = Job("one", 10, 20) + Job("two", 30, 40) + Job("three", 50, 60) +
                           Job("four", 70, 0) + Job("five", 90, 95);
  EXPECT_EQ(dir.Read("printjobs5.dat"), want);
  PlxPrintedJobs again;
  again.Load({});
  ASSERT_EQ(again.Count(), 5u);
  EXPECT_EQ(again.Get(false)[1].name(), "two");
  EXPECT_EQ(again.Get(false)[4].end_time(), 95);
}

// A record cut short by a power cut is cut off at load, its bytes kept beside the file, so that
// the next job lands on its own place and the job's end rewrites that job only.
TEST(PlxPrintedJobs, ATornLastRecordIsCutOffAtLoadAndKept) {
  testing_support::TempWorkDir dir;
  // The file ends 300 bytes into its third record. Were they left there, the next append would
  // start at 2348 instead of 2048 and every later record would be shifted.
  const std::string torn = Job("torn", 50, 0).substr(0, 300);
  dir.Write("printjobs5.dat", Job("one", 10, 20) + Job("two", 30, 40) + torn);
  PlxPrintedJobs jobs;
  jobs.Load({});
  EXPECT_EQ(jobs.Count(), 2u);
  EXPECT_EQ(dir.Read("printjobs5.dat"), Job("one", 10, 20) + Job("two", 30, 40));
  EXPECT_EQ(dir.Read("printjobs5.dat.partial"), torn);
  ASSERT_TRUE(jobs.Add(Record("three", 60, 0), true));
  ASSERT_TRUE(jobs.Add(Record("three", 60, 70), false));
  EXPECT_EQ(dir.Read("printjobs5.dat"),
            Job("one", 10, 20) + Job("two", 30, 40) + Job("three", 60, 70));
}

TEST(PlxPrintedJobs, EndTimeZeroGetsStatusFiveWithoutRewrite) {
  testing_support::TempWorkDir dir;
  const std::string file = Job("a", 1000, 0) + std::string(100, 'x');
  dir.Write("printjobs5.dat", file);
  PlxPrintedJobs jobs;
  jobs.Load({});
  const auto list = jobs.Get(false);
  ASSERT_EQ(list.size(), 1u);
  // The status is changed in the list alone: byte 704 in the file still holds the 1 that Job() put
  // there.
  EXPECT_EQ(list[0].status(), 5);
  // The record stays as it was; only the partial tail is cut off, kept beside the file.
  EXPECT_EQ(dir.Read("printjobs5.dat"), Job("a", 1000, 0));
  EXPECT_EQ(dir.Read("printjobs5.dat.partial"), std::string(100, 'x'));
}

TEST(PlxPrintedJobs, RepairsDropAndClearThenRewrite) {
  testing_support::TempWorkDir dir;
  // Jobs b and c are dropped for their start times, 0 and 2 to the power of 32. The amounts 200000
  // and -1 are cleared to 0, while exactly 100000 is still accepted.
  dir.Write("printjobs5.dat", Job("a", 1000, 0) + Job("b", 0, 5) +
                                  Job("c", std::int64_t{1} << 32, 5) +
                                  Job("d", 2000, 3000, 200000.0f) + Job("e", 3000, 4000, -1.0f) +
                                  Job("f", 4000, 5000, 100000.0f));
  PlxPrintedJobs jobs;
  jobs.Load({});
  std::string a = Job("a", 1000, 0);
  // Here the status 5 does reach the file, because dropping and clearing make the load write the
  // whole list again.
  a[704] = 5;
  std::string d = Job("d", 2000, 3000, 0.0f);
  std::string e = Job("e", 3000, 4000, 0.0f);
  EXPECT_EQ(dir.Read("printjobs5.dat"), a + d + e + Job("f", 4000, 5000, 100000.0f));
  EXPECT_EQ(jobs.Count(), 4u);
}

// A form-4/3 record carrying the same values as Job().
std::string Form43(const std::string& name) {
  const std::string j = Job(name, 1000, 2000);
  // The first 192 bytes match the current form. The rows are only 44 bytes, with the colour
  // straight after the 32-byte name, and end at 192 + 8 * 44 = 544.
  std::string r(632, '\0');
  r.replace(0, 192, j.substr(0, 192));
  for (int i = 0; i < 8; ++i) {
    const std::size_t row = 192 + i * 44;
    Text(r, row, "[R] Ink " + std::to_string(i));
    r[row + 32] = static_cast<char>(i + 1);
    r[row + 33] = 1;
    r[row + 34] = 2;
    r[row + 35] = 3;
    Put(r, row + 36, F(i == 0 ? 12.5f : 1.0f), 4);
    Put(r, row + 40, F(0.5f), 4);
  }
  r[544] = 1;
  r[545] = 8;
  r[546] = 2;
  r[547] = 4;
  // These two are single bytes here and become the 16-bit values at 708 and 710.
  r[548] = 3;
  r[549] = 2;
  Put(r, 552, 600, 4);
  Put(r, 556, static_cast<std::uint32_t>(-905), 4);
  Put(r, 560, 2, 4);
  Put(r, 564, 70000, 4);
  return r;
}

// What Form43() converts to.
std::string Form43Converted(const std::string& name, bool form4) {
  // Fields the old form does not have stay zero, such as the text at offset 32 of each row and
  // everything from 728 on.
  std::string want(1024, '\0');
  const std::string j = Job(name, 1000, 2000);
  want.replace(0, 192, j.substr(0, 192));
  for (int i = 0; i < 8; ++i) {
    const std::size_t row = 224 + i * 60;
    Text(want, row, "[R] Ink " + std::to_string(i));
    want[row + 48] = static_cast<char>(i + 1);
    want[row + 49] = 1;
    want[row + 50] = 2;
    want[row + 51] = 3;
    Put(want, row + 52, F(i == 0 ? 12.5f : 1.0f), 4);
    Put(want, row + 56, F(0.5f), 4);
  }
  want[704] = 1;
  want[705] = 8;
  want[706] = 2;
  want[707] = 4;
  Put(want, 708, 3, 2);
  // Form 3 records hold these two values as well, but the conversion leaves them zero for that
  // form.
  if (form4) {
    Put(want, 710, 2, 2);
    Put(want, 712, 600, 4);
  }
  Put(want, 716, static_cast<std::uint32_t>(-905), 4);
  Put(want, 720, 2, 4);
  Put(want, 724, 70000, 4);
  return want;
}

TEST(PlxPrintedJobs, FormFourOfOneWholeRecordConverts) {
  testing_support::TempWorkDir dir;
  // The 368 bytes after the record are fewer than the 632 of another one, so they are ignored. The
  // old file must stay exactly as it was.
  const std::string old = Form43("old") + std::string(368, '\x01');  // 1000 bytes
  dir.Write("printjobs4.dat", old);
  PlxPrintedJobs jobs;
  jobs.Load({});
  EXPECT_EQ(dir.Read("printjobs5.dat"), Form43Converted("old", true));
  EXPECT_EQ(dir.Read("printjobs4.dat"), old);
  EXPECT_EQ(jobs.Count(), 1u);
}

TEST(PlxPrintedJobs, FormFourWithoutWholeRecordIsDeletedAndFormThreeTried) {
  testing_support::TempWorkDir dir;
  // With 500 bytes there is not one whole record, so this file is removed and the next older form
  // gets its turn.
  dir.Write("printjobs4.dat", std::string(500, '\x01'));
  dir.Write("printjobs3.dat", Form43("x") + Form43("y"));
  PlxPrintedJobs jobs;
  jobs.Load({});
  EXPECT_FALSE(platform::FileExists("printjobs4.dat"));
  EXPECT_EQ(dir.Read("printjobs5.dat"), Form43Converted("x", false) + Form43Converted("y", false));
}

TEST(PlxPrintedJobs, FormTwoConvertsWithInkNamesCompleted) {
  testing_support::TempWorkDir dir;
  std::string r(512, '\0');
  // All 82 bytes are used and the user name follows at once, so the conversion has to stop at the
  // field's length and not look for a zero.
  Text(r, 0, std::string(82, 'N'));  // a name filling its field
  Text(r, 82, "user");
  r[105] = 2;
  Put(r, 108, 3, 4);
  Put(r, 112, 1600, 4);
  Put(r, 116, 100, 4);
  Put(r, 120, 90, 4);
  Put(r, 128, 1000, 8);
  Put(r, 136, 2000, 8);
  // Covers the ways a name can end up: renamed, completed from the list given to Load, both, blank
  // turned into Not set, or unknown and left alone. KC Default is first renamed and then completed
  // to the entry ending in 600.
  const char* names[8] = {"KC Default", "[A] Lanaset",   "Unknown", "",
                          "Huntsman D", "Zav Universal", "NK Acid", "x"};
  for (int i = 0; i < 8; ++i) {
    Text(r, 144 + i * 32, names[i]);
    r[144 + i * 32 + 20] = static_cast<char>(i);
    r[144 + i * 32 + 21] = 4;
    Put(r, 144 + i * 32 + 24, F(2.0f), 4);
  }
  r[400] = 5;
  r[401] = 4;
  // These are signed 16-bit values that widen to 32 bits: 0xFC77 is 64631 - 65536 = -905, and
  // 0x8000 becomes -32768.
  Put(r, 402, 0xFC77, 2);  // -905
  Put(r, 404, 2, 2);
  Put(r, 406, 0x8000, 2);
  r[440] = 8;
  r[441] = 1;
  r[442] = 2;
  dir.Write("printjobs2.dat", r + std::string(100, 'z'));
  PlxPrintedJobs jobs;
  jobs.Load({"Not set", "[G] Kyocera Default 600", "[A] Lanaset XL", "[D] Huntsman Terasil XKS"});

  std::string want(1024, '\0');
  Text(want, 0, std::string(82, 'N'));
  Text(want, 128, "user");
  want[159] = 2;
  Put(want, 160, 3, 4);
  Put(want, 164, 1600, 4);
  Put(want, 168, 100, 4);
  Put(want, 172, 90, 4);
  Put(want, 176, 1000, 8);
  Put(want, 184, 2000, 8);
  const char* converted[8] = {
      "[G] Kyocera Default 600",  "[A] Lanaset XL",    "Unknown",           "Not set",
      "[D] Huntsman Terasil XKS", "[U] Zav Universal", "[A] Nippon Kayaku", "x"};
  for (int i = 0; i < 8; ++i) {
    Text(want, 224 + i * 60, converted[i]);
    want[224 + i * 60 + 48] = static_cast<char>(i);
    want[224 + i * 60 + 49] = 4;
    Put(want, 224 + i * 60 + 52, F(2.0f), 4);
  }
  // Bytes 400 and 401 change places on the way: the first goes to 708 as a 16-bit value, the
  // second to 704.
  Put(want, 708, 5, 2);
  want[704] = 4;
  Put(want, 716, static_cast<std::uint32_t>(-905), 4);
  Put(want, 720, 2, 4);
  Put(want, 724, static_cast<std::uint32_t>(-32768), 4);
  want[705] = 8;
  want[706] = 1;
  want[707] = 2;
  EXPECT_EQ(dir.Read("printjobs5.dat"), want);
}

TEST(PlxPrintedJobs, FormTwoWithoutWholeRecordLeavesNothing) {
  testing_support::TempWorkDir dir;
  // One byte short of a 512-byte record. Unlike form 4, the old file is kept, and no new file is
  // made for an empty list.
  dir.Write("printjobs2.dat", std::string(511, '\x01'));
  PlxPrintedJobs jobs;
  jobs.Load({});
  EXPECT_TRUE(platform::FileExists("printjobs2.dat"));
  EXPECT_FALSE(platform::FileExists("printjobs5.dat"));
  EXPECT_EQ(jobs.Count(), 0u);
}

TEST(PlxPrintedJobs, AddAppendsAndReplacesTheLastRecord) {
  testing_support::TempWorkDir dir;
  PlxPrintedJobs jobs;
  jobs.Load({});
  auto record = [](const std::string& name, std::int64_t start) {
    PrintedJobRecord r;
    const std::string b = Job(name, start, 0);
    std::memcpy(r.bytes.data(), b.data(), b.size());
    return r;
  };
  // A replace with no file and an empty list creates the file with that one record.
  ASSERT_TRUE(jobs.Add(record("first", 10), false));
  EXPECT_EQ(dir.Read("printjobs5.dat"), Job("first", 10, 0));
  std::string want = Job("first", 10, 0);
  // Together with the first record this makes 129. Multiples of 3 get a name starting with # and
  // multiples of 5 a start time of 0, the two cases the filter must drop.
  for (int i = 1; i < 129; ++i) {
    const std::string name = i % 3 == 0 ? "#pseudo" : "job" + std::to_string(i);
    ASSERT_TRUE(jobs.Add(record(name, i % 5 == 0 ? 0 : 10 + i), true));
    want += Job(name, i % 5 == 0 ? 0 : 10 + i, 0);
  }
  EXPECT_EQ(jobs.Count(), 129u);
  ASSERT_TRUE(jobs.Add(record("last", 99), false));
  // The last record has index 128, and only its 1024 bytes may change.
  want.replace(128 * 1024, 1024, Job("last", 99, 0));
  EXPECT_EQ(dir.Read("printjobs5.dat"), want);

  const auto filtered = jobs.Get(true);
  std::size_t expected = 0;
  for (const auto& r : jobs.Get(false)) {
    // Of the numbers 1 to 127, 42 are multiples of 3, 25 of 5 and 8 of both, so 59 jobs drop out
    // and 70 of the 129 remain.
    if (r.start_time() != 0 && r.name()[0] != '#') ++expected;
  }
  EXPECT_EQ(filtered.size(), expected);
  EXPECT_LT(filtered.size(), 129u);
  for (const auto& r : filtered) {
    EXPECT_NE(r.name()[0], '#');
    EXPECT_NE(r.start_time(), 0);
  }
}

}  // namespace

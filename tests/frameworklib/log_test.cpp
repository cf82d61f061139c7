/*
 * Exercises the log from the message ring up to the files in the Logs folder. Producers put
 * entries into a ring of 8192 slots, and a writer copies pending entries to a file named by the
 * local time, which is closed and continued in a new one past 1 MiB. Most tests use a log without
 * a writer thread and drive the writing themselves on a fake clock, so times, names and sizes are
 * exact. Others run the real thread with several producers to check order, loss and torn entries.
 * The index files, clean-up, zipping and an unusable folder are covered as well.
 */
#include "frameworklib/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kWall = 1'765'000'000;  // 06/12/25 05:46:40 UTC
constexpr const char* kFirstFile = "2025-12-06 05.46.40.log";
// The fake clock stands still unless a test advances it, so lines logged at the start time carry
// this same stamp.
constexpr const char* kStamp = "06/12/25 05:46:40.000";

// Lines split at CR LF; a last piece without a line end is kept as it is.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For "a\r\nb" the search finds 1, stores "a" and goes on at 3; "b" is then the tail. Text that
  // ends in CR LF yields no empty last piece.
  for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Every test runs in a fresh working folder, in UTC, on a fake clock.
class LogTest : public ::testing::Test {
 protected:
  // File names and stamps use local time, so the zone is fixed to UTC. The old value is kept for
  // TearDown, and tzset makes the C library take over the change.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
    clock_.SetWallSeconds(kWall);
  }
  // A TZ that was not set before is removed again rather than left empty, since the two can mean
  // different zones.
  void TearDown() override {
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // A log without a writer thread: pending entries reach the file when the test calls FlushLog or
  // WriteLogStep.
  static std::unique_ptr<QELlog> ManualLog() {
    return std::make_unique<QELlog>(QELlog::Writer::Manual);
  }
  std::string ReadLog(const std::string& name) const { return dir_.Read("Logs/" + name); }
  std::int64_t NowNs() { return clock_.MonotonicNs(); }

  // Members are destroyed in reverse order, so scoped_ goes before the clock it refers to, and the
  // working folder goes after both.
  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{clock_};
  std::optional<std::string> old_tz_;
};

TEST_F(LogTest, StoresMessagesCutIntoTheRing) {
  auto log = ManualLog();
  const std::string long_text(300, 'x');
  const char* stored = LogPrint(log.get(), 0, "%s", long_text.c_str());
  // An entry holds 118 characters of text; LogPrint returns the text as stored, already cut.
  EXPECT_EQ(std::string(stored), long_text.substr(0, 118));

  const struct {
    const char* what;
    int category;
    int stored;
  } cases[] = {{"a registered category", 5, 5}, {"below range", -1, 0}, {"above range", 64, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogPrint(log.get(), c.category, "m");
    LogEntry entry{};
    // Entries are numbered from 0, so the newest one is Produced() - 1.
    ASSERT_TRUE(log->ReadEntry(log->Produced() - 1, entry));
    EXPECT_EQ(entry.category, c.stored);
    EXPECT_EQ(entry.seconds, kWall);
  }
  LogEntry entry{};
  EXPECT_FALSE(log->ReadEntry(log->Produced(), entry)) << "not produced yet";
  EXPECT_TRUE(log->ReadEntry(0, entry));
  EXPECT_STREQ(entry.text, "Starting log");
  // Entry 0 was stored by the constructor. A full ring of further messages is certain to reuse its
  // slot, and ReadEntry then reports failure instead of handing out the newer text.
  for (int i = 0; i < QELlog::kRingSize; ++i) LogPrint(log.get(), 0, "fill");
  EXPECT_FALSE(log->ReadEntry(0, entry)) << "overwritten 8192 messages later";
}

// The cycle's fixed texts: stored as they stand, like a formatted message of the same text.
TEST_F(LogTest, StoresAFixedTextWithoutFormattingIt) {
  auto log = ManualLog();
  // The percent signs would consume arguments if this text were ever taken as a format string.
  const std::string long_text = "100% of %d %s " + std::string(300, 'y');
  EXPECT_EQ(std::string(LogText(log.get(), 7, long_text.c_str())), long_text.substr(0, 118));
  LogEntry entry{};
  ASSERT_TRUE(log->ReadEntry(log->Produced() - 1, entry));
  EXPECT_EQ(entry.category, 7);
  EXPECT_EQ(entry.seconds, kWall);
  // A null text or a null log gives an empty string, so the result can be used without a check.
  EXPECT_STREQ(LogText(log.get(), 0, nullptr), "");
  EXPECT_STREQ(LogText(nullptr, 0, "no log"), "");
}

TEST_F(LogTest, RegistersCategoriesByTheirFirst15Characters) {
  auto log = ManualLog();
  EXPECT_EQ(std::string(log->CategoryName(0).data()), "QEL");
  EXPECT_EQ(RegisterLogCategory(log.get(), "MainApp"), 1);
  EXPECT_EQ(RegisterLogCategory(log.get(), "Control"), 2);
  EXPECT_EQ(RegisterLogCategory(log.get(), "MainApp"), 1) << "same name, same index";
  EXPECT_EQ(RegisterLogCategory(log.get(), "ABCDEFGHIJKLMNOpqr"), 3);
  EXPECT_EQ(RegisterLogCategory(log.get(), "ABCDEFGHIJKLMNOxyz"), 3) << "compared on 15 characters";
  EXPECT_EQ(std::string(log->CategoryName(3).data()), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(RegisterLogCategory(log.get(), ""), 0) << "an empty name takes no slot";
  EXPECT_EQ(RegisterLogCategory(log.get(), nullptr), 0);

  // The five are MainApp twice, Control, and the two long names. A repeated name counts again,
  // while the empty and null names do not.
  int changes = 0;
  while (log->TakeCategoryChange()) ++changes;
  EXPECT_EQ(changes, 5) << "every call that stored a name counts";

  // Indexes 4 to 63 fill the table, whose index 0 belongs to "QEL". After that a new name falls
  // back to 0, but a name already registered is still found.
  for (int i = 4; i < 64; ++i)
    EXPECT_EQ(RegisterLogCategory(log.get(), ("C" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(RegisterLogCategory(log.get(), "OneTooMany"), 0)
      << "a 64th name gets the framework's own";
  EXPECT_EQ(RegisterLogCategory(log.get(), "C63"), 63);
}

TEST_F(LogTest, WritesLinesInCrLfToAFileNamedByTheLocalTime) {
  auto log = ManualLog();
  const int cat = RegisterLogCategory(log.get(), "Network");
  // Messages logged before a file is open wait in the ring and are written once there is one.
  LogPrint(log.get(), cat, "before the file opens");
  OpenLogFile(log.get(), false);
  ASSERT_EQ(log->FileName(), kFirstFile);
  OpenLogFile(log.get(), false);
  EXPECT_EQ(log->FileName(), kFirstFile) << "a second open does nothing";
  // The stamp comes from the moment of logging: 40.000 s plus 1234 ms gives 41.234. The name of
  // the open file does not change with it.
  clock_.AdvanceMs(1'234);
  LogPrint(log.get(), cat, "value %d", 42);
  FlushLog(log.get());
  EXPECT_EQ(ReadLog(kFirstFile), std::string(kStamp) + " QEL: Starting log\r\n" + kStamp +
                                     " Network: before the file opens\r\n"
                                     "06/12/25 05:46:41.234 Network: value 42\r\n");
  EXPECT_EQ(log->PartNumber(), 1);
}

TEST_F(LogTest, WriterWaitsFor60SecondsOr6144PendingEntries) {
  auto log = ManualLog();
  OpenLogFile(log.get(), false);
  FlushLog(log.get());  // the last write is now
  // WriteLogStep takes the time as an argument, so the steps below are offsets from this moment
  // and the fake clock is not moved.
  const std::int64_t t0 = NowNs();
  constexpr std::int64_t kMs = 1'000'000;
  LogPrint(log.get(), 0, "one");

  const struct {
    const char* what;
    std::int64_t at_ms;
    QELlog::Wake wake;
    bool writes;
  } steps[] = {
      {"time-out 59.5 s after the last write", 59'500, QELlog::Wake::Timeout, false},
      {"time-out 60 s after the last write", 60'000, QELlog::Wake::Timeout, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const std::uint64_t before = log->Written();
    // The step returns true when the writer should go on, whether or not it wrote. Written() tells
    // if it did.
    EXPECT_TRUE(log->WriteLogStep(s.wake, t0 + s.at_ms * kMs));
    EXPECT_EQ(log->Written() > before, s.writes);
  }
  // The 60 s step above wrote at this time. The following steps come 0.5 to 1.5 s later, far from
  // the time limit, so just the pending count or the signal can make them write.
  const std::int64_t t1 = t0 + 60'000 * kMs;
  for (int i = 0; i < QELlog::kPendingForWrite - 1; ++i) LogPrint(log.get(), 0, "m");
  log->WriteLogStep(QELlog::Wake::Timeout, t1 + 500 * kMs);
  EXPECT_EQ(log->Produced() - log->Written(), 6143u) << "6143 pending wait";
  LogPrint(log.get(), 0, "m");
  log->WriteLogStep(QELlog::Wake::Timeout, t1 + 1'000 * kMs);
  EXPECT_EQ(log->Produced(), log->Written()) << "6144 pending are written at once";

  LogPrint(log.get(), 0, "flushed");
  log->WriteLogStep(QELlog::Wake::Signaled, t1 + 1'500 * kMs);
  EXPECT_EQ(log->Produced(), log->Written()) << "a flush writes whatever is pending";
  EXPECT_FALSE(log->WriteLogStep(QELlog::Wake::Failed, t1)) << "a failed wait ends the writer";
}

// Fills the current file to exactly `target` bytes with "QEL" lines of 29 bytes plus text.
void FillTo(QELlog* log, const std::string& path, std::int64_t target) {
  // Pending entries must be in the file before its size is taken, or the sum would come out too
  // large.
  FlushLog(log);
  // A "QEL" line costs 21 bytes of stamp, 6 of " QEL: " and 2 of line end: 29 without its text.
  std::int64_t remaining = target - platform::FileSize(path).value();
  int batch = 0;
  // Up to 147 bytes fit in one last line, because an entry holds 118 characters. Above that, a
  // line takes at most 129 bytes and always leaves 29 for the last one: with 148 remaining it
  // takes 119, and the last line has an empty text.
  while (remaining > 29 + 118) {
    const std::int64_t take = std::min<std::int64_t>(29 + 100, remaining - 29);
    LogPrint(log, 0, "%s", std::string(static_cast<std::size_t>(take - 29), 'f').c_str());
    remaining -= take;
    // Flushing after 4000 lines keeps the pending entries well below the ring's 8192, so none is
    // overwritten and the byte count holds.
    if (++batch % 4000 == 0) FlushLog(log);
  }
  LogPrint(log, 0, "%s", std::string(static_cast<std::size_t>(remaining - 29), 'e').c_str());
  // The file reaches its target size here, so a rotation happens inside this flush and not
  // earlier.
  FlushLog(log);
}

TEST_F(LogTest, RotatesOnlyPastOneMebibyte) {
  const struct {
    const char* what;
    std::int64_t size;
    bool rotates;
  } cases[] = {{"exactly 1 MiB stays", 1'048'576, false},
               {"one byte more rotates", 1'048'577, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for the case, so that the first file name is free again and no index is left
    // from the case before.
    testing_support::TempWorkDir dir;
    auto log = ManualLog();
    // The history index is checked below, so the indexes are set up before the file is opened.
    log->CreateErrorLogThread();
    SetLogVersionText(log.get(), "2.2.2");
    OpenLogFile(log.get(), false);
    FillTo(log.get(), "Logs/" + std::string(kFirstFile), c.size);
    if (!c.rotates) {
      EXPECT_EQ(log->FileName(), kFirstFile);
      EXPECT_EQ(platform::FileSize("Logs/" + std::string(kFirstFile)), c.size);
      continue;
    }
    // Rotation within the same second takes the next free name: the closed file stays whole.
    const std::string next = "2025-12-06 05.46.41.log";
    ASSERT_EQ(log->FileName(), next);
    EXPECT_EQ(log->PartNumber(), 2);
    EXPECT_EQ(dir.Read("Logs/" + next),
              std::string(kStamp) + " QEL: continued from previous log (part 2)\r\n")
        << "the flush that rotated the file has written its header too";
    // The closed file keeps its lines and ends with the marker, which is written without CR LF.
    const std::string closed = dir.Read("Logs/" + std::string(kFirstFile));
    const std::string marker = "---------- Automatic log close ----------";
    ASSERT_GE(closed.size(), marker.size());
    EXPECT_EQ(closed.substr(closed.size() - marker.size()), marker) << "no line end after it";
    LogPrint(log.get(), 0, "after");
    FlushLog(log.get());
    EXPECT_EQ(SplitCrLf(dir.Read("Logs/" + next)),
              (std::vector<std::string>{
                  std::string(kStamp) + " QEL: continued from previous log (part 2)",
                  std::string(kStamp) + " QEL: after"}));
    // The recorded size includes the marker: 1'048'577 + 41 = 1'048'618 bytes. The fields are the
    // file name, its size, the number of error lines, and the starting text with the version.
    EXPECT_EQ(dir.Read("Logs/history.index"), std::string(kFirstFile) + ";" +
                                                  std::to_string(c.size + marker.size()) +
                                                  ";0;Starting log Version 2.2.2\r\n");
  }
}

TEST_F(LogTest, IndexesErrorLinesAndClosedFiles) {
  auto log = ManualLog();
  log->CreateErrorLogThread();
  SetLogVersionText(log.get(), "2.2.2-with-a-long-tail");
  OpenLogFile(log.get(), false);
  const int cat = RegisterLogCategory(log.get(), "Automat");
  LogPrint(log.get(), cat, "SetError: 501 axis X");
  LogPrint(log.get(), cat, "fine");
  // "SetError:" marks an error line wherever it stands in the message, not just at its start.
  LogPrint(log.get(), cat, "again SetError: 502");
  CloseLog(log.get());
  const std::string line3 = std::string(kStamp) + " Automat: SetError: 501 axis X";
  const std::string line5 = std::string(kStamp) + " Automat: again SetError: 502";
  EXPECT_EQ(SplitCrLf(dir_.Read("Logs/errors.index")),
            (std::vector<std::string>{std::string(kFirstFile) + ";3;" + line3,
                                      std::string(kFirstFile) + ";5;" + line5}));
  const std::string file = ReadLog(kFirstFile);
  // The version text is cut to 15 characters, which turns "2.2.2-with-a-long-tail" into
  // "2.2.2-with-a-lo". The 2 before it counts the two error lines.
  EXPECT_EQ(SplitCrLf(dir_.Read("Logs/history.index")),
            (std::vector<std::string>{std::string(kFirstFile) + ";" + std::to_string(file.size()) +
                                      ";2;Starting log Version 2.2.2-with-a-lo"}));
  EXPECT_EQ(file.find("WriteLogThread"), std::string::npos) << "the closing lines stay in the ring";
  // The writer's closing message comes after the file's last line, so it has to be looked up in
  // the ring.
  LogEntry last{};
  ASSERT_TRUE(log->ReadEntry(log->Produced() - 1, last));
  EXPECT_STREQ(last.text, "WriteLogThread terminated.");
  EXPECT_FALSE(log->IsFileOpen());
}

TEST_F(LogTest, RebuildsMissingIndexesFromTheLogFiles) {
  // Writes an old log file and sets its modification time back, so that the three files have a
  // clear order in age as well as in name.
  const auto put = [&](const std::string& name, const std::string& text, int age_s) {
    dir_.Write("Logs/" + name, text);
    fs::last_write_time(fs::path(dir_.path()) / "Logs" / name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  };
  put("2025-01-01 10.00.00.log",
      "a QEL: Starting log\r\nb Main: Version 3.1 built\r\nc Main: SetError: 900\r\n", 300);
  put("2025-01-01 11.00.00.log", "", 200);
  put("2025-01-01 12.00.00.log",
      "a QEL: continued from previous log (part 2)\r\nb Main: Version 9\r\n", 100);
  auto log = ManualLog();
  log->CreateErrorLogThread();
  // The line number counts from 0: the error is on the third line. With this manual log the
  // indexes are complete as soon as CreateErrorLogThread returns.
  EXPECT_EQ(dir_.Read("Logs/errors.index"), "2025-01-01 10.00.00.log;2;c Main: SetError: 900\r\n");
  // The sizes are the bytes of the texts above, such as 21 + 27 + 23 = 71. A version is joined to
  // a file that begins with "Starting log"; the continued part ignores its "Version 9" line. An
  // empty file gets a text of its own.
  EXPECT_EQ(dir_.Read("Logs/history.index"),
            "2025-01-01 10.00.00.log;71;1;Starting log Version 3.1 built\r\n"
            "2025-01-01 11.00.00.log;0;0;Empty log\r\n"
            "2025-01-01 12.00.00.log;64;0;continued from previous log (part 2)\r\n");

  // Present indexes are kept and appended to from now on.
  dir_.Write("Logs/history.index", "kept\r\n");
  auto second = ManualLog();
  second->CreateErrorLogThread();
  OpenLogFile(second.get(), false);
  CloseLog(second.get());
  const std::vector<std::string> history = SplitCrLf(dir_.Read("Logs/history.index"));
  // The old log files are not indexed again, as the index was present. The second line is for the
  // file just opened and closed.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], "kept");
  EXPECT_EQ(history[1].substr(0, history[1].find(';')), kFirstFile);
}

TEST_F(LogTest, CleanLogKeepsTheNewest100MiB) {
  const struct {
    const char* name;
    std::int64_t mib;
    int age_s;
  } files[] = {{"2025-01-03 00.00.00.log", 60, 100},
               {"2025-01-02 00.00.00.log", 30, 200},
               {"2025-01-01 00.00.00.log", 20, 300}};
  fs::create_directory("Logs");
  for (const auto& f : files) {
    const fs::path p = fs::path("Logs") / f.name;
    dir_.Write(p.string(), "");
    fs::resize_file(p, static_cast<std::uintmax_t>(f.mib) << 20);  // sparse
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(f.age_s));
  }
  auto log = ManualLog();
  CleanLog(log.get());
  // Counted from the newest, 60 + 30 = 90 MiB stay within the limit, and the next 20 would make
  // 110.
  EXPECT_TRUE(fs::exists("Logs/2025-01-03 00.00.00.log"));
  EXPECT_TRUE(fs::exists("Logs/2025-01-02 00.00.00.log"));
  EXPECT_FALSE(fs::exists("Logs/2025-01-01 00.00.00.log")) << "the file that crosses 100 MiB goes";
}

TEST_F(LogTest, OverrunWritesTheNewest8192InOrderOnce) {
  auto log = ManualLog();
  OpenLogFile(log.get(), false);
  // The starting line goes to the file first, so the overrun below cannot take it.
  FlushLog(log.get());
  for (int i = 0; i < 10'000; ++i) LogPrint(log.get(), 0, "m%d", i);
  FlushLog(log.get());
  const std::vector<std::string> lines = SplitCrLf(ReadLog(kFirstFile));
  // One line was already written. Of the 10'000 messages 8192 survive, so the first is number
  // 10'000 - 8192 = 1808.
  ASSERT_EQ(lines.size(), 1u + 8192u);
  EXPECT_EQ(lines[1], std::string(kStamp) + " QEL: m1808");
  EXPECT_EQ(lines.back(), std::string(kStamp) + " QEL: m9999");
  // The overwritten entries count as dealt with, so the writer is not left behind by 1808.
  EXPECT_EQ(log->Written(), log->Produced());
}

// The system's form: a writer thread, producers on several threads, the log window's hook.
std::atomic<int> hook_calls{0};
// The hook runs on several producer threads at once, so it counts in atomics and leaves the checks
// to the test's own thread.
std::atomic<int> hook_mismatches{0};
// One copy per thread lets the hook know which message its own caller has just logged, without any
// locking.
thread_local char hook_expects[32];  // the text the producer on this thread is logging
// The pointer is the one handed to SetNotifyHook, which in this test is the log itself.
void CountingHook(void* window) {
  auto* log = static_cast<QELlog*>(window);
  // The hook runs once the producer's entry is published: it is in the ring, whole.
  bool found = false;
  const std::uint64_t produced = log->Produced();
  // Searches from the newest entry backwards, since other producers may have added entries
  // meanwhile. With 5 produced it tries 4 down to 0; on a longer log it stops after one ring
  // length.
  for (std::uint64_t n = produced; n-- > 0 && produced - n <= QELlog::kRingSize && !found;) {
    LogEntry entry{};
    found = log->ReadEntry(n, entry) && std::strcmp(entry.text, hook_expects) == 0;
  }
  if (!found) hook_mismatches.fetch_add(1);
  hook_calls.fetch_add(1);
}

TEST_F(LogTest, ConcurrentProducersReachTheFileInOrder) {
  auto log = std::make_unique<QELlog>();
  EXPECT_NO_FATAL_FAILURE(FlushLog(log.get())) << "no file yet: returns at once";
  OpenLogFile(log.get(), false);
  // Set after the file is open, so that the calls counted are those for the producers' messages.
  log->SetNotifyHook(CountingHook, log.get());
  hook_calls = 0;
  // 4 * 1500 = 6000 messages fit in the ring of 8192 even if none were written meanwhile, so the
  // test can demand all of them in the file.
  constexpr int kThreads = 4, kEach = 1500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The expected text has to be in place before LogPrint, because the hook runs inside that
        // call.
        std::snprintf(hook_expects, sizeof hook_expects, "t%d %d", t, i);
        LogPrint(log.get(), 0, "%s", hook_expects);
        // Flushes from several producers overlap with logging and with one another.
        if (i % 500 == 0) FlushLog(log.get());
      }
    });
  for (auto& p : producers) p.join();
  FlushLog(log.get());
  EXPECT_EQ(hook_calls.load(), kThreads * kEach);
  EXPECT_EQ(hook_mismatches.load(), 0);

  int next[kThreads] = {};
  int count = 0;
  for (const std::string& line : SplitCrLf(ReadLog(kFirstFile))) {
    int t = -1, i = -1;
    // Lines that are not from a producer, such as the starting line, do not match and are skipped.
    if (std::sscanf(line.c_str() + std::strlen(kStamp), " QEL: t%d %d", &t, &i) != 2) continue;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Comparing with a running counter catches a gap and a repeat as well as a wrong order.
    EXPECT_EQ(i, next[t]++) << "each producer's lines in its order";
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
  CloseLog(log.get());
  EXPECT_FALSE(log->IsFileOpen());
  CloseLog(log.get());  // nothing while no file is open
}

// A log that never opened its file keeps its writer through CloseLog, and the program's end
// still stops it: none outlives the program.
TEST_F(LogTest, EndLogWriterEndsTheWriterWithoutAFile) {
  // Counts the writer threads in this process by their name. The count is compared with the one
  // taken beforehand, so the test does not depend on there being none.
  const auto writers = [] {
    const auto names = platform::OtherThreadNames();
    return std::count(names.begin(), names.end(), "WriteLogThread");
  };
  const auto before = writers();
  QELlog log(QELlog::Writer::Thread);
  // The thread names itself once it runs.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return writers() == before + 1; }));
  CloseLog(&log);
  EXPECT_EQ(writers(), before + 1) << "a close without a file does nothing";
  // The count is back at once, without waiting: the call returns after the thread has gone.
  EndLogWriter(&log);
  EXPECT_EQ(writers(), before);
}

// A close before any file is opened does nothing: a file opened afterwards gets its lines.
TEST_F(LogTest, CloseWithoutAFileLeavesALaterFileWritten) {
  QELlog log(QELlog::Writer::Thread);
  // The writer must survive this close, otherwise the flush below would have nobody to write the
  // line.
  CloseLog(&log);
  OpenLogFile(&log, false);
  ASSERT_TRUE(log.IsFileOpen());
  LogPrint(&log, 0, "after the file opened");
  FlushLog(&log);
  EXPECT_NE(ReadLog(log.FileName()).find("QEL: after the file opened\r\n"), std::string::npos);
  CloseLog(&log);
}

// Producers far ahead of the writer reuse slots while the writer and a reader copy them: a
// copy is used only when intact, so every line written or read is one whole message.
TEST_F(LogTest, OverrunningProducersNeverTearAnEntry) {
  auto log = std::make_unique<QELlog>();
  OpenLogFile(log.get(), false);
  constexpr int kThreads = 4, kEach = 20'000;
  // A message carries its own proof: the third number must be t * 7919 + i and the length 54 (2 +
  // 5 + 8 + 36 characters and 3 spaces). For t = 3 and i = 12 that number is 23769. A mix of two
  // messages would fail one of these checks.
  const auto intact = [](const char* text, int* t_out, int* i_out) {
    int t = -1, i = -1, check = -1;
    if (std::sscanf(text, "t%d %d %d", &t, &i, &check) != 3) return false;
    *t_out = t;
    *i_out = i;
    return check == t * 7919 + i && std::string(text).size() == 54;
  };
  std::atomic<int> done{0};
  std::atomic<int> torn_reads{0};
  // Flushing without a pause keeps the writer copying entries while the producers overwrite them.
  std::thread flusher([&] {
    while (done.load() < kThreads) FlushLog(log.get());
  });
  std::thread reader([&] {
    while (done.load() < kThreads) {
      LogEntry e{};
      int t = 0, i = 0;
      const std::uint64_t produced = log->Produced();
      // Reads 8000 entries back, 192 short of the ring's length, where slots are about to be
      // reused. A refused read is fine here; one that succeeds with a mixed text is counted.
      if (produced > 8000 && log->ReadEntry(produced - 8000, e) && e.text[0] == 't' &&
          !intact(e.text, &t, &i))
        torn_reads.fetch_add(1);
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      // The fixed field widths give these messages one common length. With 80'000 of them the ring
      // is run round several times.
      for (int i = 0; i < kEach; ++i)
        LogPrint(log.get(), 0, "t%d %05d %08d %-36s", t, i, t * 7919 + i, "pad");
      done.fetch_add(1);
    });
  for (auto& p : producers) p.join();
  flusher.join();
  reader.join();
  // Flushes once more after the producers have ended, so that the last entries are in the file
  // before it is read.
  FlushLog(log.get());
  EXPECT_EQ(torn_reads.load(), 0);
  // Rotation spreads the lines over several files, named in time order.
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator("Logs"))
    names.push_back(f.path().filename().string());
  // Directory iteration has no defined order; the names begin with the date and time, so sorting
  // them restores the order of writing.
  std::sort(names.begin(), names.end());
  std::vector<std::string> lines;
  for (const std::string& name : names)
    for (std::string& line : SplitCrLf(ReadLog(name))) lines.push_back(std::move(line));
  int last[kThreads] = {-1, -1, -1, -1};
  int count = 0;
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    if (line.rfind(kStamp, 0) != 0) continue;  // the close marker
    const std::string text = line.substr(std::strlen(kStamp) + std::strlen(" QEL: "));
    if (text[0] != 't') continue;
    int t = -1, i = -1;
    ASSERT_TRUE(intact(text.c_str(), &t, &i)) << line;
    // Numbers may be skipped where the ring overran the writer, so the test asks for rising
    // numbers and not for consecutive ones.
    EXPECT_GT(i, last[t]) << "in order, never twice";
    last[t] = i;
    ++count;
  }
  // The newest 8192 but for an entry given up where a producer, preempted while it wrote its
  // slot, was overtaken by the ring (at most one for each of the others).
  EXPECT_GE(count, 8192 - (kThreads - 1));
  LogEntry newest{};
  std::uint64_t n = log->Produced();
  // Finds the newest entry that can be read, trying at most the last four: the very last ones may
  // have been given up by their producers.
  while (n-- > log->Produced() - kThreads && !log->ReadEntry(n, newest)) {
  }
  EXPECT_EQ(lines.back(), std::string(kStamp) + " QEL: " + newest.text) << "the newest are kept";
}

// A producer preempted between taking its slot and publishing it, while the others run the ring
// round: the one that comes to the same slot gives its entry up rather than write into a slot
// being written, and readers skip what was given up instead of waiting for it or reading it torn.
TEST(LogRingTest, GivesAnEntryUpRatherThanTearOne) {
  auto ring = std::make_unique<LogRing>();
  const auto image = [](const std::string& text) {
    LogEntry e{};
    std::snprintf(e.text, sizeof e.text, "%s", text.c_str());
    return e;
  };
  const auto bytes = [](const LogEntry& e) { return reinterpret_cast<const unsigned char*>(&e); };
  // The full path of a producer: Claim hands out the number, Take reserves the slot for it, and
  // Publish makes it readable. The result is false when the entry was given up.
  const auto put = [&](const std::string& text) {
    const std::uint64_t n = ring->Claim();
    const LogEntry e = image(text);
    return ring->Take(n) && ring->Publish(n, bytes(e));
  };
  const auto read = [&](std::uint64_t n, std::string* text = nullptr) {
    LogEntry e{};
    const LogRing::Read r = ring->TryRead(n, e);
    if (text) *text = e.text;
    return r;
  };
  constexpr std::uint64_t kSize = LogRing::kSize;

  const std::uint64_t preempted = ring->Claim();  // 0, taken and not yet published
  ASSERT_TRUE(ring->Take(preempted));
  // Fills the other 8191 slots, so that the next number comes round to slot 0, which is still
  // held.
  for (std::uint64_t i = 1; i < kSize; ++i) ASSERT_TRUE(put("m" + std::to_string(i)));
  EXPECT_EQ(read(preempted), LogRing::Read::Pending) << "being written";
  EXPECT_FALSE(put("overtaking")) << "entry 8192 meets the slot still being written";
  // Entry 8193 belongs to slot 1 and replaces "m1"; one blocked slot does not hold up the others.
  EXPECT_TRUE(put("next"));
  EXPECT_EQ(read(kSize), LogRing::Read::Lost) << "readers need not wait for it";
  const LogEntry late = image("late");
  // The delayed producer still owns slot 0, as the overtaking entry gave way. Its entry 0
  // therefore becomes readable, even with newer entries around it.
  ring->Publish(preempted, bytes(late));
  std::string text;
  const struct {
    std::uint64_t n;
    LogRing::Read want;
    const char* text;
  } cases[] = {
      {0, LogRing::Read::Ready, "late"},
      {1, LogRing::Read::Lost, ""},  // overwritten by "next"
      {2, LogRing::Read::Ready, "m2"},
      {kSize - 1, LogRing::Read::Ready, "m8191"},
      {kSize, LogRing::Read::Lost, ""},
      {kSize + 1, LogRing::Read::Ready, "next"},
      {kSize + 2, LogRing::Read::Pending, ""},  // not produced yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    text.clear();
    EXPECT_EQ(read(c.n, &text), c.want);
    if (c.want == LogRing::Read::Ready) {
      EXPECT_EQ(text, c.text);
    }
  }
  EXPECT_TRUE(put("slot 2 again")) << "entry 8194 overwrites the oldest";
  EXPECT_EQ(read(2), LogRing::Read::Lost);

  // A producer that comes to its slot after a newer entry took it gives its own up.
  const std::uint64_t slow = ring->Claim();
  for (std::uint64_t i = 0; i < kSize; ++i) ASSERT_TRUE(put("fill"));
  EXPECT_FALSE(ring->Take(slow));
  EXPECT_EQ(read(slow), LogRing::Read::Lost);
  EXPECT_EQ(read(slow + kSize, &text), LogRing::Read::Ready);
  EXPECT_EQ(text, "fill");
  // Entry 16384 falls on slot 0, where entry 8192 was given up, so giving up does not block a slot
  // for later rounds.
  EXPECT_EQ(read(2 * kSize), LogRing::Read::Ready) << "the slot given up was taken again";
}

TEST_F(LogTest, ZipsTheLogFolderWithTheZipProgram) {
  auto log = ManualLog();
  OpenLogFile(log.get(), false);
  LogPrint(log.get(), 0, "zip me");
  // Starts at -1 so that the size, or the 0 of a failure, is seen to come from ZipLogs.
  int size = -1;
  std::uint8_t* zip = ZipLogs(log.get(), &size);
  ASSERT_NE(zip, nullptr);
  ASSERT_GT(size, 4);
  // The bytes are copied first, because the buffer belongs to the caller and is released with
  // free.
  const std::string bytes(reinterpret_cast<const char*>(zip), static_cast<std::size_t>(size));
  std::free(zip);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  // A zip archive stores file names uncompressed, so the path can be searched for in the raw
  // bytes.
  EXPECT_NE(bytes.find(std::string("Logs/") + kFirstFile), std::string::npos);
  EXPECT_FALSE(fs::exists("logs_machine.zip")) << "the archive is removed once read";

  // Copied into a string, since the pointer from getenv may not outlive the setenv that follows.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir_.path().c_str(), 1);  // no zip program here
  size = -1;
  zip = ZipLogs(log.get(), &size);
  // Restored before the checks, because a failing ASSERT leaves the test and would keep the
  // changed PATH for later tests.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(zip, nullptr);
  EXPECT_EQ(size, 0);
  LogEntry last{};
  ASSERT_TRUE(log->ReadEntry(log->Produced() - 1, last));
  EXPECT_STREQ(last.text, "ZipLogs failed: the zip program cannot be started");
}

TEST_F(LogTest, UnusableLogsFolderLeavesTheRingWorking) {
  // A plain file named Logs makes it impossible to create or open anything below that folder.
  dir_.Write("Logs", "a file where the folder belongs");
  auto log = std::make_unique<QELlog>();
  StartErrorLogThread(log.get());
  OpenLogFile(log.get(), false);
  EXPECT_FALSE(log->IsFileOpen());
  LogEntry entry{};
  ASSERT_TRUE(log->ReadEntry(log->Produced() - 1, entry));
  EXPECT_STREQ(entry.text, "Log file \"Logs/2025-12-06 05.46.40.log\" cannot be opened");
  // Without an open file these calls have to return instead of waiting for a write that cannot
  // happen, even though the writer thread is running.
  FlushLog(log.get());
  CloseLog(log.get());
  CleanLog(log.get());
  int size = -1;
  EXPECT_EQ(ZipLogs(log.get(), &size), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_STREQ(LogPrint(log.get(), 0, "still %s", "here"), "still here");
  log.reset();  // joins the index thread, which found no folder to index
  // The file in the folder's place must be left as it was, by the clean-up and the zip call too.
  EXPECT_EQ(dir_.Read("Logs"), "a file where the folder belongs");
}

}  // namespace

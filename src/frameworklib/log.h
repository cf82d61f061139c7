#pragma once
// The process-wide logger. Producers on any thread format a message into a fixed ring of 8192
// entries and return at once: each claims the next entry number with one atomic step and
// publishes its slot through the slot's own sequence word, so producers share no lock. A writer
// thread at the lowest priority copies the published entries, in order, to
// "Logs/<date time>.log" in batches. Producers never wait for the disk and never allocate.
//
// Threads: LogPrint and RegisterLogCategory from any thread; FlushLog from any thread (the
// crash handler calls it from the faulting thread); OpenLogFile, CloseLog, CleanLog,
// StartErrorLogThread and ZipLogs from the user-interface and start-up paths.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/thread.h"

// One message in the ring. Entry number n (counted from start) lives in slot n % 8192.
struct LogEntry {
  std::uint32_t seconds;       // Unix time, low 32 bits
  std::uint16_t milliseconds;  // 0..999
  std::uint8_t category;       // 0..63
  char text[120];              // NUL-terminated, at most 118 characters
};
static_assert(sizeof(LogEntry) == 128 && offsetof(LogEntry, text) == 7);

// The message ring: any number of producers, one reader in order, no lock. Entry n lives in
// slot n % 8192 as 16 words that are stored and loaded atomically, beside the slot's sequence
// word: (n + 1) << 1 with a "being written" bit. A producer claims n (one atomic step), takes
// the slot by moving its sequence from an older entry's to "writing n", fills it and publishes
// "ready n". The sequence's entry number only grows, so a reader that finds "ready n" before and
// after its copy has an intact entry; a newer one means the entry was overwritten. Producers
// overwrite the oldest entries whether read or not. A producer that finds an older producer still
// writing its slot (preempted while the ring went round) spins a little, then gives its own
// entry up and records that in the slot: readers skip it and never wait for it.
class LogRing {
 public:
  static constexpr int kSize = 8192;
  enum class Read : std::uint8_t { Ready, Lost, Pending };

  // The next entry number; the count of claims is the number of entries produced.
  std::uint64_t Claim() noexcept { return claimed_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
  // Takes the slot of claimed entry n for its producer; false when the entry is given up.
  bool Take(std::uint64_t n) noexcept;
  // Fills the slot taken for entry n with image (a LogEntry's bytes) and publishes it; returns
  // the text in the slot.
  char* Publish(std::uint64_t n, const unsigned char* image) noexcept;
  // Copies entry n when its slot holds it whole: Lost when it was overwritten or given up,
  // Pending while its producer has not published it.
  Read TryRead(std::uint64_t n, LogEntry& out) const noexcept;

 private:
  static constexpr std::uint64_t kWriting = 1;
  static constexpr int kSlotWords = sizeof(LogEntry) / 8;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::uint64_t words[kSlotWords]{};
    // The newest entry number + 1 given up in this slot; 0 for none.
    std::atomic<std::uint64_t> given_up{0};
  };
  static constexpr std::uint64_t Sequence(std::uint64_t n, std::uint64_t writing) {
    return ((n + 1) << 1) | writing;
  }

  alignas(64) std::atomic<std::uint64_t> claimed_{0};  // a cache line of its own
  alignas(64) mutable Slot slots_[kSize];
};

class QELlog {
 public:
  static constexpr int kRingSize = LogRing::kSize;
  static constexpr int kMaxTextChars = 118;
  static constexpr int kCategoryCount = 64;
  static constexpr int kCategoryChars = 15;
  static constexpr int kPendingForWrite = 6144;
  static constexpr std::int64_t kWriteIntervalMs = 60'000;
  static constexpr std::int64_t kWakeIntervalMs = 500;
  static constexpr std::int64_t kRotateAboveBytes = 1'048'576;  // a file of 1,048,577 rotates
  static constexpr std::int64_t kFolderLimitBytes = 104'857'600;

  // How the writer runs. Thread: its own thread at the lowest priority (the system's form).
  // Manual: no thread; whoever calls FlushLog or WriteLogStep writes (tests step it in time).
  enum class Writer : std::uint8_t { Thread, Manual };
  // Why a pass of the writer runs: its wait was signalled (a flush), timed out, or failed.
  enum class Wake : std::uint8_t { Signaled, Timeout, Failed };

  // Creates "Logs" when missing, starts the writer and logs "Starting log" in category 0.
  explicit QELlog(Writer writer = Writer::Thread);
  // Stops the writer and the index thread. The process-wide logger is never destroyed.
  ~QELlog();
  QELlog(const QELlog&) = delete;
  QELlog& operator=(const QELlog&) = delete;

  char* Print(int category, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
  char* PrintText(int category, const char* text);
  int RegisterCategory(const char* name);
  void Flush();
  void OpenFile(bool continued);
  void Close();
  void EndWriter();
  void Clean();
  void StartIndexThread();
  // The index thread's body: rebuilds both index files when either is missing, then opens them
  // for appending so that the writer indexes from now on. Runs on the caller's thread.
  void CreateErrorLogThread();
  std::uint8_t* Zip(int* size);
  void SetVersionText(const char* version);

  // One pass of the writer at monotonic time now_ns; false when the writer shall stop. The
  // writer thread calls it after every wait; tests call it on a Manual logger.
  bool WriteLogStep(Wake wake, std::int64_t now_ns);

  // For the log window: its hook runs after every LogPrint on the producing thread, once the
  // entry is published. Set once; the window stays valid for the life of the process.
  using NotifyHook = void (*)(void* window);
  void SetNotifyHook(NotifyHook hook, void* window);
  // The category name at index (empty for a free slot or an index out of range).
  std::array<char, 16> CategoryName(int index) const;
  // Takes one category change for the log window: true (and the counter decremented) when the
  // category list changed since it last looked.
  bool TakeCategoryChange();
  // Copies entry number n while it is still in the ring; false when it is not produced (or not
  // yet published), already overwritten, or was given up.
  bool ReadEntry(std::uint64_t n, LogEntry& out) const;
  // Entries produced since start (claimed; the newest may still be being written).
  std::uint64_t Produced() const { return ring_.Claimed(); }
  // Entries the writer has written or skipped since start.
  std::uint64_t Written() const { return written_.load(std::memory_order_acquire); }
  bool IsFileOpen() const { return file_open_.load(std::memory_order_acquire); }
  // Name of the current log file, without folder; empty while none is open.
  std::string FileName() const;
  int PartNumber() const;

 private:
  // Puts one text into the next slot; the hook is left to the caller (Notify) so that it never
  // runs under the writer's lock.
  char* Store(int category, const char* text, std::size_t length, std::uint64_t* number = nullptr);
  // image: a LogEntry's bytes with its text filled in, the rest zero.
  char* StoreImage(unsigned char* image, int category, std::uint64_t* number);
  char* StoreFormatted(int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Notify();
  void WriterLoop();
  void FinishWriter();
  void NotifyWritten();
  // The *Locked members run with file_mu_ held. Writes published entries from write_pos_ up to
  // limit or the entries produced when it starts, whichever is lower.
  void WritePendingLocked(std::uint64_t limit);
  bool RotateLocked();
  bool OpenNewFileLocked();
  void WriteHistoryLineLocked();
  int CleanFilesLocked();
  bool RebuildIndexes();

  LogRing ring_;
  alignas(64) std::atomic<std::uint64_t> written_{0};  // apart from the producers' lines

  std::atomic<NotifyHook> notify_hook_{nullptr};
  std::atomic<void*> notify_window_{nullptr};

  mutable std::mutex category_mu_;
  char categories_[kCategoryCount][kCategoryChars + 1]{};
  std::atomic<int> category_changes_{0};

  // Writer's side: the open files and what describes the current one.
  mutable std::mutex file_mu_;
  platform::File log_file_;
  platform::File errors_index_;
  platform::File history_index_;
  char version_text_[16]{};
  std::string file_name_;
  std::string header_;
  int line_count_ = 0;
  int error_line_count_ = 0;
  int part_number_ = 1;
  // The next entry to write; written_ follows it once a pass has written and flushed all.
  std::uint64_t write_pos_ = 0;
  bool ever_written_ = false;
  std::int64_t last_write_ns_ = 0;
  std::atomic<bool> file_open_{false};

  std::atomic<bool> running_{true};
  const Writer writer_mode_;
  platform::Semaphore wake_{0, 100};
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;

  std::mutex control_mu_;  // serialises OpenLogFile, CloseLog and the index thread's start
  std::mutex zip_mu_;      // one archive at a time: they share "logs_machine.zip"
  platform::Thread index_thread_;
  platform::Thread writer_thread_;
};

// The one logger; built on first use and never destroyed.
QELlog* GetLog();

// Stores one message (cut to 118 characters) of a category; returns its text inside the ring,
// valid until the slot is reused 8192 messages later.
char* LogPrint(QELlog* log, int category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Stores a fixed text as it stands (cut to 118 characters, '%' taken literally), as LogPrint
// does without formatting: for the automation cycle, where a cold printf costs microseconds.
char* LogText(QELlog* log, int category, const char* text);
// Index 1..63 of the category of that name (first 15 characters), created when new; 0 when full.
int RegisterLogCategory(QELlog* log, const char* name);
// Wakes the writer and waits until everything produced before the call is written; returns at
// once while no log file is open.
void FlushLog(QELlog* log);
// Opens a new log file (nothing when one is open); continued marks an automatic continuation.
void OpenLogFile(QELlog* log, bool continued);
// Flushes, stops the writer and closes the log and index files; nothing while no file is open.
void CloseLog(QELlog* log);
// At the process's end, after CloseLog: ends a writer still running without a file (as with
// "-no_logs"), so that no thread outlives the program. Nothing while a file is open.
void EndLogWriter(QELlog* log);
// Deletes the oldest log files beyond 100 MiB.
void CleanLog(QELlog* log);
// Rebuilds the log indexes on a thread of their own when they are missing.
void StartErrorLogThread(QELlog* log);
// The log folder as one zip archive (caller frees with free()); null on failure.
std::uint8_t* ZipLogs(QELlog* log, int* size);
// The version text of the log header (at most 15 characters).
void SetLogVersionText(QELlog* log, const char* version);

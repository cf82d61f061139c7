#include "frameworklib/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"

namespace {

constexpr const char* kFolder = "Logs";
constexpr const char* kErrorsIndex = "Logs/errors.index";
constexpr const char* kHistoryIndex = "Logs/history.index";
constexpr const char* kArchive = "logs_machine.zip";
constexpr const char* kErrorMarker = "SetError:";
constexpr std::int64_t kZipTimeoutMs = 120'000;
// A file name already taken (a rotation within the same second, a restart) moves to the next
// free second rather than truncating the file that holds it. Under a flood of messages files
// rotate several times a second, so names run ahead of the clock; the folder keeps at most about
// 100 of those (1 MiB and more each), so this many seconds always hold a free name.
constexpr int kNameAttempts = 1000;

// Spins a producer waits for an older producer still writing its slot, about 2 to 5 us, before
// it gives its own entry up.
constexpr int kOvertakeSpins = 100;
// Yields the writer grants a producer that has claimed an entry but not yet published it,
// before it ends its pass there and comes back at its next pass.
constexpr int kPendingYields = 10'000;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// What LogPrint returns for an entry that was given up: the text, on this thread, until its
// next given-up entry.
char* GivenUpText(const unsigned char* image) {
  thread_local char text[QELlog::kMaxTextChars + 1];
  std::memcpy(text, image + offsetof(LogEntry, text), sizeof text);
  text[QELlog::kMaxTextChars] = '\0';
  return text;
}

// The logger whose writer runs on this thread, if any: a writer cannot wait for itself.
const QELlog*& WriterOfThisThread() {
  thread_local const QELlog* writer = nullptr;
  return writer;
}

std::tm LocalTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string LogFileName(std::int64_t seconds) {
  const std::tm tm = LocalTime(seconds);
  char name[80];
  std::snprintf(name, sizeof name, "20%02d-%02d-%02d %02d.%02d.%02d.log", tm.tm_year - 100,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return name;
}

std::string ContinuationHeader(int part) {
  char header[64];
  std::snprintf(header, sizeof header, "continued from previous log (part %d)", part);
  return header;
}

std::string InFolder(const std::string& name) { return std::string(kFolder) + "/" + name; }

// The time stamp of a line; consecutive lines mostly share their second.
class StampCache {
 public:
  const char* For(std::uint32_t seconds) {
    if (!valid_ || seconds != seconds_) {
      const std::tm tm = LocalTime(seconds);
      if (std::strftime(text_, sizeof text_, "%d/%m/%y %H:%M:%S", &tm) == 0) text_[0] = '\0';
      seconds_ = seconds;
      valid_ = true;
    }
    return text_;
  }

 private:
  std::uint32_t seconds_ = 0;
  bool valid_ = false;
  char text_[32] = {};
};

std::vector<platform::DirEntry> ListLogFiles() {
  std::vector<platform::DirEntry> files = platform::ListDirectory("Logs/*.log");
  std::erase_if(files, [](const platform::DirEntry& e) {
    return e.is_directory || e.name.empty() || e.name[0] == '.';
  });
  return files;
}

}  // namespace

QELlog::QELlog(Writer writer) : writer_mode_(writer) {
  std::memcpy(categories_[0], "QEL", 4);
  if (!platform::DirectoryExists(kFolder)) platform::CreateDirectory(kFolder);
  if (writer_mode_ == Writer::Thread)
    writer_thread_ = platform::Thread("WriteLogThread", platform::ThreadPriority::Lowest,
                                      [this] { WriterLoop(); });
  LogPrint(this, 0, "Starting log");
}

QELlog::~QELlog() {
  running_.store(false, std::memory_order_release);
  wake_.Release();
  writer_thread_.Join();
  index_thread_.Join();
}

char* QELlog::Print(int category, const char* format, va_list args) {
  alignas(8) unsigned char image[sizeof(LogEntry)] = {};
  char* text = reinterpret_cast<char*>(image + offsetof(LogEntry, text));
  if (format && std::vsnprintf(text, kMaxTextChars + 1, format, args) < 0) text[0] = '\0';
  char* stored = StoreImage(image, category, nullptr);
  Notify();
  return stored;
}

char* QELlog::PrintText(int category, const char* text) {
  if (text == nullptr) text = "";
  char* stored = Store(category, text, std::strlen(text));
  Notify();
  return stored;
}

char* QELlog::Store(int category, const char* text, std::size_t length, std::uint64_t* number) {
  alignas(8) unsigned char image[sizeof(LogEntry)] = {};
  std::memcpy(image + offsetof(LogEntry, text), text, std::min<std::size_t>(length, kMaxTextChars));
  return StoreImage(image, category, number);
}

char* QELlog::StoreImage(unsigned char* image, int category, std::uint64_t* number) {
  image[offsetof(LogEntry, category)] =
      static_cast<std::uint8_t>(category >= 0 && category < kCategoryCount ? category : 0);
  const platform::WallTime now = platform::Clock().Now();
  const auto seconds = static_cast<std::uint32_t>(now.seconds);
  const auto milliseconds = static_cast<std::uint16_t>(now.milliseconds);
  std::memcpy(image + offsetof(LogEntry, seconds), &seconds, sizeof seconds);
  std::memcpy(image + offsetof(LogEntry, milliseconds), &milliseconds, sizeof milliseconds);

  const std::uint64_t n = ring_.Claim();
  if (number) *number = n;
  return ring_.Take(n) ? ring_.Publish(n, image) : GivenUpText(image);
}

bool LogRing::Take(std::uint64_t n) noexcept {
  Slot& slot = slots_[n % kSize];
  // The slot's lines are fetched for writing at once rather than one after the other.
  const char* const lines = reinterpret_cast<const char*>(&slot);
  __builtin_prefetch(lines + 64, 1);
  __builtin_prefetch(lines + 128, 1);
  std::uint64_t seq = slot.sequence.load(std::memory_order_acquire);
  for (int spins = 0;;) {
    if ((seq >> 1) > n + 1) return false;  // a newer entry has the slot already
    if ((seq & kWriting) == 0) {
      // Acquire: the older entry's stores come before ours, so none of them lands in ours.
      if (slot.sequence.compare_exchange_weak(seq, Sequence(n, kWriting),
                                              std::memory_order_acquire))
        break;
    } else if (++spins <= kOvertakeSpins) {
      Relax();
      seq = slot.sequence.load(std::memory_order_acquire);
    } else {
      // The older producer publishes its entry when it comes back; this one is given up.
      std::uint64_t given_up = slot.given_up.load(std::memory_order_relaxed);
      while (given_up < n + 1 &&
             !slot.given_up.compare_exchange_weak(given_up, n + 1, std::memory_order_release)) {
      }
      return false;
    }
  }
  return true;
}

char* LogRing::Publish(std::uint64_t n, const unsigned char* image) noexcept {
  Slot& slot = slots_[n % kSize];
  // Release on each word: a reader that loads any of them also sees the slot taken for this
  // entry (the sequence's "being written" mark), so it never takes a mixed copy as ready.
  for (int i = 0; i < kSlotWords; ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, image + i * 8, 8);
    std::atomic_ref<std::uint64_t>(slot.words[i]).store(word, std::memory_order_release);
  }
  // Only the producer that took the slot changes its sequence until it is ready again. Release:
  // the reader and the next producer of the slot find these stores before its own.
  slot.sequence.store(Sequence(n, 0), std::memory_order_release);
  return reinterpret_cast<char*>(slot.words) + offsetof(LogEntry, text);
}

LogRing::Read LogRing::TryRead(std::uint64_t n, LogEntry& out) const noexcept {
  Slot& slot = slots_[n % kSize];
  const std::uint64_t seq = slot.sequence.load(std::memory_order_acquire);
  if ((seq >> 1) > n + 1) return Read::Lost;  // overwritten by a newer entry
  if ((seq >> 1) < n + 1)
    return slot.given_up.load(std::memory_order_acquire) >= n + 1 ? Read::Lost : Read::Pending;
  if ((seq & kWriting) != 0) return Read::Pending;
  std::uint64_t words[kSlotWords];
  // Acquire on each word keeps the check below after the copy: a word of a newer entry comes
  // with a newer sequence.
  for (int i = 0; i < kSlotWords; ++i)
    words[i] = std::atomic_ref<std::uint64_t>(slot.words[i]).load(std::memory_order_acquire);
  if (slot.sequence.load(std::memory_order_relaxed) != seq) return Read::Lost;
  std::memcpy(&out, words, sizeof words);
  return Read::Ready;
}

char* QELlog::StoreFormatted(int category, const char* format, ...) {
  char text[kMaxTextChars + 1];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) length = 0;
  length = std::min(length, kMaxTextChars);
  text[length] = '\0';
  return Store(category, text, static_cast<std::size_t>(length));
}

void QELlog::Notify() {
  if (NotifyHook hook = notify_hook_.load(std::memory_order_acquire))
    hook(notify_window_.load(std::memory_order_acquire));
}

void QELlog::SetNotifyHook(NotifyHook hook, void* window) {
  notify_window_.store(window, std::memory_order_release);
  notify_hook_.store(hook, std::memory_order_release);
}

int QELlog::RegisterCategory(const char* name) {
  if (!name || !*name) return 0;  // an empty name would leave its slot free for the next one
  char cut[kCategoryChars + 1] = {};
  std::strncpy(cut, name, kCategoryChars);
  std::lock_guard lock(category_mu_);
  for (int i = 1; i < kCategoryCount; ++i) {
    if (categories_[i][0] == '\0' || std::strcmp(categories_[i], cut) == 0) {
      std::memcpy(categories_[i], cut, sizeof cut);
      category_changes_.fetch_add(1, std::memory_order_acq_rel);
      return i;
    }
  }
  return 0;
}

std::array<char, 16> QELlog::CategoryName(int index) const {
  std::array<char, 16> name{};
  if (index < 0 || index >= kCategoryCount) return name;
  std::lock_guard lock(category_mu_);
  std::memcpy(name.data(), categories_[index], name.size());
  return name;
}

bool QELlog::TakeCategoryChange() {
  int changes = category_changes_.load(std::memory_order_acquire);
  while (changes > 0 && !category_changes_.compare_exchange_weak(changes, changes - 1,
                                                                 std::memory_order_acq_rel)) {
  }
  return changes > 0;
}

bool QELlog::ReadEntry(std::uint64_t n, LogEntry& out) const {
  return n < Produced() && ring_.TryRead(n, out) == LogRing::Read::Ready;
}

void QELlog::WriterLoop() {
  WriterOfThisThread() = this;
  while (running_.load(std::memory_order_acquire)) {
    const int r = platform::WaitAny({&wake_}, kWakeIntervalMs);
    const Wake wake = r == 0 ? Wake::Signaled : r == -1 ? Wake::Timeout : Wake::Failed;
    if (!WriteLogStep(wake, platform::Clock().MonotonicNs())) break;
    // With no file open a failed wait does not end the writer; it must not spin either.
    if (wake == Wake::Failed) platform::SleepMs(kWakeIntervalMs);
  }
  FinishWriter();
}

bool QELlog::WriteLogStep(Wake wake, std::int64_t now_ns) {
  bool stored = false;
  {
    std::lock_guard lock(file_mu_);
    if (!log_file_.IsOpen()) return true;
    if (wake == Wake::Failed) return false;
    if (wake == Wake::Timeout) {
      const std::uint64_t pending = Produced() - write_pos_;
      if (pending == 0) return true;
      if (pending < static_cast<std::uint64_t>(kPendingForWrite) && ever_written_ &&
          now_ns - last_write_ns_ < kWriteIntervalMs * 1'000'000)
        return true;
    }
    if (!running_.load(std::memory_order_acquire)) return true;
    WritePendingLocked(UINT64_MAX);
    ever_written_ = true;
    last_write_ns_ = now_ns;
    if (log_file_.Tell() > kRotateAboveBytes) {
      stored = RotateLocked();
      // The continuation header (and what came after it) goes into the new file in this pass,
      // so that a flush that started this pass finds it in a file.
      if (log_file_.IsOpen()) WritePendingLocked(UINT64_MAX);
    }
    written_.store(write_pos_, std::memory_order_release);
  }
  NotifyWritten();
  if (stored) Notify();
  return true;
}

void QELlog::WritePendingLocked(std::uint64_t limit) {
  char names[kCategoryCount][kCategoryChars + 1];
  {
    std::lock_guard lock(category_mu_);
    std::memcpy(names, categories_, sizeof names);
  }
  StampCache stamp;
  // Entries produced meanwhile wait for the next pass, so that a flood of producers cannot hold
  // the writer (and the rotation) in one pass for ever.
  const std::uint64_t end = std::min(Produced(), limit);
  std::uint64_t n = write_pos_;
  int yields = 0;
  LogEntry e;
  while (n < end) {
    const LogRing::Read read = ring_.TryRead(n, e);
    if (read == LogRing::Read::Pending) {
      if (++yields > kPendingYields) break;  // its producer is preempted: the next pass
      std::this_thread::yield();
      continue;
    }
    yields = 0;
    // Entries overwritten before the writer got to them are gone; their slots hold newer
    // messages that come later in order, so skip to the oldest still in the ring rather than
    // write those twice.
    if (read == LogRing::Read::Lost) {
      if (const std::uint64_t produced = Produced(); produced - n > kRingSize) {
        n = std::min(end, produced - kRingSize);
        continue;
      }
    }
    if (read == LogRing::Read::Ready) {
      char line[256];
      const int length =
          std::snprintf(line, sizeof line, "%s.%03d %s: %s\n", stamp.For(e.seconds),
                        e.milliseconds % 1000, names[e.category % kCategoryCount], e.text);
      log_file_.Write(std::string_view(
          line, static_cast<std::size_t>(std::clamp(length, 0, int{sizeof line} - 1))));
      if (errors_index_.IsOpen() && std::strstr(e.text, kErrorMarker)) {
        ++error_line_count_;
        errors_index_.Printf("%s;%d;%s", file_name_.c_str(), line_count_, line);
      }
      ++line_count_;
    }
    ++n;
  }
  // Flushed before they count as written: FlushLog's callers (the crash handler) rely on it.
  log_file_.Flush();
  errors_index_.Flush();
  write_pos_ = n;
}

bool QELlog::RotateLocked() {
  const int next_part = part_number_ + 1;
  std::string header = ContinuationHeader(next_part);
  // The header takes its place in the ring now, and whatever was produced before it still goes
  // to the closing file, so that the header is the first line of the next one.
  std::uint64_t header_number = 0;
  Store(0, header.c_str(), header.size(), &header_number);
  WritePendingLocked(header_number);
  log_file_.Write("---------- Automatic log close ----------");
  if (history_index_.IsOpen()) WriteHistoryLineLocked();
  log_file_.Close();  // file_open_ stays set: a flush waits through the rotation
  if (const int failures = CleanFilesLocked())
    StoreFormatted(0, "CleanLog failed %d files", failures);
  if (!OpenNewFileLocked()) return true;  // writing stops; the ring goes on turning
  part_number_ = next_part;
  header_ = std::move(header);
  return true;
}

void QELlog::WriteHistoryLineLocked() {
  history_index_.Printf("%s;%d;%d;%s\n", file_name_.c_str(), static_cast<int>(log_file_.Tell()),
                        error_line_count_, header_.c_str());
  history_index_.Flush();
}

void QELlog::FinishWriter() {
  {
    std::lock_guard lock(file_mu_);
    if (log_file_.IsOpen() && history_index_.IsOpen()) WriteHistoryLineLocked();
    running_.store(false, std::memory_order_release);
  }
  NotifyWritten();
}

void QELlog::NotifyWritten() {
  { std::lock_guard lock(flush_mu_); }
  flush_cv_.notify_all();
}

bool QELlog::OpenNewFileLocked() {
  const std::int64_t now_s = platform::Clock().Now().seconds;
  std::string name;
  for (int i = 0; i < kNameAttempts && name.empty(); ++i) {
    std::string candidate = LogFileName(now_s + i);
    if (!platform::FileExists(InFolder(candidate))) name = std::move(candidate);
  }
  if (name.empty() || !log_file_.Open(InFolder(name), platform::File::Mode::Write, true)) {
    StoreFormatted(0, "Log file \"%s\" cannot be opened",
                   InFolder(name.empty() ? LogFileName(now_s) : name).c_str());
    file_open_.store(false, std::memory_order_release);
    return false;
  }
  file_name_ = std::move(name);
  line_count_ = 0;
  error_line_count_ = 0;
  file_open_.store(true, std::memory_order_release);
  return true;
}

void QELlog::Flush() {
  if (!IsFileOpen()) return;
  if (writer_mode_ == Writer::Manual) {
    WriteLogStep(Wake::Signaled, platform::Clock().MonotonicNs());
    return;
  }
  if (WriterOfThisThread() == this) return;
  const std::uint64_t target = Produced();
  wake_.Release();
  std::unique_lock lock(flush_mu_);
  while (running_.load(std::memory_order_acquire) && IsFileOpen() && Written() < target) {
    flush_cv_.wait_for(lock, std::chrono::milliseconds(100));
    wake_.Release();
  }
}

void QELlog::OpenFile(bool continued) {
  std::lock_guard control(control_mu_);
  std::string header;
  {
    std::lock_guard lock(file_mu_);
    if (log_file_.IsOpen()) return;
    if (!OpenNewFileLocked()) {
      Notify();
      return;
    }
    if (continued) {
      header_ = ContinuationHeader(++part_number_);
      header = header_;
    } else {
      part_number_ = 1;
      header_ = std::string("Starting log Version ") + version_text_;
    }
  }
  if (!header.empty()) LogPrint(this, 0, "%s", header.c_str());
}

void QELlog::Close() {
  std::lock_guard control(control_mu_);
  // The index thread is short-lived; joining it here leaves no thread behind at exit.
  index_thread_.Join();
  // Without a file the writer keeps running: messages wait in the ring for a file opened later.
  if (!IsFileOpen()) return;
  Flush();
  running_.store(false, std::memory_order_release);
  wake_.Release();
  LogPrint(this, 0, "Waiting WriteLogThread termination...");
  if (writer_mode_ == Writer::Thread)
    writer_thread_.Join();
  else
    FinishWriter();
  LogPrint(this, 0, "WriteLogThread terminated.");
  {
    std::lock_guard lock(file_mu_);
    log_file_.Close();
    errors_index_.Close();
    history_index_.Close();
    file_open_.store(false, std::memory_order_release);
  }
  NotifyWritten();
}

int QELlog::CleanFilesLocked() {
  std::vector<platform::DirEntry> files = ListLogFiles();
  // Newest first; names carry the time to the second, so they break ties of equal times.
  std::sort(files.begin(), files.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) {
              return a.mtime_s != b.mtime_s ? a.mtime_s > b.mtime_s : a.name > b.name;
            });
  std::int64_t total = 0;
  int failures = 0;
  for (const platform::DirEntry& f : files) {
    total += f.size;
    if (total <= kFolderLimitBytes) continue;
    if (log_file_.IsOpen() && f.name == file_name_) continue;  // the file being written stays
    if (!platform::RemoveFile(InFolder(f.name))) ++failures;
  }
  return failures;
}

void QELlog::EndWriter() {
  std::lock_guard control(control_mu_);
  if (IsFileOpen()) return;
  running_.store(false, std::memory_order_release);
  wake_.Release();
  writer_thread_.Join();
}

void QELlog::Clean() {
  int failures = 0;
  {
    std::lock_guard lock(file_mu_);
    failures = CleanFilesLocked();
  }
  if (failures) LogPrint(this, 0, "CleanLog failed %d files", failures);
}

void QELlog::SetVersionText(const char* version) {
  std::lock_guard lock(file_mu_);
  std::strncpy(version_text_, version ? version : "", sizeof version_text_ - 1);
  version_text_[sizeof version_text_ - 1] = '\0';
}

std::string QELlog::FileName() const {
  std::lock_guard lock(file_mu_);
  return log_file_.IsOpen() ? file_name_ : std::string();
}

int QELlog::PartNumber() const {
  std::lock_guard lock(file_mu_);
  return part_number_;
}

void QELlog::StartIndexThread() {
  std::lock_guard control(control_mu_);
  index_thread_.Join();
  index_thread_ = platform::Thread("CreateErrorLog", platform::ThreadPriority::Lowest,
                                   [this] { CreateErrorLogThread(); });
}

bool QELlog::RebuildIndexes() {
  platform::File errors;
  platform::File history;
  if (!errors.Open(kErrorsIndex, platform::File::Mode::Write, true) ||
      !history.Open(kHistoryIndex, platform::File::Mode::Write, true))
    return false;
  LogPrint(this, 0, "CreateErrorLogThread() started");
  std::vector<platform::DirEntry> files = ListLogFiles();
  std::sort(files.begin(), files.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) {
              return a.mtime_s != b.mtime_s ? a.mtime_s < b.mtime_s : a.name < b.name;
            });
  // The file being written gets its history line when it is closed.
  const std::string current = FileName();
  for (const platform::DirEntry& f : files) {
    if (f.name == current) continue;
    const auto size = static_cast<long long>(f.size);
    if (f.size == 0) {
      history.Printf("%s;%lld;0;Empty log\n", f.name.c_str(), size);
      continue;
    }
    platform::File log;
    if (!log.Open(InFolder(f.name), platform::File::Mode::Read, true)) continue;
    std::string description = "Starting log ";
    std::string line;
    int number = 0;
    int error_lines = 0;
    while (log.ReadLine(line, 199)) {
      if (number == 0) {
        if (const auto at = line.find("continued from previous log"); at != std::string::npos)
          description = line.substr(at);
      } else if (number <= 9) {
        if (const auto at = line.find("Version "); at != std::string::npos)
          description += line.substr(at);
      }
      if (line.find(kErrorMarker) != std::string::npos) {
        // A line cut by the read keeps the index one record per line.
        if (line.back() != '\n') line += '\n';
        errors.Printf("%s;%d;%s", f.name.c_str(), number, line.c_str());
        ++error_lines;
      }
      ++number;
    }
    description.resize(std::min(description.find_first_of("\r\n"), description.size()));
    history.Printf("%s;%lld;%d;%s\n", f.name.c_str(), size, error_lines, description.c_str());
  }
  return true;
}

void QELlog::CreateErrorLogThread() {
  if (!(platform::FileExists(kErrorsIndex) && platform::FileExists(kHistoryIndex)) &&
      !RebuildIndexes())
    return;
  platform::File errors;
  platform::File history;
  errors.Open(kErrorsIndex, platform::File::Mode::Append, true);
  history.Open(kHistoryIndex, platform::File::Mode::Append, true);
  {
    std::lock_guard lock(file_mu_);
    if (!errors_index_.IsOpen()) errors_index_ = std::move(errors);
    if (!history_index_.IsOpen()) history_index_ = std::move(history);
  }
  LogPrint(this, 0, "CreateErrorLogThread() ended.");
}

std::uint8_t* QELlog::Zip(int* size) {
  std::lock_guard lock(zip_mu_);
  Flush();
  if (size) *size = 0;
  // zip adds to an archive that exists, so a stale one would carry old or deleted files.
  platform::RemoveFile(kArchive);
  platform::Process zip;
  if (!zip.Start({"zip", "-9", "-q", "-r", kArchive, platform::NativePath("logs/")})) {
    LogPrint(this, 0, "ZipLogs failed: the zip program cannot be started");
    return nullptr;
  }
  const std::optional<int> code = zip.Wait(kZipTimeoutMs);
  if (!code) {
    zip.Kill();
    platform::RemoveFile(kArchive);
    LogPrint(this, 0, "ZipLogs failed: zip did not finish within 120 s");
    return nullptr;
  }
  std::optional<std::string> bytes = platform::ReadFile(kArchive);
  platform::RemoveFile(kArchive);
  if (!bytes || bytes->empty() || bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    LogPrint(this, 0, "ZipLogs failed: zip left no archive (exit code %d)", *code);
    return nullptr;
  }
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes->size()));
  if (!buffer) return nullptr;
  std::memcpy(buffer, bytes->data(), bytes->size());
  if (size) *size = static_cast<int>(bytes->size());
  return buffer;
}

QELlog* GetLog() {
  // Built on first use and never destroyed: threads may log until the process ends.
  static QELlog* const log = new QELlog();
  return log;
}

char* LogPrint(QELlog* log, int category, const char* format, ...) {
  static char empty[1] = {'\0'};
  if (!log) return empty;
  va_list args;
  va_start(args, format);
  char* text = log->Print(category, format, args);
  va_end(args);
  return text;
}

char* LogText(QELlog* log, int category, const char* text) {
  static char empty[1] = {'\0'};
  return log ? log->PrintText(category, text) : empty;
}

int RegisterLogCategory(QELlog* log, const char* name) {
  return log ? log->RegisterCategory(name) : 0;
}

void FlushLog(QELlog* log) {
  if (log) log->Flush();
}

void OpenLogFile(QELlog* log, bool continued) {
  if (log) log->OpenFile(continued);
}

void CloseLog(QELlog* log) {
  if (log) log->Close();
}

void EndLogWriter(QELlog* log) {
  if (log) log->EndWriter();
}

void CleanLog(QELlog* log) {
  if (log) log->Clean();
}

void StartErrorLogThread(QELlog* log) {
  if (log) log->StartIndexThread();
}

std::uint8_t* ZipLogs(QELlog* log, int* size) {
  if (size) *size = 0;
  return log ? log->Zip(size) : nullptr;
}

void SetLogVersionText(QELlog* log, const char* version) {
  if (log) log->SetVersionText(version);
}

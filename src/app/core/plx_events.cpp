/*
 * Keeps the list of operator event reasons and the log of events, both as fixed-size records. The
 * list lives in entries_, is loaded or converted by Load and written back by Save. Events reach
 * the log directly through Append, or through AppendLater, which queues them for a background
 * writer so that the caller does not wait for the disk. lock_ guards the list and the log file,
 * pending_mutex_ the queue and the stop flag; where both are held, lock_ is taken first. Append
 * and ReadLog drain the queue before their own work, and the destructor writes what is left.
 */
#include "app/core/plx_events.h"

#include <cstring>
#include <mutex>

#include "app/core/plx_data_file.h"
#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

constexpr const char* kListFile = "events2.dat";
constexpr const char* kOldListFile = "events.dat";
constexpr const char* kLogFile = "events.log";

struct DefaultReason {
  std::uint8_t id;
  bool notes;
  const char* name;
};
// These fill the first five entries when an older list is converted.
constexpr DefaultReason kDefaults[] = {
    {1, false, "Pausa programmata"}, {2, true, "Pausa non programmata"},
    {3, false, "Pulizia teste"},     {4, false, "Salto piega"},
    {5, false, "Salto cucitura"},
};

}  // namespace

std::array<std::uint8_t, OperatorEventRecord::kSize> OperatorEventRecord::Encode() const {
  std::array<std::uint8_t, kSize> b{};
  platform::StoreLe32(&b[0], static_cast<std::uint32_t>(time));
  platform::StoreLe32(&b[4], static_cast<std::uint32_t>(duration));
  std::uint32_t m = 0;
  // Copied as four raw bytes, so the bit pattern is stored without numeric conversion.
  std::memcpy(&m, &metres, 4);
  platform::StoreLe32(&b[8], m);
  b[12] = code;
  // The text fields adjoin: 13 + 38 = 51 and 51 + 77 = 128, where the last one ends. PutText
  // reserves a byte for the NUL, leaving 37 and 76 bytes of text.
  plx_data::PutText(&b[13], 38, description);
  plx_data::PutText(&b[51], 77, notes);
  return b;
}

// The offsets are not checked, so the caller must pass at least 128 bytes; ReadLog hands over
// exact record slices.
OperatorEventRecord OperatorEventRecord::Decode(std::span<const std::uint8_t> in) {
  OperatorEventRecord r;
  r.time = static_cast<std::int32_t>(platform::LoadLe32(&in[0]));
  r.duration = static_cast<std::int32_t>(platform::LoadLe32(&in[4]));
  const std::uint32_t m = platform::LoadLe32(&in[8]);
  std::memcpy(&r.metres, &m, 4);
  r.code = in[12];
  r.description = plx_data::GetText(&in[13], 38);
  r.notes = plx_data::GetText(&in[51], 77);
  return r;
}

void PlxEventList::Load() {
  bool convert = false;
  {
    std::unique_lock lock(lock_);
    // A record cut short by a power cut would shift every later one off its place.
    plx_data::CutPartialRecord(kLogFile, OperatorEventRecord::kSize);
    entries_.fill(0);
    // The old list is used only while the new one does not exist, so a successful conversion is
    // not repeated over later edits.
    convert = !platform::FileExists(kListFile) && platform::FileExists(kOldListFile);
  }
  if (!convert) {
    // Zeroed beforehand, so a short file leaves its remaining entries empty. The file is read into
    // this copy under the shared lock, and the exclusive lock is needed only for the assignment.
    std::array<std::uint8_t, kFileSize> bytes{};
    bool read = false;
    {
      std::shared_lock lock(lock_);
      platform::File f;
      if (f.Open(kListFile, platform::File::Mode::Read, false)) {
        f.Read(bytes.data(), bytes.size());
        read = true;
      }
    }
    if (read) {
      std::unique_lock lock(lock_);
      entries_ = bytes;
    }
    return;
  }
  platform::File f;
  if (!f.Open(kOldListFile, platform::File::Mode::Read, false)) return;
  std::array<std::uint8_t, kOldEntries * kEntrySize> old{};
  f.Read(old.data(), old.size());
  f.Close();
  {
    std::unique_lock lock(lock_);
    for (int i = 0; i < 5; ++i) {
      std::uint8_t* e = &entries_[i * kEntrySize];
      e[0] = kDefaults[i].id;
      e[1] = kDefaults[i].notes ? 1 : 0;
      plx_data::PutText(e + 2, 38, kDefaults[i].name);
    }
    // Old entries move up by five places to follow the defaults: old entry 0 becomes entry 5.
    std::memcpy(&entries_[5 * kEntrySize], old.data(), old.size());
  }
  // Outside the block above because Save takes lock_ itself and would deadlock if it were still
  // held.
  Save();
}

bool PlxEventList::Save() {
  std::unique_lock lock(lock_);
  LogPrint(GetLog(), plx_data::MainAppCategory(), "saving event list...");
  return plx_data::SaveWhole(
      kListFile, std::string_view(reinterpret_cast<const char*>(entries_.data()), entries_.size()));
}

PlxEventList::~PlxEventList() {
  {
    // Setting the flag under the mutex keeps the writer from missing it between testing its
    // condition and going to sleep.
    std::lock_guard pending(pending_mutex_);
    stop_writer_ = true;
  }
  pending_cv_.notify_all();
  writer_ = platform::Thread();
  std::unique_lock lock(lock_);
  // The writer returns on the stop flag without emptying the queue, so the remaining records are
  // written here.
  WritePendingLocked();
}

// The caller must hold lock_ exclusively, since the append may also rewrite the file to cut a
// partial record.
bool PlxEventList::WriteLocked(const OperatorEventRecord& record, std::int64_t* end) {
  const auto bytes = record.Encode();
  return plx_data::Append(
      kLogFile, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), end);
}

void PlxEventList::WritePendingLocked() {
  for (;;) {
    OperatorEventRecord record;
    {
      // Held only to take one record and released before the disk write, so AppendLater can go on
      // queueing meanwhile. Because the caller holds lock_, records reach the file in queue order.
      std::lock_guard pending(pending_mutex_);
      if (pending_.empty()) return;
      record = std::move(pending_.front());
      pending_.pop_front();
    }
    WriteLocked(record, nullptr);
  }
}

void PlxEventList::WriterThread() {
  for (;;) {
    {
      std::unique_lock pending(pending_mutex_);
      // The condition is tested again after every wake-up, so a spurious one, or a queue already
      // drained by Append, just leads back to waiting.
      pending_cv_.wait(pending, [this] { return stop_writer_ || !pending_.empty(); });
      if (stop_writer_) return;
    }
    // pending_mutex_ is released by now. Waiting for lock_ while holding it would reverse the
    // order used in WritePendingLocked and could deadlock.
    std::unique_lock lock(lock_);
    WritePendingLocked();
  }
}

int PlxEventList::Append(OperatorEventRecord& record, std::int64_t time) {
  std::unique_lock lock(lock_);
  // Earlier queued records go first, so the new one does not overtake them in the log.
  WritePendingLocked();
  // A time of 0 means now. The record is the caller's own, so the caller sees the time that was
  // stored.
  record.time = static_cast<std::int32_t>(time != 0 ? time : platform::Clock().Now().seconds);
  std::int64_t end = 0;
  if (!WriteLocked(record, &end)) return -1;
  // The end position gives the record's index: with 128-byte records, an end of 384 is 384 / 128 -
  // 1 = 2.
  return static_cast<int>(end / static_cast<std::int64_t>(OperatorEventRecord::kSize) - 1);
}

bool PlxEventList::AppendLater(OperatorEventRecord record) {
  // Stamped when the event is reported, not when the writer gets to it.
  record.time = static_cast<std::int32_t>(platform::Clock().Now().seconds);
  {
    std::lock_guard pending(pending_mutex_);
    // The queue is bounded, so a slow disk cannot make it grow without limit; the caller learns of
    // a refusal from the false result.
    if (pending_.size() >= kMaxPending) {
      LogPrint(GetLog(), plx_data::MainAppCategory(), "%s: %zu records wait, record %d refused",
               kLogFile, pending_.size(), static_cast<int>(record.code));
      return false;
    }
    pending_.push_back(std::move(record));
    // The writer starts with the first queued record. Testing and starting under pending_mutex_
    // keeps two callers from each creating one.
    if (!writer_.Joinable() && !stop_writer_)
      writer_ = platform::Thread("Event log", platform::ThreadPriority::BelowNormal,
                                 [this] { WriterThread(); });
  }
  pending_cv_.notify_one();
  return true;
}

int PlxEventList::LogEvent(std::uint8_t code, const std::string& description,
                           const std::string& notes) {
  OperatorEventRecord r;
  r.code = code;
  r.description = description.substr(0, 37);
  r.notes = notes.substr(0, 76);
  return Append(r, 0);
}

std::vector<OperatorEventRecord> PlxEventList::ReadLog() {
  {
    // Draining writes to the file and needs the exclusive lock; it is released before the shared
    // one is taken, as one thread must not hold both.
    std::unique_lock lock(lock_);
    WritePendingLocked();
  }
  std::shared_lock lock(lock_);
  std::vector<OperatorEventRecord> out;
  const auto bytes = ReadBoundedFile(kLogFile, file_limits::kDataFile);
  if (!bytes || bytes->size() < OperatorEventRecord::kSize) return out;
  // Rounds down, so a trailing partial record is ignored: 300 bytes hold two records of 128.
  const std::size_t count = bytes->size() / OperatorEventRecord::kSize;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(OperatorEventRecord::Decode(
        {p + i * OperatorEventRecord::kSize, OperatorEventRecord::kSize}));
  }
  return out;
}

std::uint8_t PlxEventList::Id(int index) const {
  std::shared_lock lock(lock_);
  // An index out of range gives 0, the same as an entry that was never filled.
  return index >= 0 && index < kEntries ? entries_[index * kEntrySize] : 0;
}

bool PlxEventList::NotesRequired(int index) const {
  std::shared_lock lock(lock_);
  return index >= 0 && index < kEntries && entries_[index * kEntrySize + 1] != 0;
}

std::string PlxEventList::Name(int index) const {
  std::shared_lock lock(lock_);
  if (index < 0 || index >= kEntries) return {};
  return plx_data::GetText(&entries_[index * kEntrySize + 2], 38);
}

void PlxEventList::SetEntry(int index, std::uint8_t id, bool notes_required,
                            const std::string& name) {
  // An index out of range is ignored without a message. A valid change stays in memory until Save
  // is called.
  if (index < 0 || index >= kEntries) return;
  std::unique_lock lock(lock_);
  std::uint8_t* e = &entries_[index * kEntrySize];
  e[0] = id;
  e[1] = notes_required ? 1 : 0;
  plx_data::PutText(e + 2, 38, name);
}

std::array<std::uint8_t, PlxEventList::kFileSize> PlxEventList::Bytes() const {
  // The lock covers the copying of the whole array, so the result cannot mix the states before and
  // after a SetEntry.
  std::shared_lock lock(lock_);
  return entries_;
}

#pragma once
// The operator event list ("events2.dat", the reasons an operator may give for a pause; converted
// once from the older "events.dat") and the append-only event log ("events.log"). One
// reader/writer lock keeps appends from any thread whole and in order, so the index an append
// returns is the position of the record it wrote. A thread that must not wait for the disk or
// for that lock (the automation loop) hands its record to the list's writer thread instead; the
// record keeps the time and the place in the order it had when it was handed over.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/thread.h"

// Event codes the system records itself; any other code is the id of a list entry.
enum PlxEventCode : std::uint8_t {
  kEventPowerOff = 100,
  kEventRemoteModeTimeout = 101,
  kEventStartJob = 102,
  kEventEndJob = 103,
  kEventMediaCode = 104,
  kEventInkLow = 105,
  kEventInkEnd = 106,
  kEventError = 200,
};

// One record of "events.log", 128 bytes.
struct OperatorEventRecord {
  static constexpr std::size_t kSize = 128;
  std::int32_t time = 0;      // seconds since 1970
  std::int32_t duration = 0;  // seconds, 0 = none
  float metres = 0;           // metres printed in the job, 0 = none
  std::uint8_t code = 0;
  std::string description;  // at most 37 characters stored
  std::string notes;        // at most 76 characters stored

  std::array<std::uint8_t, kSize> Encode() const;
  // `in` holds at least kSize bytes.
  static OperatorEventRecord Decode(std::span<const std::uint8_t> in);
};

class PlxEventList {
 public:
  // Records handed over and not yet written; beyond this a record is refused (logged).
  static constexpr std::size_t kMaxPending = 4096;
  static constexpr int kEntries = 40;
  static constexpr int kOldEntries = 35;
  static constexpr std::size_t kEntrySize = 40;
  static constexpr std::size_t kFileSize = kEntries * kEntrySize;

  // Clears the list, then reads "events2.dat"; when only "events.dat" exists, converts it (five
  // default reasons first) and saves the new file. Boot thread, and after a restore.
  void Load();
  // Writes the 1600 bytes to "events2.dat" and commits it; false when the write failed.
  bool Save();

  PlxEventList() = default;
  PlxEventList(const PlxEventList&) = delete;
  PlxEventList& operator=(const PlxEventList&) = delete;
  // Ends the writer thread and writes what it had not written yet.
  ~PlxEventList();

  // Appends one record stamped with `time` (now when 0); the record's time field is updated.
  // Records handed over earlier are written first. Returns the record's index in the log, -1 on
  // failure. Any thread.
  int Append(OperatorEventRecord& record, std::int64_t time);
  // Stamps the record now and hands it to the writer thread (started with the first record);
  // returns at once, touching neither the disk nor the list's lock. False when the record was
  // refused (kMaxPending records already wait). Any thread; meant for the automation loop.
  bool AppendLater(OperatorEventRecord record);
  // A record with the code, description and notes (cut to their fields) stamped now.
  int LogEvent(std::uint8_t code, const std::string& description, const std::string& notes);
  // The whole log; empty when the file is missing, empty or not read completely. A partial last
  // record is left out.
  std::vector<OperatorEventRecord> ReadLog();

  // Entries (index 0..39); the name is the text of the 38-byte field.
  std::uint8_t Id(int index) const;
  bool NotesRequired(int index) const;
  std::string Name(int index) const;
  void SetEntry(int index, std::uint8_t id, bool notes_required, const std::string& name);
  // The raw 1600 bytes, as saved (for the backup).
  std::array<std::uint8_t, kFileSize> Bytes() const;
  // Holds the list's lock shared, so that "events2.dat" is not rewritten while a backup reads it.
  std::shared_lock<std::shared_mutex> LockShared() const { return std::shared_lock(lock_); }

 private:
  // Writes every handed-over record, oldest first; lock_ is held exclusively.
  void WritePendingLocked();
  bool WriteLocked(const OperatorEventRecord& record, std::int64_t* end);
  void WriterThread();

  mutable std::shared_mutex lock_;
  std::array<std::uint8_t, kFileSize> entries_{};

  // Held only to move records in or out, never across a disk access.
  std::mutex pending_mutex_;
  std::condition_variable pending_cv_;
  std::deque<OperatorEventRecord> pending_;
  bool stop_writer_ = false;
  platform::Thread writer_;
};

/*
 * Writes the data files in three ways, whole, at an offset or as an appended record, and commits
 * each after a successful write. The outcome of these writes passes through Written, which
 * remembers the failing paths and reports only changes of state to the log and the hook. Append
 * first calls CutPartialRecord, so a torn tail cannot shift the records that follow. GetText and
 * PutText convert the fixed text fields inside such records.
 */
#include "app/core/plx_data_file.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/writefilter.h"
#include "platform/files.h"

namespace plx_data {

namespace {

std::atomic<WriteStateHook> write_state_hook{nullptr};
std::mutex failing_mu;
// Allocated once and never freed, so a write made while static objects are being destroyed still
// finds it.
std::set<std::string>* failing = new std::set<std::string>;  // files whose last write failed

// Logs and tells the hook when a file's writes turn from working to failing or back.
bool Written(const char* path, bool ok) {
  bool changed = false;
  {
    std::lock_guard lock(failing_mu);
    // True only on a change: insert reports a path not yet in the set, erase one that was there.
    // Three failures and then a success give two reports, one for each turn.
    changed = ok ? failing->erase(path) != 0 : failing->insert(path).second;
  }
  if (!changed) return ok;
  LogPrint(GetLog(), MainAppCategory(), ok ? "%s is written again" : "%s cannot be written", path);
  // Runs after failing_mu is released, so a hook that itself writes a data file does not deadlock
  // here.
  if (const WriteStateHook hook = write_state_hook.load(); hook != nullptr) hook(path, ok);
  return ok;
}

}  // namespace

void SetWriteStateHook(WriteStateHook hook) { write_state_hook.store(hook); }

int MainAppCategory() {
  static const int category = RegisterLogCategory(GetLog(), "MainApp");
  return category;
}

bool SaveWhole(const char* path, std::string_view bytes) {
  if (!Written(path, platform::WriteFileAtomic(path, bytes))) {
    LogPrint(GetLog(), MainAppCategory(), "cannot write %s", path);
    return false;
  }
  return CommitFile(path);
}

bool CutPartialRecord(const char* path, std::size_t record_size) {
  const auto size = platform::FileSize(path);
  // The zero test must come before the remainder, which would otherwise divide by zero. An empty
  // file counts as whole.
  if (!size || record_size == 0 || static_cast<std::uint64_t>(*size) % record_size == 0)
    return true;
  // Rare (once after a power cut): the whole records are written anew, atomically, rather than
  // the file cut in place.
  const auto bytes = ReadBoundedFile(path, file_limits::kDataFile);
  if (!bytes) {
    LogPrint(GetLog(), MainAppCategory(), "%s: cannot read to cut its partial record", path);
    return false;
  }
  // For 300 bytes of 128-byte records, whole is 256 and the tail is 44 bytes.
  const std::size_t whole = bytes->size() - bytes->size() % record_size;
  const std::string_view tail = std::string_view(*bytes).substr(whole);
  const std::string side = std::string(path) + ".partial";
  platform::File out;
  // The tail must be synced to the side file before the main file is shortened; if any step fails,
  // the main file is not rewritten.
  bool ok = out.Open(side, platform::File::Mode::Append, false) && out.Write(tail) && out.Sync();
  out.Close();
  if (ok) CommitFile(side.c_str());
  ok = ok && platform::WriteFileAtomic(path, std::string_view(*bytes).substr(0, whole));
  if (!ok) {
    LogPrint(GetLog(), MainAppCategory(), "%s: cannot cut its partial record of %zu bytes", path,
             tail.size());
    return false;
  }
  CommitFile(path);
  LogPrint(GetLog(), MainAppCategory(), "%s: partial record of %zu bytes moved to %s", path,
           tail.size(), side.c_str());
  return true;
}

bool WriteAt(const char* path, std::int64_t offset, std::string_view bytes) {
  platform::File f;
  const bool opened = platform::FileExists(path)
                          ? f.Open(path, platform::File::Mode::ReadWrite, false)
                          : f.Open(path, platform::File::Mode::Write, false);
  const bool ok = opened && f.Seek(offset) && f.Write(bytes) && f.Sync();
  f.Close();
  if (!Written(path, ok)) {
    LogPrint(GetLog(), MainAppCategory(), "cannot write %s", path);
    return false;
  }
  return CommitFile(path);
}

bool Append(const char* path, std::string_view bytes, std::int64_t* end_pos) {
  platform::File f;
  // The length of bytes serves as the record size, so one file must always be appended to with
  // records of the same length.
  const bool ok = CutPartialRecord(path, bytes.size()) &&
                  f.Open(path, platform::File::Mode::Append, false) && f.Write(bytes) && f.Sync();
  // The position has to be read before Close; -1 marks a file that was not opened.
  const std::int64_t pos = f.IsOpen() ? f.Tell() : -1;
  f.Close();
  if (!Written(path, ok && pos >= 0)) {
    LogPrint(GetLog(), MainAppCategory(), "cannot append to %s", path);
    return false;
  }
  if (end_pos != nullptr) *end_pos = pos;
  // The record is already synced at this point, so the commit's result does not change the answer,
  // unlike in SaveWhole and WriteAt.
  CommitFile(path);
  return true;
}

std::string GetText(const std::uint8_t* p, std::size_t size) {
  const void* nul = std::memchr(p, 0, size);
  const std::size_t n =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : size;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void PutText(std::uint8_t* p, std::size_t size, std::string_view text) {
  // Without this, size - 1 would wrap around to a huge length.
  if (size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(p, text.data(), n);
  std::memset(p + n, 0, size - n);
}

}  // namespace plx_data

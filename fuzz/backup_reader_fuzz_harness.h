#pragma once
// Decodes any bytes as a backup blob (or an older parameter file). A refused blob says why with
// one of the reader's texts; a decoded backup keeps the promises of its type: sizes that add
// up, data for every entry, terminated texts, only safe file paths. Shared by the fuzz target
// and by the regression test of its findings, so it needs no sanitizer to fail.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "frameworklib/backup.h"

namespace backup_fuzz {

// The first broken promise, or "" when every check held.
inline std::string CheckBackupBlob(std::span<const std::uint8_t> blob) {
  std::string error;
  const auto backup = DecodeBackup(blob, error);
  if (!backup) {
    static const char* const kTexts[] = {
        "<Invalid backup file header>",    "<Invalid backup file list>",
        "<Invalid backup file data>",      "<Backup file decompression error>",
        "Invalid parameter file!",         "Invalid parameter file length!",
        "Parameter file decompression error!"};
    for (const char* text : kTexts)
      if (error == text) return {};
    return "refused with the unknown error \"" + error + "\"";
  }
  if (!error.empty()) return "decoded, yet the error \"" + error + "\"";
  const BackupHeader& h = backup->header;
  if (h.version < kBackupVersion) return "version " + std::to_string(h.version) + " kept";
  if (h.count != static_cast<int>(backup->entries.size()))
    return "count " + std::to_string(h.count) + " for " +
           std::to_string(backup->entries.size()) + " entries";
  if (std::memchr(h.description, 0, sizeof h.description) == nullptr)
    return "unterminated description";
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < backup->entries.size(); ++i) {
    const BackupEntry& e = backup->entries[i];
    const std::string which = "entry " + std::to_string(i);
    if (std::memchr(e.path, 0, sizeof e.path) == nullptr) return which + ": unterminated path";
    if (std::memchr(e.text, 0, sizeof e.text) == nullptr) return which + ": unterminated text";
    if (e.IsMarker()) {
      if (e.size != 0) return which + ": a marker with data";
      continue;
    }
    if (e.size < 0) return which + ": negative size";
    if (!IsSafeBackupPath(e.path)) return which + ": unsafe path \"" + e.path + "\"";
    sum += e.size;
  }
  if (sum != h.total_size) return "sizes add up to " + std::to_string(sum) + ", not the total";
  if (static_cast<std::size_t>(sum) != backup->data.size())
    return "data of " + std::to_string(backup->data.size()) + " bytes for the total " +
           std::to_string(sum);
  if (h.total_size > kMaxBackupTotalBytes) return "total above the limit";
  return {};
}

}  // namespace backup_fuzz

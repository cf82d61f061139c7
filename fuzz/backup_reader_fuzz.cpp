// Decodes any bytes as a backup blob (or an older parameter file). A decoded backup must keep
// the promises of its type: sizes that add up, data for every entry, only safe file paths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frameworklib/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto backup = DecodeBackup({data, size}, error);
  if (!backup) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (backup->header.version < kBackupVersion ||
      backup->header.count != static_cast<int>(backup->entries.size()))
    std::abort();
  std::int64_t sum = 0;
  for (const BackupEntry& e : backup->entries) {
    if (std::memchr(e.path, 0, sizeof e.path) == nullptr ||
        std::memchr(e.text, 0, sizeof e.text) == nullptr)
      std::abort();
    if (e.IsMarker()) {
      if (e.size != 0) std::abort();
      continue;
    }
    if (e.size < 0 || !IsSafeBackupPath(e.path)) std::abort();
    sum += e.size;
  }
  if (sum != backup->header.total_size || static_cast<std::size_t>(sum) != backup->data.size())
    std::abort();
  return 0;
}

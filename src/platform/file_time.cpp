#include "platform/file_time.h"

#include <sys/stat.h>

#include <string>

#include "platform/files.h"

namespace platform {

std::optional<std::int64_t> FileModifiedTime(std::string_view path) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace platform

#include "frameworklib/bounded_file.h"

#include "frameworklib/log.h"
#include "platform/files.h"

void LogFileTooLarge(std::string_view path, std::size_t max_bytes) {
  const std::string name(path);
  LogPrint(GetLog(), 0, "File %s refused: larger than %zu bytes", name.c_str(), max_bytes);
}

std::optional<std::string> ReadBoundedFile(std::string_view path, std::size_t max_bytes,
                                           bool text) {
  bool too_large = false;
  std::optional<std::string> bytes = text ? platform::ReadTextFile(path, max_bytes, &too_large)
                                          : platform::ReadFile(path, max_bytes, &too_large);
  if (too_large) LogFileTooLarge(path, max_bytes);
  return bytes;
}

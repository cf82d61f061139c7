#include "app/core/plx_data_file.h"

#include <cstring>

#include "frameworklib/log.h"
#include "frameworklib/writefilter.h"
#include "platform/files.h"

namespace plx_data {

int MainAppCategory() {
  static const int category = RegisterLogCategory(GetLog(), "MainApp");
  return category;
}

bool SaveWhole(const char* path, std::string_view bytes) {
  if (!platform::WriteFileAtomic(path, bytes)) {
    LogPrint(GetLog(), MainAppCategory(), "cannot write %s", path);
    return false;
  }
  return CommitFile(path);
}

bool Append(const char* path, std::string_view bytes, std::int64_t* end_pos) {
  platform::File f;
  if (!f.Open(path, platform::File::Mode::Append, false)) {
    LogPrint(GetLog(), MainAppCategory(), "cannot open %s", path);
    return false;
  }
  const bool ok = f.Write(bytes) && f.Sync();
  const std::int64_t pos = f.Tell();
  f.Close();
  if (!ok || pos < 0) {
    LogPrint(GetLog(), MainAppCategory(), "cannot append to %s", path);
    return false;
  }
  if (end_pos != nullptr) *end_pos = pos;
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
  if (size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(p, text.data(), n);
  std::memset(p + n, 0, size - n);
}

}  // namespace plx_data

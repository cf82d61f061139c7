#include "frameworklib/writefilter.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/utils.h"
#include "platform/os_version.h"
#include "writefilterlib/writefilterlib.h"

namespace {

// The product types of the IoT editions (GetProductInfo).
constexpr std::uint32_t kIotProductTypes[] = {0x7B, 0xB9, 0xBC, 0xBF};
constexpr std::uint16_t kEmbeddedSuite = 0x40;

bool IsRelative(const std::wstring& path) {
  return path.empty() || !(path[0] == L'\\' || path[0] == L'/' || (path.size() >= 2 && path[1] == L':'));
}

void LogCommitFailed(const std::string& path, int rc) {
  LogPrint(GetLog(), WriteFilterLogCategory.load(), "writefilterlib: '%s' commit failed (%d)", path.c_str(),
           rc);
}

// A wide text for the log, whatever it holds.
std::string Printable(const std::wstring& text) {
  try {
    return ToUtf8(text);
  } catch (const std::domain_error&) {
    return "?";
  }
}

}  // namespace

bool WriteFilterInit() {
  GetLog();
  if (!InitWriteFilterLibrary()) return false;
  return InitSystemInfo();
}

bool InitWriteFilterLibrary() {
  if (WriteFilterInitDone.exchange(true)) return false;
  QELlog* log = GetLog();
  const int category = RegisterLogCategory(log, "WriteFilter");
  WriteFilterLogCategory.store(category);
  LogPrint(log, category, "writefilterlib: version '%s' initializing...", WriteFilterVersion());
  const WriteFilterSettings settings{0, &WriteFilterLogSink};
  const int rc = WriteFilterStartup(&settings);
  if (rc >= 0) {
    WriteFilterAvailable.store(true);
    LogPrint(log, category, "writefilterlib: initialization completed");
    return true;
  }
  if (rc == WF_NOT_AVAILABLE) {
    WriteFilterAvailable.store(false);
    LogPrint(log, category, "writefilterlib: write filter not available on this machine");
    // An embedded edition is expected to have a write filter.
    return !IsEmbeddedEdition();
  }
  // The library did not start for another reason: commits still go to it, so that each failure
  // shows in the log instead of passing as a success.
  WriteFilterAvailable.store(true);
  LogPrint(log, category, "writefilterlib: initialization failed (%d)", rc);
  return false;
}

bool InitSystemInfo() {
  EmbeddedEditionFlag.store(IsEmbeddedEdition());
  SystemLogCategory.store(RegisterLogCategory(GetLog(), "System"));
  return true;
}

int WriteFilterShutdown() {
  const int rc = WriteFilterCleanup();
  WriteFilterAvailable.store(false);
  WriteFilterInitDone.store(false);
  return rc;
}

bool CommitFileW(const wchar_t* path) {
  if (!WriteFilterAvailable.load()) return true;
  if (!path) {
    const int rc = WriteFilterCommitFile(nullptr);
    LogCommitFailed("(null)", rc);
    return false;
  }
  std::wstring absolute(path);
  if (IsRelative(absolute)) {
    absolute = AbsolutePath(absolute);
    if (absolute.empty()) {  // beyond the system's path length
      LogCommitFailed(Printable(path), WF_ERROR);
      return false;
    }
  }
  std::string utf8;
  try {
    utf8 = ToUtf8(absolute);
  } catch (const std::domain_error&) {
    LogCommitFailed(Printable(absolute), WF_ERROR);
    return false;
  }
  if (const int rc = WriteFilterCommitFile(utf8.c_str()); rc < 0) {
    LogCommitFailed(utf8, rc);
    return false;
  }
  return true;
}

bool CommitFile(const char* path) {
  if (!WriteFilterAvailable.load()) return true;
  if (!path) return CommitFileW(nullptr);
  try {
    return CommitFileW(ToUtf16(path).c_str());
  } catch (const std::domain_error&) {
    LogCommitFailed(path, WF_ERROR);
    return false;
  }
}

bool CommitDirectory(const char* directory) {
  if (!directory) return false;
  std::vector<std::wstring> files;
  try {
    files = ListFilesRecursive(ToUtf16(directory));
  } catch (const std::domain_error&) {
    return false;
  }
  for (const std::wstring& file : files)
    if (!CommitFileW(file.c_str())) return false;
  return true;
}

bool EnableWriteFilter() { return WriteFilterAvailable.load() && WriteFilterEnable() >= 0; }

bool DisableWriteFilter() { return WriteFilterAvailable.load() && WriteFilterDisable() >= 0; }

bool IsWriteFilterEnabled() {
  if (!WriteFilterAvailable.load()) return false;
  int current = 0;
  int next = 0;
  return WriteFilterGetState(&current, &next) >= 0 && current != 0;
}

bool IsEmbeddedEdition() {
  const std::optional<platform::OsVersion> version = platform::GetOsVersion();
  if (!version) return false;
  if (version->suite_mask & kEmbeddedSuite) return true;
  if (!version->product_type) return false;
  for (const std::uint32_t type : kIotProductTypes)
    if (*version->product_type == type) return true;
  return false;
}

// Information and errors look alike in the log: the level is not shown.
void WriteFilterLogSink(const char* text, int /*level*/) {
  LogPrint(GetLog(), WriteFilterLogCategory.load(), "writefilterlib: '%s'", text ? text : "");
}

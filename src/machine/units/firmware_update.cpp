/*
 * Checks a firmware file, runs an external flash tool on it and turns the way the tool ended into
 * a result, blocking the caller throughout. UnitFirmwareToFlash yields a path when the file's
 * version differs from the board's; UpdateUnitFirmware scans the file it is given as S-records and
 * runs the tool up to three times. The tool path, the progress sink and the set of paths already
 * handed out sit in one process-wide state behind a mutex, which is released before the sink is
 * called or the tool runs.
 */
#include "machine/units/firmware_update.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/flash_tool_results.h"
#include "platform/process.h"
#include "platform/srecord.h"

namespace {

// Also the highest index used on kFlashToolResultTexts, so that table must reach at least this
// far.
constexpr int kLastKnownCode = 18;
// Codes 15 to 18 earn another run in UpdateUnitFirmware; 1 to 14 end the update at once.
constexpr int kFirstRetriedCode = 15;

// The mutex guards the other three fields. It is not recursive, so Progress and ToolPath must not
// be called while it is held.
struct State {
  std::mutex mutex;
  std::string tool_path;
  FlashProgressSink sink = nullptr;
  std::set<std::string> flashed;
};
// Allocated on first use and never freed, so it stays valid for code that still runs during
// process exit.
State& S() {
  static State* s = new State;
  return *s;
}

// A unit with debug level 0 logs nothing; a null unit logs under category 0. Text beyond 511
// characters is cut.
void UnitLog(const QELdrv* unit, const char* format, ...) __attribute__((format(printf, 2, 3)));
void UnitLog(const QELdrv* unit, const char* format, ...) {
  if (unit != nullptr && unit->DebugLevel() == 0) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogPrint(GetLog(), unit != nullptr ? unit->LogCategory() : 0, "%s", text);
}

void Progress(const char* text) {
  FlashProgressSink sink;
  {
    // Copying the sink under the lock and calling it afterwards lets a sink call
    // SetFlashProgressSink without a deadlock.
    std::lock_guard lock(S().mutex);
    sink = S().sink;
  }
  if (sink != nullptr)
    sink(text);
  else
    AutoProgressText(text);
}

// Without a set path the tool is expected beside the running module: "/a/b/app" gives
// "/a/b/VantelFlash", and a module path without a slash gives "./VantelFlash".
std::string ToolPath() {
  {
    std::lock_guard lock(S().mutex);
    if (!S().tool_path.empty()) return S().tool_path;
  }
  const std::string module = platform::ModulePath();
  const std::size_t slash = module.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) +
         "/VantelFlash";
}

}  // namespace

bool CheckSRecordFile(const QELdrv* unit, const char* path) {
  if (path == nullptr) return false;
  std::FILE* f = std::fopen(platform::NativePath(path).c_str(), "rb");
  if (f == nullptr) return false;
  // Line by line through one buffer: a record line is far shorter than kCarryMax, so a longer
  // remainder is a fault of the file.
  constexpr std::size_t kChunk = 65536;
  // This bound also keeps each read inside the buffer: at most 1024 carried bytes plus 65536 new
  // ones.
  constexpr std::size_t kCarryMax = 1024;
  std::vector<char> buffer(kChunk + kCarryMax);
  std::size_t have = 0, total = 0;
  platform::SRecordScan scan;
  for (;;) {
    const std::size_t n = std::fread(buffer.data() + have, 1, kChunk, f);
    total += n;
    have += n;
    if (total > platform::kMaxSRecordFileBytes) {
      scan.error = platform::SRecordFileError::TooLarge;
      break;
    }
    // The empty read still passes through the scanner, so a remainder carried from the last chunk
    // is judged too.
    const bool at_end = n == 0;
    const std::size_t taken =
        platform::CheckSRecordLines(std::string_view(buffer.data(), have), at_end, &scan);
    if (scan.done || at_end) break;
    have -= taken;
    if (have > kCarryMax) {
      scan.error = platform::SRecordFileError::BadRecord;
      break;
    }
    // The unfinished line moves to the front and the next read appends to it: with 65536 bytes
    // held and 65500 taken, 36 move. Source and target may overlap, hence memmove.
    std::memmove(buffer.data(), buffer.data() + taken, have);
  }
  std::fclose(f);
  switch (scan.error) {
    case platform::SRecordFileError::None:
      return true;
    case platform::SRecordFileError::BadChecksum:
      UnitLog(unit, "SREC(%s) Wrong checksum", path);
      return false;
    case platform::SRecordFileError::NoEndRecord:
      UnitLog(unit, "SREC(%s) No end record", path);
      return false;
    case platform::SRecordFileError::TooLarge:
      UnitLog(unit, "SREC(%s) File too large", path);
      return false;
    default:
      UnitLog(unit, "SREC(%s) Invalid format", path);
      return false;
  }
}

int RunFlashTool(const QELdrv* unit, const char* progress_text, int node, const char* path,
                 bool reset) {
  FieldBusManager::Instance().WaitAfterStop();
  std::vector<std::string> argv = {ToolPath()};
  if (reset) argv.emplace_back("-reset");
  argv.push_back("-node=" + std::to_string(node));
  argv.emplace_back(path != nullptr ? path : "");
  platform::Process tool;
  int output = -1;
  if (!tool.StartPiped(argv, &output)) {
    UnitLog(unit, "VantelFlash could not be started (%s)", argv[0].c_str());
    return kFlashToolNotStarted;
  }
  // One time limit covers both reading the output and waiting for the exit.
  const std::int64_t start_ms = platform::MonotonicMs();
  const auto overdue = [&] { return platform::MonotonicMs() - start_ms > kFlashToolLimitMs; };
  // Every byte the tool writes counts one percent.
  long long count = 0;
  char bytes[256];
  char text[320];
  bool killed = false;
  for (;;) {
    const int r = platform::ReadPipe(output, bytes, sizeof bytes, 50);
    if (r == 0 || r == -2) break;
    for (int i = 0; i < r; ++i) {
      std::snprintf(text, sizeof text, "%s %lld%%", progress_text ? progress_text : "", ++count);
      Progress(text);
    }
    if (overdue()) {
      killed = true;
      break;
    }
  }
  platform::ClosePipe(output);
  // The code is the process's: wait for its end, not only for its output's.
  std::optional<platform::Process::ExitStatus> status;
  while (!killed && !(status = tool.WaitStatus(50))) killed = overdue();
  if (killed) tool.Kill();

  int code = kFlashToolUnknownEnd;
  // Must be tested first: a killed run leaves status empty, and the branches below dereference it.
  if (killed) {
    UnitLog(unit, "VantelFlash still running after %lld s: stopped", kFlashToolLimitMs / 1000);
  } else if (status->signal != 0) {
    UnitLog(unit, "VantelFlash ended by signal %d", status->signal);
  } else if (status->code < 0 || status->code > kLastKnownCode) {
    UnitLog(unit, "VantelFlash unknown result %d", status->code);
  } else {
    code = status->code;
    if (code == 0)
      Progress("Update done: reconnecting...");
    else
      UnitLog(unit, "VantelFlash %s", platform::kFlashToolResultTexts[code]);
  }
  // Every run that started waits these 15 s, failed and killed ones included; only a failed start
  // returns without it.
  platform::SleepMs(15000);
  return code;
}

// Returns 1 on success, 4 when the file fails the check before any tool run, and 6 when flashing
// fails. Only the first attempt passes -reset: codes 16 then 0 mean a second run without it and a
// result of 1.
int UpdateUnitFirmware(const QELdrv* unit, const char* progress_text, int node, const char* path) {
  if (!CheckSRecordFile(unit, path)) return 4;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const int code = RunFlashTool(unit, progress_text, node, path, attempt == 1);
    if (code == 0) return 1;
    if (code < kFirstRetriedCode || code > kLastKnownCode) return 6;
  }
  return 6;
}

// Returns 0 for any name that does not fit. With name "AB", "AB-12.mhx" leaves "12" and gives 12,
// while "AB-C-3.mhx" leaves "C-3" and gives 0.
int FirmwareFileVersion(const char* name, const std::string& path) {
  if (name == nullptr) return 0;
  const std::size_t slash = path.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = std::string(name) + "-";
  constexpr std::string_view kExtension = ".mhx";
  if (file.size() <= prefix.size() + kExtension.size() || file.compare(0, prefix.size(), prefix) != 0 ||
      file.compare(file.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
    return 0;
  const std::string digits =
      file.substr(prefix.size(), file.size() - prefix.size() - kExtension.size());
  // Five digits at most keep the sum far from overflow; 40000 passes here and is refused by the
  // range check below.
  if (digits.size() > 5) return 0;
  long version = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    version = version * 10 + (c - '0');
  }
  return version >= 1 && version <= 32767 ? static_cast<int>(version) : 0;
}

std::string UnitFirmwareToFlash(const QELdrv* unit, const char* name, int board_version) {
  std::string path;
  if (FindFirmwareFile(name, "mhx", &path) == 0) return "";
  const int version = FirmwareFileVersion(name, path);
  if (version == 0) {
    UnitLog(unit, "Firmware file %s refused: not <name>-<1..32767>.mhx", path.c_str());
    return "";
  }
  // Only equality stops the update, so a file with a lower version than the board's is flashed as
  // well.
  if (version == board_version) return "";
  std::lock_guard lock(S().mutex);
  // The path is recorded as it is handed out, before any flashing, so each path is returned once
  // until ResetFlashedFirmware clears the set.
  if (!S().flashed.insert(path).second) {
    UnitLog(unit, "%s was flashed, but the board reports version %d: not flashed again",
            path.c_str(), board_version);
    return "";
  }
  return path;
}

// An empty path brings back the default beside the module.
void SetFlashToolPath(const std::string& path) {
  std::lock_guard lock(S().mutex);
  S().tool_path = path;
}

// Null sends progress to AutoProgressText again. A call already under way may still reach the
// previous sink after this returns.
void SetFlashProgressSink(FlashProgressSink sink) {
  std::lock_guard lock(S().mutex);
  S().sink = sink;
}

void ResetFlashedFirmware() {
  std::lock_guard lock(S().mutex);
  S().flashed.clear();
}

#include "frameworklib/crash_handler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "frameworklib/log.h"

namespace {

struct CrashHandlerState {
  std::atomic<CrashCallback> callback{nullptr};
  std::atomic<CrashScreen> screen{nullptr};
  std::mutex lines_mu;
  std::vector<std::string> lines;  // guarded by lines_mu
};

CrashHandlerState& HandlerState() {
  static CrashHandlerState state;
  return state;
}

// The screen keeps copies: the log's ring reuses its slots while the other threads go on
// logging, and the screen may stand for hours.
void AppendCrashLine(const char* text) {
  CrashHandlerState& s = HandlerState();
  std::lock_guard lock(s.lines_mu);
  if (s.lines.size() < static_cast<std::size_t>(kCrashScreenSlots - 1))
    s.lines.emplace_back(text ? text : "");
}

[[noreturn]] void ExitLikeDoubleClick(const std::vector<std::string>&) {
  platform::ExitImmediately(3);
}

void OnCrashReport(const platform::CrashReport& report) { CrashFilter(report); }

// "ns::f(int) const" -> "ns::f": cut at the parameter list that closes last.
std::string NameOnly(const std::string& full) {
  const std::size_t close = full.rfind(')');
  if (close == std::string::npos) return full;
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (full[i] == ')')
      ++depth;
    else if (full[i] == '(' && --depth == 0)
      return full.substr(0, i);
  }
  return full;
}

}  // namespace

void InstallCrashHandler(bool on, CrashCallback beforeCrash) {
  HandlerState().callback.store(beforeCrash);
  if (!on) {
    platform::RemoveCrashSignals();
    return;
  }
  if (!platform::InstallCrashSignals(OnCrashReport))
    LogPrint(GetLog(), 0, "Crash handler not installed");
}

void StopCrashHandler() { platform::StopCrashSignals(); }

void SetCrashScreen(CrashScreen screen) { HandlerState().screen.store(screen); }

std::vector<std::string> CrashScreenLines() {
  CrashHandlerState& s = HandlerState();
  std::lock_guard lock(s.lines_mu);
  return s.lines;
}

std::string ExceptionText(const platform::CrashReport& report) {
  using platform::CrashKind;
  switch (report.kind) {
    case CrashKind::AccessViolation:
      return report.write_access ? "EXCEPTION_ACCESS_VIOLATION (WRITE)"
                                 : "EXCEPTION_ACCESS_VIOLATION (READ)";
    case CrashKind::StackOverflow:
      return "EXCEPTION_STACK_OVERFLOW";
    case CrashKind::IllegalInstruction:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case CrashKind::IntDivideByZero:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case CrashKind::FltDivideByZero:
      return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case CrashKind::Other:
      break;
  }
  return "EXCEPTION_UNKNOWN";
}

int CrashFilter(const platform::CrashReport& report) {
  StackWalker walker;
  if (const CrashCallback callback = HandlerState().callback.load()) callback();
  const std::string name = ExceptionText(report);
  AppendCrashLine(LogPrint(GetLog(), 0, "FATAL ERROR: %s", name.c_str()));
  const int count = std::clamp(report.frame_count, 0, platform::kMaxCrashFrames);
  walker.WalkStack({report.frames, static_cast<std::size_t>(count)});
  FlushLog(GetLog());
  // Everything is in the log file: the faulting thread may stop waiting for us.
  platform::CrashReportDone();
  const CrashScreen screen = HandlerState().screen.load();
  (screen ? screen : ExitLikeDoubleClick)(CrashScreenLines());
  return 0;
}

std::string StackLineText(const StackFrameInfo& entry) {
  const std::string& name = !entry.und_full_name.empty() ? entry.und_full_name
                            : !entry.und_name.empty()    ? entry.und_name
                                                         : entry.name;
  char line[1200];
  if (name.empty())
    std::snprintf(line, sizeof line, "    <Unknown function at offset #0x%X>",
                  static_cast<unsigned>(entry.offset));
  else if (entry.line_number != 0)
    std::snprintf(line, sizeof line, "    %s:%d", name.c_str(),
                  static_cast<int>(entry.line_number));
  else
    std::snprintf(line, sizeof line, "    %s", name.c_str());
  return line;
}

bool StackWalker::LoadSymbols() {
  if (!modules_loaded_) modules_loaded_ = symbols_.Load();
  return modules_loaded_;
}

bool StackWalker::WalkStack(std::span<const std::uintptr_t> frames) {
  LoadSymbols();
  StackFrameInfo entry;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uintptr_t pc = frames[i];
    if (i + 1 < frames.size() && frames[i + 1] == pc) {
      OnSymbolError("StackWalk64-Endless-Callstack!", 0, pc);
      return true;
    }
    entry = StackFrameInfo{};
    entry.offset = pc;
    if (pc != 0) {
      // A return address points after its call, which may be the last instruction of the
      // function: look up the call itself.
      platform::ModuleSymbols::Found found;
      if (symbols_.Lookup(i == 0 ? pc : pc - 1, found)) {
        entry.name = found.name;
        entry.und_full_name = platform::DemangleSymbol(found.name);
        entry.und_name = NameOnly(entry.und_full_name);
        entry.offset_from_symbol = pc - found.start;
        entry.module_name = found.module;
      } else {
        OnSymbolError("SymGetSymFromAddr64", 0, pc);
      }
    }
    OnFrame(i == 0 ? kFirstFrame : kNextFrame, entry);
  }
  OnFrame(kLastFrame, entry);
  return true;
}

bool StackWalker::WalkStack() {
  const std::vector<std::uintptr_t> frames = platform::CaptureStack(platform::kMaxCrashFrames);
  return WalkStack(frames);
}

void StackWalker::OnFrame(int type, const StackFrameInfo& entry) {
  if (type == kLastFrame || entry.offset == 0) return;
  const std::string line = StackLineText(entry);
  AppendCrashLine(LogPrint(GetLog(), 0, "%s", line.c_str()));
}

void StackWalker::OnSymbolError(const char*, std::uint32_t, std::uint64_t) {}

#pragma once
// Stands in for the unhandled-exception filter and the debug-help library: the fatal signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) are caught, the faulting thread's stack is
// captured, and the report is handed to a watcher thread started at installation, which runs
// the framework's crash filter in an ordinary thread context. The signal handler itself does
// only async-signal-safe work: it fills a fixed report, writes it into a pipe and waits.
//
// The faulting thread waits until the crash filter calls CrashReportDone (then it waits for
// the process to end), or at most kCrashReportTimeoutMs, after which it ends the process with
// exit code 3 itself. A fault on a second thread while one is handled waits as well; a fault of
// the faulting thread inside its own handler ends the process (the signal is blocked there).
//
// Symbols come from the symbol tables of the mapped ELF modules (no line numbers).

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kMaxCrashFrames = 96;
inline constexpr int kCrashReportTimeoutMs = 20'000;

enum class CrashKind : std::uint8_t {
  AccessViolation,     // SIGSEGV, SIGBUS
  StackOverflow,       // SIGSEGV close to the stack pointer
  IllegalInstruction,  // SIGILL
  IntDivideByZero,     // SIGFPE, FPE_INTDIV
  FltDivideByZero,     // SIGFPE, FPE_FLTDIV
  Other,               // SIGABRT and every other code
};

// What the handler captured; a plain record so that it can pass through a pipe.
struct CrashReport {
  int signal = 0;
  int code = 0;  // si_code
  CrashKind kind = CrashKind::Other;
  bool write_access = false;  // an access violation on a write
  std::uintptr_t fault_address = 0;
  std::uintptr_t pc = 0;
  std::uintptr_t sp = 0;
  int frame_count = 0;
  std::uintptr_t frames[kMaxCrashFrames] = {};  // innermost first, starting at the faulting pc
};

using CrashReportHandler = void (*)(const CrashReport& report);

// Installs the signal handlers (remembering the previous ones) and starts the watcher thread on
// first use; on_crash runs on the watcher thread. Installing again replaces on_crash. The
// calling thread gets an alternate signal stack, as every Thread has from its start, so a stack
// overflow there is reported.
bool InstallCrashSignals(CrashReportHandler on_crash);
// Puts the previous handlers back; the watcher stays idle.
void RemoveCrashSignals();
// As RemoveCrashSignals, and ends the watcher thread, waiting for it (at exit: no thread of
// ours outlives the program's own end). A later InstallCrashSignals starts a new one.
void StopCrashSignals();
// Called by on_crash once the report is safe (logged): the faulting thread stops its timed wait.
void CrashReportDone();

// Ends the process at once with code: no destructors or exit handlers run (the state of a
// crashed process cannot be trusted).
[[noreturn]] void ExitImmediately(int code);

// The calling thread's return addresses, innermost first, skipping this function.
std::vector<std::uintptr_t> CaptureStack(int max_frames);

// The function symbols of every module mapped into the process.
class ModuleSymbols {
 public:
  struct Found {
    std::string name;          // as stored (mangled for C++)
    std::uintptr_t start = 0;  // the symbol's address
    std::string module;        // path of the module
  };
  // Reads the symbol tables (.symtab, else .dynsym) of every loaded module; false when no
  // module could be read.
  bool Load();
  // The function containing address; false when no symbol covers it.
  bool Lookup(std::uintptr_t address, Found& out) const;
  std::size_t ModuleCount() const { return modules_.size(); }

 private:
  struct Symbol {
    std::uintptr_t start;
    std::uintptr_t size;
    std::uint32_t name;  // offset in the module's string table
  };
  struct Module {
    std::string path;
    std::uintptr_t low = 0, high = 0;  // mapped address range
    std::string strings;
    std::vector<Symbol> symbols;  // sorted by start
  };
  std::vector<Module> modules_;
};

// The readable form of a C++ symbol name; the name itself when it is not a mangled one.
std::string DemangleSymbol(const std::string& name);

}  // namespace platform

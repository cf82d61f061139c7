#pragma once
// The crash handler. When a thread faults (a fatal signal: invalid access, illegal
// instruction, division by zero, abort), the application's pre-crash callback secures the
// machine, the fault is named in the log as "FATAL ERROR: %s" followed by one line per stack
// frame, the log is flushed so that every earlier line is in its file, and the crash screen
// lists those lines until the operator ends the program with exit code 3 (the shell then
// starts it again).
//
// Threads: the faulting thread only captures its stack and waits (see platform/
// crash_signals.h); the callback, the logging and the crash screen run on the crash watcher
// thread, which exists from the first InstallCrashHandler(true, ...) on. The other threads
// keep running: the callback is the place to stop machine motion.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/crash_signals.h"

// A function without arguments and result, called before the crash is logged.
using CrashCallback = void (*)();

// on: makes CrashFilter the handler of fatal faults; off: removes it. The callback is stored in
// both cases (null: none).
void InstallCrashHandler(bool on, CrashCallback beforeCrash);
// At the program's end: the handler off and the watcher thread ended.
void StopCrashHandler();

// Handles one fault: callback, "FATAL ERROR: %s", the stack lines, FlushLog, then the crash
// screen, which ends the process. Returns 0 only when a crash screen returns.
int CrashFilter(const platform::CrashReport& report);

// The fault's name: "EXCEPTION_ACCESS_VIOLATION (WRITE)" / "(READ)",
// "EXCEPTION_ILLEGAL_INSTRUCTION", "EXCEPTION_INT_DIVIDE_BY_ZERO",
// "EXCEPTION_FLT_DIVIDE_BY_ZERO", "EXCEPTION_STACK_OVERFLOW" or "EXCEPTION_UNKNOWN".
std::string ExceptionText(const platform::CrashReport& report);

// The crash screen: shows the lines and ends the process when the operator double-clicks it.
// Runs on the crash watcher thread and does not return. Until the framework's user interface
// installs its window, the crash screen ends the process with exit code 3 at once.
using CrashScreen = void (*)(const std::vector<std::string>& lines);
void SetCrashScreen(CrashScreen screen);
// The last line of the crash screen.
inline constexpr const char* kCrashScreenFooter = "DOUBLE-CLICK TO RESTART! ";
// The crash screen holds at most 99 lines; later lines are still logged.
inline constexpr int kCrashScreenSlots = 100;
// A copy of the lines stored so far (each the text the log stored).
std::vector<std::string> CrashScreenLines();

// One frame of a walked stack.
struct StackFrameInfo {
  std::uint64_t offset = 0;              // program counter
  std::string name;                      // as stored in the symbol table
  std::string und_name;                  // readable name without parameters
  std::string und_full_name;             // readable name with parameters
  std::uint64_t offset_from_symbol = 0;  // pc minus the symbol's address
  std::uint64_t offset_from_line = 0;
  std::uint32_t line_number = 0;  // 0: not known (no line tables are read)
  std::string line_file_name;
  std::string module_name;
};

// The stack line of a frame: "    %s:%d" (function, line), "    %s" (function, line 0) or
// "    <Unknown function at offset #0x%X>" (low 32 bits of the pc). The full readable name
// wins over the short one, which wins over the stored one.
std::string StackLineText(const StackFrameInfo& entry);

class StackWalker {
 public:
  static constexpr int kOptionsAll = 63;
  enum FrameType : int { kFirstFrame = 0, kNextFrame = 1, kLastFrame = 2 };

  explicit StackWalker(int options = kOptionsAll) : options_(options) {}
  virtual ~StackWalker() = default;
  StackWalker(const StackWalker&) = delete;
  StackWalker& operator=(const StackWalker&) = delete;

  int options() const { return options_; }

  // Reads the symbol tables of the loaded modules unless done; false when none could be read.
  bool LoadSymbols();
  // Reports frames captured on a thread (innermost first): OnFrame for each, then OnFrame(2).
  // Stops at a frame that returns into itself ("StackWalk64-Endless-Callstack!").
  bool WalkStack(std::span<const std::uintptr_t> frames);
  // The calling thread's own stack.
  bool WalkStack();

 protected:
  // Logs the frame's stack line in category 0 and adds it to the crash screen's lines.
  virtual void OnFrame(int type, const StackFrameInfo& entry);
  virtual void OnSymbolError(const char* function, std::uint32_t error, std::uint64_t address);

 private:
  int options_;
  bool modules_loaded_ = false;
  platform::ModuleSymbols symbols_;
};

/*
 * Checks crash reporting from outside and from inside the process. For the outside part, a test
 * starts this same binary again in a temporary directory, filtered to one disabled CrashChild test
 * that opens the log, installs the handler and crashes; the parent then reads the exit code and
 * the files left behind. A worker-thread overflow uses a separate program in the same way. The
 * remaining tests call the text formatters directly and feed chosen addresses to a StackWalker
 * subclass that records what it is told.
 */
#include "frameworklib/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::CrashKind;
using platform::CrashReport;

// The CrashChild tests crash on purpose: each runs in a child process started by RunChild.
void SecureMachine() { LogPrint(GetLog(), 0, "callback: machine secured"); }

// Every CrashChild test calls this first. The log is opened before anything is written, and the
// handler goes in last, so the 300 lines are already queued when the crash comes.
void PrepareChild() {
  OpenLogFile(GetLog(), false);
  // Far fewer than the writer's batch: only the crash handler's flush puts them in the file.
  for (int i = 0; i < 300; ++i) LogPrint(GetLog(), 0, "line %d before the crash", i);
  InstallCrashHandler(true, SecureMachine);
}

// PROT_NONE forbids reading as well as writing, so one page serves both fault tests. The volatile
// pointer keeps the compiler from dropping an access whose result nobody uses.
volatile int* ProtectedPage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}

// The crashing functions are noinline so that each keeps a stack frame of its own, because the
// parent looks for their names in the logged stack.
[[gnu::noinline]] void CrashByWrite(volatile int* p) { *p = 1; }
[[gnu::noinline]] int CrashByRead(volatile int* p) { return *p; }
[[gnu::noinline]] int CrashByDivision(int divisor) {
  int result = 100;
#if defined(__x86_64__)
  // In assembly, so the sanitizers do not intercept the division.
  asm volatile("cltd\n\tidivl %1" : "+a"(result) : "r"(divisor) : "edx");
#else
  raise(SIGFPE);
#endif
  return result;
}

// Reading frame[0] after the inner call returns keeps this from becoming a tail call, which would
// turn the recursion into a loop. Each level therefore holds at least its 512 bytes until the
// stack runs out.
[[gnu::noinline]] int Recurse(int depth) {
  static volatile bool deeper = true;  // keeps the compiler from proving the recursion endless
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return deeper ? Recurse(depth + 1) + frame[0] : 0;
}

void ScreenToFile(const std::vector<std::string>& lines) {
  std::ofstream out("screen.txt");
  for (const auto& line : lines) out << line << "\n";
  // Closing flushes the lines to disk before the process ends in the next call, whose code 3 is
  // the one the parent asserts.
  out.close();
  platform::ExitImmediately(3);
}

TEST(CrashChild, DISABLED_WriteFault) {
  PrepareChild();
  SetCrashScreen(ScreenToFile);
  CrashByWrite(ProtectedPage());
}

// The program's end stops the handler and its watcher thread; a later install works as the first.
TEST(CrashChild, DISABLED_WriteFaultAfterAStop) {
  PrepareChild();
  StopCrashHandler();
  // Joined: gone from the thread list once the kernel has finished its end.
  const auto watching = [] {
    const auto names = platform::OtherThreadNames();
    return std::find(names.begin(), names.end(), "CrashWatcher") != names.end();
  };
  // Waits at most 200 × 5 ms, about one second, for the thread to vanish from the list.
  for (int i = 0; i < 200 && watching(); ++i) usleep(5000);
  // Code 5 differs from the expected 3, so a watcher that outlives the stop fails the parent's
  // check instead of passing through the later crash.
  if (watching()) std::_Exit(5);
  InstallCrashHandler(true, SecureMachine);
  CrashByWrite(ProtectedPage());
}

TEST(CrashChild, DISABLED_ReadFault) {
  PrepareChild();
  CrashByRead(ProtectedPage());
}

TEST(CrashChild, DISABLED_DivideByZero) {
  PrepareChild();
  CrashByDivision(0);
}

TEST(CrashChild, DISABLED_StackOverflow) {
  PrepareChild();
  Recurse(0);
}

TEST(CrashChild, DISABLED_Abort) {
  PrepareChild();
  std::abort();
}

// Runs a program in dir and returns the text of every log file it left.
std::string RunProgram(const std::vector<std::string>& argv, const std::string& dir,
                       std::optional<int>* code) {
  platform::Process child;
  EXPECT_TRUE(child.Start(argv, true, dir));
  *code = child.Wait(120'000);
  std::string log;
  // With an error code given, a missing Logs directory yields an empty iteration instead of an
  // exception, and the caller gets an empty string.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(dir) / "Logs", ec)) {
    if (e.path().extension() != ".log") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    log += s.str();
  }
  return log;
}

// The filter holds no wildcard, so "WriteFault" does not also start "WriteFaultAfterAStop". The
// second flag is needed because gtest skips DISABLED_ tests even when the filter names them.
std::string RunChild(const std::string& test, const std::string& dir, std::optional<int>* code) {
  return RunProgram({platform::ModulePath(), "--gtest_filter=CrashChild.DISABLED_" + test,
                     "--gtest_also_run_disabled_tests"},
                    dir, code);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The logs are read in binary mode, so a carriage return before the newline would otherwise
    // stay on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Returns the index of the first line containing the part, or lines.size() when there is none.
// Callers test for presence with a less-than against the size.
std::size_t Find(const std::vector<std::string>& lines, const std::string& part) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) return i;
  return lines.size();
}

// A crashing child ends with 3; its log holds every earlier line, the callback's line, the
// fault's name and the stack down to the crashing function.
TEST(CrashHandlerTest, ChildCrashIsLoggedAndEndsWithThree) {
  const struct {
    const char* child;
    const char* fatal;
    const char* function;
  } cases[] = {
    {"WriteFault", "FATAL ERROR: EXCEPTION_ACCESS_VIOLATION (WRITE)", "CrashByWrite"},
    {"ReadFault", "FATAL ERROR: EXCEPTION_ACCESS_VIOLATION (READ)", "CrashByRead"},
    {"WriteFaultAfterAStop", "FATAL ERROR: EXCEPTION_ACCESS_VIOLATION (WRITE)", "CrashByWrite"},
#if defined(__x86_64__)
    {"DivideByZero", "FATAL ERROR: EXCEPTION_INT_DIVIDE_BY_ZERO", "CrashByDivision"},
#endif
    {"StackOverflow", "FATAL ERROR: EXCEPTION_STACK_OVERFLOW", "Recurse"},
    {"Abort", "FATAL ERROR: EXCEPTION_UNKNOWN", "DISABLED_Abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    // A fresh directory for each case, because RunProgram joins every log it finds and would
    // otherwise mix in an earlier child's lines.
    testing_support::TempWorkDir dir;
    std::optional<int> code;
    const auto log = Lines(RunChild(c.child, dir.path(), &code));
    // An empty code compares unequal to 3, so a child without an exit code fails here too.
    ASSERT_EQ(code, 3);
    for (int i = 0; i < 300; ++i)
      EXPECT_LT(Find(log, "line " + std::to_string(i) + " before the crash"), log.size());
    const std::size_t callback = Find(log, "callback: machine secured");
    const std::size_t fatal = Find(log, c.fatal);
    ASSERT_LT(fatal, log.size());
    // This also catches a missing callback line: Find would then return log.size(), which is
    // greater than fatal.
    EXPECT_LT(callback, fatal);
    // The function name is searched only from the fatal line on, so an earlier mention in the log
    // cannot satisfy the check.
    const std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(fatal),
                                         log.end());
    EXPECT_LT(Find(after, c.function), after.size());
  }
}

// Each thread needs a signal stack of its own for its overflow to be reported; the child is built
// without sanitizers, whose own signal stacks would hide a thread without one.
TEST(CrashHandlerTest, StackOverflowOnAWorkerThreadIsLogged) {
  testing_support::TempWorkDir dir;
  std::optional<int> code;
  // This program needs no gtest filter; its path comes from a macro set by the build.
  const auto log = Lines(RunProgram({CRASH_OVERFLOW_CHILD}, dir.path(), &code));
  ASSERT_EQ(code, 3);
  const std::size_t callback = Find(log, "callback: machine secured");
  const std::size_t fatal = Find(log, "FATAL ERROR: EXCEPTION_STACK_OVERFLOW");
  ASSERT_LT(fatal, log.size());
  EXPECT_LT(callback, fatal);
  const std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(fatal), log.end());
  EXPECT_LT(Find(after, "OverflowWorkerStack"), after.size());
}

TEST(CrashHandlerTest, CrashScreenListsTheLoggedLines) {
  testing_support::TempWorkDir dir;
  std::optional<int> code;
  RunChild("WriteFault", dir.path(), &code);
  ASSERT_EQ(code, 3);
  const auto screen = Lines(dir.Read("screen.txt"));
  ASSERT_GE(screen.size(), 2u);
  EXPECT_EQ(screen[0], "FATAL ERROR: EXCEPTION_ACCESS_VIOLATION (WRITE)");
  // rfind with position 0 can only match at the start, so this asks whether the line begins with
  // four spaces, the indent of a stack line.
  EXPECT_EQ(screen[1].rfind("    ", 0), 0u);
  EXPECT_LT(Find(screen, "CrashByWrite"), screen.size());
  EXPECT_LT(screen.size(), static_cast<std::size_t>(kCrashScreenSlots));
}

// The write flag changes the text only in the access violation rows; the other rows leave it
// false.
TEST(CrashHandlerTest, NamesTheFault) {
  const struct {
    CrashKind kind;
    bool write;
    const char* want;
  } cases[] = {
      {CrashKind::AccessViolation, true, "EXCEPTION_ACCESS_VIOLATION (WRITE)"},
      {CrashKind::AccessViolation, false, "EXCEPTION_ACCESS_VIOLATION (READ)"},
      {CrashKind::StackOverflow, false, "EXCEPTION_STACK_OVERFLOW"},
      {CrashKind::IllegalInstruction, false, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {CrashKind::IntDivideByZero, false, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {CrashKind::FltDivideByZero, false, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
      {CrashKind::Other, false, "EXCEPTION_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CrashReport r;
    r.kind = c.kind;
    r.write_access = c.write;
    EXPECT_EQ(ExceptionText(r), c.want);
  }
}

// The text uses the first name that is not empty, in the order und_full_name, und_name, name, and
// falls back to the address. A line number is appended only when it is not 0, as in "main:42".
TEST(CrashHandlerTest, FormatsStackLines) {
  auto frame = [](std::uint64_t pc, const char* name, const char* und, const char* full,
                  std::uint32_t line) {
    StackFrameInfo e;
    e.offset = pc;
    e.name = name;
    e.und_name = und;
    e.und_full_name = full;
    e.line_number = line;
    return e;
  };
  // The last row shows that only the low 32 bits of the address are printed: 0x123456789ABCDEF0
  // becomes 9ABCDEF0.
  const struct {
    StackFrameInfo entry;
    const char* want;
  } cases[] = {
      {frame(0x1000, "_ZN2ns1fEi", "ns::f", "ns::f(int)", 0), "    ns::f(int)"},
      {frame(0x1000, "_ZN2ns1fEi", "ns::f", "", 0), "    ns::f"},
      {frame(0x1000, "main", "", "", 0), "    main"},
      {frame(0x1000, "main", "", "", 42), "    main:42"},
      {frame(0x123456789ABCDEF0, "", "", "", 0), "    <Unknown function at offset #0x9ABCDEF0>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StackLineText(c.entry), c.want);
  }
}

[[gnu::noinline]] int KnownFunction(int x) { return x * 3 + 1; }

// Stores each callback in order, so a test can compare the whole sequence after the walk. Symbol
// errors keep just the function name.
class RecordingWalker final : public StackWalker {
 public:
  std::vector<std::pair<int, StackFrameInfo>> frames;
  std::vector<std::string> errors;

 protected:
  void OnFrame(int type, const StackFrameInfo& entry) override { frames.emplace_back(type, entry); }
  void OnSymbolError(const char* function, std::uint32_t, std::uint64_t) override {
    errors.emplace_back(function);
  }
};

TEST(StackWalkerTest, ReportsKnownAndUnknownFrames) {
  // Four bytes past the entry point, which must come back as offset_from_symbol 4.
  const auto known = reinterpret_cast<std::uintptr_t>(&KnownFunction) + 4;
  // No function lies at 0x10, so that frame is still reported, but with an empty name and one
  // symbol error.
  const std::uintptr_t frames[] = {known, 0x10};
  RecordingWalker walker;
  ASSERT_TRUE(walker.WalkStack(frames));
  // Two frames plus the closing kLastFrame call make three.
  ASSERT_EQ(walker.frames.size(), 3u);
  EXPECT_EQ(walker.frames[0].first, StackWalker::kFirstFrame);
  EXPECT_NE(walker.frames[0].second.und_full_name.find("KnownFunction(int)"), std::string::npos);
  // "KnownFunction" has 13 letters. Comparing just the end allows for the namespace in front of
  // it.
  EXPECT_EQ(walker.frames[0].second.und_name.substr(walker.frames[0].second.und_name.size() - 13),
            "KnownFunction");
  EXPECT_EQ(walker.frames[0].second.offset_from_symbol, 4u);
  EXPECT_EQ(walker.frames[1].first, StackWalker::kNextFrame);
  EXPECT_EQ(walker.frames[1].second.name, "");
  EXPECT_EQ(walker.frames[2].first, StackWalker::kLastFrame);
  EXPECT_EQ(walker.errors, std::vector<std::string>{"SymGetSymFromAddr64"});
}

TEST(StackWalkerTest, StopsAtAFrameReturningIntoItself) {
  const auto known = reinterpret_cast<std::uintptr_t>(&KnownFunction) + 4;
  // The second entry equals the third, so the walk reports the first frame, then the
  // endless-callstack error, and ends without a kLastFrame call.
  const std::uintptr_t frames[] = {known, known + 8, known + 8, known + 8};
  RecordingWalker walker;
  walker.WalkStack(frames);
  ASSERT_EQ(walker.frames.size(), 1u);
  EXPECT_EQ(walker.errors, std::vector<std::string>{"StackWalk64-Endless-Callstack!"});
}

TEST(StackWalkerTest, WalksTheCallingThread) {
  RecordingWalker walker;
  ASSERT_TRUE(walker.WalkStack());
  bool found = false;
  // Searches every frame, since the position of the test's own function in the stack is not fixed.
  for (const auto& [type, entry] : walker.frames)
    found = found || entry.und_full_name.find("WalksTheCallingThread") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_TRUE(walker.LoadSymbols());
}

}  // namespace

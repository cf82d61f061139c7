// A program that overflows the stack of one of its worker threads with the crash handler
// installed; the crash handler's tests run it in a fresh working folder and read its log. It is
// built without sanitizers: AddressSanitizer gives every thread a signal stack of its own and
// would hide a thread that has none.

#include "frameworklib/crash_handler.h"
#include "frameworklib/log.h"
#include "platform/thread.h"

namespace {

void SecureMachine() { LogPrint(GetLog(), 0, "callback: machine secured"); }

[[gnu::noinline]] int OverflowWorkerStack(int depth) {
  static volatile bool deeper = true;  // keeps the compiler from proving the recursion endless
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return deeper ? OverflowWorkerStack(depth + 1) + frame[0] : 0;
}

}  // namespace

int main() {
  OpenLogFile(GetLog(), false);
  InstallCrashHandler(true, SecureMachine);
  platform::Thread worker("Worker", platform::ThreadPriority::Normal,
                          [] { OverflowWorkerStack(0); });
  worker.Join();
  return 0;  // not reached: the crash handler ends the process with exit code 3
}

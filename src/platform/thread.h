#pragma once
// Threads with the priorities the system asks for. Real-time priorities map to SCHED_FIFO and the
// others to nice values where the process is permitted; otherwise the priority stays unchanged
// and the thread runs all the same.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

enum class ThreadPriority : std::int8_t {
  Idle,
  Lowest,
  BelowNormal,
  Normal,
  AboveNormal,
  Highest,
  TimeCritical,
};

// Applies a priority to the calling thread; false when the system refused it (left unchanged).
bool SetCurrentThreadPriority(ThreadPriority priority);

// Sets the calling thread's name (shown by debuggers; cut to 15 characters).
void SetCurrentThreadName(const std::string& name);

// Gives the calling thread an alternate signal stack of its own (once; it is released when the
// thread ends), so that a fault handler runs even when the thread has overflowed its stack.
// Every Thread gets one at its start; the main thread gets one when the crash handler is
// installed. False when the system refused it.
bool EnsureSignalStack();

// An owned thread, with its own alternate signal stack. Destroying a joinable Thread joins it, so
// an owner that forgets to stop its thread hangs visibly instead of crashing.
class Thread {
 public:
  Thread() = default;
  Thread(std::string name, ThreadPriority priority, std::function<void()> body);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool Joinable() const { return thread_.joinable(); }
  void Join();
  // Lets the thread run on alone (the system's "start and close the handle").
  void Detach();

 private:
  std::thread thread_;
};

// Starts a thread that nobody joins.
void StartDetached(std::string name, ThreadPriority priority, std::function<void()> body);

}  // namespace platform

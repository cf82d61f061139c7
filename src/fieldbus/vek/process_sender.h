#pragma once
// ProcessSender: one thread that writes the process records of every board of a running bus.
// The loop only hands each board's flushed buffer over and wakes this thread once per cycle,
// so the cycle neither waits on a socket nor pays for a send per board (on loopback a send
// also runs the receiver's side of TCP on the sending thread).
//
// Threads: made and destroyed by the fieldbus start and stop thread while the loop does not
// run; Wake is for the loop thread.

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/thread.h"

namespace vek {

class VEK204Board;

class ProcessSender {
 public:
  // Attaches the boards (their flushes are handed over from now on) and starts the thread.
  explicit ProcessSender(std::vector<VEK204Board*> boards);
  // Writes what was handed over, detaches the boards and ends the thread.
  ~ProcessSender();
  ProcessSender(const ProcessSender&) = delete;
  ProcessSender& operator=(const ProcessSender&) = delete;

  // Loop thread, after the cycle's flushes: takes no lock and makes no system call while the
  // thread is busy writing.
  void Wake();

 private:
  void Run();

  const std::vector<VEK204Board*> boards_;
  std::atomic<std::uint32_t> signal_{0};  // bumped for every wake and the stop
  std::atomic<bool> stop_{false};
  platform::Thread thread_;
};

}  // namespace vek

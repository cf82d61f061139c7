#pragma once
// ProcessSender: one thread that writes the process records of every board of a running bus.
// The loop only hands each board's flushed buffer over, so the cycle neither waits on a socket
// nor pays for a send per board (on loopback a send also runs the receiver's side of TCP on the
// sending thread). While flushes keep coming the thread looks for them every 200 us on its own,
// so the cycle does not pay for waking it either (waking a thread whose processor idles costs
// an interrupt to that processor); after 2 ms without one it sleeps until the loop wakes it.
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
  // Writes what was handed over, ends the thread, detaches the boards and writes the records
  // still waiting in their buffers (the loop no longer runs).
  ~ProcessSender();
  ProcessSender(const ProcessSender&) = delete;
  ProcessSender& operator=(const ProcessSender&) = delete;

  // Loop thread, after the cycle's flushes handed something over: takes no lock, and makes a
  // system call only when the thread sleeps.
  void Wake();

 private:
  void Run();
  bool Pending() const;

  const std::vector<VEK204Board*> boards_;
  std::atomic<std::uint32_t> signal_{0};  // bumped to wake the sleeping thread, and for the stop
  std::atomic<std::uint32_t> sleeping_{0};  // 1 while the thread sleeps or is about to
  std::atomic<bool> stop_{false};
  platform::Thread thread_;
};

}  // namespace vek

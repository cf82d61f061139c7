#pragma once
// QELgraph, the trace graph window: up to eight named traces, each sampling a 32-bit value of
// the program between a minimum and a maximum. The window stays closed until the operator
// opens it; the traces are added by the application while it starts its machine.
//
// Threads: traces are added on the machine control's threads and read by the window's thread;
// the list is guarded. A trace's value is read where the program keeps it, without a lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class QELgraph {
 public:
  static constexpr int kMaxTraces = 8;

  struct Trace {
    std::string name;
    const std::int32_t* value = nullptr;
    int minimum = 0;
    int maximum = 0;
    int flags = 0;
  };

  QELgraph() = default;
  QELgraph(const QELgraph&) = delete;
  QELgraph& operator=(const QELgraph&) = delete;

  // Adds a trace; a name already present is ignored, and so is every trace beyond the eighth.
  // True when the trace was added.
  bool AddTrace(const char* name, const std::int32_t* value, int minimum, int maximum, int flags);
  std::vector<Trace> Traces() const;
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::vector<Trace> traces_;  // guarded by mu_
  std::atomic<bool> open_{false};
};

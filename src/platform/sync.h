#pragma once
// Waitable objects in the manner the system expects of its platform: events (manual and auto
// reset), counting semaphores with a maximum, a periodic timer, and a wait for one or any of
// several of them with a time-out. Every wait of a thread goes through one per-thread eventfd,
// so one wait can mix signalled objects and the kernel timer.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

namespace platform {

constexpr std::int64_t kInfinite = -1;

enum class WaitResult : std::int8_t { Signaled, Timeout, Failed };

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable();

 protected:
  friend class WaitSet;
  // Takes the object when it is signalled (an auto-reset event and a semaphore are consumed);
  // false when it is not signalled.
  virtual bool TryAcquire() = 0;
  // File descriptor that polls readable while signalled, or -1 for objects signalled in memory.
  virtual int PollFd() const { return -1; }
  void WakeWaiters();  // call with state changed, outside or inside mu_
  std::mutex mu_;

 private:
  friend struct WaiterRegistration;
  std::vector<int> waiter_fds_;  // eventfds of threads waiting on this object, guarded by mu_
};

class Event final : public Waitable {
 public:
  explicit Event(bool manual_reset = false, bool initially_set = false)
      : manual_(manual_reset), set_(initially_set) {}
  void Set();
  void Reset();
  bool IsSet();
  // Waits for the event; true when it was signalled within timeout_ms (kInfinite waits forever).
  bool Wait(std::int64_t timeout_ms = kInfinite);

 protected:
  bool TryAcquire() override;

 private:
  const bool manual_;
  // Written under mu_; read without it only to skip a reset that would change nothing, so a
  // drive command repeated from the cycle takes no lock.
  std::atomic<bool> set_;
};

class Semaphore final : public Waitable {
 public:
  Semaphore(std::int32_t initial, std::int32_t maximum) : count_(initial), max_(maximum) {}
  // Adds count; false (and nothing added) when the maximum would be passed.
  bool Release(std::int32_t count = 1);
  bool Wait(std::int64_t timeout_ms = kInfinite);
  std::int32_t Count();

 protected:
  bool TryAcquire() override;

 private:
  std::int32_t count_;
  const std::int32_t max_;
};

// Periodic kernel timer (timerfd, CLOCK_MONOTONIC). Signalled at every period; a wait consumes
// all expirations so far, and Overruns() tells how many periods a waiter missed.
class PeriodicTimer final : public Waitable {
 public:
  PeriodicTimer();
  ~PeriodicTimer() override;
  bool Start(std::int64_t period_us);
  void Stop();
  bool Wait(std::int64_t timeout_ms = kInfinite);
  std::uint64_t LastExpirations() const { return last_expirations_; }

 protected:
  bool TryAcquire() override;
  int PollFd() const override { return fd_; }

 private:
  int fd_ = -1;
  std::uint64_t last_expirations_ = 0;
};

// Waits until one of the objects is signalled, consuming it as its kind does. Returns the index
// of the first signalled object in the given order, -1 on time-out, -2 on failure.
int WaitAny(std::span<Waitable* const> objects, std::int64_t timeout_ms);
inline int WaitAny(std::initializer_list<Waitable*> objects, std::int64_t timeout_ms) {
  return WaitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeout_ms);
}

// A wake-up for one thread that waits for nothing else: Signal neither blocks nor takes a lock,
// so a real-time cycle may hand work to a worker with it; signals before a Wait collapse into
// one. Built on a futex.
//
// With a poll period, the waiter lingers after each wake: for `linger_us` it polls the signal
// every `poll_us` and only then parks on the futex, saying so in a flag. Signal makes a system
// call only when the waiter is parked, so a burst of hand-offs costs the signaller no kernel
// entry, and a signal given while the waiter polls is seen within one poll period. Periods are
// real time: a test's fake clock neither moves them nor is moved by them.
class Wakeup {
 public:
  Wakeup() = default;  // parks at once, polls never
  Wakeup(std::int64_t poll_us, std::int64_t linger_us)
      : poll_us_(poll_us > 0 ? poll_us : 0), linger_ns_(poll_us > 0 ? linger_us * 1000 : 0) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Signal();
  // Returns once signalled, consuming the signal; what the signaller wrote before is visible.
  // One waiting thread only.
  void Wait();
  // The waiter sleeps on the futex: the next Signal wakes it through the kernel.
  bool Parked() const { return parked_.load(std::memory_order_seq_cst); }

 private:
  const std::int64_t poll_us_ = 0;
  const std::int64_t linger_ns_ = 0;
  std::atomic<std::uint32_t> flag_{0};
  std::atomic<bool> parked_{false};
};

}  // namespace platform

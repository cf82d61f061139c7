#pragma once
// The queues between the bus's delivery thread and the callers of the Take calls, and the
// wake-ups of the card's callback threads.
//
// Received PDOs go through a bounded lock-free queue (platform/bounded_queue.h, held by
// PdoTables): the take path and the receive path of a PDO never wait on a lock. Emergencies,
// node events and sync events go through small rings under one lock that only the delivery,
// supervision and event threads take.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform::canopen {

// A bounded queue for one lock held by its owner.
template <typename T, std::size_t N>
class Ring {
 public:
  bool Push(const T& v) {
    if (count_ == N) return false;
    items_[(head_ + count_) % N] = v;
    ++count_;
    return true;
  }
  bool Pop(T& v) {
    if (count_ == 0) return false;
    v = items_[head_];
    head_ = (head_ + 1) % N;
    --count_;
    return true;
  }
  std::size_t Size() const { return count_; }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Wakes a thread that waits for work. Set from any thread; the lock is taken only on the
// transition to set, so a producer that finds it already set pays one atomic exchange.
class Wakeup {
 public:
  void Set() {
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    { std::lock_guard lock(mu_); }  // a waiter between its check and its sleep sees the flag
    cv_.notify_one();
  }
  // Waits until set, then clears it: work signalled from now on wakes the next wait.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_.load(std::memory_order_acquire); });
    set_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

struct EmcySample {
  std::uint8_t node = 0;
  std::uint16_t code = 0;
  std::uint8_t error_register = 0;
  std::array<std::uint8_t, 5> data{};
};

struct NodeEvent {
  std::uint8_t type = 0;
  std::uint8_t state = 0;
  std::uint8_t node = 0;
  std::uint8_t extra = 0;
};

// Emergencies, node events and sync events, for the event thread's callbacks. A queue that
// overflows reports it once by an event and again only after it was drained empty.
class EventQueues {
 public:
  // Each returns true when the event thread has new work.
  bool PushEvent(const NodeEvent& e);
  bool PushEmergency(const EmcySample& s);
  bool PushSync();
  // The PDO queue overflowed: reported once until it was drained (PdoDrained).
  bool PdoOverrun(std::uint8_t node);
  void PdoDrained() { pdo_overflowed_.store(false, std::memory_order_relaxed); }

  bool TakeEvent(NodeEvent& e);
  bool TakeEmergency(EmcySample& s);
  // *pending (when given) gets the number of sync events still queued.
  bool TakeSync(std::uint8_t* pending);

  struct Pending {
    bool events = false;
    bool emergencies = false;
    bool syncs = false;
  };
  Pending What();
  std::uint64_t EmergencyOverruns() const { return emcy_overruns_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kEmcyQueueSize = 1024;
  static constexpr std::size_t kEventQueueSize = 256;
  static constexpr std::size_t kSyncQueueSize = 64;

  std::mutex mu_;
  Ring<EmcySample, kEmcyQueueSize> emergencies_;  // guarded by mu_
  Ring<NodeEvent, kEventQueueSize> events_;       // guarded by mu_
  Ring<std::uint8_t, kSyncQueueSize> syncs_;      // guarded by mu_
  bool emcy_overflowed_ = false;                  // guarded by mu_
  std::atomic<bool> pdo_overflowed_{false};
  std::atomic<std::uint64_t> emcy_overruns_{0};
};

}  // namespace platform::canopen

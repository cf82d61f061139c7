#pragma once
// A plain value that one thread writes and other threads read without a lock: motion requests,
// axis status, process values, loop statistics. Each access is a relaxed atomic load or store,
// which costs what a plain access costs on the machine but keeps the program free of data races.
// Ordering between values is not implied; where a reader must see a set of values together, the
// writer publishes them with a release store of a flag (see QELdrv's request bytes).

#include <atomic>

template <class T>
class Relaxed {
 public:
  constexpr Relaxed() noexcept : value_(T{}) {}
  constexpr Relaxed(T v) noexcept : value_(v) {}  // NOLINT: a drop-in for the plain field
  Relaxed(const Relaxed&) = delete;
  Relaxed& operator=(const Relaxed&) = delete;

  operator T() const noexcept { return value_.load(std::memory_order_relaxed); }  // NOLINT
  Relaxed& operator=(T v) noexcept {
    value_.store(v, std::memory_order_relaxed);
    return *this;
  }
  T Load(std::memory_order order = std::memory_order_relaxed) const noexcept {
    return value_.load(order);
  }
  void Store(T v, std::memory_order order = std::memory_order_relaxed) noexcept {
    value_.store(v, order);
  }
  // Read-modify-write for a value with one writer (plain load and store, no locked instruction).
  Relaxed& operator+=(T v) noexcept { return *this = static_cast<T>(Load() + v); }
  std::atomic<T>& Atomic() noexcept { return value_; }

 private:
  std::atomic<T> value_;
};

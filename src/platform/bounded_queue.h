#pragma once
// A bounded multi-producer multi-consumer queue without a lock, for the paths that must never
// wait on a thread that holds one (the 1 ms cycle's sends, the receive paths of the CAN layers).
//
// Each cell carries a sequence number that says whose turn it is: the producer of lap n or its
// consumer. A producer claims a position with one compare-exchange and publishes the value by
// a release store of the cell's sequence; a consumer reads it only after an acquire load of it.
// The order of the claims is the order of the queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity < 1 ? 1 : capacity), cells_(new Cell[capacity_]) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full.
  bool Push(const T& value) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[pos % capacity_];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto lap = static_cast<std::ptrdiff_t>(seq - pos);
      if (lap == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
          cell.value = value;
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (lap < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // False when the queue is empty (or its oldest value is claimed but not yet published).
  bool Pop(T& value) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[pos % capacity_];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto lap = static_cast<std::ptrdiff_t>(seq - (pos + 1));
      if (lap == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          value = cell.value;
          cell.seq.store(pos + capacity_, std::memory_order_release);
          return true;
        }
      } else if (lap < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Positions claimed by producers so far: every value pushed, including those being written.
  std::uint64_t Claimed() const { return tail_.load(std::memory_order_seq_cst); }

  // The values queued at about this moment (exact when no other thread pushes or pops).
  std::size_t Size() const {
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return tail > head ? tail - head : 0;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };
  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace platform

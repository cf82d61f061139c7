// A head client standing in for the controllers in the print benchmarks: a swathe counts as
// printed as soon as all eight colour rows have it. It notes when each swathe was handed over
// and up to which raster line the job's data had to reach for it (one bank).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/receive_ring.h"

class PrintingSink final : public print::HeadClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kNotedSwathes = 4096;

  struct HandOver {
    Clock::time_point at;
    // Raster lines (the job's own, the preload's blank lines not counted) below the end of the
    // block this swathe read: the data it needed.
    std::int64_t lines = 0;
    // Raster lines received by then.
    std::int64_t received = 0;
  };

  explicit PrintingSink(int printed_semaphore_count) : semaphore_count_(printed_semaphore_count) {}
  void StartJob() override {
    print::Job().p.printed_semaphore_count = semaphore_count_;
    delivered_.store(0);
    handed_.store(0);
  }
  void SendSwathe(int channel, int controller, int swathe, const std::uint8_t* view,
                  std::size_t size, const char*) override {
    if (on_bytes && view != nullptr) on_bytes(channel, controller, view, size);
    if (delivered_.fetch_add(1) + 1 == (swathe + 1) * 8) {
      const int n = handed_.load(std::memory_order_relaxed);
      if (n < kNotedSwathes && swathe == n) {
        notes_[static_cast<std::size_t>(n)] = {
            Clock::now(), BlockEnd(controller, swathe),
            static_cast<std::int64_t>(print::TheReceiveRing().ReceivedLines()) -
                print::Geometry().preload};
        handed_.store(n + 1, std::memory_order_release);
      }
      print::ReleasePrintedSwathe();
      print::CountPrintedSwathe();
      if (on_printed) on_printed();
    }
  }
  void StopPrinting() override {}
  bool ReadInkUsage() override { return false; }
  void Reset() {
    delivered_.store(0);
    handed_.store(0);
  }
  // Called on the sender's thread as each swathe counts as printed (set before a job starts).
  std::function<void()> on_printed;
  // Called on the sender's thread with each row's swathe bytes before it counts (set before a
  // job starts): a reference that moves the bytes as the controllers' link would.
  std::function<void(int channel, int controller, const std::uint8_t*, std::size_t)> on_bytes;

  // The swathes handed over in the last job, in order; read once the job has ended.
  int HandedOver() const { return handed_.load(std::memory_order_acquire); }
  const HandOver& Noted(int swathe) const { return notes_[static_cast<std::size_t>(swathe)]; }

 private:
  // The ring line a controller's swathe block ends at, as the print processor steps it, less the
  // preload.
  static std::int64_t BlockEnd(int controller, int swathe) {
    const print::JobGeometry& g = print::Geometry();
    const print::JobParameters& p = print::Job().p;
    const int cycle = std::clamp(p.cycle_length, 1, print::kCycleEntries);
    std::int64_t line = g.start_line[std::clamp(controller, 0, 7)];
    for (int i = 0; i < swathe; ++i) line += p.step_table[i % cycle];
    return line - g.preload;
  }

  const int semaphore_count_;
  std::atomic<int> delivered_{0};
  std::atomic<int> handed_{0};
  std::array<HandOver, kNotedSwathes> notes_{};
};

// A head client standing in for the controllers in the print benchmarks: a swathe counts as
// printed as soon as all eight colour rows have it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "print/job_engine.h"
#include "print/job_record.h"

class PrintingSink final : public print::HeadClient {
 public:
  explicit PrintingSink(int printed_semaphore_count) : semaphore_count_(printed_semaphore_count) {}
  void StartJob() override {
    print::Job().p.printed_semaphore_count = semaphore_count_;
    delivered_.store(0);
  }
  void SendSwathe(int, int, int swathe, const std::uint8_t*, std::size_t, const char*) override {
    if (delivered_.fetch_add(1) + 1 == (swathe + 1) * 8) {
      print::ReleasePrintedSwathe();
      print::CountPrintedSwathe();
    }
  }
  void StopPrinting() override {}
  bool ReadInkUsage() override { return false; }
  void Reset() { delivered_.store(0); }

 private:
  const int semaphore_count_;
  std::atomic<int> delivered_{0};
};

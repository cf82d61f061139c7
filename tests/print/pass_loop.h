#pragma once
// Stands in for the printer-control thread of a job over the head-controller link: started by the
// link once the job has buffered its swathes, it waits for the heads' temperatures, then per ready
// swathe waits until every head has printed it (unless the heads are simulated), sends command 32
// and releases the swathe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/sync.h"
#include "print/head_host.h"
#include "print/head_setup.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_link.h"
#include "print/zavhc_swathe.h"

namespace print_test {

class PassLoop final : public print::PrintControl {
 public:
  PassLoop() = default;
  // A job not printed within timeout_ms is aborted after on_timeout.
  PassLoop(std::int64_t timeout_ms, std::function<void()> on_timeout)
      : timeout_ms_(timeout_ms), on_timeout_(std::move(on_timeout)) {}

  void PlanJob() override {}
  bool WaitPrintingComplete() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    while (!Aborting() && print::Job().printed_swathes.load() != Total()) {
      if (timeout_ms_ > 0 && std::chrono::steady_clock::now() >= deadline) {
        if (on_timeout_) on_timeout_();
        JobState.store(kJobAborting);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.join();
    return !Aborting();
  }
  // A swathe is ready on every head.
  void Ready() {
    ++ready_count_;
    ready_.Release();
  }
  void Start() {
    std::lock_guard lock(mu_);
    ready_at_start = ready_count_.load();
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { Run(); });
  }
  void NewJob() {
    while (ready_.Wait(0)) {
    }
    ready_count_.store(0);
    ready_at_start = -1;
  }

  int ready_at_start = -1;  // the ready swathes when the link started the loop

 private:
  static int Total() { return std::atomic_ref<std::int32_t>(print::Job().p.total_swathes).load(); }
  static bool Aborting() { return JobState.load() == kJobAborting; }
  void Run() {
    if (!::StartPrinting()) return;
    while (print::Job().printed_swathes.load() < Total()) {
      while (!ready_.Wait(100))
        if (Aborting()) return;
      if (!print::Host().Settings().no_heads)
        while (!print::SwathePrintedSemaphore().Wait(100))
          if (Aborting()) return;
      ::ZavHC_Command32();
      print::ReleasePrintedSwathe();
      print::CountPrintedSwathe();
    }
  }

  const std::int64_t timeout_ms_ = 0;  // 0: waits as long as the job prints
  const std::function<void()> on_timeout_;
  std::mutex mu_;
  std::thread thread_;
  platform::Semaphore ready_{0, 1000};
  std::atomic<int> ready_count_{0};
};

}  // namespace print_test

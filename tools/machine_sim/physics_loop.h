#pragma once
// The thread that moves a simulated machine's physical models: about every millisecond it calls
// the machine's step with the seconds since the last one, and every kRepublishMs it also asks the
// step to send its inputs again, so a host that starts late sees them (such a step may pass 0 s).
//
// Threads: Start and Stop run on the owner's thread; the step runs on the loop's own thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/thread.h"

namespace machine_sim {

class PhysicsLoop {
 public:
  using StepFn = std::function<void(double dt_s, bool republish)>;
  static constexpr int kRepublishMs = 100;

  PhysicsLoop() = default;
  PhysicsLoop(const PhysicsLoop&) = delete;
  PhysicsLoop& operator=(const PhysicsLoop&) = delete;
  ~PhysicsLoop() { Stop(); }

  void Start(StepFn step);
  // Ends the thread after its current step; the owner calls it before it tears down what the
  // step touches.
  void Stop();
  // How many times the thread has run (stepped or not), for a clock that waits for it.
  std::uint64_t Runs() const { return runs_.load(std::memory_order_acquire); }

 private:
  void Run(const StepFn& step);

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::atomic<std::uint64_t> runs_{0};
  platform::Thread thread_;
};

}  // namespace machine_sim

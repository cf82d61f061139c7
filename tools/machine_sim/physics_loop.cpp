/*
 * Runs a step function on its own thread about every millisecond with the measured time since the
 * last step, until Stop sets a flag and joins the thread.
 */
#include "machine_sim/physics_loop.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/clock.h"

namespace machine_sim {

void PhysicsLoop::Start(StepFn step) {
  thread_ = platform::Thread("machine physics", platform::ThreadPriority::Normal,
                             [this, step = std::move(step)] { Run(step); });
}

void PhysicsLoop::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    // Never cleared, so a loop once stopped runs no steps if started again.
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.Joinable()) thread_.Join();
}

void PhysicsLoop::Run(const StepFn& step) {
  std::int64_t last = platform::MonotonicMs();
  std::int64_t last_publish = -kRepublishMs;
  std::unique_lock stop_lock(stop_mu_);
  while (!stop_cv_.wait_for(stop_lock, std::chrono::milliseconds(1), [this] { return stop_; })) {
    // Released during the step, so Stop can set its flag while a long step runs.
    stop_lock.unlock();
    const std::int64_t now = platform::MonotonicMs();
    const bool republish = now - last_publish >= kRepublishMs || now < last_publish;
    if (republish) last_publish = now;
    if (now > last || republish) {
      step(now > last ? static_cast<double>(now - last) / 1000.0 : 0.0, republish);
      last = now;
    }
    runs_.fetch_add(1, std::memory_order_release);
    stop_lock.lock();
  }
}

}  // namespace machine_sim

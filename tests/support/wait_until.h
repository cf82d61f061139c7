#pragma once
// Waiting in tests for something another thread or process does, on the real clock.

#include <chrono>
#include <cstdint>
#include <thread>

namespace testing_support {

// ThreadSanitizer runs the code several times slower; a bound only guards against a hang.
#ifdef __SANITIZE_THREAD__
inline constexpr std::int64_t kWaitScale = 4;
#else
inline constexpr std::int64_t kWaitScale = 1;
#endif

// Polls pred every 5 ms until it holds; false when it still does not after timeout_ms. The
// default is generous because the suite runs in parallel under sanitizers on loaded machines.
template <class Pred>
bool WaitUntil(Pred pred, std::int64_t timeout_ms = 10'000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms * kWaitScale);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testing_support

#pragma once
// The end status (byte 704) of every printed-job record the job engine hands to its hooks, in
// order; filled on the engine's thread, read by the test's.

#include <cstdint>
#include <mutex>
#include <vector>

#include "print/job_engine.h"

namespace print_test {

class PrintedJobStatuses {
 public:
  // Hooks that record each ended job (flag 0; a record rewritten later is not a new job).
  print::JobHooks Hooks() {
    print::JobHooks hooks;
    hooks.add_printed_job = [this](const std::uint8_t* record, int flag) {
      if (flag != 0) return;
      std::lock_guard lock(mu_);
      statuses_.push_back(record[704]);
    };
    return hooks;
  }
  std::vector<int> All() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    statuses_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> statuses_;
};

}  // namespace print_test

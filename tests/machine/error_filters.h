#pragma once
// Error filters the machine tests install as the application's filter.

#include <mutex>
#include <utility>
#include <vector>

#include "frameworklib/errors.h"
#include "machine/ctrl_control.h"

namespace machine_testing {

// The application's filter as far as the machine control sees it: every error goes to the
// unit-error hook; the codes are kept for the test.
class HookFilter final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      codes.push_back(record->code);
    }
    CTRL_HandleUnitError(record);
    return false;
  }
  std::vector<int> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(codes, {});
  }
  std::mutex mutex;
  std::vector<int> codes;
};

struct Raised {
  int code, sub1, sub2;
  bool operator==(const Raised&) const = default;
};

// Records each raised error's code and sub-codes, nothing else.
class RecordingFilter final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    std::lock_guard lock(mutex);
    raised.push_back({record->code, record->sub1, record->sub2});
    return false;
  }
  std::vector<Raised> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(raised, {});
  }
  std::mutex mutex;
  std::vector<Raised> raised;
};

}  // namespace machine_testing

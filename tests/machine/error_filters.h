#pragma once
// Error filters the machine tests install as the application's filter.

#include <compare>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "frameworklib/errors.h"
#include "machine/ctrl_control.h"

namespace machine_testing {

struct Raised {
  int code, sub1, sub2;
  bool operator==(const Raised&) const = default;
  auto operator<=>(const Raised&) const = default;
};
inline void PrintTo(const Raised& r, std::ostream* os) {
  *os << r.code << "." << r.sub1 << "." << r.sub2;
}

// The application's filter as far as the machine control sees it: every error goes to the
// unit-error hook; the codes (and with them the sub-codes) are kept for the test.
class HookFilter final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      codes.push_back(record->code);
      raised.push_back({record->code, record->sub1, record->sub2});
    }
    CTRL_HandleUnitError(record);
    return false;
  }
  std::vector<int> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    raised.clear();
    return std::exchange(codes, {});
  }
  std::vector<Raised> TakeRaised() {
    std::lock_guard<std::mutex> lock(mutex);
    codes.clear();
    return std::exchange(raised, {});
  }
  std::mutex mutex;
  std::vector<int> codes;
  std::vector<Raised> raised;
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

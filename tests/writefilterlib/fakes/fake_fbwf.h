#pragma once
// The control block of the fake "fbwflib.dll" and a test-side handle on it. The fake records
// every call and answers with the results a test sets.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct FakeFbwfControl {
  std::mutex mu;
  // Results of the entry points (0 = success).
  std::uint32_t commit_result = 0;
  int fail_commit_at = 0;  // when > 0, only that commit (1-based) answers commit_result
  std::uint32_t state_result = 0;
  std::uint32_t enable_result = 0;
  std::uint32_t disable_result = 0;
  // The filter: protection in this boot and after the next; Enable/Disable change the latter.
  std::uint32_t current = 0;
  std::uint32_t next = 0;
  std::vector<std::pair<std::wstring, std::wstring>> commits;  // (volume, path) of every call
  int enable_calls = 0;
  int disable_calls = 0;

  void Reset() {
    std::lock_guard lock(mu);
    commit_result = state_result = enable_result = disable_result = 0;
    fail_commit_at = 0;
    current = next = 0;
    commits.clear();
    enable_calls = disable_calls = 0;
  }
};

extern "C" FakeFbwfControl* FakeFbwfControlBlock();

#ifdef PLX_FAKE_FBWF_FULL_DIR
#include <stdexcept>

#include "platform/dynamic_library.h"

// Points the library search at one fake's folder for the life of a test and reaches its control
// block (the same loaded copy that the back end gets).
class FakeFbwf {
 public:
  explicit FakeFbwf(const char* folder = PLX_FAKE_FBWF_FULL_DIR) {
    platform::SetDllDirectory(folder);
    if (!handle_.Open(std::string(folder) + "/fbwflib.dll")) throw std::runtime_error("fake fbwflib missing");
    control_ = handle_.Function<FakeFbwfControl* (*)()>("FakeFbwfControlBlock")();
    control_->Reset();
  }
  ~FakeFbwf() {
    control_->Reset();
    platform::SetDllDirectory("");
  }
  FakeFbwf(const FakeFbwf&) = delete;
  FakeFbwf& operator=(const FakeFbwf&) = delete;

  FakeFbwfControl& control() { return *control_; }
  std::vector<std::pair<std::wstring, std::wstring>> Commits() {
    std::lock_guard lock(control_->mu);
    return control_->commits;
  }

 private:
  platform::DynamicLibrary handle_;
  FakeFbwfControl* control_ = nullptr;
};
#endif

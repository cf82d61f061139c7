// A stand-in for the File-Based Write Filter's library with its eight entry points (seven when
// built with FAKE_FBWF_WITHOUT_RESTORE).
#include <cstdint>

#include "writefilterlib/fakes/fake_fbwf.h"

namespace {

FakeFbwfControl& Control() {
  static FakeFbwfControl control;
  return control;
}

}  // namespace

extern "C" {

FakeFbwfControl* FakeFbwfControlBlock() { return &Control(); }

std::uint32_t FbwfCommitFile(const wchar_t* volume, const wchar_t* path) {
  FakeFbwfControl& c = Control();
  std::lock_guard lock(c.mu);
  c.commits.emplace_back(volume, path);
  const bool fails = c.fail_commit_at == 0 || c.fail_commit_at == static_cast<int>(c.commits.size());
  return fails ? c.commit_result : 0;
}

std::uint32_t FbwfIsFilterEnabled(std::uint32_t* current, std::uint32_t* next) {
  FakeFbwfControl& c = Control();
  std::lock_guard lock(c.mu);
  if (c.state_result != 0) return c.state_result;
  *current = c.current;
  *next = c.next;
  return 0;
}

std::uint32_t FbwfEnableFilter() {
  FakeFbwfControl& c = Control();
  std::lock_guard lock(c.mu);
  ++c.enable_calls;
  if (c.enable_result == 0) c.next = 1;
  return c.enable_result;
}

std::uint32_t FbwfDisableFilter() {
  FakeFbwfControl& c = Control();
  std::lock_guard lock(c.mu);
  ++c.disable_calls;
  if (c.disable_result == 0) c.next = 0;
  return c.disable_result;
}

#ifndef FAKE_FBWF_WITHOUT_RESTORE
void FbwfRestoreFile() {}
#endif
void FbwfFindFirst() {}
void FbwfFindNext() {}
void FbwfFindClose() {}

}  // extern "C"

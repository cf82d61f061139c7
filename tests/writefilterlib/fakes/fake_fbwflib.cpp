// A stand-in for the File-Based Write Filter's library with its eight entry points (seven when
// built with FAKE_FBWF_WITHOUT_RESTORE). With PLX_FAKE_FBWF_STATE naming a file, the filter's
// state lives there across processes ("current N", "next N", then one "commit <path>" line per
// commit), so that a test can stop a program, "reboot" (next becomes current) and start it again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "writefilterlib/fakes/fake_fbwf.h"

namespace {

FakeFbwfControl& Control() {
  static FakeFbwfControl control;
  return control;
}

const char* StateFile() {
  const char* file = std::getenv("PLX_FAKE_FBWF_STATE");
  return file && *file ? file : nullptr;
}

// Takes current and next from the state file (when there is one) before a call reads them.
void LoadState(FakeFbwfControl& c) {
  const char* file = StateFile();
  if (!file) return;
  if (std::FILE* f = std::fopen(file, "r")) {
    unsigned current = 0, next = 0;
    if (std::fscanf(f, "current %u next %u", &current, &next) == 2) {
      c.current = current;
      c.next = next;
    }
    std::fclose(f);
  }
}

// Writes current and next back, keeping the commit lines, and adds one for a commit.
void SaveState(const FakeFbwfControl& c, const wchar_t* committed) {
  const char* file = StateFile();
  if (!file) return;
  std::string commits;
  if (std::FILE* f = std::fopen(file, "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, f))
      if (std::string(line).rfind("commit ", 0) == 0) commits += line;
    std::fclose(f);
  }
  if (committed) {
    commits += "commit ";
    for (const wchar_t* p = committed; *p; ++p) commits += static_cast<char>(*p < 128 ? *p : '?');
    commits += '\n';
  }
  if (std::FILE* f = std::fopen(file, "w")) {
    std::fprintf(f, "current %u\nnext %u\n%s", c.current, c.next, commits.c_str());
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

FakeFbwfControl* FakeFbwfControlBlock() { return &Control(); }

std::uint32_t FbwfCommitFile(const wchar_t* volume, const wchar_t* path) {
  FakeFbwfControl& c = Control();
  std::lock_guard lock(c.mu);
  c.commits.emplace_back(volume, path);
  const bool fails = c.fail_commit_at == 0 || c.fail_commit_at == static_cast<int>(c.commits.size());
  const std::uint32_t result = fails ? c.commit_result : 0;
  if (result == 0) {
    LoadState(c);
    SaveState(c, path);
  }
  return result;
}

std::uint32_t FbwfIsFilterEnabled(std::uint32_t* current, std::uint32_t* next) {
  FakeFbwfControl& c = Control();
  std::lock_guard lock(c.mu);
  if (c.state_result != 0) return c.state_result;
  LoadState(c);
  *current = c.current;
  *next = c.next;
  return 0;
}

std::uint32_t FbwfEnableFilter() {
  FakeFbwfControl& c = Control();
  std::lock_guard lock(c.mu);
  ++c.enable_calls;
  LoadState(c);
  if (c.enable_result == 0) c.next = 1;
  SaveState(c, nullptr);
  return c.enable_result;
}

std::uint32_t FbwfDisableFilter() {
  FakeFbwfControl& c = Control();
  std::lock_guard lock(c.mu);
  ++c.disable_calls;
  LoadState(c);
  if (c.disable_result == 0) c.next = 0;
  SaveState(c, nullptr);
  return c.disable_result;
}

#ifndef FAKE_FBWF_WITHOUT_RESTORE
void FbwfRestoreFile() {}
#endif
void FbwfFindFirst() {}
void FbwfFindNext() {}
void FbwfFindClose() {}

}  // extern "C"

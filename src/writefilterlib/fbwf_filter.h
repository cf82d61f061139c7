#pragma once
// The File-Based Write Filter back end. It drives the filter through the filter's library
// "fbwflib.dll", loaded at run time by name (all eight entry points required), or, when the
// caller sets kCommitThroughManager, commits through the manager program "fbwfMgr.exe".

#include <cstdint>

#include "platform/dynamic_library.h"
#include "writefilterlib/write_filter.h"

inline constexpr const char* kFbwfLibraryName = "fbwflib.dll";
inline constexpr const char* kFbwfManagerName = "fbwfMgr.exe";

// The library's entry points: results are the system's error codes, 0 = success.
using FbwfCommitFileFn = std::uint32_t(const wchar_t* volume, const wchar_t* path);
using FbwfIsFilterEnabledFn = std::uint32_t(std::uint32_t* current, std::uint32_t* next);
using FbwfSwitchFn = std::uint32_t();
using FbwfUnusedFn = void();

class FBWFFilter final : public IWriteFilter {
 public:
  void Init(const WriteFilterSettings& settings) override;
  void Shutdown() override;
  void GetState(bool (&state)[2]) override;
  void Enable() override;
  void Disable() override;
  void CommitFile(const char* path) override;

  // How long a commit waits for the manager program before it counts as failed.
  static constexpr std::int64_t kManagerTimeoutMs = 60'000;

 private:
  void CommitThroughManager(const char* path, const std::wstring& volume, const std::wstring& in_volume);

  struct FbwfLibrary {
    bool commitThroughManager = false;
    platform::DynamicLibrary module;
    FbwfCommitFileFn* FbwfCommitFile = nullptr;
    FbwfUnusedFn* FbwfRestoreFile = nullptr;
    FbwfIsFilterEnabledFn* FbwfIsFilterEnabled = nullptr;
    FbwfUnusedFn* FbwfFindFirst = nullptr;
    FbwfUnusedFn* FbwfFindNext = nullptr;
    FbwfUnusedFn* FbwfFindClose = nullptr;
    FbwfSwitchFn* FbwfEnableFilter = nullptr;
    FbwfSwitchFn* FbwfDisableFilter = nullptr;
  };
  FbwfLibrary lib_;
};

#include "writefilterlib/fbwf_filter.h"

#include <string>
#include <type_traits>
#include <vector>

#include "platform/process.h"
#include "writefilterlib/paths.h"

namespace {

// The system's codes for a program that cannot be found and for a wait that timed out.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kWaitTimeout = 0x102;

[[noreturn]] void Fail(const std::string& what, std::uint32_t code) {
  throw WriteFilterException(what + " (error code = 0x" + writefilter::Hex(code) + ")", WF_ERROR);
}

[[noreturn]] void FailCommit(const char* path, std::uint32_t code) {
  Fail(std::string("cannot commit file '") + path + "'", code);
}

}  // namespace

void FBWFFilter::Init(const WriteFilterSettings& settings) {
  if (lib_.module.IsOpen()) throw WriteFilterException("bad api call (filter already initialized)", WF_ERROR);
  if (!lib_.module.Open(kFbwfLibraryName)) {
    // No library: this machine has no File-Based Write Filter.
    throw WriteFilterException(std::string("cannot load library '") + kFbwfLibraryName + "'",
                               WF_NOT_AVAILABLE);
  }
  const auto lookup = [this](const char* name, auto*& entry) {
    using Fn = std::remove_reference_t<decltype(entry)>;
    entry = lib_.module.Function<Fn>(name);
    if (entry) return;
    lib_ = FbwfLibrary{};  // unloads the library before the failure passes on
    throw WriteFilterException(std::string("cannot find procedure '") + name + "' in library '" +
                                   kFbwfLibraryName + "'",
                               WF_ERROR);
  };
  // All eight must be there, although four are never called: a library without them is not
  // the filter's.
  lookup("FbwfCommitFile", lib_.FbwfCommitFile);
  lookup("FbwfRestoreFile", lib_.FbwfRestoreFile);
  lookup("FbwfFindFirst", lib_.FbwfFindFirst);
  lookup("FbwfFindNext", lib_.FbwfFindNext);
  lookup("FbwfFindClose", lib_.FbwfFindClose);
  lookup("FbwfEnableFilter", lib_.FbwfEnableFilter);
  lookup("FbwfDisableFilter", lib_.FbwfDisableFilter);
  lookup("FbwfIsFilterEnabled", lib_.FbwfIsFilterEnabled);
  lib_.commitThroughManager = (settings.flags & kCommitThroughManager) != 0;
}

void FBWFFilter::Shutdown() { lib_ = FbwfLibrary{}; }

void FBWFFilter::GetState(bool (&state)[2]) {
  std::uint32_t current = 0;
  std::uint32_t next = 0;
  if (const std::uint32_t r = lib_.FbwfIsFilterEnabled(&current, &next); r != 0)
    Fail("could not query write filter state", r);
  state[0] = current != 0;
  state[1] = next != 0;
}

void FBWFFilter::Enable() {
  if (const std::uint32_t r = lib_.FbwfEnableFilter(); r != 0) Fail("could not enable write filter", r);
}

void FBWFFilter::Disable() {
  if (const std::uint32_t r = lib_.FbwfDisableFilter(); r != 0) Fail("could not disable write filter", r);
}

void FBWFFilter::CommitFile(const char* path) {
  const std::wstring absolute = writefilter::MakeAbsolutePath(writefilter::ToWide(path));
  const auto [volume, in_volume] = writefilter::SplitVolumePath(absolute);
  if (lib_.commitThroughManager) {
    CommitThroughManager(path, volume, in_volume);
    return;
  }
  if (const std::uint32_t r = lib_.FbwfCommitFile(volume.c_str(), in_volume.c_str()); r != 0)
    FailCommit(path, r);
}

// The manager gets the volume and the path as separate arguments, so a path with blanks stays one
// argument, and the commit waits for the manager's exit code: a manager that fails is a failed
// commit, not a silent one.
void FBWFFilter::CommitThroughManager(const char* path, const std::wstring& volume,
                                      const std::wstring& in_volume) {
  const std::vector<std::string> argv = {kFbwfManagerName, "/commit", writefilter::ToUtf8(volume),
                                         writefilter::ToUtf8(in_volume)};
  platform::Process manager;
  if (!manager.Start(argv)) FailCommit(path, kErrorFileNotFound);
  const std::optional<int> exit_code = manager.Wait(kManagerTimeoutMs);
  if (!exit_code) {
    manager.Kill();
    FailCommit(path, kWaitTimeout);
  }
  if (*exit_code != 0) FailCommit(path, static_cast<std::uint32_t>(*exit_code));
}

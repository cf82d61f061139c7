#pragma once
// For fuzz targets that read and write files: moves the process into a temporary folder of its
// own, removed when the process ends. Corpus folders named relative to the starting folder are
// made absolute first (libFuzzer reads its arguments after LLVMFuzzerInitialize). The folder is
// in memory (/dev/shm) where the machine has one: the readers save their files durably, and a
// synced write to a disk costs more than all the rest of an input.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace fuzz_support {

inline std::filesystem::path TempBase() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

inline void EnterTempWorkDir(int* argc, char*** argv, const char* tag) {
  namespace fs = std::filesystem;
  static std::vector<std::string> absolute_args;
  absolute_args.reserve(static_cast<std::size_t>(*argc));
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (arg[0] == '-' || !fs::exists(arg)) continue;
    absolute_args.push_back(fs::absolute(arg).string());
    (*argv)[i] = absolute_args.back().data();
  }
  // Removed when the process ends.
  static struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder{(TempBase() / (std::string("plx-") + tag + "-XXXXXX")).string()};
  if (!mkdtemp(folder.path.data())) std::abort();
  fs::current_path(folder.path);
}

}  // namespace fuzz_support

#pragma once
// For fuzz targets that read and write files: moves the process into a temporary folder of its
// own, removed when the process ends. Corpus folders named relative to the starting folder are made absolute first (libFuzzer
// reads its arguments after LLVMFuzzerInitialize).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace fuzz_support {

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
  } folder{(fs::temp_directory_path() / (std::string("plx-") + tag + "-XXXXXX")).string()};
  if (!mkdtemp(folder.path.data())) std::abort();
  fs::current_path(folder.path);
}

}  // namespace fuzz_support

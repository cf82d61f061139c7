// Opens any bytes as an update package and extracts it into a destination folder. Nothing may
// be written outside that folder and no temporary file may stay behind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "frameworklib/update_package.h"

namespace fs = std::filesystem;

// Works in a temporary folder of its own; corpus folders named relative to the starting folder
// are made absolute first (the fuzzer reads its arguments after this).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<std::string> absolute_args;
  absolute_args.reserve(static_cast<std::size_t>(*argc));
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (arg[0] == '-' || !fs::exists(arg)) continue;
    absolute_args.push_back(fs::absolute(arg).string());
    (*argv)[i] = absolute_args.back().data();
  }
  std::string dir = (fs::temp_directory_path() / "plx-pkg-fuzz-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  fs::current_path(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out("test.pkg", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories("dest");
  UpdatePackage package;
  package.SetDestination("dest");
  if (package.Open("test.pkg")) {
    (void)package.GetVersion();
    (void)package.NeedsInstall();
    (void)package.ExtractAll(false);
    // No temporary file stays beside a target (unless another entry is named like one).
    std::set<std::string> targets;
    for (const PackageEntry& e : package.entries()) targets.insert(package.TargetOf(e));
    for (const std::string& target : targets)
      if (!target.empty() && !targets.count(target + ".tmp~") && fs::exists(target + ".tmp~"))
        std::abort();
  }
  for (const auto& e : fs::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    if (name != "test.pkg" && name != "dest" && name != "Logs") std::abort();
  }
  fs::remove_all("dest");
  return 0;
}

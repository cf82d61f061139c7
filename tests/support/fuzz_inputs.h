#pragma once
// The inputs a fuzz target keeps in the repository: its seed files ("fuzz/corpus/<name>/") and
// the inputs of its findings ("fuzz/regressions/<name>/"), for the regression tests that feed
// them through the target's harness.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct FuzzInput {
  std::string file;  // "corpus/<name>/<file>" or "regressions/<name>/<file>"
  std::string bytes;
};

// Every input of the target, seeds first, each folder in name order.
inline std::vector<FuzzInput> FuzzInputs(const std::string& fuzz_dir, const std::string& name) {
  std::vector<FuzzInput> out;
  for (const char* kind : {"corpus", "regressions"}) {
    const std::filesystem::path folder = std::filesystem::path(fuzz_dir) / kind / name;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      out.push_back({std::string(kind) + "/" + name + "/" + path.filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  return out;
}

}  // namespace testing_support

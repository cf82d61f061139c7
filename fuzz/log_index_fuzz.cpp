// libFuzzer target: the log folder's index files and a stored log from any bytes, as the
// activity page lists them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "frameworklib/http/panel_link.h"
#include "log_index_fuzz_harness.h"
#include "temp_workdir.h"

// The rest of the framework's pages stays out of the target: only a debug menu, which the
// page shows to a logged-in user (none here), asks for these two.
HttpPanelLink* GetHttpPanelLink() { return nullptr; }
const char* ProgramName() { return "fuzz"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "log-index");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = log_index_fuzz::CheckLogIndex(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "log_index_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

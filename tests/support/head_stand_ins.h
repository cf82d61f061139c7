#pragma once
// The printer program in virtual-heads mode starts its head controllers ("Stravolin.exe" in its
// working folder) and leaves them running when it ends: the stand-ins run from a test's copy are
// stopped with the test.

#include <signal.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

struct StandInsStopped {
  std::string exe;  // the copy's absolute path
  ~StandInsStopped() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link;
      if (std::filesystem::read_symlink(entry.path() / "exe", link).string() == exe)
        ::kill(std::stoi(name), SIGKILL);
    }
  }
};

}  // namespace testing_support

#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempWorkDir::TempWorkDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plx-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  old_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
    had_runtime_dir_ = true;
    old_runtime_dir_ = old;
  }
  setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

TempWorkDir::~TempWorkDir() {
  if (had_runtime_dir_)
    setenv("XDG_RUNTIME_DIR", old_runtime_dir_.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  std::filesystem::current_path(old_cwd_, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempWorkDir::Write(const std::string& relative, const std::string& bytes) const {
  const auto full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << bytes;
}

std::string TempWorkDir::Read(const std::string& relative) const {
  std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support

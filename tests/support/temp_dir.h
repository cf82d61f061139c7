#pragma once
// A fresh temporary folder made the working directory for one test; removed afterwards. It is
// also the folder of single-instance locks (XDG_RUNTIME_DIR) while it lives, so that programs
// started by tests running side by side do not see each other as another instance.

#include <string>

namespace testing_support {

class TempWorkDir {
 public:
  TempWorkDir();
  ~TempWorkDir();
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder (creating folders on the way).
  void Write(const std::string& relative, const std::string& bytes) const;
  std::string Read(const std::string& relative) const;

 private:
  std::string path_;
  std::string old_cwd_;
  std::string old_runtime_dir_;
  bool had_runtime_dir_ = false;
};

}  // namespace testing_support

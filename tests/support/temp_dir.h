#pragma once
// A fresh temporary folder made the working directory for one test; removed afterwards.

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
};

}  // namespace testing_support

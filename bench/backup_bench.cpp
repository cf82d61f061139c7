// A backup of the size a well-used machine makes: 200 settings files of 50 KB (10 MB), built
// into one blob and read back from its file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "frameworklib/backup.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr std::size_t kFileBytes = 50 * 1024;

// A folder of parameter-like text files, made the working directory while it lives.
class BackupFolder {
 public:
  BackupFolder() {
    std::string dir = (fs::temp_directory_path() / "plx-backup-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    path_ = dir;
    old_ = fs::current_path();
    fs::current_path(path_);
    fs::create_directories("Parameters");
    std::mt19937 random(7);
    for (int i = 0; i < kFiles; ++i) {
      std::string text;
      while (text.size() < kFileBytes) {
        text += "Group" + std::to_string(random() % 40) + ".Value" +
                std::to_string(random() % 1000) + "=" + std::to_string(random() % 100000) + "\r\n";
      }
      text.resize(kFileBytes);
      const std::string name = "Parameters/file" + std::to_string(i) + ".par";
      std::ofstream(name, std::ios::binary) << text;
      BackupEntry e;
      std::snprintf(e.path, sizeof e.path, "%s", name.c_str());
      std::snprintf(e.text, sizeof e.text, "File %d", i);
      list_.push_back(e);
    }
  }
  ~BackupFolder() {
    fs::current_path(old_);
    fs::remove_all(path_);
  }
  const std::vector<BackupEntry>& list() const { return list_; }

 private:
  fs::path path_;
  fs::path old_;
  std::vector<BackupEntry> list_;
};

void BM_BuildBackup(benchmark::State& state) {
  BackupFolder folder;
  std::size_t blob_size = 0;
  for (auto _ : state) {
    auto blob = BuildBackup("bench", folder.list());
    blob_size = blob.size();
    benchmark::DoNotOptimize(blob.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
  state.counters["blob_bytes"] = static_cast<double>(blob_size);
}
BENCHMARK(BM_BuildBackup)->Unit(benchmark::kMillisecond);

void BM_ReadBackupFile(benchmark::State& state) {
  BackupFolder folder;
  auto blob = BuildBackup("bench", folder.list());
  if (!WriteBackupFile("bench.qelbk", blob, true)) std::abort();
  for (auto _ : state) {
    std::string error;
    auto backup = ReadBackupFile("bench.qelbk", error);
    if (!backup) std::abort();
    benchmark::DoNotOptimize(backup->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_ReadBackupFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A backup of the size a well-used machine makes: 200 settings files of 50 KB (10 MB), built
// into one blob and read back from its file, each beside zlib doing the same work at the same
// level in one call (goal: at most 1.2x).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "frameworklib/backup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// The same bytes read whole into a buffer sized from the file's size.
std::string ReadSized(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Beside its reference: the same files read and compressed by zlib at the same level in one call.
void BM_BuildBackup(benchmark::State& state) {
  BackupFolder folder;
  std::size_t blob_size = 0;
  Clock::duration build{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto blob = BuildBackup("bench", folder.list());
    blob_size = blob.size();
    benchmark::DoNotOptimize(blob.data());
    const auto t1 = Clock::now();
    std::string all;
    for (const BackupEntry& e : folder.list()) all += ReadSized(e.path);
    uLongf size = compressBound(static_cast<uLong>(all.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(all.data()),
                  static_cast<uLong>(all.size()), Z_BEST_COMPRESSION) != Z_OK)
      std::abort();
    benchmark::DoNotOptimize(out.data());
    reference += Clock::now() - t1;
    build += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
  state.counters["blob_bytes"] = static_cast<double>(blob_size);
  state.counters["zlib_ms"] = Seconds(reference) * 1000 / n;
  state.counters["vs_zlib"] = Seconds(build) / Seconds(reference);
  bench::Goals::Record({"build a backup", Seconds(build) * 1000 / n, Seconds(reference) * 1000 / n,
                        "ms", "files read, zlib level 9 in one call", bench::Bound::RatioAtMost,
                        1.2});
}
BENCHMARK(BM_BuildBackup)->Unit(benchmark::kMillisecond);

// Beside its reference: the same file read whole and its stream inflated into a buffer of the
// known size.
void BM_ReadBackupFile(benchmark::State& state) {
  BackupFolder folder;
  auto blob = BuildBackup("bench", folder.list());
  if (!WriteBackupFile("bench.qelbk", blob, true)) std::abort();
  const std::size_t list_end = kBackupFixedSize + kBackupEntrySize * folder.list().size();
  Clock::duration read{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string error;
    auto backup = ReadBackupFile("bench.qelbk", error);
    if (!backup) std::abort();
    benchmark::DoNotOptimize(backup->data.data());
    const auto t1 = Clock::now();
    const std::string file = ReadSized("bench.qelbk");
    std::vector<Bytef> data(kFiles * kFileBytes);
    uLongf size = data.size();
    if (file.size() < list_end ||
        uncompress(data.data(), &size, reinterpret_cast<const Bytef*>(file.data()) + list_end,
                   static_cast<uLong>(file.size() - list_end)) != Z_OK)
      std::abort();
    benchmark::DoNotOptimize(data.data());
    reference += Clock::now() - t1;
    read += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
  state.counters["inflate_ms"] = Seconds(reference) * 1000 / n;
  state.counters["vs_inflate"] = Seconds(read) / Seconds(reference);
  bench::Goals::Record({"read a backup file", Seconds(read) * 1000 / n,
                        Seconds(reference) * 1000 / n, "ms", "file read, zlib inflate in one call",
                        bench::Bound::RatioAtMost, 1.2});
}
BENCHMARK(BM_ReadBackupFile)->Unit(benchmark::kMillisecond);

}  // namespace

PLX_BENCHMARK_MAIN()

// The printer's data files at the size of a long machine life: ten years of environment samples
// through the day history and 50,000 printed jobs through load, copy and a job-end replace, each
// beside a read of the same bytes into a buffer of the file's size (and for the jobs a copy of
// them) in the same run (the ratio should stay at most 2), and a replace at 50,000 jobs beside
// one at 100 (the ratio should stay near 1: at most 1.5), and a printer backup of that set beside
// zlib at level 9 over the same bytes (the ratio should stay at most 1.2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "app/core/plx_environment_log.h"
#include "app/core/plx_job_records.h"
#include "app/plx_app.h"
#include "bench_goals.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A folder with "envlog.dat" (350,000 quarter-hour samples) and "printjobs5.dat" (50,000 jobs),
// and a second with 100 jobs.
class BenchFolders {
 public:
  BenchFolders() {
    char pattern[] = "/tmp/plx_data_bench_XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "big");
    fs::create_directories(root_ / "small");
    std::string env(350'000 * 8, '\0');
    for (std::uint32_t i = 0; i < 350'000; ++i) {
      const std::uint32_t t = 1'400'000'000 + i * 900;
      for (int b = 0; b < 4; ++b) env[i * 8 + b] = static_cast<char>(t >> (8 * b));
      env[i * 8 + 4] = 21;
      env[i * 8 + 5] = 48;
    }
    Write(root_ / "big" / "envlog.dat", env);
    Write(root_ / "big" / "printjobs5.dat", Jobs(50'000));
    Write(root_ / "small" / "printjobs5.dat", Jobs(100));
  }
  ~BenchFolders() { fs::remove_all(root_); }
  fs::path big() const { return root_ / "big"; }
  fs::path small() const { return root_ / "small"; }

 private:
  static std::string Jobs(int count) {
    PrintedJobRecord r;
    r.set_name("job");
    r.set_start_time(1'600'000'000);
    r.set_end_time(1'600'003'600);
    r.set_status(1);
    std::string out;
    out.reserve(static_cast<std::size_t>(count) * PrintedJobRecord::kSize);
    for (int i = 0; i < count; ++i)
      out.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    return out;
  }
  static void Write(const fs::path& path, const std::string& bytes) {
    platform::WriteFileAtomic(path.string(), bytes);
  }
  fs::path root_;
};

BenchFolders& Folders() {
  static BenchFolders folders;
  return folders;
}

// The file read whole into a buffer sized from the file's size, which pays no regrowth: the
// reference of every read below.
std::vector<char> SizedRead(const char* path) {
  std::vector<char> sized(static_cast<std::size_t>(platform::FileSize(path).value_or(0)));
  platform::File file;
  file.Open(path, platform::File::Mode::Read, false);
  sized.resize(file.Read(sized.data(), sized.size()));
  return sized;
}

// The file read whole, 64 KiB at a time, through one buffer of that size: how the day history
// reads it. Its byte count.
std::size_t ChunkedRead(const char* path) {
  std::vector<char> chunk(64 * 1024);
  platform::File file;
  file.Open(path, platform::File::Mode::Read, false);
  std::size_t total = 0;
  for (std::size_t n; (n = file.Read(chunk.data(), chunk.size())) > 0;) total += n;
  benchmark::DoNotOptimize(chunk.data());
  return total;
}

// The file read whole into a buffer kept from the last call, as the list's kept capacity is read
// into at a reload.
const std::vector<char>& KeptRead(const char* path) {
  static std::vector<char> kept;
  kept.resize(static_cast<std::size_t>(platform::FileSize(path).value_or(0)));
  platform::File file;
  file.Open(path, platform::File::Mode::Read, false);
  kept.resize(file.Read(kept.data(), kept.size()));
  return kept;
}

// Beside three plain reads: platform::ReadFile (a string grown as the file is read), the sized
// read, and the goal's reference, the read through a 64 KiB buffer the history reads through.
void BM_EnvironmentHistoryBesidePlainRead(benchmark::State& state) {
  fs::current_path(Folders().big());
  PlxEnvironmentLog log;
  double history_ms = 0, plain_ms = 0, sized_ms = 0, chunked_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto days = log.LoadHistory();
    auto t1 = std::chrono::steady_clock::now();
    auto bytes = platform::ReadFile("envlog.dat");
    auto t2 = std::chrono::steady_clock::now();
    const std::size_t got = SizedRead("envlog.dat").size();
    auto t3 = std::chrono::steady_clock::now();
    const std::size_t chunked = ChunkedRead("envlog.dat");
    auto t4 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(days.data());
    benchmark::DoNotOptimize(bytes->data());
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(chunked);
    history_ms += Ms(t1 - t0);
    plain_ms += Ms(t2 - t1);
    sized_ms += Ms(t3 - t2);
    chunked_ms += Ms(t4 - t3);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["history_ms"] = history_ms / n;
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["sized_read_ms"] = sized_ms / n;
  state.counters["ratio"] = history_ms / plain_ms;
  state.counters["ratio_sized"] = history_ms / sized_ms;
  state.counters["chunked_read_ms"] = chunked_ms / n;
  bench::Goals::Record({"environment day history", history_ms / n, chunked_ms / n, "ms",
                        "the same file read through a 64 KiB buffer", bench::Bound::RatioAtMost,
                        2});
}
BENCHMARK(BM_EnvironmentHistoryBesidePlainRead)->Unit(benchmark::kMillisecond);

void BM_PrintedJobsBesidePlainRead(benchmark::State& state) {
  fs::current_path(Folders().big());
  PlxPrintedJobs jobs;
  double jobs_ms = 0, plain_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    jobs.Load({});
    auto copy = jobs.Get(true);
    auto t1 = std::chrono::steady_clock::now();
    const std::vector<char>& read = KeptRead("printjobs5.dat");
    const std::vector<char> copied = read;
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(copied.data());
    jobs_ms += Ms(t1 - t0);
    plain_ms += Ms(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["jobs_ms"] = jobs_ms / n;
  state.counters["sized_read_and_copy_ms"] = plain_ms / n;
  state.counters["ratio"] = jobs_ms / plain_ms;
  bench::Goals::Record({"printed jobs load and copy", jobs_ms / n, plain_ms / n, "ms",
                        "the same file read into a kept buffer and its bytes copied",
                        bench::Bound::RatioAtMost, 2});
}
BENCHMARK(BM_PrintedJobsBesidePlainRead)->Unit(benchmark::kMillisecond);

void BM_ReplaceAtFiftyThousandBesideHundred(benchmark::State& state) {
  PlxPrintedJobs big;
  PlxPrintedJobs small;
  fs::current_path(Folders().big());
  big.Load({});
  fs::current_path(Folders().small());
  small.Load({});
  const PrintedJobRecord last = small.Get(false).back();
  double big_ms = 0, small_ms = 0;
  for (auto _ : state) {
    fs::current_path(Folders().big());
    auto t0 = std::chrono::steady_clock::now();
    big.Add(last, false);
    auto t1 = std::chrono::steady_clock::now();
    fs::current_path(Folders().small());
    auto t2 = std::chrono::steady_clock::now();
    small.Add(last, false);
    auto t3 = std::chrono::steady_clock::now();
    big_ms += Ms(t1 - t0);
    small_ms += Ms(t3 - t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["at_50000_ms"] = big_ms / n;
  state.counters["at_100_ms"] = small_ms / n;
  state.counters["ratio"] = big_ms / small_ms;
  bench::Goals::Record({"job-end replace at 50,000 jobs", big_ms / n, small_ms / n, "ms",
                        "the same replace at 100 jobs", bench::Bound::RatioAtMost, 1.5});
}
BENCHMARK(BM_ReplaceAtFiftyThousandBesideHundred)->Unit(benchmark::kMillisecond);

void BM_MakeBackupBesideZlib(benchmark::State& state) {
  fs::current_path(Folders().big());
  PlxApp app;
  double backup_ms = 0, zlib_ms = 0;
  std::size_t backup_bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto blob = app.MakeBackup();
    auto t1 = std::chrono::steady_clock::now();
    std::string all = *platform::ReadFile("printjobs5.dat") + *platform::ReadFile("envlog.dat");
    uLongf size = compressBound(static_cast<uLong>(all.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(all.data()), static_cast<uLong>(all.size()), 9);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.data());
    backup_bytes = blob.size();
    backup_ms += Ms(t1 - t0);
    zlib_ms += Ms(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["backup_ms"] = backup_ms / n;
  state.counters["zlib9_ms"] = zlib_ms / n;
  state.counters["backup_bytes"] = static_cast<double>(backup_bytes);
  state.counters["ratio"] = backup_ms / zlib_ms;
  bench::Goals::Record({"printer backup", backup_ms / n, zlib_ms / n, "ms",
                        "files read, zlib level 9 in one call", bench::Bound::RatioAtMost, 1.2});
}
BENCHMARK(BM_MakeBackupBesideZlib)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

PLX_BENCHMARK_MAIN()

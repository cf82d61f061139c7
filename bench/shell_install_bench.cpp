// The shell's installer over a firmware-sized package (500 files, 200 MB inflated) beside a
// bare zlib inflate of the same streams into files in the same run. Each installed file is
// inflated to a temporary name, flushed to disk and renamed; the reference that the goal
// compares against does the same flushes and renames, and the bare inflate without them is
// reported beside it, so the flushes' share shows apart.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "pkg_builder/pkg_builder.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "shell/shell_app.h"
#include "writefilterlib/writefilterlib.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 500;
constexpr std::size_t kFileBytes = 400 * 1024;  // 500 x 400 KiB: about 200 MB inflated

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Firmware-like bytes: runs of repeated words mixed with noise, so deflate works moderately.
std::string FileBytes(std::mt19937& rng) {
  std::string out(kFileBytes, '\0');
  for (std::size_t i = 0; i < out.size(); i += 4) {
    const std::uint32_t v = (rng() % 4 == 0) ? rng() : static_cast<std::uint32_t>(i / 64);
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(4, out.size() - i));
  }
  return out;
}

struct Fixture {
  fs::path root;
  std::vector<std::string> streams;
  Fixture() {
    root = fs::temp_directory_path() / ("shell_install_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "drives/c/Updates");
    fs::current_path(root);
    std::mt19937 rng(7);
    pkg_builder::Package p;
    p.entries.push_back(pkg_builder::PlainEntry(5, "C:\\Fw"));
    for (int i = 0; i < kFiles; ++i) {
      streams.push_back(pkg_builder::Deflate(FileBytes(rng), 6));
      p.entries.push_back(
          pkg_builder::StreamEntry("C:\\Fw\\f" + std::to_string(i) + ".bin", streams.back()));
    }
    const std::string bytes = pkg_builder::Build(p);
    std::FILE* f = std::fopen("drives/c/Updates/fw_update.pkg", "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    fs::create_directories(root / "ref");
  }
  ~Fixture() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root, ec);
  }
};

// Inflates one stream into a file in 64 KiB steps; with flush, to a temporary name that is
// flushed and renamed as the installer does.
void InflateToFile(const std::string& stream, const std::string& path, bool flush) {
  const std::string temp = flush ? path + ".tmp~" : path;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  static unsigned char out[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = out;
    z.avail_out = sizeof out;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
    if (::write(fd, out, sizeof out - z.avail_out) < 0) std::abort();
  }
  inflateEnd(&z);
  if (flush) ::fsync(fd);
  ::close(fd);
  if (flush) ::rename(temp.c_str(), path.c_str());
}

void BM_InstallUpdatePackage(benchmark::State& state) {
  Fixture fixture;
  platform::SetDllDirectory(PLX_FAKE_FBWF_FULL_DIR);
  shell::Application app("-no_start");
  app.CreateWindowObject();
  app.StartWriteFilter();
  Clock::duration install{}, bare{}, flushed{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (app.InstallUpdatePackage(shell::kUpdatePackagePath) != 1) {
      state.SkipWithError("install failed");
      break;
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kFiles; ++i)
      InflateToFile(fixture.streams[static_cast<std::size_t>(i)], "ref/f" + std::to_string(i) + ".bin", false);
    const auto t2 = Clock::now();
    for (int i = 0; i < kFiles; ++i)
      InflateToFile(fixture.streams[static_cast<std::size_t>(i)], "ref/f" + std::to_string(i) + ".bin", true);
    const auto t3 = Clock::now();
    install += t1 - t0;
    bare += t2 - t1;
    flushed += t3 - t2;
  }
  app.ExitInstance();
  platform::SetDllDirectory("");
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
  state.counters["bare_inflate_ms"] = Seconds(bare) * 1000 / n;
  state.counters["inflate_flush_rename_ms"] = Seconds(flushed) * 1000 / n;
  state.counters["flush_share_ms"] = (Seconds(flushed) - Seconds(bare)) * 1000 / n;
  bench::Goals::Record({"install a 500-file, 200 MB package", Seconds(install) * 1000 / n,
                        Seconds(flushed) * 1000 / n, "ms",
                        "zlib inflate of the same streams into files, flushed and renamed",
                        bench::Bound::RatioAtMost, 1.3});
}
BENCHMARK(BM_InstallUpdatePackage)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

PLX_BENCHMARK_MAIN()

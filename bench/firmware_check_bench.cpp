// The firmware-file check of the older units' start-up on a 1 MiB S-record file, beside reading
// the same file through the same buffer in the same run: what the check costs over the read.
// Reported: the check's throughput (goal: at least 100 MB/s) and its time over the read's (goal:
// at most 5).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "machine/units/firmware_update.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// S2 records of 32 data bytes until the text holds `bytes`, then the end record.
std::string Firmware(std::size_t bytes) {
  std::string text;
  char line[96];
  for (unsigned address = 0; text.size() < bytes; address += 32) {
    unsigned sum = 36 + (address >> 16 & 0xFF) + (address >> 8 & 0xFF) + (address & 0xFF);
    int n = std::snprintf(line, sizeof line, "S224%06X", address & 0xFFFFFF);
    for (int i = 0; i < 32; ++i) {
      const unsigned b = (address + static_cast<unsigned>(i)) * 31 % 251;
      sum += b;
      n += std::snprintf(line + n, sizeof line - n, "%02X", b);
    }
    std::snprintf(line + n, sizeof line - n, "%02X\r\n", (~sum) & 0xFF);
    text += line;
  }
  return text + "S804000000FB\r\n";
}

// Reads the file as the check does: 64 KiB at a time through one buffer.
std::size_t ReadWhole(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  std::vector<char> buffer(65536 + 1024);
  std::size_t n, total = 0;
  while ((n = std::fread(buffer.data(), 1, 65536, f)) > 0) total += n;
  std::fclose(f);
  return total;
}

}  // namespace

int main() {
  char dir[] = "/tmp/firmware_check_benchXXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/Motion1step2-216.mhx";
  const std::string text = Firmware(1u << 20);
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  constexpr int kRounds = 50;
  std::size_t read_bytes = 0;
  bool all_good = true;
  // Each measured twice, alternating, the better of the two kept: a shared machine moves both.
  double read_s = 1e9, check_s = 1e9;
  for (int pass = 0; pass < 2; ++pass) {
    double t = Now();
    for (int i = 0; i < kRounds; ++i) read_bytes += ReadWhole(path.c_str());
    read_s = std::min(read_s, (Now() - t) / kRounds);
    t = Now();
    for (int i = 0; i < kRounds; ++i) all_good = CheckSRecordFile(nullptr, path.c_str()) && all_good;
    check_s = std::min(check_s, (Now() - t) / kRounds);
  }
  std::remove(path.c_str());
  rmdir(dir);
  if (!all_good || read_bytes == 0) {
    std::printf("the check refused its own file\n");
    return 1;
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  bench::PrintGoal({"check a 1 MiB firmware file: throughput", mb / check_s, mb / read_s, "MB/s",
                    "reading the file", bench::Bound::AtLeast, 100});
  bench::PrintGoal({"check a 1 MiB firmware file: time over the read", check_s * 1e3,
                    read_s * 1e3, "ms", "reading the file", bench::Bound::RatioAtMost, 5});
  return 0;
}

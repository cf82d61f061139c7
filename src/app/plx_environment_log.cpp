/*
 * Stores climate readings as fixed-size binary samples in envlog.dat and turns them back into a
 * per-day table. AppendSample packs one reading and appends it. LoadHistory reads the whole file
 * and hands the bytes to BuildEnvironmentHistory, which touches no file itself. Both directions
 * must keep the same layout: time in bytes 0 to 3, temperature in 4, humidity in 5.
 */
#include "app/plx_environment_log.h"

#include "app/plx_data_file.h"
#include "platform/byte_order.h"
#include "platform/files.h"

namespace {

constexpr const char* kEnvFile = "envlog.dat";

}  // namespace

bool PlxEnvironmentLog::AppendSample(std::int64_t time, int temperature, int humidity) {
  if (simulation_) return false;
  std::uint8_t b[kSampleSize] = {};
  platform::StoreLe32(b, static_cast<std::uint32_t>(time));
  b[4] = static_cast<std::uint8_t>(temperature);
  b[5] = static_cast<std::uint8_t>(humidity);
  return plx_data::Append(kEnvFile, std::string_view(reinterpret_cast<const char*>(b), sizeof b),
                          nullptr);
}

std::vector<EnvironmentDay> BuildEnvironmentHistory(const std::uint8_t* data, std::size_t size) {
  std::vector<EnvironmentDay> days;
  // The division drops an incomplete sample at the end.
  const std::size_t count = size / PlxEnvironmentLog::kSampleSize;
  if (count == 0) return days;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = data + i * PlxEnvironmentLog::kSampleSize;
    const auto time = static_cast<std::int32_t>(platform::LoadLe32(s));
    const std::int64_t d = time / 86400;
    // Starting one day early makes the loop below push the first day, so days.back() is valid.
    // Later gaps become zeroed days.
    if (i == 0) last = d - 1;
    while (last < d) {
      if (days.size() == days.capacity()) days.reserve(days.size() < 32 ? 32 : days.size() * 2);
      days.push_back(EnvironmentDay{static_cast<std::int32_t>(++last), {}});
    }
    // Slots stay 0..95 for times before 1970 too.
    const std::int64_t slot = ((time / 900) % 96 + 96) % 96;
    // Time 90000 is day 1, slot 100 % 96 = 4, so bytes 8 and 9.
    days.back().slots[slot * 2] = s[4];
    days.back().slots[slot * 2 + 1] = s[5];
  }
  return days;
}

std::vector<EnvironmentDay> PlxEnvironmentLog::LoadHistory() const {
  const auto bytes = platform::ReadFile(kEnvFile);
  if (!bytes) return {};
  return BuildEnvironmentHistory(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                 bytes->size());
}

#include "app/core/plx_environment_log.h"

#include <algorithm>

#include "app/core/plx_data_file.h"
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

namespace {

// Turns samples into days as they come, so that the file never has to be held whole.
class HistoryBuilder {
 public:
  void Add(const std::uint8_t* s) {
    const auto time = static_cast<std::int32_t>(platform::LoadLe32(s));
    std::int64_t day;
    std::int64_t slot;
    if (time >= 0) {
      // One division by a constant: the day and the slot of the quarter hour.
      const std::uint32_t quarter = static_cast<std::uint32_t>(time) / 900u;
      day = quarter / 96u;
      slot = quarter - static_cast<std::uint32_t>(day) * 96u;
    } else {
      // Slots stay 0..95 for times before 1970 too.
      day = time / 86400;
      slot = ((time / 900) % 96 + 96) % 96;
    }
    if (!started_) {
      last_ = day - 1;
      started_ = true;
    }
    while (last_ < day) {
      if (days_.size() == days_.capacity())
        days_.reserve(days_.size() < 32 ? 32 : days_.size() * 2);
      days_.push_back(EnvironmentDay{static_cast<std::int32_t>(++last_), {}});
    }
    days_.back().slots[slot * 2] = s[4];
    days_.back().slots[slot * 2 + 1] = s[5];
  }
  std::vector<EnvironmentDay> Take() { return std::move(days_); }

 private:
  std::vector<EnvironmentDay> days_;
  std::int64_t last_ = 0;
  bool started_ = false;
};

}  // namespace

std::vector<EnvironmentDay> BuildEnvironmentHistory(const std::uint8_t* data, std::size_t size) {
  HistoryBuilder builder;
  const std::size_t count = size / PlxEnvironmentLog::kSampleSize;
  for (std::size_t i = 0; i < count; ++i) builder.Add(data + i * PlxEnvironmentLog::kSampleSize);
  return builder.Take();
}

std::vector<EnvironmentDay> PlxEnvironmentLog::LoadHistory() const {
  // Read through one small buffer: ten years of samples are megabytes that need not be held.
  platform::File file;
  if (!file.Open(kEnvFile, platform::File::Mode::Read, false)) return {};
  constexpr std::size_t kChunk = 8192 * kSampleSize;
  std::vector<std::uint8_t> buffer(kChunk);
  HistoryBuilder builder;
  std::size_t held = 0;  // bytes of an incomplete sample carried to the next read
  for (;;) {
    const std::size_t n = file.Read(buffer.data() + held, kChunk - held);
    if (n == 0) break;
    const std::size_t available = held + n;
    const std::size_t whole = available / kSampleSize * kSampleSize;
    for (std::size_t at = 0; at < whole; at += kSampleSize) builder.Add(buffer.data() + at);
    held = available - whole;
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(whole),
              buffer.begin() + static_cast<std::ptrdiff_t>(available), buffer.begin());
  }
  return builder.Take();
}

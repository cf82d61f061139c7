/*
 * Converts waveform blocks to and from decimal text, turns the editor's numbers into bytes and
 * checks file names. The functions keep no state and report bad input through their result: no
 * block, 0 or false.
 */
#include "web/waveform_text.h"

#include <cmath>

namespace web {

std::optional<WaveformBlock> ReadWaveformText(std::span<const std::uint8_t> text) {
  WaveformBlock block{};
  std::size_t pos = 0;
  auto digit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
  while (pos < text.size() && !digit(pos)) ++pos;
  for (std::size_t k = 0; k < kWaveformBytes; ++k) {
    // Only the low 8 bits count, so the value is kept modulo 256 as it is read.
    unsigned value = 0;
    // "300" runs through 3, 30 and 300, which is kept as 44. Signs and points only separate
    // numbers: "-5" reads as 5, and "1.5" as 1 and then 5.
    std::size_t start = pos;
    while (pos < text.size() && digit(pos)) value = (value * 10 + (text[pos++] - '0')) & 0xFF;
    if (pos == start) return std::nullopt;  // no number where one was due
    block[k] = static_cast<std::uint8_t>(value);
    while (pos < text.size() && !digit(pos)) ++pos;
  }
  return block;
}

std::string WaveformText(const WaveformBlock& block) {
  std::string out;
  out.reserve(kWaveformBytes * 4);
  for (const std::uint8_t b : block) {
    out += std::to_string(b);
    out += '\n';
  }
  return out;
}

std::uint8_t EditedByte(double value) {
  const double scaled = std::trunc(value * 10);
  // Must come before the cast, which is undefined for a double outside the 64-bit range; 9.2e18
  // lies just below 2^63.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18) return 0;
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled)) &
                                   0xFF);
}

bool IsBareFileName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (const char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0' || c == '\r' || c == '\n' || c == '"')
      return false;
  return true;
}

}  // namespace web

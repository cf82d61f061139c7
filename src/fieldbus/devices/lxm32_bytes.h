#pragma once
// Little-endian fields of the drive's process images and SDO payloads.

#include <cstdint>

namespace lxm32 {

inline std::uint16_t Get16(const std::uint8_t* p, int at) {
  return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8);
}

inline std::int32_t Get32(const std::uint8_t* p, int at) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
      static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24);
}

// The first `length` bytes (at most 4) as an unsigned value.
inline std::uint32_t GetLe(const std::uint8_t* p, int length) {
  std::uint32_t v = 0;
  for (int i = length - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void Put16(std::uint8_t* p, int at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void Put32(std::uint8_t* p, int at, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace lxm32

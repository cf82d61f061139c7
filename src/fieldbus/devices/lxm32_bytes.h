#pragma once
// Fields of the drive's process images and SDO payloads by byte offset (CANopen order).

#include <cstdint>

#include "platform/byte_order.h"

namespace lxm32 {

inline std::uint16_t Get16(const std::uint8_t* p, int at) { return platform::LoadLe16(p + at); }
inline std::int32_t Get32(const std::uint8_t* p, int at) {
  return static_cast<std::int32_t>(platform::LoadLe32(p + at));
}
// The first `length` bytes (at most 4) as an unsigned value.
inline std::uint32_t GetLe(const std::uint8_t* p, int length) {
  return static_cast<std::uint32_t>(platform::LoadLeBytes(p, length));
}
inline void Put16(std::uint8_t* p, int at, std::uint16_t v) { platform::StoreLe16(p + at, v); }
inline void Put32(std::uint8_t* p, int at, std::int32_t v) {
  platform::StoreLe32(p + at, static_cast<std::uint32_t>(v));
}

}  // namespace lxm32

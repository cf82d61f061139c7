#pragma once
// Byte order of wire formats and file records: every multi-byte field is assembled byte by
// byte, so the result does not depend on the host's order or on alignment. Little-endian is
// the order of CANopen, the CAN bus datagrams and the stored files; Modbus is big-endian.

#include <cstddef>
#include <cstdint>

namespace platform {

namespace byte_order_detail {
inline const std::uint8_t* Bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }
inline std::uint8_t* Bytes(void* p) { return static_cast<std::uint8_t*>(p); }
}  // namespace byte_order_detail

// The low `length` bytes (0-8) at p, least significant first.
inline std::uint64_t LoadLeBytes(const void* p, int length) {
  const auto* b = byte_order_detail::Bytes(p);
  std::uint64_t v = 0;
  for (int i = length - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// The low `length` bytes (0-8) of v at p, least significant first.
inline void StoreLeBytes(void* p, std::uint64_t v, int length) {
  auto* b = byte_order_detail::Bytes(p);
  for (int i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t LoadLe16(const void* p) {
  return static_cast<std::uint16_t>(LoadLeBytes(p, 2));
}
inline std::uint32_t LoadLe32(const void* p) {
  return static_cast<std::uint32_t>(LoadLeBytes(p, 4));
}
inline std::uint64_t LoadLe64(const void* p) { return LoadLeBytes(p, 8); }

inline void StoreLe16(void* p, std::uint16_t v) { StoreLeBytes(p, v, 2); }
inline void StoreLe32(void* p, std::uint32_t v) { StoreLeBytes(p, v, 4); }
inline void StoreLe64(void* p, std::uint64_t v) { StoreLeBytes(p, v, 8); }

inline std::uint16_t LoadBe16(const void* p) {
  const auto* b = byte_order_detail::Bytes(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t LoadBe32(const void* p) {
  const auto* b = byte_order_detail::Bytes(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

inline void StoreBe16(void* p, std::uint16_t v) {
  auto* b = byte_order_detail::Bytes(p);
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}
inline void StoreBe32(void* p, std::uint32_t v) {
  auto* b = byte_order_detail::Bytes(p);
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}

}  // namespace platform

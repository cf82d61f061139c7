#pragma once
// Byte order of process data and SDO objects. Process data and SDO payloads travel least
// significant byte first (CANopen order); a byte-order layout string converts a program's data
// field by field.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fieldbus {

// The 8 process-data bytes at p as one value, byte 0 least significant.
inline std::uint64_t LoadLe64(const void* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    const auto* b = static_cast<const std::uint8_t*>(p);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }
}

inline void StoreLe64(void* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    auto* b = static_cast<std::uint8_t*>(p);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// The low `length` bytes of v, least significant first (length 0-8).
inline void StoreLeBytes(std::uint8_t* out, std::uint64_t v, int length) {
  for (int i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Converts by a layout: '1' copies one byte, '2' two bytes in reversed order, '4' four bytes in
// reversed order; any other character is skipped without consuming data. The conversion is its
// own inverse. Stops at the end of either buffer; returns the bytes written to out.
std::size_t ApplyLayout(const char* layout, const std::uint8_t* in, std::size_t in_size,
                        std::uint8_t* out, std::size_t out_size);

}  // namespace fieldbus

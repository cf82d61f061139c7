#pragma once
// Byte-order layouts of SDO objects: a layout string converts a program's data field by field
// between host order and the wire's order (plain byte order is platform/byte_order.h).

#include <cstddef>
#include <cstdint>

namespace fieldbus {

// Converts by a layout: '1' copies one byte, '2' two bytes in reversed order, '4' four bytes in
// reversed order; any other character is skipped without consuming data. The conversion is its
// own inverse. Stops at the end of either buffer; returns the bytes written to out.
std::size_t ApplyLayout(const char* layout, const std::uint8_t* in, std::size_t in_size,
                        std::uint8_t* out, std::size_t out_size);

}  // namespace fieldbus

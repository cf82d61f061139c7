#pragma once
// One Motorola S-record line, checked before any of it goes to a board: "S", the type digit,
// the count byte, count - 1 bytes of address and data, the checksum (the ones' complement of the
// sum of the count, address and data bytes), then nothing but an optional line end.

#include <array>
#include <cstdint>
#include <string_view>

namespace canflash {

// The longest record the tool holds: 40 bytes after its count byte.
constexpr int kMaxRecordBytes = 40;

struct SRecord {
  char type = 0;  // '0'..'9'
  std::uint8_t count = 0;
  std::array<std::uint8_t, kMaxRecordBytes> bytes{};  // count - 1 of them: address and data
  int length() const { return count == 0 ? 0 : count - 1; }
};

enum class SRecordError : std::uint8_t {
  None,
  NotARecord,   // does not start with 'S' and a type digit
  BadDigit,     // a character that is no hexadecimal digit
  BadLength,    // fewer or more digits than the count says, or count 0
  TooLong,      // more than kMaxRecordBytes after the count byte
  BadChecksum,
};

SRecordError ParseSRecord(std::string_view line, SRecord* record);

}  // namespace canflash

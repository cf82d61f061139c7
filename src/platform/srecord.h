#pragma once
// Motorola S-record firmware files. One line, checked before any of it goes to a board: "S", the type digit,
// the count byte, count - 1 bytes of address and data, the checksum (the ones' complement of the
// sum of the count, address and data bytes), then nothing but an optional line end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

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

// A whole firmware file, far larger than any board's firmware, is refused unread.
constexpr std::size_t kMaxSRecordFileBytes = 16u << 20;

enum class SRecordFileError : std::uint8_t {
  None,
  TooLarge,     // more than kMaxSRecordFileBytes
  BadRecord,    // a line that is no well-formed record (not 'S', digits, length)
  BadChecksum,
  BadCount,     // a count that does not fit the type (address width; no data in S5 to S9)
  NoEndRecord,  // the file ends before an S7, S8 or S9 record
};

struct SRecordFileCheck {
  SRecordFileError error = SRecordFileError::None;
  std::size_t line = 0;  // 1-based line of the fault (the last line for NoEndRecord)
};

// One line of a file (without its line end): None and *end set for an S7, S8 or S9 record.
SRecordFileError CheckSRecordLine(std::string_view line, bool* end);

// Where the line at the start of text ends: the index of its LF, npos when text holds none.
// For a record of the usual form the index follows from its count (no search); a line that holds
// an LF before that index is refused by CheckSRecordLine, as the line split there would be.
std::size_t SRecordLineEnd(std::string_view text);

// A file's text checked in pieces as it is read.
struct SRecordScan {
  SRecordFileError error = SRecordFileError::NoEndRecord;  // None once the end record passed
  std::size_t lines = 0;  // lines checked: the fault's or the end record's line once done
  bool done = false;      // a fault or the end record was met: nothing further is checked
};
// Checks the whole lines at the start of text, and with at_end the last one also without its
// LF; returns the bytes taken (a partial last line is left for the next piece).
std::size_t CheckSRecordLines(std::string_view text, bool at_end, SRecordScan* scan);

// Checks a file's text record by record, each ended by CR LF or LF (the last one may lack it),
// up to and including the first S7, S8 or S9 record; whatever follows it is not read.
SRecordFileCheck CheckSRecordText(std::string_view text);

}  // namespace platform

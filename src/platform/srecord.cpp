#include "platform/srecord.h"

namespace platform {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of the two digits at `at`, or -1.
int HexByte(std::string_view text, std::size_t at) {
  if (at + 2 > text.size()) return -1;
  const int high = HexDigit(text[at]);
  const int low = HexDigit(text[at + 1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

SRecordError ParseSRecord(std::string_view line, SRecord* record) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
    return SRecordError::NotARecord;
  }
  for (std::size_t i = 2; i < line.size(); ++i) {
    if (HexDigit(line[i]) < 0) return SRecordError::BadDigit;
  }
  const int count = HexByte(line, 2);
  if (count <= 0) return SRecordError::BadLength;  // count 0 leaves no room for a checksum
  if (count > kMaxRecordBytes) return SRecordError::TooLong;
  if (line.size() != 4 + 2 * static_cast<std::size_t>(count)) return SRecordError::BadLength;
  record->type = line[1];
  record->count = static_cast<std::uint8_t>(count);
  unsigned sum = static_cast<unsigned>(count);
  for (int i = 0; i < count - 1; ++i) {
    const int b = HexByte(line, 4 + 2 * static_cast<std::size_t>(i));
    record->bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b);
    sum += static_cast<unsigned>(b);
  }
  const int checksum = HexByte(line, 4 + 2 * static_cast<std::size_t>(count - 1));
  if (((sum + static_cast<unsigned>(checksum)) & 0xFF) != 0xFF) return SRecordError::BadChecksum;
  return SRecordError::None;
}

namespace {

// The count bytes a record of the type must have: address, data, checksum.
bool CountFits(const SRecord& r) {
  switch (r.type) {
    case '0':
    case '1':
      return r.count >= 3;
    case '2':
      return r.count >= 4;
    case '3':
      return r.count >= 5;
    case '5':
    case '9':
      return r.count == 3;
    case '6':
    case '8':
      return r.count == 4;
    case '7':
      return r.count == 5;
    default:  // '4' is reserved: any length
      return true;
  }
}

}  // namespace

SRecordFileCheck CheckSRecordText(std::string_view text) {
  if (text.size() > kMaxSRecordFileBytes) return {SRecordFileError::TooLarge, 0};
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    SRecord record;
    switch (ParseSRecord(line, &record)) {
      case SRecordError::None:
        break;
      case SRecordError::BadChecksum:
        return {SRecordFileError::BadChecksum, line_number};
      default:
        return {SRecordFileError::BadRecord, line_number};
    }
    if (!CountFits(record)) return {SRecordFileError::BadCount, line_number};
    if (record.type >= '7') return {SRecordFileError::None, line_number};
  }
  return {SRecordFileError::NoEndRecord, line_number};
}

}  // namespace platform

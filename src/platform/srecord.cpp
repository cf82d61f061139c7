#include "platform/srecord.h"

#include <array>

namespace platform {
namespace {

// The value of a hexadecimal digit, 0x80 for any other character.
constexpr std::array<std::uint8_t, 256> kHex = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0x80;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();

std::uint8_t Hex(char c) { return kHex[static_cast<unsigned char>(c)]; }

bool AllDigits(std::string_view text) {
  std::uint8_t bad = 0;
  for (char c : text) bad |= Hex(c);
  return (bad & 0x80) == 0;
}

}  // namespace

SRecordError ParseSRecord(std::string_view line, SRecord* record) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
    return SRecordError::NotARecord;
  }
  const std::uint8_t high = line.size() >= 4 ? Hex(line[2]) : 0x80;
  const std::uint8_t low = line.size() >= 4 ? Hex(line[3]) : 0x80;
  const int count = ((high | low) & 0x80) != 0 ? -1 : high << 4 | low;
  // The usual line, as long as its count says, is decoded in one pass; any other is scanned for
  // bad digits first, which take precedence over a wrong length.
  if (count <= 0 || count > kMaxRecordBytes ||
      line.size() != 4 + 2 * static_cast<std::size_t>(count)) {
    if (!AllDigits(line.substr(2))) return SRecordError::BadDigit;
    if (count <= 0) return SRecordError::BadLength;  // count 0 leaves no room for a checksum
    if (count > kMaxRecordBytes) return SRecordError::TooLong;
    return SRecordError::BadLength;
  }
  record->type = line[1];
  record->count = static_cast<std::uint8_t>(count);
  unsigned sum = static_cast<unsigned>(count);
  std::uint8_t bad = 0;
  const char* p = line.data() + 4;
  for (int i = 0; i < count - 1; ++i, p += 2) {
    const std::uint8_t h = Hex(p[0]), l = Hex(p[1]);
    bad |= h | l;
    const auto b = static_cast<std::uint8_t>(h << 4 | (l & 0x0F));
    record->bytes[static_cast<std::size_t>(i)] = b;
    sum += b;
  }
  const std::uint8_t h = Hex(p[0]), l = Hex(p[1]);
  bad |= h | l;
  if ((bad & 0x80) != 0) return SRecordError::BadDigit;
  if (((sum + static_cast<unsigned>(h << 4 | l)) & 0xFF) != 0xFF) return SRecordError::BadChecksum;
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

SRecordFileError CheckSRecordLine(std::string_view line, bool* end) {
  *end = false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  SRecord record;
  switch (ParseSRecord(line, &record)) {
    case SRecordError::None:
      break;
    case SRecordError::BadChecksum:
      return SRecordFileError::BadChecksum;
    default:
      return SRecordFileError::BadRecord;
  }
  if (!CountFits(record)) return SRecordFileError::BadCount;
  *end = record.type >= '7';
  return SRecordFileError::None;
}

SRecordFileCheck CheckSRecordText(std::string_view text) {
  if (text.size() > kMaxSRecordFileBytes) return {SRecordFileError::TooLarge, 0};
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    bool last = false;
    if (const SRecordFileError e = CheckSRecordLine(line, &last); e != SRecordFileError::None)
      return {e, line_number};
    if (last) return {SRecordFileError::None, line_number};
  }
  return {SRecordFileError::NoEndRecord, line_number};
}

}  // namespace platform

#include "platform/srecord.h"

#include <array>
#include <cstring>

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

// 'S', the type digit and the count, and a line exactly as long as the count says: the count;
// otherwise the fault (bad digits anywhere take precedence over a wrong length).
inline __attribute__((always_inline)) SRecordError Header(std::string_view line, int* count) {
  if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
    return SRecordError::NotARecord;
  }
  const std::uint8_t high = line.size() >= 4 ? Hex(line[2]) : 0x80;
  const std::uint8_t low = line.size() >= 4 ? Hex(line[3]) : 0x80;
  const int n = ((high | low) & 0x80) != 0 ? -1 : high << 4 | low;
  if (n <= 0 || n > kMaxRecordBytes || line.size() != 4 + 2 * static_cast<std::size_t>(n)) {
    if (!AllDigits(line.substr(2))) return SRecordError::BadDigit;
    if (n <= 0) return SRecordError::BadLength;  // count 0 leaves no room for a checksum
    if (n > kMaxRecordBytes) return SRecordError::TooLong;
    return SRecordError::BadLength;
  }
  *count = n;
  return SRecordError::None;
}

// Sixteen digits at a time in the compiler's portable vector type.
using Digits16 = std::uint8_t __attribute__((vector_size(16)));

// The sum (modulo 256) of the bytes in v: neighbouring bytes added into 16-bit lanes (at most
// 510 each), then each half's four lanes summed by one multiplication, which no lane overflows.
std::uint8_t SumOfLanes(Digits16 v) {
  using Words8 = std::uint16_t __attribute__((vector_size(16)));
  const auto w = reinterpret_cast<Words8>(v);
  const Words8 pairs = (w & 0xFF) + (w >> 8);
  std::uint64_t half[2];
  std::memcpy(half, &pairs, sizeof half);
  constexpr std::uint64_t kOnes = 0x0001000100010001u;
  return static_cast<std::uint8_t>(((half[0] * kOnes) >> 48) + ((half[1] * kOnes) >> 48));
}

// The sum (modulo 256) of the n bytes that the 2n digits at p spell; *bad when any is no
// hexadecimal digit. The last block ends with the digits, overlapping the one before it (its
// first lanes, counted already, are left out of the sum); a line shorter than a block is copied
// into one padded with '0', which adds nothing.
std::uint8_t SumOfHexBytes(const char* p, int n, bool* bad) {
  constexpr std::size_t kBlock = sizeof(Digits16);
  // Each byte's high digit (at an even offset; blocks start at even ones) counts 16 times.
  constexpr Digits16 kHigh = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0,
                              0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
  constexpr Digits16 kLane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Digits16 all{}, high{}, invalid{};
  const auto add_block = [&](const char* block, std::uint8_t counted) {
    Digits16 c;
    std::memcpy(&c, block, kBlock);
    const Digits16 digit = c - '0';
    const Digits16 letter = (c | 0x20) - 'a';
    invalid |= reinterpret_cast<Digits16>((digit > 9) & (letter > 5));
    const Digits16 v =
        ((c & 0x0F) + 9 * (c >> 6)) & reinterpret_cast<Digits16>(kLane >= counted);
    all += v;
    high += v & kHigh;
  };
  const std::size_t digits = 2 * static_cast<std::size_t>(n);
  std::size_t at = 0;
  for (; at + kBlock <= digits; at += kBlock) add_block(p + at, 0);
  if (at < digits && digits >= kBlock) {
    const std::size_t from = digits - kBlock;  // even, as digits is
    add_block(p + from, static_cast<std::uint8_t>(at - from));
  } else if (at < digits) {
    char line[kBlock];
    std::memset(line, '0', kBlock);
    std::memcpy(line, p, digits);
    add_block(line, 0);
  }
  std::uint64_t any[2];
  std::memcpy(any, &invalid, sizeof any);
  *bad = (any[0] | any[1]) != 0;
  return SumOfLanes(all + 15 * high);
}

}  // namespace

SRecordError ParseSRecord(std::string_view line, SRecord* record) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  int count = 0;
  if (const SRecordError e = Header(line, &count); e != SRecordError::None) return e;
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
bool CountFits(char type, int count) {
  switch (type) {
    case '0':
    case '1':
      return count >= 3;
    case '2':
      return count >= 4;
    case '3':
      return count >= 5;
    case '5':
    case '9':
      return count == 3;
    case '6':
    case '8':
      return count == 4;
    case '7':
      return count == 5;
    default:  // '4' is reserved: any length
      return true;
  }
}

}  // namespace

// As ParseSRecord, without keeping the bytes: a start-up checks whole files with it.
SRecordFileError CheckSRecordLine(std::string_view line, bool* end) {
  *end = false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  int count = 0;
  if (Header(line, &count) != SRecordError::None) return SRecordFileError::BadRecord;
  bool bad = false;
  const unsigned sum = static_cast<unsigned>(count) + SumOfHexBytes(line.data() + 4, count, &bad);
  if (bad) return SRecordFileError::BadRecord;
  if ((sum & 0xFF) != 0xFF) return SRecordFileError::BadChecksum;
  const char type = line[1];
  if (!CountFits(type, count)) return SRecordFileError::BadCount;
  *end = type >= '7';
  return SRecordFileError::None;
}

std::size_t SRecordLineEnd(std::string_view text) {
  if (text.size() >= 4 && text[0] == 'S') {
    const std::uint8_t high = Hex(text[2]), low = Hex(text[3]);
    if (((high | low) & 0x80) == 0) {
      const std::size_t at = 4 + 2 * static_cast<std::size_t>(high << 4 | low);
      if (at < text.size() && text[at] == '\n') return at;
      if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') return at + 1;
    }
  }
  return text.find('\n');
}

std::size_t CheckSRecordLines(std::string_view text, bool at_end, SRecordScan* scan) {
  std::size_t taken = 0;
  while (!scan->done && taken < text.size()) {
    const std::string_view rest = text.substr(taken);
    const std::size_t end = SRecordLineEnd(rest);
    if (end == std::string_view::npos && !at_end) break;
    ++scan->lines;
    bool last = false;
    const SRecordFileError e = CheckSRecordLine(rest.substr(0, end), &last);
    taken += end == std::string_view::npos ? rest.size() : end + 1;
    if (e != SRecordFileError::None || last) {
      scan->error = e;
      scan->done = true;
    }
  }
  return taken;
}

SRecordFileCheck CheckSRecordText(std::string_view text) {
  if (text.size() > kMaxSRecordFileBytes) return {SRecordFileError::TooLarge, 0};
  SRecordScan scan;
  CheckSRecordLines(text, true, &scan);
  return {scan.error, scan.lines};
}

}  // namespace platform

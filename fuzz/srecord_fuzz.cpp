// libFuzzer target: one line of a firmware file as VantelFlash checks it before any of it goes
// to a board. An accepted record must hold no byte from outside the line and must write back
// (type, count, bytes and checksum as upper-case digits) to the line without its end.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/srecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  platform::SRecord record;
  if (platform::ParseSRecord(line, &record) != platform::SRecordError::None) return 0;
  if (record.count == 0 || record.length() > platform::kMaxRecordBytes) __builtin_trap();
  std::string written = std::string("S") + record.type;
  char hex[3];
  unsigned sum = record.count;
  std::snprintf(hex, sizeof hex, "%02X", record.count);
  written += hex;
  for (int i = 0; i < record.length(); ++i) {
    std::snprintf(hex, sizeof hex, "%02X", record.bytes[static_cast<std::size_t>(i)]);
    written += hex;
    sum += record.bytes[static_cast<std::size_t>(i)];
  }
  std::snprintf(hex, sizeof hex, "%02X", ~sum & 0xFFu);
  written += hex;
  std::string_view body = line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  if (body.size() != written.size()) __builtin_trap();
  for (std::size_t i = 0; i < body.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(body[i])) != written[i]) __builtin_trap();
  return 0;
}

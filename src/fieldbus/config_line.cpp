#include "fieldbus/config_line.h"

#include <cctype>
#include <cstdio>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A small cursor over one line.
struct Cursor {
  std::string_view s;
  std::size_t at = 0;
  void SkipBlanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  }
  bool Take(char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // Up to max_digits digits of a base; false without one.
  bool Number(int base, int max_digits, unsigned* value) {
    unsigned v = 0;
    int n = 0;
    while (at < s.size() && n < max_digits) {
      const bool decimal = std::isdigit(static_cast<unsigned char>(s[at])) != 0;
      const int d = base == 16 ? HexDigit(s[at]) : (decimal ? s[at] - '0' : -1);
      if (d < 0) break;
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      ++at;
      ++n;
    }
    *value = v;
    return n > 0;
  }
};

ConfigLineKind Bad(std::string* why, const char* text) {
  if (why) *why = text;
  return ConfigLineKind::Bad;
}

}  // namespace

ConfigLineKind ParseConfigLine(std::string_view line, ConfigLine* out, std::string* why) {
  if (line.empty() || line.front() == '/' || line.front() == '#') return ConfigLineKind::Skip;
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return ConfigLineKind::Skip;
  if (line.size() > kConfigLineMax) return Bad(why, "longer than 259 characters");
  Cursor c{line};
  ConfigLine parsed;
  unsigned value = 0;
  if (!c.Take('0') || !(c.Take('x') || c.Take('X'))) return Bad(why, "no \"0x\" index");
  c.SkipBlanks();
  if (!c.Number(16, 4, &value) || value == 0) return Bad(why, "bad index");
  parsed.index = static_cast<std::uint16_t>(value);
  c.SkipBlanks();
  if (!c.Take(',')) return Bad(why, "no ',' after the index");
  c.SkipBlanks();
  if (!c.Number(10, 3, &value) || value > 255) return Bad(why, "bad sub-index");
  parsed.sub = static_cast<std::uint8_t>(value);
  c.SkipBlanks();
  if (!c.Take(',')) return Bad(why, "no ',' after the sub-index");
  c.SkipBlanks();
  if (!c.Number(10, 2, &value) || value > kConfigDataMax) return Bad(why, "bad data length");
  parsed.length = static_cast<int>(value);
  for (int i = 0; i < parsed.length; ++i) {
    if (!c.Take(',') || c.at + 2 > line.size()) return Bad(why, "fewer data bytes than the length");
    const int hi = HexDigit(line[c.at]);
    const int lo = HexDigit(line[c.at + 1]);
    if (hi < 0 || lo < 0) return Bad(why, "a data byte is not two hex digits");
    parsed.data[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    c.at += 2;
  }
  // Whatever follows is free text; a further byte would mean the length is wrong.
  if (c.at < line.size() && line[c.at] == ',') return Bad(why, "more data bytes than the length");
  if (out) *out = parsed;
  return ConfigLineKind::Object;
}

std::string FormatConfigLine(std::uint16_t index, std::uint8_t sub, const std::uint8_t* data,
                             int length) {
  char buf[16 + 3 * kConfigDataMax];
  int n = std::snprintf(buf, sizeof buf, "0x%4X, %2d, %d", index, sub, length);
  for (int i = 0; i < length && i < kConfigDataMax; ++i)
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ",%02X", data[i]);
  return std::string(buf, static_cast<std::size_t>(n));
}

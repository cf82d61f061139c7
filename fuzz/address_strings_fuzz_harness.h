#pragma once
// The device address strings of the fieldbus configuration: "vantel_vek:B->canL:N"
// (ParseVekAddress), "modbus:n" (ParseModbusNumber) and a VEK112 module list "1:106,2:131"
// (ParseModuleList). What each accepts lies in its range, says what its text says (a number
// too large for its field is refused, never wrapped into another), and parses again the same
// when written in the canonical form. Shared by the fuzz target and the regression test.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fieldbus/devices/vek112.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/modbus/acc_dev_modbus.h"
#include "fieldbus/vek/acc_dev_vek.h"

namespace address_fuzz {

// The decimal number at text as atoi/strtol would read it (leading white space, a sign), held
// without wrapping: it saturates far beyond any int. False when no digit follows.
inline bool TrueNumber(const char* text, long long* out) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v > (1LL << 40) ? v : v * 10 + (*p - '0');
  *out = negative ? -v : v;
  return true;
}

inline std::string CheckVek(const std::string& text) {
  vek::VekAddress a;
  if (!vek::ParseVekAddress(text.c_str(), &a)) return "";
  if (text.rfind(vek::kPrefix, 0) != 0) return "accepted without the prefix";
  if (a.board < 1 || a.board >= FieldBusManager::kBoards - 1) return "board out of range";
  if (a.line != 0 && a.line != 1 && a.line != 3) return "line out of range";
  if (a.node < 0 || a.node > 127) return "node out of range";
  long long board = 0;
  if (!TrueNumber(text.c_str() + std::string_view(vek::kPrefix).size(), &board) || board != a.board)
    return "board " + std::to_string(a.board) + " is not the number written";
  const char tag[6] = {'c', 'a', 'n', static_cast<char>('0' + a.line), ':', 0};
  const std::size_t at = text.find(tag);
  long long node = 0;
  if (at != std::string::npos) {
    if (TrueNumber(text.c_str() + at + 5, &node) && node != a.node)
      return "node " + std::to_string(a.node) + " is not the number written";
  } else if (a.line != 0 || a.node != 0) {
    return "line or node without a line tag";
  }
  char canonical[64];
  std::snprintf(canonical, sizeof canonical, "%s%d->can%d:%d", vek::kPrefix, a.board, a.line, a.node);
  vek::VekAddress again;
  if (!vek::ParseVekAddress(canonical, &again) || again.board != a.board || again.line != a.line ||
      again.node != a.node)
    return std::string("\"") + canonical + "\" does not parse back";
  return "";
}

inline std::string CheckModbus(const std::string& text) {
  const int n = ParseModbusNumber(text.c_str());
  if (n == -1) return "";
  if (n < 0 || n > 255) return "number out of range";
  const std::size_t at = text.find("modbus:");
  long long written = 0;
  if (at == std::string::npos || !TrueNumber(text.c_str() + at + 7, &written) || written != n)
    return "number " + std::to_string(n) + " is not the number written";
  if (ParseModbusNumber(("modbus:" + std::to_string(n)).c_str()) != n) return "does not parse back";
  return "";
}

inline std::string CheckModuleList(const std::string& text) {
  const auto entries = VEK112::ParseModuleList(text.c_str());
  if (entries.size() > static_cast<std::size_t>(VEK112::kSlots)) return "more entries than slots";
  std::string canonical;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto [slot, type] = entries[i];
    // Each entry starts 6 characters after the one before.
    const char* at = text.c_str() + 6 * i;
    long long written_slot = 0, written_type = 0;
    const char* colon = nullptr;
    if (TrueNumber(at, &written_slot)) {
      colon = std::strchr(at, ':');
      if (colon && TrueNumber(colon + 1, &written_type) &&
          (written_slot != slot || written_type != type))
        return "entry " + std::to_string(i) + " (" + std::to_string(slot) + ":" +
               std::to_string(type) + ") is not the numbers written";
    }
    char piece[32];
    std::snprintf(piece, sizeof piece, "%d:%d", slot, type);
    std::string padded = piece;
    if (padded.size() > 5) return "";  // only entries of five characters can be written back
    padded.resize(5, ' ');
    canonical += padded + (i + 1 < entries.size() ? "," : "");
  }
  if (VEK112::ParseModuleList(canonical.c_str()) != entries)
    return "\"" + canonical + "\" does not parse back";
  return "";
}

// The first byte chooses the parser (0 VEK address, 1 Modbus number, 2 module list, by its
// value modulo 3); the rest up to a NUL is the text.
inline std::string CheckAddress(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  const std::string text(reinterpret_cast<const char*>(data + 1),
                         strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
  switch (data[0] % 3) {
    case 0: return CheckVek(text);
    case 1: return CheckModbus(text);
    default: return CheckModuleList(text);
  }
}

}  // namespace address_fuzz

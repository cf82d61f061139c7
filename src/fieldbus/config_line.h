#pragma once
// One line of a device configuration file (".ccr") or dictionary dump, one object a line (lines
// of at most 259 characters):
//   0x6083,  0, 4,10,27,00,00<tabs and free text>
// the index ("0x%4X"), the sub-index ("%2d"), the data length, then "," and two hex digits per
// data byte in SDO order (least significant first). Lines starting with '/' or '#' are comments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t kConfigLineMax = 259;
constexpr int kConfigDataMax = 16;

struct ConfigLine {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  int length = 0;  // 0: the line names the object but carries no data (a failed read's dump)
  std::array<std::uint8_t, 16> data{};
};

enum class ConfigLineKind : std::uint8_t { Object, Skip, Bad };

// Parses one line (without its line end). Skip for comments and blank lines; Bad with the
// reason in *why for anything else that is not an object line.
ConfigLineKind ParseConfigLine(std::string_view line, ConfigLine* out, std::string* why);

// The object part of a line: "0x%4X, %2d, %d" and ",%02X" per byte.
std::string FormatConfigLine(std::uint16_t index, std::uint8_t sub, const std::uint8_t* data,
                             int length);

#pragma once
// Layout files (".pld"): per page and skin, the overrides of control positions and styles. Text:
// a count line, then "name x y w h flags" per entry, the flags as UI_ names joined by "|".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct QELlayoutOverride {
  int id = 0;  // found by name when the layout is first applied
  std::string name;
  int x = 0, y = 0, w = 0, h = 0;  // the raw values (4096 + pixels, or cells)
  std::uint32_t style = 0;
};

// One row of the style-name table.
struct UiStyleName {
  const char* name;
  std::uint32_t value;
  std::uint32_t mask;
};
// The 27 names, in the order the writer uses.
const std::vector<UiStyleName>& UiStyleNames();

// The entries of a layout file's text: the count line's number of entry lines (blank lines not
// counted), each that parses; a line that does not parse, the count line included, is reported
// through bad_lines, the lines after the counted ones through uncounted_lines.
std::vector<QELlayoutOverride> ParseLayout(std::string_view text, int* bad_lines = nullptr,
                                           int* uncounted_lines = nullptr);
std::string FormatLayout(const std::vector<QELlayoutOverride>& entries);
// The "|"-joined flag names of a style.
std::string StyleNames(std::uint32_t style);

#include "frameworklib/ui/layout_file.h"

#include <charconv>

#include "frameworklib/ui/ui_style.h"

const std::vector<UiStyleName>& UiStyleNames() {
  static const std::vector<UiStyleName> names = {
      {"UI_FONT_DEFAULT", UI_FONT_DEFAULT, UI_FONT_MASK},
      {"UI_FONT_TINY", UI_FONT_TINY, UI_FONT_MASK},
      {"UI_FONT_SMALL", UI_FONT_SMALL, UI_FONT_MASK},
      {"UI_FONT_MEDIUM", UI_FONT_MEDIUM, UI_FONT_MASK},
      {"UI_FONT_BIG", UI_FONT_BIG, UI_FONT_MASK},
      {"UI_FONT_HUGE", UI_FONT_HUGE, UI_FONT_MASK},
      {"UI_FONT_BOOT", UI_FONT_BOOT, UI_FONT_MASK},
      {"UI_FONT_NONE", UI_FONT_NONE, UI_FONT_MASK},
      {"UI_BOTTOMLEFT", UI_BOTTOMLEFT, UI_ALIGN_MASK},
      {"UI_BOTTOMCENTER", UI_BOTTOMCENTER, UI_ALIGN_MASK},
      {"UI_BOTTOMRIGHT", UI_BOTTOMRIGHT, UI_ALIGN_MASK},
      {"UI_LEFT", UI_LEFT, UI_ALIGN_MASK},
      {"UI_CENTER", UI_CENTER, UI_ALIGN_MASK},
      {"UI_RIGHT", UI_RIGHT, UI_ALIGN_MASK},
      {"UI_TOPLEFT", UI_TOPLEFT, UI_ALIGN_MASK},
      {"UI_TOPCENTER", UI_TOPCENTER, UI_ALIGN_MASK},
      {"UI_TOPRIGHT", UI_TOPRIGHT, UI_ALIGN_MASK},
      {"UI_LEFT_ELLIPSIS", UI_LEFT_ELLIPSIS, UI_ALIGN_MASK},
      {"UI_LEFT_FIT", UI_LEFT_FIT, UI_ALIGN_MASK},
      {"UI_ALTERNATE_SKIN", UI_ALTERNATE_SKIN, UI_ALTERNATE_SKIN},
      {"UI_SMALL", UI_SMALL, UI_SMALL},
      {"UI_SHADOW", UI_SHADOW, UI_SHADOW},
      {"UI_FILLED", UI_FILLED, UI_FILLED},
      {"UI_BLINK", UI_BLINK, UI_BLINK},
      {"UI_ICON_LEFT", UI_ICON_LEFT, UI_ICON_LEFT},
      {"UI_ICON_RIGHT", UI_ICON_RIGHT, UI_ICON_RIGHT},
      {"UI_LED_ROUND", UI_LED_ROUND, UI_LED_ROUND},
  };
  return names;
}

namespace {

// Splits off the next blank-separated field.
std::string_view NextField(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find_first_of(" \t\r");
  if (end == std::string_view::npos) end = line.size();
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// A decimal as "%d" reads it, an explicit "+" included.
bool ParseInt(std::string_view field, int* out) {
  if (field.size() > 1 && field[0] == '+' && field[1] != '-') field.remove_prefix(1);
  if (field.empty()) return false;
  const char* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::vector<QELlayoutOverride> ParseLayout(std::string_view text, int* bad_lines,
                                           int* uncounted_lines) {
  std::vector<QELlayoutOverride> entries;
  int bad = 0, uncounted = 0;
  bool first = true;
  // The count line sizes the table; entry slots are not made up front, as a count can claim far
  // more entries than the file holds (a slot without a line stays cleared and never matches).
  long long count = 0, slots = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (first) {
      first = false;
      int n = 0;
      if (!ParseInt(NextField(line), &n) || n < 0) {
        ++bad;
        n = 0;
      }
      count = n;
      continue;
    }
    if (slots == count) {
      ++uncounted;
      continue;
    }
    ++slots;
    QELlayoutOverride e;
    const std::string_view name = NextField(line);
    int v[4];
    bool ok = !name.empty();
    for (int& n : v) ok = ParseInt(NextField(line), &n) && ok;
    const std::string_view flags = NextField(line);
    if (!ok || flags.empty()) {
      ++bad;
      continue;
    }
    e.name = name;
    e.x = v[0], e.y = v[1], e.w = v[2], e.h = v[3];
    std::size_t at = 0;
    while (at <= flags.size()) {
      std::size_t bar = flags.find('|', at);
      if (bar == std::string_view::npos) bar = flags.size();
      const std::string_view flag = flags.substr(at, bar - at);
      // A name sets its whole field: of two names of one field (font, alignment) the later
      // one holds, so that the style read is one that the names write back.
      for (const UiStyleName& row : UiStyleNames()) {
        if (flag == row.name) e.style = (e.style & ~row.mask) | row.value;
      }
      at = bar + 1;
    }
    entries.push_back(std::move(e));
  }
  if (bad_lines != nullptr) *bad_lines = bad;
  if (uncounted_lines != nullptr) *uncounted_lines = uncounted;
  return entries;
}

std::string StyleNames(std::uint32_t style) {
  std::string out;
  for (const UiStyleName& row : UiStyleNames()) {
    if ((style & row.mask) != row.value) continue;
    if (!out.empty()) out += '|';
    out += row.name;
  }
  return out;
}

std::string FormatLayout(const std::vector<QELlayoutOverride>& entries) {
  std::string out = std::to_string(entries.size()) + "\n";
  for (const QELlayoutOverride& e : entries) {
    out += e.name + " " + std::to_string(e.x) + " " + std::to_string(e.y) + " " +
           std::to_string(e.w) + " " + std::to_string(e.h) + " " + StyleNames(e.style) + "\n";
  }
  return out;
}

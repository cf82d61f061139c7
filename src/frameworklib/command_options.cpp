#include "frameworklib/command_options.h"

#include <charconv>
#include <cstdio>

#include "frameworklib/log.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void LogRefused(std::string_view name, std::string_view value, const char* wanted) {
  LogPrint(GetLog(), 0, "Option %.*s=%.*s refused (%s), default kept",
           static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()),
           value.data(), wanted);
}

}  // namespace

std::optional<FoundOption> FindOption(std::string_view line, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::size_t at = line.find(name); at != std::string_view::npos;
       at = line.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    if (after == line.size() || IsBlank(line[after])) return FoundOption{};
    if (line[after] != '=') continue;
    std::size_t end = after + 1;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    return FoundOption{true, line.substr(after + 1, end - after - 1)};
  }
  return std::nullopt;
}

std::optional<long long> ParseDecimal(std::string_view text, long long low, long long high) {
  // from_chars takes no '+' and no blanks: the text is exactly the number.
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
    return std::nullopt;
  return value;
}

std::optional<long long> OptionValue(std::string_view line, const NumberOption& option) {
  const auto found = FindOption(line, option.name);
  if (!found) return std::nullopt;
  if (const auto value = ParseDecimal(found->value, option.low, option.high);
      value && found->has_value)
    return value;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "a number from %lld to %lld", option.low, option.high);
  LogRefused(option.name, found->value, wanted);
  return std::nullopt;
}

std::optional<std::uint8_t> ByteOptionValue(std::string_view line, std::string_view name,
                                            std::uint8_t bare_value) {
  const auto found = FindOption(line, name);
  if (!found) return std::nullopt;
  if (!found->has_value) return bare_value;
  const bool digits = !found->value.empty() &&
                      found->value.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) {
    LogRefused(name, found->value, "a decimal number");
    return std::nullopt;
  }
  // Only the low byte is kept, so digits beyond any width fold in without overflow.
  unsigned value = 0;
  for (const char c : found->value) value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xFFu;
  return static_cast<std::uint8_t>(value);
}

#pragma once
// The number options of the application's command line, read by one rule for every layer.
// Every option is found as a substring of the whole command-line text; what follows the name
// decides whether it is this option:
//   "name"     the option without a number (followed by a blank or the end of the line),
//   "name=N"   N the text up to the next blank,
//   anything else ("-dump_source_x" for "-dump_source") is another word, not this option.
// The first occurrence that is this option counts. A number that does not parse, has other
// characters after it or lies outside the option's range is refused with one log line, and the
// caller keeps its default. Pure functions of the text, safe on any thread.

#include <cstdint>
#include <optional>
#include <string_view>

// A number option: its name without "=" and the range it accepts (both ends included).
struct NumberOption {
  std::string_view name;
  long long low;
  long long high;
};

// Where the option stands in the line.
struct FoundOption {
  bool has_value = false;  // "name=..." rather than the bare name
  std::string_view value;  // the text after "=" up to the next blank
};
std::optional<FoundOption> FindOption(std::string_view line, std::string_view name);

// The whole text as a decimal number (an optional '-', then digits) within [low, high].
std::optional<long long> ParseDecimal(std::string_view text, long long low, long long high);

// The number of "name=N": nullopt when the option is absent, or refused (logged).
std::optional<long long> OptionValue(std::string_view line, const NumberOption& option);

// An option kept in one byte, bare or with a number ("-dump_swathe", "-dump_swathe=3"): the bare
// option gives bare_value; "=N" gives the low byte of N, however many digits it has (the byte is
// what the switch stores). Nullopt when absent, or refused (logged) when N is not all digits.
std::optional<std::uint8_t> ByteOptionValue(std::string_view line, std::string_view name,
                                            std::uint8_t bare_value);

#pragma once
// Files the program reads whole, each kind with the most it may hold. A longer file, or a link to
// a device that never ends, is refused with a log line instead of filling the memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace file_limits {
inline constexpr std::size_t kLayout = std::size_t{1} << 20;         // a skin's page layout ".pld"
inline constexpr std::size_t kFontList = std::size_t{64} << 10;      // a skin's "Fonts.txt"
inline constexpr std::size_t kDeviceConfig = std::size_t{1} << 20;   // a device's ".ccr"
inline constexpr std::size_t kParameters = std::size_t{4} << 20;     // a parameter file ".par"
inline constexpr std::size_t kLanguages = std::size_t{4} << 20;      // "Languages.csv"
inline constexpr std::size_t kAccounts = std::size_t{32768} * 64;    // "users.dat", "admins.dat"
inline constexpr std::size_t kDataFile = std::size_t{64} << 20;      // records, counters, logs
}  // namespace file_limits

// Logs that the file at path was refused for holding more than max_bytes.
void LogFileTooLarge(std::string_view path, std::size_t max_bytes);

// Reads a whole file (text: CR LF read as LF) of at most max_bytes; nullopt when it cannot be
// read, and with a log line when it is longer.
std::optional<std::string> ReadBoundedFile(std::string_view path, std::size_t max_bytes,
                                           bool text = false);

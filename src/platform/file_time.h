#pragma once
// A file's last write time, as the system's file-time queries give it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// Last modification of a regular file in Unix seconds; nullopt when it cannot be read.
std::optional<std::int64_t> FileModifiedTime(std::string_view path);

}  // namespace platform

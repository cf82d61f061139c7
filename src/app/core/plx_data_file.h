#pragma once
// Helpers shared by the printer's data files: fixed little-endian records in plain files of the
// working directory, written whole and committed through the write filter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx_data {

// Writes the file whole to a temporary name, flushes, renames, then commits it. A failure is
// logged ("MainApp") and leaves the old file intact.
bool SaveWhole(const char* path, std::string_view bytes);
// Appends bytes to the file (created when missing), flushes to disk and commits it. On success
// *end_pos (when given) is the file size after the write. Failures are logged.
bool Append(const char* path, std::string_view bytes, std::int64_t* end_pos);
// The log category "MainApp".
int MainAppCategory();

// A text field of `size` bytes at `p`: the bytes up to the first NUL, never beyond the field.
std::string GetText(const std::uint8_t* p, std::size_t size);
// Stores text cut to size - 1 bytes and zero-fills the rest of the field.
void PutText(std::uint8_t* p, std::size_t size, std::string_view text);

}  // namespace plx_data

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
// Appends one record to a file of records of its size (created when missing), flushes to disk
// and commits it; a partial record at the end is cut off first (CutPartialRecord), so the record
// lands on its boundary. On success *end_pos (when given) is the file size after the write.
// Failures are logged.
bool Append(const char* path, std::string_view bytes, std::int64_t* end_pos);
// Writes bytes at offset (the file created when missing), flushes to disk and commits it; false
// when the write or the commit failed. Failures are logged.
bool WriteAt(const char* path, std::int64_t offset, std::string_view bytes);
// A file of fixed records whose last one was cut short (a power cut or a full disk during an
// append): the partial tail is added to "<path>.partial" for the service engineer, then cut off.
// True when the file holds whole records only (or is missing); false, the file unchanged, when
// the tail could not be kept or cut.
bool CutPartialRecord(const char* path, std::size_t record_size);
// Told once when a file's write fails after its last success (a full disk), and once when a
// write succeeds again: so the operator hears of it, not only the log. Set by the application.
using WriteStateHook = void (*)(const char* path, bool writable);
void SetWriteStateHook(WriteStateHook hook);
// The log category "MainApp".
int MainAppCategory();

// A text field of `size` bytes at `p`: the bytes up to the first NUL, never beyond the field.
std::string GetText(const std::uint8_t* p, std::size_t size);
// Stores text cut to size - 1 bytes and zero-fills the rest of the field.
void PutText(std::uint8_t* p, std::size_t size, std::string_view text);

}  // namespace plx_data

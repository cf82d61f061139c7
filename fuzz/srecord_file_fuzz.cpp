// libFuzzer target: a whole firmware file as the units' start-up checks it before the flashing
// tool gets it. An accepted file ends its check on an end record (S7, S8, S9) that parses; the
// line reported lies within the text; nothing after the end record changes the verdict.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/srecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::SRecordFileCheck check = platform::CheckSRecordText(text);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (check.line > lines) __builtin_trap();
  // A line end taken from a record's count rather than found: where the two differ, the longer
  // line is refused, as the line split at the first LF is.
  const std::size_t line_end = platform::SRecordLineEnd(text), first = text.find('\n');
  if (line_end != first) {
    bool last = false;
    if (line_end < first || platform::CheckSRecordLine(text.substr(0, line_end), &last) ==
                                platform::SRecordFileError::None)
      __builtin_trap();
  }
  if (check.error != platform::SRecordFileError::None) return 0;

  // The line that ended the check is an end record.
  std::size_t start = 0;
  for (std::size_t n = 1; n < check.line; ++n) start = text.find('\n', start) + 1;
  std::string_view line = text.substr(start);
  line = line.substr(0, line.find('\n'));
  platform::SRecord record;
  if (platform::ParseSRecord(line, &record) != platform::SRecordError::None) __builtin_trap();
  if (record.type < '7' || record.type > '9') __builtin_trap();

  // Whatever follows the end record's line is not read.
  const std::size_t end = start + line.size();
  if (end < text.size()) {
    std::string changed(text.substr(0, end + 1));
    changed += "\xff garbage";
    const platform::SRecordFileCheck again = platform::CheckSRecordText(changed);
    if (again.error != platform::SRecordFileError::None || again.line != check.line)
      __builtin_trap();
  }
  return 0;
}

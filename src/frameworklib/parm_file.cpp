#include "frameworklib/parm_file.h"

#include "frameworklib/bounded_file.h"
#include "platform/files.h"

namespace parm_file {

std::string_view Prefix(std::string_view name) { return name.substr(0, name.find('.')); }

std::string FileName(std::string_view name) { return std::string(Prefix(name)) + ".par"; }

std::optional<std::string> ReadFileValue(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto content = ReadBoundedFile(FileName(name), file_limits::kParameters);
  if (!content) return std::nullopt;
  std::optional<std::string> found;
  ForEachLine(*content, [&](const Line& line) {
    if (found || !line.has_equals || line.key != name) return;
    // The value ends at the first CR or LF, so a stray CR does not become part of it.
    const std::string_view value = line.value.substr(0, line.value.find_first_of("\r\n"));
    found = std::string(value);
  });
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace parm_file

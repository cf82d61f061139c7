#pragma once
// The parameter files: one plain text file per name prefix ("Settings.Skin" lives in
// "Settings.par" under the key "Settings.Skin"), one line "name=value" per parameter, written
// with CR LF and read with either line end. No comments, sections or quoting: a value runs to the
// end of its line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parm_file {

// The name up to its first '.', or the whole name.
std::string_view Prefix(std::string_view name);
// The prefix followed by ".par".
std::string FileName(std::string_view name);

struct Line {
  std::size_t number = 0;   // 1-based
  std::string_view text;    // the whole line without its line end
  bool has_equals = false;  // a line without '=' carries nothing
  std::string_view key;     // before the first '='
  std::string_view value;   // after it, without the line end
};

// Walks the lines of a file's content, calling visit(const Line&) for each. Lines end with LF
// or CR LF; a last line without a line end still counts. Lines of any length are read whole.
template <class Visit>
void ForEachLine(std::string_view content, Visit&& visit) {
  std::size_t number = 0;
  while (!content.empty()) {
    const std::size_t lf = content.find('\n');
    std::string_view text = content.substr(0, lf);
    content = lf == std::string_view::npos ? std::string_view() : content.substr(lf + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    Line line;
    line.number = ++number;
    line.text = text;
    const std::size_t eq = text.find('=');
    if (eq != std::string_view::npos) {
      line.has_equals = true;
      line.key = text.substr(0, eq);
      line.value = text.substr(eq + 1);
    }
    visit(line);
  }
}

// One value straight from its file, without the registry: the file the saver writes the name to
// (FileName); the first line whose key is the whole name gives its value. nullopt when the file
// cannot be read, no line matches or the value is empty.
std::optional<std::string> ReadFileValue(std::string_view name);

}  // namespace parm_file

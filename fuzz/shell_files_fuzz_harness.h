#pragma once
// Reads any bytes as each of the shell's own text files, in the current folder: the target's
// command line ("target.cmd", also as a target folder's "cmdline.txt" copied over it, as a
// change of target does), the title's "version.txt", the "autostart" switch, and a program
// file's installer version. Each must come out as the file's text promises: CR LF read as LF,
// cut at the first NUL, a file above the limit unreadable; the command line is its first line
// and splits into arguments that join and split again to the same; a version is found only
// behind its marker. Shared by the fuzz target and the regression test of its findings.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "shell/shell_app.h"
#include "shell/shell_helpers.h"

namespace shell_files_fuzz {

inline void Write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the shell should read of a file holding bytes; unreadable is "unset".
struct Expected {
  bool readable = false;
  std::string text;
};

inline Expected ExpectedText(std::string_view bytes) {
  Expected e;
  if (bytes.size() > shell::kMaxShellTextBytes) return e;
  e.readable = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') break;
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    e.text += bytes[i];
  }
  return e;
}

inline bool ContainsNoCase(std::string_view text, std::string_view key) {
  return std::search(text.begin(), text.end(), key.begin(), key.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// The first broken promise, or "" when every check held.
inline std::string CheckShellFiles(std::string_view bytes) {
  const Expected e = ExpectedText(bytes);
  const std::string first_line = e.text.substr(0, e.text.find('\n'));
  shell::Application app("");

  // A target folder's command line becomes the shell's through a copy.
  platform::CreateDirectories("targets/1 Target");
  Write("targets/1 Target/cmdline.txt", bytes);
  platform::RemoveFile("target.cmd");
  if (!platform::CopyFile("targets/1 Target/cmdline.txt", "target.cmd", false))
    return "cmdline.txt not copied";
  app.ReadTargetCommandLine();
  const std::string& line = app.target_command_line();
  if (e.text.empty() ? line != shell::kUndefinedTarget : line != first_line)
    return "target.cmd read as \"" + line + "\"";
  if (line.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
    return "a command line with a line end or a NUL";
  const std::vector<std::string> argv = platform::SplitCommandLine(line);
  if (platform::SplitCommandLine(platform::JoinCommandLine(argv)) != argv)
    return "arguments of \"" + line + "\" change through a join";
  for (const std::string& arg : argv)
    if (arg.size() > line.size()) return "an argument longer than its line";

  Write("version.txt", bytes);
  app.ReadTitle();
  const std::string title =
      std::string("Zav-Shell V") + shell::kShellVersion + (e.text.empty() ? "" : " - " + e.text);
  if (app.title() != title) return "title \"" + app.title() + "\"";

  Write("autostart", bytes);
  if (app.Autostart() != (e.text == "ON")) return "autostart read wrongly";

  Write("program", bytes);
  if (shell::ReadInstallerVersion("program") != 0 &&
      !ContainsNoCase(bytes, shell::kInstallerVersionMarker))
    return "an installer version without its marker";
  return {};
}

}  // namespace shell_files_fuzz

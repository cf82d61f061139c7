// The embedded-PC shell: starts the printer-control application, acts on its exit code,
// installs update packages and offers the system tools and the write-filter switch.

#include <string>

#include "shell/shell_app.h"

namespace {

// The program file's installer version, as the application's boot reads it.
[[gnu::used]] constexpr char kInstallerVersion[] = "InstallerVersion 7.0";

}  // namespace

int main(int argc, char** argv) {
  // Options are found as substrings anywhere in the command line.
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  shell::Application app(command_line);
  return app.Run();
}

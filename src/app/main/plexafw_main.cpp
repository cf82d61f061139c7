// The printer-control application. The three builds share this entry and every library but the
// CANopen binding they link (Plexafw64: library version 5, Plexafw64_COP6: 6, Plexafw: 4).

#include <string>
#include <vector>

#include "app/plx_app.h"
#include "machine/plotter.h"
#include "platform/process.h"
#include "platform/version_resource.h"

namespace {

// The program file's version, as the shell and the version tools read it.
[[gnu::used]] constexpr platform::FixedFileInfo kFileVersion{7, 68, 3, 0};
[[gnu::used]] constexpr char kInstallerVersion[] = "InstallerVersion 7.68.3";

}  // namespace

int main(int argc, char** argv) {
  // Never destroyed: the process ends inside InitInstance while the boot thread and other
  // threads may still use the application object, and no static destructor may pull it away
  // from under them.
  static PlxApp& app = *new PlxApp;
  // The machine object comes second, after the application object it reads.
  Plotter();
  app.SetCommandLine(platform::JoinCommandLine(std::vector<std::string>(argv + 1, argv + argc)));
  app.InitInstance();
}

// The update-package installer of the shell: the package is read through UpdatePackage (the one
// reader of the format), its whole table checked before anything is written, and on a PC whose
// write filter is on, the installation moves to the next boot with the filter off.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "frameworklib/sysutils.h"
#include "frameworklib/update_package.h"
#include "platform/files.h"
#include "shell/shell_app.h"
#include "shell/shell_helpers.h"
#include "shell/shell_window.h"
#include "writefilterlib/writefilterlib.h"

namespace shell {
namespace {

const char* OpenErrorText(UpdatePackage::OpenError error) {
  switch (error) {
    case UpdatePackage::OpenError::kCannotOpen: return "Cannot open specified file...";
    case UpdatePackage::OpenError::kSeek: return "File seeking failed";
    case UpdatePackage::OpenError::kRead: return "Error reading package file...";
    case UpdatePackage::OpenError::kMagic: return "Invalid update package...";
    case UpdatePackage::OpenError::kCount: return "Internal error...";
    case UpdatePackage::OpenError::kNone: break;
  }
  return "Internal error...";
}

}  // namespace

int Application::InstallUpdatePackage(const std::string& path) {
  ShellWindow& w = *window_;
  UpdatePackage package;
  const UpdatePackage::OpenError opened = package.OpenForInstall(path.c_str());
  if (opened == UpdatePackage::OpenError::kCannotOpen) {
    w.SetStatus(OpenErrorText(opened), true, 0);
    return 2;
  }
  w.SetStatus("Started updating firmware...", false, 0);
  if (opened != UpdatePackage::OpenError::kNone) {
    w.SetStatus(OpenErrorText(opened), true, 0);
    return 2;
  }
  // One entry that leaves the install roots, names an unknown kind, points outside the data,
  // carries no terminated path or touches the shell's own choice of what it starts refuses the
  // whole package before anything is written.
  if (const auto bad =
          package.CheckEntries(InstallRoots(), {"target.cmd", "autostart", "targets"})) {
    AppendLogLine("error.log", FormatString("%s: %s", path.c_str(), bad->c_str()));
    w.SetStatus("Invalid update package...", true, 0);
    return 2;
  }
  int current = 0, next = 0;
  if (WriteFilterGetState(&current, &next) < 0) {
    w.SetStatus("Failed to retrieve filter state", true, 0);
    return 2;
  }
  if ((current & 0xFF) != 0) {
    if (!CommitFile(path)) {
      w.SetStatus(FormatString("Cannot commit file '%s'", path.c_str()), true, 0);
      return 2;
    }
    if (PrepareUpdateReboot((next & 0xFF) != 0)) {
      w.SetStatus("Restarting to disable the filter...", false, 0);
      return 0;
    }
    w.SetStatus("Failed to prepare update", true, 0);
    return 2;
  }
  const std::size_t n = package.entries().size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!ApplyPackageEntry(package, i)) return 2;
    w.SetStatus(FormatString("Updating firmware... (%d%%)", static_cast<int>(i * 100 / n)), false,
                0);
  }
  w.SetStatus("Firmware updated", false, 0);
  return 1;
}

bool Application::ApplyPackageEntry(UpdatePackage& package, std::size_t index) {
  ShellWindow& w = *window_;
  const PackageEntry& e = package.entries()[index];
  const char* path = e.path.c_str();
  switch (e.kind) {
    case PackageEntry::kCreateDirectory:
      if (::mkdir(platform::NativePath(e.path).c_str(), 0755) == 0) return true;
      if (const int error = errno; error != EEXIST) {
        w.SetStatus(FormatString("Cannot create dir '%s' (%d)", path, error), true, 3000);
        return false;
      }
      return true;
    case PackageEntry::kExtract:
      if (package.ExtractEntry(static_cast<int>(index), path)) return true;
      w.SetStatus(FormatString(package.last_extract_error() == UpdatePackage::ExtractError::kSeek
                                   ? "'%s' extraction failed"
                                   : "'%s' decompression failed",
                               path),
                  true, 3000);
      return false;
    case PackageEntry::kDelete:
      if (::unlink(platform::NativePath(e.path).c_str()) == 0) return true;
      if (const int error = errno; error != ENOENT) {
        w.SetStatus(FormatString("Cannot delete file '%s' (%d)", path, error), true, 3000);
        return false;
      }
      return true;
    default:
      return true;
  }
}

bool Application::PrepareUpdateReboot(bool disable_filter) {
  if (disable_filter && WriteFilterDisable() < 0) return false;
  platform::File marker;
  if (!marker.Open("UpdateInProgress", platform::File::Mode::Write, true)) return false;
  marker.Write("ON");
  marker.Close();
  if (!CommitFile("UpdateInProgress")) return false;
  SystemShutdown(2);
  return true;
}

std::vector<std::string> Application::InstallRoots() const {
  return UpdatePackage::InstallRootsFromSetting();
}

}  // namespace shell

#include "platform/os_version.h"

#include <mutex>

namespace platform {
namespace {

struct Installed {
  std::mutex mu;
  std::optional<OsVersion> version;
};

Installed& TheInstalled() {
  static Installed* installed = new Installed;  // never destroyed: threads may ask at exit
  return *installed;
}

}  // namespace

std::optional<OsVersion> GetOsVersion() {
  Installed& i = TheInstalled();
  std::lock_guard lock(i.mu);
  return i.version;
}

void SetOsVersion(std::optional<OsVersion> version) {
  Installed& i = TheInstalled();
  std::lock_guard lock(i.mu);
  i.version = version;
}

}  // namespace platform

#pragma once
// Opens any bytes as an update package and extracts it into a destination folder. Nothing may
// be written outside that folder, every target lies inside it, and no temporary file may stay
// behind. Works in the current folder, in a folder "box" of its own one level down, so that an
// escape by one or two levels shows. Shared by the fuzz target and the regression test of its
// findings, so it needs no sanitizer to fail.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>

#include "frameworklib/update_package.h"
#include "platform/files.h"

namespace package_fuzz {

// The names in folder other than the allowed ones, or "".
inline std::string Strangers(const std::filesystem::path& folder,
                             const std::set<std::string>& allowed) {
  std::string found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!allowed.count(name)) found += " \"" + (folder / name).string() + "\"";
  }
  return found;
}

// The first broken promise, or "" when every check held. The folder "box" is emptied after.
inline std::string CheckPackage(std::span<const std::uint8_t> bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all("box", ec);
  fs::create_directories("box/dest");
  {
    std::ofstream out("box/test.pkg", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string problem;
  {
    UpdatePackage package;
    package.SetDestination("box/dest");
    if (package.Open("box/test.pkg")) {
      (void)package.GetVersion();
      (void)package.NeedsInstall();
      (void)package.ExtractAll(false);
      std::set<std::string> targets;
      for (const PackageEntry& e : package.entries()) {
        const std::string target = package.TargetOf(e);
        if (target.empty()) continue;
        // The destination, one separator, then a plain name.
        const std::string name = target.substr(std::min<std::size_t>(target.size(), 9));
        if (target.rfind("box/dest", 0) != 0 || target.size() <= 9 ||
            (target[8] != '/' && target[8] != '\\') ||
            name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
          problem = "target \"" + target + "\" outside the destination";
        targets.insert(target);
      }
      // No temporary file stays beside a target (unless another entry is named like one).
      for (const std::string& target : targets)
        if (!targets.count(target + ".tmp~") && platform::FileExists(target + ".tmp~"))
          problem = "\"" + target + ".tmp~\" left behind";
    }
  }
  if (problem.empty()) {
    const std::string outside =
        Strangers(".", {"box", "Logs"}) + Strangers("box", {"test.pkg", "dest", "Logs"});
    if (!outside.empty()) problem = "written outside the destination:" + outside;
  }
  fs::remove_all("box", ec);
  return problem;
}

}  // namespace package_fuzz

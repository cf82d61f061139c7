#pragma once
// Restores a backup made of any bytes into a folder "box/dest" below the current folder, as the
// restore does into the working folder. The first byte chooses the backup: 0, the rest is a
// blob to decode; otherwise the rest is a hand-made list of entries (a byte of path length, the
// path, a byte of size, the data), which need not pass the decoder's checks. Whatever the
// entries name, nothing is written outside the destination, no temporary file stays, no
// "admins.dat" is written, every file written holds the bytes of an entry that names it, a
// file no entry names keeps its bytes, and a refused entry makes the restore report failure.
// Shared by the fuzz target and the regression test of its findings.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/backup.h"
#include "platform/files.h"

namespace backup_restore_fuzz {

inline std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The hand-made backup of the list form; the last entry's size may go beyond the data.
inline DecodedBackup HandMade(std::span<const std::uint8_t> in) {
  DecodedBackup backup;
  std::size_t at = 0;
  while (at < in.size() && backup.entries.size() < 64) {
    BackupEntry e;
    const std::size_t path_size = std::min<std::size_t>(in[at] % sizeof e.path, in.size() - at - 1);
    ++at;
    std::memcpy(e.path, in.data() + at, path_size);
    at += path_size;
    const std::size_t declared = at < in.size() ? in[at++] : 0;
    const std::size_t size = std::min(declared, in.size() - at);
    if (!e.IsMarker()) {
      e.size = static_cast<std::int32_t>(declared);
      backup.data.insert(backup.data.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                         in.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
    backup.entries.push_back(e);
  }
  backup.header.count = static_cast<std::int16_t>(backup.entries.size());
  backup.header.total_size = static_cast<std::int32_t>(backup.data.size());
  return backup;
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first broken promise, or "" when every check held. The folder "box" is emptied after.
inline std::string CheckRestore(std::span<const std::uint8_t> bytes) {
  namespace fs = std::filesystem;
  std::unique_ptr<DecodedBackup> backup;
  if (!bytes.empty() && bytes[0] == 0) {
    std::string error;
    backup = DecodeBackup(bytes.subspan(1), error);
    if (!backup) return {};
  } else {
    backup = std::make_unique<DecodedBackup>(HandMade(bytes.empty() ? bytes : bytes.subspan(1)));
  }
  std::error_code ec;
  fs::remove_all("box", ec);
  fs::create_directories("box/dest/Sub");
  std::ofstream("box/dest/keep.txt") << "kept";
  std::ofstream("box/beside.txt") << "beside";

  const BackupAllowList allowed({"*", "*\\*", "*/*/*"});
  const fs::path home = fs::current_path();
  fs::current_path("box/dest");
  const bool restored = RestoreBackupFiles(*backup, nullptr, allowed);
  fs::current_path(home);

  // What each entry may leave: the bytes of any entry naming the same file.
  bool refused = false;
  std::vector<std::pair<std::string, std::string>> written;  // lower-case path, bytes
  std::size_t offset = 0;
  for (const BackupEntry& e : backup->entries) {
    if (e.IsMarker()) continue;
    const std::string path(e.path, strnlen(e.path, sizeof e.path));
    const auto size = static_cast<std::size_t>(e.size);
    const std::size_t at = offset;
    offset += size;
    if (Lower(path).find("admins.dat") != std::string::npos) continue;
    if (at + size > backup->data.size() || !IsSafeBackupPath(path) || !allowed.Allows(path)) {
      refused = true;
      continue;
    }
    written.emplace_back(Lower(path), std::string(backup->data.begin() + static_cast<std::ptrdiff_t>(at),
                                                  backup->data.begin() + static_cast<std::ptrdiff_t>(at + size)));
  }
  std::string problem;
  if (refused && restored) problem = "a refused entry, yet the restore reports success";
  if (ReadAll("box/beside.txt") != "beside") problem = "a file beside the destination changed";
  for (const auto& e : fs::directory_iterator("box", ec))
    if (e.path().filename() != "dest" && e.path().filename() != "beside.txt")
      problem = "written outside the destination: " + e.path().string();
  for (const auto& e : fs::directory_iterator(".", ec))
    if (e.path().filename() != "box" && e.path().filename() != "Logs")
      problem = "written outside the destination: " + e.path().string();
  for (auto it = fs::recursive_directory_iterator("box/dest", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string relative = fs::relative(it->path(), "box/dest").generic_string();
    const std::string lower = Lower(relative);
    const std::string content = ReadAll(it->path());
    if (lower.find("admins.dat") != std::string::npos) problem = "\"" + relative + "\" written";
    const bool named = std::any_of(written.begin(), written.end(), [&](const auto& w) {
      return Lower(fs::path(w.first).lexically_normal().generic_string()) == lower;
    });
    const bool holds = std::any_of(written.begin(), written.end(), [&](const auto& w) {
      return Lower(fs::path(w.first).lexically_normal().generic_string()) == lower &&
             w.second == content;
    });
    if (relative == "keep.txt" && !named) {
      if (content != "kept") problem = "keep.txt changed by no entry of its name";
    } else if (!holds) {
      problem = "\"" + relative + "\" holds bytes of no entry naming it";
    }
  }
  fs::remove_all("box", ec);
  return problem;
}

}  // namespace backup_restore_fuzz

#pragma once
// Parameter backups: a chosen set of settings files packed into one blob (".qelbk" files and
// web downloads). Blob layout, little-endian: a 48-byte header, one 88-byte entry per file or
// marker, one cleared entry, then a single zlib stream (level 9) of every file's bytes in entry
// order. Paths beginning with "[" are markers without data ("[TITLE]" starts a group headed by
// the display text, "[COLUMN]" a new column of the selection page).
//
// A backup comes from outside (uploads, files on a stick): decoding checks every field against
// the blob before anything is inflated, and a decoded backup only names relative paths inside
// the working directory. A restore writes only the files the application's backup list allows
// and never "admins.dat".
//
// No shared state: every call works on its own blob, on any thread. Failures are results.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kBackupVersion = 100;
inline constexpr std::size_t kBackupHeaderSize = 48;
inline constexpr std::size_t kBackupEntrySize = 88;
// The header and the cleared entry that ends the directory.
inline constexpr std::size_t kBackupFixedSize = kBackupHeaderSize + kBackupEntrySize;
// The older parameter file: a fixed 3884-byte header before its zlib stream.
inline constexpr std::size_t kOldParameterHeaderSize = 3884;
// No backup holds more than this many bytes of files: a larger declared total is refused before
// anything is allocated (the machine's settings are a few megabytes).
inline constexpr std::int64_t kMaxBackupTotalBytes = 256 * 1024 * 1024;

// One row of a backup's directory; also the row of the list handed to BuildBackup, where only
// path and text are filled. Texts are NUL-terminated.
struct BackupEntry {
  char path[36] = {};      // relative to the working directory; "[" begins a marker
  char text[44] = {};      // display text
  std::uint32_t time = 0;  // last modification, Unix seconds (0 for markers)
  std::int32_t size = 0;   // bytes (0 for markers)

  bool IsMarker() const { return path[0] == '['; }
};

struct BackupHeader {
  std::int16_t version = kBackupVersion;
  std::int16_t count = 0;       // entries, markers included, the cleared one not
  char description[32] = {};    // at most 31 characters
  std::uint32_t time = 0;       // Unix seconds
  std::int32_t total_size = 0;  // sum of the sizes of all stored files
  std::uint32_t compressed_size = 0;
};

// A backup in memory: header, entries (markers included) and the uncompressed contents of the
// files in entry order. Every entry's size is within data and the sizes add up to data.size().
struct DecodedBackup {
  BackupHeader header;
  std::vector<BackupEntry> entries;
  std::vector<std::uint8_t> data;
};

// Builds a backup of the files named by list, which ends at its first entry with an empty path
// (or at its end). Markers are kept; a file that does not exist is dropped. Returns the blob, or
// an empty blob (logged) when a listed file exists but cannot be read whole, or when the files
// do not fit the format (32767 entries, 2 GiB).
std::vector<std::uint8_t> BuildBackup(const char* description, std::span<const BackupEntry> list);

// The number of bytes the blob's header declares: 136 + 88 x entry count + compressed size;
// 0 for a blob too short to hold a header or a header whose sizes make no sense.
int BackupSize(std::span<const std::uint8_t> blob);

// Writes BackupSize(blob) bytes of the blob to path; true when written. The blob is cleared
// when written and free_after is set.
bool WriteBackupFile(const char* path, std::vector<std::uint8_t>& blob, bool free_after);

// Decodes a blob (a backup, or an older parameter file, which is converted). On failure returns
// null and error_text holds the reason ("<Backup file decompression error>", ...).
std::unique_ptr<DecodedBackup> DecodeBackup(std::span<const std::uint8_t> blob,
                                            std::string& error_text);

// Reads and decodes a backup file (or an older parameter file). On failure returns null and
// error_text holds the reason ("<Backup file not found>", "<Invalid backup file header>", ...).
std::unique_ptr<DecodedBackup> ReadBackupFile(const char* path, std::string& error_text);

// Which paths a restore may write: patterns matched against a whole path without regard to
// letter case, '\' and '/' alike; '*' matches within one folder level, '?' one character.
class BackupAllowList {
 public:
  BackupAllowList() = default;
  explicit BackupAllowList(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  bool Allows(std::string_view path) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<std::string> patterns_;
};

// True for a relative path that stays inside the working directory: not empty, no root, no
// drive letter or other ':', no ".." component.
bool IsSafeBackupPath(std::string_view path);

// Writes the selected files of a backup back to their paths and commits each through the write
// filter. selection: null restores every entry; otherwise one byte per entry (markers counted),
// entry i restored when byte i is not 0. Markers, paths containing "admins.dat" and paths the
// allow list does not name are skipped (the last logged). Every file is written whole to a
// temporary name first, so a failed write leaves the old file. False when any selected file was
// refused, could not be written or not committed; the others are restored all the same.
bool RestoreBackupFiles(const DecodedBackup& backup, const std::uint8_t* selection,
                        const BackupAllowList& allowed);

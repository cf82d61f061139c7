#pragma once
// The application's reader of update packages (".pkg"). A package is a directory of entries,
// each creating a folder (kind 5), delivering one zlib-compressed file (kind 7) or deleting a
// file (kind 16), found through a 128-byte trailer at the end of the file. The shell installs
// whole packages; the application only asks whether a package still needs installing (its
// folders are missing) and extracts its files into a folder of its choice.
//
// File layout, little-endian. Trailer (last 128 bytes): magic "QXTINST\0" at 0, version text
// at 72 (44 bytes), entry table offset u32 at 116, entry count i16 at 124. Entry (516 bytes):
// kind u8 at 0, data offset u32 at 4, compressed size u32 at 8, path at 16 (500 bytes).
//
// A package is read as untrusted input: the table and every entry's data must lie inside the
// file, and with a destination set no entry may write outside it. CheckEntries checks the whole
// table against the install roots before an installer writes anything. Each file is extracted
// to a temporary name beside its target and renamed only once it is complete.
//
// One object is used by one thread at a time. Messages go to the log's category 0.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

inline constexpr char kPackageMagic[8] = {'Q', 'X', 'T', 'I', 'N', 'S', 'T', '\0'};
inline constexpr std::size_t kPackageTrailerSize = 128;
inline constexpr std::size_t kPackageEntrySize = 516;

struct PackageTrailer {
  char magic[8] = {};
  char version[44] = {};  // always terminated here (an unterminated text is cut)
  std::uint32_t table_offset = 0;
  std::int16_t count = 0;
};

struct PackageEntry {
  enum Kind : std::uint8_t { kCreateDirectory = 5, kExtract = 7, kDelete = 16 };
  std::uint8_t kind = 0;
  std::uint32_t data_offset = 0;
  std::uint32_t compressed_size = 0;
  std::string path;  // up to the terminator; '\' or '/' between folders
  bool terminated = true;  // the stored path ends with a NUL inside its field
};

class UpdatePackage {
 public:
  static constexpr std::uint32_t kChunkSize = 65536;
  // The most one entry may inflate to, unless SetMaxEntryBytes says otherwise.
  static constexpr std::uint64_t kDefaultMaxEntryBytes = std::uint64_t{4} << 30;

  // Which check of Open failed.
  enum class OpenError : std::uint8_t {
    kNone,
    kCannotOpen,  // the file cannot be opened
    kSeek,        // shorter than the trailer
    kRead,        // the trailer or the table cannot be read whole (also a table beyond the end)
    kMagic,       // the trailer's magic is not "QXTINST"
    kCount,       // a negative entry count
  };
  // Why the last ExtractEntry failed (kNone after a success, and before any on this package);
  // kNoEntry: no open package, no such entry or no target.
  enum class ExtractError : std::uint8_t {
    kNone,
    kNoEntry,
    kOpen,
    kSeek,
    kInflate,
    kTooLarge,
    kWrite
  };

  UpdatePackage() = default;
  ~UpdatePackage() = default;
  UpdatePackage(const UpdatePackage&) = delete;
  UpdatePackage& operator=(const UpdatePackage&) = delete;

  // Reads the trailer and the entry table. False (logged, except for a file that cannot be
  // opened) leaves the object closed: "%s: invalid update package!", "%s: seek failed!",
  // "%s: can't read directory!" (also for a negative count or a table beyond the file).
  bool Open(const char* path) { return OpenForInstall(path) == OpenError::kNone; }
  // Open, saying which check failed.
  OpenError OpenForInstall(const char* path);
  bool IsOpen() const { return file_.IsOpen(); }

  // Checks every entry before anything is written: a known kind (5, 7, 16), a path terminated
  // inside its field and not empty, a kind-7 entry's data inside the file before the trailer,
  // and where each path leads (platform::ResolvedPath: symbolic links followed) inside one of
  // roots (native or system paths, resolved the same way), and neither one of kept_out nor inside
  // one (compared without regard to case, as the PC's file system does); only a create-folder
  // entry may name a root itself. nullopt when all are sound, else what is wrong with the first
  // bad entry.
  std::optional<std::string> CheckEntries(const std::vector<std::string>& roots,
                                          const std::vector<std::string>& kept_out = {}) const;
  // The install roots: the environment setting PLX_INSTALL_ROOTS ("|"-separated), else the
  // mapped "C:" drive and the working folder.
  static std::vector<std::string> InstallRootsFromSetting();
  // Bounds what one entry may inflate to (a forged stream cannot fill the disk).
  void SetMaxEntryBytes(std::uint64_t bytes) { max_entry_bytes_ = bytes; }

  // The version text packed as major << 24 | minor << 16 | build << 8 | revision. One to three
  // characters: major = the first digit, minor = the number formed by the rest ("72" is 7.2,
  // "768" is 7.68). Longer: "%u.%u.%u.%u" (missing parts 0). 0 when empty, not starting with a
  // digit, or any part above 255.
  std::uint32_t GetVersion() const;

  // True as soon as the target of a create-folder entry does not exist.
  bool NeedsInstall() const;

  // Extract into folder (given without a trailing separator); empty: to the stored paths.
  void SetDestination(const char* folder);

  // Where entry's file goes: with a destination, the destination followed by the stored path's
  // last separator ('\' or '/', whichever comes last) and the one plain name after it;
  // otherwise the stored path. Empty when the entry would leave the destination (a ".." or an
  // empty name).
  std::string TargetOf(const PackageEntry& entry) const;

  // Extracts every file entry (kind 7) to its target, committing each through the write filter
  // when commit is set. One failed entry does not stop the others; true only when every entry
  // was extracted (and committed).
  bool ExtractAll(bool commit);

  // Inflates entry index to target: "can't open %s for write", "can't seek", "can't read",
  // "inflate error", "%s write error". Nothing is left at target when it fails.
  bool ExtractEntry(int index, const char* target);
  ExtractError last_extract_error() const { return extract_error_; }

  const PackageTrailer& trailer() const { return trailer_; }
  const std::vector<PackageEntry>& entries() const { return entries_; }

 private:
  void Close();

  platform::File file_;
  PackageTrailer trailer_;
  std::vector<PackageEntry> entries_;
  std::string destination_;
  std::uint32_t chunk_size_ = kChunkSize;
  std::unique_ptr<std::uint8_t[]> in_buffer_;
  std::unique_ptr<std::uint8_t[]> out_buffer_;
  std::string path_;             // of the open package, for messages
  std::int64_t data_limit_ = 0;  // entries' data must end here: the start of the trailer
  std::uint64_t max_entry_bytes_ = kDefaultMaxEntryBytes;
  ExtractError extract_error_ = ExtractError::kNone;
};

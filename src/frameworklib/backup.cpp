#include "frameworklib/backup.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/file_time.h"
#include "platform/files.h"

namespace {

constexpr const char* kNotFound = "<Backup file not found>";
constexpr const char* kBadHeader = "<Invalid backup file header>";
constexpr const char* kBadList = "<Invalid backup file list>";
constexpr const char* kBadData = "<Invalid backup file data>";
constexpr const char* kBadStream = "<Backup file decompression error>";
constexpr const char* kOldUnreadable = "Invalid parameter file!";
constexpr const char* kOldBadLength = "Invalid parameter file length!";
constexpr const char* kOldCantOpen = "Can't open parameter file!";
constexpr const char* kOldBadStream = "Parameter file decompression error!";

// Deflate never packs more than 1032 bytes into one byte of stream (258-byte matches coded in
// two bits), so a declared size beyond that ratio cannot be true.
constexpr std::int64_t kMaxDeflateRatio = 1032;

constexpr int kMaxEntries = 32767;
constexpr std::size_t kOldParamRecords = 32;
constexpr std::size_t kOldParamRecordSize = 64;
constexpr std::size_t kOldParamOffset = 44;
constexpr std::size_t kOldMediaRecords = 64;
constexpr std::size_t kOldMediaRecordSize = 28;
constexpr std::size_t kOldMediaOffset = 2092;

using Bytes = std::span<const std::uint8_t>;

// Copies text into a fixed field, cut to leave the terminator.
template <std::size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// The text of a fixed field of ours, cut at the field's end when unterminated.
template <std::size_t N>
std::string_view FixedText(const char (&field)[N]) {
  const void* nul = std::memchr(field, 0, N);
  return std::string_view(field, nul ? static_cast<const char*>(nul) - field : N);
}

// A fixed text field of the blob; nullopt when it holds no terminator.
std::optional<std::string_view> FieldText(Bytes in, std::size_t at, std::size_t size) {
  const auto* begin = reinterpret_cast<const char*>(in.data() + at);
  const void* nul = std::memchr(begin, 0, size);
  if (!nul) return std::nullopt;
  return std::string_view(begin, static_cast<const char*>(nul) - begin);
}
// The same for fields that are only shown: an unterminated text is cut at the field's end.
std::string_view FieldTextCut(Bytes in, std::size_t at, std::size_t size) {
  const auto* begin = reinterpret_cast<const char*>(in.data() + at);
  const void* nul = std::memchr(begin, 0, size);
  return std::string_view(begin, nul ? static_cast<const char*>(nul) - begin : size);
}

void EncodeHeader(const BackupHeader& h, std::uint8_t* out) {
  platform::StoreLe16(out, static_cast<std::uint16_t>(h.version));
  platform::StoreLe16(out + 2, static_cast<std::uint16_t>(h.count));
  std::memcpy(out + 4, h.description, sizeof h.description);
  platform::StoreLe32(out + 36, h.time);
  platform::StoreLe32(out + 40, static_cast<std::uint32_t>(h.total_size));
  platform::StoreLe32(out + 44, h.compressed_size);
}

void EncodeEntry(const BackupEntry& e, std::uint8_t* out) {
  std::memcpy(out, e.path, sizeof e.path);
  std::memcpy(out + 36, e.text, sizeof e.text);
  platform::StoreLe32(out + 80, e.time);
  platform::StoreLe32(out + 84, static_cast<std::uint32_t>(e.size));
}

BackupHeader DecodeHeader(Bytes in) {
  BackupHeader h;
  h.version = static_cast<std::int16_t>(platform::LoadLe16(&in[0]));
  h.count = static_cast<std::int16_t>(platform::LoadLe16(&in[2]));
  CopyText(h.description, FieldTextCut(in, 4, 32));
  h.time = platform::LoadLe32(&in[36]);
  h.total_size = static_cast<std::int32_t>(platform::LoadLe32(&in[40]));
  h.compressed_size = platform::LoadLe32(&in[44]);
  return h;
}

// Sizes a header declares that no real backup can have, refused before the data area is
// allocated, with the text of the step that would have failed on them: a total that is negative
// or above the limit, a total more than the stream can inflate to, and a stream longer than
// deflate makes of that much data all fail to decompress to the total. Null when plausible.
const char* ImplausibleSizes(std::int64_t total, std::int64_t compressed) {
  if (total < 0 || total > kMaxBackupTotalBytes || total > compressed * kMaxDeflateRatio ||
      compressed > static_cast<std::int64_t>(compressBound(static_cast<uLong>(total))))
    return kBadStream;
  return nullptr;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// Checks the entries against the header and each other: every path terminated, every file's
// path safe, sizes not negative, markers without data, the sizes adding up to the total.
bool CheckEntries(const std::vector<BackupEntry>& entries, std::int64_t total) {
  std::int64_t sum = 0;
  for (const BackupEntry& e : entries) {
    if (std::memchr(e.path, 0, sizeof e.path) == nullptr) return false;
    if (e.IsMarker()) {
      if (e.size != 0) return false;
      continue;
    }
    if (e.size < 0 || !IsSafeBackupPath(e.path)) return false;
    sum += e.size;
    if (sum > total) return false;
  }
  return sum == total;
}

// Inflates one zlib stream that must fill out exactly and end within in.
bool InflateExact(Bytes in, std::uint8_t* out, std::size_t out_size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::uint8_t spare = 0;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out_size ? out : &spare;
  z.avail_out = static_cast<uInt>(out_size);
  bool ok = false;
  for (;;) {
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ok = z.total_out == out_size;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (z.avail_in == 0) break;  // the stream is cut short
    if (z.avail_out == 0) {
      // Full: only the stream's end may follow. Any further byte means more data than declared.
      if (z.total_out > out_size) break;
      z.next_out = &spare;
      z.avail_out = 1;
    } else if (rc == Z_BUF_ERROR) {
      break;
    }
  }
  inflateEnd(&z);
  return ok;
}

std::unique_ptr<DecodedBackup> Fail(std::string& error_text, const char* text) {
  error_text = text;
  return nullptr;
}

// The current form: header, entries, cleared entry, stream; everything checked before inflating.
std::unique_ptr<DecodedBackup> DecodeCurrent(Bytes blob, std::string& error_text) {
  if (blob.size() < kBackupFixedSize) return Fail(error_text, kBadHeader);
  auto backup = std::make_unique<DecodedBackup>();
  BackupHeader& h = backup->header;
  h = DecodeHeader(blob);
  if (h.count < 0) return Fail(error_text, kBadHeader);
  const std::size_t list_end =
      kBackupFixedSize + kBackupEntrySize * static_cast<std::size_t>(h.count);
  if (blob.size() < list_end) return Fail(error_text, kBadList);
  backup->entries.resize(static_cast<std::size_t>(h.count));
  for (std::size_t i = 0; i < backup->entries.size(); ++i) {
    const std::size_t at = kBackupHeaderSize + kBackupEntrySize * i;
    BackupEntry& e = backup->entries[i];
    std::memcpy(e.path, blob.data() + at, sizeof e.path);
    CopyText(e.text, FieldTextCut(blob, at + 36, sizeof e.text));
    e.time = platform::LoadLe32(&blob[at + 80]);
    e.size = static_cast<std::int32_t>(platform::LoadLe32(&blob[at + 84]));
  }
  if (blob.size() - list_end != h.compressed_size) return Fail(error_text, kBadData);
  if (const char* refused = ImplausibleSizes(h.total_size, h.compressed_size))
    return Fail(error_text, refused);
  if (!CheckEntries(backup->entries, h.total_size)) return Fail(error_text, kBadList);
  backup->data.resize(static_cast<std::size_t>(h.total_size));
  if (!InflateExact(blob.subspan(list_end), backup->data.data(), backup->data.size()))
    return Fail(error_text, kBadStream);
  return backup;
}

// The older parameter file: fixed lists of parameter files and media presets, converted into
// the current form (titles, files, column) with the contents unchanged.
std::unique_ptr<DecodedBackup> DecodeOld(Bytes file, std::string& error_text) {
  if (file.size() <= kOldParameterHeaderSize) return Fail(error_text, kOldBadLength);
  if (platform::LoadLe16(&file[0]) != 0) return Fail(error_text, kOldUnreadable);
  auto backup = std::make_unique<DecodedBackup>();
  BackupHeader& h = backup->header;
  CopyText(h.description, FieldTextCut(file, 4, 32));
  h.time = platform::LoadLe32(&file[36]);
  h.total_size = static_cast<std::int32_t>(platform::LoadLe32(&file[40]));
  h.compressed_size = static_cast<std::uint32_t>(file.size() - kOldParameterHeaderSize);
  if (file.size() - kOldParameterHeaderSize > UINT32_MAX) return Fail(error_text, kOldUnreadable);
  if (ImplausibleSizes(h.total_size, h.compressed_size)) return Fail(error_text, kOldBadStream);

  auto add = [&](std::string_view path, std::string_view text, std::uint32_t time,
                 std::int32_t size) {
    BackupEntry& e = backup->entries.emplace_back();
    CopyText(e.path, path);
    CopyText(e.text, text);
    e.time = time;
    e.size = size;
  };
  add("[TITLE]", "Parameters", 0, 0);
  for (std::size_t i = 0; i < kOldParamRecords; ++i) {
    const std::size_t at = kOldParamOffset + kOldParamRecordSize * i;
    const auto path = FieldText(file, at, 24);
    if (!path) return Fail(error_text, kOldUnreadable);
    if (path->empty()) break;
    add(*path, FieldTextCut(file, at + 24, 36), h.time,
        static_cast<std::int32_t>(platform::LoadLe32(&file[at + 60])));
  }
  add("[COLUMN]", "", 0, 0);
  add("[TITLE]", "Media Settings", 0, 0);
  for (std::size_t i = 0; i < kOldMediaRecords; ++i) {
    const std::size_t at = kOldMediaOffset + kOldMediaRecordSize * i;
    const auto name = FieldText(file, at, 24);
    if (!name) return Fail(error_text, kOldUnreadable);
    if (name->empty()) break;
    add("Media/" + std::string(*name), *name, h.time,
        static_cast<std::int32_t>(platform::LoadLe32(&file[at + 24])));
  }
  h.count = static_cast<std::int16_t>(backup->entries.size());
  if (!CheckEntries(backup->entries, h.total_size)) return Fail(error_text, kOldUnreadable);
  backup->data.resize(static_cast<std::size_t>(h.total_size));
  if (!InflateExact(file.subspan(kOldParameterHeaderSize), backup->data.data(),
                    backup->data.size()))
    return Fail(error_text, kOldBadStream);
  return backup;
}

// Case-insensitive wildcard match with '/' and '\' alike; '*' and '?' stay within one level.
bool MatchPattern(std::string_view pattern_text, std::string_view path_text) {
  auto norm = [](std::string_view t) {
    std::string out(t);
    for (char& c : out)
      c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string pattern = norm(pattern_text);
  const std::string path = norm(path_text);
  std::size_t p = 0, s = 0, star = std::string::npos, resume = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() &&
               (pattern[p] == path[s] || (pattern[p] == '?' && path[s] != '/'))) {
      ++p;
      ++s;
    } else if (star != std::string::npos && path[resume] != '/') {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool IsSafeBackupPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool BackupAllowList::Allows(std::string_view path) const {
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::string& p) { return MatchPattern(p, path); });
}

std::vector<std::uint8_t> BuildBackup(const char* description, std::span<const BackupEntry> list) {
  BackupHeader header;
  header.time = static_cast<std::uint32_t>(platform::Clock().Now().seconds);
  CopyText(header.description, description ? description : "");

  std::vector<BackupEntry> entries;
  std::string contents;
  for (const BackupEntry& item : list) {
    if (item.path[0] == '\0') break;
    BackupEntry e;
    CopyText(e.path, FixedText(item.path));
    CopyText(e.text, FixedText(item.text));
    if (!e.IsMarker()) {
      if (!platform::FileExists(e.path)) continue;
      const auto mtime = platform::FileModifiedTime(e.path);
      const auto bytes = ReadBoundedFile(e.path, kMaxBackupTotalBytes);
      // A file counted but not read would shift every later file's bytes: refuse the backup.
      if (!mtime || !bytes) {
        LogPrint(GetLog(), 0, "Backup: can't read %s", e.path);
        return {};
      }
      if (bytes->size() > static_cast<std::size_t>(kMaxBackupTotalBytes) - contents.size()) {
        LogPrint(GetLog(), 0, "Backup: too large at %s", e.path);
        return {};
      }
      e.time = static_cast<std::uint32_t>(*mtime);
      e.size = static_cast<std::int32_t>(bytes->size());
      contents += *bytes;
    }
    entries.push_back(e);
  }
  if (entries.size() > static_cast<std::size_t>(kMaxEntries)) {
    LogPrint(GetLog(), 0, "Backup: %zu entries", entries.size());
    return {};
  }
  header.count = static_cast<std::int16_t>(entries.size());
  header.total_size = static_cast<std::int32_t>(contents.size());

  const std::size_t list_end = kBackupFixedSize + kBackupEntrySize * entries.size();
  uLongf stream_size = compressBound(static_cast<uLong>(contents.size()));
  std::vector<std::uint8_t> blob(list_end + stream_size);
  const int rc = compress2(blob.data() + list_end, &stream_size,
                           reinterpret_cast<const Bytef*>(contents.data()),
                           static_cast<uLong>(contents.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) {
    LogPrint(GetLog(), 0, "Backup: compression error %d", rc);
    return {};
  }
  header.compressed_size = static_cast<std::uint32_t>(stream_size);
  blob.resize(list_end + stream_size);
  EncodeHeader(header, blob.data());
  for (std::size_t i = 0; i < entries.size(); ++i)
    EncodeEntry(entries[i], blob.data() + kBackupHeaderSize + kBackupEntrySize * i);
  // The cleared entry after the last one is already zero.
  return blob;
}

int BackupSize(std::span<const std::uint8_t> blob) {
  if (blob.size() < kBackupHeaderSize) return 0;
  const auto count = static_cast<std::int16_t>(platform::LoadLe16(&blob[2]));
  if (count < 0) return 0;
  const std::int64_t size = static_cast<std::int64_t>(kBackupFixedSize) +
                            static_cast<std::int64_t>(kBackupEntrySize) * count + platform::LoadLe32(&blob[44]);
  return size > INT_MAX ? 0 : static_cast<int>(size);
}

bool WriteBackupFile(const char* path, std::vector<std::uint8_t>& blob, bool free_after) {
  const int size = BackupSize(blob);
  if (path == nullptr || size == 0 || static_cast<std::size_t>(size) > blob.size()) return false;
  if (!platform::WriteFileAtomic(
          path, {reinterpret_cast<const char*>(blob.data()), static_cast<std::size_t>(size)}))
    return false;
  if (free_after) {
    blob.clear();
    blob.shrink_to_fit();
  }
  return true;
}

std::unique_ptr<DecodedBackup> DecodeBackup(std::span<const std::uint8_t> blob,
                                            std::string& error_text) {
  error_text.clear();
  if (blob.size() < 2) return Fail(error_text, kBadHeader);
  const auto version = static_cast<std::int16_t>(platform::LoadLe16(&blob[0]));
  if (version >= kBackupVersion) return DecodeCurrent(blob, error_text);
  return DecodeOld(blob, error_text);
}

std::unique_ptr<DecodedBackup> ReadBackupFile(const char* path, std::string& error_text) {
  error_text.clear();
  platform::File file;
  if (path == nullptr || !file.Open(path, platform::File::Mode::Read, false))
    return Fail(error_text, kNotFound);
  std::uint8_t head[kBackupFixedSize];
  if (file.Read(head, sizeof head) != sizeof head) return Fail(error_text, kBadHeader);
  file.Close();
  const auto version = static_cast<std::int16_t>(platform::LoadLe16(&head[0]));
  const auto size = platform::FileSize(path);

  if (version >= kBackupVersion) {
    // The file's length must be the one its header declares before it is read whole; the
    // sizes inside are checked as the blob is decoded.
    const BackupHeader h = DecodeHeader(head);
    const int declared = BackupSize(head);
    if (declared == 0) return Fail(error_text, kBadHeader);
    if (!size || *size < static_cast<std::int64_t>(kBackupFixedSize + kBackupEntrySize * h.count))
      return Fail(error_text, kBadList);
    if (*size != declared) return Fail(error_text, kBadData);
    const auto bytes = platform::ReadFile(path, static_cast<std::size_t>(declared));
    if (!bytes || bytes->size() != static_cast<std::size_t>(declared))
      return Fail(error_text, kBadData);
    return DecodeCurrent({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()},
                         error_text);
  }

  if (!size) return Fail(error_text, kOldUnreadable);
  // The stream of a real parameter file is far below this; a larger file is not one.
  const std::int64_t max_size =
      static_cast<std::int64_t>(kOldParameterHeaderSize) + kMaxBackupTotalBytes;
  if (*size <= static_cast<std::int64_t>(kOldParameterHeaderSize) || *size > max_size)
    return Fail(error_text, kOldBadLength);
  const auto bytes = platform::ReadFile(path, static_cast<std::size_t>(max_size));
  if (!bytes) return Fail(error_text, kOldCantOpen);
  return DecodeOld({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()},
                   error_text);
}

bool RestoreBackupFiles(const DecodedBackup& backup, const std::uint8_t* selection,
                        const BackupAllowList& allowed) {
  bool result = true;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < backup.entries.size(); ++i) {
    const BackupEntry& e = backup.entries[i];
    if (e.IsMarker()) continue;
    const std::string path(FixedText(e.path));
    const auto size = static_cast<std::size_t>(e.size);
    const std::size_t at = offset;
    offset += size;
    if (ContainsNoCase(path, "admins.dat")) continue;
    if (selection != nullptr && selection[i] == 0) continue;
    // A decoded backup has passed these checks; a hand-made one may not have.
    if (at + size > backup.data.size() || !IsSafeBackupPath(path) || !allowed.Allows(path)) {
      LogPrint(GetLog(), 0, "Backup: %s refused", path.c_str());
      result = false;
      continue;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(backup.data.data()) + at, size);
    if (!platform::WriteFileAtomic(path, bytes)) {
      LogPrint(GetLog(), 0, "Backup: can't write %s", path.c_str());
      result = false;
      continue;
    }
    if (!CommitFile(path.c_str())) result = false;
  }
  return result;
}

/*
 * Reads a package's trailer and entry table into memory, judges the entries against permitted
 * folders, and inflates single files to disk. OpenForInstall has to succeed first: it fills the
 * entry list, the data limit and the two chunk buffers that the other methods use, and a refused
 * open ends in Close. TargetOf decides where an entry lands, and both NeedsInstall and ExtractAll
 * go through it, so they agree on the destination. ExtractAll hands each file entry to
 * ExtractEntry, which streams it from the shared package file. CheckEntries is not called by the
 * extraction, so an installer calls it itself, after opening and before writing.
 */
#include "frameworklib/update_package.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "frameworklib/log.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/resolved_path.h"

namespace {

// Without a NUL the view covers the whole field. It points into the caller's buffer, so both
// callers copy the text before that buffer goes away.
std::string_view CutText(const std::uint8_t* field, std::size_t size) {
  const auto* begin = reinterpret_cast<const char*>(field);
  const void* nul = std::memchr(begin, 0, size);
  return std::string_view(begin, nul ? static_cast<const char*>(nul) - begin : size);
}

PackageEntry DecodeEntry(const std::uint8_t* in) {
  PackageEntry e;
  e.kind = in[0];
  e.data_offset = platform::LoadLe32(in + 4);
  e.compressed_size = platform::LoadLe32(in + 8);
  e.path = std::string(CutText(in + 16, kPackageEntrySize - 16));
  // A path filling all 500 bytes had no NUL to cut at, so its length equals the field size; 499
  // characters plus a NUL still counts as terminated.
  e.terminated = e.path.size() < kPackageEntrySize - 16;
  return e;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A file name taken from a package, which must name one file inside the destination.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing separator yields one more, empty part: "a/" ends with start
  // at 2, its size, and is refused.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// A stored path with a ".." folder is a hostile one, whatever its name.
bool Climbs(std::string_view path) {
  // Compares whole parts, so "a/../b" climbs while "a/..b" does not.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Ends a zlib inflate however the extraction leaves.
struct InflateGuard {
  // Declared only after inflateInit has succeeded, so inflateEnd meets an initialised stream.
  z_stream* z;
  ~InflateGuard() { inflateEnd(z); }
};

// Whether the normalised path is root or lies below it.
bool Within(const std::string& target, const std::string& root) {
  // The separator test keeps siblings apart: "/opt/app2" starts with "/opt/app", but its next
  // character is '2', not '/'. A root such as "/" already ends in the separator. root must not be
  // empty, because back() needs a character; CheckEntries drops empty ones.
  return target == root ||
         (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
          (root.back() == '/' || target[root.size()] == '/'));
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 127 may have in a plain char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The destination and the size limit are left alone, so they may be set before opening and hold
// for the next package too.
void UpdatePackage::Close() {
  file_.Close();
  trailer_ = {};
  entries_.clear();
  in_buffer_.reset();
  out_buffer_.reset();
  path_.clear();
  data_limit_ = 0;
  extract_error_ = ExtractError::kNone;
}

UpdatePackage::OpenError UpdatePackage::OpenForInstall(const char* path) {
  Close();
  if (path == nullptr || !file_.Open(path, platform::File::Mode::Read, false))
    return OpenError::kCannotOpen;
  path_ = path;
  const auto size = platform::FileSize(path);
  // Logs with the caller's path and then closes, so a half-read package never counts as open.
  auto refuse = [&](OpenError error, const char* message) {
    LogPrint(GetLog(), 0, message, path);
    Close();
    return error;
  };
  std::uint8_t raw[kPackageTrailerSize];
  if (!size || *size < static_cast<std::int64_t>(kPackageTrailerSize) ||
      !file_.Seek(*size - static_cast<std::int64_t>(kPackageTrailerSize)))
    return refuse(OpenError::kSeek, "%s: invalid update package!");
  if (file_.Read(raw, sizeof raw) != sizeof raw)
    return refuse(OpenError::kRead, "%s: invalid update package!");
  if (std::memcmp(raw, kPackageMagic, sizeof kPackageMagic) != 0)
    return refuse(OpenError::kMagic, "%s: invalid update package!");
  std::memcpy(trailer_.magic, raw, sizeof trailer_.magic);
  // At most 43 characters are copied into the 44-byte array, which Close has zeroed, so the last
  // byte remains the terminator.
  const std::string_view version = CutText(raw + 72, sizeof trailer_.version - 1);
  std::memcpy(trailer_.version, version.data(), version.size());
  trailer_.table_offset = platform::LoadLe32(raw + 116);
  trailer_.count = static_cast<std::int16_t>(platform::LoadLe16(raw + 124));
  // A package of 10000 bytes has its limit at 9872, where the trailer begins.
  data_limit_ = *size - static_cast<std::int64_t>(kPackageTrailerSize);

  // Must come before the table size is computed: a negative count would turn into an enormous
  // size_t.
  if (trailer_.count < 0) return refuse(OpenError::kCount, "%s: can't read directory!");
  if (trailer_.table_offset > *size || !file_.Seek(trailer_.table_offset))
    return refuse(OpenError::kRead, "%s: seek failed!");
  // The 16-bit count bounds the allocation made ahead of the length check: 32767 entries of 516
  // bytes are about 17 MB.
  const std::int64_t table_bytes = static_cast<std::int64_t>(kPackageEntrySize) * trailer_.count;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(table_bytes));
  if (trailer_.table_offset + table_bytes > *size ||
      file_.Read(table.data(), table.size()) != table.size())
    return refuse(OpenError::kRead, "%s: can't read directory!");
  entries_.reserve(static_cast<std::size_t>(trailer_.count));
  for (std::size_t at = 0; at < table.size(); at += kPackageEntrySize)
    entries_.push_back(DecodeEntry(table.data() + at));

  // Allocated last, so an open package always has both buffers; ExtractEntry relies on this after
  // testing IsOpen.
  in_buffer_ = std::make_unique<std::uint8_t[]>(chunk_size_);
  out_buffer_ = std::make_unique<std::uint8_t[]>(chunk_size_);
  return OpenError::kNone;
}

std::optional<std::string> UpdatePackage::CheckEntries(
    const std::vector<std::string>& roots, const std::vector<std::string>& kept_out) const {
  // Compared where the paths lead, not as text: a link inside a root (or a ".." after one) may
  // lead anywhere.
  std::vector<std::string> inside;
  // Roots that are empty or do not resolve are dropped. If none remain, every entry is refused as
  // outside.
  for (const std::string& root : roots)
    if (!root.empty())
      if (std::string resolved = platform::ResolvedPath(root); !resolved.empty())
        inside.push_back(std::move(resolved));
  std::vector<std::string> kept;
  for (const std::string& path : kept_out)
    if (!path.empty())
      if (std::string resolved = platform::ResolvedPath(path); !resolved.empty())
        kept.push_back(Lower(std::move(resolved)));
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const PackageEntry& e = entries_[i];
    const std::string where = "entry " + std::to_string(i);
    if (e.kind != PackageEntry::kCreateDirectory && e.kind != PackageEntry::kExtract &&
        e.kind != PackageEntry::kDelete)
      return where + ": unknown kind " + std::to_string(e.kind);
    if (!e.terminated) return where + ": path not terminated";
    if (e.path.empty()) return where + ": empty path";
    // The sum is formed in 64 bits. In 32 bits, offset 0xFFFFFFF0 plus size 0x20 would wrap to
    // 0x10 and pass. Data may end exactly at the limit.
    if (e.kind == PackageEntry::kExtract &&
        static_cast<std::int64_t>(e.data_offset) + e.compressed_size > data_limit_)
      return where + ": data outside the package";
    const std::string target = platform::ResolvedPath(e.path);
    // A root itself may only be "created" (it exists: nothing happens); a file written or
    // deleted there would replace or sit beside the root.
    const bool allowed =
        !target.empty() && std::any_of(inside.begin(), inside.end(), [&](const std::string& root) {
          if (target == root) return e.kind == PackageEntry::kCreateDirectory;
          return Within(target, root);
        });
    if (!allowed) return where + ": '" + e.path + "' outside the install roots";
    // Only the kept-out test ignores case; the roots above are compared exactly. In both tests a
    // doubtful spelling therefore leads to refusal.
    const std::string lower = Lower(target);
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const std::string& own) { return Within(lower, own); }))
      return where + ": '" + e.path + "' is a file the installer keeps";
  }
  return std::nullopt;
}

std::vector<std::string> UpdatePackage::InstallRootsFromSetting() {
  std::vector<std::string> roots;
  if (const char* setting = std::getenv("PLX_INSTALL_ROOTS"); setting && *setting) {
    std::string_view rest(setting);
    while (!rest.empty()) {
      // Without a further bar, find gives npos and min turns it into the rest's length, so the
      // last piece is taken whole. Empty pieces are skipped: "a||b|" gives a and b, and a lone "|"
      // gives an empty list, not the defaults.
      const std::size_t bar = std::min(rest.find('|'), rest.size());
      if (bar > 0) roots.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(std::min(bar + 1, rest.size()));
    }
    return roots;
  }
  return {"C:", platform::CurrentDirectory()};
}

std::uint32_t UpdatePackage::GetVersion() const {
  const std::string_view text(trailer_.version);
  if (text.empty() || !IsDigit(text[0])) return 0;
  // The short form has at most two minor digits, so the mask never cuts the value. A non-digit
  // ends the number: "7b" is 7.0.
  if (text.size() <= 3) {
    std::uint32_t minor = 0;
    for (char c : text.substr(1)) {
      if (!IsDigit(c)) break;
      minor = minor * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return static_cast<std::uint32_t>(text[0] - '0') << 24 | (minor & 0xFF) << 16;
  }
  std::uint32_t parts[4] = {};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') break;
      ++at;
    }
    if (at >= text.size() || !IsDigit(text[at])) break;
    std::uint32_t value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
      value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
      // Tested after each digit, so a long run of digits returns before value can overflow.
      if (value > 255) return 0;
    }
    parts[i] = value;
  }
  return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
}

bool UpdatePackage::NeedsInstall() const {
  for (const PackageEntry& e : entries_) {
    if (e.kind != PackageEntry::kCreateDirectory) continue;
    const std::string target = TargetOf(e);
    // A plain file at the target also counts as present, and an entry with no permitted target
    // counts as missing. A package without folder entries, or a closed one, gives false.
    if (target.empty() || !(platform::DirectoryExists(target) || platform::FileExists(target)))
      return true;
  }
  return false;
}

void UpdatePackage::SetDestination(const char* folder) { destination_ = folder ? folder : ""; }

std::string UpdatePackage::TargetOf(const PackageEntry& entry) const {
  if (destination_.empty()) return entry.path;
  // The name after the last separator of either kind: one file straight in the destination,
  // never a subfolder of it ("bin\\a.exebox/dest/b.txt" is b.txt).
  const std::size_t sep = entry.path.find_last_of("/\\");
  if (sep == std::string::npos) {
    // A bare name goes straight into the destination.
    return IsPlainName(entry.path) ? destination_ + '\\' + entry.path : std::string();
  }
  const std::string_view name = std::string_view(entry.path).substr(sep + 1);
  if (!IsPlainName(name) || Climbs(entry.path)) return {};
  // The substring starts at the separator itself, which joins the two halves: destination "out"
  // and "C:\app\x.dll" give "out\x.dll". The dropped folder part may hold a drive colon; the name
  // may not.
  return destination_ + entry.path.substr(sep);
}

bool UpdatePackage::ExtractAll(bool commit) {
  bool all = true;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const PackageEntry& e = entries_[i];
    if (e.kind != PackageEntry::kExtract) continue;
    const std::string target = TargetOf(e);
    // A skipped entry does not touch the last extract error, which still describes the latest
    // ExtractEntry call.
    if (target.empty()) {
      LogPrint(GetLog(), 0, "%s: entry %zu leaves %s", path_.c_str(), i, destination_.c_str());
      all = false;
      continue;
    }
    if (!ExtractEntry(static_cast<int>(i), target.c_str())) {
      all = false;
      continue;
    }
    // Runs once the file already has its final name; a failed commit changes the result but
    // removes nothing here.
    if (commit && !CommitFile(target.c_str())) all = false;
  }
  return all;
}

// The entry's kind is not examined, so the caller picks file entries, as ExtractAll does. The call
// moves the package file's read position and reuses the shared buffers.
bool UpdatePackage::ExtractEntry(int index, const char* target) {
  // Every call says why it failed: a refused call must not show the previous call's reason.
  extract_error_ = ExtractError::kNoEntry;
  if (!IsOpen() || index < 0 || static_cast<std::size_t>(index) >= entries_.size() ||
      target == nullptr)
    return false;
  // Set in advance as the reason for the range check below; later failures replace it.
  extract_error_ = ExtractError::kSeek;
  const PackageEntry& e = entries_[static_cast<std::size_t>(index)];
  if (static_cast<std::int64_t>(e.data_offset) + e.compressed_size > data_limit_) {
    LogPrint(GetLog(), 0, "%s: entry %d data outside the package", path_.c_str(), index);
    return false;
  }
  // Written under a temporary name and renamed when whole: a failed extraction leaves nothing
  // that looks like the file.
  const std::string temp = std::string(target) + ".tmp~";
  platform::File out;
  if (!out.Open(temp, platform::File::Mode::Write, false)) {
    LogPrint(GetLog(), 0, "can't open %s for write", target);
    extract_error_ = ExtractError::kOpen;
    return false;
  }
  // Closes the output before removing the temporary file. The default reason also covers
  // compressed data that runs short.
  auto fail = [&](const std::string& message, ExtractError error = ExtractError::kInflate) {
    extract_error_ = error;
    LogPrint(GetLog(), 0, "%s", message.c_str());
    out.Close();
    platform::RemoveFile(temp);
    return false;
  };

  // Zeroed fields make zlib use its own allocator, and avail_in at 0 makes the first pass of the
  // loop read.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail("inflate error");
  InflateGuard guard{&z};
  if (!file_.Seek(e.data_offset)) return fail("can't seek", ExtractError::kSeek);
  std::uint64_t produced = 0;
  std::uint32_t unread = e.compressed_size;
  z.next_out = out_buffer_.get();
  z.avail_out = chunk_size_;
  for (;;) {
    if (z.avail_in == 0) {
      // Capping by unread keeps the reads inside this entry: 150000 compressed bytes arrive as
      // 65536, 65536 and 18928. Once unread is 0, a stream that still wants input fails as "can't
      // read".
      const std::size_t want = std::min(chunk_size_, unread);
      const std::size_t got = want ? file_.Read(in_buffer_.get(), want) : 0;
      if (got == 0) return fail("can't read");
      unread -= static_cast<std::uint32_t>(got);
      z.next_in = in_buffer_.get();
      z.avail_in = static_cast<uInt>(got);
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return fail("inflate error");
    const bool ended = rc == Z_STREAM_END;
    // Output is written only when the buffer is full or the stream ends, so 70000 bytes go out as
    // 65536 and 4464.
    if (z.avail_out == 0 || ended) {
      const std::size_t filled = chunk_size_ - z.avail_out;
      produced += filled;
      // Checked before the write, so the temporary file never grows past the limit.
      if (produced > max_entry_bytes_)
        return fail(std::string(target) + " larger than allowed", ExtractError::kTooLarge);
      if (!out.Write({reinterpret_cast<const char*>(out_buffer_.get()), filled}))
        return fail(std::string(target) + " write error", ExtractError::kWrite);
      z.next_out = out_buffer_.get();
      z.avail_out = chunk_size_;
    }
    if (ended) break;
  }
  // Has to succeed before the rename, while a failure still costs only the temporary file.
  if (!out.Sync()) return fail(std::string(target) + " write error", ExtractError::kWrite);
  out.Close();
  // The output is already closed here, so this failure cleans up by itself instead of going
  // through fail.
  if (!platform::RenameFile(temp, target)) {
    platform::RemoveFile(temp);
    LogPrint(GetLog(), 0, "%s write error", target);
    extract_error_ = ExtractError::kWrite;
    return false;
  }
  extract_error_ = ExtractError::kNone;
  return true;
}

#include "frameworklib/update_package.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "frameworklib/log.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"

namespace {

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
  return e;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A file name taken from a package, which must name one file inside the destination.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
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
  z_stream* z;
  ~InflateGuard() { inflateEnd(z); }
};

}  // namespace

void UpdatePackage::Close() {
  file_.Close();
  trailer_ = {};
  entries_.clear();
  in_buffer_.reset();
  out_buffer_.reset();
  path_.clear();
  data_limit_ = 0;
}

bool UpdatePackage::Open(const char* path) {
  Close();
  if (path == nullptr || !file_.Open(path, platform::File::Mode::Read, false)) return false;
  path_ = path;
  const auto size = platform::FileSize(path);
  std::uint8_t raw[kPackageTrailerSize];
  if (!size || *size < static_cast<std::int64_t>(kPackageTrailerSize) ||
      !file_.Seek(*size - static_cast<std::int64_t>(kPackageTrailerSize)) ||
      file_.Read(raw, sizeof raw) != sizeof raw ||
      std::memcmp(raw, kPackageMagic, sizeof kPackageMagic) != 0) {
    LogPrint(GetLog(), 0, "%s: invalid update package!", path);
    Close();
    return false;
  }
  std::memcpy(trailer_.magic, raw, sizeof trailer_.magic);
  const std::string_view version = CutText(raw + 72, sizeof trailer_.version - 1);
  std::memcpy(trailer_.version, version.data(), version.size());
  trailer_.table_offset = platform::LoadLe32(raw + 116);
  trailer_.count = static_cast<std::int16_t>(platform::LoadLe16(raw + 124));
  data_limit_ = *size - static_cast<std::int64_t>(kPackageTrailerSize);

  if (trailer_.table_offset > *size || !file_.Seek(trailer_.table_offset)) {
    LogPrint(GetLog(), 0, "%s: seek failed!", path);
    Close();
    return false;
  }
  const std::int64_t table_bytes = static_cast<std::int64_t>(kPackageEntrySize) * trailer_.count;
  std::vector<std::uint8_t> table(trailer_.count > 0 ? static_cast<std::size_t>(table_bytes) : 0);
  if (trailer_.count < 0 || trailer_.table_offset + table_bytes > *size ||
      file_.Read(table.data(), table.size()) != table.size()) {
    LogPrint(GetLog(), 0, "%s: can't read directory!", path);
    Close();
    return false;
  }
  entries_.reserve(static_cast<std::size_t>(trailer_.count));
  for (std::size_t at = 0; at < table.size(); at += kPackageEntrySize)
    entries_.push_back(DecodeEntry(table.data() + at));

  in_buffer_ = std::make_unique<std::uint8_t[]>(chunk_size_);
  out_buffer_ = std::make_unique<std::uint8_t[]>(chunk_size_);
  return true;
}

std::uint32_t UpdatePackage::GetVersion() const {
  const std::string_view text(trailer_.version);
  if (text.empty() || !IsDigit(text[0])) return 0;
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
  return destination_ + entry.path.substr(sep);
}

bool UpdatePackage::ExtractAll(bool commit) {
  bool all = true;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const PackageEntry& e = entries_[i];
    if (e.kind != PackageEntry::kExtract) continue;
    const std::string target = TargetOf(e);
    if (target.empty()) {
      LogPrint(GetLog(), 0, "%s: entry %zu leaves %s", path_.c_str(), i, destination_.c_str());
      all = false;
      continue;
    }
    if (!ExtractEntry(static_cast<int>(i), target.c_str())) {
      all = false;
      continue;
    }
    if (commit && !CommitFile(target.c_str())) all = false;
  }
  return all;
}

bool UpdatePackage::ExtractEntry(int index, const char* target) {
  if (!IsOpen() || index < 0 || static_cast<std::size_t>(index) >= entries_.size() ||
      target == nullptr)
    return false;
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
    return false;
  }
  auto fail = [&](const std::string& message) {
    LogPrint(GetLog(), 0, "%s", message.c_str());
    out.Close();
    platform::RemoveFile(temp);
    return false;
  };

  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail("inflate error");
  InflateGuard guard{&z};
  if (!file_.Seek(e.data_offset)) return fail("can't seek");
  std::uint32_t unread = e.compressed_size;
  z.next_out = out_buffer_.get();
  z.avail_out = chunk_size_;
  for (;;) {
    if (z.avail_in == 0) {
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
    if (z.avail_out == 0 || ended) {
      const std::size_t filled = chunk_size_ - z.avail_out;
      if (!out.Write({reinterpret_cast<const char*>(out_buffer_.get()), filled}))
        return fail(std::string(target) + " write error");
      z.next_out = out_buffer_.get();
      z.avail_out = chunk_size_;
    }
    if (ended) break;
  }
  if (!out.Sync()) return fail(std::string(target) + " write error");
  out.Close();
  if (!platform::RenameFile(temp, target)) {
    platform::RemoveFile(temp);
    LogPrint(GetLog(), 0, "%s write error", target);
    return false;
  }
  return true;
}

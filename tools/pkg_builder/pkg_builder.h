#pragma once
// Builds update packages in memory: the entries' data first, then the entry table, then the
// 128-byte trailer. Every field can be overridden, so tests can craft broken packages
// (offsets outside the file, negative counts, cut streams, paths leaving the destination).

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_order.h"

namespace pkg_builder {

inline constexpr std::size_t kTrailerSize = 128;
inline constexpr std::size_t kEntrySize = 516;

struct Entry {
  std::uint8_t kind = 7;  // 5 create folder, 7 extract file, 16 delete file
  std::string path;
  std::string contents;               // kind 7: the file's bytes, deflated at build
  std::optional<std::string> stream;  // stored as the entry's data instead of deflate(contents)
  std::optional<std::uint32_t> data_offset;
  std::optional<std::uint32_t> compressed_size;
};

inline Entry FileEntry(std::string path, std::string contents) {
  Entry e;
  e.kind = 7;
  e.path = std::move(path);
  e.contents = std::move(contents);
  return e;
}
// A file entry whose data is stream as given (any bytes), optionally with forged offset/size.
inline Entry StreamEntry(std::string path, std::string stream,
                         std::optional<std::uint32_t> data_offset = {},
                         std::optional<std::uint32_t> compressed_size = {}) {
  Entry e = FileEntry(std::move(path), {});
  e.stream = std::move(stream);
  e.data_offset = data_offset;
  e.compressed_size = compressed_size;
  return e;
}
// An entry without data: 5 create folder, 16 delete file, or any other kind.
inline Entry PlainEntry(std::uint8_t kind, std::string path) {
  Entry e;
  e.kind = kind;
  e.path = std::move(path);
  return e;
}

struct Package {
  std::string version = "1.0.0.0";
  std::vector<Entry> entries;
  std::string magic = std::string("QXTINST\0", 8);
  std::optional<std::uint32_t> table_offset;
  std::optional<std::int16_t> count;
};

inline std::string Deflate(std::string_view data, int level = Z_BEST_COMPRESSION) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                level) != Z_OK)
    throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

inline void PutLe32(std::string& out, std::size_t at, std::uint32_t v) {
  platform::StoreLe32(out.data() + at, v);
}

inline std::string Build(const Package& package) {
  std::string file;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;  // data offset, size
  for (const Entry& e : package.entries) {
    std::string data = e.kind == 7 ? (e.stream ? *e.stream : Deflate(e.contents)) : std::string();
    placed.emplace_back(static_cast<std::uint32_t>(file.size()),
                        static_cast<std::uint32_t>(data.size()));
    file += data;
  }
  const auto table_at = static_cast<std::uint32_t>(file.size());
  for (std::size_t i = 0; i < package.entries.size(); ++i) {
    const Entry& e = package.entries[i];
    std::string row(kEntrySize, '\0');
    row[0] = static_cast<char>(e.kind);
    PutLe32(row, 4, e.data_offset.value_or(placed[i].first));
    PutLe32(row, 8, e.compressed_size.value_or(placed[i].second));
    std::memcpy(row.data() + 16, e.path.data(), std::min(e.path.size(), kEntrySize - 16));
    file += row;
  }
  std::string trailer(kTrailerSize, '\0');
  std::memcpy(trailer.data(), package.magic.data(), std::min<std::size_t>(package.magic.size(), 8));
  std::memcpy(trailer.data() + 72, package.version.data(),
              std::min<std::size_t>(package.version.size(), 44));
  PutLe32(trailer, 116, package.table_offset.value_or(table_at));
  const auto count = static_cast<std::uint16_t>(
      package.count.value_or(static_cast<std::int16_t>(package.entries.size())));
  platform::StoreLe16(trailer.data() + 124, count);
  return file + trailer;
}

}  // namespace pkg_builder

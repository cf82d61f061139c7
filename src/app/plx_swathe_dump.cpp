/*
 * Turns rows held in a ring buffer into a single-strip TIFF, and finds the highest-numbered file
 * of a series. The writer checks the sizes, fills a fixed header in memory and writes it ahead of
 * the rows, so the row count in the header has to match what the loops write. Two-bit pixels are
 * widened through lookup tables built on first use.
 */
#include "app/plx_swathe_dump.h"

#include <array>
#include <cctype>
#include <climits>
#include <vector>

#include "app/core/plx_data_file.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/files.h"

namespace {

using SpreadTable = std::array<std::uint16_t, 256>;

// Indexed by table, then by source byte. The top bit pair is the leftmost pixel, and entries are
// stored low byte first, so p3 and p2 belong in the low byte.
const std::array<SpreadTable, 2>& SpreadTables() {
  static const std::array<SpreadTable, 2> tables = [] {
    std::array<SpreadTable, 2> t{};
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned p3 = (b >> 6) & 3, p2 = (b >> 4) & 3, p1 = (b >> 2) & 3, p0 = b & 3;
      // Byte 0x1B holds pixels 0, 1, 2, 3. Table 0 gives 0x8C04, stored as 04 8C: pixels 0 0 1 0 2
      // 0 3 0. Table 1 gives 0x2301: pixels 0 0 0 1 0 2 0 3.
      t[0][b] = static_cast<std::uint16_t>(p3 << 6 | p2 << 2 | p1 << 14 | p0 << 10);
      t[1][b] = static_cast<std::uint16_t>(p3 << 4 | p2 | p1 << 12 | p0 << 8);
    }
    return t;
  }();
  return tables;
}

// An entry takes 12 bytes after the two-byte count. Type 3 fills only half of the value field, so
// the caller's buffer must start zeroed.
void Entry(std::uint8_t* ifd, int index, std::uint16_t tag, std::uint16_t type,
           std::uint32_t value) {
  std::uint8_t* e = ifd + 2 + index * 12;
  platform::StoreLe16(e, tag);
  platform::StoreLe16(e + 2, type);
  platform::StoreLe32(e + 4, 1);
  if (type == 3) {
    platform::StoreLe16(e + 8, static_cast<std::uint16_t>(value));
  } else {
    platform::StoreLe32(e + 8, value);
  }
}

}  // namespace

bool WriteSwatheTiff(const std::string& path, const SwatheTiffRequest& q) {
  if (!platform::DirectoryExists("Dump")) platform::CreateDirectories("Dump");
  if (q.expansion < 1 || q.expansion >= 3) return false;
  if (q.width < 0 || q.rows < 0 || q.bits_per_pixel <= 0 || q.ring_rows <= 0 || q.repeat < 1 ||
      q.blank_rows < 0 || q.start_row < 0 || q.table < 0 || q.table > 1) {
    return false;
  }
  const std::uint64_t src_row =
      static_cast<std::uint64_t>(q.width) * static_cast<std::uint64_t>(q.bits_per_pixel) / 8;
  if (src_row * static_cast<std::uint64_t>(q.ring_rows) > q.ring.size()) return false;
  const std::uint64_t row_bytes = src_row * static_cast<std::uint64_t>(q.expansion);
  // 3 rows with repeat 2 and 1 blank row make 7 output rows.
  const std::uint64_t out_rows =
      static_cast<std::uint64_t>(q.rows) * static_cast<std::uint64_t>(q.repeat) +
      static_cast<std::uint64_t>(q.blank_rows);
  const std::uint64_t strip = out_rows * row_bytes;
  // TIFF offsets and lengths are 32-bit, so header and strip together must stay within that range.
  if (out_rows > UINT32_MAX || strip > UINT32_MAX - kSwatheTiffHeaderSize ||
      static_cast<std::uint64_t>(q.width) * static_cast<std::uint64_t>(q.expansion) > UINT32_MAX) {
    return false;
  }

  // The directory starts at 10 and its ten entries end at 132; the four zero bytes after them say
  // that no further directory follows. TIFF wants the entries in ascending tag order.
  std::array<std::uint8_t, kSwatheTiffHeaderSize> header{'I', 'I', '*', 0};
  platform::StoreLe32(&header[4], 10);
  std::uint8_t* ifd = &header[10];
  platform::StoreLe16(ifd, 10);
  Entry(ifd, 0, 254, 4, 0);
  Entry(ifd, 1, 256, 4,
        static_cast<std::uint32_t>(q.width * static_cast<std::int64_t>(q.expansion)));
  Entry(ifd, 2, 257, 4, static_cast<std::uint32_t>(out_rows));
  Entry(ifd, 3, 258, 3, static_cast<std::uint32_t>(q.bits_per_pixel));
  Entry(ifd, 4, 259, 3, 1);
  // Zero here means that pixel value 0 is white, so the filler rows show as white.
  Entry(ifd, 5, 262, 3, 0);
  Entry(ifd, 6, 273, 4, kSwatheTiffHeaderSize);
  Entry(ifd, 7, 277, 3, 1);
  Entry(ifd, 8, 278, 4, static_cast<std::uint32_t>(out_rows));
  Entry(ifd, 9, 279, 4, static_cast<std::uint32_t>(strip));

  platform::File f;
  if (!f.Open(path, platform::File::Mode::Write, false)) {
    LogPrint(GetLog(), plx_data::MainAppCategory(), "cannot write %s", path.c_str());
    return false;
  }
  bool ok = f.Write(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(row_bytes));
  const std::string_view out_view(reinterpret_cast<const char*>(out.data()), out.size());
  const std::string zeros(static_cast<std::size_t>(row_bytes), '\0');
  const SpreadTable& table = SpreadTables()[static_cast<std::size_t>(q.table)];
  for (int i = 0; ok && i < q.rows; ++i) {
    // With ring_rows 6 and start_row 5, rows 0, 1 and 2 come from ring rows 5, 0 and 1.
    const std::uint64_t ring_row =
        (static_cast<std::uint64_t>(q.start_row) + static_cast<std::uint64_t>(i)) %
        static_cast<std::uint64_t>(q.ring_rows);
    const std::uint8_t* row = q.ring.data() + ring_row * src_row;
    if (q.expansion == 1) {
      std::copy(row, row + src_row, out.begin());
    } else {
      for (std::uint64_t b = 0; b < src_row; ++b) platform::StoreLe16(&out[b * 2], table[row[b]]);
    }
    ok = f.Write(out_view);
    for (int r = 1; ok && r < q.repeat; ++r) ok = f.Write(zeros);
  }
  for (int r = 0; ok && r < q.blank_rows; ++r) ok = f.Write(zeros);
  f.Close();
  if (!ok) LogPrint(GetLog(), plx_data::MainAppCategory(), "cannot write %s", path.c_str());
  return ok;
}

int FindLatestVersionedFile(const std::string& folder, const std::string& prefix,
                            const std::string& extension, std::string* name_out) {
  int best = 0;
  for (const auto& e : platform::ListDirectory(folder + "\\" + prefix + "-*." + extension)) {
    if (e.name.empty() || e.name[0] == '.' || e.is_directory) continue;
    long long n = 0;
    std::size_t i = prefix.size() + 1;
    bool too_big = false;
    while (i < e.name.size() && std::isdigit(static_cast<unsigned char>(e.name[i]))) {
      n = n * 10 + (e.name[i] - '0');
      // Checked after each digit, so n cannot overflow however long the number is.
      if (n > INT_MAX) {
        too_big = true;
        break;
      }
      ++i;
    }
    if (too_big) {
      LogPrint(GetLog(), plx_data::MainAppCategory(), "version number too large, skipped: %.60s",
               e.name.c_str());
      continue;
    }
    // A name without digits gives 0 and never wins. On equal numbers the file listed first stays,
    // and *name_out is untouched when nothing is found.
    if (n > best) {
      best = static_cast<int>(n);
      if (name_out != nullptr) *name_out = e.name;
    }
  }
  return best;
}

#pragma once
// Swathe dumps for diagnosing print data: one swathe of one ink channel written as an
// uncompressed little-endian TIFF from rows held in a ring buffer, optionally spreading two-bit
// pixels over twice the width; and the lookup of the newest numbered file of a kind.

#include <cstdint>
#include <span>
#include <string>

struct SwatheTiffRequest {
  int width = 0;                       // pixels of one source row
  int rows = 0;                        // swathe rows to write
  std::span<const std::uint8_t> ring;  // ring_rows rows of width * bits_per_pixel / 8 bytes
  int bits_per_pixel = 0;
  int ring_rows = 0;
  int table = 0;      // spreading table: 0 source pixels on even positions, 1 on odd
  int expansion = 1;  // 1 as is, 2 spread over twice the width; 3 or more writes nothing
  int start_row = 0;  // ring row of swathe row 0
  int repeat = 1;     // each row followed by repeat - 1 rows of zeros
  int blank_rows = 0;
};

inline constexpr std::size_t kSwatheTiffHeaderSize = 136;

// Writes the image (creating the folder "Dump" on the first call). False when nothing was
// written: expansion 3 or more, sizes that do not fit the ring, or a file that does not open.
bool WriteSwatheTiff(const std::string& path, const SwatheTiffRequest& request);

// The largest number N among the files "<folder>\<prefix>-N.<extension>" (names beginning with
// '.' and directories skipped), 0 when none; the name of its file goes to *name_out when given.
int FindLatestVersionedFile(const std::string& folder, const std::string& prefix,
                            const std::string& extension, std::string* name_out);

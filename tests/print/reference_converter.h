#pragma once
// A deliberately naive converter: every head pixel of a swathe worked out on its own from the
// raster's grey levels, by the written rules for drop patterns, phases, noise, geometry and
// layout. It shares nothing with the job engine; the tests compare its swathes with the
// engine's byte for byte. Inputs that are random by nature (noise rows, edge masks) are given.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace reference {

struct Job {
  std::string code;  // the selected print-mode code, by its characters
  int model = 0;
  int passes = 1;
  int y_resolution = 600;
  int drops_per_dot = 3;
  int bits = 2;   // raster bits per pixel
  int width = 0;  // usable width in pixels
  int banks = 1;
  int nozzles_per_head = 2558;
  int nozzles_used = 2558;
  int native_y = 600;
  int direction = 0;
  int smart_offset = 0;
  int shaded = 0;
  int empty_rows = 0;  // parameter 1328
  bool reversed = false;
  int margin = 432;
  int steps[32] = {};
  int preload = 0;
  int source_channel[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  int table_number[8] = {};
  bool channel_empty[8] = {};
  // Job line n (preload included) of channel c; empty when blank.
  std::vector<std::vector<std::uint8_t>> (*unused)() = nullptr;
};

struct Pattern {
  int rows;
  int levels;
  int codes[4][16];
};

inline const Pattern* PatternOf(char letter) {
  static const Pattern C{2, 8, {{0, 1, 0, 2, 2, 3, 2, 3}, {0, 0, 2, 1, 2, 1, 3, 3}}};
  static const Pattern D{2, 9, {{0, 1, 1, 2, 1, 1, 2, 3, 3}, {0, 0, 1, 0, 2, 3, 2, 2, 3}}};
  static const Pattern E{3,
                         10,
                         {{0, 0, 1, 1, 1, 2, 2, 2, 3, 3},
                          {0, 1, 0, 1, 2, 1, 2, 3, 2, 3},
                          {0, 0, 1, 1, 1, 2, 2, 2, 3, 3}}};
  static const Pattern F{4,
                         13,
                         {{0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 2, 3},
                          {0, 1, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3},
                          {0, 0, 1, 0, 1, 1, 2, 2, 2, 3, 2, 3, 3},
                          {0, 0, 0, 1, 1, 2, 1, 1, 2, 2, 3, 3, 3}}};
  static const Pattern G{3,
                         11,
                         {{0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3},
                          {0, 1, 0, 1, 2, 2, 1, 2, 3, 2, 3},
                          {0, 0, 1, 1, 0, 1, 2, 2, 2, 3, 3}}};
  static const Pattern H{4,
                         16,
                         {{0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 3, 3},
                          {0, 1, 0, 1, 1, 1, 2, 1, 2, 2, 2, 2, 2, 3, 3, 3},
                          {0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3},
                          {0, 0, 0, 1, 1, 2, 1, 2, 1, 2, 2, 2, 3, 2, 2, 3}}};
  static const Pattern V{4, 6, {{0, 1, 0, 1, 2, 3}, {0, 0, 2, 2, 2, 3}, {}, {}}};
  static const Pattern W{
      3,
      9,
      {{0, 0, 1, 1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 2, 1, 2, 2, 3}, {0, 0, 1, 1, 1, 2, 2, 3, 3}}};
  static const Pattern X{4,
                         11,
                         {{0, 1, 0, 1, 1, 2, 2, 2, 2, 3, 3},
                          {0, 0, 2, 1, 1, 1, 1, 2, 2, 2, 3},
                          {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3},
                          {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3}}};
  switch (letter) {
    case 'C':
      return &C;
    case 'D':
      return &D;
    case 'E':
      return &E;
    case 'F':
      return &F;
    case 'G':
      return &G;
    case 'H':
      return &H;
    case 'V':
      return &V;
    case 'W':
      return &W;
    case 'X':
      return &X;
    default:
      return nullptr;
  }
}

inline bool Is(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* c : list)
    if (s == c) return true;
  return false;
}

// Everything the naive conversion needs for one destination row.
struct Row {
  const std::uint8_t* line = nullptr;   // the source line (null: blank)
  const std::uint8_t* noise = nullptr;  // its noise row (null: none)
  int noise_bytes = 0;
};

class Converter {
 public:
  explicit Converter(const Job& job) : j_(job) {
    const std::string& c = j_.code;
    for (char ch : c)
      if (std::strchr("CDEFGHVWX", ch)) letter_ = ch;
    i_ = std::max(1, j_.y_resolution / j_.native_y);
    test_mode_ = Is(c, {"1T", "2T", "3T", "4T"});
    copy_ = Is(c, {"@", "A", "B", "U"});
    n_ = std::max(1, j_.passes / i_);
    noise_copy_ =
        Is(c, {"2@", "3@", "4@", "3A", "3B", "3U", "QH2A", "QH4A", "QH2B", "QH4B", "QH2U", "QH4U"});
    two_a_ = Is(c, {"2A", "2B", "2U"});
    four_a_ = Is(c, {"4A", "4B", "4U"});
    c_q2_ = Is(c, {"CQ2", "DQ2", "VQ2"});
    one_c_ = Is(c, {"C", "D", "F", "H", "V", "X"});
    three_c_ = Is(c, {"3C", "3D", "3V", "QH2C", "QH4C", "QH2D", "QH4D", "QH2V", "QH4V"});
    two_c_ =
        Is(c, {"2CQ2", "2DQ2", "2VQ2", "2C", "2D", "2V", "4CQ2", "4DQ2", "4VQ2", "4C", "4D", "4V"});
    one_e_ = Is(c, {"E", "G", "W"});
    two_e_ = Is(c, {"2E", "2G", "2W"});
    q2_two_bit_ = Is(c, {"s@Q2", "sAQ2", "sBQ2", "AQ2", "BQ2", "UQ2", "2AQ2", "3AQ2", "4AQ2",
                         "2BQ2", "3BQ2", "4BQ2", "2UQ2", "3UQ2", "4UQ2"});
    halves_ = q2_two_bit_ ||
              Is(c, {"2A", "2B",   "2U",   "4A",   "4B", "4U", "2CQ2", "2DQ2", "2VQ2", "2C", "2D",
                     "2V", "4CQ2", "4DQ2", "4VQ2", "4C", "4D", "4V",   "2E",   "2G",   "2W"});
    if (noise_copy_)
      k_ = n_;
    else if (q2_two_bit_ && j_.passes > 1)
      k_ = j_.model == 8                                                          ? j_.passes / 4
           : (j_.model == 4 || j_.model == 7 || j_.model == 10 || j_.model == 14) ? j_.passes / 2
                                                                                  : j_.passes;
    else if (Is(c, {"4A", "4B", "4U", "4CQ2", "4DQ2", "4VQ2", "4C", "4D", "4V"}))
      k_ = 2;
    else if (Is(c, {"QH2C", "QH2D", "QH2V"}))
      k_ = 2;
    else if (Is(c, {"3C", "3D", "3V", "QH4C", "QH4D", "QH4V"}))
      k_ = n_ / 2;
    if (k_ < 2) k_ = 0;
    if (k_ > 4) k_ = 4;
  }

  int DataWidth() const {
    const int w = (j_.width + 31) / 32 * 32;
    return halves_ ? w / 2 : w;
  }
  int RowBytes() const { return DataWidth() * HeadBits() / 8; }
  // The test modes copy the raster as it is, 2 or 4 bits a pixel; the others give 2 head bits.
  int HeadBits() const { return test_mode_ ? j_.bits : 2; }
  int RowSize() const {
    return j_.reversed ? RowBytes() + ((2 * j_.margin + 1056) * Xres() / 600) / 4 : RowBytes();
  }
  int Stagger() const { return j_.reversed ? ((j_.margin + 528) * Xres() / 600) / 4 : 0; }
  int Xres() const { return halves_ ? 300 : 600; }  // the tests print at 600 dpi
  bool Halves() const { return halves_; }
  int NoisePhases() const { return k_; }

  // The head code of output pixel o of a row.
  int Pixel(const Row& row, int o, int swathe, int channel) const {
    const std::string& c = j_.code;
    const int phase = swathe % j_.passes;
    const int i = i_;
    const int t = j_.table_number[channel];
    const int j = o % 4;
    const int byte = o / 4;
    auto kept_out = [&](int q) { return Kept(row, byte, 3 - j, q); };
    if (test_mode_) return j_.bits == 4 ? Four(row, o) : Two(row, o);
    if (copy_) return Two(row, o);
    if (noise_copy_) {
      if (o >= Ceil(j_.width, 4) * 4) return 0;
      return kept_out(phase / i) ? Two(row, o) : 0;
    }
    if (q2_two_bit_) {
      int ph = phase;
      if (j_.model == 8)
        ph /= 4;
      else if (j_.model == 4 || j_.model == 7 || j_.model == 10 || j_.model == 14)
        ph /= 2;
      const int x = 2 * o + t;  // even pixels in table 0, odd ones in table 1
      if (std::isdigit(static_cast<unsigned char>(c[0]))) {
        if (byte >= Ceil(j_.width, 8)) return 0;
        const int q = k_ ? ph % k_ : 0;
        return Kept(row, x / 4, 3 - x % 4, q) ? Two(row, x) : 0;
      }
      return Two(row, x);
    }
    if (two_a_) return Two(row, 2 * o + phase / i);
    if (four_a_) return kept_out((phase / i) % 2) ? Two(row, 2 * o + (phase / 2) / i) : 0;
    if (byte >= OutBytesOf4Bit()) return 0;
    if (c_q2_) {
      const int table = t + 2 * (phase / i);
      if (table > 1) return 0;
      return R((o + table) % 2, Four(row, o));
    }
    if (one_c_) return R(phase / i + j, Four(row, o));
    if (three_c_) {
      const int table = (phase / i) % 2;
      return kept_out(phase / i / 2) ? R2(table + j % 2, Four(row, o)) : 0;
    }
    if (two_c_) {
      const bool four = c[0] == '4';
      const bool q2 = c.size() == 4;
      const int base = four ? phase / i / 2 : phase / i;
      const int table = q2 ? t + 2 * base : base;
      if (table > 3) return 0;
      const int x = 8 * byte + 2 * j + table / 2;
      const int v = R((j + table % 2) % 2, Four(row, x));
      return four && !kept_out((phase / i) % 2) ? 0 : v;
    }
    if (one_e_) {
      static const int kShift[4] = {0, 1, 2, 0};
      return R(phase / i + byte % 3 + kShift[j], Four(row, o));
    }
    if (two_e_) {
      static const int kShift[4] = {0, 1, 2, 0};
      const int u = phase / i;
      if (u >= 6 || (u % 3) >= n_ / 2) return 0;
      const int g = byte / 3, k = byte % 3;
      const int word = 6 * g + 2 * k + (j >= 2 ? 1 : 0);
      const int x = 4 * word + (j % 2 == 0 ? 0 : 2) + (u >= 3 ? 1 : 0);
      return R(u % 3 + k + kShift[j], Four(row, x));
    }
    return 0;
  }

  // Output bytes a 4-bit kernel writes per row, before clipping to the row.
  int OutBytesOf4Bit() const {
    if (one_e_) return (j_.width + 11) / 12 * 3;
    if (two_e_) return (j_.width + 23) / 24 * 3;
    if (two_c_) return Ceil(j_.width, 8);
    return Ceil(j_.width, 4);
  }

 private:
  static int Ceil(int a, int b) { return (a + b - 1) / b; }
  int Two(const Row& row, int x) const {
    if (row.line == nullptr) return 0;
    return (row.line[x / 4] >> (6 - 2 * (x % 4))) & 3;
  }
  int Four(const Row& row, int x) const {
    if (row.line == nullptr) return 0;
    return (row.line[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15;
  }
  int R(int r, int level) const {
    const Pattern* p = PatternOf(letter_);
    if (p == nullptr || level > j_.drops_per_dot || level >= p->levels) return 0;
    return p->codes[r % p->rows][level];
  }
  int R2(int r, int level) const {
    const Pattern* p = PatternOf(letter_);
    if (p == nullptr || level > j_.drops_per_dot || level >= p->levels) return 0;
    return p->codes[r % 2][level];
  }
  // Whether noise field f of noise byte b lets the pixel print in phase q.
  bool Kept(const Row& row, int b, int f, int q) const {
    if (k_ == 0) return true;
    if (row.noise == nullptr || b >= row.noise_bytes) return false;
    const int m = k_ == 2 ? 1 : 3;
    return ((row.noise[b] >> (2 * f)) & m) == (q & 3);
  }

  Job j_;
  char letter_ = 0;
  int i_ = 1, n_ = 1, k_ = 0;
  bool q2_two_bit_ = false;
  bool halves_ = false;
  bool test_mode_ = false;
  // The code's family, classified once: the pixels ask for it millions of times.
  bool noise_copy_ = false, two_a_ = false, four_a_ = false, c_q2_ = false, one_c_ = false;
  bool three_c_ = false, two_c_ = false, one_e_ = false, two_e_ = false;
  bool copy_ = false;
};

// The written step plan: the controller lines each pass advances by (h the swathe height, s the
// shaded rows, i the interlace, o the smart-bidirectional offset, nb the nozzles of all banks).
inline std::vector<int> Steps(int h, int s, int i, int passes, int direction, int o, int nb) {
  std::vector<int> steps(static_cast<std::size_t>(passes), 0);
  if (direction == 2) {
    steps[0] = o;
    if (passes > 1) steps[1] = (nb - o) - o - s;
    return steps;
  }
  int sum = 0;
  for (int p = 0; p + 1 < passes; ++p) {
    steps[p] = ((h - s) / passes) * i;
    if (i == 2) steps[p] += p % 2 == 0 ? 1 : -1;
    if (i == 4) steps[p] += p % 4 == 3 ? -3 : 1;
    sum += steps[p];
  }
  steps[static_cast<std::size_t>(passes - 1)] = (h - s) * i - sum;
  return steps;
}

// What places a swathe's rows: the swathe height (nozzles used times banks, whole passes), the
// interlace, the job lines ahead of the raster (the preload) and the raster's height.
struct SwatheSource {
  int swathe_height = 0;
  int interlace = 1;
  int preload = 0;
  int height = 0;
  std::vector<int> steps;
};

// The job lines ahead of the raster: the swathe height less the first feed.
inline int Preload(const Job& j, int swathe_height, int interlace) {
  const int first_feed =
      j.direction == 2 ? swathe_height * interlace
                       : swathe_height * interlace -
                             (j.passes - 1) * (((swathe_height - j.shaded) / j.passes) * interlace);
  return swathe_height * interlace - first_feed;
}

// Swathe sw of bank b and channel ch, before the shading masks: every used nozzle row converted
// from the raster line it prints. line(source, n) is raster line n of a source channel (null:
// blank), noise(l) the noise row of job line l. Returns the bytes (nozzles x row size) and, in
// rows, the nozzle rows the swathe fills.
inline std::vector<std::uint8_t> Swathe(
    const Job& j, const Converter& ref, const SwatheSource& s, int ch, int b, int sw,
    const std::function<const std::uint8_t*(int, std::int64_t)>& line,
    const std::function<Row(std::int64_t)>& noise, int* rows = nullptr) {
  const int row_size = ref.RowSize();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(j.nozzles_per_head) * row_size, 0);
  const int sh = s.swathe_height, i = s.interlace, passes = std::max(1, j.passes);
  const bool last = b == j.banks - 1;
  const int fb = last ? sh - (j.banks - 1) * j.nozzles_used : j.nozzles_used;
  std::int64_t controller_line = j.direction == 2 ? j.nozzles_used * i * (b + 1) - j.smart_offset
                                 : last           ? sh * i
                                                  : j.nozzles_used * i * (b + 1);
  for (int k = 0; k < sw; ++k) controller_line += s.steps[static_cast<std::size_t>(k % passes)];
  const std::int64_t first = controller_line - static_cast<std::int64_t>(fb) * i;
  int f = fb - j.empty_rows;
  int dest = 0, shift = 0;
  if (j.direction == 2) {
    if (sw % 2 == 1 && last) f -= j.smart_offset;
    if (sw % 2 == 0 && b == 0) {
      f -= j.smart_offset;
      dest = shift = j.smart_offset;
    }
  }
  const bool q2 = j.code.size() >= 3 && j.code.substr(j.code.size() - 2) == "Q2";
  const int source = q2 ? j.source_channel[ch] : ch;
  for (int r = 0; r < f; ++r) {
    const std::int64_t l = first + static_cast<std::int64_t>(r) * i + shift;
    Row in = noise ? noise(l) : Row{};
    const std::int64_t n = l - s.preload;
    in.line = n >= 0 && n < s.height ? line(source, n) : nullptr;
    if (in.line == nullptr) continue;  // a blank line prints nothing in any mode
    const int k = dest + r;
    std::uint8_t* o_row =
        out.data() + (j.reversed ? static_cast<std::size_t>(j.nozzles_per_head - 1 - k) * row_size +
                                       static_cast<std::size_t>(ref.Stagger())
                                 : static_cast<std::size_t>(k) * row_size);
    const int bits = ref.HeadBits(), per_byte = 8 / bits;
    for (int o = 0; o < ref.RowBytes() * per_byte; ++o)
      o_row[o / per_byte] |=
          static_cast<std::uint8_t>(ref.Pixel(in, o, sw, ch) << (8 - bits - bits * (o % per_byte)));
  }
  if (rows != nullptr) *rows = f;
  return out;
}

}  // namespace reference

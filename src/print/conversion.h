#pragma once
// Print-data conversion: the RIP's grey levels (2 or 4 bits per pixel) become
// the heads' 2-bit drop codes, split over passes, positions and head rows by
// fixed drop patterns and thinned at random between passes. Everything is
// decided by the print-mode code: Build makes the lookup tables once per job.
// Every word table entry is the OR of what the word's low byte and its high
// byte give (each output field depends on one nibble, and level 0 never
// drops), so ConvertRow looks the two bytes up in 256-entry halves that stay
// in the L1 cache instead of one 64K-entry table that a random raster misses.
//
// Threads: Build on the job-start thread before the print processor exists;
// ConvertRow from the compute workers at once, reading the tables only.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace print {

inline constexpr int kConversionTables = 16;
inline constexpr std::size_t kConversionTableBytes = 458752;  // 65,536 entries of up to 7 bytes

struct ConversionJob {
  std::uint32_t code = 0;
  int passes = 1;
  int interlace = 1;
  int drops_per_dot = 3;
  int model_id = 0;
  int job_flags = 0;
};

struct ConversionSetup {
  int noise_mode = 0;   // 0, or the phases 2, 3 or 4
  bool halves = false;  // the data width and data x resolution are halved
  bool even_odd_split = false;
  int head_bits_override = 0;  // the T codes choose 2 or 4 head bits; 0 keeps 2
  std::int16_t flags[8] = {};  // conversion flags 1 to 7 set by the family
};

class Conversion {
 public:
  enum class Kernel : std::uint8_t {
    Copy,
    NoiseOnly,
    Q2Noise,
    Q2Word,
    Split,
    Split4,
    TwoPattern,
    PairQ2,
    Pair4Q2,
    Pair,
    Pair4,
    PhaseWord,
    TwoPhase,
    ThreePosition,
    ThreePositionPair,
  };

  Conversion();
  // Clears the tables and builds those of the job's code.
  ConversionSetup Build(const ConversionJob& job);

  // One destination row: src is the source line (4 pixels per 16-bit word or
  // per byte), noise its noise row (may be null without noise), out the row's
  // bytes (never written past out_bytes). The bytes written from out[0].
  std::size_t ConvertRow(const std::uint8_t* src, std::size_t src_bytes, const std::uint8_t* noise,
                         std::size_t noise_bytes, std::uint8_t* out, std::size_t out_bytes,
                         int swathe, int table_number, int usable_width, int data_width,
                         int head_bits) const;

  Kernel kernel() const { return kernel_; }
  // A source line of zeroes gives a row of zeroes whatever the phase, table
  // and noise (every table maps a zero word to no drops).
  bool ZeroStaysZero() const { return zero_stays_zero_; }
  int noise_mode() const { return noise_mode_; }
  const std::uint8_t* Table(int n) const { return tables_.data() + n * kConversionTableBytes; }
  // Noise pattern q (0 to 3) of a noise byte.
  const std::uint8_t* NoisePattern(int q) const { return patterns_[q & 3]; }
  // Drop pattern set of a family letter: rows x levels, null when the letter
  // has none.
  static const std::uint8_t* PatternSet(char letter, int* rows, int* levels);

 private:
  // The two byte halves of table n's entry byte e (entries of up to 6 bytes).
  struct SplitTable {
    std::uint8_t lo[6][256];
    std::uint8_t hi[6][256];
    // Entry byte e as the OR of what each of the word's four nibbles gives (the low byte's low
    // and high nibble, then the high byte's), where the table is built so: then 32 row bytes at
    // a time are looked up with byte shuffles.
    alignas(16) std::uint8_t nibble[6][4][16];
    bool by_nibbles[6];
  };
  // out[k] = lo[0][src[2k]] | hi[0][src[2k + 1]] for k < n.
  static void LookUpWords(const SplitTable& t, const std::uint8_t* src, std::uint8_t* out,
                          std::size_t n);
  // out[k] = lo[e][s[0]] | hi[e][s[1]] | lo[e + 1][s[2]] | hi[e + 1][s[3]] with s = src + 4k and
  // e = 2 (k % kSets), for k < n.
  template <int kSets>
  static void LookUpPairs(const SplitTable& t, const std::uint8_t* src, std::uint8_t* out,
                          std::size_t n);

  std::uint8_t* T(int n) { return tables_.data() + n * kConversionTableBytes; }
  // ConvertRow's work into out; the bytes written from out[0].
  std::size_t ConvertInto(const std::uint8_t* src, std::size_t src_bytes, const std::uint8_t* noise,
                          std::size_t noise_bytes, std::uint8_t* out, std::size_t out_bytes,
                          int swathe, int table_number, int usable_width, int data_width,
                          int head_bits) const;
  void BuildSplitTables(int entry_bytes);
  const SplitTable& Split(int n) const;

  std::vector<std::uint8_t> tables_;
  std::vector<SplitTable> split_;
  Kernel kernel_ = Kernel::Copy;
  int passes_ = 1;
  int interlace_ = 1;
  int model_id_ = 0;
  int noise_mode_ = 0;
  int q2_noise_phases_ = 0;
  bool zero_stays_zero_ = true;
  std::uint8_t patterns_[4][256] = {};
};

// Builds the 65,536-word table of three-phase noise from the shared random
// generator.
void BuildThreePhaseNoise(std::int16_t (&table)[65536]);

}  // namespace print

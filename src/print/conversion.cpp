/*
 * Turns source rows into rows of packed 2-bit drop codes, or copies them through, according to a
 * job's mode code. Build runs first: it picks one kernel, fills the 16-bit look-up tables for it,
 * splits them into byte and nibble tables and settles the number of noise phases. ConvertRow then
 * takes one row at a time through ConvertInto, which picks a table from the swathe number, looks
 * the pixels up and, in some kernels, lets a noise row decide which pixels print. The table layout
 * in Build and the index arithmetic in ConvertInto depend on each other and must change together.
 */
#include "print/conversion.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "frameworklib/utils.h"
#include "print/print_modes.h"

namespace print {

namespace {

struct PatternSetData {
  char letter;
  int rows;
  int levels;
  // Indexed by row, then by 4-bit pixel value. The width of 16 is repeated as the stride in Rows,
  // and columns past levels stay zero because the initializers leave them out.
  std::uint8_t codes[4][16];
};

// The first code of each row is 0, so a blank pixel adds no bits; BuildSplitTables relies on this
// when it ORs two half-blank entries together. Set V counts four rows although its last two are
// zero, so pixels that land on those rows print nothing in that phase.
constexpr PatternSetData kSets[] = {
    {'C', 2, 8, {{0, 1, 0, 2, 2, 3, 2, 3}, {0, 0, 2, 1, 2, 1, 3, 3}}},
    {'D', 2, 9, {{0, 1, 1, 2, 1, 1, 2, 3, 3}, {0, 0, 1, 0, 2, 3, 2, 2, 3}}},
    {'E',
     3,
     10,
     {{0, 0, 1, 1, 1, 2, 2, 2, 3, 3},
      {0, 1, 0, 1, 2, 1, 2, 3, 2, 3},
      {0, 0, 1, 1, 1, 2, 2, 2, 3, 3}}},
    {'F',
     4,
     13,
     {{0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 2, 3},
      {0, 1, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3},
      {0, 0, 1, 0, 1, 1, 2, 2, 2, 3, 2, 3, 3},
      {0, 0, 0, 1, 1, 2, 1, 1, 2, 2, 3, 3, 3}}},
    {'G',
     3,
     11,
     {{0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3},
      {0, 1, 0, 1, 2, 2, 1, 2, 3, 2, 3},
      {0, 0, 1, 1, 0, 1, 2, 2, 2, 3, 3}}},
    {'H',
     4,
     16,
     {{0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 3, 3},
      {0, 1, 0, 1, 1, 1, 2, 1, 2, 2, 2, 2, 2, 3, 3, 3},
      {0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3},
      {0, 0, 0, 1, 1, 2, 1, 2, 1, 2, 2, 2, 3, 2, 2, 3}}},
    {'V', 4, 6, {{0, 1, 0, 1, 2, 3}, {0, 0, 2, 2, 2, 3}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}},
    {'W',
     3,
     9,
     {{0, 0, 1, 1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 2, 1, 2, 2, 3}, {0, 0, 1, 1, 1, 2, 2, 3, 3}}},
    {'X',
     4,
     11,
     {{0, 1, 0, 1, 1, 2, 2, 2, 2, 3, 3},
      {0, 0, 2, 1, 1, 1, 1, 2, 2, 2, 3},
      {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3},
      {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3}}},
};

bool In(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* c : list)
    if (s == c) return true;
  return false;
}

// Build divides the pass count for these models and ConvertInto divides the phase, so both must
// use the same list.
bool HalfPhaseModel(int model) { return model == 4 || model == 7 || model == 10 || model == 14; }

// Drop codes of one pattern set, limited to the job's grey levels.
class Rows {
 public:
  // Zero drops is a level too, hence the + 1: set C with 5 drops per dot looks up values 0 to 5
  // and gives 0 for 6 and 7. A positive row_modulo shortens the row cycle, which keeps the
  // two-table modes on rows 0 and 1 of set V.
  Rows(char letter, int drops_per_dot, int row_modulo) {
    int levels = 0;
    set_ = Conversion::PatternSet(letter, &rows_, &levels);
    levels_ = std::min(levels, drops_per_dot + 1);
    if (row_modulo > 0) rows_ = std::min(rows_, row_modulo);
  }
  // Callers pass table number plus pixel position, so r can run past the set and is wrapped here;
  // it must not be negative.
  unsigned operator()(int r, unsigned p) const {
    if (set_ == nullptr || static_cast<int>(p) >= levels_) return 0;
    return set_[(r % rows_) * 16 + static_cast<int>(p)];
  }

 private:
  const std::uint8_t* set_ = nullptr;
  int rows_ = 1;
  int levels_ = 0;
};

// x is a source word with its first byte in the low half, so P0 to P3 are its pixels in memory
// order: bytes 0x12 0x34 make x = 0x3412 and give 1, 2, 3, 4.
inline unsigned P0(unsigned x) { return (x >> 4) & 15; }
inline unsigned P1(unsigned x) { return x & 15; }
inline unsigned P2(unsigned x) { return (x >> 12) & 15; }
inline unsigned P3(unsigned x) { return (x >> 8) & 15; }

// Rounds up so that a partly filled last byte is still produced: Ceil(9, 4) is 3.
std::size_t Ceil(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

// The returned pointer is to static data with 16 codes per row. An unknown letter gives null with
// zero levels, and one row so that a modulo by the row count stays defined.
const std::uint8_t* Conversion::PatternSet(char letter, int* rows, int* levels) {
  for (const PatternSetData& s : kSets)
    if (s.letter == letter) {
      *rows = s.rows;
      *levels = s.levels;
      return &s.codes[0][0];
    }
  *rows = 1;
  *levels = 0;
  return nullptr;
}

// Both stores get their size here and Build refills them in place. The widest layout, 6 bytes for
// each of 65536 words, needs kConversionTableBytes to be at least 393216.
Conversion::Conversion()
    : tables_(kConversionTables * kConversionTableBytes, 0), split_(kConversionTables) {}

// Breaks each 65536-entry table into one table for the word's low byte and one for its high byte.
// This works because each pixel sets only its own bits and a blank pixel sets none: entry 0x3412
// equals entry 0x0012 ORed with entry 0x3400. A new table layout must keep that property, or the
// split look-ups return wrong codes.
void Conversion::BuildSplitTables(int entry_bytes) {
  // The nibble loop below reads all six entry slots, so slots that an earlier job with wider
  // entries had filled must be cleared.
  std::memset(split_.data(), 0, split_.size() * sizeof(SplitTable));
  zero_stays_zero_ = true;
  for (int n = 0; n < kConversionTables; ++n) {
    const std::uint8_t* t = T(n);
    // Stays true only if a blank source word gives zero in each entry byte of all tables.
    for (int e = 0; e < entry_bytes; ++e) zero_stays_zero_ = zero_stays_zero_ && t[e] == 0;
    SplitTable& s = split_[static_cast<std::size_t>(n)];
    for (int e = 0; e < entry_bytes; ++e)
      for (unsigned b = 0; b < 256; ++b) {
        s.lo[e][b] = t[static_cast<std::size_t>(entry_bytes) * b + e];
        s.hi[e][b] = t[static_cast<std::size_t>(entry_bytes) * (b << 8) + e];
      }
    for (int e = 0; e < 6; ++e) {
      auto& nib = s.nibble[e];
      // Four 16-entry tables per entry byte: low and high nibble of the first source byte, then of
      // the second. Their size is what one byte shuffle can index.
      for (unsigned x = 0; x < 16; ++x) {
        nib[0][x] = s.lo[e][x];
        nib[1][x] = s.lo[e][x << 4];
        nib[2][x] = s.hi[e][x];
        nib[3][x] = s.hi[e][x << 4];
      }
      // Compares all 256 values of both bytes, because the vector paths use nothing but the nibble
      // tables. Slots beyond entry_bytes are marked false.
      bool split = e < entry_bytes;
      for (unsigned b = 0; b < 256 && split; ++b)
        split = s.lo[e][b] == (nib[0][b & 15] | nib[1][b >> 4]) &&
                s.hi[e][b] == (nib[2][b & 15] | nib[3][b >> 4]);
      s.by_nibbles[e] = split;
    }
  }
}

namespace {

#if defined(__x86_64__)
// Lets these functions use AVX2 while the rest is built for the baseline CPU. They may therefore
// be called only after HasAvx2 has returned true.
#define PLX_AVX2 __attribute__((target("avx2")))

bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// A 16-entry nibble table in both 128-bit lanes, as the byte shuffles read it.
PLX_AVX2 inline __m256i NibbleTable(const std::uint8_t (&table)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

// Each byte of v looked up by its low nibble in lo and its high nibble in hi, ORed.
PLX_AVX2 inline __m256i NibbleLook(__m256i v, __m256i lo, __m256i hi) {
  // The shift works on 16-bit units and drags in bits from the neighbouring byte, which this mask
  // removes. It also keeps bit 7 of each index clear; a set bit would make the shuffle return 0.
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  return _mm256_or_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(v, low4)),
                         _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4)));
}

// 32 source bytes to 16 words, each word's row byte in its low byte: the even (low) and odd
// (high) bytes' look-ups ORed together.
PLX_AVX2 inline __m256i NibbleWords(const std::uint8_t* p, const __m256i (&t)[4]) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // Both look-ups run over all 32 bytes, so half of each result is meaningless. The final AND
  // clears the odd bytes of the first, and the shift by 8 drops the even bytes of the second.
  const __m256i even = NibbleLook(v, t[0], t[1]);
  const __m256i odd = NibbleLook(v, t[2], t[3]);
  return _mm256_and_si256(_mm256_or_si256(even, _mm256_srli_epi16(odd, 8)),
                          _mm256_set1_epi16(0x00FF));
}

// 64 source bytes to 32 row bytes per step; the row bytes done.
PLX_AVX2 std::size_t LookUpWordsAvx2(const std::uint8_t (&nibble)[4][16], const std::uint8_t* src,
                                     std::uint8_t* out, std::size_t n) {
  __m256i t[4];
  for (int j = 0; j < 4; ++j) t[j] = NibbleTable(nibble[j]);
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    // The words are at most 255, so the saturating pack changes no value. It works per 128-bit
    // lane and leaves the 8-byte quarters in the order 0, 2, 1, 3, which the 0xD8 permute undoes.
    const __m256i packed =
        _mm256_packus_epi16(NibbleWords(src + 2 * k, t), NibbleWords(src + 2 * k + 32, t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return k;
}

// 64 source bytes to 32 row bytes per step, row byte k from entry byte k % 3 (step phase: the
// first row byte's); the row bytes done. Each step looks every byte up in the three entries'
// tables and keeps, per row byte, the entry its place asks for.
PLX_AVX2 std::size_t LookUpTriplesAvx2(const std::uint8_t (&nibble)[6][4][16],
                                       const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  __m256i t[3][4];
  for (int e = 0; e < 3; ++e)
    for (int j = 0; j < 4; ++j) t[e][j] = NibbleTable(nibble[e][j]);
  // mask[p][e]: the row bytes of entry e in a step whose first row byte is p modulo 3.
  __m256i mask[3][3];
  for (int p = 0; p < 3; ++p)
    for (int e = 0; e < 3; ++e) {
      alignas(32) std::uint8_t m[32];
      for (int i = 0; i < 32; ++i) m[i] = (p + i) % 3 == e ? 0xFF : 0;
      mask[p][e] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
    }
  std::size_t k = 0;
  int phase = 0;
  // 32 is not a multiple of 3, so the first entry shifts by 2 per step and phase runs 0, 2, 1, 0.
  // The count returned can stop in mid-group for the same reason, and the caller has to resume
  // there.
  for (; k + 32 <= n; k += 32, phase = (phase + 32) % 3) {
    __m256i v = _mm256_setzero_si256();
    for (int e = 0; e < 3; ++e) {
      const __m256i packed =
          _mm256_packus_epi16(NibbleWords(src + 2 * k, t[e]), NibbleWords(src + 2 * k + 32, t[e]));
      v = _mm256_or_si256(v,
                          _mm256_and_si256(_mm256_permute4x64_epi64(packed, 0xD8), mask[phase][e]));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), v);
  }
  return k;
}

// 128 source bytes (4 per row byte) to 32 row bytes per step; the row bytes done. Row byte k
// takes table set k % kSets (set q: entry bytes 2q and 2q + 1). The bytes are first gathered by
// their place in the group of 4, so each register meets one table per set.
template <int kSets>
PLX_AVX2 std::size_t LookUpPairsAvx2(const std::uint8_t (&nibble)[6][4][16],
                                     const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  // Slots 0 to 3 serve source bytes 0 and 1 of a group, slots 4 to 7 bytes 2 and 3, with the low
  // nibble before the high one. The template parameter kSets hides the pattern array of that name.
  __m256i t[kSets][8];
  for (int q = 0; q < kSets; ++q)
    for (int e = 0; e < 2; ++e)
      for (int j = 0; j < 4; ++j) t[q][4 * e + j] = NibbleTable(nibble[2 * q + e][j]);
  // mask[p][q]: the row bytes of set q in a step whose first row byte is p modulo kSets.
  __m256i mask[kSets][kSets];
  for (int p = 0; p < kSets; ++p)
    for (int q = 0; q < kSets; ++q) {
      alignas(32) std::uint8_t m[32];
      for (int i = 0; i < 32; ++i) m[i] = (p + i) % kSets == q ? 0xFF : 0;
      mask[p][q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
    }
  // Within each 128-bit lane: the 4 groups' byte 0, then their byte 1, 2, 3.
  const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                          4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // The transposed lanes hold row bytes 0-3, 8-11, 16-19, 24-27 and 4-7, 12-15, ...: in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t k = 0;
  int phase = 0;
  for (; k + 32 <= n; k += 32, phase = (phase + 32) % kSets) {
    const std::uint8_t* s = src + 4 * k;
    __m256i r[4];
    for (int j = 0; j < 4; ++j)
      r[j] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * j)),
                                 gather);
    // A 4 x 4 transpose of 32-bit cells: b[p] holds byte p of every group.
    const __m256i a0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i a1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i a2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i a3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i b0 = _mm256_unpacklo_epi64(a0, a2);
    const __m256i b1 = _mm256_unpackhi_epi64(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi64(a1, a3);
    const __m256i b3 = _mm256_unpackhi_epi64(a1, a3);
    __m256i v = _mm256_setzero_si256();
    for (int q = 0; q < kSets; ++q) {
      const __m256i(&u)[8] = t[q];
      const __m256i w = _mm256_permutevar8x32_epi32(
          _mm256_or_si256(_mm256_or_si256(NibbleLook(b0, u[0], u[1]), NibbleLook(b1, u[2], u[3])),
                          _mm256_or_si256(NibbleLook(b2, u[4], u[5]), NibbleLook(b3, u[6], u[7]))),
          order);
      // With a single set each row byte belongs to it, so no mask is needed.
      v = kSets == 1 ? w : _mm256_or_si256(v, _mm256_and_si256(w, mask[phase][q]));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), v);
  }
  return k;
}

#undef PLX_AVX2
#endif

}  // namespace

// Reads 2 * n source bytes for n row bytes, so the caller must bound n by both buffers. The vector
// loop handles whole blocks of 32 and the scalar loop takes over at the k it returns, or does the
// whole row.
void Conversion::LookUpWords(const SplitTable& t, const std::uint8_t* src, std::uint8_t* out,
                             std::size_t n) {
  std::size_t k = 0;
#if defined(__x86_64__)
  if (t.by_nibbles[0] && HasAvx2()) k = LookUpWordsAvx2(t.nibble[0], src, out, n);
#endif
  const std::uint8_t* lo = t.lo[0];
  const std::uint8_t* hi = t.hi[0];
  for (; k < n; ++k) out[k] = lo[src[2 * k]] | hi[src[2 * k + 1]];
}

// ORs two source words into each row byte, so src must hold 4 * n bytes. With three sets, entry
// bytes 0-1, 2-3 and 4-5 take turns from one row byte to the next.
template <int kSets>
void Conversion::LookUpPairs(const SplitTable& t, const std::uint8_t* src, std::uint8_t* out,
                             std::size_t n) {
  std::size_t k = 0;
#if defined(__x86_64__)
  if (HasAvx2() && std::all_of(t.by_nibbles, t.by_nibbles + 2 * kSets, [](bool b) { return b; }))
    k = LookUpPairsAvx2<kSets>(t.nibble, src, out, n);
#endif
  // Picks up the set cycle where the vector loop stopped: after 32 bytes with three sets, 32 % 3 =
  // 2, so e starts at 4 and then wraps to 0.
  for (std::size_t e = 2 * (k % kSets); k < n; ++k, e = e + 2 < 2 * kSets ? e + 2 : 0) {
    const std::uint8_t* s = src + 4 * k;
    out[k] = static_cast<std::uint8_t>(t.lo[e][s[0]] | t.hi[e][s[1]] | t.lo[e + 1][s[2]] |
                                       t.hi[e + 1][s[3]]);
  }
}

// A number out of range yields the nearest table rather than a read outside split_.
const Conversion::SplitTable& Conversion::Split(int n) const {
  return split_[static_cast<std::size_t>(std::clamp(n, 0, kConversionTables - 1))];
}

// Starts from cleared tables, so nothing of the previous job remains and tables a kernel does not
// fill read as zero. A mode code that no branch lists ends up as a plain copy.
ConversionSetup Conversion::Build(const ConversionJob& job) {
  std::fill(tables_.begin(), tables_.end(), std::uint8_t{0});
  std::memset(patterns_, 0, sizeof patterns_);
  ConversionSetup setup;
  passes_ = std::max(1, job.passes);
  interlace_ = std::max(1, job.interlace);
  model_id_ = job.model_id;
  // Number of distinct phase / interlace values, kept at 1 or more even when interlace exceeds
  // passes.
  const int n = std::max(1, passes_ / interlace_);
  const std::string code = ModeCodeText(job.code);
  char letter = 0;
  // The last match wins, which matters for codes such as QH2C: H matches first, but C names the
  // pattern set.
  for (char c : code)
    if (std::strchr("CDEFGHVWX", c) != nullptr) letter = c;
  // The indexes passed are the phase / interlace values whose table yields the second half of the
  // data: the low two bits for Split and Split4, the odd pixels for the pair kernels.
  auto flags = [&](std::initializer_list<int> list) {
    for (int f : list) setup.flags[f] = 1;
  };
  // Collects the number of noise phases; a branch that leaves it at 0 gets no thinning.
  int k = 0;

  if (In(code, {"1T", "2T", "3T", "4T"})) {
    kernel_ = Kernel::Copy;
    setup.head_bits_override = (job.job_flags & 0x800) ? 2 : 4;
  } else if (In(code, {"@", "A", "B", "U"})) {
    kernel_ = Kernel::Copy;
  } else if (In(code, {"2@", "3@", "4@", "3A", "3B", "3U", "QH2A", "QH4A", "QH2B", "QH4B", "QH2U",
                       "QH4U"})) {
    kernel_ = Kernel::NoiseOnly;
    k = n;
  } else if (In(code, {"s@Q2", "sAQ2", "sBQ2", "AQ2", "BQ2", "UQ2", "2AQ2", "3AQ2", "4AQ2", "2BQ2",
                       "3BQ2", "4BQ2", "2UQ2", "3UQ2", "4UQ2"}) ||
             In(code, {"2A", "2B", "2U", "4A", "4B", "4U"})) {
    const bool q2 = code.size() >= 3 && code.compare(code.size() - 2, 2, "Q2") == 0;
    if (q2) {
      kernel_ =
          std::isdigit(static_cast<unsigned char>(code[0])) ? Kernel::Q2Noise : Kernel::Q2Word;
      if (passes_ > 1) {
        // ConvertInto divides the phase the same way. Eight passes on model 8 give k = 2, and
        // phases 0 to 7 become 0 and 1.
        k = passes_;
        if (model_id_ == 8)
          k /= 4;
        else if (HalfPhaseModel(model_id_))
          k /= 2;
      }
      setup.even_odd_split = true;
    } else if (code[0] == '2') {
      kernel_ = Kernel::Split;
      flags({1});
    } else {
      kernel_ = Kernel::Split4;
      k = 2;
      flags({2, 3});
    }
    setup.halves = true;
    // Table 0 gathers the upper two bits of each of the four pixels, table 1 the lower two. Source
    // bytes 0x1B 0xE4 hold pixels 1, 11, 14, 4 and give 0x2D from table 0 and 0x78 from table 1.
    for (unsigned x = 0; x < 65536; ++x) {
      T(0)
      [x] = static_cast<std::uint8_t>((((x >> 6) & 3) << 6) | (((x >> 2) & 3) << 4) |
                                      (((x >> 14) & 3) << 2) | ((x >> 10) & 3));
      T(1)
      [x] = static_cast<std::uint8_t>((((x >> 4) & 3) << 6) | ((x & 3) << 4) |
                                      (((x >> 12) & 3) << 2) | ((x >> 8) & 3));
    }
  } else if (In(code, {"CQ2", "DQ2", "VQ2"})) {
    kernel_ = Kernel::TwoPattern;
    const Rows R(letter, job.drops_per_dot, 0);
    // Table 1 swaps the two rows of table 0, so the pair of tables covers both row codes of each
    // pixel: value 3 in set C gives 2 from one and 1 from the other.
    for (unsigned x = 0; x < 65536; ++x) {
      T(0)
      [x] = static_cast<std::uint8_t>(R(0, P0(x)) << 6 | R(1, P1(x)) << 4 | R(0, P2(x)) << 2 |
                                      R(1, P3(x)));
      T(1)
      [x] = static_cast<std::uint8_t>(R(1, P0(x)) << 6 | R(0, P1(x)) << 4 | R(1, P2(x)) << 2 |
                                      R(0, P3(x)));
    }
  } else if (In(code, {"2CQ2", "2DQ2", "2VQ2", "2C", "2D", "2V", "4CQ2", "4DQ2", "4VQ2", "4C", "4D",
                       "4V"})) {
    // Of the codes listed here, those with the Q2 ending have four characters and the others two.
    const bool q2 = code.size() == 4;
    if (code[0] == '2') {
      kernel_ = q2 ? Kernel::PairQ2 : Kernel::Pair;
      if (q2)
        flags({1});
      else
        flags({2, 3});
    } else {
      kernel_ = q2 ? Kernel::Pair4Q2 : Kernel::Pair4;
      k = 2;
      if (q2)
        flags({2, 3});
      else
        flags({4, 5, 6, 7});
    }
    setup.halves = true;
    const Rows R(letter, job.drops_per_dot, 0);
    for (unsigned x = 0; x < 65536; ++x) {
      // Tables 0 and 1 take the even pixels with the rows swapped between them, tables 2 and 3 the
      // odd pixels likewise. ConvertInto selects them as base, or as c + 2 * base for the Q2
      // kernels.
      const unsigned pairs[4][2] = {{R(0, P0(x)), R(1, P2(x))},
                                    {R(1, P0(x)), R(0, P2(x))},
                                    {R(0, P1(x)), R(1, P3(x))},
                                    {R(1, P1(x)), R(0, P3(x))}};
      for (int t = 0; t < 4; ++t) {
        // Half a row byte, stored once for each place a word can have in its pair. Codes 2 and 1
        // make v = 9, stored as 0x90 for the first word and 0x09 for the second, and LookUpPairs
        // ORs the two words' halves.
        const unsigned v = pairs[t][0] << 2 | pairs[t][1];
        T(t)[2 * x] = static_cast<std::uint8_t>(v << 4);
        T(t)[2 * x + 1] = static_cast<std::uint8_t>(v);
      }
    }
  } else if (In(code, {"C", "D", "F", "H", "V", "X"})) {
    kernel_ = Kernel::PhaseWord;
    const Rows R(letter, job.drops_per_dot, 0);
    // Each phase starts one pattern row further on, and Rows wraps the row: with four rows, table
    // 3 uses rows 3, 0, 1, 2 across a word.
    for (int t = 0; t < std::min(n, kConversionTables); ++t)
      for (unsigned x = 0; x < 65536; ++x) T(t)
    [x] = static_cast<std::uint8_t>(R(t, P0(x)) << 6 | R(t + 1, P1(x)) << 4 | R(t + 2, P2(x)) << 2 |
                                    R(t + 3, P3(x)));
  } else if (In(code, {"3C", "3D", "3V", "QH2C", "QH4C", "QH2D", "QH4D", "QH2V", "QH4V"})) {
    kernel_ = Kernel::TwoPhase;
    // The lowest bit of phase / interlace selects one of the two tables and the rest is the noise
    // phase, so there are half as many noise phases as n.
    k = In(code, {"QH2C", "QH2D", "QH2V"}) ? 2 : n / 2;
    const Rows R(letter, job.drops_per_dot, 2);
    for (int t = 0; t < 2; ++t)
      for (unsigned x = 0; x < 65536; ++x) T(t)
    [x] = static_cast<std::uint8_t>(R(t, P0(x)) << 6 | R(t + 1, P1(x)) << 4 | R(t, P2(x)) << 2 |
                                    R(t + 1, P3(x)));
  } else if (In(code, {"E", "G", "W"})) {
    kernel_ = Kernel::ThreePosition;
    const Rows R(letter, job.drops_per_dot, 0);
    for (int t = 0; t < std::min(n, kConversionTables); ++t)
      for (int e = 0; e < 3; ++e) {
        // The row moves on by one per pixel with period 3. A word holds four pixels, so the next
        // word starts one row later, and three entry bytes are needed before the pattern repeats.
        const int r = t + e;
        for (unsigned x = 0; x < 65536; ++x) T(t)
        [3 * x + e] = static_cast<std::uint8_t>(R(r, P0(x)) << 6 | R(r + 1, P1(x)) << 4 |
                                                R(r + 2, P2(x)) << 2 | R(r, P3(x)));
      }
  } else if (In(code, {"2E", "2G", "2W"})) {
    kernel_ = Kernel::ThreePositionPair;
    flags({3, 4, 5});
    setup.halves = true;
    const Rows R(letter, job.drops_per_dot, 0);
    // Tables t carry the even pixels and tables t + 3 the odd ones. Each entry has three byte
    // pairs, one per position in the cycle; the first of a pair fills the upper half of a row
    // byte, the second the lower half.
    for (int e = 0; e < 3; ++e)
      for (int t = 0; t < n / 2 && t + 3 < kConversionTables; ++t) {
        const int r = t + e;
        for (unsigned x = 0; x < 65536; ++x) {
          T(t)
          [6 * x + 2 * e] = static_cast<std::uint8_t>(R(r, P0(x)) << 6 | R(r + 1, P2(x)) << 4);
          T(t)
          [6 * x + 2 * e + 1] = static_cast<std::uint8_t>(R(r + 2, P0(x)) << 2 | R(r, P2(x)));
          T(t + 3)
          [6 * x + 2 * e] = static_cast<std::uint8_t>(R(r, P1(x)) << 6 | R(r + 1, P3(x)) << 4);
          T(t + 3)
          [6 * x + 2 * e + 1] = static_cast<std::uint8_t>(R(r + 2, P1(x)) << 2 | R(r, P3(x)));
        }
      }
  } else {
    kernel_ = Kernel::Copy;
  }

  // The width given here must equal the entry stride used when the tables were filled, since
  // BuildSplitTables finds an entry at width times word.
  switch (kernel_) {
    case Kernel::Copy:
    case Kernel::NoiseOnly:
      BuildSplitTables(0);
      break;
    case Kernel::PairQ2:
    case Kernel::Pair4Q2:
    case Kernel::Pair:
    case Kernel::Pair4:
      BuildSplitTables(2);
      break;
    case Kernel::ThreePosition:
      BuildSplitTables(3);
      break;
    case Kernel::ThreePositionPair:
      BuildSplitTables(6);
      break;
    default:
      BuildSplitTables(1);
      break;
  }

  // One phase (or none) thins nothing: every pixel prints in its only phase.
  noise_mode_ = k >= 2 ? std::min(k, 4) : 0;
  // The cap at 4 matches the noise fields, whose two bits can tell only four phases apart.
  setup.noise_mode = noise_mode_;
  if (noise_mode_ != 0) {
    // With two phases only the low bit of a noise field counts, so values 0 and 2 fall in phase 0,
    // 1 and 3 in phase 1. With three or four phases the whole field is compared.
    const unsigned m = noise_mode_ == 2 ? 1 : 3;
    for (unsigned q = 0; q < 4; ++q)
      for (unsigned v = 0; v < 256; ++v) {
        unsigned out = 0;
        // Noise byte 0x1B has the fields 0, 1, 2, 3 from the top. For q = 1 it gives 0x30 when
        // whole fields are compared and 0x33 when only the low bit is.
        for (unsigned f = 0; f < 4; ++f)
          if (((v >> (2 * f)) & m) == q) out |= 3u << (2 * f);
        patterns_[q][v] = static_cast<std::uint8_t>(out);
      }
  }
  return setup;
}

namespace {

// Which pixels a noise row lets print in one phase, worked out on 8 noise bytes at once (what the
// pattern tables hold): a pixel's 2-bit field passes where its noise field, masked to the phase
// count, equals the phase. Without noise every pixel passes; without a noise row none does, nor
// does any pixel past the row.
class NoiseGate {
 public:
  NoiseGate(int noise_mode, int q, const std::uint8_t* noise, std::size_t noise_bytes) {
    if (noise_mode == 0) {
      all_ = true;
      cover_ = SIZE_MAX;
      return;
    }
    const unsigned m = noise_mode == 2 ? 1 : 3;
    const unsigned phase = static_cast<unsigned>(q) & 3;
    // With two phases, phase 2 or 3 can match no field. Returning here leaves cover_ at 0, which
    // makes Apply clear the whole row.
    if (noise == nullptr || (phase & ~m) != 0) return;  // nothing passes
    noise_ = noise;
    cover_ = noise_bytes;
    // The multiplication copies a value of 0 to 3 into all 32 fields without a carry; phase 2
    // becomes 0xAA in each byte.
    phase_ = phase * kFields;
    field_ = m * kFields;
  }

  std::size_t cover() const { return cover_; }

  // Without a noise mode noise_ is null and must not be read. Otherwise k + 8 may not exceed
  // cover().
  std::uint64_t Mask8(std::size_t k) const {
    if (all_) return ~std::uint64_t{0};
    std::uint64_t n;
    std::memcpy(&n, noise_ + k, 8);
    return Mask(n);
  }
  std::uint8_t Mask1(std::size_t k) const {
    return all_ ? 0xFF : static_cast<std::uint8_t>(Mask(noise_[k]));
  }

  // ANDs bytes [0, n) of a row with the gate of noise bytes [0, n).
  void Apply(std::uint8_t* row, std::size_t n) const {
    if (all_) return;
    const std::size_t covered = std::min(n, cover_);
    std::size_t k = 0;
    for (; k + 8 <= covered; k += 8) {
      std::uint64_t v;
      std::memcpy(&v, row + k, 8);
      v &= Mask8(k);
      std::memcpy(row + k, &v, 8);
    }
    for (; k < covered; ++k) row[k] &= Mask1(k);
    std::fill(row + covered, row + std::max(n, covered), std::uint8_t{0});
  }

 private:
  static constexpr std::uint64_t kFields = 0x5555555555555555;

  std::uint64_t Mask(std::uint64_t n) const {
    // A field of x is 0 where the noise matches the phase. For noise byte 0x1B, phase 1 and full
    // fields, x is 0x4E, z is 0x10 and the mask is 0x30. The bit that the shift brings in from the
    // next field is dropped by kFields.
    const std::uint64_t x = (n ^ phase_) & field_;
    const std::uint64_t z = ~(x | (x >> 1)) & kFields;
    return z | (z << 1);
  }

  bool all_ = false;
  const std::uint8_t* noise_ = nullptr;
  // Number of noise bytes that may be read; SIZE_MAX when everything passes, so that it does not
  // limit the row.
  std::size_t cover_ = 0;
  std::uint64_t phase_ = 0;
  std::uint64_t field_ = 0;
};

}  // namespace

// Returns the number of bytes written to out and leaves the rest alone. Each case limits that
// number by the row width, the source bytes at hand and out_bytes, so a short source shortens the
// row instead of being overread.
std::size_t Conversion::ConvertInto(const std::uint8_t* src, std::size_t src_bytes,
                                    const std::uint8_t* noise, std::size_t noise_bytes,
                                    std::uint8_t* out, std::size_t out_bytes, int swathe,
                                    int table_number, int usable_width, int data_width,
                                    int head_bits) const {
  // Negative widths become 0; converted directly to size_t they would turn into huge lengths.
  const std::size_t usable = static_cast<std::size_t>(std::max(usable_width, 0));
  const std::size_t data = static_cast<std::size_t>(std::max(data_width, 0));
  const std::size_t src_words = src_bytes / 2;
  int phase = swathe % passes_;
  const int i = interlace_;
  const int c = table_number;

  switch (kernel_) {
    case Kernel::Copy: {
      const std::size_t n =
          std::min({data * static_cast<std::size_t>(head_bits) / 8, src_bytes, out_bytes});
      std::memcpy(out, src, n);
      return n;
    }
    case Kernel::NoiseOnly: {
      const std::size_t n = std::min({Ceil(usable, 4), src_bytes, out_bytes});
      std::memcpy(out, src, n);
      NoiseGate(noise_mode_, phase / i, noise, noise_bytes).Apply(out, n);
      return n;
    }
    case Kernel::Q2Noise:
    case Kernel::Q2Word: {
      // Same divisors as in Build, so that the passes sharing a noise phase also share it here.
      if (model_id_ == 8)
        phase /= 4;
      else if (HalfPhaseModel(model_id_))
        phase /= 2;
      const SplitTable& t = Split(c);
      const std::uint8_t* lo = t.lo[0];
      const std::uint8_t* hi = t.hi[0];
      if (kernel_ == Kernel::Q2Word) {
        const std::size_t n = std::min({Ceil(data, 4), src_words, out_bytes});
        LookUpWords(t, src, out, n);
        return n;
      }
      // The test avoids a modulo by zero when noise is off.
      const NoiseGate gate(noise_mode_, noise_mode_ ? phase % noise_mode_ : 0, noise, noise_bytes);
      const std::size_t n = std::min({Ceil(usable, 8), src_words, out_bytes});
      // One row byte comes from two source bytes, each gated by its own noise byte, so the noise
      // covers half as many row bytes as it has bytes.
      const std::size_t covered = std::min(n, gate.cover() / 2);
      // The source is thinned before the lookup, a chunk at a time.
      std::uint8_t thinned[1024];
      // The source is read-only, so it is masked into a 1024-byte buffer, 512 words per round. j
      // counts bytes within the chunk, and 2 * k0 + j is the matching noise byte.
      for (std::size_t k0 = 0; k0 < covered; k0 += sizeof thinned / 2) {
        const std::size_t words = std::min(covered - k0, sizeof thinned / 2);
        const std::uint8_t* s = src + 2 * k0;
        std::size_t j = 0;
        for (; j + 8 <= 2 * words; j += 8) {
          std::uint64_t v;
          std::memcpy(&v, s + j, 8);
          v &= gate.Mask8(2 * k0 + j);
          std::memcpy(thinned + j, &v, 8);
        }
        for (; j < 2 * words; ++j) thinned[j] = s[j] & gate.Mask1(2 * k0 + j);
        LookUpWords(t, thinned, out + k0, words);
      }
      // Row bytes without noise get what a fully masked source word would give, the entry for
      // zero.
      std::fill(out + covered, out + n, static_cast<std::uint8_t>(lo[0] | hi[0]));
      return n;
    }
    case Kernel::Split:
    case Kernel::Split4: {
      const bool four = kernel_ == Kernel::Split4;
      // In the four-phase form two phases share a table and differ in the noise gate: with
      // interlace 1, phase 3 takes table 1 and noise phase 1.
      const SplitTable& t = Split(four ? (phase / 2) / i : phase / i);
      const std::size_t n = std::min({Ceil(data, 4), src_words, out_bytes});
      LookUpWords(t, src, out, n);
      if (four) NoiseGate(noise_mode_, (phase / i) % 2, noise, noise_bytes).Apply(out, n);
      return n;
    }
    case Kernel::TwoPattern:
    case Kernel::PhaseWord:
    case Kernel::TwoPhase: {
      // For TwoPhase, a phase / i of 5 means table 1 here and noise phase 2 below.
      const SplitTable& t = kernel_ == Kernel::TwoPattern  ? Split(c + 2 * (phase / i))
                            : kernel_ == Kernel::PhaseWord ? Split(phase / i)
                                                           : Split((phase / i) % 2);
      const std::size_t n = std::min({Ceil(usable, 4), src_words, out_bytes});
      LookUpWords(t, src, out, n);
      if (kernel_ == Kernel::TwoPhase)
        NoiseGate(noise_mode_, phase / i / 2, noise, noise_bytes).Apply(out, n);
      return n;
    }
    case Kernel::PairQ2:
    case Kernel::Pair4Q2:
    case Kernel::Pair:
    case Kernel::Pair4: {
      const bool four = kernel_ == Kernel::Pair4Q2 || kernel_ == Kernel::Pair4;
      const bool q2 = kernel_ == Kernel::PairQ2 || kernel_ == Kernel::Pair4Q2;
      const int base = four ? phase / i / 2 : phase / i;
      const SplitTable& t = Split(q2 ? c + 2 * base : base);
      // Eight pixels, or two source words, go into each row byte because a table prints only every
      // second pixel.
      const std::size_t n = std::min({Ceil(usable, 8), src_words / 2, out_bytes});
      LookUpPairs<1>(t, src, out, n);
      if (four) NoiseGate(noise_mode_, (phase / i) % 2, noise, noise_bytes).Apply(out, n);
      return n;
    }
    case Kernel::ThreePosition: {
      // Works in groups of 12 pixels, which are 3 source words and 3 row bytes. A usable width of
      // 13 rounds up to 2 groups and 6 row bytes, provided the source holds both groups whole.
      const SplitTable& t = Split(phase / i);
      // The last group may reach past the row: clipped.
      const std::size_t n = std::min(3 * std::min((usable + 11) / 12, src_words / 3), out_bytes);
      std::size_t o = 0;
#if defined(__x86_64__)
      if (t.by_nibbles[0] && t.by_nibbles[1] && t.by_nibbles[2] && HasAvx2())
        o = LookUpTriplesAvx2(t.nibble, src, out, n);
#endif
      // Finishes a group the vector loop left open, since the loop after it assumes that o is a
      // multiple of 3.
      for (; o % 3 != 0 && o < n; ++o)
        out[o] = t.lo[o % 3][src[2 * o]] | t.hi[o % 3][src[2 * o + 1]];
      for (; o + 3 <= n; o += 3) {
        const std::uint8_t* s = src + 2 * o;
        out[o] = t.lo[0][s[0]] | t.hi[0][s[1]];
        out[o + 1] = t.lo[1][s[2]] | t.hi[1][s[3]];
        out[o + 2] = t.lo[2][s[4]] | t.hi[2][s[5]];
      }
      for (; o < n; ++o) out[o] = t.lo[o % 3][src[2 * o]] | t.hi[o % 3][src[2 * o + 1]];
      return n;
    }
    case Kernel::ThreePositionPair: {
      const SplitTable& t = Split(phase / i);
      // A group here is 24 pixels in 6 source words, of which half the pixels print, giving 3 row
      // bytes.
      const std::size_t n = std::min(3 * std::min((usable + 23) / 24, src_words / 6), out_bytes);
      LookUpPairs<3>(t, src, out, n);
      return n;
    }
  }
  return 0;
}

// Takes the same limits as ConvertInto and returns its byte count; bytes of out past that count
// keep their old contents.
std::size_t Conversion::ConvertRow(const std::uint8_t* src, std::size_t src_bytes,
                                   const std::uint8_t* noise, std::size_t noise_bytes,
                                   std::uint8_t* out, std::size_t out_bytes, int swathe,
                                   int table_number, int usable_width, int data_width,
                                   int head_bits) const {
  // A copy already writes one block, so staging it would only add a second copy.
  if (kernel_ == Kernel::Copy)
    return ConvertInto(src, src_bytes, noise, noise_bytes, out, out_bytes, swathe, table_number,
                       usable_width, data_width, head_bits);
  // The row is built in a cache-resident buffer and copied out in one block: byte stores straight
  // into a swathe's memory wait for every cache line to be read from memory first.
  thread_local std::vector<std::uint8_t> staging;
  // Grows to the largest row seen on this thread and is kept for later rows. It must hold
  // out_bytes, the limit that ConvertInto is given.
  if (staging.size() < out_bytes) staging.resize(out_bytes);
  const std::size_t n = ConvertInto(src, src_bytes, noise, noise_bytes, staging.data(), out_bytes,
                                    swathe, table_number, usable_width, data_width, head_bits);
  std::memcpy(out, staging.data(), n);
  return n;
}

// Fills each word with eight 2-bit fields of value 0, 1 or 2. In a three-phase noise mode each
// field then matches exactly one phase; a field of 3 would match none, and its pixel would not
// print at all.
void BuildThreePhaseNoise(std::int16_t (&table)[65536]) {
  RandomGenerator random;
  for (auto& entry : table) {
    unsigned word = 0;
    for (int f = 0; f < 8; ++f) word = (word << 2) | (random.Next() % 3);
    // The detour through uint16_t keeps the bit pattern, as the top field can set the sign bit:
    // eight fields of 2 make 0xAAAA.
    entry = static_cast<std::int16_t>(static_cast<std::uint16_t>(word));
  }
}

}  // namespace print

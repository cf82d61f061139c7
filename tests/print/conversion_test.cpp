#include "print/conversion.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "print/print_modes.h"
#include "reference_converter.h"

namespace print {
namespace {

struct Family {
  const char* code;
  int levels;  // grey levels of its drop patterns (4 for the 2-bit families)
};

constexpr Family kFamilies[] = {
    {"A", 4},   {"2@", 4},  {"3@", 4},   {"QH4A", 4}, {"2A", 4},   {"4A", 4},   {"2U", 4},
    {"4B", 4},  {"AQ2", 4}, {"sAQ2", 4}, {"2AQ2", 4}, {"3BQ2", 4}, {"4UQ2", 4}, {"CQ2", 8},
    {"DQ2", 9}, {"VQ2", 6}, {"2CQ2", 8}, {"2DQ2", 9}, {"4VQ2", 6}, {"4CQ2", 8}, {"2C", 8},
    {"2V", 6},  {"4D", 9},  {"4C", 8},   {"C", 8},    {"D", 9},    {"F", 13},   {"H", 16},
    {"V", 6},   {"X", 11},  {"3C", 8},   {"3D", 9},   {"QH2C", 8}, {"QH4V", 6}, {"E", 10},
    {"G", 11},  {"W", 9},   {"2E", 10},  {"2G", 11},  {"2W", 9},
};

int NativeY(int model) {
  if (model == 8) return 150;
  if (model == 4 || model == 7 || model == 10 || model == 14) return 300;
  return 600;
}

std::vector<std::uint8_t> Random(std::mt19937& random, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(random());
  return v;
}

// One print mode's rows (its code, passes, interlace and grey levels) in every phase against the
// naive per-pixel converter, on a random raster and noise, with and without a noise row; nothing
// is written past the row. A width of 0 takes a random one below 104 pixels.
void ExpectRowsOfTheMode(Conversion& conversion, const PrintModeRow& mode, int model, int width,
                         std::mt19937& random) {
  const std::string code = ModeCodeText(mode.code);
  const int interlace = std::max(1, mode.y_resolution / NativeY(model));
  SCOPED_TRACE(code + " model " + std::to_string(model) + " passes " + std::to_string(mode.passes) +
               " interlace " + std::to_string(interlace) + " drops " +
               std::to_string(mode.drops_per_dot));
  ConversionJob job;
  job.code = mode.code;
  job.passes = mode.passes;
  job.interlace = interlace;
  job.drops_per_dot = mode.drops_per_dot;
  job.model_id = model;
  const ConversionSetup setup = conversion.Build(job);

  reference::Job rj;
  rj.code = code;
  rj.model = model;
  rj.passes = mode.passes;
  rj.native_y = NativeY(model);
  rj.y_resolution = mode.y_resolution;
  rj.drops_per_dot = mode.drops_per_dot;
  rj.bits = mode.drops_per_dot < 4 ? 2 : 4;
  rj.width = width > 0 ? width : 24 + static_cast<int>(random() % 80);
  width = rj.width;
  const reference::Converter ref(rj);
  ASSERT_EQ(setup.noise_mode, ref.NoisePhases());
  ASSERT_EQ(setup.halves, ref.Halves());

  const auto line = Random(random, static_cast<std::size_t>((width + 64) * rj.bits / 8));
  const auto noise = Random(random, static_cast<std::size_t>((width + 15) / 16 * 16 / 4));
  const std::size_t row_bytes = static_cast<std::size_t>(ref.RowBytes());
  // Lines no data came for are not converted at all: a zero line gives no drops.
  EXPECT_TRUE(conversion.ZeroStaysZero());
  const std::vector<std::uint8_t> zero(line.size(), 0);
  for (int swathe = 0; swathe <= mode.passes; ++swathe)
    for (int o = 0; o < ref.DataWidth(); ++o)
      ASSERT_EQ(
          ref.Pixel({zero.data(), noise.data(), static_cast<int>(noise.size())}, o, swathe, 0), 0)
          << "pixel " << o << " of a zero line, swathe " << swathe;
  const bool two_tables = code.size() > 2 && code.compare(code.size() - 2, 2, "Q2") == 0;
  for (int table = 0; table < (two_tables ? 2 : 1); ++table) {
    rj.table_number[0] = table;
    const reference::Converter converter(rj);
    for (bool with_noise : {true, false}) {
      const reference::Row row{line.data(), with_noise ? noise.data() : nullptr,
                               static_cast<int>(noise.size())};
      for (int swathe = 0; swathe <= mode.passes; ++swathe) {
        std::vector<std::uint8_t> out(row_bytes + 8, 0);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(row_bytes), out.end(), 0xAA);
        conversion.ConvertRow(line.data(), line.size(), row.noise, noise.size(), out.data(),
                              row_bytes, swathe, table, width, ref.DataWidth(), 2);
        for (int o = 0; o < ref.DataWidth(); ++o) {
          const int got = (out[static_cast<std::size_t>(o / 4)] >> (6 - 2 * (o % 4))) & 3;
          ASSERT_EQ(got, converter.Pixel(row, o, swathe, 0))
              << "pixel " << o << " swathe " << swathe << " table " << table
              << (with_noise ? "" : " without noise row");
        }
        for (std::size_t k = row_bytes; k < out.size(); ++k)
          ASSERT_EQ(out[k], 0xAA) << "byte " << k << " past the row";
      }
    }
  }
}

// Every print mode of models 0, 4 and 8.
TEST(ConversionTest, RowsEqualTheNaiveConverterForEveryMode) {
  std::mt19937 random(7);
  Conversion conversion;
  for (int model : {0, 4, 8}) {
    PrintModeTable modes;
    PrintModeSettings settings;
    settings.model_id = model;
    modes.Init(settings);
    for (int r = 0; r < kPrintModeRows; ++r) {
      const PrintModeRow& mode = modes.Rows()[r];
      if (mode.code == 0 || mode.passes == 0) continue;
      if (ModeCodeText(mode.code).back() == 'T') continue;  // test patterns go as they come
      ExpectRowsOfTheMode(conversion, mode, model, 0, random);
    }
  }
}

// Rows long enough for the word kernels' 32-byte steps and a tail.
TEST(ConversionTest, WideRowsEqualTheNaiveConverter) {
  std::mt19937 random(11);
  Conversion conversion;
  PrintModeTable modes;
  modes.Init(PrintModeSettings{});
  int checked = 0;
  for (int r = 0; r < kPrintModeRows; ++r) {
    const PrintModeRow& mode = modes.Rows()[r];
    if (mode.code == 0 || mode.passes == 0) continue;
    if (ModeCodeText(mode.code).back() == 'T') continue;
    ExpectRowsOfTheMode(conversion, mode, 0, 611, random);
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

// The three-position families take their entry byte by the row byte's place modulo 3, which the
// wide kernel's 32-byte steps cross at every phase: rows from below one step to many steps with
// every tail, in every pass.
TEST(ConversionTest, ThreePositionRowsOfEveryLengthEqualTheNaiveConverter) {
  struct Case {
    const char* code;
    int passes;
    int drops_per_dot;
  };
  const Case cases[] = {{"E", 3, 9}, {"E", 6, 5}, {"G", 4, 10}, {"W", 2, 8}};
  std::mt19937 random(23);
  Conversion conversion;
  for (const Case& c : cases)
    for (int width : {12, 380, 384, 396, 408, 1543}) {
      SCOPED_TRACE(std::string(c.code) + " width " + std::to_string(width));
      PrintModeRow mode;
      mode.code = ModeCode(c.code);
      mode.passes = static_cast<std::uint8_t>(c.passes);
      mode.y_resolution = 600;
      mode.drops_per_dot = static_cast<std::uint8_t>(c.drops_per_dot);
      ExpectRowsOfTheMode(conversion, mode, 0, width, random);
    }
}

// The row kernels look each word's two bytes up separately: every word table must be the OR of
// the entries of its low byte and of its high byte, for every one of the 65,536 words.
TEST(ConversionTest, EveryWordTableIsTheOrOfItsByteHalves) {
  Conversion conversion;
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.code);
    ConversionJob job;
    job.code = ModeCode(f.code);
    job.passes = 12;
    job.interlace = 1;
    job.drops_per_dot = f.levels == 4 ? 3 : f.levels - 1;
    conversion.Build(job);
    int entry = 1;
    switch (conversion.kernel()) {
      case Conversion::Kernel::Copy:
      case Conversion::Kernel::NoiseOnly:
        continue;
      case Conversion::Kernel::PairQ2:
      case Conversion::Kernel::Pair4Q2:
      case Conversion::Kernel::Pair:
      case Conversion::Kernel::Pair4:
        entry = 2;
        break;
      case Conversion::Kernel::ThreePosition:
        entry = 3;
        break;
      case Conversion::Kernel::ThreePositionPair:
        entry = 6;
        break;
      default:
        break;
    }
    for (int n = 0; n < kConversionTables; ++n) {
      const std::uint8_t* t = conversion.Table(n);
      int mismatches = 0;
      unsigned first = 0;
      for (unsigned x = 0; x < 65536; ++x)
        for (int e = 0; e < entry; ++e) {
          const auto at = [&](unsigned w) { return t[static_cast<std::size_t>(entry) * w + e]; };
          if (at(x) != (at(x & 0xFF) | at(x & 0xFF00)) && mismatches++ == 0) first = x;
        }
      EXPECT_EQ(mismatches, 0) << "table " << n << ", first at word " << first;
    }
  }
}

}  // namespace
}  // namespace print

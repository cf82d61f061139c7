/*
 * Checks the TIFF files written from a ring buffer of swathe rows, and the search for the
 * highest-numbered file in a folder. Expected files are built byte by byte with Put and Header and
 * compared whole, then tiffinfo reads the same files, so that a mistake shared by the writer and
 * Header still shows. Further tests cover refused requests and a very wide row. Each test works in
 * a temporary folder, to which the relative paths refer.
 */
#include "app/plx_swathe_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

// Writes the low n bytes of v, lowest first, as the "II" byte order requires. The string must
// already reach at + n, as nothing here makes it grow.
void Put(std::string& b, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The directory starts at byte 10 with a 2-byte count, and ten entries of 12 bytes follow from
// byte 12 to 132. Four zero bytes then say that no further directory follows, so the pixels start
// at 136, the value given in entry 273.
std::string Header(std::uint32_t width, std::uint32_t rows, std::uint16_t bits,
                   std::uint32_t strip) {
  std::string h(136, '\0');
  // The length is passed because the signature's fourth byte is a zero, where a plain C string
  // would end.
  h.replace(0, 4, "II*\0", 4);
  Put(h, 4, 10, 4);
  Put(h, 10, 10, 2);
  const std::uint32_t entries[10][3] = {
      {254, 4, 0}, {256, 4, width}, {257, 4, rows}, {258, 3, bits}, {259, 3, 1},
      {262, 3, 0}, {273, 4, 136},   {277, 3, 1},    {278, 4, rows}, {279, 4, strip}};
  for (int i = 0; i < 10; ++i) {
    Put(h, 12 + i * 12, entries[i][0], 2);
    Put(h, 14 + i * 12, entries[i][1], 2);
    Put(h, 16 + i * 12, 1, 4);
    // A type 3 value is 16 bits wide and fills only the first two bytes of its 4-byte field; the
    // rest stay zero from the string's construction.
    Put(h, 20 + i * 12, entries[i][2], entries[i][1] == 3 ? 2 : 4);
  }
  return h;
}

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so callers must judge by the text.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  return out;
}

TEST(WriteSwatheTiff, GoldenFilesReadByAnIndependentReader) {
  testing_support::TempWorkDir dir;
  // A ring of four rows of 8 two-bit pixels (2 bytes each).
  const std::vector<std::uint8_t> ring = {0xFF, 0x01, 0x11, 0x12, 0x21, 0x22, 0x31, 0x32};
  const std::string zeros2(2, '\0');
  const std::string zeros4(4, '\0');
  struct Case {
    const char* name;
    SwatheTiffRequest q;
    // The literals carry explicit lengths because some contain zero bytes. Wrapping: start row 3
    // of 4 gives rows 3, 0, 1. Repeat 3 adds two blank rows after each row instead of copying it,
    // so 2 x 3 + 1 blank = 7 rows. Expansion 2 turns each pixel into two: table 0 puts the ink in
    // the first (0xFF becomes CC CC, 0x01 becomes 00 04), table 1 in the second (33 33 and 00 01).
    std::string pixels;
    std::uint32_t width;
    std::uint32_t rows;
  };
  const Case cases[] = {
      {"as is, wrapping",
       {.width = 8, .rows = 3, .ring = ring, .bits_per_pixel = 2, .ring_rows = 4, .start_row = 3},
       std::string("\x31\x32\xFF\x01\x11\x12", 6),
       8,
       3},
      {"repeat and blank rows",
       {.width = 8,
        .rows = 2,
        .ring = ring,
        .bits_per_pixel = 2,
        .ring_rows = 4,
        .repeat = 3,
        .blank_rows = 1},
       std::string("\xFF\x01", 2) + zeros2 + zeros2 + "\x11\x12" + zeros2 + zeros2 + zeros2,
       8,
       7},
      {"spread, table 0",
       {.width = 8, .rows = 1, .ring = ring, .bits_per_pixel = 2, .ring_rows = 4, .expansion = 2},
       std::string("\xCC\xCC\x00\x04", 4),
       16,
       1},
      {"spread, table 1",
       {.width = 8,
        .rows = 1,
        .ring = ring,
        .bits_per_pixel = 2,
        .ring_rows = 4,
        .table = 1,
        .expansion = 2,
        .blank_rows = 1},
       std::string("\x33\x33\x00\x01", 4) + zeros4,
       16,
       2},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("Dump/") + c.name + ".tif";
    ASSERT_TRUE(WriteSwatheTiff(path, c.q)) << c.name;
    EXPECT_EQ(dir.Read(path),
              Header(c.width, c.rows, 2, static_cast<std::uint32_t>(c.pixels.size())) + c.pixels)
        << c.name;
    // The quotes are needed because the case names, and so the file names, contain spaces. Error
    // output is merged in so that a failure's message shows it.
    const std::string info = RunCommand("tiffinfo '" + dir.path() + "/" + path + "' 2>&1");
    EXPECT_NE(info.find("Image Width: " + std::to_string(c.width) +
                        " Image Length: " + std::to_string(c.rows)),
              std::string::npos)
        << c.name << ": " << info;
    EXPECT_NE(info.find("Bits/Sample: 2"), std::string::npos) << info;
  }
}

TEST(WriteSwatheTiff, RefusesWhatItCannotWrite) {
  testing_support::TempWorkDir dir;
  const std::vector<std::uint8_t> ring(8, 0x55);
  const SwatheTiffRequest ok{
      .width = 8, .rows = 2, .ring = ring, .bits_per_pixel = 2, .ring_rows = 4};
  // Each refusal starts from a fresh copy of the good request, so only the one changed field can
  // be its cause.
  SwatheTiffRequest q = ok;
  q.expansion = 3;
  EXPECT_FALSE(WriteSwatheTiff("Dump/a.tif", q));
  q = ok;
  // Five rows of 2 bytes need 10 bytes, and the ring has 8.
  q.ring_rows = 5;  // more rows than the ring holds
  EXPECT_FALSE(WriteSwatheTiff("Dump/a.tif", q));
  // A refused request must not leave an empty or partial file behind.
  EXPECT_FALSE(platform::FileExists("Dump/a.tif"));
  EXPECT_FALSE(WriteSwatheTiff("NoSuchFolder/a.tif", ok));
}

TEST(WriteSwatheTiff, SpreadsRowsWiderThanOneHundredAndTwentyEightKiB) {
  testing_support::TempWorkDir dir;
  const std::vector<std::uint8_t> ring(100'000, 0xFF);  // one row of 400,000 two-bit pixels
  // 400,000 pixels of two bits are 100,000 bytes, and spreading doubles them to 200,000, past the
  // 131,072 bytes of 128 KiB.
  ASSERT_TRUE(WriteSwatheTiff("Dump/wide.tif", {.width = 400'000,
                                                .rows = 1,
                                                .ring = ring,
                                                .bits_per_pixel = 2,
                                                .ring_rows = 1,
                                                .expansion = 2}));
  const std::string file = dir.Read("Dump/wide.tif");
  // The size is asserted first because substr(136) throws on a file shorter than the header.
  ASSERT_EQ(file.size(), 136u + 200'000u);
  EXPECT_EQ(file.substr(136), std::string(200'000, '\xCC'));
}

TEST(FindLatestVersionedFile, NumbersCompareAsNumbers) {
  testing_support::TempWorkDir dir;
  std::string name = "unchanged";
  // With no such folder the result is 0 and the caller's name is left as it was.
  EXPECT_EQ(FindLatestVersionedFile("C:\\Updates", "HeadCtrl", "pkg", &name), 0);
  EXPECT_EQ(name, "unchanged");
  // As text "9" would sort after "12". The other files must be passed over: a number too large for
  // 32 bits, another extension, a folder named like a package, and another prefix. They all carry
  // numbers above 12, so accepting one would change the result.
  dir.Write("drives/c/Updates/HeadCtrl-9.pkg", "x");
  dir.Write("drives/c/Updates/HeadCtrl-12.pkg", "x");
  dir.Write("drives/c/Updates/HeadCtrl-99999999999999.pkg", "x");
  dir.Write("drives/c/Updates/HeadCtrl-40.zip", "x");
  dir.Write("drives/c/Updates/HeadCtrl-50.pkg/inner", "x");
  dir.Write("drives/c/Updates/Other-70.pkg", "x");
  EXPECT_EQ(FindLatestVersionedFile("C:\\Updates", "HeadCtrl", "pkg", &name), 12);
  EXPECT_EQ(name, "HeadCtrl-12.pkg");
  // The name is optional: a null pointer asks for the number alone.
  EXPECT_EQ(FindLatestVersionedFile("C:\\Updates", "HeadCtrl", "pkg", nullptr), 12);
}

}  // namespace

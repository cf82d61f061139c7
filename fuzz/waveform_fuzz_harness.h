#pragma once
// Reads any bytes as waveform files. Input: the Fire6 pulse count (a signed byte), which of the
// three files of the ink exist (bits 0-2; a missing one is a folder of that name, which cannot
// be read), the colour index, then the file's bytes (each file's first byte told apart by its
// place). The block comes from the first file that exists, holds its first 224 bytes and zeros
// after them, unscrambles and scrambles back to itself, and with pulses only the Fire6 area
// differs from the file. Shared by the fuzz target and the regression test.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "print/waveform.h"

namespace waveform_fuzz {

inline std::string CheckWaveform(std::string_view input) {
  namespace fs = std::filesystem;
  if (input.size() < 3) return "";
  const int pulses = static_cast<std::int8_t>(input[0]);
  const unsigned present = static_cast<std::uint8_t>(input[1]) & 7u;
  const int colour = static_cast<std::uint8_t>(input[2]) % 27;  // 25 and 26 name no colour
  const std::string body(input.substr(3));
  const std::string ink = "Fuzz-Ink";
  std::error_code ec;
  fs::remove_all("Inks", ec);
  fs::create_directories("Inks/WFtest");
  const std::vector<std::string> names = print::WaveformFileNames(ink, colour);
  if (names.size() != 3) return "not three file names";
  std::vector<std::string> contents(3, body);
  for (unsigned i = 0; i < 3; ++i) {
    if (!contents[i].empty()) contents[i][0] = static_cast<char>(contents[i][0] ^ static_cast<char>(i));
    if (present & (1u << i)) {
      std::ofstream out(names[i], std::ios::binary | std::ios::trunc);
      out.write(contents[i].data(), static_cast<std::streamsize>(contents[i].size()));
    } else {
      fs::create_directories(names[i], ec);
    }
  }
  std::uint8_t block[print::kWaveformSize];
  std::memset(block, 0xA5, sizeof block);
  std::size_t count = 12345;
  std::string file;
  const bool read = print::ReadWaveformBlock(ink, colour, pulses, block, &count, &file);
  fs::remove_all("Inks", ec);
  if (present == 0) return read ? "a block read without a file" : "";
  if (!read) return "no block read from an existing file";
  unsigned first = 0;
  while (!(present & (1u << first))) ++first;
  if (file != names[first]) return "read \"" + file + "\" before \"" + names[first] + "\"";
  const std::string& content = contents[first];
  if (count != std::min(content.size(), print::kWaveformSize)) return "count " + std::to_string(count);

  std::uint8_t expected[print::kWaveformSize] = {};
  std::memcpy(expected, content.data(), count);
  std::uint8_t plain[print::kWaveformSize], back[print::kWaveformSize];
  WaveformXor(block, plain);
  WaveformXor(plain, back);
  if (std::memcmp(back, block, sizeof block) != 0) return "unscrambling and scrambling change the block";
  const std::size_t unpatched = pulses != 0 ? print::kFire6Start : print::kWaveformSize;
  if (std::memcmp(block, expected, unpatched) != 0) return "the block is not the file's bytes";
  if (pulses != 0) {
    for (std::size_t i = print::kFire6Start; i < print::kWaveformSize; ++i) {
      const int k = static_cast<int>(i % 2 == 1 ? i - 193 : i - 194) / 2;
      const bool pulse = i > print::kFire6Start && i + (i % 2) < print::kWaveformSize && k < pulses;
      const std::uint8_t want = pulse ? (i % 2 == 1 ? 10 : 80) : 0;
      if (plain[i] != want) return "Fire6 byte " + std::to_string(i) + " is " + std::to_string(plain[i]);
    }
  }
  return "";
}

}  // namespace waveform_fuzz

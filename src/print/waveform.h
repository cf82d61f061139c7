#pragma once
// Waveforms: the 224-byte block with which a head controller fires the heads of one ink, kept
// scrambled in "Inks" (per ink and colour, per ink, or as a trial in "Inks/WFtest"), optionally
// patched in its Fire6 pulse area, and downloaded to a head with command 18. Each head's record
// in the heads history remembers the waveform code ("<ink>#<colour index>") it holds, so an
// unchanged waveform is not sent again.
//
// Threads: the boot check, the heads pages and the web editor; each download is one exchange.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace print {

inline constexpr std::size_t kWaveformSize = 224;
inline constexpr std::size_t kFire6Start = 192;
inline constexpr std::size_t kWaveformCodeMax = 31;

// The ink colour table: colour index 0 to 24, its display name and the HTML colour the web
// pages and the test prints show it in ("" for "Unused").
inline constexpr int kInkColours = 25;
struct InkColour {
  const char* name;
  const char* html;
};

// The display name of a colour index 0 to 24 ("Unused" .. "Flavine"); "" outside.
const char* InkColourName(int index);
// The HTML colour of a colour index 0 to 24 ("#404040" for "Black"); "" outside and for "Unused".
const char* InkColourHtml(int index);

// An ink name that may stand in a file path: not empty, no '/', '\', ':' or "..".
bool IsSafeInkName(const std::string& name);

// The files tried for an ink and colour index, in order.
std::vector<std::string> WaveformFileNames(const std::string& ink, int colour_index);

// Writes pulses 0 to count - 1 of the Fire6 area into a plain block (the rest of the area 0).
void PatchFire6(std::uint8_t* plain, int pulses);

// The block of the first readable waveform file of the ink and colour index, as stored
// (scrambled): its first 224 bytes, the rest zero, the Fire6 area patched when fire6_pulses is
// not 0. *count receives the bytes taken from the file, *file the file read (the last one
// tried when none could be). False when none could be read.
bool ReadWaveformBlock(const std::string& ink, int colour_index, int fire6_pulses,
                       std::uint8_t (&block)[kWaveformSize], std::size_t* count, std::string* file);

}  // namespace print

// Scrambles or unscrambles: output = input XOR the system's scramble table (may be the same).
void WaveformXor(const std::uint8_t* input, std::uint8_t* output);

// 1 when a waveform was downloaded to the head at (colour row, position), else 0.
int HEAD_DownloadWaveform(int row, int position, const char* ink, int colour_index, bool force);

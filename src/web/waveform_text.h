#pragma once
// The waveform editor's pure parts: the text form of a waveform block (one decimal number per
// line), the block of the editor's values, and the names a file may be written under.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace web {

inline constexpr std::size_t kWaveformBytes = 224;
using WaveformBlock = std::array<std::uint8_t, kWaveformBytes>;

// Reads 224 decimal numbers from text: each number's low 8 bits, the position skipping its
// digits and then every character that is not a digit (also before the first number). Nullopt when fewer than 224 numbers are
// in the text (a number of any length is read without overflow).
std::optional<WaveformBlock> ReadWaveformText(std::span<const std::uint8_t> text);
// The text form: "%d\n" for each byte.
std::string WaveformText(const WaveformBlock& block);
// Byte k of an edited block: the low 8 bits of the integer part of value x 10; NaN, the
// infinities and values beyond any 64-bit integer count as missing (0).
std::uint8_t EditedByte(double value);
// A file name without folder: not empty, at most 63 characters, none of "/", "\", ":", NUL, CR,
// LF or quote, and no "..".
bool IsBareFileName(std::string_view name);

}  // namespace web

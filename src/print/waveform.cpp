/*
 * Finds the waveform file for an ink and colour, prepares its 224-byte block and sends it to a
 * head. HEAD_DownloadWaveform first rules out heads that cannot or need not be loaded, then has
 * ReadWaveformBlock try the candidate files in order and patch the Fire6 area if asked. Blocks
 * stay scrambled from file to controller and are plain only while being patched. The code recorded
 * with the host after a successful download lets later calls skip an unchanged waveform.
 */
#include "print/waveform.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "print/head_control.h"
#include "print/head_host.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_log.h"

namespace print {
namespace {

// The colour indexes' names (those of the waveform files) and the HTML colour each is shown in.
constexpr InkColour kColours[] = {
    {"Unused", ""},                    {"Black", "#404040"},
    {"Grey", "#A0A0A0"},               {"Red", "#FF0000"},
    {"Orange", "#FF8000"},             {"Golden Yellow", "#FFC000"},
    {"Yellow", "#F5E31D"},             {"Green", "#04e904"},
    {"Cyan", "#00e6e6"},               {"Blue", "#0000FF"},
    {"Violet", "#ab29f6"},             {"Magenta", "#d718d7"},
    {"White", "#FFFFFF"},              {"Transparent", "#40FFF080"},
    {"Light Grey", "#C0C0C0"},         {"Light Red", "#FF8080"},
    {"Light Orange", "#FFC0A0"},       {"Light Yellow", "#FFFFA0"},
    {"Light Green", "#A0FFA0"},        {"Light Cyan", "#A0DFFF"},
    {"Light Blue", "#A0A0FF"},         {"Light Violet", "#A0A0FF"},
    {"Light Magenta", "#FFA0FF"},      {"Rhodamine", "#FF00FF"},
    {"Flavine", "#FFFF00"}};
// The lookups below check an index against kInkColours only, so the table must have exactly that
// many entries.
static_assert(std::size(kColours) == kInkColours);

// The scramble table: one constant shared by the stored files, the web editor and the
// controllers. Generated once from a fixed linear congruential sequence.
struct ScrambleTable {
  std::uint8_t bytes[kWaveformSize];
  constexpr ScrambleTable() : bytes() {
    std::uint32_t x = 0x5A17C0DEu;
    for (std::size_t i = 0; i < kWaveformSize; ++i) {
      // The unsigned product wraps modulo 2^32 and the top byte is taken, as the low bits of such
      // a sequence repeat quickly. Changing either constant or the seed would make every stored
      // waveform unreadable.
      x = x * 1664525u + 1013904223u;
      bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
  }
};
constexpr ScrambleTable kScramble;

}  // namespace

const char* InkColourName(int index) {
  return index >= 0 && index < kInkColours ? kColours[index].name : "";
}

const char* InkColourHtml(int index) {
  return index >= 0 && index < kInkColours ? kColours[index].html : "";
}

bool IsSafeInkName(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string::npos &&
         name.find("..") == std::string::npos;
}

std::vector<std::string> WaveformFileNames(const std::string& ink, int colour_index) {
  // From the most specific to the trial file; the first one that can be read wins.
  return {"Inks/" + ink + ".wf." + InkColourName(colour_index), "Inks/" + ink + ".wf",
          "Inks/WFtest/" + ink + ".wf"};
}

void PatchFire6(std::uint8_t* plain, int pulses) {
  std::fill(plain + kFire6Start, plain + kWaveformSize, 0);
  // Each pulse takes two bytes, starting at 193. The bound stops at k = 14, which writes bytes 221
  // and 222, so at most 15 pulses fit and larger counts are cut.
  for (int k = 0; k < pulses && 194 + 2 * k < static_cast<int>(kWaveformSize); ++k) {
    plain[193 + 2 * k] = 10;
    plain[194 + 2 * k] = 80;
  }
}

bool ReadWaveformBlock(const std::string& ink, int colour_index, int fire6_pulses,
                       std::uint8_t (&block)[kWaveformSize], std::size_t* count, std::string* file) {
  std::optional<std::string> bytes;
  for (const std::string& candidate : WaveformFileNames(ink, colour_index)) {
    *file = candidate;
    if ((bytes = platform::ReadFile(candidate))) break;
  }
  if (!bytes) return false;
  std::fill(std::begin(block), std::end(block), 0);
  *count = std::min(bytes->size(), kWaveformSize);
  std::memcpy(block, bytes->data(), *count);
  if (fire6_pulses != 0) {
    // XOR with the same table undoes itself, so the first call makes the block plain for the patch
    // and the second scrambles it again.
    WaveformXor(block, block);
    PatchFire6(block, fire6_pulses);
    WaveformXor(block, block);
  }
  return true;
}

}  // namespace print

using namespace print;

void WaveformXor(const std::uint8_t* input, std::uint8_t* output) {
  for (std::size_t i = 0; i < kWaveformSize; ++i) output[i] = input[i] ^ kScramble.bytes[i];
}

int HEAD_DownloadWaveform(int row, int position, const char* ink, int colour_index, bool force) {
  const HeadSettings s = Host().Settings();
  // On model 8 with eight colour rows, rows 0 to 3 also load their mirror row, for example 1 with
  // 6. The mirror is 4 or more, so the call does not recurse further, and its result does not
  // enter the return value.
  if (s.model_id == 8 && Link().colour_rows.load() == 8 && row < 4)
    HEAD_DownloadWaveform(7 - row, position, ink, colour_index, force);
  int k, c;
  if (!HeadOf(row, position, &k, &c)) return 0;
  if (s.no_heads || Host().MachineStatus(68) == 0) return 0;
  if (s.model_id == 8 && (row & 1) != 0) return 0;
  if (!s.ink_installed[row] || s.color_index[row] == 0) return 0;
  const std::string name = ink != nullptr ? ink : "";
  if (!IsSafeInkName(name)) {
    HeadLog("Head %d,%d ink name '%s' refused", row, position, name.c_str());
    return 0;
  }
  // Some heads hold two waveforms, recorded in separate slots; this picks the rows that use the
  // second. On model 8, rows 2 and 6 use slot 1 while 0 and 4 use slot 0.
  const bool second =
      ((s.model_id == 4 || s.model_id == 7 || s.model_id == 10 || s.model_id == 14) &&
       (row & 1) != 0) ||
      (s.model_id == 8 && (row == 2 || row == 6));
  const int slot = second ? 1 : 0;
  const std::string code = name + "#" + std::to_string(colour_index);
  if (code.size() > kWaveformCodeMax) {
    HeadLog("Head %d,%d wf code '%s' too long", row, position, code.c_str());
    return 0;
  }
  const int head = HeadRecordAt(row, position);
  // The head already holds this ink and colour. A file changed under the same name is not noticed
  // here; force sends it anyway.
  if (!force && Host().WaveformCode(head, slot) == code) return 0;
  HeadLog("Head %d,%d new wf code: '%s'", row, position, code.c_str());
  std::string file;
  std::uint8_t block[kWaveformSize] = {};
  std::size_t count = 0;
  if (!ReadWaveformBlock(name, colour_index, s.fire6_pulses, block, &count, &file)) {
    HeadLog("Cannot find file: '%s'", file.c_str());
    return 0;
  }
  if (ZavHC_DownloadWaveform(k, c, block, static_cast<int>(count)) != 0) {
    HeadLog("Head %d,%d wf '%s' downloaded", row, position, file.c_str());
    // Recorded only after success, so a failed download is tried again on the next call.
    Host().SetWaveformCode(head, slot, code);
    return 1;
  }
  HeadLog("Head %d,%d download wf '%s' failed", row, position, file.c_str());
  return 0;
}

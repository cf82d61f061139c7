#pragma once
// The media preset store: one file per preset in the folder "Media" ("Media/%s"
// with the preset's name): the 104-byte record followed by its CRC-32,
// little-endian. The store keeps the list of preset names the operator chooses
// from and loads a preset into the current record (CurrentMediaPreset()). Each
// call takes the application object only to raise errors.
//
// Threads: the user-interface thread, and the boot thread once at start-up
// before the operator can reach the media controls.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/plx_config.h"

class QELapp;

// The current media preset, 104 bytes. The parameters without a key with ids 176, 177, 181,
// 195, 187 to 190, 204, 203, 178, 179 and 180 are bound to its fields in declaration order.
struct MediaPreset {
  std::int16_t media_width;
  std::int16_t media_width_extra;
  float head_height_mm;  // read by the cleaning return during a job
  float feeding_compensation;
  std::int16_t bidi_correction[4];
  std::uint8_t antifoam_duration;
  std::uint8_t antifoam_frequency;
  std::uint8_t tension;
  std::uint8_t uv_lamp_power;
  std::uint8_t uv_lamp_choice;
  std::uint8_t reserved[79];
};
static_assert(sizeof(MediaPreset) == 104);
MediaPreset& CurrentMediaPreset();
// Points the parameters' media binding at the preset's fields (before the definitions run).
void BindMediaPreset(MediaPreset& preset, PlxMediaPresetBinding& binding);

namespace MediaStore {

inline constexpr std::size_t kRecordSize = 104;
inline constexpr std::size_t kFileSize = kRecordSize + 4;

// The record as stored: width at 0, the unnamed int16 at 2, head gap at 4,
// feeding compensation at 8, four bidirectional values at 12, anti-foam
// duration at 28 and frequency at 29, tension at 40, UV power at 41 and UV
// lamps at 42; the other bytes are kept as they were read.
std::array<std::uint8_t, kRecordSize> Encode(const MediaPreset& preset);
void Decode(const std::uint8_t* bytes, MediaPreset& preset);

// Creates "Media/Default" when missing, makes "Default" current when the
// current preset's file is gone, rebuilds the name list ("Default", then the
// other files sorted by byte order); with upgrade also adds the CRC to 104-byte
// files and flushes the volume. Returns 0.
int RefreshList(QELapp* app, bool upgrade);
// Loads the preset into the current record and makes it current: 0; -1 when the
// file does not open or is short, lacks its CRC or fails it (error 202 raised,
// head gap 10 mm).
int Load(QELapp* app, const std::string& name);
// Writes the current record and its CRC under the name; 0 whether or not it
// could be written.
int Save(QELapp* app, const std::string& name);
// Adds the CRC to a file of `size` bytes: 1 when the file has it afterwards, -1
// on failure.
int AppendCrc(const std::string& path, int size);
// Called after a preset was loaded, so that the panel shows it (the program installs it).
void SetLoadedHook(void (*hook)());
// The name list as last rebuilt.
std::vector<std::string> Names();

}  // namespace MediaStore

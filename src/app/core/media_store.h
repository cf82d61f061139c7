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
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/plx_config.h"

class QELapp;

// The current media preset: 104 bytes laid out as the preset file holds them (little-endian on
// disk). The parameters without a key with ids 176, 177, 181, 195, 187 to 190, 204, 203, 178, 179
// and 180 are bound to its fields. The unused bytes are kept as read and written back unchanged.
struct MediaPreset {
  std::int16_t media_width;
  std::int16_t media_width_extra;
  float head_height_mm;  // read by the cleaning return during a job
  float feeding_compensation;
  std::int16_t bidi_correction[4];
  std::uint8_t unused_20[8];
  std::uint8_t antifoam_duration;
  std::uint8_t antifoam_frequency;
  std::uint8_t unused_30[10];
  std::uint8_t tension;
  std::uint8_t uv_lamp_power;
  std::uint8_t uv_lamp_choice;
  std::uint8_t unused_43[61];
};
static_assert(sizeof(MediaPreset) == 104);
static_assert(offsetof(MediaPreset, media_width) == 0);
static_assert(offsetof(MediaPreset, media_width_extra) == 2);
static_assert(offsetof(MediaPreset, head_height_mm) == 4);
static_assert(offsetof(MediaPreset, feeding_compensation) == 8);
static_assert(offsetof(MediaPreset, bidi_correction) == 12);
static_assert(offsetof(MediaPreset, unused_20) == 20);
static_assert(offsetof(MediaPreset, antifoam_duration) == 28);
static_assert(offsetof(MediaPreset, antifoam_frequency) == 29);
static_assert(offsetof(MediaPreset, unused_30) == 30);
static_assert(offsetof(MediaPreset, tension) == 40);
static_assert(offsetof(MediaPreset, uv_lamp_power) == 41);
static_assert(offsetof(MediaPreset, uv_lamp_choice) == 42);
static_assert(offsetof(MediaPreset, unused_43) == 43);
MediaPreset& CurrentMediaPreset();
// Points the parameters' media binding at the preset's fields (before the definitions run).
void BindMediaPreset(MediaPreset& preset, PlxMediaPresetBinding& binding);

namespace MediaStore {

inline constexpr std::size_t kRecordSize = 104;
inline constexpr std::size_t kFileSize = kRecordSize + 4;

// The one codec between the record and the file's 104 bytes, field by field, unused bytes
// included.
std::array<std::uint8_t, kRecordSize> Encode(const MediaPreset& preset);
MediaPreset Decode(const std::uint8_t* bytes);

// The longest preset name and the most names the list holds ("Default" included).
inline constexpr std::size_t kMaxNameLength = 63;
inline constexpr std::size_t kMaxNames = 511;
// Whether the operator may type this as a new preset's name: 1 to 63 characters, not starting
// with '.', none of \ ? / @ : > < % *.
bool IsValidNewName(const std::string& name);

// Creates "Media/Default" when missing, makes "Default" current when the
// current preset's file is gone, rebuilds the name list ("Default", then the
// other files sorted by byte order; a save's leftover temporary, names over 63
// characters and names beyond the list's room are skipped and logged); with
// upgrade also adds the CRC to 104-byte files and flushes the volume. Returns 0.
int RefreshList(QELapp* app, bool upgrade);
// Loads the preset and makes it current: 0. -1 when the file does not open (nothing
// changes), or is short, lacks its CRC or fails it: error 202 raised, the record keeps the
// previous preset's values with the head gap forced to 10 mm, and the current name goes back
// to that preset ("Default" before any preset loaded).
int Load(QELapp* app, const std::string& name);
// Writes the current record and its CRC under the name, through a temporary file that is
// renamed and committed: 0; -1 when it could not be written (logged, and the save-failed hook
// told).
int Save(QELapp* app, const std::string& name);
// The name of the preset whose values the record holds; empty before any preset loaded.
std::string LoadedName();
// Adds the CRC to a file of `size` bytes: 1 when the file has it afterwards, -1
// on failure.
int AppendCrc(const std::string& path, int size);
// Called after a preset was loaded, so that the panel shows it (the program installs it).
void SetLoadedHook(void (*hook)());
// Called with a text for the operator when a preset could not be written (the program installs
// it to show the text in a box).
void SetSaveFailedHook(void (*hook)(const char* text));
// The name list as last rebuilt.
std::vector<std::string> Names();

}  // namespace MediaStore

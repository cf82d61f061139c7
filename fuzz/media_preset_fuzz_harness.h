#pragma once
// Reads any bytes as the media preset file "Media/Fuzz". A load that succeeds leaves the values
// corrected (tension at least 10, no negative head gap); saved under another name and loaded
// again it gives the same record, and the saved file is the record read (the corrected fields
// aside) with its CRC. A load that fails falls back to the 10 mm head gap. The start-up upgrade
// adds the CRC to a file of exactly 104 bytes (which then loads) and leaves every other file as
// it was. Shared by the fuzz target and the regression test.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/media_store.h"
#include "frameworklib/parm_registry.h"
#include "platform/files.h"
#include "platform/system.h"

namespace media_fuzz {

inline bool SameRecord(const MediaPreset& a, const MediaPreset& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string CheckPreset(std::string_view bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all("Media", ec);
  // Saving flushes the volume, which the system layer only records here: forgotten at each
  // case, the record does not grow, and libFuzzer's leak check is not run after every input.
  platform::RecordingSystem().ClearRequests();
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry{registry};
  // As at start-up: "Media/Default" is made before any preset loads.
  MediaStore::RefreshList(nullptr, false);
  {
    std::ofstream out("Media/Fuzz", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  CurrentMediaPreset() = MediaPreset{};

  const int loaded = MediaStore::Load(nullptr, "Fuzz");
  MediaPreset& preset = CurrentMediaPreset();
  if (loaded != 0) {
    if (loaded != -1) return "Load gave " + std::to_string(loaded);
    if (preset.head_height_mm != 10.0f) return "a failed load kept its head gap";
  } else {
    if (bytes.size() < MediaStore::kFileSize) return "a file without its CRC loaded";
    if (preset.tension < 10) return "tension below 10 after a load";
    if (preset.head_height_mm < 0) return "a negative head gap after a load";
    const MediaPreset first = preset;
    MediaStore::Save(nullptr, "Copy");
    const std::optional<std::string> saved = platform::ReadFile("Media/Copy");
    if (!saved || saved->size() != MediaStore::kFileSize) return "the saved file is not 108 bytes";
    for (std::size_t i = 0; i < MediaStore::kRecordSize; ++i) {
      const bool corrected = i == 40 || (i >= 4 && i < 8);
      if (!corrected && (*saved)[i] != bytes[i])
        return "byte " + std::to_string(i) + " of the record not saved as read";
    }
    preset = MediaPreset{};
    if (MediaStore::Load(nullptr, "Copy") != 0) return "the saved file does not load";
    if (!SameRecord(preset, first)) return "the saved file loads another record";
    MediaStore::Save(nullptr, "Copy2");
    if (platform::ReadFile("Media/Copy2") != saved) return "saving the reloaded record gives other bytes";
  }

  // The start-up upgrade.
  fs::remove("Media/Copy", ec);
  fs::remove("Media/Copy2", ec);
  {
    std::ofstream out("Media/Fuzz", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  MediaStore::RefreshList(nullptr, true);
  const std::optional<std::string> upgraded = platform::ReadFile("Media/Fuzz");
  if (!upgraded) return "the upgrade lost the file";
  if (bytes.size() == MediaStore::kRecordSize) {
    if (upgraded->size() != MediaStore::kFileSize || upgraded->substr(0, MediaStore::kRecordSize) != bytes)
      return "the upgrade did not add the CRC to a 104-byte file";
    if (MediaStore::Load(nullptr, "Fuzz") != 0) return "an upgraded file does not load";
  } else if (*upgraded != bytes) {
    return "the upgrade changed a file of " + std::to_string(bytes.size()) + " bytes";
  }
  const auto names = MediaStore::Names();
  if (names.size() != 2 || names[0] != "Default" || names[1] != "Fuzz") return "the name list is wrong";
  return "";
}

}  // namespace media_fuzz

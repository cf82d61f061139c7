#include "app/core/media_store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/utils.h"
#include "platform/byte_order.h"
#include "platform/files.h"

MediaPreset& CurrentMediaPreset() {
  static MediaPreset preset{};
  return preset;
}

void BindMediaPreset(MediaPreset& preset, PlxMediaPresetBinding& binding) {
  binding.width = &preset.media_width;
  binding.after_width = &preset.media_width_extra;
  binding.head_height = &preset.head_height_mm;
  binding.feeding_compensation = &preset.feeding_compensation;
  for (int i = 0; i < 4; ++i) binding.bidir[i] = &preset.bidi_correction[i];
  binding.antifoam_duration = &preset.antifoam_duration;
  binding.antifoam_frequency = &preset.antifoam_frequency;
  binding.tension = &preset.tension;
  binding.uv_lamp_power = &preset.uv_lamp_power;
  binding.uv_lamps = &preset.uv_lamp_choice;
}

namespace MediaStore {
namespace {

std::atomic<void (*)()> loaded_hook{nullptr};

constexpr const char* kDefault = "Default";
constexpr float kFallbackHeadGapMm = 10.0f;

struct Store {
  std::mutex mu;
  std::vector<std::string> names{kDefault};
  // Bytes of the current preset's file that no field holds, kept for its next
  // save.
  std::array<std::uint8_t, kRecordSize> raw{};
};
Store& TheStore() {
  static Store store;
  return store;
}

std::string PathOf(const std::string& name) { return "Media/" + name; }

// A preset name names a file directly inside "Media", whatever the parameter
// file or a peer holds.
bool IsPresetName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\/:") == std::string::npos;
}

QELparm* CurrentNameParm() { return QELparm::FindExisting("Status.CurrentMediaName"); }

std::string CurrentName() {
  QELparm* parm = CurrentNameParm();
  return parm ? parm->GetText(false) : std::string(kDefault);
}

void SetCurrentName(const std::string& name) {
  if (QELparm* parm = CurrentNameParm()) parm->SetText(name.c_str(), false);
}

// 0 when the machine's printing width is not known.
int PrintingWidth() {
  const QELparm* parm = QELparm::FindExisting("Motion.Carriage.PrintingWidth");
  return parm ? static_cast<int>(parm->Value()) : 0;
}

std::uint32_t Crc(const std::uint8_t* bytes) { return Crc32(bytes, static_cast<int>(kRecordSize)); }

void PutFloat(std::uint8_t* p, float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  platform::StoreLe32(p, u);
}
float GetFloat(const std::uint8_t* p) {
  const std::uint32_t u = platform::LoadLe32(p);
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

}  // namespace

std::array<std::uint8_t, kRecordSize> Encode(const MediaPreset& preset) {
  std::array<std::uint8_t, kRecordSize> b;
  {
    std::lock_guard lock(TheStore().mu);
    b = TheStore().raw;
  }
  platform::StoreLe16(&b[0], static_cast<std::uint16_t>(preset.media_width));
  platform::StoreLe16(&b[2], static_cast<std::uint16_t>(preset.media_width_extra));
  PutFloat(&b[4], preset.head_height_mm);
  PutFloat(&b[8], preset.feeding_compensation);
  for (int i = 0; i < 4; ++i)
    platform::StoreLe16(&b[12 + 2 * i], static_cast<std::uint16_t>(preset.bidi_correction[i]));
  b[28] = preset.antifoam_duration;
  b[29] = preset.antifoam_frequency;
  b[40] = preset.tension;
  b[41] = preset.uv_lamp_power;
  b[42] = preset.uv_lamp_choice;
  return b;
}

void Decode(const std::uint8_t* b, MediaPreset& preset) {
  {
    std::lock_guard lock(TheStore().mu);
    std::copy(b, b + kRecordSize, TheStore().raw.begin());
  }
  preset.media_width = static_cast<std::int16_t>(platform::LoadLe16(&b[0]));
  preset.media_width_extra = static_cast<std::int16_t>(platform::LoadLe16(&b[2]));
  preset.head_height_mm = GetFloat(&b[4]);
  preset.feeding_compensation = GetFloat(&b[8]);
  for (int i = 0; i < 4; ++i)
    preset.bidi_correction[i] = static_cast<std::int16_t>(platform::LoadLe16(&b[12 + 2 * i]));
  preset.antifoam_duration = b[28];
  preset.antifoam_frequency = b[29];
  preset.tension = b[40];
  preset.uv_lamp_power = b[41];
  preset.uv_lamp_choice = b[42];
}

int AppendCrc(const std::string& path, int size) {
  const auto bytes = ReadBoundedFile(path, file_limits::kDataFile);
  if (!bytes) return -1;
  if (bytes->size() == static_cast<std::size_t>(size) + 4) return 1;
  // Only a record that lacks its CRC gets one: a torn or longer file is left as it is.
  if (size != static_cast<int>(kRecordSize) || bytes->size() != kRecordSize) return -1;
  const std::uint32_t crc = Crc(reinterpret_cast<const std::uint8_t*>(bytes->data()));
  std::string out = bytes->substr(0, kRecordSize);
  out.resize(kFileSize);
  platform::StoreLe32(out.data() + kRecordSize, crc);
  return platform::WriteFileAtomic(path, out) ? 1 : -1;
}

int Save(QELapp*, const std::string& name) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], "saving media...");
  const auto record = Encode(CurrentMediaPreset());
  std::string out(reinterpret_cast<const char*>(record.data()), record.size());
  out.resize(kFileSize);
  platform::StoreLe32(out.data() + kRecordSize, Crc(record.data()));
  if (!IsPresetName(name) || !platform::WriteFileAtomic(PathOf(name), out)) return 0;
  FlushVolume("C:");
  return 0;
}

int RefreshList(QELapp* app, bool upgrade) {
  platform::CreateDirectory("Media");
  if (!platform::FileExists(PathOf(kDefault))) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Creating Default Media File");
    MediaPreset& preset = CurrentMediaPreset();
    preset = MediaPreset{};
    {
      std::lock_guard lock(TheStore().mu);
      TheStore().raw.fill(0);
    }
    preset.head_height_mm = 1.0f;
    preset.media_width = static_cast<std::int16_t>(PrintingWidth());
    Save(app, kDefault);
  }
  if (upgrade) AppendCrc(PathOf(kDefault), static_cast<int>(kRecordSize));
  const std::string current = CurrentName();
  if (!IsPresetName(current) || !platform::FileExists(PathOf(current))) SetCurrentName(kDefault);

  std::vector<std::string> names;
  for (const auto& e : platform::ListDirectory("Media/*")) {
    if (e.name.empty() || e.name[0] == '.' || e.is_directory || e.name == kDefault) continue;
    names.push_back(e.name);
    if (upgrade) AppendCrc(PathOf(e.name), static_cast<int>(kRecordSize));
  }
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), kDefault);
  {
    std::lock_guard lock(TheStore().mu);
    TheStore().names = names;
  }
  AppParameters().FillList(PlxRuntimeList::MediaNames, std::move(names));
  if (upgrade) FlushVolume("C:");
  return 0;
}

int Load(QELapp* app, const std::string& name) {
  if (!IsPresetName(name)) return -1;
  const auto bytes = ReadBoundedFile(PathOf(name), file_limits::kDataFile);
  if (!bytes) return -1;
  MediaPreset& preset = CurrentMediaPreset();
  // The bytes are read into the record as they come: a short file leaves the rest as it was.
  std::array<std::uint8_t, kRecordSize> record = Encode(preset);
  std::copy_n(bytes->begin(), std::min(bytes->size(), kRecordSize), record.begin());
  Decode(record.data(), preset);
  const char* reason = nullptr;
  if (bytes->size() < kRecordSize) {
    reason = "Incomplete structure";
  } else if (bytes->size() < kFileSize) {
    reason = "Missing CRC";
  } else if (platform::LoadLe32(bytes->data() + kRecordSize) != Crc(record.data())) {
    reason = "CRC mismatch";
  }
  if (reason != nullptr) {
    const std::string text = "Media: " + name + "\n" + reason;
    if (app) app->RaiseError(202, 0, 0, 0, text.c_str());
    preset.head_height_mm = kFallbackHeadGapMm;
    if (std::strcmp(reason, "CRC mismatch") == 0) SetCurrentName(name);
    return -1;
  }
  if (preset.tension < 10) preset.tension = 50;
  if (preset.head_height_mm < 0) preset.head_height_mm = kFallbackHeadGapMm;
  const int width = PrintingWidth();
  if (width > 0 && preset.media_width > width)
    preset.media_width = static_cast<std::int16_t>(width);
  SetCurrentName(name);
  RefreshList(app, false);
  if (void (*hook)() = loaded_hook.load(std::memory_order_acquire)) hook();
  return 0;
}

void SetLoadedHook(void (*hook)()) { loaded_hook.store(hook, std::memory_order_release); }

std::vector<std::string> Names() {
  std::lock_guard lock(TheStore().mu);
  return TheStore().names;
}

}  // namespace MediaStore

/*
 * Keeps media presets as files in the "Media" folder, each a fixed-size little-endian record
 * followed by a CRC-32 over it. The process works on one shared preset record: loading decodes a
 * file, checks it and assigns it into that record, and saving encodes the record back out. A
 * refresh makes sure the Default preset exists and rebuilds the name list that the parameter
 * system shows. The name of the current preset lives in a status parameter, while the name whose
 * values were last loaded is kept here under a mutex. Hooks tell the rest of the program about
 * loads and failed saves.
 */
#include "app/core/media_store.h"

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/sysutils.h"
#include "frameworklib/utils.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/files.h"

MediaPreset& CurrentMediaPreset() {
  static MediaPreset preset{};
  return preset;
}

// Hands out pointers into the preset, not copies, so the preset must outlive the binding. Load
// assigns into the same static object, which keeps these pointers valid.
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
std::atomic<void (*)(const char*)> save_failed_hook{nullptr};

constexpr const char* kDefault = "Default";
constexpr float kFallbackHeadGapMm = 10.0f;
// The temporary that an atomic write leaves beside its target when it was interrupted.
constexpr std::string_view kTempSuffix = ".tmp~";

// The mutex guards the three fields below it, not the shared preset record. The list starts with
// Default, so a reader finds a name even before the first refresh.
struct Store {
  std::mutex mu;
  std::vector<std::string> names{kDefault};
  // The preset whose values the record holds; empty before any preset loaded.
  std::string loaded;
  // The files the last refresh could not list, logged when their number changes.
  std::size_t unlisted = 0;
};
Store& TheStore() {
  static Store store;
  return store;
}

std::string PathOf(const std::string& name) { return "Media/" + name; }

// A preset name names a file directly inside "Media", whatever the parameter
// file or a peer holds.
bool IsPresetName(const std::string& name) {
  // Looser than IsValidNewName: a file already called "Gloss 50%" can be loaded and saved, though
  // a new preset could not be given that name.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\/:") == std::string::npos;
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size test comes first, because the unsigned subtraction would wrap for a name shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

QELparm* CurrentNameParm() { return QELparm::FindExisting("Status.CurrentMediaName"); }

std::string CurrentName() {
  QELparm* parm = CurrentNameParm();
  return parm ? parm->GetText(false) : std::string(kDefault);
}

void SetCurrentName(const std::string& name) {
  if (QELparm* parm = CurrentNameParm()) parm->SetText(name.c_str(), false);
}

void SetLoaded(const std::string& name) {
  std::lock_guard lock(TheStore().mu);
  TheStore().loaded = name;
}

// 0 when the machine's printing width is not known.
int PrintingWidth() {
  const QELparm* parm = QELparm::FindExisting("Motion.Carriage.PrintingWidth");
  return parm ? static_cast<int>(parm->Value()) : 0;
}

std::uint32_t Crc(const std::uint8_t* bytes) { return Crc32(bytes, static_cast<int>(kRecordSize)); }

// The float's bit pattern is stored, not a converted number: 1.0f is 0x3F800000 and becomes the
// bytes 00 00 80 3F.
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

template <std::size_t N>
void PutBytes(std::uint8_t* p, const std::uint8_t (&field)[N]) {
  std::memcpy(p, field, N);
}
template <std::size_t N>
void GetBytes(const std::uint8_t* p, std::uint8_t (&field)[N]) {
  std::memcpy(field, p, N);
}

// The pointer is read once, so the test and the call use the same hook. It runs on the caller's
// thread with the store's mutex free, so a hook may call LoadedName or Names.
void NotifyLoaded() {
  if (void (*hook)() = loaded_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace

// Offsets come from the struct itself, so moving or resizing a member of MediaPreset changes the
// file format. Bytes that no field covers stay zero, which keeps the CRC repeatable. Signed values
// keep their two's complement bits: -1 is stored as FF FF and Decode turns it back into -1.
std::array<std::uint8_t, kRecordSize> Encode(const MediaPreset& preset) {
  std::array<std::uint8_t, kRecordSize> b{};
  platform::StoreLe16(&b[offsetof(MediaPreset, media_width)],
                      static_cast<std::uint16_t>(preset.media_width));
  platform::StoreLe16(&b[offsetof(MediaPreset, media_width_extra)],
                      static_cast<std::uint16_t>(preset.media_width_extra));
  PutFloat(&b[offsetof(MediaPreset, head_height_mm)], preset.head_height_mm);
  PutFloat(&b[offsetof(MediaPreset, feeding_compensation)], preset.feeding_compensation);
  for (int i = 0; i < 4; ++i)
    platform::StoreLe16(&b[offsetof(MediaPreset, bidi_correction) + 2 * i],
                        static_cast<std::uint16_t>(preset.bidi_correction[i]));
  // The unused areas are carried through both ways, so loading and saving a preset does not lose
  // what a file holds there.
  PutBytes(&b[offsetof(MediaPreset, unused_20)], preset.unused_20);
  b[offsetof(MediaPreset, antifoam_duration)] = preset.antifoam_duration;
  b[offsetof(MediaPreset, antifoam_frequency)] = preset.antifoam_frequency;
  PutBytes(&b[offsetof(MediaPreset, unused_30)], preset.unused_30);
  b[offsetof(MediaPreset, tension)] = preset.tension;
  b[offsetof(MediaPreset, uv_lamp_power)] = preset.uv_lamp_power;
  b[offsetof(MediaPreset, uv_lamp_choice)] = preset.uv_lamp_choice;
  PutBytes(&b[offsetof(MediaPreset, unused_43)], preset.unused_43);
  return b;
}

// Mirror of Encode; any change to one needs the same change in the other. It reads kRecordSize
// bytes and checks nothing, so the caller judges length and CRC.
MediaPreset Decode(const std::uint8_t* b) {
  MediaPreset preset{};
  preset.media_width = static_cast<std::int16_t>(platform::LoadLe16(&b[offsetof(MediaPreset, media_width)]));
  preset.media_width_extra =
      static_cast<std::int16_t>(platform::LoadLe16(&b[offsetof(MediaPreset, media_width_extra)]));
  preset.head_height_mm = GetFloat(&b[offsetof(MediaPreset, head_height_mm)]);
  preset.feeding_compensation = GetFloat(&b[offsetof(MediaPreset, feeding_compensation)]);
  for (int i = 0; i < 4; ++i)
    preset.bidi_correction[i] = static_cast<std::int16_t>(
        platform::LoadLe16(&b[offsetof(MediaPreset, bidi_correction) + 2 * i]));
  GetBytes(&b[offsetof(MediaPreset, unused_20)], preset.unused_20);
  preset.antifoam_duration = b[offsetof(MediaPreset, antifoam_duration)];
  preset.antifoam_frequency = b[offsetof(MediaPreset, antifoam_frequency)];
  GetBytes(&b[offsetof(MediaPreset, unused_30)], preset.unused_30);
  preset.tension = b[offsetof(MediaPreset, tension)];
  preset.uv_lamp_power = b[offsetof(MediaPreset, uv_lamp_power)];
  preset.uv_lamp_choice = b[offsetof(MediaPreset, uv_lamp_choice)];
  GetBytes(&b[offsetof(MediaPreset, unused_43)], preset.unused_43);
  return preset;
}

// The leading dot and the length limit match what RefreshList leaves out, so an accepted name is
// not skipped there for either reason.
bool IsValidNewName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameLength && name[0] != '.' &&
         name.find_first_of("\\?/@:><%*") == std::string::npos;
}

int AppendCrc(const std::string& path, int size) {
  const auto bytes = ReadBoundedFile(path, file_limits::kDataFile);
  if (!bytes) return -1;
  // Only the length is looked at here; a wrong CRC value is found by Load.
  if (bytes->size() == static_cast<std::size_t>(size) + 4) return 1;
  // Only a record that lacks its CRC gets one: a torn or longer file is left as it is.
  if (size != static_cast<int>(kRecordSize) || bytes->size() != kRecordSize) return -1;
  const std::uint32_t crc = Crc(reinterpret_cast<const std::uint8_t*>(bytes->data()));
  std::string out = bytes->substr(0, kRecordSize);
  out.resize(kFileSize);
  platform::StoreLe32(out.data() + kRecordSize, crc);
  return platform::WriteFileAtomic(path, out) ? 1 : -1;
}

// Writes the shared record under the given name. The current name, the loaded name and the list
// stay as they are, so a new file shows up only after a refresh.
int Save(QELapp*, const std::string& name) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], "saving media...");
  const auto record = Encode(CurrentMediaPreset());
  std::string out(reinterpret_cast<const char*>(record.data()), record.size());
  out.resize(kFileSize);
  platform::StoreLe32(out.data() + kRecordSize, Crc(record.data()));
  const std::string path = PathOf(name);
  // The name is tested before the write, so a refused name touches no file and is reported like a
  // failed write.
  if (!IsPresetName(name) || !platform::WriteFileAtomic(path, out)) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Media \"%.80s\" could not be written",
             name.c_str());
    if (void (*hook)(const char*) = save_failed_hook.load(std::memory_order_acquire)) {
      // The text lives only until the hook returns.
      const std::string text = "<Media not saved>\n" + name;
      hook(text.c_str());
    }
    return -1;
  }
  // A failed commit is logged by the write filter; the file itself is written.
  CommitFile(path.c_str());
  FlushVolume("C:");
  return 0;
}

int RefreshList(QELapp* app, bool upgrade) {
  platform::CreateDirectory("Media");
  if (!platform::FileExists(PathOf(kDefault))) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp], "Creating Default Media File");
    // Save writes the shared record, so the default values have to be placed there first; the
    // loaded name is then set to match them.
    MediaPreset& preset = CurrentMediaPreset();
    preset = MediaPreset{};
    preset.head_height_mm = 1.0f;
    preset.media_width = static_cast<std::int16_t>(PrintingWidth());
    SetLoaded(kDefault);
    Save(app, kDefault);
  }
  if (upgrade) AppendCrc(PathOf(kDefault), static_cast<int>(kRecordSize));
  const std::string current = CurrentName();
  // Only the name falls back here; no preset is loaded.
  if (!IsPresetName(current) || !platform::FileExists(PathOf(current))) SetCurrentName(kDefault);

  std::vector<std::string> names;
  std::size_t unlisted = 0;
  for (const auto& e : platform::ListDirectory("Media/*")) {
    // Default is skipped because it is put in front after sorting, and would otherwise appear
    // twice.
    if (e.name.empty() || e.name[0] == '.' || e.is_directory || e.name == kDefault) continue;
    if (EndsWith(e.name, kTempSuffix)) continue;
    if (e.name.size() > kMaxNameLength) {
      ++unlisted;
      continue;
    }
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  // One place is kept for Default. Sorting came first, so the names cut are the last in order:
  // with a limit of 10, 12 names would leave 9 and count 3 as unlisted.
  if (names.size() > kMaxNames - 1) {
    unlisted += names.size() - (kMaxNames - 1);
    names.resize(kMaxNames - 1);
  }
  if (upgrade) {
    for (const auto& name : names) AppendCrc(PathOf(name), static_cast<int>(kRecordSize));
  }
  names.insert(names.begin(), kDefault);
  bool log_unlisted;
  {
    std::lock_guard lock(TheStore().mu);
    TheStore().names = names;
    // Counts of 0, 2, 2, 0, 2 over five refreshes log at the second and the fifth: a return to
    // zero is silent but remembered.
    log_unlisted = unlisted != TheStore().unlisted && unlisted > 0;
    TheStore().unlisted = unlisted;
  }
  if (log_unlisted) {
    LogPrint(GetLog(), AppLogCategories[kLogMainApp],
             "Media: %zu files not listed (names over %zu characters or more than %zu presets)",
             unlisted, kMaxNameLength, kMaxNames);
  }
  AppParameters().FillList(PlxRuntimeList::MediaNames, std::move(names));
  if (upgrade) FlushVolume("C:");
  return 0;
}

// A refused name or a file that cannot be opened returns -1 and changes nothing. A damaged file
// also returns -1, but raises an error, resets the head height and restores the current name.
int Load(QELapp* app, const std::string& name) {
  if (!IsPresetName(name)) return -1;
  platform::File file;
  if (!file.Open(PathOf(name), platform::File::Mode::Read, false)) return -1;
  std::uint8_t bytes[kFileSize] = {};
  const std::size_t got = file.Read(bytes, sizeof bytes);
  file.Close();
  // The file is checked in a temporary: a damaged one never reaches the record.
  MediaPreset read = Decode(bytes);
  const char* reason = nullptr;
  // Length is tested before the CRC, since the stored CRC is only there to compare once all
  // kFileSize bytes were read.
  if (got < kRecordSize) {
    reason = "Incomplete structure";
  } else if (got < kFileSize) {
    reason = "Missing CRC";
  } else if (platform::LoadLe32(bytes + kRecordSize) != Crc(bytes)) {
    reason = "CRC mismatch";
  }
  MediaPreset& preset = CurrentMediaPreset();
  if (reason != nullptr) {
    const std::string text = "Media: " + name + "\n" + reason;
    if (app) app->RaiseError(202, 0, 0, 0, text.c_str());
    preset.head_height_mm = kFallbackHeadGapMm;
    // The name goes back to the preset whose values the record still holds.
    const std::string loaded = LoadedName();
    SetCurrentName(loaded.empty() ? std::string(kDefault) : loaded);
    // The hook runs after a damaged file too, because the head height and the current name may
    // have changed.
    NotifyLoaded();
    return -1;
  }
  // These corrections touch memory only; the file keeps its values until the next save. A tension
  // of 9 becomes 50, while 10 stays.
  if (read.tension < 10) read.tension = 50;
  if (read.head_height_mm < 0) read.head_height_mm = kFallbackHeadGapMm;
  const int width = PrintingWidth();
  // With a printing width of 1600 a stored 1800 becomes 1600; an unknown width (0) limits nothing.
  if (width > 0 && read.media_width > width) read.media_width = static_cast<std::int16_t>(width);
  preset = read;
  SetLoaded(name);
  // The name is set before the refresh, which checks the current name, and before the hook, which
  // may read it.
  SetCurrentName(name);
  RefreshList(app, false);
  NotifyLoaded();
  return 0;
}

std::string LoadedName() {
  std::lock_guard lock(TheStore().mu);
  return TheStore().loaded;
}

// The release store pairs with the acquire load in NotifyLoaded, so whatever was set up before
// registering is visible to the hook. Null removes it.
void SetLoadedHook(void (*hook)()) { loaded_hook.store(hook, std::memory_order_release); }

void SetSaveFailedHook(void (*hook)(const char* text)) {
  save_failed_hook.store(hook, std::memory_order_release);
}

std::vector<std::string> Names() {
  std::lock_guard lock(TheStore().mu);
  return TheStore().names;
}

}  // namespace MediaStore

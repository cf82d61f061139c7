/*
 * Keeps the totals of ink printed and cleanings per ink and colour, and works out the state of the
 * ink set. Load fills the table from its file or, without one, from the printed jobs; AddUsage
 * then adds to it, and RefreshInkSet marks which records are installed on which channel. FindOrAdd
 * is the one way in which single records are looked up or created. Refreshes and added usage
 * change only memory until Save is called. The mutex covers the table and the list of available
 * inks, but not the InkSetState, which belongs to the caller.
 */
#include "app/core/plx_ink_usage.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "app/core/plx_data_file.h"
#include "app/core/plx_ink_names.h"
#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

constexpr const char* kUsageFile = "inkusage.dat";
// One less than the 32-byte name field of a usage record.
constexpr std::size_t kMaxInkName = 31;

std::int32_t I32(const std::uint8_t* p) { return static_cast<std::int32_t>(platform::LoadLe32(p)); }
void PutI32(std::uint8_t* p, std::int32_t v) {
  platform::StoreLe32(p, static_cast<std::uint32_t>(v));
}

// Waveform files of a pattern, cut at their first '.'.
std::vector<std::string> WaveformNames(const char* pattern) {
  std::vector<std::string> out;
  for (const auto& e : platform::ListDirectory(pattern)) {
    // Hidden entries, directories and empty files are not inks.
    if (e.name.empty() || e.name[0] == '.' || e.is_directory || e.size == 0) continue;
    if (e.name.find(".txt.wf") != std::string::npos) continue;
    std::string name = e.name.substr(0, e.name.find('.'));
    // A longer name would not fit the usage record, so the stored name could not match the ink
    // again in FindOrAdd.
    if (name.size() > kMaxInkName) {
      LogPrint(GetLog(), plx_data::MainAppCategory(), "ink name too long, skipped: %.40s",
               name.c_str());
      continue;
    }
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::vector<std::string> ScanAvailableInks() {
  std::vector<std::string> available{"Not set"};
  std::vector<std::string> inks = WaveformNames("Inks/*.wf");
  // Sorted before it is appended, so "Not set" keeps the first place whatever the inks are called.
  std::sort(inks.begin(), inks.end());
  available.insert(available.end(), inks.begin(), inks.end());
  const std::vector<std::string> tests = WaveformNames("Inks/WFtest/*.wf");
  available.insert(available.end(), tests.begin(), tests.end());
  return available;
}

std::string InkUsageRecord::ink_name() const { return plx_data::GetText(&bytes[0], 32); }
void InkUsageRecord::set_ink_name(const std::string& n) { plx_data::PutText(&bytes[0], 32, n); }
std::int32_t InkUsageRecord::first_seen() const { return I32(&bytes[68]); }
void InkUsageRecord::set_first_seen(std::int32_t t) { PutI32(&bytes[68], t); }
std::int32_t InkUsageRecord::last_seen() const { return I32(&bytes[72]); }
void InkUsageRecord::set_last_seen(std::int32_t t) { PutI32(&bytes[72], t); }
// Kinds 0 to 2 lie at bytes 76, 80 and 84. There is no range check: a kind of 3 would reach byte
// 88, where the printed millilitres begin.
std::int32_t InkUsageRecord::cleanings(int kind) const { return I32(&bytes[76 + 4 * kind]); }
void InkUsageRecord::set_cleanings(int kind, std::int32_t n) { PutI32(&bytes[76 + 4 * kind], n); }
double InkUsageRecord::ml_printed() const {
  return std::bit_cast<double>(platform::LoadLe64(&bytes[88]));
}
void InkUsageRecord::set_ml_printed(double ml) {
  platform::StoreLe64(&bytes[88], std::bit_cast<std::uint64_t>(ml));
}

// The caller holds lock_. The key is name and colour together, so one ink used in two colours has
// two records. The returned reference is good only until the next call, since adding a record can
// move the vector's storage.
InkUsageRecord& PlxInkUsage::FindOrAdd(const std::string& name, std::uint8_t colour, bool* added) {
  for (auto& r : records_) {
    if (r.colour_index() == colour && r.ink_name() == name) {
      if (added != nullptr) *added = false;
      return r;
    }
  }
  InkUsageRecord r;
  r.set_ink_name(name);
  r.set_colour_index(colour);
  records_.push_back(r);
  if (added != nullptr) *added = true;
  return records_.back();
}

void PlxInkUsage::Load(const std::vector<PrintedJobRecord>& jobs) {
  {
    std::lock_guard lock(lock_);
    records_.clear();
    if (platform::FileExists(kUsageFile)) {
      const auto bytes = ReadBoundedFile(kUsageFile, file_limits::kDataFile);
      if (!bytes) {
        LogPrint(GetLog(), plx_data::MainAppCategory(), "cannot read %s", kUsageFile);
        // Returns with an empty table but without the rebuild and Save below, so a file that
        // exists but cannot be read is not overwritten.
        return;
      }
      const std::size_t count = bytes->size() / InkUsageRecord::kSize;
      records_.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(records_[i].bytes.data(), bytes->data() + i * InkUsageRecord::kSize,
                    InkUsageRecord::kSize);
      }
      return;
    }
    for (const auto& job : jobs) {
      // The row count comes from a stored record, so it is limited to the rows a record really
      // has.
      const int rows = std::min<int>(job.rows_in_use(), PrintedJobRecord::kInkRows);
      for (int row = 0; row < rows; ++row) {
        InkUsageRecord& r = FindOrAdd(job.ink_name(row), job.colour_index(row), nullptr);
        r.set_ml_printed(r.ml_printed() + job.ml_to_print(row));
        for (int kind = 0; kind < 3; ++kind)
          r.set_cleanings(kind, r.cleanings(kind) + job.cleanings(row, kind));
      }
    }
    for (auto& r : records_) {
      const std::string name = r.ink_name();
      // A name that already begins with '[' is kept as it is, even if the rename table lists it.
      if (!name.empty() && name[0] == '[') continue;
      const std::string renamed = MigrateInkName(name);
      if (renamed != name) r.set_ink_name(renamed);
    }
  }
  // Save takes lock_ itself and the mutex is not recursive, so the block above must end first.
  Save();
}

bool PlxInkUsage::Save() {
  std::string out;
  {
    std::lock_guard lock(lock_);
    out.reserve(records_.size() * InkUsageRecord::kSize);
    for (const auto& r : records_)
      out.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  }
  // The bytes were copied under the lock; the disk is touched only after it is released.
  return plx_data::SaveWhole(kUsageFile, out);
}

void PlxInkUsage::RefreshInkSet(InkSetState& state, const InkSetConfig& config,
                                bool follow_detection) {
  // Limited to 0 to 8 so that the channel loops stay inside the arrays of the state.
  const int colours = std::clamp(config.number_of_colors, 0, InkSetState::kChannels);
  // Renamed before the pairs are compared and the usage records looked up, so both work with the
  // new names.
  for (auto& name : state.ink_names) name = MigrateInkName(name);

  // Removed before the folder is scanned below, so that the deleted waveform is no longer listed
  // as an ink.
  platform::RemoveFile("Inks/[S] Sensient Elvajet SY170.wf.test");
  platform::RemoveFile("Inks/[S] Sensient Elvajet SY170.wf");

  const std::uint8_t previous = state.dual_cmyk_detected;
  std::uint8_t detected = 0;
  if (config.number_of_colors == 8) {
    detected = 1;
    // Detected only if each of these four colour indices is on exactly two channels and both carry
    // the same ink. The size test comes first, which keeps channels[0] and channels[1] valid.
    for (std::uint8_t colour : {1, 8, 11, 6}) {
      std::vector<int> channels;
      for (int i = 0; i < InkSetState::kChannels; ++i) {
        if (state.colour_indices[i] == colour) channels.push_back(i);
      }
      if (channels.size() != 2 || state.ink_names[channels[0]] != state.ink_names[channels[1]])
        detected = 0;
    }
  }
  state.dual_cmyk_detected = detected;
  // The order decides which rule wins. No detection turns the mode off; a changed detection is
  // followed only on request; the force parameter then overrides both. A mode chosen earlier
  // therefore survives while the detection stays at 1.
  if (detected == 0) state.dual_cmyk_mode = 0;
  if (follow_detection && detected != previous) state.dual_cmyk_mode = detected;
  if (config.force_dual_cmyk == 1) state.dual_cmyk_mode = 1;
  // Mode 2 gets here only with detected at 1, because a 0 has already turned the mode off above,
  // so the undecided mode becomes 1.
  if (state.dual_cmyk_mode == 2) {
    LogPrint(GetLog(), plx_data::MainAppCategory(), "DualCMYK override parameter forced mode to %d",
             detected);
    state.dual_cmyk_mode = detected;
  }

  // The folders are read before lock_ is taken, so users of the table do not wait for the disk.
  std::vector<std::string> available = ScanAvailableInks();

  for (int i = 0; i < colours; ++i) {
    state.installed[i] = state.ink_names[i] != "Not set" && state.colour_indices[i] != 0 ? 1 : 0;
  }
  // Channels 4 to 7 mirror 3 to 0: 4 copies 3, and 7 copies 0. This has to follow the loop above,
  // whose installed flags it copies, and it sets the mode to 1 whatever was detected.
  if (config.model_id == 8 && config.number_of_heads == 2) {
    for (int i = 4; i < 8; ++i) {
      state.installed[i] = state.installed[7 - i];
      state.colour_indices[i] = state.colour_indices[7 - i];
      state.ink_names[i] = state.ink_names[7 - i];
    }
    state.dual_cmyk_mode = 1;
  }

  const auto now = static_cast<std::int32_t>(platform::Clock().Now().seconds);
  // Held to the end, so no reader sees the channels cleared but not yet set again.
  std::lock_guard lock(lock_);
  available_ = std::move(available);
  for (auto& r : records_) r.set_installed_channel(0);
  for (int i = 0; i < colours; ++i) {
    bool added = false;
    // Channels that are "Not set" get a record as well. When two channels share ink and colour,
    // the later one stays in the record: with channels 0 and 7 alike, installed_channel ends as 8.
    InkUsageRecord& r = FindOrAdd(state.ink_names[i], state.colour_indices[i], &added);
    if (added) {
      // A new record keeps last_seen at 0 until it is found again, by a later refresh or by
      // another channel in this one.
      r.set_first_seen(now);
    } else {
      r.set_last_seen(now);
    }
    r.set_installed_channel(static_cast<std::uint8_t>(i + 1));
  }
}

void PlxInkUsage::AddUsage(const std::string& ink_name, std::uint8_t colour_index, double ml,
                           int soft, int normal, int strong) {
  std::lock_guard lock(lock_);
  // An ink and colour not seen before starts a record with zero totals, so usage is counted even
  // before a refresh has listed it.
  InkUsageRecord& r = FindOrAdd(ink_name, colour_index, nullptr);
  r.set_ml_printed(r.ml_printed() + ml);
  r.set_cleanings(0, r.cleanings(0) + soft);
  r.set_cleanings(1, r.cleanings(1) + normal);
  r.set_cleanings(2, r.cleanings(2) + strong);
}

std::vector<InkUsageRecord> PlxInkUsage::Records() const {
  std::lock_guard lock(lock_);
  return records_;
}

// The list as of the last RefreshInkSet, not a new scan; before the first refresh it holds only
// "Not set".
std::vector<std::string> PlxInkUsage::AvailableInks() const {
  std::lock_guard lock(lock_);
  return available_;
}

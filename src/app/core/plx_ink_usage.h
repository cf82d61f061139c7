#pragma once
// The ink set kept in step with its parameters: the inks that can be chosen (one per waveform
// file in "Inks"), the installed channels, the dual-CMYK mode, and the ink usage table
// ("inkusage.dat", one 96-byte record per (ink, colour) ever installed). The application object
// owns the ink set variables (bound to parameters) and passes them in; the table is guarded by
// its own mutex.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/plx_job_records.h"

struct InkUsageRecord {
  static constexpr std::size_t kSize = 96;
  std::array<std::uint8_t, kSize> bytes{};

  std::string ink_name() const;
  void set_ink_name(const std::string& name);  // at most 31 characters
  std::uint8_t colour_index() const { return bytes[32]; }
  void set_colour_index(std::uint8_t c) { bytes[32] = c; }
  std::uint8_t installed_channel() const { return bytes[33]; }  // channel + 1, 0 = not installed
  void set_installed_channel(std::uint8_t c) { bytes[33] = c; }
  std::int32_t first_seen() const;
  void set_first_seen(std::int32_t t);
  std::int32_t last_seen() const;
  void set_last_seen(std::int32_t t);
  std::int32_t cleanings(int kind) const;  // soft, normal, strong (0..2)
  void set_cleanings(int kind, std::int32_t n);
  double ml_printed() const;
  void set_ml_printed(double ml);
};

// The ink set variables of the application object, passed in and out of a refresh.
struct InkSetState {
  static constexpr int kChannels = 8;
  std::array<std::string, kChannels> ink_names;  // "Not set" = no ink
  std::array<std::uint8_t, kChannels> colour_indices{};
  std::array<std::uint8_t, kChannels> installed{};
  std::uint8_t dual_cmyk_detected = 0;
  int dual_cmyk_mode = 2;  // "InkSet.EnableDualCMYKmode": 0 off, 1 on, 2 not decided
};

// The parameters a refresh reads.
struct InkSetConfig {
  int number_of_colors = 8;  // "HeadsLayout.NumberOfColors"
  int force_dual_cmyk = 0;   // "HeadsLayout.ForceDualCMYK"
  int model_id = 0;
  int number_of_heads = 0;  // "HeadsLayout.NumberOfHeads"
};

// The inks that can be chosen, read from the folders now: "Not set", the waveform files of "Inks"
// sorted by name, then those of "Inks/WFtest" as listed.
std::vector<std::string> ScanAvailableInks();

class PlxInkUsage {
 public:
  // Reads "inkusage.dat" (whole records only); when it is missing, rebuilds the table from the
  // printed jobs and saves it. Boot thread.
  void Load(const std::vector<PrintedJobRecord>& jobs);
  // Writes the whole table and commits it; true when every record was written.
  bool Save();
  // Renames, available inks, installed flags, dual-CMYK mode and usage records. Boot thread,
  // shut-down, after a restore and after the ink set changed on a page or the web.
  void RefreshInkSet(InkSetState& state, const InkSetConfig& config, bool follow_detection);

  // The ink printed and the cleanings of a job or a cleaning, added to the (ink, colour) record.
  void AddUsage(const std::string& ink_name, std::uint8_t colour_index, double ml, int soft,
                int normal, int strong);
  std::vector<InkUsageRecord> Records() const;
  // "Not set" first, then the inks of "Inks" sorted, then those of "Inks/WFtest".
  std::vector<std::string> AvailableInks() const;

 private:
  InkUsageRecord& FindOrAdd(const std::string& name, std::uint8_t colour, bool* added);

  mutable std::mutex lock_;
  std::vector<InkUsageRecord> records_;
  std::vector<std::string> available_{"Not set"};
};

#pragma once
// The print modes the printer can print, adapted to the machine. A job selects a row by the
// parameters the RIP sends; the rows also give the display texts, the ink counting its drop volumes
// and StatusPort the list of modes it reports.
//
// A print-mode code is up to four ASCII characters, the first in the least significant byte: the
// code "QH2A" is the bytes 0x51 0x48 0x32 0x41.
//
// Threads: InitPrintModes runs on the thread that changes the settings (start-up, the settings
// pages); readers of the active list are the job start, StatusPort and the panel. A call while a
// job runs leaves the running job's ring and worker count alone.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace print {

class PrintModeTable;

constexpr std::uint32_t ModeCode(const char* text) {
  std::uint32_t code = 0;
  for (int i = 0; i < 4 && text[i] != '\0'; ++i)
    code |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  return code;
}
std::string ModeCodeText(std::uint32_t code);

struct PrintModeRow {
  const char* label = nullptr;
  std::uint32_t code = 0;
  std::int16_t x_resolution = 0;
  std::int16_t y_resolution = 0;
  std::uint8_t passes = 0;
  std::uint8_t drops_per_dot = 0;  // highest grey level
  std::uint8_t high_quality = 0;
  std::uint8_t speed_class = 0;  // 0 to 3
  std::uint8_t highest_direction = 0;
  std::uint8_t max_volume_pl = 0;
  std::uint8_t grey_level_codes[3] = {};  // all 0: keep the job's
  std::uint8_t flags = 0;
  char text[46] = {};
};

inline constexpr int kPrintModeRows = 84;
inline constexpr std::uint8_t kModeTextile = 0x80;
inline constexpr std::uint8_t kModeUv = 0x40;
inline constexpr std::uint8_t kModeDualCmyk4 = 0x20;
inline constexpr std::uint8_t kModeDualCmyk = 0x10;
inline constexpr std::uint8_t kModeSingleInk = 0x08;

// What the table is adapted to: the machine's settings and the selected print settings, which
// initialisation may correct (the selections are written back through the setters).
struct PrintModeSettings {
  int model_id = 0;
  bool uv = false;
  bool dual_cmyk = false;
  int heads_per_color = 1;
  int selected_mode = 0;       // id 1321, an index into the active list
  int selected_direction = 0;  // id 1322
  int selected_level = 0;      // id 1314
  int active_heads_rows = 0;   // "Settings.ActiveHeadsRows"
  std::function<void(int)> set_direction;
  std::function<void(int)> set_level;
  std::function<void(int)> set_active_heads_rows;
  // Takes the option lists built (the table's ModeNames, DirectionNames, LevelNames and
  // BankNames) for the parameters that offer them.
  std::function<void(const PrintModeTable&)> set_lists;
};

struct BankConfiguration {
  int banks = 0;
  int offset = 0;
  std::string text;  // "%d: %d..%d"
};

class PrintModeTable {
 public:
  PrintModeTable();

  // Scales the rows once (the first call), selects the active rows and builds the lists.
  void Init(const PrintModeSettings& settings);

  const PrintModeRow* Rows() const { return rows_; }
  // The active rows in table order (pointers into Rows()).
  const std::vector<const PrintModeRow*>& Active() const { return active_; }
  // The first active row with the code, or null. Find and Name may be called from any thread.
  const PrintModeRow* Find(std::uint32_t code) const;
  // The display text of the first active mode with the code, or "Unknown print mode".
  const char* Name(std::uint32_t code) const;

  // Option lists for the panel, each ended by a null entry.
  const std::vector<const char*>& ModeNames() const { return mode_names_; }
  const std::vector<const char*>& DirectionNames() const { return direction_names_; }
  const std::vector<const char*>& LevelNames() const { return level_names_; }
  const std::vector<BankConfiguration>& Banks() const { return banks_; }
  const std::vector<const char*>& BankNames() const { return bank_names_; }

  static int PassFactor(int model_id);

 private:
  mutable std::mutex mu_;  // the active list against readers on other threads
  PrintModeRow rows_[kPrintModeRows + 1];
  bool scaled_ = false;
  std::vector<const PrintModeRow*> active_;
  std::vector<const char*> mode_names_{nullptr};
  std::vector<const char*> direction_names_{nullptr};
  std::vector<const char*> level_names_{nullptr};
  std::vector<BankConfiguration> banks_;
  std::vector<const char*> bank_names_{nullptr};
};

// The process-wide table, initialised by InitPrintModes (print_path.h).
PrintModeTable& PrintModeTableInstance();

// Where InitPrintModes reads the settings from; the application sets it at start-up. Without a
// source the table adapts to model 0 with one head per colour.
void SetPrintModeSettingsSource(std::function<PrintModeSettings()> source);

// Compute workers: the number of processors, at most 16; set by InitPrintModes between jobs.
int ComputeWorkerCount();
// Sets the count until the next InitPrintModes (between jobs; tests of a pool smaller than the
// channels).
void SetComputeWorkerCount(int workers);

// For InitPrintModes: the settings from the source, and the between-jobs reset of the ring slots
// and the worker count (nothing while a job runs).
PrintModeSettings CurrentPrintModeSettings();
void ResetJobEngineForModes();

}  // namespace print

// The display text of a code among the active modes, or "Unknown print mode".
const char* PrintModeName(std::uint32_t code);

/*
 * Turns a fixed table of print modes into the modes, names and head-bank choices that suit one
 * printer model and its ink settings. The constructor copies the raw rows. Init then scales them
 * for the model, filters them into the active list and rebuilds the null-terminated name lists
 * from that. Lookups by code search the active list alone, so they find nothing until Init has
 * run. The table has its own mutex, the settings source has another, and the compute worker count
 * is an atomic that needs neither.
 */
#include "print/print_modes.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "print/print_path.h"
#include "print/receive_ring.h"

namespace print {

namespace {

// The raw form of a row, in plain ints so that the table stays readable; the constructor narrows
// the values to the field widths of PrintModeRow.
struct RowSpec {
  // Init takes the first label that starts with T as the end of the rows it scales, so an ordinary
  // mode must neither start with T nor stand after the test rows.
  const char* label;
  const char* code;
  // The passes are those of a machine with pass factor 1, and 0 becomes 1 in Init. drops_per_dot
  // is also the highest ink level, so 3 drops give the 4 levels 0 to 3.
  int x_resolution, y_resolution, passes, drops_per_dot, high_quality, speed_class,
      highest_direction, max_volume_pl;
  int grey_level_codes[3];
  // A row is active when its flags share a bit with the ink kind and another test finds a shared
  // bit with the mask built in Init. The low bits 1, 2 and 4 stand for the pass factor itself:
  // 0xC1, 0x82 and 0x84 tie the three groups of test modes to factors 1, 2 and 4.
  int flags;
  // Null means that Init composes the text from the scaled figures.
  const char* fixed_text;
};

// Rows 72 to 83 are the single-pass test modes, whose texts are fixed.
constexpr RowSpec kRows[kPrintModeRows] = {
    {"@s", "s@Q2", 600, 300, 0, 3, 0, 2, 1, 18, {1, 3, 4}, 0xA0, nullptr},                    // 0
    {"@", "@", 300, 600, 1, 3, 0, 2, 1, 18, {1, 3, 4}, 0x88, nullptr},                        // 1
    {"@2", "2@", 300, 600, 2, 3, 0, 2, 1, 18, {1, 3, 4}, 0x88, nullptr},                      // 2
    {"@3", "3@", 300, 600, 3, 3, 0, 2, 1, 18, {1, 3, 4}, 0x88, nullptr},                      // 3
    {"@4", "4@", 300, 600, 4, 3, 0, 2, 1, 18, {1, 3, 4}, 0x88, nullptr},                      // 4
    {"As", "sAQ2", 1200, 300, 0, 3, 0, 1, 1, 12, {0, 0, 0}, 0xA0, nullptr},                   // 5
    {"A", "A", 600, 600, 1, 3, 0, 1, 1, 12, {0, 0, 0}, 0x88, nullptr},                        // 6
    {"A2", "2A", 600, 600, 2, 3, 0, 3, 1, 12, {0, 0, 0}, 0x88, nullptr},                      // 7
    {"A2", "QH2A", 600, 600, 2, 3, 1, 1, 1, 12, {0, 0, 0}, 0x88, nullptr},                    // 8
    {"A3", "3A", 600, 600, 3, 3, 0, 1, 1, 12, {0, 0, 0}, 0x88, nullptr},                      // 9
    {"A4", "4A", 600, 600, 4, 3, 0, 3, 1, 12, {0, 0, 0}, 0x88, nullptr},                      // 10
    {"A4", "QH4A", 600, 600, 4, 3, 1, 1, 1, 12, {0, 0, 0}, 0x88, nullptr},                    // 11
    {"A", "AQ2", 600, 600, 1, 3, 0, 3, 1, 12, {0, 0, 0}, 0x90, nullptr},                      // 12
    {"A2", "2AQ2", 600, 600, 2, 3, 0, 3, 1, 12, {0, 0, 0}, 0x90, nullptr},                    // 13
    {"A3", "3AQ2", 600, 600, 3, 3, 0, 3, 1, 12, {0, 0, 0}, 0x90, nullptr},                    // 14
    {"A4", "4AQ2", 600, 600, 4, 3, 0, 3, 1, 12, {0, 0, 0}, 0x90, nullptr},                    // 15
    {"Bs", "sBQ2", 1200, 300, 0, 3, 0, 0, 1, 18, {0, 0, 0}, 0xA0, nullptr},                   // 16
    {"B", "B", 600, 600, 1, 3, 0, 0, 1, 18, {0, 0, 0}, 0x88, nullptr},                        // 17
    {"B2", "2B", 600, 600, 2, 3, 0, 2, 1, 18, {0, 0, 0}, 0x88, nullptr},                      // 18
    {"B2", "QH2B", 600, 600, 2, 3, 1, 0, 1, 18, {0, 0, 0}, 0x88, nullptr},                    // 19
    {"B3", "3B", 600, 600, 3, 3, 0, 0, 1, 18, {0, 0, 0}, 0x88, nullptr},                      // 20
    {"B4", "4B", 600, 600, 4, 3, 0, 2, 1, 18, {0, 0, 0}, 0x88, nullptr},                      // 21
    {"B4", "QH4B", 600, 600, 4, 3, 1, 0, 1, 18, {0, 0, 0}, 0x88, nullptr},                    // 22
    {"B", "BQ2", 600, 600, 1, 3, 0, 2, 1, 18, {0, 0, 0}, 0x90, nullptr},                      // 23
    {"B2", "2BQ2", 600, 600, 2, 3, 0, 2, 1, 18, {0, 0, 0}, 0x90, nullptr},                    // 24
    {"B3", "3BQ2", 600, 600, 3, 3, 0, 2, 1, 18, {0, 0, 0}, 0x90, nullptr},                    // 25
    {"B4", "4BQ2", 600, 600, 4, 3, 0, 2, 1, 18, {0, 0, 0}, 0x90, nullptr},                    // 26
    {"C", "C", 600, 600, 2, 7, 0, 1, 2, 24, {1, 2, 3}, 0x88, nullptr},                        // 27
    {"C2", "2C", 600, 600, 4, 7, 0, 3, 1, 24, {1, 2, 3}, 0x88, nullptr},                      // 28
    {"C2", "QH2C", 600, 600, 4, 7, 1, 1, 1, 24, {1, 2, 3}, 0x88, nullptr},                    // 29
    {"C3", "3C", 600, 600, 6, 7, 0, 1, 1, 24, {1, 2, 3}, 0x88, nullptr},                      // 30
    {"C4", "4C", 600, 600, 8, 7, 0, 3, 1, 24, {1, 2, 3}, 0x88, nullptr},                      // 31
    {"C4", "QH4C", 600, 600, 8, 7, 1, 1, 1, 24, {1, 2, 3}, 0x88, nullptr},                    // 32
    {"C", "CQ2", 600, 600, 1, 7, 0, 1, 2, 24, {1, 2, 3}, 0x90, nullptr},                      // 33
    {"C2", "2CQ2", 600, 600, 2, 7, 0, 3, 1, 24, {1, 2, 3}, 0x90, nullptr},                    // 34
    {"C4", "4CQ2", 600, 600, 4, 7, 0, 3, 1, 24, {1, 2, 3}, 0x90, nullptr},                    // 35
    {"D", "D", 600, 600, 2, 8, 0, 0, 2, 36, {1, 3, 4}, 0x88, nullptr},                        // 36
    {"D2", "2D", 600, 600, 4, 8, 0, 2, 1, 36, {1, 3, 4}, 0x88, nullptr},                      // 37
    {"D2", "QH2D", 600, 600, 4, 8, 1, 0, 1, 36, {1, 3, 4}, 0x88, nullptr},                    // 38
    {"D3", "3D", 600, 600, 6, 8, 0, 0, 1, 36, {1, 3, 4}, 0x88, nullptr},                      // 39
    {"D4", "4D", 600, 600, 8, 8, 0, 2, 1, 36, {1, 3, 4}, 0x88, nullptr},                      // 40
    {"D4", "QH4D", 600, 600, 8, 8, 1, 0, 1, 36, {1, 3, 4}, 0x88, nullptr},                    // 41
    {"D", "DQ2", 600, 600, 1, 8, 0, 0, 2, 36, {1, 3, 4}, 0x90, nullptr},                      // 42
    {"D2", "2DQ2", 600, 600, 2, 8, 0, 2, 1, 36, {1, 3, 4}, 0x90, nullptr},                    // 43
    {"D4", "4DQ2", 600, 600, 4, 8, 0, 2, 1, 36, {1, 3, 4}, 0x90, nullptr},                    // 44
    {"E", "E", 600, 600, 3, 9, 0, 1, 1, 36, {1, 2, 3}, 0x88, nullptr},                        // 45
    {"E2", "2E", 600, 600, 6, 9, 0, 3, 1, 36, {1, 2, 3}, 0x88, nullptr},                      // 46
    {"F", "F", 600, 600, 4, 12, 0, 1, 1, 48, {1, 2, 3}, 0x88, nullptr},                       // 47
    {"G", "G", 600, 600, 3, 10, 0, 0, 1, 54, {1, 3, 4}, 0x88, nullptr},                       // 48
    {"H", "H", 600, 600, 4, 15, 0, 0, 1, 72, {1, 3, 4}, 0x88, nullptr},                       // 49
    {"U", "U", 600, 600, 1, 3, 0, 0, 1, 14, {1, 3, 4}, 0x48, nullptr},                        // 50
    {"U2", "2U", 600, 600, 2, 3, 0, 2, 1, 14, {1, 3, 4}, 0x48, nullptr},                      // 51
    {"U2", "QH2U", 600, 600, 2, 3, 1, 0, 1, 14, {1, 3, 4}, 0x48, nullptr},                    // 52
    {"U3", "3U", 600, 600, 3, 3, 0, 0, 1, 14, {1, 3, 4}, 0x48, nullptr},                      // 53
    {"U4", "4U", 600, 600, 4, 3, 0, 2, 1, 14, {1, 3, 4}, 0x48, nullptr},                      // 54
    {"U4", "QH4U", 600, 600, 4, 3, 1, 0, 1, 14, {1, 3, 4}, 0x48, nullptr},                    // 55
    {"U", "UQ2", 600, 600, 1, 3, 0, 2, 1, 14, {1, 3, 4}, 0x50, nullptr},                      // 56
    {"U2", "2UQ2", 600, 600, 2, 3, 0, 2, 1, 14, {1, 3, 4}, 0x50, nullptr},                    // 57
    {"U3", "3UQ2", 600, 600, 3, 3, 0, 2, 1, 14, {1, 3, 4}, 0x50, nullptr},                    // 58
    {"U4", "4UQ2", 600, 600, 4, 3, 0, 2, 1, 14, {1, 3, 4}, 0x50, nullptr},                    // 59
    {"V", "V", 600, 600, 2, 5, 0, 0, 2, 28, {1, 3, 4}, 0x48, nullptr},                        // 60
    {"V2", "2V", 600, 600, 4, 5, 0, 2, 1, 28, {1, 3, 4}, 0x48, nullptr},                      // 61
    {"V2", "QH2V", 600, 600, 4, 5, 1, 0, 1, 28, {1, 3, 4}, 0x48, nullptr},                    // 62
    {"V3", "3V", 600, 600, 6, 5, 0, 0, 1, 28, {1, 3, 4}, 0x48, nullptr},                      // 63
    {"V4", "4V", 600, 600, 8, 5, 0, 2, 1, 28, {1, 3, 4}, 0x48, nullptr},                      // 64
    {"V4", "QH4V", 600, 600, 8, 5, 1, 0, 1, 28, {1, 3, 4}, 0x48, nullptr},                    // 65
    {"V", "VQ2", 600, 600, 1, 5, 0, 0, 2, 28, {1, 3, 4}, 0x50, nullptr},                      // 66
    {"V2", "2VQ2", 600, 600, 2, 5, 0, 2, 1, 28, {1, 3, 4}, 0x50, nullptr},                    // 67
    {"V4", "4VQ2", 600, 600, 4, 5, 0, 2, 1, 28, {1, 3, 4}, 0x50, nullptr},                    // 68
    {"W", "W", 600, 600, 3, 8, 0, 0, 1, 42, {1, 3, 4}, 0x48, nullptr},                        // 69
    {"W2", "2W", 600, 600, 6, 8, 0, 2, 1, 42, {1, 3, 4}, 0x48, nullptr},                      // 70
    {"X", "X", 600, 600, 4, 10, 0, 0, 1, 56, {1, 3, 4}, 0x48, nullptr},                       // 71
    {"T1", "1T", 600, 600, 1, 4, 0, 0, 1, 18, {0, 0, 0}, 0xC1, "SinglePass Test StdSpeed"},   // 72
    {"T2", "2T", 600, 600, 1, 4, 0, 1, 1, 12, {0, 0, 0}, 0xC1, "SinglePass Test HiSpeed"},    // 73
    {"T3", "3T", 300, 600, 1, 4, 0, 2, 1, 18, {0, 0, 0}, 0xC1, "SinglePass Test FastSpeed"},  // 74
    {"T4", "4T", 300, 600, 1, 4, 0, 3, 1, 12, {0, 0, 0}, 0xC1, "SinglePass Test MaxSpeed"},   // 75
    {"T1", "1T", 600, 300, 1, 4, 0, 0, 1, 18, {0, 0, 0}, 0x82, "SinglePass Test StdSpeed"},   // 76
    {"T2", "2T", 600, 300, 1, 4, 0, 1, 1, 12, {0, 0, 0}, 0x82, "SinglePass Test HiSpeed"},    // 77
    {"T3", "3T", 300, 300, 1, 4, 0, 2, 1, 18, {0, 0, 0}, 0x82, "SinglePass Test FastSpeed"},  // 78
    {"T4", "4T", 300, 300, 1, 4, 0, 3, 1, 12, {0, 0, 0}, 0x82, "SinglePass Test MaxSpeed"},   // 79
    {"T1", "1T", 600, 150, 1, 4, 0, 0, 1, 12, {0, 0, 0}, 0x84, "SinglePass Test StdSpeed"},   // 80
    {"T2", "2T", 600, 150, 1, 4, 0, 1, 1, 18, {0, 0, 0}, 0x84, "SinglePass Test HiSpeed"},    // 81
    {"T3", "3T", 300, 150, 1, 4, 0, 2, 1, 18, {0, 0, 0}, 0x84, "SinglePass Test FastSpeed"},  // 82
    {"T4", "4T", 300, 150, 1, 4, 0, 3, 1, 18, {0, 0, 0}, 0x84, "SinglePass Test MaxSpeed"},   // 83
};

// Decides both the speed wording and whether speed class 3 survives scaling, so the two stay in
// step.
bool FourSpeedNames(int model_id) { return model_id == 8 || (model_id >= 10 && model_id <= 14); }

// The clamp keeps the index inside the four entries. The three-speed list repeats MaxSpeed, so
// classes 2 and 3 read the same there.
const char* SpeedName(int model_id, int speed_class) {
  static const char* const kFour[] = {"StdSpeed", "HiSpeed", "FastSpeed", "MaxSpeed"};
  static const char* const kThree[] = {"StdSpeed", "HiSpeed", "MaxSpeed", "MaxSpeed"};
  const int c = std::clamp(speed_class, 0, 3);
  return FourSpeedNames(model_id) ? kFour[c] : kThree[c];
}

// These models get pass factor 2 and, when dual CMYK is set, the additional kModeDualCmyk4 bit in
// the row filter.
bool DualCmykModel(int model_id) {
  return model_id == 4 || model_id == 7 || model_id == 10 || model_id == 14;
}

// Compares the whole code, so variants such as 2C or CQ2 do not match.
bool IsCOrD(std::uint32_t code) { return code == ModeCode("C") || code == ModeCode("D"); }

// Indexed by level, 0 to 16; the loop that fills the level names has to stop at 16 for this
// reason.
const char* const kLevelTexts[] = {"0", "1",  "2",  "3",  "4",  "5",  "6",  "7", "8",
                                   "9", "10", "11", "12", "13", "14", "15", "16"};

std::mutex source_mu;
// Allocated once and never freed, so it can be used during static construction and destruction.
// The callers hold source_mu while they touch it.
std::function<PrintModeSettings()>& Source() {
  static auto* source = new std::function<PrintModeSettings()>;
  return *source;
}

// One worker until a count is set or ResetJobEngineForModes takes it from the processor.
std::atomic<int> compute_workers{1};

}  // namespace

// The first character sits in the lowest byte and a zero byte ends the text: 0x41324851 gives
// QH2A, and 0x4132 gives 2A. Four characters fill the code and need no terminator.
std::string ModeCodeText(std::uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    if (c == '\0') break;
    text += c;
  }
  return text;
}

// The result serves twice in Init: as the multiplier of the passes and as a bit of the row filter.
// A new value would therefore have to be a single bit that the flags reserve for it.
int PrintModeTable::PassFactor(int model_id) {
  if (model_id == 8) return 4;
  return DualCmykModel(model_id) ? 2 : 1;
}

// Copies the rows unscaled and leaves the active list alone, because the model is not known yet.
// Rows with a fixed text receive it here and keep it.
PrintModeTable::PrintModeTable() {
  for (int i = 0; i < kPrintModeRows; ++i) {
    const RowSpec& s = kRows[i];
    PrintModeRow& r = rows_[i];
    r.label = s.label;
    r.code = ModeCode(s.code);
    r.x_resolution = static_cast<std::int16_t>(s.x_resolution);
    r.y_resolution = static_cast<std::int16_t>(s.y_resolution);
    r.passes = static_cast<std::uint8_t>(s.passes);
    r.drops_per_dot = static_cast<std::uint8_t>(s.drops_per_dot);
    r.high_quality = static_cast<std::uint8_t>(s.high_quality);
    r.speed_class = static_cast<std::uint8_t>(s.speed_class);
    r.highest_direction = static_cast<std::uint8_t>(s.highest_direction);
    r.max_volume_pl = static_cast<std::uint8_t>(s.max_volume_pl);
    for (int k = 0; k < 3; ++k)
      r.grey_level_codes[k] = static_cast<std::uint8_t>(s.grey_level_codes[k]);
    r.flags = static_cast<std::uint8_t>(s.flags);
    if (s.fixed_text) std::snprintf(r.text, sizeof r.text, "%s", s.fixed_text);
  }
}

// May run again whenever the settings change. It refills the name lists and destroys the old bank
// texts, so pointers taken into them earlier must be fetched anew.
void PrintModeTable::Init(const PrintModeSettings& settings) {
  std::lock_guard lock(mu_);
  const int model = settings.model_id;
  const int factor = PassFactor(model);
  // The rows are scaled in place, so a second round would multiply again: 2 passes at factor 2
  // would become 4 and then 8. The figures and texts therefore follow the model of the first Init,
  // while the filter below is worked out on each call.
  if (!scaled_) {
    scaled_ = true;
    for (int i = 0; i < kPrintModeRows && rows_[i].label[0] != 'T'; ++i) {
      PrintModeRow& r = rows_[i];
      // The max turns the 0 passes of rows such as @s into 1, whatever the factor. The largest
      // product is 8 times 4, or 32, which fits the byte.
      r.passes = static_cast<std::uint8_t>(std::max(1, r.passes * factor));
      if (!FourSpeedNames(model) && r.speed_class > 1) r.speed_class = 2;
      // For example, row 11 on model 8 has 4 passes times 4 and 3 drops, and reads "A4: 16passes
      // 4levels HiSpeed HQ".
      std::snprintf(r.text, sizeof r.text, "%s: %d%s %dlevels %s%s", r.label, r.passes,
                    r.passes == 1 ? "pass" : "passes", r.drops_per_dot + 1,
                    SpeedName(model, r.speed_class), r.high_quality == 1 ? " HQ" : "");
    }
  }

  // One shared bit is enough to admit a row, so the factor and the ink bits are alternatives and
  // not joint conditions. This is how the test rows come in by their factor bit alone.
  int mask = factor;
  if (settings.dual_cmyk)
    mask |= kModeDualCmyk | (DualCmykModel(model) ? kModeDualCmyk4 : 0);
  else
    mask |= kModeSingleInk;
  const int kind = settings.uv ? kModeUv : kModeTextile;
  // The active list points into rows_ and keeps the table order, which the selected mode index
  // below relies on.
  active_.clear();
  for (int i = 0; i < kPrintModeRows; ++i)
    if ((rows_[i].flags & kind) && (rows_[i].flags & mask)) active_.push_back(&rows_[i]);

  // The names run parallel to the active list, so one index serves both. The first active test row
  // has the code 1T and ends the names; the test modes stay active and can still be found by code.
  mode_names_.clear();
  for (const PrintModeRow* r : active_) {
    if (r->code == ModeCode("1T")) break;
    mode_names_.push_back(r->text);
  }
  mode_names_.push_back(nullptr);

  // An index out of range leaves this null. The lists then offer the two plain directions and
  // level 0 only, and no setting is corrected.
  const PrintModeRow* selected = nullptr;
  if (settings.selected_mode >= 0 && settings.selected_mode < static_cast<int>(active_.size()))
    selected = active_[static_cast<std::size_t>(settings.selected_mode)];
  direction_names_ = {"Unidirection", "Bidirection"};
  if (selected && IsCOrD(selected->code)) direction_names_.push_back("SmartBidi");
  direction_names_.push_back(nullptr);
  level_names_.clear();
  // The bound is inclusive: 3 drops per dot give the names 0, 1, 2 and 3.
  const int levels = selected ? selected->drops_per_dot : 0;
  for (int l = 0; l <= levels && l <= 16; ++l) level_names_.push_back(kLevelTexts[l]);
  level_names_.push_back(nullptr);
  // Puts back choices that the selected mode does not offer: direction 2 exists only for C and D,
  // and the level may not exceed the drops per dot. The setters run while mu_ is held, so they
  // must not wait for another thread that needs this table.
  if (selected) {
    if (settings.selected_direction == 2 && !IsCOrD(selected->code) && settings.set_direction)
      settings.set_direction(0);
    if (settings.selected_level > selected->drops_per_dot && settings.set_level)
      settings.set_level(selected->drops_per_dot);
  }

  banks_.clear();
  // Lists each run of adjacent heads, the longest first. With 3 heads this gives 1..3, then 1..2
  // and 2..3, then 1..1, 2..2 and 3..3: n(n+1)/2 entries. Zero or negative heads give none.
  const int heads = std::max(0, settings.heads_per_color);
  for (int b = heads; b >= 1; --b) {
    for (int o = 0; o <= heads - b; ++o) {
      char text[40];  // three ints of up to 11 characters and their separators
      std::snprintf(text, sizeof text, "%d: %d..%d", b, o + 1, o + b);
      banks_.push_back({b, o, text});
    }
  }
  bank_names_.clear();
  // A separate loop, because banks_ may reallocate while it grows and move its strings, which
  // would leave earlier c_str pointers dangling.
  for (const BankConfiguration& b : banks_) bank_names_.push_back(b.text.c_str());
  bank_names_.push_back(nullptr);
  // An index past the end falls back to entry 0, the run of all heads. With no banks the setter is
  // called even for index 0.
  if (settings.active_heads_rows >= static_cast<int>(banks_.size()) &&
      settings.set_active_heads_rows)
    settings.set_active_heads_rows(0);
}

// Null for a code that is in the table but filtered out for this machine. Codes such as 1T occur
// in three rows, and the first active one wins. The pointer outlives the lock because it refers to
// a row of the table, not to an entry of the active list.
const PrintModeRow* PrintModeTable::Find(std::uint32_t code) const {
  std::lock_guard lock(mu_);
  for (const PrintModeRow* r : active_)
    if (r->code == code) return r;
  return nullptr;
}

// Takes no lock itself, since Find already locks mu_. The text belongs to the row, so the caller
// must not free it.
const char* PrintModeTable::Name(std::uint32_t code) const {
  const PrintModeRow* r = Find(code);
  return r ? r->text : "Unknown print mode";
}

// Built on first use and never destroyed, so rows and texts handed out stay valid until the
// process ends.
PrintModeTable& PrintModeTableInstance() {
  static auto* table = new PrintModeTable;
  return *table;
}

void SetPrintModeSettingsSource(std::function<PrintModeSettings()> source) {
  std::lock_guard lock(source_mu);
  Source() = std::move(source);
}

int ComputeWorkerCount() { return compute_workers.load(); }
// Out-of-range counts are clamped, not refused: 0 gives 1 and 40 gives 16.
void SetComputeWorkerCount(int workers) { compute_workers.store(std::clamp(workers, 1, 16)); }

// Called between jobs only for the ring and the workers: a running job keeps both.
void ResetJobEngineForModes() {
  if (JobState.load() != kJobIdle) return;
  TheReceiveRing().Release();
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1; 24
  // processors give 16 workers.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  compute_workers.store(static_cast<int>(std::min(cpus, 16u)));
}

// Calls the source with source_mu held, so it cannot be replaced while it runs. For the same
// reason a source must not call this function or SetPrintModeSettingsSource. Without a source the
// default settings are returned.
PrintModeSettings CurrentPrintModeSettings() {
  std::lock_guard lock(source_mu);
  return Source() ? Source()() : PrintModeSettings{};
}

}  // namespace print

// The entry point outside the namespace. A code that is not active yields the text for an unknown
// mode, never null.
const char* PrintModeName(std::uint32_t code) { return print::PrintModeTableInstance().Name(code); }

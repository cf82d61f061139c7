#pragma once
// The eight named fonts of the operator interface, shared by every window of the process, and
// their loading from a skin: every file of the skin's "Fonts" folder is added for the process,
// then "Fonts.txt" assigns each slot a face and a cell height ("BIG,DejaVu Sans,40").

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/font_engine.h"

inline constexpr int kFontSlots = 8;
// Slot names of "Fonts.txt", by index (the widget style's font bits).
inline constexpr std::array<const char*, kFontSlots> kFontSlotNames = {
    "DEFAULT", "TINY", "SMALL", "MEDIUM", "BIG", "HUGE", "BOOT", "NONE"};

// One usable line of "Fonts.txt".
struct FontLine {
  int slot = 0;
  std::string face;
  int height = 0;
};

// A line of "Fonts.txt" (at most 63 characters, three comma-separated fields: the slot name
// exactly as in the table, the face, a leading decimal height of 1 to 1000); nullopt for a line
// that is to be skipped.
std::optional<FontLine> ParseFontLine(std::string_view line);

class QELfonts {
 public:
  static QELfonts& Instance();

  // The font of a slot; null while none is loaded.
  std::shared_ptr<platform::Font> Get(int slot);
  // The font text uses when a context selected none (the bundled face, 16 pixels).
  std::shared_ptr<platform::Font> Default();
  void Set(int slot, std::shared_ptr<platform::Font> font);
  // Loads the skin's font files and font list (see above). A missing folder or file, or an
  // empty file, keeps the fonts as they are; an unreadable font file is logged and skipped.
  void Load(const std::string& skin_folder, const std::string& default_skin_folder);
  // The first 8 font files added.
  std::vector<std::string> Paths();
  // Forgets every font (tests).
  void Clear();

 private:
  std::mutex mu_;
  std::array<std::shared_ptr<platform::Font>, kFontSlots> fonts_;
  std::shared_ptr<platform::Font> default_;
  std::vector<std::string> paths_;
  bool fallback_set_ = false;
};

/*
 * Turns a skin's font files and font list into the fonts that windows fetch by slot. Load settles
 * the fallback face first, then adds the folder's files, and creates the listed fonts last,
 * because a listed face may come from a file just added. One mutex guards the slots, the default
 * font and the remembered paths. It is not recursive, so Load holds it only in short blocks and
 * calls Set and Get, which lock it themselves, outside them.
 */
#include "frameworklib/ui/fonts.h"

#include <cstring>

#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/utils.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kMaxLine = 63;
constexpr int kMaxHeight = 1000;
constexpr int kDefaultFontHeight = 16;
constexpr std::size_t kRememberedPaths = 8;
// The bundled face: the Default skin ships it; the system's copy serves when the skin lacks it.
constexpr const char* kFallbackFile = "DejaVuSans.ttf";
constexpr const char* kSystemFallback = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string Join(const std::string& a, const std::string& b) { return JoinPath(a, b); }

}  // namespace

std::optional<FontLine> ParseFontLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The line ending is already stripped and does not count; a longer line is skipped whole, not
  // cut.
  if (line.size() > kMaxLine) return std::nullopt;
  const std::size_t c1 = line.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::size_t c2 = line.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const std::string_view slot = line.substr(0, c1);
  const std::string_view face = line.substr(c1 + 1, c2 - c1 - 1);
  std::string_view height = line.substr(c2 + 1);
  // A third comma ends the height, so "BIG,DejaVu Sans,40,x" still gives 40.
  if (const std::size_t c3 = height.find(','); c3 != std::string_view::npos) {
    height = height.substr(0, c3);
  }
  FontLine out;
  out.slot = -1;
  for (int i = 0; i < kFontSlots; ++i) {
    if (slot == kFontSlotNames[i]) out.slot = i;
  }
  if (out.slot < 0) return std::nullopt;
  int value = 0;
  std::size_t digits = 0;
  while (digits < height.size() && height[digits] >= '0' && height[digits] <= '9') {
    value = value * 10 + (height[digits] - '0');
    // Checked after each digit, so value is at most 1000 before the next multiplication and a long
    // run of digits cannot overflow it.
    if (value > kMaxHeight) return std::nullopt;
    ++digits;
  }
  // Text after the digits is ignored ("40px" gives 40), but a leading space or sign leaves no
  // digits and the line is skipped.
  if (digits == 0 || value == 0) return std::nullopt;
  out.face = std::string(face);
  out.height = value;
  return out;
}

QELfonts& QELfonts::Instance() {
  static QELfonts& fonts = *new QELfonts;  // shared with threads that may outlive main
  return fonts;
}

// The caller gets shared ownership, so its font stays valid when Set or Clear drops the slot's own
// reference.
std::shared_ptr<platform::Font> QELfonts::Get(int slot) {
  if (slot < 0 || slot >= kFontSlots) return nullptr;
  std::lock_guard lock(mu_);
  return fonts_[slot];
}

std::shared_ptr<platform::Font> QELfonts::Default() {
  std::lock_guard lock(mu_);
  if (!default_) {
    if (!fallback_set_) {
      fallback_set_ = platform::FontEngine::Instance().SetFallbackFile(kSystemFallback);
    }
    default_ = platform::FontEngine::Instance().CreateFont("", kDefaultFontHeight);
  }
  return default_;
}

void QELfonts::Set(int slot, std::shared_ptr<platform::Font> font) {
  if (slot < 0 || slot >= kFontSlots) return;
  std::lock_guard lock(mu_);
  fonts_[slot] = std::move(font);
}

std::vector<std::string> QELfonts::Paths() {
  std::lock_guard lock(mu_);
  return paths_;
}

void QELfonts::Clear() {
  std::lock_guard lock(mu_);
  fonts_ = {};
  paths_.clear();
}

void QELfonts::Load(const std::string& skin_folder, const std::string& default_skin_folder) {
  platform::FontEngine& engine = platform::FontEngine::Instance();
  {
    // The default skin's face is the fallback; the system's copy until a skin brings one.
    std::lock_guard lock(mu_);
    const std::string bundled =
        platform::NativePath(Join(Join(default_skin_folder, "Fonts"), kFallbackFile));
    // A skin's own face replaces the earlier fallback. Without one, the system copy is tried only
    // while no fallback is set, so a previous skin's face stays in use.
    if (engine.SetFallbackFile(bundled)) {
      fallback_set_ = true;
    } else if (!fallback_set_) {
      fallback_set_ = engine.SetFallbackFile(kSystemFallback);
    }
  }
  const std::string folder = Join(skin_folder, "Fonts");
  for (const platform::DirEntry& e : platform::ListDirectory(Join(folder, "*"))) {
    if (e.name.empty() || e.name[0] == '.' || e.is_directory) continue;
    const std::string path = Join(folder, e.name);
    if (!engine.AddFontFile(platform::NativePath(path))) {
      LogPrint(GetLog(), 0, "Font file %s cannot be read", path.c_str());
      continue;
    }
    std::lock_guard lock(mu_);
    // The limit applies to the remembered list alone; later files have still been added to the
    // engine.
    if (paths_.size() < kRememberedPaths) paths_.push_back(path);
  }
  const std::optional<std::string> text =
      ReadBoundedFile(Join(skin_folder, "Fonts.txt"), file_limits::kFontList, true);
  if (!text) return;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::optional<FontLine> line =
        ParseFontLine(std::string_view(*text).substr(at, end - at));
    at = end + 1;
    // A skipped line leaves its slot's font as it was; when a slot is listed twice, the last line
    // wins.
    if (!line) continue;
    Set(line->slot, engine.CreateFont(line->face, line->height));
  }
  // Warm-up: every font renders a glyph before the first page is drawn.
  for (int slot = 0; slot < kFontSlots; ++slot) {
    if (const std::shared_ptr<platform::Font> font = Get(slot)) font->GetGlyph(U'x');
  }
}

#include "platform/font_engine.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace platform {
namespace {

// FreeType's library and face calls other than rendering on one face share its state.
std::mutex& LibraryMutex() {
  static std::mutex mu;
  return mu;
}

// Files are kept by canonical path: the working folder may change after they were added.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

FontEngine& FontEngine::Instance() {
  static FontEngine& engine = *new FontEngine;  // lives for the process: fonts outlive exit paths
  return engine;
}

FontEngine::FontEngine() {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) == 0) library_ = lib;
}

FontEngine::~FontEngine() = default;

bool FontEngine::AddFontFile(const std::string& relative_path) {
  const std::string path = Absolute(relative_path);
  std::lock_guard lock(mu_);
  if (library_ == nullptr) return false;
  std::lock_guard lib_lock(LibraryMutex());
  FT_Face face = nullptr;
  if (FT_New_Face(static_cast<FT_Library>(library_), path.c_str(), 0, &face) != 0) return false;
  // Records the open face and closes it.
  const auto add = [&](long index) {
    const FT_Long style = face->style_flags;
    files_.push_back({path, index, face->family_name ? face->family_name : "", style == 0,
                      (style & FT_STYLE_FLAG_BOLD) != 0 && (style & FT_STYLE_FLAG_ITALIC) == 0});
    FT_Done_Face(face);
  };
  const long faces = face->num_faces;
  add(0);
  for (long i = 1; i < faces && i < 16; ++i) {
    if (FT_New_Face(static_cast<FT_Library>(library_), path.c_str(), i, &face) == 0) add(i);
  }
  return true;
}

bool FontEngine::SetFallbackFile(const std::string& relative_path) {
  const std::string path = Absolute(relative_path);
  std::lock_guard lock(mu_);
  if (library_ == nullptr) return false;
  std::lock_guard lib_lock(LibraryMutex());
  FT_Face face = nullptr;
  if (FT_New_Face(static_cast<FT_Library>(library_), path.c_str(), 0, &face) != 0) return false;
  FT_Done_Face(face);
  fallback_ = path;
  return true;
}

std::vector<std::string> FontEngine::Families() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Entry& e : files_) out.push_back(e.family);
  return out;
}

std::shared_ptr<Font> FontEngine::CreateFont(const std::string& family, int cell_height) {
  std::string path, fallback;
  long index = 0;
  {
    std::lock_guard lock(mu_);
    // Face names compare without case, as the system's font mapper does; the last regular
    // (normal weight, upright) file added with the family wins, so a skin's own file overrides
    // an earlier one; a bold or italic file serves only a family that has no other.
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (strcasecmp(it->family.c_str(), family.c_str()) != 0) continue;
      if (path.empty() || it->regular) {
        path = it->path;
        index = it->index;
      }
      if (it->regular) break;
    }
    fallback = fallback_;
  }
  // A file that went away since it was added gives the fallback as well.
  std::shared_ptr<Font> font = path.empty() ? nullptr : Open(path, index, cell_height);
  if (!font && !fallback.empty()) font = Open(fallback, 0, cell_height);
  return font;
}

std::shared_ptr<Font> FontEngine::CreateBoldFont(const std::string& family, int cell_height) {
  std::string path;
  long index = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (it->bold && strcasecmp(it->family.c_str(), family.c_str()) == 0) {
        path = it->path;
        index = it->index;
        break;
      }
    }
  }
  std::shared_ptr<Font> font = path.empty() ? nullptr : Open(path, index, cell_height);
  return font ? font : CreateFont(family, cell_height);
}

std::shared_ptr<Font> FontEngine::Open(const std::string& path, long index, int cell_height) {
  std::lock_guard lib_lock(LibraryMutex());
  if (library_ == nullptr) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(static_cast<FT_Library>(library_), path.c_str(), index, &face) != 0) {
    return nullptr;
  }
  // A positive height is the cell height: ascent plus descent, as the system sizes fonts.
  FT_Size_RequestRec request{};
  request.type = FT_SIZE_REQUEST_TYPE_CELL;
  request.height = static_cast<FT_Long>(std::clamp(cell_height, 1, 1000)) << 6;
  if (FT_Request_Size(face, &request) != 0) {
    FT_Done_Face(face);
    return nullptr;
  }
  std::shared_ptr<Font> font(new Font);
  font->face_ = face;
  font->family_ = face->family_name ? face->family_name : "";
  // Ascent rounded, the descent the rest of the cell: lines are exactly the cell height apart,
  // as the system lays them out.
  const int cell = std::clamp(cell_height, 1, 1000);
  const double units = static_cast<double>(face->ascender) - face->descender;
  const int ascent = units > 0 ? static_cast<int>(cell * face->ascender / units + 0.5)
                               : static_cast<int>((face->size->metrics.ascender + 32) >> 6);
  font->ascent_ = std::clamp(ascent, 1, cell);
  font->descent_ = cell - font->ascent_;
  return font;
}

Font::~Font() {
  std::lock_guard lib_lock(LibraryMutex());
  if (face_ != nullptr) FT_Done_Face(static_cast<FT_Face>(face_));
}

const Glyph& Font::GetGlyph(char32_t c) {
  std::lock_guard lock(mu_);
  auto it = glyphs_.find(c);
  if (it != glyphs_.end()) return *it->second;
  auto glyph = std::make_unique<Glyph>();
  FT_Face face = static_cast<FT_Face>(face_);
  const FT_UInt index = FT_Get_Char_Index(face, c);
  if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) == 0 &&
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
    const FT_Bitmap& bm = face->glyph->bitmap;
    glyph->left = face->glyph->bitmap_left;
    glyph->top = face->glyph->bitmap_top;
    glyph->advance = static_cast<int>((face->glyph->advance.x + 32) >> 6);
    if (bm.pixel_mode == FT_PIXEL_MODE_GRAY && bm.buffer != nullptr) {
      glyph->width = static_cast<int>(bm.width);
      glyph->height = static_cast<int>(bm.rows);
      glyph->coverage.resize(static_cast<std::size_t>(glyph->width) * glyph->height);
      for (int y = 0; y < glyph->height; ++y) {
        std::memcpy(glyph->coverage.data() + static_cast<std::size_t>(y) * glyph->width,
                    bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch, glyph->width);
      }
    }
  }
  return *glyphs_.emplace(c, std::move(glyph)).first->second;
}

}  // namespace platform

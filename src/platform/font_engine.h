#pragma once
// Stands in for the system's font resources and font objects: font files added for the
// process, fonts created by face (family) name and cell height, glyphs rendered with grey
// anti-aliasing (FreeType). A face that no added file has falls back to the fallback file.
// Every member may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Glyph {
  int left = 0;  // pixels from the pen position to the coverage's first column
  int top = 0;   // pixels from the baseline up to the coverage's first row
  int width = 0;
  int height = 0;
  int advance = 0;                     // pixels to the next pen position
  std::vector<std::uint8_t> coverage;  // width * height, 0..255
};

class Font {
 public:
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // The glyph of a code point (rendered once, then kept); a missing glyph gives the face's
  // missing-glyph box.
  const Glyph& GetGlyph(char32_t c);
  int ascent() const { return ascent_; }
  int descent() const { return descent_; }
  int height() const { return ascent_ + descent_; }
  const std::string& family() const { return family_; }

 private:
  friend class FontEngine;
  Font() = default;
  void* face_ = nullptr;  // FT_Face
  std::string family_;
  int ascent_ = 0;
  int descent_ = 0;
  std::mutex mu_;
  std::map<char32_t, std::unique_ptr<Glyph>> glyphs_;
};

class FontEngine {
 public:
  static FontEngine& Instance();

  // Adds a font file for the life of the process; false (nothing added) when it is no font.
  bool AddFontFile(const std::string& path);
  // The file used for a face no added file has (the bundled font). False when it is no font.
  bool SetFallbackFile(const std::string& path);
  // A font of the family at a cell height (ascent plus descent) in pixels; null only when
  // neither the family nor the fallback can be opened.
  std::shared_ptr<Font> CreateFont(const std::string& family, int cell_height);
  // The bold upright face of the family at a cell height; the regular face (or the fallback)
  // when no bold file of the family was added.
  std::shared_ptr<Font> CreateBoldFont(const std::string& family, int cell_height);
  // The families of the added files, in the order added.
  std::vector<std::string> Families();

 private:
  FontEngine();
  ~FontEngine();
  struct Entry {
    std::string path;
    long index;
    std::string family;
    bool regular;  // neither bold nor italic
    bool bold;     // bold and upright
  };
  std::shared_ptr<Font> Open(const std::string& path, long index, int cell_height);

  std::mutex mu_;
  void* library_ = nullptr;  // FT_Library; FreeType's library object is not thread-safe
  std::vector<Entry> files_;
  std::string fallback_;
};

}  // namespace platform

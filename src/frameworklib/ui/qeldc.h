#pragma once
// The drawing context of a 32-bit surface, with the framework's image, frame, shadow and text
// operations. All images are premultiplied (bitmap.h). Every operation clips to its target
// surface and to the clip region, so a rectangle partly or wholly outside draws only what lies
// inside. A context is used by one thread at a time (a window's drawing mutex serialises
// widget painting).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/ui/bitmap.h"

namespace platform {
class Font;
}

// Region combination modes of SetClip (the system's values).
inline constexpr int RGN_AND = 1;
inline constexpr int RGN_OR = 2;
inline constexpr int RGN_XOR = 3;
inline constexpr int RGN_DIFF = 4;
inline constexpr int RGN_COPY = 5;

// Text format flags of DrawText (the system's values: layout files and column stops carry them).
inline constexpr int DT_TOP = 0x0;
inline constexpr int DT_LEFT = 0x0;
inline constexpr int DT_CENTER = 0x1;
inline constexpr int DT_RIGHT = 0x2;
inline constexpr int DT_VCENTER = 0x4;
inline constexpr int DT_BOTTOM = 0x8;
inline constexpr int DT_WORDBREAK = 0x10;
inline constexpr int DT_SINGLELINE = 0x20;
inline constexpr int DT_NOCLIP = 0x100;
inline constexpr int DT_CALCRECT = 0x400;
inline constexpr int DT_NOPREFIX = 0x800;
inline constexpr int DT_END_ELLIPSIS = 0x8000;

struct PointF {
  float x = 0;
  float y = 0;
};

struct TextSize {
  int cx = 0;
  int cy = 0;
};

// One DrawText call as laid out: the box of its glyphs' pixels before any clipping, the
// rectangle it was given (which clips it unless DT_NOCLIP), and the text.
struct DrawnText {
  ui::Rect ink;
  ui::Rect limit;
  std::u32string text;
};

class QELdc {
 public:
  QELdc() = default;
  explicit QELdc(ui::Bitmap* target) { SelectBitmap(target); }

  // The surface drawn on (may be null: every operation then does nothing). Removes the clip.
  void SelectBitmap(ui::Bitmap* target);
  ui::Bitmap* target() const { return target_; }

  // The image at its size (alpha < 0: opaque copy, else a blend with constant alpha & 0xFF), or
  // at another size as nine slices with 10-pixel corners. w or h 0 means the image's own.
  void DrawImage(int x, int y, int w, int h, const ui::Bitmap* image, int alpha);
  // The whole image stretched into the rectangle and blended; nothing when skip is set.
  void DrawStretched(int x, int y, int w, int h, const ui::Bitmap* image, int alpha, bool skip);
  void DrawBitmap(int x, int y, const ui::Bitmap* image, int alpha);
  // The skin's bevel (bevel 0..2, variant 0 empty / 1 filled) and button frame (variant 0..1,
  // state 0..4) images drawn by DrawImage with alpha 255.
  void DrawBevel(int x, int y, int w, int h, int bevel, int variant);
  void DrawButtonFrame(int x, int y, int w, int h, int variant, int state);
  // A soft black shadow of a w x h box: centred on it when placement < 0, else moved radius
  // pixels right and down.
  void DrawShadowBox(int x, int y, int w, int h, int radius, int placement, int alpha);
  // A soft black shadow shaped like the image (strength 192), placed as DrawShadowBox.
  void DrawImageShadow(int x, int y, const ui::Bitmap* image, int radius, int placement, int mode);
  // The colour laid over the rectangle with constant alpha (no per-pixel alpha).
  void FillAlpha(int x, int y, int w, int h, int red, int green, int blue, int alpha);
  // Connected straight segments through the points, width pixels wide, anti-aliased, in the
  // colour 0x00BBGGRR at alpha: pixel centres lie on whole coordinates, the ends and joins are
  // round, and a pixel that two segments cover is laid once. Fewer than two points, or points
  // that all coincide, draw nothing.
  void DrawPolyline(const PointF* points, int count, float width, std::uint32_t colorref,
                    int alpha);
  // w or h 0 removes the clip region; otherwise the rectangle is combined with it by mode (no
  // region counts as the whole surface).
  void SetClip(int x, int y, int w, int h, int mode);

  // Plain copies for the window surfaces: the rectangle of src at the same position.
  void CopyFrom(const ui::Bitmap& src, int x, int y, int w, int h);
  void FillSolid(int x, int y, int w, int h, std::uint32_t pixel);

  // Selects font (style >> 3) & 7 when it is loaded; returns the previously selected slot
  // (-1: the default font).
  int SelectFont(int style);
  // Selects a slot directly (-1: the default font).
  void SelectFontSlot(int slot) { font_slot_ = slot, own_font_.reset(); }
  // Selects a font of its own (null: back to the slots).
  void SelectFontObject(std::shared_ptr<platform::Font> font) { own_font_ = std::move(font); }
  // The colour of text, 0x00BBGGRR.
  std::uint32_t SetTextColor(std::uint32_t colorref);
  // Draws text in the rectangle with the format flags (DT_*); count -1 means up to the NUL.
  // Narrow text is the program's ANSI text (Windows-1252 where it is not UTF-8). Returns the
  // text's height; DT_CALCRECT only sets rect's right and bottom to the text's extent.
  int DrawText(const char* text, int count, ui::Rect* rect, int format);
  int DrawText(const wchar_t* text, int count, ui::Rect* rect, int format);
  // The extent of one line in the selected font; 0 x 0 when there is no font.
  TextSize GetTextSize(const char* text, int count);
  TextSize GetTextSize(const wchar_t* text, int count);
  // While set, every text drawn with visible glyphs is appended to the list (null stops it): the
  // layout checks read where captions landed and whether their rectangle cut them.
  void RecordTexts(std::vector<DrawnText>* into) { recorded_ = into; }

 private:
  template <typename F>
  void ForEachSpan(ui::Rect r, F&& f) const;
  void Blend(int dx, int dy, int dw, int dh, const ui::Bitmap& src, int sx, int sy, int sw, int sh,
             int constant_alpha);
  void Copy(int dx, int dy, const ui::Bitmap& src, int sx, int sy, int w, int h);
  int DrawWide(std::u32string_view text, ui::Rect* rect, int format);
  platform::Font* CurrentFont(std::shared_ptr<platform::Font>& hold) const;

  ui::Bitmap* target_ = nullptr;
  bool clip_on_ = false;
  ui::Rect clip_bounds_;
  std::vector<std::uint8_t> clip_mask_;  // empty: the region is exactly clip_bounds_
  int font_slot_ = -1;
  std::shared_ptr<platform::Font> own_font_;
  std::uint32_t text_color_ = 0;
  std::vector<DrawnText>* recorded_ = nullptr;
};

namespace ui {
// The shadow bitmap of an image: (w + 6r) x (h + 6r), black, its alpha from the image's alpha
// (mode 0) or brightness (mode 1) scaled by strength / 255 and blurred with radius r.
Bitmap MakeShadow(const Bitmap& image, int radius, int strength, int mode);
// The images DrawBevel and DrawButtonFrame use; set by the panel's skin loader.
struct FrameImages {
  const Bitmap* bevel[3][2] = {};
  const Bitmap* button[2][5] = {};
};
void SetFrameImages(const FrameImages& images);
}  // namespace ui

#pragma once
// The raster on which the internal test prints draw before they feed their lines into the job
// engine. Pixels are stored in the receive ring's packed form (2 or 4 bits per pixel, most
// significant bits first), so a row is handed to a ring slot with a plain byte copy.
//
// Threads: a canvas belongs to the thread that made it (the test-print thread). The text and
// image sources below may be used from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image_codec.h"
#include "platform/large_buffer.h"

namespace print {

// Text flags of Canvas::Text.
inline constexpr int kTextAlignMask = 0x3;         // 0 left, 1 centred, 2 right
inline constexpr int kTextTurnMask = 0x30000000;   // 0, 90 clockwise, 180, 90 counter-clockwise
inline constexpr int kTextTurnShift = 28;
inline constexpr int kTextBold = 0x40000000;

// One line of text rendered into a box of width rounded up to 4 and the font height; rows from
// the top, a non-zero byte is ink.
struct TextBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Renders the text as the system's memory-bitmap text does: the printer font ("Arial"; DejaVu Sans
// and DejaVu Sans Bold stand in, through the process's font engine) at the font height as its
// cell height, one vertically centred line in the box (0, 0, w - 1, h - 1), aligned by flags
// bits 0-1, bold with kTextBold. A glyph pixel is ink where its coverage is at least half.
// A box or font height below 1, or above 16384, gives an empty bitmap.
TextBitmap RenderTextBitmap(int box_width, int font_height, std::string_view text, int flags);

// Where Canvas::LoadBitmap finds a named image: the panel's image loader, which the program
// installs (the print path does not reach the panel). Without a source no image loads.
using TestImageSource = std::function<std::optional<platform::DecodedImage>(const std::string&)>;
void SetTestImageSource(TestImageSource source);

class Canvas {
 public:
  Canvas();
  virtual ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Replaces any raster by a zeroed one; mode 2 gives 2 bits per pixel, any other 4. Null (no
  // raster) when the size is not positive or the memory cannot be had.
  std::uint8_t* Allocate(int width, int height, int mode);
  void Free();
  void Clear();
  // Copies width / pixels-per-byte bytes of the row (a trailing partial byte is not copied),
  // never more than the destination holds; nothing for a row outside the raster.
  void CopyRow(int row, std::span<std::uint8_t> destination) const;
  // The point in 1/600 inch at the resolution and offset given; the value is not masked to the
  // pixel's width (its higher bits reach the pixels to the left in the byte).
  void SetPixel(int x, int y, int value, int x_resolution, int y_resolution, int x_offset,
                int y_offset);
  void Line(int x1, int y1, int x2, int y2, int value, std::string_view pattern);
  void Box(int x, int y, int width, int height, int value, std::string_view column_pattern,
           std::string_view row_pattern);
  void StencilBox(int x, int y, int width, int height, int cell_width, int cell_height, int value,
                  std::span<const std::uint8_t> stencil);
  void Text(int x, int y, int box_width, int font_height, int value, const char* text, int flags);
  void SetTextResolution(int x_resolution, int y_resolution);
  void SetDrawingResolution(int x_resolution, int y_resolution);
  // Loads a named image into a new 2-bit raster of its width + 10 and its height: level 3 where
  // the luminance is exactly 0, 19, 62 or 124. False when it cannot be loaded.
  bool LoadBitmap(const std::string& name);

  const std::uint8_t* Raster() const { return raster_; }
  std::uint8_t* Row(int row);
  int Width() const { return width_; }
  int Height() const { return height_; }
  int RowBytes() const { return row_bytes_; }
  int PixelsPerByte() const { return pixels_per_byte_; }
  int TextXResolution() const { return text_x_resolution_; }
  int TextYResolution() const { return text_y_resolution_; }
  int DrawXResolution() const { return draw_x_resolution_; }
  int DrawYResolution() const { return draw_y_resolution_; }
  // The level of a pixel (tests and the render tool).
  int Pixel(int x, int y) const;

 private:
  void Plot(int x, int y, int value) {
    SetPixel(x, y, value, draw_x_resolution_, draw_y_resolution_, 0, 0);
  }
  // Drawing coordinates are raster pixels: the drawing resolution is 600 both ways.
  bool PixelsAreDots() const { return draw_x_resolution_ == 600 && draw_y_resolution_ == 600; }
  // Plots pixels x1 to x2 (raster pixels, x1 <= x2) of a row left to right, as many Plot calls
  // would; whole bytes in one go.
  void PlotRun(std::int64_t y, std::int64_t x1, std::int64_t x2, int value);

  struct FreeRaster {
    void operator()(std::uint8_t* p) const;
  };
  // The raster lives in one of the two: a small one on the heap, a large one in pages that its
  // allocation maps whole.
  std::unique_ptr<std::uint8_t[], FreeRaster> heap_raster_;
  platform::LargeBuffer mapped_raster_;
  std::uint8_t* raster_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int row_bytes_ = 0;
  int pixels_per_byte_ = 2;
  int text_x_resolution_ = 600;
  int text_y_resolution_ = 600;
  int draw_x_resolution_ = 600;
  int draw_y_resolution_ = 600;
};

}  // namespace print

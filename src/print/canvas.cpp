#include "print/canvas.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/code_page.h"
#include "platform/font_engine.h"
#include "print/head_control.h"

namespace print {
namespace {

// The printer font's stand-in among the skin's fonts.
constexpr const char* kTextFamily = "DejaVu Sans";
constexpr int kLargestTextBox = 16384;
// Far above any pattern's canvas (3200 mm at 1200 dpi and 4 bits over a swathe of 3 x 2558 lines
// needs 0.6 GB); a larger request is refused instead of asking the system.
constexpr std::size_t kLargestCanvasBytes = std::size_t{1} << 30;
// From this size on a raster is mapped rather than taken from the heap.
constexpr std::size_t kMappedRasterBytes = std::size_t{1} << 20;

std::mutex& ImageSourceMutex() {
  static std::mutex mu;
  return mu;
}

TestImageSource& ImageSource() {
  static TestImageSource source;
  return source;
}

bool Ink(std::string_view pattern, std::size_t k) {
  return !pattern.empty() && pattern[k % pattern.size()] != '_';
}

bool Solid(std::string_view pattern) {
  return !pattern.empty() && pattern.find('_') == std::string_view::npos;
}

// The pixel write of a point px of a row, the value not masked to the pixel's width.
inline void Write(std::uint8_t& byte, std::int64_t px, unsigned v, int pixels_per_byte) {
  if (pixels_per_byte == 4) {
    const int shift = (3 - static_cast<int>(px % 4)) * 2;
    byte = static_cast<std::uint8_t>((byte & ~(3u << shift)) | (v << shift));
  } else if (px % 2 != 0) {
    byte = static_cast<std::uint8_t>((byte & 0xF0u) | v);
  } else {
    byte = static_cast<std::uint8_t>((byte & 0x0Fu) | (v << 4));
  }
}

}  // namespace

void SetTestImageSource(TestImageSource source) {
  std::lock_guard lock(ImageSourceMutex());
  ImageSource() = std::move(source);
}

TextBitmap RenderTextBitmap(int box_width, int font_height, std::string_view text, int flags) {
  TextBitmap out;
  if (box_width < 1 || font_height < 1 || box_width > kLargestTextBox ||
      font_height > kLargestTextBox) {
    return out;
  }
  out.width = (box_width + 3) / 4 * 4;
  out.height = font_height;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0);
  platform::FontEngine& engine = platform::FontEngine::Instance();
  const std::shared_ptr<platform::Font> font = (flags & kTextBold)
                                                   ? engine.CreateBoldFont(kTextFamily, font_height)
                                                   : engine.CreateFont(kTextFamily, font_height);
  if (!font) return out;
  const std::wstring wide = platform::AnsiToWide(text);
  int text_width = 0;
  for (wchar_t c : wide) text_width += font->GetGlyph(static_cast<char32_t>(c)).advance;
  // The formatting rectangle (0, 0, w - 1, h - 1) excludes its right column and bottom row, and
  // the text is clipped to it.
  const int right = out.width - 1;
  const int bottom = out.height - 1;
  int pen = 0;
  switch (flags & kTextAlignMask) {
    case 1:
      pen = (right - text_width) / 2;
      break;
    case 2:
      pen = right - text_width;
      break;
    default:
      break;
  }
  const int baseline = (bottom - font->height()) / 2 + font->ascent();
  for (wchar_t c : wide) {
    const platform::Glyph& g = font->GetGlyph(static_cast<char32_t>(c));
    for (int gy = 0; gy < g.height; ++gy) {
      const int y = baseline - g.top + gy;
      if (y < 0 || y >= bottom) continue;
      for (int gx = 0; gx < g.width; ++gx) {
        const int x = pen + g.left + gx;
        if (x < 0 || x >= right) continue;
        if (g.coverage[static_cast<std::size_t>(gy) * g.width + gx] >= 128) {
          out.pixels[static_cast<std::size_t>(y) * out.width + x] = 1;
        }
      }
    }
    pen += g.advance;
  }
  return out;
}

Canvas::Canvas() {
  // Text keeps its physical size at the heads' native resolution.
  const HeadGeometry g = CurrentHeadGeometry();
  text_x_resolution_ = g.native_x;
  text_y_resolution_ = g.native_y;
}

Canvas::~Canvas() { Free(); }

std::uint8_t* Canvas::Allocate(int width, int height, int mode) {
  Free();
  pixels_per_byte_ = mode == 2 ? 4 : 2;
  width_ = width;
  height_ = height;
  row_bytes_ = width > 0 ? (width + pixels_per_byte_ - 1) / pixels_per_byte_ : 0;
  if (width <= 0 || height <= 0) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(row_bytes_) * static_cast<std::size_t>(height);
  if (bytes > kLargestCanvasBytes) return nullptr;
  // A pattern's canvases reach hundreds of megabytes, drawn over and fed whole: their pages are
  // mapped zeroed by the allocation in one go, where taking a fault at the first touch of each
  // page (or zeroing them all once more) held back the first line by seconds.
  if (bytes >= kMappedRasterBytes) {
    if (mapped_raster_.Allocate(bytes, platform::LargeBuffer::Pages::kCommitted)) {
      raster_ = mapped_raster_.data();
    }
  } else {
    heap_raster_.reset(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
    raster_ = heap_raster_.get();
  }
  return raster_;
}

void Canvas::FreeRaster::operator()(std::uint8_t* p) const { std::free(p); }

void Canvas::Free() {
  raster_ = nullptr;
  heap_raster_.reset();
  mapped_raster_.Release();
}

void Canvas::Clear() {
  if (raster_) {
    std::memset(raster_, 0,
                static_cast<std::size_t>(row_bytes_) * static_cast<std::size_t>(height_));
  }
}

std::uint8_t* Canvas::Row(int row) {
  if (!raster_ || row < 0 || row >= height_) return nullptr;
  return raster_ + static_cast<std::size_t>(row) * static_cast<std::size_t>(row_bytes_);
}

void Canvas::CopyRow(int row, std::span<std::uint8_t> destination) const {
  if (!raster_ || row < 0 || row >= height_) return;
  const std::size_t bytes =
      std::min<std::size_t>(static_cast<std::size_t>(width_ / pixels_per_byte_),
                            destination.size());
  std::memcpy(destination.data(),
              raster_ + static_cast<std::size_t>(row) * static_cast<std::size_t>(row_bytes_),
              bytes);
}

void Canvas::SetPixel(int x, int y, int value, int x_resolution, int y_resolution, int x_offset,
                      int y_offset) {
  if (!raster_) return;
  // Drawing coordinates are pixels at 600 dpi: no division on the common path.
  const std::int64_t px =
      x_offset + (x_resolution == 600 ? x : static_cast<std::int64_t>(x) * x_resolution / 600);
  const std::int64_t py =
      y_offset + (y_resolution == 600 ? y : static_cast<std::int64_t>(y) * y_resolution / 600);
  if (px < 0 || py < 0 || px >= width_ || py >= height_) return;
  Write(raster_[static_cast<std::size_t>(py) * static_cast<std::size_t>(row_bytes_) +
                static_cast<std::size_t>(px / pixels_per_byte_)],
        px, static_cast<unsigned>(value), pixels_per_byte_);
}

void Canvas::PlotRun(std::int64_t y, std::int64_t x1, std::int64_t x2, int value) {
  if (!raster_ || y < 0 || y >= height_) return;
  x1 = std::max<std::int64_t>(x1, 0);
  x2 = std::min<std::int64_t>(x2, width_ - 1);
  if (x1 > x2) return;
  std::uint8_t* row =
      raster_ + static_cast<std::size_t>(y) * static_cast<std::size_t>(row_bytes_);
  const unsigned v = static_cast<unsigned>(value);
  const int ppb = pixels_per_byte_;
  std::int64_t x = x1;
  for (; x <= x2 && x % ppb != 0; ++x) Write(row[x / ppb], x, v, ppb);
  // Every bit of a byte whose pixels are all written comes from the value alone (each pixel
  // clears its own bits before the later ones OR theirs in), so whole bytes take one constant.
  const std::int64_t whole = (x2 + 1 - x) / ppb;
  if (whole > 0) {
    std::uint8_t full = 0;
    for (int k = 0; k < ppb; ++k) Write(full, k, v, ppb);
    std::memset(row + x / ppb, full, static_cast<std::size_t>(whole));
    x += whole * ppb;
  }
  for (; x <= x2; ++x) Write(row[x / ppb], x, v, ppb);
}

int Canvas::Pixel(int x, int y) const {
  if (!raster_ || x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const std::uint8_t byte =
      raster_[static_cast<std::size_t>(y) * static_cast<std::size_t>(row_bytes_) +
              static_cast<std::size_t>(x / pixels_per_byte_)];
  if (pixels_per_byte_ == 4) return (byte >> ((3 - x % 4) * 2)) & 3;
  return x % 2 != 0 ? byte & 0x0F : byte >> 4;
}

void Canvas::Line(int x1, int y1, int x2, int y2, int value, std::string_view pattern) {
  if (pattern.empty()) return;
  // A solid upright or level line plots every point from one end to the other: by rows, or as
  // one run (drawn left to right, which only matters when the value spills into the pixels to
  // its left).
  const bool fits = static_cast<unsigned>(value) < (pixels_per_byte_ == 4 ? 4u : 16u);
  if (raster_ && PixelsAreDots() && Solid(pattern)) {
    if (x1 == x2) {
      if (x1 < 0 || x1 >= width_) return;
      const auto [top, bottom] = std::minmax(y1, y2);
      for (std::int64_t y = std::max(top, 0); y <= std::min(bottom, height_ - 1); ++y) {
        Write(raster_[static_cast<std::size_t>(y) * static_cast<std::size_t>(row_bytes_) +
                      static_cast<std::size_t>(x1 / pixels_per_byte_)],
              x1, static_cast<unsigned>(value), pixels_per_byte_);
      }
      return;
    }
    if (y1 == y2 && (x1 < x2 || fits)) {
      PlotRun(y1, std::min(x1, x2), std::max(x1, x2), value);
      return;
    }
  }
  const std::int64_t dx = static_cast<std::int64_t>(x2) - x1;
  const std::int64_t dy = static_cast<std::int64_t>(y2) - y1;
  const std::int64_t ax = (dx < 0 ? -dx : dx) + 1;
  const std::int64_t ay = (dy < 0 ? -dy : dy) + 1;
  const std::int64_t n = std::max(ax, ay);
  const int sx = static_cast<int>(dx > 0) - static_cast<int>(dx < 0);
  const int sy = static_cast<int>(dy > 0) - static_cast<int>(dy < 0);
  int x = x1;
  int y = y1;
  if (Ink(pattern, 0)) Plot(x, y, value);
  std::size_t k = 1;
  std::int64_t ex = 0;
  std::int64_t ey = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    ex += ax;
    ey += ay;
    bool stepped = false;
    if (ex > n) {
      ex -= n;
      x += sx;
      stepped = true;
    }
    if (ey > n) {
      ey -= n;
      y += sy;
      stepped = true;
    }
    if (stepped) {
      if (Ink(pattern, k)) Plot(x, y, value);
      ++k;
    }
  }
}

void Canvas::Box(int x, int y, int width, int height, int value, std::string_view column_pattern,
                 std::string_view row_pattern) {
  if (column_pattern.empty() || row_pattern.empty()) return;
  const bool runs = raster_ && PixelsAreDots() && Solid(column_pattern);
  for (int i = 0; i < height; ++i) {
    if (!Ink(row_pattern, static_cast<std::size_t>(i))) continue;
    if (runs) {
      if (width > 0) PlotRun(std::int64_t{y} + i, x, std::int64_t{x} + width - 1, value);
      continue;
    }
    for (int j = 0; j < width; ++j) {
      if (Ink(column_pattern, static_cast<std::size_t>(j))) Plot(x + j, y + i, value);
    }
  }
}

void Canvas::StencilBox(int x, int y, int width, int height, int cell_width, int cell_height,
                        int value, std::span<const std::uint8_t> stencil) {
  if (cell_width <= 0 || cell_height <= 0) return;
  const std::size_t cell = static_cast<std::size_t>(cell_width) * cell_height;
  if (stencil.size() < cell) return;
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      if (stencil[static_cast<std::size_t>(cell_width) * (i % cell_height) + (j % cell_width)]) {
        Plot(x + j, y + i, value);
      }
    }
  }
}

void Canvas::Text(int x, int y, int box_width, int font_height, int value, const char* text,
                  int flags) {
  const TextBitmap bm = RenderTextBitmap(box_width, font_height, text ? text : "", flags);
  const int w = bm.width;
  const int h = bm.height;
  const int turn = (flags & kTextTurnMask) >> kTextTurnShift;
  for (int r = 0; r < h; ++r) {
    for (int j = 0; j < w; ++j) {
      if (bm.pixels[static_cast<std::size_t>(r) * w + j] == 0) continue;
      int u = j;
      int v = r;
      switch (turn) {
        case 1:
          u = h - 1 - r;
          v = j;
          break;
        case 2:
          u = w - 1 - j;
          v = h - 1 - r;
          break;
        case 3:
          u = r;
          v = w - 1 - j;
          break;
        default:
          break;
      }
      SetPixel(u, v, value, text_x_resolution_, text_y_resolution_, x, y);
    }
  }
}

void Canvas::SetTextResolution(int x_resolution, int y_resolution) {
  text_x_resolution_ = x_resolution;
  text_y_resolution_ = y_resolution;
}

void Canvas::SetDrawingResolution(int x_resolution, int y_resolution) {
  draw_x_resolution_ = x_resolution;
  draw_y_resolution_ = y_resolution;
}

bool Canvas::LoadBitmap(const std::string& name) {
  TestImageSource source;
  {
    std::lock_guard lock(ImageSourceMutex());
    source = ImageSource();
  }
  if (!source) return false;
  const std::optional<platform::DecodedImage> image = source(name);
  if (!image || image->width <= 0 || image->height <= 0 ||
      image->bgra.size() <
          static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4) {
    return false;
  }
  if (Allocate(image->width + 10, image->height, 2) == nullptr) return false;
  const std::uint8_t* p = image->bgra.data();
  for (int row = 0; row < image->height; ++row) {
    for (int col = 0; col < image->width; ++col, p += 4) {
      const int l = static_cast<int>(0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0] + 0.5);
      const int value = (l == 0 || l == 19 || l == 62 || l == 124) ? 3 : 0;
      Plot(col, row, value);
    }
  }
  return true;
}

}  // namespace print

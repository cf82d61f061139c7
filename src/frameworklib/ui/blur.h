#pragma once
// Gaussian blur of one byte channel of a 32-bit pixel buffer, approximated by three box blurs,
// each a horizontal and a vertical running-sum pass. A channel is addressed by a pointer to its
// byte of pixel 0; the next pixel's byte is 4 bytes further, the next row's stride * 4. Only
// pixels inside the rectangle (x, y, w, h) are read or written; the caller keeps the rectangle
// inside both buffers. Nothing is allocated. Safe to call on several threads for different
// channels of the same buffers.

#include <cstdint>

namespace ui {

// Blurs the rectangle of src into dst with standard deviation sigma; stride 0 means w. src is
// scratch and is changed. A radius above half the rectangle is clamped to it.
void BlurChannel(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int sigma,
                 int stride);

// One box blur of radius r (width 2r + 1): the horizontal pass from src into src (through a
// copy of each row), then the vertical pass from src into dst.
void BoxBlur(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int r, int stride);
void BoxBlurH(const std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int r,
              int stride);
void BoxBlurV(const std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int r,
              int stride);

// The widths of the three boxes for sigma (odd numbers).
void BoxWidths(int sigma, int widths[3]);

// The eight values of one BlurChannel call, for BlurWorker on a thread of its own.
struct BlurRecord {
  std::uint8_t* src;
  std::uint8_t* dst;
  int x, y, w, h, sigma, stride;
};
void BlurWorker(const BlurRecord& record);

}  // namespace ui

#include "frameworklib/ui/blur.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// One running-sum pass along n values; in and out step by `step` bytes. The values beyond both
// ends count as copies of the end values.
void RunningSum(const std::uint8_t* in, std::uint8_t* out, int n, int r, std::ptrdiff_t step) {
  r = std::min(r, (n - 1) / 2);
  if (r <= 0) {
    for (int j = 0; j < n; ++j) out[j * step] = in[j * step];
    return;
  }
  const double k = 1.0 / (2 * r + 1);
  const int first = in[0];
  const int last = in[(n - 1) * step];
  int sum = (r + 1) * first;
  for (int j = 0; j < r; ++j) sum += in[j * step];
  const auto put = [&](int j) { out[j * step] = static_cast<std::uint8_t>(sum * k + 0.5); };
  for (int j = 0; j <= r; ++j) {
    sum += in[(j + r) * step] - first;
    put(j);
  }
  for (int j = r + 1; j < n - r; ++j) {
    sum += in[(j + r) * step] - in[(j - r - 1) * step];
    put(j);
  }
  for (int j = n - r; j < n; ++j) {
    sum += last - in[(j - r - 1) * step];
    put(j);
  }
}

std::ptrdiff_t Offset(int x, int y, int stride) {
  return (static_cast<std::ptrdiff_t>(y) * stride + x) * 4;
}

}  // namespace

void BoxWidths(int sigma, int widths[3]) {
  const double s = sigma;
  const double ideal = std::sqrt(4 * s * s + 1);
  int wl = static_cast<int>(ideal);
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const long long numerator = 12LL * sigma * sigma - 3LL * wl * wl - 12LL * wl - 9;
  const int m = static_cast<int>(static_cast<double>(numerator) / (-4.0 * wl - 4) + 0.5);
  for (int i = 0; i < 3; ++i) widths[i] = i < m ? wl : wu;
}

void BoxBlurH(const std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int r,
              int stride) {
  for (int row = y; row < y + h; ++row) {
    RunningSum(src + Offset(x, row, stride), dst + Offset(x, row, stride), w, r, 4);
  }
}

void BoxBlurV(const std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int r,
              int stride) {
  for (int col = x; col < x + w; ++col) {
    RunningSum(src + Offset(col, y, stride), dst + Offset(col, y, stride), h, r,
               static_cast<std::ptrdiff_t>(stride) * 4);
  }
}

void BoxBlur(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int r, int stride) {
  for (int row = y; row < y + h; ++row) {
    const std::ptrdiff_t at = Offset(x, row, stride);
    for (int i = 0; i < w; ++i) dst[at + 4 * i] = src[at + 4 * i];
  }
  BoxBlurH(dst, src, x, y, w, h, r, stride);
  BoxBlurV(src, dst, x, y, w, h, r, stride);
}

void BlurChannel(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int sigma,
                 int stride) {
  if (w <= 0 || h <= 0 || x < 0 || y < 0) return;
  if (stride == 0) stride = w;
  int widths[3];
  BoxWidths(std::max(sigma, 0), widths);
  BoxBlur(src, dst, x, y, w, h, (widths[0] - 1) / 2, stride);
  BoxBlur(dst, src, x, y, w, h, (widths[1] - 1) / 2, stride);
  BoxBlur(src, dst, x, y, w, h, (widths[2] - 1) / 2, stride);
}

void BlurWorker(const BlurRecord& r) {
  BlurChannel(r.src, r.dst, r.x, r.y, r.w, r.h, r.sigma, r.stride);
}

}  // namespace ui

#include "frameworklib/ui/blur.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// One running-sum pass along n values; in and out step by in_step and out_step bytes. The
// values beyond both ends count as copies of the end values.
void RunningSum(const std::uint8_t* in, std::ptrdiff_t in_step, std::uint8_t* out,
                std::ptrdiff_t out_step, int n, int r) {
  r = std::min(r, (n - 1) / 2);
  if (r <= 0) {
    for (int j = 0; j < n; ++j) out[j * out_step] = in[j * in_step];
    return;
  }
  const double k = 1.0 / (2 * r + 1);
  const int first = in[0];
  const int last = in[(n - 1) * in_step];
  int sum = (r + 1) * first;
  for (int j = 0; j < r; ++j) sum += in[j * in_step];
  const auto put = [&](int j) { out[j * out_step] = static_cast<std::uint8_t>(sum * k + 0.5); };
  for (int j = 0; j <= r; ++j) {
    sum += in[(j + r) * in_step] - first;
    put(j);
  }
  for (int j = r + 1; j < n - r; ++j) {
    sum += in[(j + r) * in_step] - in[(j - r - 1) * in_step];
    put(j);
  }
  for (int j = n - r; j < n; ++j) {
    sum += last - in[(j - r - 1) * in_step];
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
    RunningSum(src + Offset(x, row, stride), 4, dst + Offset(x, row, stride), 4, w, r);
  }
}

void BoxBlurV(const std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int r,
              int stride) {
  // Columns go in strips side by side, row after row, so that the pass reads whole cache
  // lines instead of one byte per row; the arithmetic per column is the running sum above.
  constexpr int kStrip = 64;
  r = std::min(r, (h - 1) / 2);
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(stride) * 4;
  const double k = 1.0 / (2 * std::max(r, 0) + 1);
  for (int c0 = x; c0 < x + w; c0 += kStrip) {
    const int n = std::min(kStrip, x + w - c0);
    const std::uint8_t* in = src + Offset(c0, y, stride);
    std::uint8_t* out = dst + Offset(c0, y, stride);
    if (r <= 0) {
      for (int j = 0; j < h; ++j) {
        for (int i = 0; i < n; ++i) out[j * row + 4 * i] = in[j * row + 4 * i];
      }
      continue;
    }
    int sum[kStrip], first[kStrip], last[kStrip];
    for (int i = 0; i < n; ++i) {
      first[i] = in[4 * i];
      last[i] = in[(h - 1) * row + 4 * i];
      sum[i] = (r + 1) * first[i];
    }
    for (int j = 0; j < r; ++j) {
      for (int i = 0; i < n; ++i) sum[i] += in[j * row + 4 * i];
    }
    const auto put = [&](int j, int i) {
      out[j * row + 4 * i] = static_cast<std::uint8_t>(sum[i] * k + 0.5);
    };
    for (int j = 0; j <= r; ++j) {
      for (int i = 0; i < n; ++i) {
        sum[i] += in[(j + r) * row + 4 * i] - first[i];
        put(j, i);
      }
    }
    for (int j = r + 1; j < h - r; ++j) {
      for (int i = 0; i < n; ++i) {
        sum[i] += in[(j + r) * row + 4 * i] - in[(j - r - 1) * row + 4 * i];
        put(j, i);
      }
    }
    for (int j = h - r; j < h; ++j) {
      for (int i = 0; i < n; ++i) {
        sum[i] += last[i] - in[(j - r - 1) * row + 4 * i];
        put(j, i);
      }
    }
  }
}

void BoxBlur(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int r, int stride) {
  // The copy into dst and the horizontal pass back into src, done row by row through a line
  // on the stack: the same values, one pass over the bytes fewer.
  constexpr int kLine = 8192;
  if (w <= kLine) {
    std::uint8_t line[kLine];
    for (int row = y; row < y + h; ++row) {
      std::uint8_t* at = src + Offset(x, row, stride);
      for (int i = 0; i < w; ++i) line[i] = at[4 * i];
      RunningSum(line, 1, at, 4, w, r);
    }
  } else {
    for (int row = y; row < y + h; ++row) {
      const std::ptrdiff_t at = Offset(x, row, stride);
      for (int i = 0; i < w; ++i) dst[at + 4 * i] = src[at + 4 * i];
    }
    BoxBlurH(dst, src, x, y, w, h, r, stride);
  }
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

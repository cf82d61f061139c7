#pragma once
// Timing of the operator pages' work on the user-interface thread: percentiles of repeated calls,
// and the reference every page figure stands beside, a fill and copy of the whole surface.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/qeldc.h"

namespace bench {

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  double mean_ms = 0;
};

// Figures of the samples in milliseconds (at least one).
inline Figures Summarise(std::vector<double> ms) {
  Figures f;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  for (double v : ms) f.mean_ms += v / static_cast<double>(ms.size());
  return f;
}

// The time of one call in milliseconds.
inline double TimeMs(const std::function<void()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// `repeats` calls after three that warm caches and glyphs.
inline Figures Measure(int repeats, const std::function<void()>& work) {
  for (int i = 0; i < 3; ++i) work();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(repeats));
  for (int i = 0; i < repeats; ++i) ms.push_back(TimeMs(work));
  return Summarise(std::move(ms));
}

// The reference of a page's drawing: the surface filled, then the picture copied over it whole.
inline Figures FillAndCopy(int repeats, const ui::Bitmap& picture) {
  const int w = picture.width(), h = picture.height();
  ui::Bitmap target(w, h);
  QELdc dc(&target);
  return Measure(repeats, [&] {
    dc.FillSolid(0, 0, w, h, ui::Pixel(1, 2, 3, 255));
    dc.CopyFrom(picture, 0, 0, w, h);
  });
}

}  // namespace bench

#pragma once
// Comparison of a drawn bitmap with a PNG fixture of the folder PLX_GOLDEN_DIR that the test
// target names. The pixels are compared as stored (premultiplied bytes written to the PNG as
// they are). A mismatch writes the picture and a difference image into golden_failures/ of the
// working folder. With
// PLX_UPDATE_GOLDEN=1 in the environment a missing or differing fixture is written instead,
// and the comparison still fails, so that a fixture is never made silently.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "frameworklib/ui/bitmap.h"
#include "platform/files.h"
#include "platform/image_codec.h"

namespace golden {

inline std::string FixturePath(const std::string& name) {
  return std::string(PLX_GOLDEN_DIR) + "/" + name + ".png";
}

inline bool Write(const std::string& path, const ui::Bitmap& b) {
  return platform::WritePng(path, b.width(), b.height(),
                            reinterpret_cast<const std::uint8_t*>(b.data()));
}

// Exact when tolerance and max_differing are 0; otherwise at most max_differing pixels may
// differ, each by at most tolerance per channel.
inline ::testing::AssertionResult Matches(const std::string& name, const ui::Bitmap& picture,
                                          int tolerance = 0, int max_differing = 0) {
  const auto fixture = platform::DecodeImageFile(FixturePath(name), {});
  const char* update = std::getenv("PLX_UPDATE_GOLDEN");
  const bool updating = update != nullptr && std::strcmp(update, "1") == 0;
  if (!fixture) {
    if (updating) Write(FixturePath(name), picture);
    return ::testing::AssertionFailure() << "no fixture " << FixturePath(name);
  }
  int differing = 0, worst = 0, over = 0;
  ui::Bitmap diff(picture.width(), picture.height());
  if (fixture->width == picture.width() && fixture->height == picture.height()) {
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        const std::uint32_t p = picture.At(x, y);
        const std::uint8_t* f =
            fixture->bgra.data() + (static_cast<std::size_t>(y) * picture.width() + x) * 4;
        int d = 0;
        for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(int((p >> (8 * c)) & 0xFF) - f[c]));
        if (d == 0) continue;
        ++differing;
        worst = std::max(worst, d);
        if (d > tolerance) ++over;
        diff.At(x, y) = ui::Pixel(0, 0, 255, 255);
      }
    }
    if (over == 0 && differing <= max_differing) return ::testing::AssertionSuccess();
  } else {
    differing = -1;
  }
  platform::CreateDirectories("golden_failures");
  Write("golden_failures/" + name + ".png", picture);
  Write("golden_failures/" + name + ".diff.png", diff);
  if (updating) Write(FixturePath(name), picture);
  return ::testing::AssertionFailure()
         << name << ": "
         << (differing < 0 ? "size differs" : std::to_string(differing) + " pixels differ")
         << ", worst channel difference " << worst << ", " << over << " beyond tolerance "
         << tolerance << "; picture and difference in golden_failures/";
}

}  // namespace golden

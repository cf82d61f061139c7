/*
 * Checks a blur built from three box widths: first the widths themselves, then one horizontal pass
 * against a plain average, then the whole blur of one channel on flat, single-pixel and very small
 * input. Pixels are 32 bits wide, and a blur may touch just one byte of each.
 */
#include "frameworklib/ui/blur.h"

#include <gtest/gtest.h>

#include <vector>

#include "frameworklib/ui/bitmap.h"

namespace {

using ui::Bitmap;

TEST(Blur, BoxWidthsFollowSigma) {
  // The widths are odd so that a box has a centre pixel. Boxes applied in turn add their
  // variances, (w * w - 1) / 12 each: for sigma 10, the widths 19, 19 and 21 give 96.7, close to
  // 10 * 10.
  const struct {
    int sigma;
    int w0, w1, w2;
  } cases[] = {{10, 19, 19, 21}, {5, 9, 9, 11}, {4, 7, 7, 9}, {1, 1, 1, 3}, {0, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigma);
    int w[3];
    ui::BoxWidths(c.sigma, w);
    EXPECT_EQ(w[0], c.w0);
    EXPECT_EQ(w[1], c.w1);
    EXPECT_EQ(w[2], c.w2);
  }
}

TEST(Blur, RunningSumMatchesDirectBoxAverage) {
  // One horizontal pass against the plain average over the clamped window.
  const int n = 23, r = 4;
  std::vector<std::uint32_t> in(n), out(n);
  for (int i = 0; i < n; ++i) in[i] = (i * 37 + 11) % 256;
  const auto* src = reinterpret_cast<std::uint8_t*>(in.data());
  ui::BoxBlurH(src, reinterpret_cast<std::uint8_t*>(out.data()), 0, 0, n, 1, r, n);
  for (int j = 0; j < n; ++j) {
    int sum = 0;
    // Past the ends the border pixel repeats: for j = 0, k from -4 to 0 reads in[0] five times,
    // then come in[1] to in[4], nine values in all.
    for (int k = j - r; k <= j + r; ++k) sum += in[std::clamp(k, 0, n - 1)] & 0xFF;
    EXPECT_EQ(static_cast<int>(out[j] & 0xFF), static_cast<int>(sum * (1.0 / (2 * r + 1)) + 0.5))
        << "position " << j;
  }
}

TEST(Blur, ConstantStaysConstantAndOutsideIsUntouched) {
  Bitmap a(60, 40), b(60, 40);
  a.Fill(ui::Pixel(77, 1, 2, 3));
  b.Fill(ui::Pixel(9, 9, 9, 9));
  // The last argument is the buffer's width, needed as the rectangle is narrower. The tests below
  // pass 0, where both widths are equal.
  ui::BlurChannel(a.Channel(0), b.Channel(0), 10, 5, 30, 20, 5, 60);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) {
      const bool inside = x >= 10 && x < 40 && y >= 5 && y < 25;
      ASSERT_EQ(ui::Blue(b.At(x, y)), inside ? 77 : 9) << x << "," << y;
      ASSERT_EQ(ui::Green(b.At(x, y)), 9);  // other channels are never written
    }
  }
}

TEST(Blur, BrightPixelSpreadsIntoASymmetricBell) {
  const int n = 61, c = 30;
  Bitmap a(n, n), b(n, n);
  a.At(c, c) = ui::Pixel(0, 0, 0, 255);
  ui::BlurChannel(a.Channel(3), b.Channel(3), 0, 0, n, n, 3, 0);
  const auto at = [&](int x, int y) { return ui::Alpha(b.At(x, y)); };
  EXPECT_GT(at(c, c), 0);
  for (int d = 1; d < 12; ++d) {
    EXPECT_EQ(at(c - d, c), at(c + d, c));
    EXPECT_EQ(at(c, c - d), at(c, c + d));
    EXPECT_NEAR(at(c + d, c), at(c, c + d), 1);  // rounding per pass
    EXPECT_LE(at(c + d, c), at(c + d - 1, c));   // falls off from the centre
  }
  // Even sigma 4 has the widths 7, 7 and 9, which reach 3 + 3 + 4 = 10 pixels, so at sigma 3
  // nothing arrives 20 pixels away.
  EXPECT_EQ(at(c + 20, c), 0);
}

TEST(Blur, RadiusAboveHalfTheRectangleStaysInside) {
  // A 7 x 5 rectangle in the corner of a 7 x 5 buffer: radius 10 reads no byte outside it
  // (AddressSanitizer watches the exact-size buffers).
  const struct { int w, h, sigma; } cases[] = {{7, 5, 10}, {1, 1, 10}, {2, 30, 40}, {30, 2, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sigma " << c.sigma);
    std::vector<std::uint32_t> src(c.w * c.h), dst(c.w * c.h);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = i % 2 ? 0xFF : 0;
    ui::BlurChannel(reinterpret_cast<std::uint8_t*>(src.data()),
                    reinterpret_cast<std::uint8_t*>(dst.data()), 0, 0, c.w, c.h, c.sigma, 0);
    // Only the lowest byte of the source was set, so a larger value would mean a write into
    // another channel.
    for (std::uint32_t p : dst) EXPECT_LE(p, 0xFFu);
  }
}

}  // namespace

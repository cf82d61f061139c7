/*
 * Encodes small pictures with JpegEncoder and decodes the bytes again with TurboJPEG, so that
 * size, chroma subsampling and colour are judged on the real output. Solid fills make the expected
 * pixels known in advance, and seeded noise stands for the hardest input to compress. A last test
 * publishes rectangles into a PublishedPicture and checks the copies and serial numbers it gives
 * back.
 */
#include "frameworklib/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace {

// A width x height picture filled with one B, G, R colour.
Picture Solid(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  // The vector starts zeroed and the loop leaves the fourth byte of a pixel at 0.
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = b;
    p.pixels[i + 1] = g;
    p.pixels[i + 2] = r;
  }
  return p;
}

// The defaults remain when the header cannot be read, so a failed decode shows as width 0 and an
// empty bgrx.
struct Decoded {
  int width = 0, height = 0, subsampling = -1;
  std::vector<std::uint8_t> bgrx;
};

Decoded Decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling,
                          &colorspace) == 0) {
    d.bgrx.resize(static_cast<std::size_t>(d.width) * d.height * 4);
    tjDecompress2(h, jpeg.data(), jpeg.size(), d.bgrx.data(), d.width, 0, d.height, TJPF_BGRX, 0);
  }
  tjDestroy(h);
  return d;
}

TEST(JpegEncoderTest, EncodesTheClippedRectangleAtFullChroma) {
  Picture p = Solid(64, 48, 10, 200, 30);
  // The right half is blue: the rectangle below must take only it.
  for (int y = 0; y < 48; ++y)
    for (int x = 32; x < 64; ++x) {
      std::uint8_t* px = &p.pixels[(static_cast<std::size_t>(y) * 64 + x) * 4];
      px[0] = 250, px[1] = 0, px[2] = 0;
    }
  JpegEncoder encoder;
  // The rectangle is x, y, width, height. From x = 32 a width of 100 is clipped to 64 - 32 = 32
  // columns; rows 8 to 27 fit as they are.
  const auto jpeg = encoder.Encode(p.pixels.data(), 64, 48, {32, 8, 100, 20}, 90);
  const Decoded d = Decode(jpeg);
  EXPECT_EQ(d.width, 32);
  EXPECT_EQ(d.height, 20);
  EXPECT_EQ(d.subsampling, TJSAMP_444);
  ASSERT_FALSE(d.bgrx.empty());
  // JPEG is lossy, hence a tolerance instead of equality.
  EXPECT_NEAR(d.bgrx[0], 250, 6);
  EXPECT_NEAR(d.bgrx[2], 0, 6);
}

TEST(JpegEncoderTest, NothingToEncodeGivesNothing) {
  const Picture p = Solid(16, 16, 0, 0, 0);
  JpegEncoder encoder;
  // Starting at x = 16 in a picture 16 wide leaves no columns after clipping.
  EXPECT_TRUE(encoder.Encode(p.pixels.data(), 16, 16, {16, 0, 4, 4}, 80).empty());
  EXPECT_TRUE(encoder.Encode(p.pixels.data(), 16, 16, {0, 0, 0, 16}, 80).empty());
  EXPECT_TRUE(encoder.Encode(Picture{}, 80).empty());
}

TEST(JpegEncoderTest, NoiseAtTopQualityFitsTheWorstCaseBuffer) {
  Picture p = Solid(97, 61, 0, 0, 0);
  std::srand(7);
  for (auto& byte : p.pixels) byte = static_cast<std::uint8_t>(std::rand());
  JpegEncoder encoder;
  const auto jpeg = encoder.Encode(p, 100);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_LE(jpeg.size(), JpegEncoder::BufferSize(97, 61));
  EXPECT_EQ(Decode(jpeg).width, 97);
}

TEST(PublishedPictureTest, RectanglesLandClippedAndEachPublishCounts) {
  PublishedPicture published;
  EXPECT_TRUE(published.Copy().empty());
  const Picture red = Solid(8, 4, 0, 0, 255);
  published.PublishRect(8, 4, red.pixels.data(), {6, 2, 10, 10});  // clipped to 2 x 2
  Picture copy = published.Copy();
  ASSERT_EQ(copy.width, 8);
  ASSERT_EQ(copy.height, 4);
  // Byte 2 of a pixel is red in B, G, R order; (3 * 8 + 7) * 4 is the last pixel of the 8 x 4
  // picture.
  EXPECT_EQ(copy.pixels[(3 * 8 + 7) * 4 + 2], 255);  // inside the rectangle
  EXPECT_EQ(copy.pixels[(1 * 8 + 7) * 4 + 2], 0);    // above it
  EXPECT_EQ(copy.pixels[(3 * 8 + 5) * 4 + 2], 0);    // left of it
  const std::uint64_t serial = copy.serial;
  published.Publish(8, 4, red.pixels.data());
  EXPECT_EQ(published.Serial(), serial + 1);
  EXPECT_EQ(published.Copy().pixels, red.pixels);
}

}  // namespace

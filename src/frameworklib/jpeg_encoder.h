#pragma once
// JPEG compression of screen pictures for the remote panel and the web's remote display, over
// TurboJPEG. Pictures are 32-bit B, G, R, X pixels; the output keeps full chroma (4:4:4) so thin
// coloured text stays legible.

#include <cstdint>
#include <vector>

#include "frameworklib/published_picture.h"

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Compresses `rect` of a width x height picture (rows of width * 4 bytes) at `quality`
  // (1-100). The rectangle is clipped to the picture. Returns the JPEG bytes, or an empty vector
  // when there is nothing to compress or the compressor fails.
  std::vector<std::uint8_t> Encode(const std::uint8_t* pixels, int width, int height,
                                   PictureRect rect, int quality);
  std::vector<std::uint8_t> Encode(const Picture& picture, int quality) {
    return Encode(picture.pixels.data(), picture.width, picture.height,
                  {0, 0, picture.width, picture.height}, quality);
  }

  // The worst-case size of a 4:4:4 JPEG of width x height, as the compressor computes it.
  static std::size_t BufferSize(int width, int height);

 private:
  void* handle_;
};

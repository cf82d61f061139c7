/*
 * Compresses a clipped part of a BGRX picture to JPEG without copying its pixels first. The
 * compressor handle is created once and reused by each Encode, so one object must not encode on
 * two threads at once.
 */
#include "frameworklib/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

std::size_t JpegEncoder::BufferSize(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const unsigned long size = tjBufSize(width, height, TJSAMP_444);
  // TurboJPEG reports a bad size as -1; as 0 it makes Encode return an empty result.
  return size == static_cast<unsigned long>(-1) ? 0 : static_cast<std::size_t>(size);
}

std::vector<std::uint8_t> JpegEncoder::Encode(const std::uint8_t* pixels, int width, int height,
                                              PictureRect rect, int quality) {
  if (handle_ == nullptr || pixels == nullptr || width <= 0 || height <= 0) return {};
  const int x0 = std::max(rect.x, 0);
  const int y0 = std::max(rect.y, 0);
  // In a picture 100 wide, x -10 with width 50 becomes columns 0 to 39.
  const int x1 = std::min(rect.x + rect.width, width);
  const int y1 = std::min(rect.y + rect.height, height);
  if (x0 >= x1 || y0 >= y1) return {};
  const int w = x1 - x0;
  const int h = y1 - y0;
  // The row step is that of the whole picture, so each row starts below the last.
  const int pitch = width * 4;
  std::vector<std::uint8_t> out(BufferSize(w, h));
  if (out.empty()) return {};
  unsigned char* dest = out.data();
  unsigned long size = static_cast<unsigned long>(out.size());
  const unsigned char* first =
      pixels + static_cast<std::size_t>(y0) * static_cast<std::size_t>(pitch) +
      static_cast<std::size_t>(x0) * 4;
  // TJFLAG_NOREALLOC: the buffer is already the worst case, so the compressor never frees it.
  const int rc = tjCompress2(handle_, first, w, pitch, h, TJPF_BGRX, &dest, &size, TJSAMP_444,
                             std::clamp(quality, 1, 100), TJFLAG_NOREALLOC);
  if (rc != 0) return {};
  // size now holds the bytes really written.
  out.resize(size);
  return out;
}

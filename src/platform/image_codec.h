#pragma once
// Stands in for the system's image decoder: PNG (libpng), JPEG (libjpeg-turbo) and TIFF
// (libtiff) files decoded to straight (not premultiplied) 32-bit pixels, bytes blue, green, red,
// alpha. A file that is truncated, corrupt or claims a size above the caller's limits gives
// nothing, and the pixels are allocated only after the size was checked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // width * height * 4, straight alpha
};

struct ImageLimits {
  int max_side = 8192;
  std::int64_t max_pixels = 16 * 1024 * 1024;
};

// Decodes the file by its content (PNG, JPEG or TIFF signature); nullopt on any failure.
std::optional<DecodedImage> DecodeImageFile(const std::string& native_path, ImageLimits limits);
// The same for bytes in memory (PNG and JPEG).
std::optional<DecodedImage> DecodeImage(const std::uint8_t* data, std::size_t size,
                                        ImageLimits limits);
// Writes straight BGRA pixels as a PNG file (fixtures and the pictures of failed comparisons).
bool WritePng(const std::string& native_path, int width, int height, const std::uint8_t* bgra);

}  // namespace platform

/*
 * Turns PNG, JPEG and TIFF images into one layout, 8-bit BGRA with rows packed top down, and
 * writes pixels in that layout as PNG. The leading bytes choose the decoder; the file name plays
 * no part. A file with a TIFF header goes to libtiff by path, while other files are loaded whole
 * and handed to the in-memory entry point. Each decoder takes the dimensions from the header and
 * checks them against the caller's limits before it allocates pixels, and a failure gives nullopt.
 */
#include "platform/image_codec.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {
namespace {

// The 64-bit parameters keep the product from wrapping: 65536 x 65536 gives 4294967296 here, but 0
// in 32 bits. The sides are tested first, so the product is formed only from sides within
// max_side.
bool SizeAllowed(std::int64_t w, std::int64_t h, const ImageLimits& limits) {
  return w > 0 && h > 0 && w <= limits.max_side && h <= limits.max_side &&
         w * h <= limits.max_pixels;
}

std::optional<DecodedImage> DecodePng(const std::uint8_t* data, std::size_t size,
                                      const ImageLimits& limits) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return std::nullopt;
  // After a successful begin, libpng holds read state in image, so leaving before finish_read must
  // free it.
  if (!SizeAllowed(image.width, image.height, limits)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Must be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it: 10 x 5 in BGRA
  // needs 200 bytes. libpng converts palette, grey and 16-bit input to this format.
  image.format = PNG_FORMAT_BGRA;
  DecodedImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.bgra.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<DecodedImage> DecodeJpeg(const std::uint8_t* data, std::size_t size,
                                       const ImageLimits& limits) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  std::optional<DecodedImage> out;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &subsamp,
                          &colorspace) == 0 &&
      SizeAllowed(w, h, limits)) {
    DecodedImage img;
    img.width = w;
    img.height = h;
    img.bgra.resize(static_cast<std::size_t>(w) * h * 4);
    // A truncated stream would decode with grey rows and a warning: refused like an error.
    if (tjDecompress2(tj, data, static_cast<unsigned long>(size), img.bgra.data(), w, 0, h,
                      TJPF_BGRA, TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING) == 0) {
      // Filled only after a full decode; each failure leaves out empty and still reaches
      // tjDestroy.
      out = std::move(img);
    }
  }
  tjDestroy(tj);
  return out;
}

std::optional<DecodedImage> DecodeTiff(const std::string& path, const ImageLimits& limits) {
  // These handlers are process-wide; null silences libtiff's messages, leaving return values to
  // report errors.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  std::optional<DecodedImage> out;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) == 1 &&
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) == 1 && SizeAllowed(w, h, limits)) {
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0) == 1) {
      DecodedImage img;
      img.width = static_cast<int>(w);
      img.height = static_cast<int>(h);
      img.bgra.resize(raster.size() * 4);
      for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t p = raster[i];  // R in the low byte (libtiff's ABGR packing)
        // For p = 0xFF332211 the bytes stored are 33 22 11 FF.
        img.bgra[4 * i + 0] = static_cast<std::uint8_t>(TIFFGetB(p));
        img.bgra[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
        img.bgra[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetR(p));
        img.bgra[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
      }
      out = std::move(img);
    }
  }
  TIFFClose(tif);
  return out;
}

// Bounds files loaded whole into memory; TIFF files branch off before this check.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

}  // namespace

// TIFF data gives nullopt here, since DecodeTiff needs a path.
std::optional<DecodedImage> DecodeImage(const std::uint8_t* data, std::size_t size,
                                        ImageLimits limits) {
  if (data == nullptr || size < 4) return std::nullopt;
  if (size >= 8 && png_sig_cmp(data, 0, 8) == 0) return DecodePng(data, size, limits);
  if (data[0] == 0xFF && data[1] == 0xD8) return DecodeJpeg(data, size, limits);
  return std::nullopt;
}

std::optional<DecodedImage> DecodeImageFile(const std::string& native_path, ImageLimits limits) {
  std::ifstream in(native_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::uint8_t head[4] = {};
  in.read(reinterpret_cast<char*>(head), 4);
  if (in.gcount() < 4) return std::nullopt;
  // The number 42 in the file's own byte order: II is little-endian, MM big-endian.
  if ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42)) {
    return DecodeTiff(native_path, limits);
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Also catches a failed tellg, which returns -1.
  if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxFileBytes) return std::nullopt;
  in.seekg(0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (in.gcount() != size) return std::nullopt;
  return DecodeImage(bytes.data(), bytes.size(), limits);
}

// bgra must hold width * height * 4 bytes, and both sides must be positive, as they are cast to
// unsigned unchecked.
bool WritePng(const std::string& native_path, int width, int height, const std::uint8_t* bgra) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_BGRA;
  return png_image_write_to_file(&image, native_path.c_str(), 0, bgra, 0, nullptr) != 0;
}

}  // namespace platform

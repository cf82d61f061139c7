/*
 * Supplies the shell with file texts, version numbers, error codes, digests and the background
 * picture. Failures come back as plain values (nullopt, 0 or an empty string) that callers test,
 * so a missing file does not end the shell. StartTarget relies on the version reading for its
 * compatibility check, and RunProgram on the digest and the error mapping.
 */
#include "shell/shell_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "frameworklib/sysutils.h"
#include "platform/files.h"
#include "platform/image_codec.h"
#include "platform/sha256.h"

namespace shell {

std::optional<std::string> ReadTextFile(std::string_view path, std::size_t max_bytes) {
  auto text = platform::ReadTextFile(path, max_bytes);
  if (!text) return std::nullopt;
  if (const std::size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
  return text;
}

bool FileExists(std::string_view path) {
  struct stat st{};
  return ::stat(platform::NativePath(path).c_str(), &st) == 0;
}

// The file is opened for each line and closed on return, so no handle stays open between messages.
void AppendLogLine(std::string_view path, std::string_view text) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Append, true)) return;
  file.Write(text);
  file.Write("\n");
}

int ReadInstallerVersion(std::string_view path) {
  const std::string native(path);
  // The value is read as a number text; what follows the number ("7.68.3") counts for nothing.
  const auto text = FindTextAfterKey(native.c_str(), kInstallerVersionMarker, 64);
  if (!text) return 0;
  double value = 0;
  if (std::sscanf(text->c_str(), "%lf", &value) != 1) return 0;
  // A product such as 7.68 * 100 may fall just below the whole number; adding one half before
  // cutting the fraction still gives 768.
  const double scaled = std::trunc(value * 100 + 0.5);
  // The "%lf" conversion also accepts "inf" and "nan", and converting a value outside the int
  // range is undefined, so both are turned away before the cast.
  if (!std::isfinite(scaled) || scaled > std::numeric_limits<int>::max() ||
      scaled < std::numeric_limits<int>::min())
    return 0;
  return static_cast<int>(scaled);
}

std::string TargetDisplayName(std::string_view folder) {
  const std::size_t space = folder.find(' ');
  return std::string(space == std::string_view::npos ? folder : folder.substr(space + 1));
}

platform::OsVersion GetOsVersion() { return platform::GetOsVersion().value_or(platform::OsVersion{}); }

bool IsWindows10(const platform::OsVersion& v) { return v.major == 10 && v.minor == 0; }

// Windows 7 is 6.1 and passes; 6.2 does not. The zero record that GetOsVersion gives for an
// unknown version passes too, as 0 is below 6.
bool IsWindows7OrOlder(const platform::OsVersion& v) {
  return v.major < 6 || (v.major == 6 && v.minor < 2);
}

bool IsWow64() { return false; }

void SetWow64Redirection(bool /*on*/) {
  if (!IsWow64()) return;
}

// Serves both the file check and the failed start in RunProgram, so a missing updater is reported
// as 2 either way.
int WindowsErrorOf(int error) {
  switch (error) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES: case EPERM: return 5;
    case ENOMEM: return 8;
    case ENOEXEC: return 11;
    default: return error;
  }
}

// Reads in pieces of 64 KB, so memory use does not grow with the file. An empty file still yields
// a digest, that of no data; only a failed open gives an empty string.
std::string FileSha256(std::string_view path) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read, false)) return {};
  platform::Sha256 sum;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const std::size_t got = file.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    sum.Update({chunk.data(), got});
  }
  return sum.HexFinal();
}

std::optional<ui::Bitmap> LoadJpegBitmap(std::string_view path) {
  const std::string native = platform::NativePath(path);
  // Only a JPEG is a background picture, whatever else the decoder reads.
  {
    // The inner block closes the file before the decoder opens it again by name. A file shorter
    // than three bytes is refused as well.
    platform::File file;
    unsigned char magic[3] = {};
    if (!file.Open(path, platform::File::Mode::Read, false) || file.Read(magic, 3) != 3 ||
        magic[0] != 0xFF || magic[1] != 0xD8 || magic[2] != 0xFF)
      return std::nullopt;
  }
  const platform::ImageLimits limits{ui::kMaxBitmapSide, ui::kMaxBitmapPixels};
  auto image = platform::DecodeImageFile(native, limits);
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  ui::Bitmap bitmap(image->width, image->height);
  // p runs on from row to row without being reset, which relies on decoded rows of exactly width *
  // 4 bytes with no padding. The fourth byte of each pixel is skipped and replaced by 255, making
  // the bitmap opaque.
  const std::uint8_t* p = image->bgra.data();
  for (int y = 0; y < image->height; ++y) {
    std::uint32_t* row = bitmap.Row(y);
    for (int x = 0; x < image->width; ++x, p += 4) row[x] = ui::Pixel(p[0], p[1], p[2], 255);
  }
  return bitmap;
}

}  // namespace shell

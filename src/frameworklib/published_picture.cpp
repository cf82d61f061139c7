#include "frameworklib/published_picture.h"

#include <algorithm>
#include <cstring>

PublishedPicture& PublishedPicture::Front() {
  static PublishedPicture front;
  return front;
}

void PublishedPicture::Publish(int width, int height, const std::uint8_t* pixels) {
  PublishRect(width, height, pixels, {0, 0, width, height});
}

void PublishedPicture::PublishRect(int width, int height, const std::uint8_t* pixels,
                                   PictureRect rect) {
  if (width <= 0 || height <= 0 || pixels == nullptr) return;
  const int x0 = std::max(rect.x, 0);
  const int y0 = std::max(rect.y, 0);
  const int x1 = std::min(rect.x + rect.width, width);
  const int y1 = std::min(rect.y + rect.height, height);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::lock_guard lock(mutex_);
  if (picture_.width != width || picture_.height != height) {
    picture_.width = width;
    picture_.height = height;
    picture_.pixels.assign(stride * static_cast<std::size_t>(height), 0);
  }
  if (x0 < x1) {
    const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
    for (int y = y0; y < y1; ++y) {
      const std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4;
      std::memcpy(picture_.pixels.data() + at, pixels + at, bytes);
    }
  }
  ++picture_.serial;
}

Picture PublishedPicture::Copy() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

std::uint64_t PublishedPicture::Serial() const {
  std::lock_guard lock(mutex_);
  return picture_.serial;
}

void PublishedPicture::Clear() {
  std::lock_guard lock(mutex_);
  const std::uint64_t serial = picture_.serial;
  picture_ = Picture{};
  picture_.serial = serial + 1;
}

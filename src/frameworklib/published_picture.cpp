/*
 * Hands pictures from a publisher to readers without making either wait for the other's copying. A
 * publish writes in place while nobody holds the current picture; otherwise it fills another
 * buffer, swaps the pointer and keeps the old picture as a spare. Where both mutexes are needed,
 * publish_mutex_ is taken before mutex_, and the serial rises with each publish or clear so that
 * readers can notice a change.
 */
#include "frameworklib/published_picture.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr std::size_t kSpares = 2;
}  // namespace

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
  // Clips the rectangle to the picture: x = -5 with width 20 gives x0 = 0 and x1 = 15, so 15
  // pixels of each row are copied.
  const int x0 = std::max(rect.x, 0);
  const int y0 = std::max(rect.y, 0);
  const int x1 = std::min(rect.x + rect.width, width);
  const int y1 = std::min(rect.y + rect.height, height);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const auto copy_rect = [&](Picture& p) {
    // Without this test a negative width would become a huge size_t byte count. The serial still
    // advances when nothing is copied.
    if (x0 >= x1) return;
    const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
    for (int y = y0; y < y1; ++y) {
      const std::size_t at =
          static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4;
      std::memcpy(p.pixels.data() + at, pixels + at, bytes);
    }
  };
  std::lock_guard publishing(publish_mutex_);
  std::shared_ptr<Picture> current;
  {
    std::lock_guard lock(mutex_);
    // Readers take the pointer only under this lock, so a picture held by nobody else stays so.
    if (picture_.use_count() == 1 && picture_->width == width && picture_->height == height) {
      copy_rect(*picture_);
      ++picture_->serial;
      return;
    }
    current = picture_;
  }
  // A reader holds the picture (or the size changed): write another one outside the lock, a
  // spare that no reader holds any more when there is one.
  std::shared_ptr<Picture> fresh;
  for (std::shared_ptr<Picture>& spare : spares_) {
    // A spare's count only falls: readers take pointers to the current picture alone.
    if (spare.use_count() == 1) {
      fresh = std::move(spare);
      // The erase invalidates the loop's iterators, so the break must follow at once.
      std::erase(spares_, nullptr);
      break;
    }
  }
  if (!fresh) fresh = std::make_shared<Picture>();
  fresh->width = width;
  fresh->height = height;
  // Reading current without mutex_ works because writers hold publish_mutex_. The spare may be
  // several publishes old, so the whole picture is copied before the rectangle.
  if (current->width == width && current->height == height) {
    fresh->pixels.resize(current->pixels.size());
    std::memcpy(fresh->pixels.data(), current->pixels.data(), current->pixels.size());
  } else {
    // After a size change the pixels outside the rectangle are zero.
    fresh->pixels.assign(stride * static_cast<std::size_t>(height), 0);
  }
  copy_rect(*fresh);
  fresh->serial = current->serial + 1;
  {
    std::lock_guard lock(mutex_);
    picture_ = std::move(fresh);
  }
  if (current->width == width && current->height == height && spares_.size() < kSpares) {
    spares_.push_back(std::move(current));
  }
}

void PublishedPicture::PrepareSpares() {
  int width = 0, height = 0;
  {
    std::lock_guard lock(mutex_);
    width = picture_->width;
    height = picture_->height;
  }
  if (width <= 0 || height <= 0) return;
  std::vector<std::shared_ptr<Picture>> made;
  for (std::size_t i = 0; i < kSpares; ++i) {
    auto p = std::make_shared<Picture>();
    p->width = width;
    p->height = height;
    p->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    made.push_back(std::move(p));
  }
  // The buffers were allocated before this lock, so a publisher waits only for the pointers to
  // move. A size change in between does no harm, as PublishRect resizes the spare it takes.
  std::lock_guard publishing(publish_mutex_);
  for (std::shared_ptr<Picture>& p : made)
    if (spares_.size() < kSpares) spares_.push_back(std::move(p));
}

// The temporary snapshot keeps its reference during the copy, so a publish meanwhile writes
// elsewhere.
Picture PublishedPicture::Copy() const { return *Snapshot(); }

std::shared_ptr<const Picture> PublishedPicture::Snapshot() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

std::uint64_t PublishedPicture::Serial() const {
  std::lock_guard lock(mutex_);
  return picture_->serial;
}

void PublishedPicture::Clear() {
  std::lock_guard publishing(publish_mutex_);
  auto fresh = std::make_shared<Picture>();
  std::lock_guard lock(mutex_);
  // The serial continues instead of restarting at 0, so a reader comparing serials sees the
  // clearing as a change.
  fresh->serial = picture_->serial + 1;
  picture_ = std::move(fresh);
}

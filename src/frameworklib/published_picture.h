#pragma once
// The front window's presented picture, published for readers on other threads (the web's
// remote display, the remote panel). The UI thread publishes a copy after each present; a
// reader takes its own copy under the same lock, so it never reads pixels the UI is drawing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct PictureRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// 32-bit pixels, 4 bytes each in B, G, R, X order, rows top to bottom without padding.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint64_t serial = 0;  // grows with every publish; 0 = nothing published yet

  bool empty() const { return width <= 0 || height <= 0; }
};

class PublishedPicture {
 public:
  // The process-wide picture of the main panel's window.
  static PublishedPicture& Front();

  // Replaces the whole picture (size and pixels); pixels holds width * height * 4 bytes.
  void Publish(int width, int height, const std::uint8_t* pixels);
  // Copies `rect` of `pixels` (a picture of width x height) into the published one, which takes
  // that size first if it differs; the rectangle is clipped to the picture.
  void PublishRect(int width, int height, const std::uint8_t* pixels, PictureRect rect);

  // A copy of the current picture (empty until something is published).
  Picture Copy() const;
  // The current picture itself, never changed afterwards: a publish that finds it still held
  // writes into a fresh copy. The lock is held only to take the pointer, so a reader that
  // encodes or copies slowly never makes the publisher wait.
  std::shared_ptr<const Picture> Snapshot() const;
  // Readers that will hold snapshots call this on their own thread first: it makes the spare
  // pictures a publish then writes into, so the publisher never allocates a picture's memory.
  void PrepareSpares();
  std::uint64_t Serial() const;
  void Clear();

 private:
  std::mutex publish_mutex_;  // one publisher at a time
  mutable std::mutex mutex_;  // guards the pointer; held only for pointer operations
  std::shared_ptr<Picture> picture_ = std::make_shared<Picture>();
  // Pictures replaced while readers held them, reused once released (publisher only), so a
  // publish neither allocates nor faults in a fresh buffer.
  std::vector<std::shared_ptr<Picture>> spares_;
};

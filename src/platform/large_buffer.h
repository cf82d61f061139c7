#pragma once
// Large zeroed working memory (what VirtualAlloc reserves and commits): anonymous pages asked for
// in huge pages where the system offers them, so that a buffer of hundreds of megabytes costs a few
// hundred page faults rather than a hundred thousand; or, for a buffer that is written all over at
// once, every page committed by the allocation itself, one call instead of a fault per page.
// Fresh memory reads zero.
//
// Threads: one owner; the bytes are shared as the owner publishes them.

#include <cstddef>
#include <cstdint>

namespace platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  enum class Pages {
    kHugeOnTouch,  // huge pages where offered, each one mapped at its first touch
    kCommitted,    // small pages, all mapped by the allocation
  };
  // Replaces the buffer by size zeroed bytes; false (and empty) when the memory cannot be had.
  bool Allocate(std::size_t size, Pages pages = Pages::kHugeOnTouch);
  void Release();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace platform

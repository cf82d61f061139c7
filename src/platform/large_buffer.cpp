#include "platform/large_buffer.h"

#include <sys/mman.h>

namespace platform {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

LargeBuffer::~LargeBuffer() { Release(); }

bool LargeBuffer::Allocate(std::size_t size, Pages pages) {
  Release();
  if (size == 0) return true;
  if (pages == Pages::kCommitted) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    mapped_ = size;
    return true;
  }
  // Rounded up to whole huge pages and aligned on one, so that every page can be a huge one.
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t span = rounded + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  auto* base = static_cast<std::uint8_t*>(p);
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  const std::size_t lead = (kHugePage - address % kHugePage) % kHugePage;
  if (lead > 0) munmap(base, lead);
  if (span - lead > rounded) munmap(base + lead + rounded, span - lead - rounded);
  data_ = base + lead;
  size_ = size;
  mapped_ = rounded;
  madvise(data_, mapped_, MADV_HUGEPAGE);  // advice only: without it the pages are small
  return true;
}

void LargeBuffer::Release() {
  if (data_ != nullptr) munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace platform

/*
 * Polls the readers, in the order they were added, into one 16-bit word and finds changes by
 * comparing it with the word kept in last_ from the previous look.
 */
#include "ui/bit_watch.h"

#include <utility>

void BitWatch::Clear() {
  for (Reader& r : readers_) r = nullptr;
  count_ = 0;
  last_ = 0;
}

bool BitWatch::Add(Reader reader) {
  if (count_ >= kMaxBits || !reader) return false;
  readers_[count_++] = std::move(reader);
  last_ = Read();
  return true;
}

std::uint16_t BitWatch::Read() const {
  std::uint16_t bits = 0;
  for (int i = 0; i < count_; ++i) {
    if (readers_[i]()) bits = static_cast<std::uint16_t>(bits | (1u << i));
  }
  return bits;
}

bool BitWatch::Changed() {
  const std::uint16_t now = Read();
  const bool changed = now != last_;
  last_ = now;
  return changed;
}

#pragma once
// BitWatch: notices changes of up to 16 watched boolean bytes. A page watches the flags its
// layout depends on and rebuilds itself when Changed reports a change.
//
// Threads: the watched bytes are written by other threads and read through the reader each
// entry was given (an atomic or relaxed load); the watch itself belongs to the page's thread.

#include <cstdint>
#include <functional>

class BitWatch {
 public:
  static constexpr int kMaxBits = 16;
  using Reader = std::function<bool()>;

  // Forgets every watched byte.
  void Clear();
  // Watches one more byte through its reader; false, and nothing watched, when 16 are watched
  // or the reader is empty.
  bool Add(Reader reader);
  int count() const { return count_; }
  // The watched bytes as bits (bit i: the i-th byte is not 0).
  std::uint16_t Read() const;
  // True when a watched byte changed (between 0 and not 0) since the last call or since it was
  // added; the new state is remembered.
  bool Changed();

 private:
  Reader readers_[kMaxBits];
  int count_ = 0;
  std::uint16_t last_ = 0;
};

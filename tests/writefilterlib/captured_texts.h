#pragma once
// Log callbacks for the write-filter library that keep what they receive. The callbacks are plain
// functions, so each keeps its texts in a list of its own.

#include <mutex>
#include <string>
#include <vector>

#include "writefilterlib/writefilterlib.h"

struct CapturedText {
  std::string text;
  int level;
  bool operator==(const CapturedText&) const = default;
};

template <int kWhich>
class TextSink {
 public:
  static void Callback(const char* text, int level) {
    std::lock_guard lock(Mu());
    List().push_back({text, level});
  }
  static std::vector<CapturedText> Take() {
    std::lock_guard lock(Mu());
    return std::exchange(List(), {});
  }
  static WriteFilterSettings Settings(std::uint32_t flags = 0) { return {flags, &Callback}; }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<CapturedText>& List() {
    static std::vector<CapturedText> list;
    return list;
  }
};

using Sink = TextSink<0>;
using OtherSink = TextSink<1>;

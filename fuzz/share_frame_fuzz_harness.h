#pragma once
// Feeds bytes, as a peer's stream, to the sharing receiver's frame parser. Every frame it takes
// must lie inside the input, and must encode to bytes that parse to the same frame. Used by the
// fuzz target and by the regression test of its findings.

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frameworklib/share_wire.h"

namespace share_fuzz {

inline bool SameDouble(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool SameFrame(const share::Frame& a, const share::Frame& b) {
  const share::Description& x = a.description;
  const share::Description& y = b.description;
  return a.header.type == b.header.type && a.header.state == b.header.state &&
         a.header.handle == b.header.handle && a.header.data == b.header.data &&
         a.name.name == b.name.name && a.name.type_code == b.name.type_code &&
         a.name.size == b.name.size && a.name.access == b.name.access && a.text == b.text &&
         x.type == y.type && x.format == y.format && SameDouble(x.min, y.min) &&
         SameDouble(x.def, y.def) && SameDouble(x.max, y.max) && SameDouble(x.value, y.value) &&
         x.default_text == y.default_text && x.value_text == y.value_text &&
         x.rejected_chars == y.rejected_chars && x.options == y.options;
}

// The first broken promise in the stream, or "" when every frame kept them.
inline std::string FeedShareFrames(std::span<const std::uint8_t> in) {
  std::size_t offset = 0;
  while (!in.empty()) {
    share::Frame frame;
    const share::ParseResult r = share::ParseFrame(in, frame);
    if (r.status != share::ParseStatus::Complete) return {};
    const std::string where = "frame at byte " + std::to_string(offset);
    if (r.size < share::kHeaderSize || r.size > in.size())
      return where + ": size " + std::to_string(r.size) + " outside the input";
    const std::vector<std::uint8_t> again = share::EncodeFrame(frame);
    share::Frame back;
    if (share::ParseFrame(again, back).status != share::ParseStatus::Complete)
      return where + ": its encoding does not parse";
    if (!SameFrame(frame, back)) return where + ": its encoding parses to another frame";
    in = in.subspan(r.size);
    offset += r.size;
  }
  return {};
}

}  // namespace share_fuzz

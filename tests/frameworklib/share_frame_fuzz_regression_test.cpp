// Streams the sharing frame fuzzer (fuzz/share_frame_fuzz.cpp) checks, fed through its harness:
// every frame taken lies inside its input and survives encode and parse unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../../fuzz/share_frame_fuzz_harness.h"
#include "frameworklib/share_wire.h"

namespace {

using share::Frame;
using share::MessageType;
using Bytes = std::vector<std::uint8_t>;

Bytes Encode(const Frame& f) { return share::EncodeFrame(f); }

// One limit fills min, max and value, so a single NaN or infinity reaches all three numbers of the
// frame. The empty option between two filled ones must keep its place in the round trip.
Frame Description(double limit) {
  Frame f;
  f.header.type = MessageType::ParmDescription;
  f.header.handle = 3;
  f.description.type = 7;
  f.description.format = "%.1lf";
  f.description.min = -limit;
  f.description.max = limit;
  f.description.value = limit;
  f.description.value_text = std::string(63, 'v');
  f.description.options = {"Red", "", "Blue"};
  return f;
}

TEST(ShareFrameFuzzRegression, FramesStayInsideTheirInputAndRoundTrip) {
  Frame value;
  value.header.type = MessageType::ParmValue;
  value.header.handle = 9;
  value.text = std::string(99, 't');
  Bytes two = Encode(value);
  const Bytes second = Encode(Description(1.5));
  // The second frame starts right where the first ends, so a wrong size for the first would
  // misplace the second.
  two.insert(two.end(), second.begin(), second.end());
  const Bytes whole = Encode(Description(2));
  // One byte short is the closest a frame comes to being whole without being so.
  const Bytes cut(whole.begin(), whole.end() - 1);

  // In the case of the long value text, type 11 is followed by 0xFF 0xFF in bytes 2 and 3, a
  // length of 65535 with no payload behind the 24 bytes.
  const struct {
    const char* what;
    Bytes input;
  } cases[] = {
      {"two frames back to back", two},
      {"limits that are not numbers", Encode(Description(std::numeric_limits<double>::quiet_NaN()))},
      {"infinite limits", Encode(Description(std::numeric_limits<double>::infinity()))},
      {"description cut by one byte", cut},
      {"header only", Bytes(24, 0)},
      {"unknown type", Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0}},
      {"value text length beyond its field", Bytes{11, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is a text, empty when the harness has no complaint, so a failure prints what went
    // wrong.
    EXPECT_EQ(share_fuzz::FeedShareFrames(c.input), "");
  }
}

}  // namespace

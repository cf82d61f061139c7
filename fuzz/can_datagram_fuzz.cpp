// Decodes any bytes as a datagram of the CAN link between processes. A frame that decodes must
// be a valid CAN frame and encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/can_bus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  std::uint8_t kind = 0;
  platform::CanFrame frame;
  std::uint32_t bitrate = 0;
  if (!platform::CanLink::Decode(bytes, &kind, &frame, &bitrate)) return 0;
  if (kind != platform::CanLink::kKindFrame) return 0;
  if (!platform::IsValidCanFrame(frame)) std::abort();
  const auto again = platform::CanLink::Encode(kind, frame, bitrate);
  // The reserved byte is not kept.
  for (std::size_t i = 0; i < again.size(); ++i)
    if (i != 11 && again[i] != bytes[i]) std::abort();
  return 0;
}

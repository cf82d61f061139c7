// libFuzzer target: the packets a VEK204 board streams on its process channel, walked as the
// callback thread walks them (every sub-message decoded and handed on).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fieldbus/vek/vek204_protocol.h"

namespace {

// Reads every decoded field, so that a field taken from outside the body shows up.
class Sink final : public vek::PacketVisitor {
 public:
  std::uint64_t sum = 0;
  void OnHeartbeat(const vek::HeartbeatMsg& h) override {
    sum += h.temperature + h.reset_counter + h.failure_words[7] + h.can_stats[7];
  }
  void OnLineState(const vek::LineStateMsg& m) override { sum += m.info[2] + m.line1_error; }
  void OnBridgeState(const vek::BridgeStateMsg& m) override { sum += m.power_error; }
  void OnEmergency(const vek::EmergencyMsg& m) override { sum += m.data[4] + m.code; }
  void OnPdoData(const vek::PdoDataMsg& m) override { sum += m.value[3] + m.stamp_ms; }
  void OnUnknown(std::uint8_t code, std::span<const std::uint8_t> head) override {
    for (std::uint8_t b : head) sum += b + code;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two bytes are the announced body length, as on the wire; the host walks only
  // bodies that arrived whole and fit its buffer.
  if (size < 2) return 0;
  const std::size_t announced = data[0] | static_cast<std::size_t>(data[1]) << 8;
  if (announced > vek::kReceiveBuffer || announced > size - 2) return 0;
  Sink sink;
  const auto r = vek::WalkPacket(std::span(data + 2, announced), sink);
  if (r.remaining > announced) __builtin_trap();
  return 0;
}

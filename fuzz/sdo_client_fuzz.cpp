// libFuzzer target: the SDO client's uploads and downloads against a node whose every answer
// comes from the input. Each transfer's parameters are taken from the input too; every answer
// is 9 bytes (length, then eight data bytes). An upload must never report or copy more than the
// caller's buffer holds, and a download the node acknowledged to the end must have sent exactly
// the caller's bytes, segment by segment.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "platform/canopen/cia301.h"
#include "platform/canopen/master.h"
#include "platform/canopen/sdo_client.h"

namespace {

namespace co = platform::canopen;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  constexpr int kNode = 5;
  co::SdoClient* client = nullptr;
  std::vector<platform::CanFrame> sent;
  // The node answers every request at once with the next frame of the input; an abort we send
  // needs no answer, and with the input used up the frame is not taken (so no transfer waits).
  co::SdoClient sdo([&](const platform::CanFrame& request) -> std::int16_t {
    sent.push_back(request);
    if ((request.data[0] & co::kSdoCsMask) == co::kSdoCsAbort) return co::kOk;
    if (in.Empty()) return co::kBadBoard;
    platform::CanFrame answer;
    answer.id = static_cast<std::uint16_t>(co::kCobSdoResponse + kNode);
    answer.dlc = static_cast<std::uint8_t>(in.Byte() % 10);
    for (auto& b : answer.data) b = in.Byte();
    client->OnAnswer(kNode, answer);
    return co::kOk;
  });
  client = &sdo;
  sdo.SetTimeoutMs(5);
  while (!in.Empty()) {
    const std::uint8_t op = in.Byte();
    const std::uint16_t index = in.Word();
    const std::uint8_t sub = in.Byte();
    std::uint32_t abort_code = 0;
    sent.clear();
    if (op & 1) {
      // Upload into a buffer of exactly the size asked, so that ASan sees a byte beyond it.
      // The card asks for at least one byte and a buffer, as it checks before every transfer.
      std::uint16_t length = static_cast<std::uint16_t>(1 + in.Byte());
      std::vector<std::uint8_t> buffer(length);
      const std::uint16_t capacity = length;
      const std::int16_t r = sdo.Read(kNode, index, sub, &length, buffer.data(), &abort_code);
      if (length > capacity || (r != co::kOk && length != 0)) __builtin_trap();
    } else {
      std::vector<std::uint8_t> bytes(1 + std::size_t{in.Byte()});
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + op);
      const auto length = static_cast<std::uint16_t>(bytes.size());
      const std::int16_t r = sdo.Write(kNode, index, sub, length, bytes.data(), &abort_code);
      if (r != co::kOk || sent.empty()) continue;
      // The node saw the caller's bytes: in the initiate request, or in the segments after it.
      std::vector<std::uint8_t> seen;
      const platform::CanFrame& initiate = sent.front();
      if (initiate.data[0] & co::kSdoExpedited) {
        const int n = co::kSdoExpeditedBytes - ((initiate.data[0] >> 2) & 3);
        seen.assign(&initiate.data[4], &initiate.data[4] + n);
      } else {
        if (platform::LoadLe32(&initiate.data[4]) != length) __builtin_trap();
        for (std::size_t i = 1; i < sent.size(); ++i) {
          const int n = co::kSdoSegmentBytes - ((sent[i].data[0] >> 1) & 7);
          seen.insert(seen.end(), &sent[i].data[1], &sent[i].data[1] + n);
          if ((sent[i].data[0] & co::kSdoLastSegment) != 0 && i + 1 != sent.size()) __builtin_trap();
        }
      }
      if (seen != bytes) __builtin_trap();
    }
  }
  return 0;
}

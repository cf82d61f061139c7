// The binding of the x64 build against library version 6: the receive-PDO and sync reads take
// one more byte, and a transmit PDO that the library refuses (17) is written again.

#include "fieldbus/canopen/can_bootloader.h"
#include "fieldbus/canopen/xat_accessor.h"
#include "fieldbus/canopen/xat_binding.h"
#include "platform/canopen/cop_v6.h"
#include "platform/clock.h"

namespace {

namespace v6 = platform::canopen::v6;

constexpr int kPdoWrites = 4;          // the first write and up to three more
constexpr std::int64_t kRefusedWaitMs = 3;

class BindingV6 final : public XatBinding {
 public:
  int Version() const override { return 6; }
  const char* LibraryFile() const override { return "XatCOP60-64.dll"; }
  int OpenAttempts() const override { return 30; }
  std::int16_t OpenBoard(std::uint16_t* board) const override {
    static constexpr std::uint8_t kSelection[16] = {};
    static constexpr std::uint8_t kSerialMask[16] = {0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return v6::OpenBoard(board, kSelection, kSerialMask, 0);
  }
  std::int16_t InitCan(std::uint16_t board, std::uint8_t bitrate_index,
                       std::uint16_t heartbeat_ms) const override {
    return v6::InitCan(board, 0, bitrate_index, 127, heartbeat_ms, 0);
  }
  std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                       std::uint8_t* length, std::uint8_t* data) const override {
    std::uint8_t unused = 0;
    return v6::TakePdo(board, node, pdo, length, data, &unused);
  }
  std::int16_t TakeSync(std::uint16_t board) const override {
    std::uint8_t unused = 0;
    return v6::TakeSync(board, &unused);
  }
  // The loop thread waits the 3 ms itself: a PDO refused four times lengthens the cycle by
  // about 9 ms.
  std::int16_t WritePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                        const std::uint8_t* data) const override {
    std::int16_t r = v6::WritePdo(board, node, pdo, data);
    for (int write = 1; write < kPdoWrites && r == platform::canopen::kRefused; ++write) {
      platform::SleepMs(kRefusedWaitMs);
      r = v6::WritePdo(board, node, pdo, data);
    }
    return r;
  }
  int UpdateFirmware(const ACC_DEV_XAT& accessor, const char* file) const override {
    if (file == nullptr) return 1;
    return CanBootloaderUpdate(accessor.DeviceName(), accessor.node, file, true);
  }
  bool InstallsShellUpdate() const override { return true; }
};

}  // namespace

const XatBinding& XatBindingV6() {
  static const BindingV6 binding;
  return binding;
}

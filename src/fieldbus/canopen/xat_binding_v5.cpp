// The binding of the x64 build against library version 5.

#include "fieldbus/canopen/can_bootloader.h"
#include "fieldbus/canopen/xat_accessor.h"
#include "fieldbus/canopen/xat_binding.h"
#include "platform/canopen/cop_v5.h"

namespace {

namespace v5 = platform::canopen::v5;

class BindingV5 final : public XatBinding {
 public:
  int Version() const override { return 5; }
  const char* LibraryFile() const override { return "XatCOP50-64.dll"; }
  // The card may still be starting when the machine starts: up to 30 attempts, 1 s apart.
  int OpenAttempts() const override { return 30; }
  std::int16_t OpenBoard(std::uint16_t* board) const override {
    // Any card of any serial number: the first record all zero, the second four zero bytes and
    // twelve bytes 0xFF.
    static constexpr std::uint8_t kSelection[16] = {};
    static constexpr std::uint8_t kSerialMask[16] = {0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return v5::OpenBoard(board, kSelection, kSerialMask, 0);
  }
  std::int16_t InitCan(std::uint16_t board, std::uint8_t bitrate_index,
                       std::uint16_t heartbeat_ms) const override {
    return v5::InitCan(board, 0, bitrate_index, 127, heartbeat_ms, 0);
  }
  std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                       std::uint8_t* length, std::uint8_t* data) const override {
    return v5::TakePdo(board, node, pdo, length, data);
  }
  std::int16_t TakeSync(std::uint16_t board) const override { return v5::TakeSync(board); }
  std::int16_t WritePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                        const std::uint8_t* data) const override {
    return v5::WritePdo(board, node, pdo, data);
  }
  int UpdateFirmware(const ACC_DEV_XAT& accessor, const char* file) const override {
    if (file == nullptr) return 1;
    return CanBootloaderUpdate(accessor.DeviceName(), accessor.node, file, true);
  }
  bool InstallsShellUpdate() const override { return true; }
};

}  // namespace

const XatBinding& XatBindingV5() {
  static const BindingV5 binding;
  return binding;
}

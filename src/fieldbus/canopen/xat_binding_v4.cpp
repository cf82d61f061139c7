// The binding of the x86 build against library version 4: one attempt to open the card, CAN
// without the master's node number and heartbeat, no node firmware update and no shell update.

#include "fieldbus/canopen/xat_accessor.h"
#include "fieldbus/canopen/xat_binding.h"
#include "platform/canopen/cop_v4.h"

namespace {

namespace v4 = platform::canopen::v4;

class BindingV4 final : public XatBinding {
 public:
  int Version() const override { return 4; }
  const char* LibraryFile() const override { return "cop40un6.dll"; }
  int OpenAttempts() const override { return 1; }
  std::int16_t OpenBoard(std::uint16_t* board) const override {
    static constexpr std::uint8_t kCard[4] = {0x00, 0x07, 0x02, 0x01};
    static constexpr std::uint32_t kReserved = 0;
    return v4::OpenBoard(board, kCard, &kReserved);
  }
  std::int16_t InitCan(std::uint16_t board, std::uint8_t bitrate_index,
                       std::uint16_t /*heartbeat_ms*/) const override {
    return v4::InitCan(board, 0, bitrate_index, 0, 0);
  }
  std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                       std::uint8_t* length, std::uint8_t* data) const override {
    return v4::TakePdo(board, node, pdo, length, data);
  }
  std::int16_t TakeSync(std::uint16_t board) const override { return v4::TakeSync(board); }
  std::int16_t WritePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                        const std::uint8_t* data) const override {
    return v4::WritePdo(board, node, pdo, data);
  }
  // Every node keeps the firmware it has.
  int UpdateFirmware(const ACC_DEV_XAT&, const char*) const override { return 0; }
  bool InstallsShellUpdate() const override { return false; }
};

}  // namespace

const XatBinding& XatBindingV4() {
  static const BindingV4 binding;
  return binding;
}

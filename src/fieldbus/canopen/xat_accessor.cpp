#include "fieldbus/canopen/xat_accessor.h"

#include <cstdlib>
#include <cstring>

#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/canopen/xat_bus.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/canopen/cia301.h"
#include "platform/canopen/master.h"

namespace co = platform::canopen;

std::unique_ptr<ACC_DEV_XAT> ACC_DEV_XAT::Create(const char* address) {
  const std::size_t prefix = std::strlen(kPrefix);
  long node = 0;
  if (address != nullptr && std::strncmp(address, kPrefix, prefix) == 0) {
    char* end = nullptr;
    node = std::strtol(address + prefix, &end, 10);
    if (end == address + prefix || node < 1 || node > co::kMaxNode) node = 0;
  }
  std::unique_ptr<ACC_DEV_XAT> accessor(new ACC_DEV_XAT(node != 0 ? kTransportCanOpen : 0));
  accessor->node = static_cast<std::uint8_t>(node);
  return accessor;
}

void ACC_DEV_XAT::Raise(int code, int sub) const {
  RaiseFieldBusError(Manager(), 1, code, sub, node, 0, nullptr);
}

bool ACC_DEV_XAT::SendPDOs() {
  const XatBinding* binding = InstalledXatBinding();
  const std::uint16_t board = XatBoard();
  bool result = true;
  for (int i = 0; i < TxPdoCount(); ++i) {
    const std::uint32_t bit = 1u << i;
    const std::uint64_t value = TxValue(i);
    const bool changed = value != Tx(i).last_sent;
    if (!changed && !(pending_tx_ & bit)) continue;
    LogTxPDO(i, value);
    Tx(i).last_sent = value;
    CountTx();
    std::uint8_t bytes[8];
    platform::StoreLe64(bytes, value);
    const std::int16_t r =
        binding ? binding->WritePdo(board, node, static_cast<std::uint16_t>(i + 1), bytes)
                : std::int16_t{co::kBadBoard};
    if (r == co::kOk) {
      pending_tx_ &= ~bit;
      continue;
    }
    // A refused output change (a valve closing) must not be lost: the PDO stays pending and is
    // written again next cycle until the library takes it.
    pending_tx_ |= bit;
    Raise(412, r);
    result = false;
  }
  return result;
}

void ACC_DEV_XAT::BeginConfiguration() { co::StartNode(XatBoard(), node); }

void ACC_DEV_XAT::NodeRequest(int first, int second) {
  co::NodeRequest(XatBoard(), node, static_cast<std::uint8_t>(first),
                  static_cast<std::uint8_t>(second));
}

bool ACC_DEV_XAT::Shutdown() { return true; }

bool ACC_DEV_XAT::GoOffline() {
  if (Enabled() && Operational()) co::StopNode(XatBoard(), node);
  SetOperational(false);
  return true;
}

bool ACC_DEV_XAT::SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) {
  if (!Enabled()) return true;
  if (!Operational()) {
    Raise(426, 0);
    return false;
  }
  std::uint32_t abort_code = 0;
  std::int16_t r = co::kBadParameter;
  if (length > 0 && length <= 0xFFFF && data != nullptr)
    r = co::WriteSdo(XatBoard(), node, 1, 0, index, sub, static_cast<std::uint16_t>(length), data,
                     &abort_code);
  if (r == co::kOk) return true;
  const int category = Manager() ? Manager()->LogCategory() : 0;
  LogPrint(GetLog(), category, "SendSDO: node=%d id=0x%X subid=%d failed", node, index, sub);
  NoteSdoResult(r);
  if (!QuietSdo())
    RaiseFieldBusError(Manager(), 1, 414, r, node, static_cast<int>(abort_code), nullptr);
  return false;
}

int ACC_DEV_XAT::ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
                         bool raise_error) {
  if (!Enabled()) return 1;
  if (!Operational()) {
    Raise(426, 0);
    return 0;
  }
  std::uint32_t abort_code = 0;
  std::uint16_t read = static_cast<std::uint16_t>(length);
  std::int16_t r = co::kBadParameter;
  if (length > 0 && length <= 0xFFFF && buffer != nullptr)
    r = co::ReadSdo(XatBoard(), node, 1, 0, index, sub, &read, buffer, &abort_code);
  if (r == co::kOk) return read;
  const int category = Manager() ? Manager()->LogCategory() : 0;
  LogPrint(GetLog(), category, "ReadSDO: node=%d id=0x%X subid=%d failed", node, index, sub);
  NoteSdoResult(r);
  if (raise_error && !QuietSdo())
    RaiseFieldBusError(Manager(), 1, 413, r, node, static_cast<int>(abort_code), nullptr);
  return 0;
}

bool ACC_DEV_XAT::EnableRxPDO(int pdo) {
  co::EnableRxPdo(XatBoard(), node, static_cast<std::uint16_t>(pdo));
  return true;
}

int ACC_DEV_XAT::UpdateFirmware(const char* file) {
  const XatBinding* binding = InstalledXatBinding();
  return binding ? binding->UpdateFirmware(*this, file) : 0;
}

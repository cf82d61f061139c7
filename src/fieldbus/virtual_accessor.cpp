#include "fieldbus/virtual_accessor.h"

#include <cstdlib>
#include <cstring>

#include "fieldbus/fieldbus_manager.h"

ACC_DEV_VIRTUAL::ACC_DEV_VIRTUAL(const char* address) : ACC_DEV(0) {
  node_config[0] = kNodeType;
  for (int i = 1; i < 8; ++i) node_config[i] = 0x80;
  board = FieldBusManager::kVirtualBoard;
  if (address == nullptr || std::strncmp(address, "virtual:", 8) != 0) return;
  transport_ = kTransportBoard;
  static constexpr struct {
    const char* marker;
    std::uint8_t line;
  } kLines[] = {{"can0:", 0}, {"can1:", 1}, {"can3:", 3}};
  for (const auto& l : kLines) {
    const char* at = std::strstr(address, l.marker);
    if (at == nullptr) continue;
    const long number = std::strtol(at + 5, nullptr, 10);
    line = l.line;
    node = static_cast<std::uint8_t>(number >= 0 && number <= 255 ? number : 0);
  }
}

bool ACC_DEV_VIRTUAL::GoOffline() {
  SetOperational(false);
  return true;
}

bool ACC_DEV_VIRTUAL::SendSDO(std::uint16_t, std::uint8_t, int, const void*) { return true; }

int ACC_DEV_VIRTUAL::ReadSDO(std::uint16_t, std::uint8_t, int length, void*, bool) {
  return length;
}

bool ACC_DEV_VIRTUAL::EnableRxPDO(int) { return true; }

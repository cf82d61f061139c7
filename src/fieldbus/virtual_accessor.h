#pragma once
// ACC_DEV_VIRTUAL, the accessor of a device without a bus ("virtual_can:"): transfers succeed
// without effect, so a device's state machines run in the loop on their own process data.
// Made from an address that begins with "virtual:", it stands for a node on a board line
// (transport 2) whose line and node come from "can0:", "can1:" or "can3:" and a number.

#include "fieldbus/acc_dev.h"

class ACC_DEV_VIRTUAL final : public ACC_DEV {
 public:
  static constexpr std::uint8_t kNodeType = 14;

  explicit ACC_DEV_VIRTUAL(const char* address);

  bool SendPDOs() override { return true; }
  bool GoOffline() override;
  bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) override;
  // Returns the length asked for; the buffer is left as it is.
  int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
              bool raise_error) override;
  bool EnableRxPDO(int pdo) override;
};

#pragma once
// ACC_DEV_XAT, the accessor of devices addressed "ixxat_can:" and a node number: a CANopen node
// on the line of the interface card, reached through the CANopen master library (the installed
// XatBinding). Board 0, line 0, transport 1.
//
// Threads: SendPDOs on the loop thread; SDO transfers on any thread; the library's callbacks
// (xat_bus.h) write the receive side of the base.

#include <cstdint>
#include <memory>

#include "fieldbus/acc_dev.h"

class ACC_DEV_XAT final : public ACC_DEV {
 public:
  static constexpr const char* kPrefix = "ixxat_can:";

  // Transport 1 and the node after the prefix. An address that does not begin with the prefix
  // followed by a node number 1-127 gives transport 0 and node 0: the accessor never takes part
  // in the bus.
  static std::unique_ptr<ACC_DEV_XAT> Create(const char* address);

  // Writes every transmit PDO whose value changed since it was last written, and every one
  // whose last write failed. False when a write failed (error 412 recorded).
  bool SendPDOs() override;
  void BeginConfiguration() override;
  void NodeRequest(int first, int second) override;
  bool Shutdown() override;
  bool GoOffline() override;
  bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) override;
  int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
              bool raise_error) override;
  bool EnableRxPDO(int pdo) override;
  int UpdateFirmware(const char* file) override;

  // Transmit PDOs (bit i: PDO i + 1) whose last write failed; they are written again in the
  // next cycle even when their value stays (loop thread).
  std::uint32_t PendingTxPDOs() const { return pending_tx_; }

 private:
  explicit ACC_DEV_XAT(std::uint16_t transport) : ACC_DEV(transport) {}
  void Raise(int code, int sub) const;

  std::uint32_t pending_tx_ = 0;
};

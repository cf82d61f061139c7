#pragma once
// MSA501: an absolute magnetic-tape position sensor on CANopen. It reports
// position and speed on axis 0 through one PDO, is identified by its device
// name at start-up, can have its node number and preset programmed, and turns
// its emergency messages into errors with its own texts. Not ready while an
// emergency code stands; ready again 1 s after it cleared.
//
// Threads: ReadInputs on the loop's thread (its one SDO, the refresh period,
// goes through the accessor's asynchronous channel); Startup on the fieldbus
// start thread; SetConfig (with the blocking preset writes) and GetText on the
// caller's thread.

#include <atomic>
#include <cstdint>

#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"

class MSA501 final : public QELdrv {
public:
  static constexpr int kDefaultRefreshMs = 500;
  static constexpr int kRecoveryMs = 1000;

  // Null when the object cannot be made.
  static MSA501 *Create(const char *name, int unit_id, const char *address,
                        FieldBusManager &manager = FieldBusManager::Instance());
  MSA501(const char *name, int unit_id, const char *address,
         FieldBusManager &manager = FieldBusManager::Instance());
  ~MSA501() override;

  // "Node_ID", "Bus_Terminator", "Value" (writes the preset), without regard to
  // case; 1 always.
  int SetConfig(const char *key, ConfigArg first, ConfigArg second,
                ConfigArg third) override;
  // "Serial" (the number as result), "ErrorMessage", "WarningMessage".
  int GetText(const char *key, std::span<char> out, int axis) override;
  void ReadInputs() override;
  // 0 ready, 1 restart (node number changed), 8 not an MSA501.
  int Startup() override;

  // The sensor's text of an emergency code without its "$u|" prefix; "" when
  // unknown.
  static const char *ErrorText(int code);
  bool BusTerminator() const {
    return bus_terminator_.load(std::memory_order_relaxed);
  }

private:
  FieldBusManager *manager_;
  alignas(8) std::uint64_t rx_ = 0;
  std::atomic<std::uint8_t> node_to_program_{0};
  std::atomic<bool> bus_terminator_{false};
  std::int32_t last_refresh_written_ = 0;
  bool refresh_posted_ = false;
  bool recovering_ = false;
  std::int64_t recovery_start_ms_ = 0;
  bool error_state_ = false;
  std::atomic<std::int32_t> serial_{0};
  std::atomic<int> last_error_{0};
};

#pragma once
// The ink-supply unit of the older machine generation (a PLC on CAN node 104 running eight ink
// lines and the two UV lamps). It mirrors the machine's per-ink outputs into its process data,
// decodes its inputs into the machine record, sends its parameter object (0x2500) when the
// values behind it change, and raises and acknowledges the unit's errors (status object 0x2510).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "frameworklib/automation/qeldrv.h"
#include "machine/units/legacy_unit_io.h"

class ACC_SDO;
class FieldBusManager;

// The error the program raises (code 500) for an error number the unit reports: nothing for 30,
// per ink for 31-38 (31, ink), 51-58 (51, ink) and 60-67 (60, board), else the number itself.
struct LegacyInkErrorRaise {
  bool raise = false;
  int sub1 = 0;
  int sub2 = 0;
};
LegacyInkErrorRaise LegacyInkSupplyUnitError(int e);

// The hardware type the machine control takes from the unit's hardware code (status byte 23);
// -1 for a code that names none (the type set before stays).
int LegacyInkSupplyHardwareType(int code);

// Threads: Execute and Startup run on the loop (Startup before it cycles). UpdateParameters runs
// on a caller's thread: it compares the machine's values with its own copy of the object under
// its mutex, publishes the changed values in atomics and hands the transmission to the cycle by
// a release store of the request flag, which the cycle clears once the object went out. The
// cycle posts its transfers (the object, the status read); it never waits on the bus.
class Legacy_InkSupply_PLC final : public QELdrv {
 public:
  static constexpr int kParameterSize = 88;
  static constexpr int kStatusSize = 28;
  static constexpr int kInks = 8;
  // The longest pause between attempts of a parameter object the unit keeps refusing.
  static constexpr int kRetryPauseMaxMs = 1000;

  static Legacy_InkSupply_PLC* Create(const char* variant, const char* name, int unit_id,
                                      const char* address, FieldBusManager& bus);
  ~Legacy_InkSupply_PLC() override;

  bool UpdateParameters() override;
  void Execute() override;
  int Startup() override;

  const char* FirmwareName() const { return firmware_name_; }

 private:
  Legacy_InkSupply_PLC(const char* variant, const char* name, int unit_id, const char* address,
                       FieldBusManager& bus);
  bool Bit(int bit) const;
  void SetBit(int bit, bool on);
  void Inputs();
  void Outputs();
  void Environment();
  void ServiceParameters();
  void HandleUnitError();
  void ResetHandshake();
  // Step 1 of a transmission: the fixed bytes, the per-ink values and the published UV values.
  void FillObject();
  // The outcome of one transmission (Startup's blocking one or a posted one).
  void TransmissionFailed(int result);
  void RaiseBusError(int code, int result);
  bool TimerExpired(int n, std::int64_t ms) { return timers_.Expired(n, ms); }
  void ResetTimer(int n) { timers_.Reset(n); }

  FieldBusManager& bus_;
  ACC_DEV* acc_ = nullptr;
  bool in_use_ = false;
  std::atomic<bool> has_accessor_{false};
  const char* firmware_name_ = "InkSupply";

  // Loop thread: the object as sent, the status as read.
  std::uint8_t object_[kParameterSize] = {};
  std::uint8_t status_[kStatusSize] = {};
  std::unique_ptr<ACC_SDO> status_object_;
  std::unique_ptr<ACC_SDO> parameter_object_;

  // Callers: their copy of the object's values (guarded by mutex_) and what they publish.
  std::mutex mutex_;
  std::uint8_t staged_[kParameterSize] = {};
  std::atomic<std::int32_t> uv_window_[4] = {};  // left start, left end, right start, right end
  std::atomic<std::int16_t> uv_power_{0};
  std::atomic<bool> parameter_request_{false};

  // Loop thread: the posted transfer (-1 none, 0 the object, 1 the status), the failure episode
  // of the object and its back-off.
  int in_flight_ = -1;
  int transmit_failures_ = 0;  // sub-code 4 failures since the program started
  bool episode_raised_ = false;
  int retry_pause_ms_ = 0;
  std::int64_t retry_at_ms_ = 0;
  int status_failures_ = 0;
  bool error_raised_ = false;
  bool reset_request_ = false;
  int reset_state_ = 0;  // 0 IDLE, 1 ATTESA SET, 2 ATTESA ACK
  // Per-ink confirmation (0-7), the reset handshake's two (8, 9).
  legacy_unit::Timers<10> timers_;
};

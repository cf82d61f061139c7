#include "machine/units/legacy_ink_supply.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "app/core/plx_startup.h"
#include "fieldbus/acc_sdo.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/log.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "machine/units/firmware_update.h"
#include "machine/units/legacy_builder.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"

LegacyInkErrorRaise LegacyInkSupplyUnitError(int e) {
  if (e == 30) return {};
  if (e >= 31 && e <= 38) return {true, 31, e - 30};  // secondary tank at its max level
  if (e >= 51 && e <= 58) return {true, 51, e - 50};  // ink loading failure
  if (e >= 60 && e <= 67) return {true, 60, e - 59};  // board mismatch
  return {true, e, 0};
}

int LegacyInkSupplyHardwareType(int code) {
  switch (code) {
    case 0:
      return 6;
    case 4:
      return 5;
    case 5:
      return 4;
    case 6:
      return 3;
    case 9:
      return 2;
    case 10:
      return 1;
    default:
      return -1;
  }
}

namespace {

constexpr int kUnitError = 500;
constexpr std::uint16_t kStatusIndex = 0x2510;
constexpr std::uint16_t kParameterIndex = 0x2500;
constexpr const char* kStatusLayout = "11111111111111111111111122";
constexpr const char* kParameterLayout = "444444222222222222222222211111111111111111111111111";
constexpr int kInks = Legacy_InkSupply_PLC::kInks;

// Receive bits.
constexpr int kErrorFlag = 30;
// Transmit bits.
constexpr int kResetErrorBit = 16;
// The reset handshake: the pulse 1.6 s after the error, the unit's answer within 1 s.
constexpr int kResetDelayTimer = 8;
constexpr int kResetAnswerTimer = 9;
constexpr int kResetDelayMs = 1600;
constexpr int kResetAnswerMs = 1000;
// The first pause after a refused object; each further refusal doubles it up to the limit.
constexpr int kRetryPauseFirstMs = 10;
// Every third failed status read in a row is raised.
constexpr int kStatusReadsRaised = 3;

using legacy_unit::Channel;
using legacy_unit::SetChannel;
using legacy_unit::StoreChanged;

void Put32(std::uint8_t* object, int at, std::int32_t value) { std::memcpy(object + at, &value, 4); }
void Put16(std::uint8_t* object, int at, std::int16_t value) { std::memcpy(object + at, &value, 2); }
std::int32_t Get32(const std::uint8_t* object, int at) {
  std::int32_t v;
  std::memcpy(&v, object + at, 4);
  return v;
}
std::int16_t Get16(const std::uint8_t* object, int at) {
  std::int16_t v;
  std::memcpy(&v, object + at, 2);
  return v;
}

// The UV lamp power as the unit takes it: percent x 4095 / 100.
std::int16_t UvPowerField() {
  return static_cast<std::int16_t>(Plotter().UvLamps.power.Load() * 4095 / 100);
}

// Stores an engineering value into a scaled input's raw word: (value - offset) / gain, truncated
// to 16 bits.
void StoreScaled(ScaledPoint& point, double value) {
  const double gain = point.gain;
  if (gain == 0.0) return;
  const double raw = std::trunc((value - point.offset) / gain);
  if (!(raw == raw)) return;
  legacy_unit::SetRawChanged(point, static_cast<std::int16_t>(static_cast<std::int32_t>(
                                        std::clamp(raw, -2147483648.0, 2147483647.0))));
}

}  // namespace

Legacy_InkSupply_PLC* Legacy_InkSupply_PLC::Create(const char* variant, const char* name,
                                                   int unit_id, const char* address,
                                                   FieldBusManager& bus) {
  return new (std::nothrow) Legacy_InkSupply_PLC(variant, name, unit_id, address, bus);
}

Legacy_InkSupply_PLC::Legacy_InkSupply_PLC(const char* variant, const char* name, int unit_id,
                                           const char* address, FieldBusManager& bus)
    : QELdrv(name, unit_id), bus_(bus) {
  firmware_name_ = std::strstr(variant, "InkSupply3") != nullptr ? "InkSupply3" : "InkSupply";
  legacy_unit::SetUnitBus(bus_);
  acc_ = CreateAccessor(&bus_, name, address, this);
  if (acc_ == nullptr) return;
  acc_->supervision = ACC_DEV::kNodeGuarding;
  for (int i = 0; i < 4; ++i) {
    acc_->AddRxPDO(nullptr, 0, 0);
    acc_->AddTxPDO(nullptr, 0);
  }
  status_object_ = ACC_SDO::CreateRx(acc_, kStatusIndex, 0, 40, status_, kStatusSize);
  status_object_->SetLayout(kStatusLayout);
  // The object's own 88 bytes go on the wire: the unit aborts a longer download.
  parameter_object_ =
      ACC_SDO::CreateTx(acc_, kParameterIndex, 0, kParameterSize, object_, kParameterSize);
  parameter_object_->SetLayout(kParameterLayout);
  in_use_ = true;
  has_accessor_.store(true, std::memory_order_release);
}

Legacy_InkSupply_PLC::~Legacy_InkSupply_PLC() = default;

bool Legacy_InkSupply_PLC::Bit(int bit) const { return legacy_unit::ReceivedBit(*acc_, bit); }

void Legacy_InkSupply_PLC::SetBit(int bit, bool on) { legacy_unit::SetTransmitBit(*acc_, bit, on); }

void Legacy_InkSupply_PLC::RaiseBusError(int code, int result) {
  // The transfers are posted quiet: the fieldbus error is raised here, as the accessor would
  // have recorded it (code, the master's result, the node).
  if (QELauto* automation = QELauto::Instance())
    automation->RaiseError(code, result, acc_->node, 0, nullptr);
}

bool Legacy_InkSupply_PLC::UpdateParameters() {
  const InkRecord& ink = Ink();
  const UvLampState& uv = Plotter().UvLamps;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    const auto put8 = [&](int at, std::uint8_t v) {
      if (staged_[at] != v) changed = true;
      staged_[at] = v;
    };
    const auto put16 = [&](int at, std::int16_t v) {
      if (Get16(staged_, at) != v) changed = true;
      Put16(staged_, at, v);
    };
    const auto put32 = [&](int at, std::int32_t v) {
      if (Get32(staged_, at) != v) changed = true;
      Put32(staged_, at, v);
    };
    for (int n = 1; n <= kInks; ++n) put8(61 + n, ink.InkTargetByte[n - 1].Load());
    put16(60, UvPowerField());
    // Left start, left end, right start, right end.
    constexpr int kWindowAt[4] = {8, 12, 16, 20};
    for (int w = 0; w < 4; ++w) put32(kWindowAt[w], uv.window[w].Load());
    if (!changed) return true;
    for (int w = 0; w < 4; ++w)
      uv_window_[w].store(Get32(staged_, kWindowAt[w]), std::memory_order_relaxed);
    uv_power_.store(Get16(staged_, 60), std::memory_order_relaxed);
    parameter_request_.store(true, std::memory_order_release);
  }
  if (!has_accessor_.load(std::memory_order_acquire)) return true;
  for (int step = 0; step < 100; ++step) {
    if (!parameter_request_.load(std::memory_order_acquire)) return true;
    platform::SleepMs(10);
  }
  return !parameter_request_.load(std::memory_order_acquire);
}

void Legacy_InkSupply_PLC::FillObject() {
  Put16(object_, 58, 1600);
  object_[85] = 1;
  object_[86] = 0;
  const InkRecord& ink = Ink();
  for (int i = 0; i < kInks; ++i) object_[62 + i] = ink.InkTargetByte[i].Load();
  constexpr int kWindowAt[4] = {8, 12, 16, 20};
  for (int w = 0; w < 4; ++w)
    Put32(object_, kWindowAt[w], uv_window_[w].load(std::memory_order_relaxed));
  Put16(object_, 60, uv_power_.load(std::memory_order_relaxed));
}

void Legacy_InkSupply_PLC::TransmissionFailed(int result) {
  // One report per failure episode (until the object is taken again); the attempts in between
  // only log.
  if (result == platform::canopen::kSdoAborted) {
    ++transmit_failures_;
    if (DebugLevel() != 0)
      LogPrint(GetLog(), LogCategory(), "SDO TransmitInkSupplyParameters failed=%d",
               transmit_failures_);
    if (transmit_failures_ >= 4 && !episode_raised_) {
      episode_raised_ = true;
      RaiseError(414, 0, 0, 0);
    }
  } else if (!episode_raised_) {
    episode_raised_ = true;
    RaiseBusError(414, result);
  }
  retry_pause_ms_ = std::clamp(retry_pause_ms_ * 2, kRetryPauseFirstMs, kRetryPauseMaxMs);
  retry_at_ms_ = platform::MonotonicMs() + retry_pause_ms_;
}

void Legacy_InkSupply_PLC::ServiceParameters() {
  if (in_flight_ == 0) {
    SdoResult r;
    if (parameter_object_->Take(&r) != ACC_DEV::SdoState::Done) return;
    in_flight_ = -1;
    if (r.ok) {
      if (DebugLevel() != 0)
        LogText(GetLog(), LogCategory(), "SDO TransmitInkSupplyParameters Done");
      episode_raised_ = false;
      retry_pause_ms_ = 0;
      parameter_request_.store(false, std::memory_order_release);
      return;
    }
    TransmissionFailed(r.result);
    return;
  }
  if (in_flight_ >= 0 || !parameter_request_.load(std::memory_order_acquire)) return;
  if (retry_pause_ms_ != 0 && platform::MonotonicMs() < retry_at_ms_) return;
  FillObject();
  if (parameter_object_->Post(nullptr, true)) in_flight_ = 0;
}

void Legacy_InkSupply_PLC::Inputs() {
  LegacyMachineRecord& legacy = LegacyMachine();
  InkRecord& ink = Ink();
  // The tank-empty inputs (status 163 + i): not the unit's main-tank bit of the ink; with the
  // tanks shared, inks 8 to 5 follow inks 1 to 4.
  bool empty[kInks];
  for (int n = 1; n <= 4; ++n) empty[n - 1] = !Bit(25 - n);
  const bool shared = InkSettings().tanks.Load() != 0;
  for (int n = 5; n <= 8; ++n) empty[n - 1] = shared ? empty[8 - n] : !Bit(25 - n);
  for (int i = 0; i < kInks; ++i) {
    SetChannel(163 + i, empty[i]);
    SetChannel(147 + i, Bit(2 * i));
    StoreChanged(legacy.secondary_low[i], Bit(55 - i) ? 1 : 0);
    StoreChanged(legacy.secondary_full[i], Bit(63 - i) ? 1 : 0);
  }
  // An ink is at its end once its tank-empty input stayed on for the ink-end time.
  const std::int64_t delay = ink.InkEndTimeMs.Load();
  for (int i = 0; i < kInks; ++i) {
    if (!empty[i]) {
      StoreChanged(ink.InkEnd[i], 0);
      ResetTimer(i);
    } else if (ink.InkEnd[i] == 0 && TimerExpired(i, delay)) {
      ink.InkEnd[i] = 1;
    }
  }
  // Negative pressures: "Neg. Press. 1" in the last byte; the unit sends them negated.
  const std::uint64_t pressures = acc_->Rx(1).own_value;
  for (int i = 0; i < kInks; ++i) {
    const auto raw = static_cast<std::int8_t>(static_cast<std::uint8_t>(pressures >> (8 * (7 - i))));
    StoreChanged(ink.NegativePressure[i], std::min(-static_cast<int>(raw), 127));
  }
}

void Legacy_InkSupply_PLC::Environment() {
  InkRecord& ink = Ink();
  const std::uint64_t word = acc_->Rx(2).own_value;
  const int temperature_raw = static_cast<int>(word & 0xFF);
  const int humidity_raw = static_cast<int>((word >> 8) & 0xFF);
  const int t0 = temperature_raw * 110 / 100;
  const double t = std::trunc(t0 * static_cast<double>(ink.TempSensorRangeMax.Load()) / 255.0 + 0.5);
  StoreScaled(ink.EnvTemperatureIn, t);
  const double h = std::trunc(humidity_raw * 110 / 255.0 + 0.5);
  StoreScaled(ink.EnvHumidityIn, h);
}

void Legacy_InkSupply_PLC::Outputs() {
  const int model = ModelId.load(std::memory_order_relaxed);
  const SupervisionState& s = Supervision();
  const bool legacy_water = model == 3 || model == 5 || model == 6;
  SetBit(27, s.StartupSignal.Load() != 0);
  SetBit(26, false);
  SetBit(25, Channel(98) != 0);
  SetBit(15, !legacy_water && Channel(43) != 0);
  SetBit(79, s.RecirculationPump.Load() != 0);
  // Ink n in bit 8 - n of its byte: ink 1 in the top bit.
  for (int n = 1; n <= kInks; ++n) {
    SetBit(25 - n, Channel(154 + n) != 0);   // main-tank pressure
    SetBit(8 - n, Channel(106 + n) != 0);    // Vp
    SetBit(40 - n, Channel(130 + n) != 0);   // Vd
    SetBit(48 - n, Channel(122 + n) != 0);   // Vn
    SetBit(56 - n, Channel(114 + n) != 0);   // Vi
    SetBit(64 - n, Channel(98 + n) != 0);    // Vr
    SetBit(88 - n, Channel(138 + n) == 0);   // load, inverted
    SetBit(96 - n, Channel(44 + n) != 0);    // capping pump
  }
}

void Legacy_InkSupply_PLC::Execute() {
  // The pages offer the valves, the fill-up and the cleaning once the ink supply runs; on this
  // generation that is as soon as its unit cycles.
  ControlState& control = Ctrl();
  if (control.InkSupplyReady.load(std::memory_order_relaxed) != 1)
    control.InkSupplyReady.store(1, std::memory_order_relaxed);
  if (acc_ == nullptr) return;
  const UvLampState& uv = Plotter().UvLamps;
  const bool lamps = uv.enabled.Load() != 0 && uv.power.Load() != 0;
  SetBit(12, LegacyMachine().reset_encoder.Load() != 0);
  SetBit(13, lamps && uv.lamp[0].Load() != 0);
  SetBit(14, lamps && uv.lamp[1].Load() != 0);
  if (in_use_) {
    Inputs();
    Outputs();
    Environment();
    ServiceParameters();
  }
  HandleUnitError();
}

void Legacy_InkSupply_PLC::HandleUnitError() {
  if (!in_use_) return;
  const bool flag = Bit(kErrorFlag);
  if (in_flight_ == 1) {
    SdoResult r;
    if (status_object_->Take(&r) == ACC_DEV::SdoState::Done) {
      in_flight_ = -1;
      // An answer shorter than the status holds no error number: a failed read.
      if (legacy_unit::WholeStatusAnswer(*this, r, kStatusSize)) {
        status_failures_ = 0;
        const LegacyInkErrorRaise e = LegacyInkSupplyUnitError(Get16(status_, 24));
        if (e.raise) RaiseError(kUnitError, e.sub1, e.sub2, 0);
        error_raised_ = true;
      } else if (++status_failures_ >= kStatusReadsRaised) {
        // Every third failed read in a row: the recorded fieldbus error, and the error counts
        // as raised.
        status_failures_ = 0;
        RaiseBusError(413, r.ok ? platform::canopen::kSdoProtocol : r.result);
        error_raised_ = true;
      }
    }
  } else if (flag && !error_raised_ && in_flight_ < 0) {
    if (status_object_->Post(nullptr, true)) in_flight_ = 1;
  }
  if (flag) {
    reset_request_ = true;
  } else if (in_flight_ != 1) {
    error_raised_ = false;
  }
  SetChannel(2, reset_request_);
  ResetHandshake();
}

void Legacy_InkSupply_PLC::ResetHandshake() {
  switch (reset_state_) {
    case 0:
      if (!reset_request_) return;
      reset_state_ = 1;
      ResetTimer(kResetDelayTimer);
      [[fallthrough]];
    case 1:
      if (!TimerExpired(kResetDelayTimer, kResetDelayMs)) return;
      SetBit(kResetErrorBit, true);
      reset_state_ = 2;
      ResetTimer(kResetAnswerTimer);
      TimerExpired(kResetAnswerTimer, kResetAnswerMs);
      return;
    default:
      if (!Bit(kErrorFlag)) {
        SetBit(kResetErrorBit, false);
      } else if (TimerExpired(kResetAnswerTimer, kResetAnswerMs)) {
        SetBit(kResetErrorBit, false);
        RaiseError(kUnitError, 100, 1, 0);
      } else {
        return;
      }
      reset_state_ = 0;
      reset_request_ = false;
      SetChannel(2, false);
  }
}

int Legacy_InkSupply_PLC::Startup() {
  if (acc_ == nullptr) return 0;
  if (!legacy_unit::ReadWholeStatus(*this, *status_object_, kStatusSize)) return 7;
  const std::int16_t version = Get16(status_, 26);
  // A firmware file for the board: flashed with the bus stopped, then the start is repeated.
  if (const std::string file = UnitFirmwareToFlash(this, firmware_name_, version); !file.empty()) {
    StopFieldBus(&bus_);
    return UpdateUnitFirmware(this, "Updating inksupply unit...", acc_->node, file.c_str());
  }
  char text[40];
  std::snprintf(text, sizeof text, "VEK801 V%d.%02d", version / 100, version % 100);
  SetVersionText(text);
  LogText(GetLog(), LogCategory(), text);
  if (in_use_) {
    if (const int type = LegacyInkSupplyHardwareType(status_[23]); type >= 0)
      Ctrl().InkSupplyHardwareType.store(static_cast<std::uint8_t>(type));
  }
  in_flight_ = -1;
  reset_state_ = 0;
  reset_request_ = false;
  error_raised_ = false;
  status_failures_ = 0;
  retry_pause_ms_ = 0;
  episode_raised_ = false;
  timers_.ResetAll();
  {
    // The callers compare with the per-ink values as this first object carries them.
    std::lock_guard lock(mutex_);
    FillObject();
    std::memcpy(staged_ + 62, object_ + 62, kInks);
  }
  // A failure was raised by the accessor.
  if (!parameter_object_->Write(nullptr)) return 7;
  if (DebugLevel() != 0) LogText(GetLog(), LogCategory(), "SDO TransmitInkSupplyParameters Done");
  parameter_request_.store(false, std::memory_order_release);
  return 0;
}

/*
 * Connects a CANopen I/O module to the control loop. The constructor hands two receive buffers and
 * one transmit buffer to the accessor, and the bind methods tie variables to bits of the channel
 * buffers. In the loop, ReadInputs turns a changed emergency code into a device error, while
 * Execute derives low supply, warning and readiness from the diagnostic byte. Both use error_word2
 * of axis 0: while it is non-zero neither raises another error, and Execute clears it once the
 * low-supply bit is off. Startup sends the inhibit time, so SetConfig has to come before it.
 */
#include "fieldbus/devices/impact67.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {

struct EmergencyRow {
  std::uint16_t code;
  const char* text;
  bool from_emergency;
};

// The last row is registered for its text like the others, but its false flag makes ReadInputs
// skip it: Execute raises that code itself after a delay.
constexpr EmergencyRow kEmergencies[] = {
    {0x1000, "$u|Generic error", true},
    {0x2100, "$u|Input power overcurrent", true},
    {0x2320, "$u|Output short circuit", true},
    {0x3120, "$u|Input voltage too low", true},
    {IMPACT67::kLowActuatorSupply, "$u|Actuator power supply too low", false},
};

constexpr int kErrorFlags = kErrorContinue | kErrorHexSubCodes;
constexpr std::uint8_t kLowSupplyBit = 0x04;
constexpr const char* kLowSupplyText = "Actuator power supply too low";

void CopyText(std::span<char> out, const std::string& text) {
  if (out.empty()) return;
  std::snprintf(out.data(), out.size(), "%s", text.c_str());
}

}  // namespace

IMPACT67* IMPACT67::Create(const char* name, int unit_id, const char* address,
                           FieldBusManager& manager) {
  return NewOrNull([&] { return new IMPACT67(name, unit_id, address, manager); });
}

IMPACT67::IMPACT67(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, {nullptr, nullptr, 0, false}, manager) {
  if (ACC_DEV* acc = accessor()) {
    acc->AddRxPDO(rx_[0], 0x180, 0);
    acc->AddRxPDO(rx_[1], 0x280, 0);
    acc->AddTxPDO(tx_, 0x200);
  }
  io_board::PointRows table;
  table.Row("Inputs").Pdo(101).Numbered(1, "D.IN:", 16);
  table.Row("Outputs").Pdo(111).Numbered(1, "D.OUT:", 16);
  SetPointTable(table.Data(), table.Bytes());
  RegisterError(this, 500, 0, 0, 0, "$u|Module error", kErrorFlags);
  for (const EmergencyRow& row : kEmergencies)
    RegisterError(this, 500, row.code, 0, 0, row.text, kErrorFlags);
}

void IMPACT67::BindDigitalInput(int module, int n, std::uint8_t* variable) {
  // Channels count from 1, bits from 0: channel 10 is byte 1, bit 1. A null variable is refused
  // and logged like a channel out of range.
  if (n < 1 || n > 16 || !BindInputBit(rx_[0], 2, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital input", module, n);
}

void IMPACT67::BindDigitalOutput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || n > 16 || !BindOutputBit(tx_, 2, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital output", module, n);
}

int IMPACT67::SetConfig(const char* key, ConfigArg first, ConfigArg, ConfigArg) {
  if (key != nullptr && strcasecmp(key, "DI Inhibit Time") == 0)
    inhibit_.store(static_cast<int>(first.Int()), std::memory_order_relaxed);
  return 1;
}

int IMPACT67::GetText(const char* key, std::span<char> out, int) {
  if (key == nullptr) return 0;
  const bool error = strcasecmp(key, "ErrorMessage") == 0;
  if (!error && strcasecmp(key, "WarningMessage") != 0) return 0;
  CopyText(out, "");
  std::lock_guard lock(text_mu_);
  const std::string& text = error ? error_text_ : warning_text_;
  if (text.empty()) return 0;
  CopyText(out, text);
  return 1;
}

void IMPACT67::SetTexts(const char* error, const char* warning) {
  std::lock_guard lock(text_mu_);
  if (error != nullptr) error_text_ = error;
  if (warning != nullptr) warning_text_ = warning;
  // Both flags are computed from the stored strings, since a null argument leaves its text as it
  // was.
  texts_empty_ = error_text_.empty() && warning_text_.empty();
  low_supply_shown_ = warning_text_ == kLowSupplyText;
}

void IMPACT67::ReadInputs() {
  const ACC_DEV* acc = accessor();
  if (acc == nullptr) return;
  // The accessor keeps the last code for ever: one message is raised once, and the latch opens
  // again when the module reports its errors gone (code 0).
  const std::uint16_t code = acc->LastEmergency().code;
  if (code == seen_emergency_) return;
  // The code is marked as seen before the active-error test, so one that arrives during another
  // error is not raised later.
  seen_emergency_ = code;
  if (code == 0 || ActiveError() != 0) return;
  for (const EmergencyRow& row : kEmergencies) {
    if (row.code != code || !row.from_emergency) continue;
    Axis(0)->error_word2 = code;
    RaiseError(500, code, 0, 0);
    // Skips the three characters "$u|"; the null keeps the current warning.
    SetTexts(row.text + 3, nullptr);
    return;
  }
}

void IMPACT67::Execute() {
  const std::uint8_t diagnostic = rx_[1][0];
  QELaxis& axis = *Axis(0);
  if (diagnostic & kLowSupplyBit) {
    if (ActiveError() == 0) {
      const std::int64_t now = platform::MonotonicMs();
      // The bit must stay set for 3000 ms: first seen at 10000, it raises the error in the first
      // cycle at or after 13000. A cycle without the bit starts the wait afresh.
      if (!timing_) {
        timing_ = true;
        timer_start_ms_ = now;
      } else if (now - timer_start_ms_ >= kLowSupplyDelayMs) {
        timer_start_ms_ = now;
        axis.error_word2 = kLowActuatorSupply;
        RaiseError(500, kLowActuatorSupply, 0, 0);
      }
    }
    if (!low_supply_shown_) SetTexts(nullptr, kLowSupplyText);
  } else {
    axis.error_word2 = 0;
    timing_ = false;
  }
  // The texts go when the whole byte is 0, so another diagnostic bit keeps them after the supply
  // has recovered.
  if (diagnostic == 0 && !texts_empty_) SetTexts("", "");
  axis.ready = diagnostic == 0 ? 1 : 0;
}

int IMPACT67::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  char name[16] = {};
  const int got = acc->ReadSDO(0x1008, 0, 15, name, true);
  name[got > 0 && got <= 15 ? got : 0] = '\0';
  char version[4] = {'?', '?', '?', '?'};
  char read[4] = {};
  const int version_bytes = acc->ReadSDO(0x100A, 0, 4, read, true);
  for (int i = 0; i < version_bytes && i < 4; ++i) version[i] = read[i];
  char text[128];
  std::snprintf(text, sizeof text, "%s V%c%c%c%c", name, version[0], version[1], version[2],
                version[3]);
  SetVersionText(text);
  if (strcasecmp(name, "IMPACT67 C DO16") != 0 && strcasecmp(name, "IMPACT67 C DO8") != 0) {
    // Reached also when the name could not be read. The default of 100 units is 10 ms.
    const int inhibit = inhibit_.load(std::memory_order_relaxed);
    const PdoCommRecord comm[] = {
        {2, 1, 0x180, 255, inhibit, 0},
        {2, 6, 0x280, 255, inhibit, 0},
        {0, 0, 0, 0, 0, 0},
    };
    acc->DownloadPDOConfig(comm, nullptr);
  }
  return 0;
}

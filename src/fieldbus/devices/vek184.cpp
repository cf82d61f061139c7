/*
 * Binds the application's variables to the board's cyclic images and carries settings, calibration
 * and stored data over SDO. The bind calls tie level inputs, valves and analog words to places in
 * the images, while the PWM outputs pass through an array whose low bytes WriteOutputs copies into
 * the second transmit image. Startup checks the identity, reads hardware variant and version, may
 * update the firmware, then sends the cyclic timing and the settings that SetConfig has stored.
 * The calibration and read calls check the firmware version first.
 */
#include "fieldbus/devices/vek184.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "fieldbus/device_config.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"

namespace {

// Subindex of either bank that takes a command instead of data: 2 for "WriteEPROM", 1 for
// "ForceReadEPROM".
constexpr std::uint8_t kEepromCommand = 11;
// Subindexes of 0x2011 for thresholds 1 to 5. They are not consecutive: threshold 3 goes to 0x21,
// not 0x12.
constexpr std::uint8_t kThresholdSubs[5] = {0x10, 0x11, 0x21, 0x22, 0x23};

// Widths are in bits and add up to the position in an image, so the unnamed entries are needed as
// padding. "D.OUT:1" comes after 16 + 8 bits, which is byte 3, bit 0, the place BindDigitalOutput
// uses for channel 1.
const ACC_POINT kPoints[] = {
    {points::kRow, "Input"},
    {101, nullptr},
    {1, "LowLevel 1"},
    {1, "LowLevel 2"},
    {1, "LowLevel 3"},
    {1, "LowLevel 4"},
    {1, "LowLevel 5"},
    {1, "LowLevel 6"},
    {1, "LowLevel 7"},
    {1, "LowLevel 8"},
    {8, nullptr},
    {1, "D.IN:17"},
    {1, "D.IN:18"},
    {1, "Degasser Trap"},
    {1, "D.IN:20"},
    {4, nullptr},
    {40, nullptr},
    {102, nullptr},
    {16, "A.IN:1"},
    {16, "CKD Feeback"},
    {103, nullptr},
    {16, "SMC Feedback"},
    {16, "Pos.Tank"},
    {16, "Neg.Tank"},
    {16, "HPS feedback"},
    {points::kRow, "Output"},
    {111, nullptr},
    {16, "SMC SetPoint"},
    {8, nullptr},
    {1, "D.OUT:1"},
    {1, "Vp"},
    {1, "Vd"},
    {1, "Vn"},
    {1, "PosTankValve"},
    {1, "NegTankValve"},
    {1, "Air Pump"},
    {1, "D.OUT:8"},
    {32, nullptr},
    {112, nullptr},
    {8, "PWM Out1"},
    {8, "PWM Out2"},
    {8, "PWM Out3"},
    {8, "PWM Out4"},
    {8, "PWM Out5"},
    {8, "PWM Out6"},
    {8, "PWM Out7"},
    {8, "PWM Out8"},
    {0, nullptr},
};

// Bank 0 holds the calibration; every other number, not just 1, selects the second object.
std::uint16_t BankObject(int bank) { return bank == 0 ? 0x2075 : 0x2076; }
bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

VEK184* VEK184::Create(const char* name, int unit_id, const char* address,
                       FieldBusManager& manager) {
  return NewOrNull([&] { return new VEK184(name, unit_id, address, manager); });
}

VEK184::VEK184(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, {"VEK184", "VK184", 7, false}, manager) {
  if (ACC_DEV* acc = accessor()) {
    for (int i = 0; i < 3; ++i) acc->AddRxPDO(rx_[i], 0x180 + 0x100 * i, ACC_DEV::kRxDirect);
    acc->AddTxPDO(tx_[0], 0x200);
    acc->AddTxPDO(tx_[1], 0x300);
  }
  SetPointTable(kPoints, sizeof kPoints);
}

void VEK184::BindDigitalInput(int module, int n, std::uint8_t* variable) {
  // Channels count from 1 through the first image: 19 gives 18 / 8 = byte 2 and 18 % 8 = bit 2,
  // the degasser trap in the point table.
  if (n < 1 || !BindInputBit(rx_[0], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital input", module, n);
}

void VEK184::BindDigitalOutput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || n > 8 || !BindOutputBit(tx_[0], 8, 3, n - 1, variable))
    Refuse("digital output", module, n);
}

void VEK184::BindAnalogInput(int module, int n, std::uint16_t* variable) {
  // Channel 0 is accepted as another name for channel 1.
  if (n == 0) n = 1;
  // Channels 1-2 are words of the second image and 3-6 words of the third, so channel 5 becomes
  // word 2 there.
  const bool ok = (n >= 1 && n <= 2 && BindInputWord(rx_[1], 8, n - 1, variable)) ||
                  (n >= 3 && n <= 6 && BindInputWord(rx_[2], 8, n - 3, variable));
  if (!ok) Refuse("analog input", module, n);
}

void VEK184::BindAnalogOutput(int module, int n, std::uint16_t* variable) {
  bool ok = false;
  if (n == 1) {
    ok = BindOutputWord(tx_[0], 8, 0, variable);
  } else if (n >= 2 && n <= 9 && variable != nullptr) {
    // The image has one byte per PWM channel but the application binds 16-bit words, so channels
    // 2-9 go to pwm_[0] to pwm_[7] first.
    MutableBindings().AddAnalogOutput(&pwm_[n - 2], variable);
    ok = true;
  }
  if (!ok) Refuse("analog output", module, n);
}

void VEK184::WriteOutputs() {
  // 255 is the largest value that arrives unchanged; 300 (0x12C) is sent as 44.
  for (int i = 0; i < 8; ++i) tx_[1][i] = static_cast<std::uint8_t>(pwm_[i] & 0xFF);
}

bool VEK184::Write(int bank, int sub, int length, std::uint64_t value) {
  ACC_DEV* acc = accessor();
  return acc != nullptr &&
         acc->WriteValue(BankObject(bank), static_cast<std::uint8_t>(sub), length, value, nullptr);
}

int VEK184::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) {
  if (key == nullptr) return 1;
  const int v = static_cast<int>(first.Int());
  const bool log = DebugLevel() >= 1;
  if (Is(key, "A Refresh")) {
    analog_refresh_ = v & 0xFF;
  } else if (Is(key, "AI Filter")) {
    analog_filter_ = v & 0xFF;
  } else if (Is(key, "AI Threshold")) {
    // The first argument is the threshold number, the second its value. Other numbers are ignored,
    // still with result 1.
    if (v >= 1 && v <= 5) thresholds_[v - 1] = static_cast<int>(second.Int());
  } else if (Is(key, "PWM On Time")) {
    pwm_on_time_ = v & 0xFF;
  } else if (Is(key, "PWM Timeout")) {
    pwm_timeout_ = v & 0xFF;
  } else if (Is(key, "CalibrationData")) {
    if (!EepromAllowed()) return 0;
    const auto a = static_cast<std::uint32_t>(first.Int());
    const auto b = static_cast<std::uint32_t>(second.Int());
    // Each value is followed by its complement, which ReadCalibration checks: 5 is written as
    // 0x00000005 and 0xFFFFFFFA.
    const std::uint32_t words[4] = {a, ~a, b, ~b};
    for (int sub = 1; sub <= 4; ++sub)
      if (!Write(0, sub, 4, words[sub - 1]) && log)
        LogPrint(GetLog(), LogCategory(), "VEK184 sendSDO par error. bank:1,slot:%d",
                 sub % 2 == 1 ? 1 : 2);
    // The store command must follow the four words, so that the bank it saves already holds the
    // new point.
    const bool ok = Write(0, kEepromCommand, 1, 2);
    if (!ok && log) LogPrint(GetLog(), LogCategory(), "VEK184 WriteEPROM par error. bank:1");
    return ok ? 1 : 0;
  } else if (Is(key, "WriteData")) {
    const int slot = static_cast<int>(second.Int());
    // Write narrows the slot to one byte, so the range is checked here; 256 would otherwise land
    // on slot 0. Storing the bank is left to the separate key "WriteEPROM".
    const bool ok =
        slot >= 0 && slot <= 255 && Write(v, slot, 4, static_cast<std::uint32_t>(third.Int()));
    if (!ok && log)
      LogPrint(GetLog(), LogCategory(), "VEK184 sendSDO par error. bank:%d,slot:%d", v, slot);
    return ok ? 1 : 0;
  } else if (Is(key, "WriteEPROM") || Is(key, "ForceReadEPROM")) {
    const bool store = Is(key, "WriteEPROM");
    const bool ok = Write(v, kEepromCommand, 1, store ? 2 : 1);
    if (!ok && log)
      LogPrint(GetLog(), LogCategory(), "VEK184 %s par error. bank:%d",
               store ? "WriteEPROM" : "ForceReadEPROM", v);
    return ok ? 1 : 0;
  }
  return 1;
}

std::int64_t VEK184::ReadData(int bank, int slot) {
  if (!EepromAllowed()) return -1;
  ACC_DEV* acc = accessor();
  std::uint8_t bytes[4] = {1, 0, 0, 0};
  if (slot < 0 || slot > 255 || acc == nullptr ||
      acc->ReadSDO(BankObject(bank), static_cast<std::uint8_t>(slot), 4, bytes, true) != 4) {
    if (DebugLevel() >= 1)
      LogPrint(GetLog(), LogCategory(), "VEK184 readSDO par error. bank:%d,slot:%d", bank, slot);
    return 1;
  }
  // The word is taken as signed: 0xFFFFFFFE in the bank comes back as -2.
  return static_cast<std::int32_t>(platform::LoadLe32(bytes));
}

int VEK184::ReadFStatus() {
  if (!EepromAllowed()) return -1;
  ACC_DEV* acc = accessor();
  std::uint8_t status = 0;
  if (acc == nullptr || acc->ReadSDO(0x207F, 0, 1, &status, true) != 1) {
    if (DebugLevel() >= 1) LogPrint(GetLog(), LogCategory(), "VEK184 ReadFStatus par error. ");
    return 0;
  }
  return status;
}

int VEK184::ReadCalibration(int* a, int* b) {
  if (!EepromAllowed()) return 0;
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  std::uint32_t words[4] = {};
  for (int sub = 1; sub <= 4; ++sub) {
    std::uint8_t bytes[4] = {};
    if (acc->ReadSDO(0x2075, static_cast<std::uint8_t>(sub), 4, bytes, true) != 4) return 0;
    words[sub - 1] = platform::LoadLe32(bytes);
  }
  // Both pairs must match before either output is written. A bank of all zeros or all ones fails
  // here, because a word never equals its own complement.
  if (words[1] != ~words[0] || words[3] != ~words[2]) return 0;
  if (a != nullptr) *a = static_cast<int>(words[0]);
  if (b != nullptr) *b = static_cast<int>(words[2]);
  return 1;
}

int VEK184::GetText(const char* key, std::span<char> out, int) {
  if (key == nullptr) return 1;
  if (Is(key, "ErrorMessage") || Is(key, "WarningMessage")) {
    if (!out.empty()) out[0] = '\0';
    return 0;
  }
  // The variant is 0 until Startup has read it, so the answer before that is 0.
  if (Is(key, "HighPrecisionSensor")) return HardwareVariant() == 2 ? 1 : 0;
  if (Is(key, "ReadFStatus")) return ReadFStatus();
  if (Is(key, "CalibrationData")) {
    // The text form "raw mbar" is what the pressure unit reads at its start; without it a point
    // the board stored would never come back and the unit would start uncalibrated.
    int raw = 0;
    int mbar = 0;
    if (ReadCalibration(&raw, &mbar) == 0) {
      if (!out.empty()) out[0] = '\0';
      return 0;
    }
    if (!out.empty()) std::snprintf(out.data(), out.size(), "%d %d", raw, mbar);
    return 1;
  }
  return 1;
}

int VEK184::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  const std::string identity = ReadIdentity(17);
  if (!io_board::IdentityMatches(identity.c_str(), "VK184")) return Mismatch(identity, "VEK184");
  char hardware[3] = {};
  // The two characters come without a terminator. A failed read leaves an empty text, so variant_
  // keeps its value and the model becomes "VEK184-".
  if (acc->ReadSDO(0x1009, 0, 2, hardware, true) != 2) hardware[0] = '\0';
  hardware[2] = '\0';
  if (std::strcmp(hardware, "01") == 0) variant_ = 1;
  if (std::strcmp(hardware, "02") == 0) variant_ = 2;
  const std::string model = std::string("VEK184-") + hardware;
  // An update is tried only if the version could be read. Result 1 ends the start-up here, before
  // timing and settings are sent.
  if (ReadVersion(model.c_str()) && UpdateIfNewer(false)) return 1;
  if (const int r = WritePdoTiming(); r != 0) return r;
  return WriteSettings();
}

int VEK184::WritePdoTiming() {
  // No count is passed along, so the all-zero record marks the end and must stay last.
  const PdoCommRecord comm[] = {
      {2, 1, -1, 255, 0, 0},
      {2, 2, -1, 255, 500, 0},
      {2, 3, -1, 255, 500, 0},
      {0, 0, 0, 0, 0, 0},
  };
  if (ACC_DEV* acc = accessor()) acc->DownloadPDOConfig(comm, nullptr);
  return 0;
}

int VEK184::WriteSettings() {
  ::WriteValue(*this, 0x2011, 0x24, 1, static_cast<std::uint64_t>(pwm_on_time_.load()), nullptr);
  ::WriteValue(*this, 0x2011, 0x25, 1, static_cast<std::uint64_t>(pwm_timeout_.load()), nullptr);
  // A threshold of 0 counts as not configured and is not sent. Negative ones go out as two's
  // complement, -1 as 0xFFFF.
  for (int c = 0; c < 5; ++c)
    if (const int t = thresholds_[c].load(); t != 0)
      WriteSetting(0x2011, kThresholdSubs[c], 2, static_cast<std::uint16_t>(t));
  return 0;
}

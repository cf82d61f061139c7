// The Altivar 312 device: process data, terminal control, the jog machine and
// the start-up with its PDO and configuration-file download.

#include "fieldbus/devices/atv312.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "fieldbus/acc_dev.h"
#include "fieldbus/cia402.h"
#include "fieldbus/device_config.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

constexpr std::uint16_t kControlTerminal = 1u << 11;
constexpr std::uint16_t kStatusReady = 1u << 0;
constexpr std::uint16_t kStatusOn = 1u << 1;
constexpr std::uint16_t kStatusFault = 1u << 3;
constexpr std::uint16_t kStatusSwitchOnDisabled = 1u << 6;
constexpr int kResetPulseMs = 500;
// Written to 2037h sub 5 after the configuration file changed the inverter's
// parameters.
constexpr std::uint16_t kSaveAfterConfig = 2;

const char *const kJogStates[] = {
    "IDLE", "POWER", "WAIT EXEC", "WAIT RELEASE", "WAIT END", "END", nullptr};

const char *const kStatusSet[16] = {"READY ", "ON ",   "ENABLE ",   "FAULT ",
                                    "VSET ",  "",      "DISABLED ", "ALARM ",
                                    "BIT8",   "",      "REF ",      "LFRD ",
                                    "BIT12",  "BIT13", "STOP ",     "REV"};
const char *const kStatusClear[16] = {"", "", "", "",     "", "QSTOP ",
                                      "", "", "", "FLO ", "", "",
                                      "", "", "", "FWD"};

// The inverter's parameters named in the monitors and the configuration files.
const DictionaryEntry kDictionary[] = {
    {0x6040, 0, "Control word"},
    {0x6041, 0, "Status word"},
    {0x6042, 0, "Target velocity"},
    {0x6043, 0, "Velocity demand"},
    {0x6044, 0, "Control effort"},
    {0x6046, 1, "Min speed amount"},
    {0x6046, 2, "Max speed amount"},
    {0x6048, 1, "Acceleration delta speed"},
    {0x6048, 2, "Acceleration delta time"},
    {0x6049, 1, "Deceleration delta speed"},
    {0x6049, 2, "Deceleration delta time"},
    {0x2003, 3, "Application software version"},
    {0x2016, 41, "Logic inputs / relays"},
    {0x2016, 43, "Analog input 1"},
    {0x2016, 62, "Analog output 1"},
    {0x2037, 5, "Save configuration"},
    {0x203C, 2, "Acceleration ramp time"},
    {0x203C, 3, "Deceleration ramp time"},
    {0x2262, 4, "Remote terminal control"},
    {0, 0, nullptr},
};

const ACC_POINT kPoints[] = {
    {100, "Status and inputs"},
    {106, nullptr},
    {1, "Ready"},
    {1, "On"},
    {1, "Enable"},
    {1, "Fault"},
    {1, "Vset"},
    {1, "QuickStop"},
    {1, "Disabled"},
    {1, "Warning"},
    {1, nullptr},
    {1, "Remote"},
    {1, "Ref. Speed"},
    {1, "LFRD"},
    {2, nullptr},
    {1, "Stop key"},
    {1, "Reverse"},
    {1, "D.IN:1"},
    {1, "D.IN:2"},
    {1, "D.IN:3"},
    {1, "D.IN:4"},
    {1, "D.IN:5"},
    {1, "D.IN:6"},
    {10, nullptr},
    {-16, "Actual speed"},
    {16, "A.IN:1"},
    {100, "Cmds and outputs"},
    {116, nullptr},
    {1, "On"},
    {1, "Power"},
    {1, "QuickStop"},
    {1, "Enable"},
    {3, nullptr},
    {1, "Reset faults"},
    {3, nullptr},
    {1, "Reverse"},
    {1, "Stop"},
    {1, "Inj. stop"},
    {1, "Fast stop"},
    {1, nullptr},
    {16, "Speed"},
    {8, nullptr},
    {1, "Relay:1"},
    {1, "Relay:2"},
    {1, "Relay:3"},
    {5, nullptr},
    {16, "A.OUT:1"},
    {0, nullptr},
};

bool Is(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

} // namespace

ATV312 *ATV312::Create(const char *name, int unit_id, const char *address,
                       FieldBusManager &manager) {
  return NewOrNull([&] { return new ATV312(name, unit_id, address, manager); });
}

ATV312::ATV312(const char *name, int unit_id, const char *address,
               FieldBusManager &manager)
    : QELdrv(name, unit_id), manager_(&manager) {
  if (ACC_DEV *acc = CreateAccessor(&manager, Name(), address, this)) {
    acc->supervision |= ACC_DEV::kResetNode | ACC_DEV::kNodeGuarding;
    acc->AddRxPDO(&rx_[0], 0x180, 0);
    acc->AddTxPDO(&tx_[0], 0x200);
    acc->AddRxPDO(&rx_[1], 0x280, 0);
    acc->AddTxPDO(&tx_[1], 0x300);
  }
  AddDictionary(kDictionary, "ccr");
  SetPointTable(kPoints, sizeof kPoints);
  char label[40];
  std::snprintf(label, sizeof label, "%s::Jog", Name());
  phase_.SetStateTable(label, kJogStates);
}

ATV312::~ATV312() = default;

std::uint16_t ATV312::StatusWord() const { return platform::LoadLe16(Rx(1)); }
std::uint16_t ATV312::ControlWord() const { return platform::LoadLe16(Tx(1)); }
void ATV312::SetControlWord(std::uint16_t cw) {
  platform::StoreLe16(Tx(1), cw);
}
void ATV312::SetSpeedReference(std::int16_t speed) {
  platform::StoreLe16(Tx(1) + 2, static_cast<std::uint16_t>(speed));
}

std::int16_t ATV312::JogSpeed() const {
  const QELaxis &a = *Axis(0);
  const std::int64_t jog = a.jog_speed;
  const std::int64_t speed = a.jog_direction != 0 ? jog : -jog;
  return static_cast<std::int16_t>(speed & 0xFFFF);
}

std::string ATV312::VersionTextOf(std::uint16_t v) {
  char text[40];
  std::snprintf(text, sizeof text, "ATV312 V%d.%d IE%d%d", (v >> 12) & 0xF,
                (v >> 8) & 0xF, (v >> 4) & 0xF, v & 0xF);
  return text;
}

int ATV312::SetConfig(const char *key, ConfigArg first, ConfigArg, ConfigArg) {
  if (key == nullptr)
    return 1;
  if (Is(key, "ConfigFile")) {
    config_file_.Set(first.Text());
  } else if (Is(key, "Terminal Control")) {
    if (first.Int() != 0) {
      terminal_speed_.store(Axis(0)->jog_speed & 0xFFFF,
                            std::memory_order_relaxed);
      terminal_speed_pending_.store(true, std::memory_order_release);
      terminal_control_.store(true, std::memory_order_release);
    } else {
      terminal_control_.store(false, std::memory_order_release);
    }
  }
  return 1;
}

bool ATV312::ResetFault() {
  ACC_DEV *acc = accessor();
  if (acc == nullptr)
    return true;
  acc->WriteValue(fieldbus::cia402::k6040Controlword, 0, 2, 0, nullptr);
  platform::SleepMs(kResetPulseMs);
  acc->WriteValue(fieldbus::cia402::k6040Controlword, 0, 2,
                  fieldbus::cia402::kControlFaultReset, nullptr);
  platform::SleepMs(kResetPulseMs);
  acc->WriteValue(fieldbus::cia402::k6040Controlword, 0, 2, 0, nullptr);
  return true;
}

void ATV312::BindDigitalInput(int, int point, std::uint8_t *variable) {
  if (point < 1 || point > 6)
    return;
  MutableBindings().AddDigitalInput(variable, Rx(1) + 2 + (point - 1) / 8,
                                    (point - 1) % 8);
}

void ATV312::BindDigitalOutput(int, int point, std::uint8_t *variable) {
  if (point < 1 || point > 3)
    return;
  MutableBindings().AddDigitalOutput(Tx(1) + 5, variable, point - 1);
}

void ATV312::BindAnalogInput(int, int point, std::uint16_t *variable) {
  if (point != 1)
    return;
  MutableBindings().AddAnalogInput(
      variable, reinterpret_cast<std::uint16_t *>(Rx(1) + 6));
}

void ATV312::BindAnalogOutput(int, int point, std::uint16_t *variable) {
  if (point != 1)
    return;
  MutableBindings().AddAnalogOutput(
      reinterpret_cast<std::uint16_t *>(Tx(1) + 6), variable);
}

void ATV312::ReadInputs() {
  ACC_DEV *acc = accessor();
  if (acc == nullptr || acc->ReceivedThisCycle() == 0)
    return;
  QELaxis &a = *Axis(0);
  a.actual_velocity = static_cast<std::int16_t>(platform::LoadLe16(Rx(1) + 4));
  const std::uint16_t status = StatusWord();
  a.ready = (status & kStatusReady) != 0;
  a.fault = (status & kStatusFault) != 0;
}

void ATV312::Execute() {
  ACC_DEV *acc = accessor();
  if (acc != nullptr) {
    const EmergencyMessage emergency = acc->LastEmergency();
    if (emergency.code != 0) {
      RaiseError(418, emergency.code, emergency.error_register, 0);
      acc->StoreEmergency(EmergencyMessage{});
    }
  }
  if (terminal_speed_pending_.exchange(false, std::memory_order_acquire))
    SetSpeedReference(static_cast<std::int16_t>(
        terminal_speed_.load(std::memory_order_relaxed)));
  if (TerminalControl()) {
    SetControlWord(ControlWord() | kControlTerminal);
  } else {
    SetControlWord(ControlWord() & ~kControlTerminal);
    if (RequestPending(0, kJogRequest) || JogPhase() != kIdle)
      RunJog();
  }
  const std::uint16_t status = StatusWord();
  if (DebugLevel() > 3 && status != last_logged_status_)
    LogStatus(status);
  last_logged_status_ = status;
}

void ATV312::LogStatus(std::uint16_t status) {
  std::string text;
  char head[32];
  std::snprintf(head, sizeof head, "etad: 0x%X: ", status);
  text = head;
  for (int bit = 0; bit < 16; ++bit)
    text += (status >> bit) & 1 ? kStatusSet[bit] : kStatusClear[bit];
  LogPrint(GetLog(), LogCategory(), "%s ", text.c_str());
}

void ATV312::RunJog() {
  const std::uint16_t status = StatusWord();
  const bool jog = RequestPending(0, kJogRequest);
  switch (JogPhase()) {
  case kIdle:
    if (status & kStatusSwitchOnDisabled) {
      SetControlWord(6);
    } else if ((status & (kStatusReady | kStatusOn)) ==
               (kStatusReady | kStatusOn)) {
      const std::int16_t sp = JogSpeed();
      SetSpeedReference(sp);
      if (DebugLevel() > 1)
        LogPrint(GetLog(), LogCategory(), "%s Jog Request Speed=%d",
                 Axis(0)->jog_direction != 0 ? "Positive" : "Negative", sp);
      SetControlWord(0x0F);
      phase_.Set(kPower);
      phase_.Set(kWaitRelease);
    } else if (status & kStatusReady) {
      SetControlWord(7);
    }
    break;
  case kPower:
    if (status & (kStatusReady | kStatusOn)) {
      SetControlWord(0x0F);
      phase_.Set(kWaitExec);
      if (DebugLevel() > 2)
        LogPrint(GetLog(), LogCategory(), "Jog Driver Power");
    }
    break;
  case kWaitExec:
    phase_.Set(kWaitRelease);
    break;
  case kWaitRelease:
    if (jog) {
      SetSpeedReference(JogSpeed());
    } else {
      SetSpeedReference(0);
      phase_.Set(kWaitEnd);
      if (DebugLevel() > 3)
        LogPrint(GetLog(), LogCategory(), "Jog Released");
    }
    break;
  case kWaitEnd:
    if (jog) {
      SetSpeedReference(JogSpeed());
      phase_.Set(kWaitRelease);
    } else if (platform::LoadLe16(Rx(1) + 4) == 0) {
      phase_.Set(kEnd);
    }
    break;
  case kEnd:
  default:
    if (DebugLevel() > 1)
      LogPrint(GetLog(), LogCategory(), "Jog Execution done");
    SignalDone(0);
    phase_.Set(kIdle);
    ClearRequest(0, kJogRequest);
    SetControlWord(7);
    break;
  }
}

int ATV312::Startup() {
  ResetFault();
  ACC_DEV *acc = accessor();
  if (acc == nullptr)
    return 0;
  static constexpr PdoCommRecord kComm[] = {
      {2, 1, 0x180, -1, 0, 10000},
      {2, 6, 0x280, 255, 0, 60000},
      {1, 6, 0x300, 255, -1, -1},
      {0, 0, 0, 0, 0, 0},
  };
  static constexpr PdoMapRecord kMaps[] = {
      {2, 6, {0x60410010, 0x20164110, 0x60440010, 0x20164310}},
      {1, 6, {0x60400010, 0x60420010, 0x20164110, 0x20166210}},
      {0, 0, {}},
  };
  acc->DownloadPDOConfig(kComm, kMaps);

  const std::string path = config_file_.Get();
  if (!path.empty()) {
    bool written = false;
    if (const int result = LoadConfigFile(*this, path.c_str(), true, &written);
        result != 0)
      return result;
    if (written)
      acc->WriteValue(0x2037, 5, 2, kSaveAfterConfig, nullptr);
  }
  std::uint8_t version[2] = {};
  acc->ReadObject(0x2003, 3, 2, version, nullptr);
  SetVersionText(VersionTextOf(platform::LoadLe16(version)).c_str());
  SetSpeedReference(0);
  return 0;
}

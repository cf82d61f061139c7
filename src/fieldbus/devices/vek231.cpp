/*
 * Runs a temperature controller board with PID control over CANopen. SetConfig and ResetFault
 * leave set point, run and reset requests in atomics; Execute takes them once per cycle, puts them
 * into the second transmit image, and reads errors, run and alarm flags from the third receive
 * image. It keeps the active error under text_mu_ for GetText. The other settings wait under
 * settings_mu_ until WriteSettings sends them at start-up, in one transaction after the defaults
 * and the configuration file.
 */
#include "fieldbus/devices/vek231.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "fieldbus/device_config.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

constexpr std::uint16_t kSettings = 0x2011;
constexpr std::uint16_t kPid = 0x2012;
constexpr std::uint8_t kConfigurationSub = 37;
// The dictionary's "High Temperature Alarm"; WriteSettings reads it back for the automatic alarm
// reset in Execute.
constexpr std::uint8_t kAlarmLimitSub = 25;

// The index is the bit number in the board's error word, so the order is fixed. Each text must
// start with the three characters "$u|", which Execute skips when it stores the active text.
const char* const kBitTexts[15] = {
    "$u|<Feedback input locked>",
    "$u|<Control input locked>",
    "$u|<Main input>|<Probe shortcut>",
    "$u|<Aux input>|<Probe shortcut>",
    "$u|<Main input>|<Probe disconnected>",
    "$u|<Aux input>|<Probe disconnected>",
    "$u|<Aux input>|<overtemperature>",
    "$u|<PT100 Module>|<init failed>",
    "$u|<Main input PID locked>",
    "$u|<Aux input PID locked>",
    "$u|<Analog out not set>",
    "$u|<Analog out (4-20mA) not connected>",
    "$u|<Analog outovertemperature>",
    "$u|<Motor valves feedback failure>",
    "$u|<Digital out failure>",
};

const DictionaryEntry kDictionary[] = {
    {kSettings, 9, "A Refresh"},
    {kSettings, 8, "D Refresh"},
    {kSettings, 11, "AI Filter"},
    {kSettings, 16, "AI1 Threshold"},
    {kSettings, 18, "DO Error Mode"},
    {kSettings, 19, "DO Error Value"},
    {kSettings, 40, "DI1 Mode"},
    {kSettings, 41, "DI2 Mode"},
    {kSettings, 42, "DI3 Mode"},
    {kSettings, 43, "DI4 Mode"},
    {kSettings, 44, "DI5 Mode"},
    {kSettings, 45, "DI6 Mode"},
    {kSettings, 46, "DI7 Mode"},
    {kSettings, 47, "DI8 Mode"},
    {kSettings, 48, "DI1 Latch Time"},
    {kSettings, 49, "DI2 Latch Time"},
    {kSettings, 50, "DI3 Latch Time"},
    {kSettings, 51, "DI4 Latch Time"},
    {kSettings, 52, "DI5 Latch Time"},
    {kSettings, 53, "DI6 Latch Time"},
    {kSettings, 54, "DI7 Latch Time"},
    {kSettings, 55, "DI8 Latch Time"},
    {kSettings, 62, "DO Diagnostic"},
    {kSettings, 64, "Module Mode"},
    {kPid, 1, "Kp"},
    {kPid, 2, "Ki"},
    {kPid, 3, "Kd"},
    {kPid, 4, "ModReg"},
    {kPid, 5, "Integrative Max Limit"},
    {kPid, 6, "Integrative Min Limit"},
    {kPid, 8, "Derivative Max Error"},
    {kPid, 9, "Proportional Deadband"},
    {kPid, 14, "Input Channel Selection"},
    {kPid, 15, "Output Channel Selection"},
    {kPid, 16, "Valve Actuator Time"},
    {kPid, 17, "Valve Minimum Pulse Time"},
    {kPid, 18, "Valve Pulsating Command Band"},
    {kPid, 19, "Valve Deadband"},
    {kPid, 20, "Zero preset"},
    {kPid, 21, "Main Input Scale Max"},
    {kPid, 22, "Main Input Scale Min"},
    {kPid, 23, "Aux Input Scale Max"},
    {kPid, 24, "Aux Input Scale Min"},
    {kPid, 25, "High Temperature Alarm"},
    {kPid, 26, "Main Channel Threshold"},
    {kPid, 27, "Aux Channel Threshold"},
    {kPid, 28, "Analog Output Configuration"},
    {kPid, 29, "Analog Input (J14) Configuration"},
    {kPid, 30, "Analog Input Filter"},
    {kPid, 31, "Main Channel Input Offset"},
    {kPid, 32, "Aux Channel Input Offset"},
    {kPid, 33, "Analog Input (J14) Threshold"},
    {0, 0, nullptr},
};

// Where each setting goes at start-up, in the order they are written (latches apart).
struct SettingObject {
  std::uint16_t index;
  std::uint8_t sub;
  std::uint8_t length;
};
// Row i belongs to settings_[i], so the rows must follow the order of the setting numbers such as
// kARefresh and kKp. A new setting needs its row at the same place.
constexpr SettingObject kSettingObjects[] = {
    {kSettings, 8, 1},  {kSettings, 9, 1},  {kSettings, 10, 1}, {kSettings, 11, 1},
    {kSettings, 16, 2}, {kSettings, 18, 2}, {kSettings, 19, 2}, {kPid, 28, 1},
    {kPid, 1, 2},       {kPid, 2, 2},       {kPid, 3, 2},       {kSettings, 62, 1},
};

// One minute timer for every board of this kind (loop thread).
std::atomic<std::int64_t> g_minute_start{-1};

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

VEK231* VEK231::Create(const char* name, int unit_id, const char* address,
                       FieldBusManager& manager) {
  return NewOrNull([&] { return new VEK231(name, unit_id, address, manager); });
}

VEK231::VEK231(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, {"VEK231", "VK231", 0, true}, manager) {
  if (ACC_DEV* acc = accessor()) {
    acc->AddRxPDO(rx_[0], 0x180, 0);
    acc->AddRxPDO(rx_[1], 0x280, ACC_DEV::kRxDirect);
    acc->AddRxPDO(rx_[2], 0x380, ACC_DEV::kRxDirect);
    acc->AddRxPDO(rx_[3], 0x480, ACC_DEV::kRxDirect);
    acc->AddTxPDO(tx_[0], 0x200);
    acc->AddTxPDO(tx_[1], 0x300);
  }
  io_board::PointRows table;
  // The 16 unnamed bits step over the inputs and latches that the "Inputs" row describes for the
  // same PDO. The two OK flags thus become bits 0 and 1 of byte 2, digital points 17 and 18.
  table.Row("Status").Pdo(101).Add(16, nullptr).Add(1, "Digital Out OK").Add(1, "PID OK");
  table.Pdo(102).Numbered(-16, "T.IN:", 2).Add(16, "A.IN:1");
  // Two 16-bit words come first, so Run and Alarm are bits 0 and 1 of byte 4, where Execute reads
  // them from rx_[2].
  table.Pdo(103).Add(16, "Errors:").Add(16, "PID.OUT").Add(1, "Run").Add(1, "Alarm");
  table.Add(1, "Valve +").Add(1, "valve -");
  table.Pdo(104).Add(-16, "Y").Add(-16, "P").Add(-16, "I").Add(-16, "D");
  table.Row("Inputs").Pdo(101).Numbered(1, "D.IN:", 8).Numbered(1, "D.IN:", 8, "-LATCH");
  table.Add(8, nullptr);
  table.Row("Outputs").Pdo(111).Numbered(1, "D.OUT:", 4);
  // Likewise PID.RUN and PID:AL.RESET are bits 0 and 1 of byte 4 of tx_[1], the byte Execute calls
  // requests.
  table.Pdo(112).Add(16, "T.SETP:").Add(16, "A.OUT:1").Add(1, "PID.RUN:1").Add(1, "PID:AL.RESET:1");
  SetPointTable(table.Data(), table.Bytes());
  AddDictionary(kDictionary, "ccr");
  RegisterError(this, 500, 0, 0, 0, "$u|<Generic error>", 0);
  // Registers one error for each bit, with the bit's mask as code: bit 4 is code 0x0010. Execute
  // raises error 500 with the same masks, so the two must agree.
  for (int bit = 0; bit < 15; ++bit)
    RegisterError(this, 500, 1 << bit, 0, 0, kBitTexts[bit], kErrorContinue);
}

void VEK231::BindDigitalInput(int module, int n, std::uint8_t* variable) {
  // The upper limit of 18 covers 8 inputs, 8 latches and the two OK flags: point 18 is byte 2, bit
  // 1.
  if (n < 1 || n > 18 || !BindInputBit(rx_[0], 3, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital input", module, n);
}
void VEK231::BindDigitalOutput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || n > 4 || !BindOutputBit(tx_[0], 1, 0, n - 1, variable))
    Refuse("digital output", module, n);
}
void VEK231::BindAnalogInput(int module, int n, std::uint16_t* variable) {
  // Points 1 and 2 are the temperatures T.IN:1 and T.IN:2, point 3 is A.IN:1, each one word of the
  // image.
  if (n < 1 || n > 3 || !BindInputWord(rx_[1], 6, n - 1, variable))
    Refuse("analog input", module, n);
}

// Gives the stored mode and time, not what the board reports. Both are read under one lock, so
// they belong to the same SetConfig call; a channel outside 1 to 8 gives zeros.
std::pair<int, int> VEK231::Latch(int channel) const {
  std::lock_guard lock(settings_mu_);
  if (channel < 1 || channel > 8) return {0, 0};
  return {latch_mode_[channel - 1].value, latch_time_[channel - 1].value};
}

int VEK231::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg) {
  if (key == nullptr) return 1;
  const auto v = static_cast<int>(first.Int());
  // The set point and the run request come every cycle from the loop's callbacks: they go
  // through atomics, without the settings' lock.
  if (Is(key, "SetPoint")) {
    // The mask keeps the request between 0 and 65535, so it can never look like -1, which stands
    // for no request. Of several calls within one cycle only the last takes effect.
    setpoint_request_.store(v & 0xFFFF, std::memory_order_release);
    return 1;
  }
  if (Is(key, "Run")) {
    run_request_.store(v != 0 ? 1 : 0, std::memory_order_release);
    return 1;
  }
  std::lock_guard lock(settings_mu_);
  // Marks the setting as given by a caller. WriteSettings sends only marked ones, so the others
  // keep what the defaults, the configuration file or the board hold. Nothing is sent from here.
  const auto set = [&](int which, int value) { settings_[which] = {value, true}; };
  if (Is(key, "ConfigFile")) {
    config_file_ = std::string(first.Text()).substr(0, 263);
  } else if (Is(key, "A Refresh")) {
    set(kARefresh, v & 0xFF);
  } else if (Is(key, "D Refresh")) {
    set(kDRefresh, v & 0xFF);
  } else if (Is(key, "AI Filter")) {
    set(kAIFilter, v & 0xFF);
  } else if (Is(key, "DI Filter")) {
    set(kDIFilter, v & 0xFF);
  } else if (Is(key, "AI Threshold")) {
    set(kAIThreshold, static_cast<int>(second.Int()) & 0xFFFF);
  } else if (Is(key, "AI Inhibit Time")) {
    analog_inhibit_ = v & 0xFFFF;
  } else if (Is(key, "DI Inhibit Time")) {
    // Stored in the 100 us units of a CANopen inhibit time, so a value of 5 becomes 50. The field
    // is atomic because WritePdoTiming reads it without the lock.
    digital_inhibit_ = (v & 0xFFFF) * 10;
  } else if (Is(key, "DO Keep Last On Error")) {
    // Starts from the stored mask, so calls for several channels add up: channel 3 clears 0x0004
    // and leaves the other bits alone.
    if (v >= 1 && v <= 16) set(kErrorMode, settings_[kErrorMode].value & ~(1 << (v - 1)));
  } else if (Is(key, "DO Set Value On Error")) {
    if (v >= 1 && v <= 16) {
      const int bit = 1 << (v - 1);
      set(kErrorMode, settings_[kErrorMode].value | bit);
      // Both words are marked as changed, since a value bit has no use without its mode bit:
      // channel 3 with value 1 sets 0x0004 in each.
      const int values = settings_[kErrorValues].value;
      set(kErrorValues, second.Int() != 0 ? values | bit : values & ~bit);
    }
  } else if (Is(key, "DI Set Latch Time")) {
    if (v >= 1 && v <= 8) {
      const auto ms = second.Int();
      latch_mode_[v - 1] = {ms > 0 ? 1 : 0, true};
      // Whole seconds, with the time capped first so that the result fits the one byte written:
      // 2500 ms gives 2, and 300000 ms gives 255. Zero or a negative time switches the latch off.
      latch_time_[v - 1] = {
          ms > 0 ? static_cast<int>(std::min<std::int64_t>(ms, 255000) / 1000) : 0, true};
    }
  } else if (Is(key, "OUT Diagnostic")) {
    set(kOutDiagnostic, v & 0xFF);
  } else if (Is(key, "AO Type")) {
    set(kAOType, v & 0xFF);
  } else if (Is(key, "Kp")) {
    set(kKp, v & 0xFFFF);
  } else if (Is(key, "Ki")) {
    set(kKi, v & 0xFFFF);
  } else if (Is(key, "Kd")) {
    set(kKd, v & 0xFFFF);
  }
  return 1;
}

// The result tells whether an error is active, even when out is empty. Both known keys first empty
// the text, while an unknown key leaves it untouched. With bit 2 active the error text is "E0004
// <Main input>|<Probe shortcut>", cut to the size of out.
int VEK231::GetText(const char* key, std::span<char> out, int) {
  if (key == nullptr) return 0;
  const bool error = Is(key, "ErrorMessage");
  if (!error && !Is(key, "WarningMessage")) return 0;
  if (!out.empty()) out[0] = '\0';
  if (!error) return 0;
  std::lock_guard lock(text_mu_);
  if (active_code_ == 0) return 0;
  if (!out.empty())
    std::snprintf(out.data(), out.size(), "E%04X %s", active_code_, active_text_.c_str());
  return 1;
}

// Only leaves a request for the next Execute; true does not mean that the fault has gone.
bool VEK231::ResetFault() {
  alarm_reset_request_.store(true, std::memory_order_release);
  return true;
}

void VEK231::LogState(std::uint16_t setpoint) {
  LogPrint(GetLog(), LogCategory(), "Target: %d, CurTemp:%d, Y:%d, P:%d, I:%d, D:%d", setpoint,
           platform::LoadLe16(rx_[1]), static_cast<std::int16_t>(platform::LoadLe16(rx_[3])),
           static_cast<std::int16_t>(platform::LoadLe16(rx_[3] + 2)),
           static_cast<std::int16_t>(platform::LoadLe16(rx_[3] + 4)),
           static_cast<std::int16_t>(platform::LoadLe16(rx_[3] + 6)));
}

// The order matters: requests go into the image first, then the error word and the flags may take
// them back. A run request that meets a set point of 0 or an alarm is dropped in the same cycle,
// and the caller has to ask again.
void VEK231::Execute() {
  // The byte lives in the transmit image and keeps its bits from cycle to cycle, so run stays on
  // without a new request until something clears it.
  std::uint8_t& requests = tx_[1][4];
  // The exchange takes the request and leaves -1 behind, so each request is applied once. A
  // request of 0 is a real one and passes the test.
  if (const int sp = setpoint_request_.exchange(-1, std::memory_order_acquire); sp >= 0)
    platform::StoreLe16(tx_[1], static_cast<std::uint16_t>(sp));
  if (const int run = run_request_.exchange(-1, std::memory_order_acquire); run >= 0)
    requests = static_cast<std::uint8_t>(run ? requests | 1 : requests & ~1);
  if (alarm_reset_request_.exchange(false, std::memory_order_acquire)) requests |= 2;

  const std::uint16_t full_word = platform::LoadLe16(rx_[2]);
  // Bit 15 has no text and is left out. This also bounds the search below: a word that is not 0
  // has its lowest set bit between 0 and 14.
  const std::uint16_t word = full_word & 0x7FFF;
  // Acts only when the word changes, so a standing error is logged and raised once and not in
  // every cycle.
  if (word != remembered_word_) {
    remembered_word_ = word;
    if (word == 0) {
      std::lock_guard lock(text_mu_);
      active_code_ = 0;
      active_text_.clear();
    } else {
      // The lowest set bit names the error: for 0x0014 that is bit 2, so the code is 0x0004. The
      // other bits still reach the log and RaiseError through full_word.
      int bit = 0;
      while (!(word & (1 << bit))) ++bit;
      const int code = 1 << bit;
      {
        // The lock covers code and text together, so GetText cannot pair one error's code with
        // another's text. It is released before logging and raising.
        std::lock_guard lock(text_mu_);
        active_code_ = code;
        active_text_ = kBitTexts[bit] + 3;
      }
      LogPrint(GetLog(), LogCategory(), "Error 0x%04X!", full_word);
      RaiseError(500, code, full_word, 0);
    }
  }
  // The active error was cleared when the word fell to 0.
  if (word == 0) requests &= ~2;

  const std::uint8_t flags = rx_[2][4];
  const bool run = flags & 1, alarm = flags & 2;
  // The reset request has done its work once the controller runs or the alarm has gone. Otherwise
  // a request from ResetFault stays set from cycle to cycle.
  if (run || !alarm) {
    requests &= ~2;
  } else if ((full_word & kAuxOverTemperature) &&
             platform::LoadLe16(rx_[1] + 2) < AlarmLimit() - 50) {
    // The aux overtemperature alarm resets itself, but only once the second temperature is more
    // than 50 counts below the limit: with a limit of 1500 the request comes at 1449, not yet at
    // 1450. The gap keeps a value hovering at the limit from resetting the alarm again and again.
    requests |= 2;
  }

  // Read back from the image, so a set point from an earlier cycle counts as well as one taken
  // just now.
  const std::uint16_t setpoint = platform::LoadLe16(tx_[1]);
  if (setpoint == 0 || alarm) {
    requests &= ~1;
  } else if (!(requests & 1)) {
    // A set point stands but the controller is not asked to run: the timer goes back to -1, so the
    // period starts afresh when run is next requested.
    g_minute_start.store(-1, std::memory_order_relaxed);
    if (DebugLevel() >= 3) LogState(setpoint);
  }
  if ((requests & 1) && DebugLevel() >= 3) {
    const std::int64_t now = platform::MonotonicMs();
    const std::int64_t start = g_minute_start.load(std::memory_order_relaxed);
    // The first running cycle only starts the period; the first line follows after kLogPeriodMs.
    // As the boards share the timer, the line comes from the board that first finds the period
    // over.
    if (start < 0) {
      g_minute_start.store(now, std::memory_order_relaxed);
    } else if (now - start >= kLogPeriodMs) {
      LogState(setpoint);
      g_minute_start.store(now, std::memory_order_relaxed);
    }
  }
}

int VEK231::WritePdoTiming() {
  const int inhibit = digital_inhibit_.load(std::memory_order_relaxed);
  // The first record carries the inhibit time stored by "DI Inhibit Time", already in the units of
  // the record; the all-zero record closes the list.
  const PdoCommRecord comm[] = {
      {2, 1, -1, 255, inhibit, 0}, {2, 2, -1, 255, 1000, 0}, {2, 3, -1, 255, 0, 0},
      {2, 4, -1, 255, 1000, 0},    {0, 0, 0, 0, 0, 0},
  };
  if (ACC_DEV* acc = accessor()) acc->DownloadPDOConfig(comm, nullptr);
  return 0;
}

int VEK231::WriteSettings() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  // Written ahead of everything else so that later sources win: Kp starts at 100, the
  // configuration file may replace it, and a "Kp" given to SetConfig replaces both.
  const ObjectRecord defaults[] = {
      {kPid, 1, 2, nullptr, 100, nullptr}, {kPid, 2, 2, nullptr, 60, nullptr},
      {kPid, 3, 2, nullptr, 0, nullptr},   {kPid, 19, 2, nullptr, 0, nullptr},
      {0, 0, 0, nullptr, 0, nullptr},
  };
  acc->WriteObjects(defaults);

  std::lock_guard lock(settings_mu_);
  // Every write between the opening and the closing belongs to one configuration transaction.
  ::WriteValue(*this, kPid, kConfigurationSub, 1, 0, nullptr);
  if (!config_file_.empty()) {
    // A load that fails ends the method with its own result, which passes to the caller before any
    // stored setting is written.
    if (const int r = LoadConfigFile(*this, config_file_.c_str(), false, nullptr); r != 0) return r;
  }
  for (int i = 0; i < kSettingCount; ++i) {
    // The latches have no row in kSettingObjects and go out just before this setting. The test
    // stands ahead of the changed check, so they are written even when the diagnostic setting
    // itself was never given.
    if (i == kOutDiagnostic) {
      for (int c = 0; c < 8; ++c) {
        if (latch_mode_[c].changed)
          ::WriteValue(*this, kSettings, static_cast<std::uint8_t>(40 + c), 1,
                       static_cast<std::uint64_t>(latch_mode_[c].value), nullptr);
        if (latch_time_[c].changed)
          ::WriteValue(*this, kSettings, static_cast<std::uint8_t>(48 + c), 1,
                       static_cast<std::uint64_t>(latch_time_[c].value), nullptr);
      }
    }
    // Skipping untouched settings protects the values of the configuration file, which a stored
    // initial value would otherwise overwrite.
    if (!settings_[i].changed) continue;
    const SettingObject& o = kSettingObjects[i];
    ::WriteValue(*this, o.index, o.sub, o.length, static_cast<std::uint64_t>(settings_[i].value),
                 nullptr);
  }
  ::WriteValue(*this, kPid, kConfigurationSub, 1, 1, nullptr);

  std::uint8_t limit[2] = {};
  // Read after the transaction is closed, so the limit includes what the configuration file set.
  // Unless exactly two bytes arrive, alarm_limit_ keeps its previous value and the start-up still
  // succeeds.
  if (acc->ReadSDO(kPid, kAlarmLimitSub, 2, limit, true) == 2)
    alarm_limit_.store(platform::LoadLe16(limit), std::memory_order_relaxed);
  return 0;
}

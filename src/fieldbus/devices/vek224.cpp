/*
 * Carries the point images and stored settings of a small CANopen I/O board. The constructor
 * registers two receive and two transmit images, and the Bind methods tie the caller's variables
 * to bits and words in them. SetConfig mostly just stores; WriteSettings sends the whole set
 * through object 0x2011 and then raises started_, after which latch times and threshold actions go
 * out as soon as they are given. settings_mu_ guards the stored set between threads and is not
 * recursive, so code holding it must not call Stored or SetConfig.
 */
#include "fieldbus/devices/vek224.h"

#include <strings.h>

#include <new>

namespace {

constexpr std::uint16_t kSettings = 0x2011;

// Holds nothing but the closing entry, so AddDictionary gets a table without named objects.
const DictionaryEntry kEmptyDictionary[] = {{0, 0, nullptr}};

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

VEK224* VEK224::Create(const char* name, int unit_id, const char* address,
                       FieldBusManager& manager) {
  return NewOrNull([&] { return new VEK224(name, unit_id, address, manager); });
}

VEK224::VEK224(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, {"VEK224", "VK224", 9, true}, manager) {
  // The images are named from the master's side: rx_ takes the PDOs the board sends, tx_ holds
  // those it receives. Without an accessor no image is registered, but the point table below is
  // still built.
  if (ACC_DEV* acc = accessor()) {
    acc->AddRxPDO(rx_[0], 0x180, 0);
    acc->AddRxPDO(rx_[1], 0x280, ACC_DEV::kRxDirect);
    acc->AddTxPDO(tx_[0], 0x200);
    acc->AddTxPDO(tx_[1], 0x300);
  }
  io_board::PointRows table;
  table.Row("Inputs").Pdo(101).Numbered(1, "D.IN:", 8).Numbered(1, "D.IN:", 8, "-LATCH");
  // The 8 unnamed bits fill byte 2, so the analog latch bits start at byte 3, bit 0. With the
  // numbering of BindDigitalInput, A.IN:1-LATCH is therefore digital point 25.
  table.Add(8, nullptr).Numbered(1, "A.IN:", 2, "-LATCH").Pdo(102).Numbered(16, "A.IN:", 2);
  table.Row("Outputs").Pdo(111).Numbered(1, "D.OUT:", 4).Pdo(112).Numbered(16, "A.OUT:", 2);
  SetPointTable(table.Data(), table.Bytes());
  AddDictionary(kEmptyDictionary, "ccr");
}

void VEK224::BindDigitalInput(int module, int n, std::uint8_t* variable) {
  // Point 9 gives byte 1, bit 0, which is D.IN:1-LATCH in the point table. The test for n < 1 must
  // come first: n = 0 would give byte 0 and bit -1.
  if (n < 1 || !BindInputBit(rx_[0], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital input", module, n);
}
void VEK224::BindDigitalOutput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || !BindOutputBit(tx_[0], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital output", module, n);
}
void VEK224::BindAnalogInput(int module, int n, std::uint16_t* variable) {
  if (n < 1 || n > 2 || !BindInputWord(rx_[1], 8, n - 1, variable))
    Refuse("analog input", module, n);
}
void VEK224::BindAnalogOutput(int module, int n, std::uint16_t* variable) {
  if (n < 1 || n > 2 || !BindOutputWord(tx_[1], 8, n - 1, variable))
    Refuse("analog output", module, n);
}

// Returns 1 in every case; an unknown key or a channel out of range leaves the settings as they
// were. Apart from the latch times, a value stored here reaches the board only when WritePdoTiming
// or WriteSettings next runs.
int VEK224::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg) {
  if (key == nullptr) return 1;
  std::lock_guard lock(settings_mu_);
  Settings& s = settings_;
  const auto v = first.Int();
  const int channel = static_cast<int>(v);
  if (Is(key, "A Refresh")) {
    s.analog_refresh = static_cast<std::uint8_t>(v);
  } else if (Is(key, "D Refresh")) {
    s.digital_refresh = static_cast<std::uint8_t>(v);
  } else if (Is(key, "AI Filter")) {
    s.analog_filter = static_cast<std::uint8_t>(v);
  } else if (Is(key, "DI Filter")) {
    s.digital_filter = static_cast<std::uint8_t>(v);
  } else if (Is(key, "AI Threshold")) {
    if (channel >= 1 && channel <= 2)
      s.analog_threshold[channel - 1] = static_cast<std::uint16_t>(second.Int());
  } else if (Is(key, "AI Inhibit Time")) {
    s.analog_inhibit = static_cast<std::uint16_t>(v);
  } else if (Is(key, "DI Inhibit Time")) {
    s.digital_inhibit = static_cast<std::uint16_t>(v);
  } else if (Is(key, "DO Keep Last On Error")) {
    // A cleared mask bit means the output keeps its last state: channel 3 turns the default 0xFFFF
    // into 0xFFFB. The channel's bit in do_error_values stays as it was.
    if (channel >= 1 && channel <= 16) s.do_error_mask &= ~(1u << (channel - 1));
  } else if (Is(key, "DO Set Value On Error")) {
    if (channel >= 1 && channel <= 16) {
      const std::uint16_t bit = static_cast<std::uint16_t>(1u << (channel - 1));
      s.do_error_mask |= bit;
      // The mask bit and the value bit belong together: channel 3 with value 1 sets 0x0004 in both
      // words, with value 0 it sets the mask bit and clears the value bit.
      s.do_error_values = static_cast<std::uint16_t>(second.Int() != 0 ? s.do_error_values | bit
                                                                       : s.do_error_values & ~bit);
    }
  } else if (Is(key, "AO Keep Last On Error")) {
    if (channel >= 1 && channel <= 2) s.ao_error_mode[channel - 1] = 0;
  } else if (Is(key, "AO Set Value On Error")) {
    if (channel >= 1 && channel <= 2) {
      s.ao_error_mode[channel - 1] = 1;
      s.ao_error_value[channel - 1] = static_cast<std::uint16_t>(second.Int());
    }
  } else if (Is(key, "DI Set Latch Time")) {
    if (channel >= 1 && channel <= 8) {
      const auto ms = second.Int();
      s.latch_enable[channel - 1] = ms > 0 ? 1 : 0;
      // Milliseconds become 10 ms units, so 250 is stored as 25. Zero or a negative time switches
      // the latch off and stores 0.
      s.latch_time[channel - 1] = static_cast<std::uint8_t>(ms > 0 ? ms / 10 : 0);
      // Before the first start-up storing is enough, because WriteSettings sends all eight
      // channels. Channel 1 uses subindexes 40 and 48, channel 8 uses 47 and 55.
      if (Started()) {
        WriteSetting(kSettings, static_cast<std::uint8_t>(39 + channel), 1,
                     s.latch_enable[channel - 1]);
        WriteSetting(kSettings, static_cast<std::uint8_t>(47 + channel), 1,
                     s.latch_time[channel - 1]);
      }
    }
  }
  return 1;
}

void VEK224::SetThresholdAction(int channel, int action, int threshold, int time_ms, int mode) {
  if (!Started() || channel < 1 || channel > 2) return;
  std::lock_guard lock(settings_mu_);
  ThresholdAction& a = settings_.action[channel - 1];
  const auto sub = [&](int base) { return static_cast<std::uint8_t>(base + channel); };
  // The arguments are narrowed before the comparison, so they are compared in the form in which
  // they are stored. Times of 120 and 125 ms both become 12, and going from one to the other
  // writes nothing.
  const auto new_action = static_cast<std::uint8_t>(action);
  const auto new_threshold = static_cast<std::uint16_t>(threshold);
  const auto new_time = static_cast<std::uint8_t>(time_ms / 10);
  const auto new_mode = static_cast<std::uint8_t>(mode);
  // For channel 1 the four fields lie at subindexes 56, 58, 60 and 62, for channel 2 one higher.
  // Storing the new value first lets a later WriteSettings send it again.
  if (new_action != a.action) {
    a.action = new_action;
    WriteSetting(kSettings, sub(55), 1, a.action);
  }
  if (new_threshold != a.threshold) {
    a.threshold = new_threshold;
    WriteSetting(kSettings, sub(57), 2, a.threshold);
  }
  if (new_time != a.time) {
    a.time = new_time;
    WriteSetting(kSettings, sub(59), 1, a.time);
  }
  if (new_mode != a.mode) {
    a.mode = new_mode;
    WriteSetting(kSettings, sub(61), 1, a.mode);
  }
}

int VEK224::WritePdoTiming() {
  std::lock_guard lock(settings_mu_);
  // The inhibit times are the part that SetConfig can change; the all-zero record closes the list.
  const PdoCommRecord comm[] = {
      {2, 1, -1, 255, settings_.digital_inhibit, 0},
      {2, 2, -1, 255, settings_.analog_inhibit, 0},
      {0, 0, 0, 0, 0, 0},
  };
  if (ACC_DEV* acc = accessor()) acc->DownloadPDOConfig(comm, nullptr);
  return 0;
}

int VEK224::WriteSettings() {
  // Held through all the writes, so a SetConfig on another thread waits and cannot mix old and new
  // values within one pass.
  std::lock_guard lock(settings_mu_);
  const Settings& s = settings_;
  WriteSetting(kSettings, 8, 1, s.digital_refresh);
  WriteSetting(kSettings, 9, 1, s.analog_refresh);
  WriteSetting(kSettings, 10, 1, s.digital_filter);
  WriteSetting(kSettings, 11, 1, s.analog_filter);
  WriteSetting(kSettings, 16, 2, s.analog_threshold[0]);
  WriteSetting(kSettings, 17, 2, s.analog_threshold[1]);
  WriteSetting(kSettings, 18, 2, s.do_error_mask);
  WriteSetting(kSettings, 19, 2, s.do_error_values);
  WriteSetting(kSettings, 20, 1, s.ao_error_mode[0]);
  WriteSetting(kSettings, 21, 2, s.ao_error_value[0]);
  WriteSetting(kSettings, 22, 1, s.ao_error_mode[1]);
  WriteSetting(kSettings, 23, 2, s.ao_error_value[1]);
  // Sends the stored latch and action values too, so a repeated run gives the board what was set
  // while it was working.
  for (int c = 1; c <= 8; ++c) {
    WriteSetting(kSettings, static_cast<std::uint8_t>(39 + c), 1, s.latch_enable[c - 1]);
    WriteSetting(kSettings, static_cast<std::uint8_t>(47 + c), 1, s.latch_time[c - 1]);
  }
  for (int c = 1; c <= 2; ++c) {
    const ThresholdAction& a = s.action[c - 1];
    WriteSetting(kSettings, static_cast<std::uint8_t>(55 + c), 1, a.action);
    WriteSetting(kSettings, static_cast<std::uint8_t>(57 + c), 2, a.threshold);
    WriteSetting(kSettings, static_cast<std::uint8_t>(59 + c), 1, a.time);
    WriteSetting(kSettings, static_cast<std::uint8_t>(61 + c), 1, a.mode);
  }
  // Raised last and still under the lock: a caller that sees it true then waits for the mutex, and
  // its own write follows the complete set instead of being overwritten by it.
  started_.store(true, std::memory_order_release);
  return 0;
}

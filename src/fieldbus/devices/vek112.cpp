/*
 * Works out which I/O module sits in each of eight carrier slots and lets that one code per slot
 * decide everything else. The constructor takes the codes from the module list, registers a PDO
 * pair per slot and lays out the point table. The bind methods compare the slot's code with the
 * kind of point asked for, then compute its place in that slot's eight data bytes. SetConfig
 * merely stores settings; Startup replaces the codes with what the board reports and then writes
 * the settings that suit each code, so a later change waits for the next start-up.
 */
#include "fieldbus/devices/vek112.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {

// Both tables are indexed by slot minus 1 and paired by the constructor, so they must be edited
// together. The step is not uniform: slot 4 receives on 0x480 but slot 5 on 0x680.
constexpr int kRxCob[VEK112::kSlots] = {0x180, 0x280, 0x380, 0x480, 0x680, 0x1C0, 0x2C0, 0x3C0};
constexpr int kTxCob[VEK112::kSlots] = {0x200, 0x300, 0x400, 0x500, 0x780, 0x240, 0x340, 0x440};
// Far above the largest table the constructor can build: eight digital slots of 18 rows give 144.
constexpr int kMaxPoints = 320;

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

std::vector<std::pair<int, int>> VEK112::ParseModuleList(const char* list) {
  std::vector<std::pair<int, int>> entries;
  if (list == nullptr) return entries;
  const std::size_t length = std::strlen(list);
  // Entries are found by position, not by the comma: in "1:106,2:131" the second one starts at
  // character 6. The first malformed entry ends the parsing, and those before it are kept.
  for (std::size_t at = 0; at < length && entries.size() < kSlots; at += 6) {
    // "%d:%d", with a number too long for an int ending the list like any bad entry.
    const char* p = list + at;
    char* end = nullptr;
    const long slot = std::strtol(p, &end, 10);
    if (end == p || *end != ':') break;
    p = end + 1;
    const long type = std::strtol(p, &end, 10);
    if (end == p || slot < INT_MIN || slot > INT_MAX || type < INT_MIN || type > INT_MAX) break;
    entries.emplace_back(static_cast<int>(slot), static_cast<int>(type));
  }
  return entries;
}

// An unknown type gives 0, the same as an empty slot: no table rows, refused bindings and no
// settings at start-up.
int VEK112::CodeOf(int type) {
  switch (type) {
    case 106:
      return 1;
    case 105:
      return 2;
    case 107:
      return 3;
    case 131:
      return 4;
    default:
      return 0;
  }
}

VEK112* VEK112::Create(const char* name, int unit_id, const char* address, const char* module_list,
                       FieldBusManager& manager) {
  return NewOrNull([&] { return new VEK112(name, unit_id, address, module_list, manager); });
}

VEK112::VEK112(const char* name, int unit_id, const char* address, const char* module_list,
               FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, {"VEK112", nullptr, 0, false}, manager) {
  // A slot outside 1-8 is logged and skipped, and when a slot is listed twice the later entry
  // wins. No lock is needed while the object is still under construction.
  for (const auto& [slot, type] : ParseModuleList(module_list)) {
    if (slot < 1 || slot > kSlots) {
      LogPrint(GetLog(), LogCategory(), "%s: module list names slot %d", Name(), slot);
      continue;
    }
    modules_[slot - 1].code = static_cast<std::uint8_t>(CodeOf(type));
  }
  ACC_DEV* acc = accessor();
  if (acc != nullptr) {
    // Slots with code 0 get their PDO pair too, so the position of a slot's buffers does not
    // depend on the list.
    for (int s = 0; s < kSlots; ++s) {
      acc->node_config[s] = modules_[s].code;
      acc->AddRxPDO(rx_[s], kRxCob[s], ACC_DEV::kRxDirect);
      acc->AddTxPDO(tx_[s], kTxCob[s]);
    }
  }

  // The table's names live with the device; reserve so that their addresses stay put.
  names_.reserve(kMaxPoints);
  std::vector<ACC_POINT> table;
  // An empty name becomes a null one. Each stored string comes with a table row, so stopping at
  // kMaxPoints also keeps names_ within its reserve; a reallocation would move short strings and
  // leave the c_str() pointers in the table dangling.
  const auto add = [&](int kind, std::string name) {
    if (static_cast<int>(table.size()) >= kMaxPoints) return;
    if (name.empty()) {
      table.push_back({kind, nullptr});
      return;
    }
    names_.push_back(std::move(name));
    table.push_back({kind, names_.back().c_str()});
  };
  // Takes two numbers for every format; printf ignores the surplus one where the format has a
  // single %d.
  const auto numbered = [](const char* format, int a, int b) {
    char text[48];
    std::snprintf(text, sizeof text, format, a, b);
    return std::string(text);
  };
  for (int s = 1; s <= kSlots; ++s) {
    switch (modules_[s - 1].code) {
      case 1:
        add(points::kRow, numbered("Digital in VEK106:%d", s, 0));
        // An unnamed row of 100 + slot precedes a slot's inputs and one of 110 + slot its outputs,
        // so slot 2 uses 102 and 112.
        add(100 + s, "");
        for (int n = 1; n <= 16; ++n) add(1, numbered("D.IN:%d:%d", s, n));
        break;
      case 2:
        add(points::kRow, numbered("Digital out VEK105:%d", s, 0));
        add(110 + s, "");
        for (int n = 1; n <= 16; ++n) add(1, numbered("D.OUT:%d:%d", s, n));
        break;
      case 3:
        // A mixed module gets a heading alone, yet its points can still be bound.
        add(points::kRow, numbered("Mixed in/out VEK107:%d", s, 0));
        break;
      case 4:
        add(points::kRow, numbered("Analog in/out VEK131:%d", s, 0));
        add(100 + s, "");
        for (int n = 1; n <= 4; ++n) add(16, numbered("A.IN:%d:%d", s, n));
        add(110 + s, "");
        for (int n = 1; n <= 4; ++n) add(16, numbered("A.OUT:%d:%d", s, n));
        break;
      default:
        break;
    }
  }
  table.push_back({0, nullptr});
  if (acc != nullptr) SetPointTable(table.data(), table.size() * sizeof(ACC_POINT));
}

// The 0 for a bad slot also protects the bind methods: they test the code first and so never reach
// the index module - 1.
int VEK112::Code(int slot) const {
  if (slot < 1 || slot > kSlots) return 0;
  std::lock_guard lock(mu_);
  return modules_[slot - 1].code;
}

VEK112::Module VEK112::Slot(int slot) const {
  if (slot < 1 || slot > kSlots) return {};
  std::lock_guard lock(mu_);
  return modules_[slot - 1];
}

// Points count from 1 through the data bytes, lowest bit first: point 10 is byte 1, bit 1.
void VEK112::BindDigitalInput(int module, int n, std::uint8_t* variable) {
  const int code = Code(module);
  if ((code != 1 && code != 3) || n < 1 ||
      !BindInputBit(rx_[module - 1], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital input", module, n);
}

void VEK112::BindDigitalOutput(int module, int n, std::uint8_t* variable) {
  const int code = Code(module);
  if ((code != 2 && code != 3) || n < 1 ||
      !BindOutputBit(tx_[module - 1], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital output", module, n);
}

// An analog module's channels 1-4 are words 0-3. A mixed module keeps its two channels behind the
// digital bits, so channel 1 is word 2, bytes 4 and 5.
void VEK112::BindAnalogInput(int module, int n, std::uint16_t* variable) {
  const int code = Code(module);
  const bool ok =
      (code == 4 && n >= 1 && n <= 4 && BindInputWord(rx_[module - 1], 8, n - 1, variable)) ||
      (code == 3 && n >= 1 && n <= 2 && BindInputWord(rx_[module - 1], 8, n + 1, variable));
  if (!ok) Refuse("analog input", module, n);
}

void VEK112::BindAnalogOutput(int module, int n, std::uint16_t* variable) {
  const int code = Code(module);
  const bool ok =
      (code == 4 && n >= 1 && n <= 4 && BindOutputWord(tx_[module - 1], 8, n - 1, variable)) ||
      (code == 3 && n >= 1 && n <= 2 && BindOutputWord(tx_[module - 1], 8, n + 1, variable));
  if (!ok) Refuse("analog output", module, n);
}

// Module 0 or below addresses all slots, 3 just index 2, and above 8 nothing. The result is 1 even
// for an unknown key.
int VEK112::SetConfig(const char* key, ConfigArg module, ConfigArg second, ConfigArg third) {
  if (key == nullptr) return 1;
  const auto slot = module.Int();
  if (slot > kSlots) return 1;
  const int first = slot >= 1 ? static_cast<int>(slot) - 1 : 0;
  const int last = slot >= 1 ? static_cast<int>(slot) - 1 : kSlots - 1;
  const auto value = second.Int();
  const auto channel = static_cast<int>(second.Int());
  std::lock_guard lock(mu_);
  for (int s = first; s <= last; ++s) {
    Module& m = modules_[s];
    // Keeps the low eight bits, so 300 is stored as 44.
    const auto byte = static_cast<std::uint8_t>(value);
    if (Is(key, "A Refresh")) {
      m.analog_refresh = byte;
    } else if (Is(key, "D Refresh")) {
      m.digital_refresh = byte;
    } else if (Is(key, "AI Filter")) {
      m.analog_filter = byte;
    } else if (Is(key, "AI Inhibit Time")) {
      m.analog_inhibit = byte;
    } else if (Is(key, "DI Filter")) {
      m.digital_filter = byte;
    } else if (Is(key, "DI Inhibit Time")) {
      m.digital_inhibit = byte;
    } else if (Is(key, "AI Threshold")) {
      if (channel >= 1 && channel <= 4)
        m.threshold[channel - 1] = static_cast<std::uint32_t>(third.Int());
    } else if (Is(key, "DO Keep Last On Error")) {
      // A cleared mask bit means the output keeps its state: channel 3 turns 0xFFFF into 0xFFFB.
      // The matching value bit is left alone.
      if (channel >= 1 && channel <= 16)
        m.do_error_mask = static_cast<std::uint16_t>(m.do_error_mask & ~(1u << (channel - 1)));
    } else if (Is(key, "DO Set Value On Error")) {
      if (channel >= 1 && channel <= 16) {
        const auto bit = static_cast<std::uint16_t>(1u << (channel - 1));
        m.do_error_mask |= bit;
        m.do_error_values = static_cast<std::uint16_t>(third.Int() != 0 ? m.do_error_values | bit
                                                                        : m.do_error_values & ~bit);
      }
    }
  }
  return 1;
}

int VEK112::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  // A true result from the update ends the start-up with 1, before any slot is asked.
  if (ReadVersion("VEK112") && UpdateIfNewer(false)) return 1;

  for (int s = 1; s <= kSlots; ++s) {
    std::uint8_t code = 0;
    int polls = 0;
    int got = acc->ReadSDO(0x2000, static_cast<std::uint8_t>(s), 1, &code, true);
    while (got == 1 && code == kBusy) {
      // The limit applies per slot: 100 waits are allowed, and the 101st busy answer gives up with
      // 5.
      if (++polls > kBusyPolls) {
        LogPrint(GetLog(), LogCategory(), "%s: slot %d still identifying its module after %d ms",
                 Name(), s, kBusyPolls * kBusyPollMs);
        return 5;
      }
      platform::SleepMs(kBusyPollMs);
      got = acc->ReadSDO(0x2000, static_cast<std::uint8_t>(s), 1, &code, true);
    }
    // A failed read keeps the code from the module list. The point table is not rebuilt when the
    // board's answer differs.
    if (got == 1) {
      std::lock_guard lock(mu_);
      modules_[s - 1].code = code;
    }
  }

  // Works on a copy so that the mutex is not held during the bus transfers below.
  Module modules[kSlots];
  {
    std::lock_guard lock(mu_);
    std::copy(std::begin(modules_), std::end(modules_), modules);
  }
  for (int k = 0; k < kSlots; ++k) {
    const Module& m = modules[k];
    // Each kind of module has one object per slot, in slot order: analog settings of slot 3 go to
    // 0x2043.
    const auto object = [&](int base) { return static_cast<std::uint16_t>(base + k); };
    switch (m.code) {
      case 4:
        WriteSetting(object(0x2041), 9, 1, m.analog_refresh);
        WriteSetting(object(0x2041), 10, 1, m.analog_filter);
        WriteSetting(object(0x2041), 12, 1, m.analog_inhibit);
        // Analog modules take the low byte of each threshold, while mixed ones take 16 bits of the
        // first two.
        for (int t = 0; t < 4; ++t)
          WriteSetting(object(0x2041), static_cast<std::uint8_t>(13 + t), 1, m.threshold[t] & 0xFF);
        break;
      case 3:
        WriteSetting(object(0x2011), 15, 1, m.analog_inhibit);
        WriteSetting(object(0x2011), 16, 2, m.threshold[0] & 0xFFFF);
        WriteSetting(object(0x2011), 17, 2, m.threshold[1] & 0xFFFF);
        break;
      case 2:
        WriteSetting(object(0x2031), 3, 1, m.digital_refresh);
        WriteSetting(object(0x2031), 4, 2, m.do_error_mask);
        WriteSetting(object(0x2031), 5, 2, m.do_error_values);
        break;
      case 1:
        WriteSetting(object(0x2021), 3, 1, m.digital_refresh);
        WriteSetting(object(0x2021), 4, 1, m.digital_filter);
        break;
      default:
        break;
    }
  }
  return 0;
}

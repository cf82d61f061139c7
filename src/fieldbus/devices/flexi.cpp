/*
 * Maps a CANopen safety controller's four 8-byte input and four 8-byte output process messages
 * onto bound variables, status texts and a monitor point table. The constructor registers the
 * buffers, and the Bind methods tie caller variables to bits or to the published health bytes. In
 * the loop, ReadInputs splits the input buffers into those bytes, Execute marks that a cycle has
 * run, and WriteOutputs merges the teach request into the output. StatusList and GetText turn the
 * published copies into operator texts and never touch the raw buffers.
 */
#include "fieldbus/devices/flexi.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

const char* const kDeviceBits[8] = {"EMCY",    "Switch1", "Switch2", "Switch3",
                                    "Switch4", "Ready",   "Fault",   "Connected"};
const char* const kModuleBits[8] = {"  > Missing power supply", "  > Input error",
                                    "  > Output error",         "  > Q1 output shortcut",
                                    "  > Q2 output shortcut",   "  > Q3 output shortcut",
                                    "  > Q4 output shortcut",   "  > Output overcurrent"};
// Slot 0 has no text because bit 0 of a chain byte means healthy; StatusList starts its loop at
// bit 1 and never reads the null.
const char* const kChainBits[8] = {nullptr,
                                   "  > Cable broken or not terminated",
                                   "  > Node 1 not found",
                                   "  > Node 2 not found",
                                   "  > Node 3 not found",
                                   "  > Node 4 not found",
                                   "  > Node 5 not found",
                                   "  > Node 6 not found"};

struct NamedBit {
  const char* name;
  int byte, bit;
};
// Bytes 6 and 7 of rx_[1], right behind the six device bytes that ReadInputs copies.
constexpr NamedBit kStatusBits[] = {
    {"Global EMCY", 6, 0},      {"Restart Enabled", 6, 1},
    {"FlexiLine Status", 7, 0}, {"FlexiLine Teach Required", 7, 1},
    {"Pause request", 7, 2},    {"Operational", 7, 7},
};

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
// Matches the prefix without regard to case and needs a number behind it. Text after the number is
// ignored, so "Dev3 x" yields 3, while "Device" fails and BindInput goes on to its next pattern.
bool Begins(const char* text, const char* prefix, int* number) {
  const std::size_t n = std::strlen(prefix);
  if (strncasecmp(text, prefix, n) != 0) return false;
  return std::sscanf(text + n, "%d", number) == 1;
}

}  // namespace

FLEXI* FLEXI::Create(const char* name, int unit_id, const char* address, FieldBusManager& manager) {
  return NewOrNull([&] { return new FLEXI(name, unit_id, address, manager); });
}

FLEXI::FLEXI(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, {nullptr, nullptr, 0, false}, manager) {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    // 0x180 and 0x200 with steps of 0x100 are the CANopen default identifiers of the four process
    // messages, so the controller's transmit messages land in rx_ and its receive messages are fed
    // from tx_.
    acc->AddRxPDO(rx_[i], 0x180 + 0x100 * i, 0);
    acc->AddTxPDO(tx_[i], 0x200 + 0x100 * i);
  }
  // The table keeps c_str() pointers into this vector, and growth would move short strings and
  // leave them dangling. 159 names are added below, so 256 is enough; raise it before adding more
  // than 97.
  point_names_.reserve(256);
  std::vector<ACC_POINT> t;
  const auto add = [&](int kind, const std::string& name) {
    if (name.empty()) {
      t.push_back({kind, nullptr});
      return;
    }
    point_names_.push_back(name);
    t.push_back({kind, point_names_.back().c_str()});
  };
  const auto numbered = [](const char* prefix, int n) { return prefix + std::to_string(n); };
  add(points::kRow, "Inputs");
  add(101, "");
  for (int n = 1; n <= 32; ++n) add(1, numbered("D.IN:", n));
  add(points::kRow, "Inputs");
  add(101, "");
  add(32, "");
  for (int n = 33; n <= 64; ++n) add(1, numbered("D.IN:", n));
  add(points::kRow, "Flexi Line");
  add(102, "");
  // Unnamed entries pad by bit width: 48 bits skip the six device bytes, so the next names fall on
  // byte 6 bits 0 and 1, and after 6 more on byte 7, as in kStatusBits.
  add(48, "");
  add(1, "Global EMCY");
  add(1, "Restart Enabled");
  add(6, "");
  add(1, "SysStatus");
  add(1, "TeachReq");
  add(1, "PauseReq");
  add(4, "");
  add(1, "Operational");
  add(114, "");
  add(1, "Teach");
  add(1, "Machine is WIde");
  add(1, "Media feeding");
  for (int half = 0; half < 2; ++half) {
    add(points::kRow, "Devices");
    add(102, "");
    if (half == 1) add(24, "");
    for (int d = 2 + 3 * half; d < 5 + 3 * half; ++d)
      for (const char* bit : kDeviceBits) add(1, numbered("Dev", d) + " " + bit);
  }
  add(points::kRow, "Outputs");
  add(111, "");
  for (int n = 1; n <= 32; ++n) add(1, numbered("D.OUT:", n));
  t.push_back({0, nullptr});
  SetPointTable(t.data(), t.size() * sizeof(ACC_POINT));
}

void FLEXI::BindDigitalInput(int module, int n, std::uint8_t* variable) {
  // The range test comes first, so a bad number never reaches the bit arithmetic. Input 10 gives
  // byte 1, bit 1.
  if (n < 1 || n > kInputs || !BindInputBit(rx_[0], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital input", module, n);
}

void FLEXI::BindDigitalOutput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || n > kInputs || !BindOutputBit(tx_[0], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital output", module, n);
}

void FLEXI::BindInput(int, const char* name, std::uint8_t* variable) {
  if (name == nullptr || variable == nullptr) return;
  int k = 0;
  if (Begins(name, "Dev", &k)) {
    // Device numbers start at 2: "Dev5" binds devices_[3], which ReadInputs fills from rx_[1][3].
    // A number out of range is dropped without a message.
    if (k >= 2 && k <= 7) MutableBindings().AddStatus(variable, &devices_[k - 2]);
  } else if (Begins(name, "Module ", &k)) {
    if (k >= 1 && k <= kModules) MutableBindings().AddStatus(variable, &modules_[k - 1]);
  } else if (Begins(name, "FlexiLoop ", &k)) {
    if (k >= 1 && k <= kChains) MutableBindings().AddStatus(variable, &chains_[k - 1]);
  } else {
    for (const NamedBit& b : kStatusBits)
      if (Is(name, b.name)) BindInputBit(rx_[1], 8, b.byte, b.bit, variable);
  }
}

void FLEXI::BindOutput(int, const char* name, std::uint8_t* variable) {
  if (name == nullptr || variable == nullptr) return;
  if (Is(name, "Machine is Wide")) BindOutputBit(tx_[3], 8, 0, 1, variable);
  if (Is(name, "Media feeding")) BindOutputBit(tx_[3], 8, 0, 2, variable);
}

int FLEXI::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg) {
  if (key == nullptr) return 1;
  if (Is(key, "Teach")) {
    teach_.store(true, std::memory_order_release);
    // The flag has to stay up long enough for WriteOutputs, on the loop thread, to see it and send
    // the bit; the caller waits here meanwhile.
    platform::SleepMs(kTeachMs);
    teach_.store(false, std::memory_order_release);
  } else if (Is(key, "Input message")) {
    const auto n = first.Int();
    if (n >= 1 && n <= kInputs)
      messages_[n - 1].store(second.IsText() ? second.Text() : nullptr, std::memory_order_release);
  }
  return 1;
}

void FLEXI::ReadInputs() {
  for (int d = 0; d < 6; ++d) devices_[d] = rx_[1][d];
  for (int k = 0; k < kModules; ++k) modules_[k] = rx_[2][k];
  for (int k = 0; k < kChains; ++k) chains_[k] = rx_[3][k];
  version_ = rx_[3][7];
  // Little-endian loading puts input n at bit n - 1, the same numbering as BindDigitalInput: byte
  // 1, bit 1 becomes bit 9, input 10.
  inputs_ = platform::LoadLe64(rx_[0]);
}

void FLEXI::Execute() { loop_has_run_.store(true, std::memory_order_release); }

void FLEXI::WriteOutputs() {
  const bool teach = teach_.load(std::memory_order_acquire);
  // Changes bit 0 alone, since bits 1 and 2 of this byte belong to the machine width and media
  // feeding bindings: 0x07 without teach becomes 0x06.
  tx_[3][0] = static_cast<std::uint8_t>(teach ? tx_[3][0] | 1 : tx_[3][0] & ~1);
}

int FLEXI::StatusList(std::vector<std::string>* lines) const {
  lines->clear();
  // Before the first cycle the chain bytes are not yet filled, and a zero byte would be listed
  // below as a broken chain.
  if (!loop_has_run_.load(std::memory_order_acquire)) return 0;
  // The list's room bounds it; the worst case of every module, chain and input failing is cut.
  const auto add = [&](std::string line) {
    // With everything failing there would be 72 module, 56 chain and 64 input lines, 192 in all,
    // of which 127 are kept. The result does not depend on the cut, as failure is set apart from
    // the lines.
    if (static_cast<int>(lines->size()) < kStatusRoom - 1) lines->push_back(std::move(line));
  };
  bool failure = false;
  for (int k = 0; k < kModules; ++k) {
    const std::uint8_t status = modules_[k];
    if (status == 0) continue;
    failure = true;
    add("Module " + std::to_string(k + 1) + " failure");
    for (int b = 0; b < 8; ++b)
      if (status & (1 << b)) add(kModuleBits[b]);
  }
  for (int k = 0; k < kChains; ++k) {
    // One copy per chain, so the heading and its details describe the same byte even if the loop
    // publishes a new one meanwhile. 0x04 lists "Node 1 not found"; 0x00 gives the heading alone.
    const std::uint8_t status = chains_[k];
    if (status & 1) continue;
    failure = true;
    add("FlexiLoop " + std::to_string(k + 1) + " chain failure");
    for (int b = 1; b < 8; ++b)
      if (status & (1 << b)) add(kChainBits[b]);
  }
  const std::uint64_t inputs = inputs_;
  for (int n = 0; n < kInputs; ++n) {
    const char* message = messages_[n].load(std::memory_order_acquire);
    // A message is listed while its input is low and does not alter the result. The 64-bit one is
    // needed because n reaches 63.
    if (message != nullptr && !(inputs & (std::uint64_t{1} << n))) add(message);
  }
  return failure ? 0 : 1;
}

int FLEXI::GetText(const char* key, std::span<char> out, int) {
  if (key == nullptr) return 1;
  if (Is(key, "Version")) return version_;
  if (!Is(key, "Status")) return 1;
  std::vector<std::string> lines;
  const int result = StatusList(&lines);
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  // The "%s" keeps percent signs in caller-supplied messages from being read as formats; a text
  // too long for out is cut and still terminated.
  if (!out.empty()) std::snprintf(out.data(), out.size(), "%s", joined.c_str());
  return result;
}

int FLEXI::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  char name[21] = {};
  char version[17] = {};
  const int name_bytes = acc->ReadSDO(0x1008, 0, 20, name, true);
  // The buffer has one byte more than the read may fill, so 20 characters still leave room for the
  // end. A failed or odd count gives an empty name.
  name[name_bytes > 0 && name_bytes <= 20 ? name_bytes : 0] = '\0';
  const int version_bytes = acc->ReadSDO(0x100A, 0, 16, version, true);
  version[version_bytes > 0 && version_bytes <= 16 ? version_bytes : 0] = '\0';
  char text[128];
  std::snprintf(text, sizeof text, "%s %s", name, version);
  SetVersionText(text);
  return 0;
}

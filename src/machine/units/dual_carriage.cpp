/*
 * Runs two carriage boards behind the interface of one. The constructor creates the boards, takes
 * the addresses of their process words and fills two lookup tables; CTRL_AddDualCarriage then
 * binds the machine's variables to merged words held in the device itself. Each Execute brings the
 * boards' inputs into the merged words and sends the merged output word out to both boards. The
 * bindings point into the object, so it has to stay where it was made for as long as they are
 * used.
 */
#include "machine/units/dual_carriage.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/log.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "platform/byte_order.h"

namespace {

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

// The address a board stores into the answer of GetText; null when it gives none.
template <class T>
T* AddressOf(QELdrv* board, const char* key) {
  // The answer is the raw bytes of a pointer, not text. The cell starts as zeros, so a board that
  // writes nothing into it yields null; T is the caller's choice and is not checked.
  if (board == nullptr) return nullptr;
  void* address = nullptr;
  char cell[sizeof address] = {};
  board->GetText(key, std::span<char>(cell, sizeof cell), 0);
  std::memcpy(&address, cell, sizeof address);
  return static_cast<T*>(address);
}

}  // namespace

struct DualCarriageBoard::Tables {
  // The two word tables take 128 KiB each, hence the heap; in return a cycle reorders a word with
  // a single lookup.
  std::uint8_t nibble_reverse[16];
  std::uint16_t input_order[65536];
  std::uint16_t output_order[65536];
};

Model12Record& Model12() {
  static Model12Record* record = new Model12Record;  // the loop may outlive static destruction
  return *record;
}

DualCarriageBoard::DualCarriageBoard(const char* name, int unit_id) : QELdrv(name, unit_id) {
  PLOTTER& m = Plotter();
  Model12Record& r = Model12();
  // A board that cannot be created leaves null in its own slot, so index 1 still means the second
  // carriage.
  for (int i = 0; i < 2; ++i) {
    char board_name[24], address[40];
    std::snprintf(board_name, sizeof board_name, "Carriage%d", i + 1);
    std::snprintf(address, sizeof address, "vantel_vek:1->can%d:10", i);
    boards_[i] = CTRL_CreateDevice({"VEK183", board_name, (i + 1) * 100 + 10, address, ""});
    if (boards_[i] != nullptr) m.AddDevice(boards_[i]);
  }
  for (int i = 0; i < 2; ++i) input_[i] = AddressOf<const std::uint8_t>(boards_[i], "D.IN PDO Address");
  for (int i = 0; i < 2; ++i) output_[i] = AddressOf<std::uint8_t>(boards_[i], "D.OUT PDO Address");
  for (int i = 0; i < 2; ++i)
    environment_[i] = AddressOf<const std::uint16_t>(boards_[i], "ENV Status Address");
  for (int i = 0; i < 2; ++i) {
    if (input_[i] == nullptr || output_[i] == nullptr || environment_[i] == nullptr)
      Log("%s: carriage board %d gives no process data address; its words stay 0", Name(),
          i + 1);
    // Execute follows these pointers without testing them, so each missing address is replaced by
    // a spare word belonging to that board.
    if (input_[i] == nullptr) input_[i] = spare_input_[i];
    if (output_[i] == nullptr) output_[i] = spare_output_[i];
    if (environment_[i] == nullptr) environment_[i] = spare_environment_[i];
  }

  const bool debug_auto = framework_link::DebugAutomation();
  for (int i = 0; i < 2; ++i) {
    QELdrv* board = boards_[i];
    if (board == nullptr) continue;
    if (debug_auto) {
      // With automation debugging the trap flags are set to good here and left unbound, so no
      // input of these boards overwrites them.
      r.VacuumTrapOk[i] = 1;
      r.DegasserTrapOk[i] = 1;
    } else {
      board->BindInput(0, "Aux In", BoundByte(r.VacuumTrapOk[i]));
      board->BindInput(0, "Limit H", BoundByte(r.DegasserTrapOk[i]));
    }
    board->RenamePoint("Aux In", "Vacuum trap");
    board->RenamePoint("Limit H", "Degasser trap");
  }

  tables_.reset(new (std::nothrow) Tables);
  if (tables_ == nullptr) {
    Log("%s: no memory for the reorder tables", Name());
    return;
  }
  Tables& t = *tables_;
  // Mirrors the four bits of a nibble: 1 (0001) becomes 8 (1000), 3 (0011) becomes 12 (1100).
  for (unsigned n = 0; n < 16; ++n)
    t.nibble_reverse[n] =
        static_cast<std::uint8_t>(((n & 1) << 3) | ((n & 2) << 1) | ((n & 4) >> 1) | ((n & 8) >> 3));
  for (unsigned i = 0; i < 65536; ++i) {
    unsigned in = 0;
    // Reverses the order of the eight bit pairs but keeps the two bits of a pair as they are: raw
    // 0x0001 becomes 0x4000 and raw 0x0002 becomes 0x8000, so points 1 and 2 turn into 15 and 16.
    for (unsigned k = 0; k < 8; ++k) in |= ((i >> (2 * (7 - k))) & 3u) << (2 * k);
    t.input_order[i] = static_cast<std::uint16_t>(in);
    // Swaps the two bytes and mirrors each nibble in its place: merged 0x0001 becomes 0x0800,
    // merged 0x0010 becomes 0x8000. This differs from the input order, so the two tables cannot
    // stand in for each other.
    t.output_order[i] = static_cast<std::uint16_t>(
        (t.nibble_reverse[i & 0xF] << 8) | (t.nibble_reverse[(i >> 4) & 0xF] << 12) |
        t.nibble_reverse[(i >> 8) & 0xF] | (t.nibble_reverse[(i >> 12) & 0xF] << 4));
  }
}

DualCarriageBoard::~DualCarriageBoard() {
  Model12Record& r = Model12();
  // Cleared only while it still names this device, so the entry of another one is left alone.
  if (r.DualCarriageDevice == this) r.DualCarriageDevice = nullptr;
  for (QELdrv*& board : boards_) Plotter().ReleaseDevice(&board);
}

std::uint16_t DualCarriageBoard::InputOrder(std::uint16_t raw) const {
  return tables_ != nullptr ? tables_->input_order[raw] : 0;
}

std::uint16_t DualCarriageBoard::OutputOrder(std::uint16_t merged) const {
  return tables_ != nullptr ? tables_->output_order[merged] : 0;
}

int DualCarriageBoard::SetConfig(const char* key, ConfigArg first, ConfigArg, ConfigArg) {
  if (key != nullptr && strcasecmp(key, "EnableValvesOverride") == 0)
    valves_override_ = first.Int() != 0 ? 1 : 0;
  return 1;
}

void DualCarriageBoard::BindDigitalInput(int module, int point, std::uint8_t* variable) {
  if (module < 1 || module > 2 || point < 1 || point > 16) {
    Log("%s: no digital input %d.%d", Name(), module, point);
    return;
  }
  // Points count from 1, eight to a byte: point 10 is byte 1, bit 1.
  MutableBindings().AddDigitalInput(variable, &merged_in_[module - 1][(point - 1) / 8],
                                    (point - 1) % 8);
}

void DualCarriageBoard::BindDigitalOutput(int module, int point, std::uint8_t* variable) {
  if (point < 1 || point > 16) {
    Log("%s: no digital output %d.%d", Name(), module, point);
    return;
  }
  MutableBindings().AddDigitalOutput(&merged_out_[(point - 1) / 8], variable, (point - 1) % 8);
}

void DualCarriageBoard::BindAnalogInput(int module, int point, std::uint16_t* variable) {
  if (point < 1 || point > 2) {
    Log("%s: no analog input %d.%d", Name(), module, point);
    return;
  }
  MutableBindings().AddAnalogInput(variable, &merged_analog_[point - 1]);
}

void DualCarriageBoard::Execute() {
  // Without tables nothing moves at all: the merged inputs stay 0 and the boards' output words are
  // not written.
  if (tables_ == nullptr) return;
  const Tables& t = *tables_;
  std::memcpy(merged_in_[0], input_[0], 2);
  platform::StoreLe16(merged_in_[1], t.input_order[platform::LoadLe16(input_[1])]);
  // Read once, so both boards get the same state of the outputs in a cycle.
  const std::uint16_t out = platform::LoadLe16(merged_out_);
  platform::StoreLe16(output_[0], out);
  platform::StoreLe16(output_[1], t.output_order[out]);
  // The sum is formed in 32 bits and narrowed after the halving, so two readings of 65535 still
  // average 65535.
  for (int n = 0; n < 2; ++n)
    merged_analog_[n] = static_cast<std::uint16_t>(
        (std::uint32_t{environment_[0][n]} + std::uint32_t{environment_[1][n]}) / 2);
}

void CTRL_AddDualCarriage() {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  Model12Record& r = Model12();
  auto* dual = new (std::nothrow) DualCarriageBoard("DualCarriage", 120105);
  if (dual == nullptr) {
    Log("CTRL_AddDualCarriage: no memory");
    return;
  }
  // The constructor has already registered the two boards, so they come before this device.
  m.AddDevice(dual);
  r.DualCarriageDevice = dual;
  m.CarriageDevice = dual;
  // Odd and even points go to separate arrays; the second carriage's eight of each follow the
  // first's from element 8.
  dual->BindModuleDigitalInputs(8, 1, 1, 2, BoundByte(u.CarriageInputsOdd[0]));
  dual->BindModuleDigitalInputs(8, 1, 2, 2, BoundByte(u.CarriageInputsEven[0]));
  dual->BindModuleDigitalInputs(8, 2, 1, 2, BoundByte(u.CarriageInputsOdd[8]));
  dual->BindModuleDigitalInputs(8, 2, 2, 2, BoundByte(u.CarriageInputsEven[8]));
  // Points 1-4 and 9-12 come from outputs 115-122, points 5-8 and 13-16 from outputs 99-106.
  dual->BindDigitalOutputs(4, 1, 1, BoundByte(u.OutputImage[115]));
  dual->BindDigitalOutputs(4, 9, 1, BoundByte(u.OutputImage[119]));
  dual->BindDigitalOutputs(4, 5, 1, BoundByte(u.OutputImage[99]));
  dual->BindDigitalOutputs(4, 13, 1, BoundByte(u.OutputImage[103]));
  dual->BindAnalogInput(0, 1, BoundWord(m.CarriageAnalog[0]));
  dual->BindAnalogInput(0, 2, BoundWord(m.CarriageAnalog[1]));
}

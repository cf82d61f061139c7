#pragma once
// The process-data point table of a device and the 32-bit encoded address of one point.
//
// A table is a run of {kind, name} entries ended by kind 0. Kinds 101-110 open receive PDO
// kind - 101 (data the node sends), kinds 111-120 open transmit PDO kind - 111 (data sent to the
// node), 100 starts a new display row, and any other kind is a point |kind| bits wide at the
// current bit offset (the offset restarts at 0 after every PDO marker). A point without a name
// is a filler. Tables are built and renamed while the machine is set up, before the loop runs;
// the monitors read them afterwards.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

struct ACC_POINT {
  int kind;
  const char* name;
};

// Bit 0 transmit PDO; bits 1-3 CAN line; bits 4-9 node; bits 10-13 PDO index (0-based);
// bits 14-20 bit offset; bits 21-26 width. Boards wire their PDO-to-PDO maps with it.
using ACC_POINT_ADDR = std::uint32_t;

namespace points {

constexpr int kEnd = 0;
constexpr int kRow = 100;
constexpr int kFirstRxPdo = 101;
constexpr int kLastRxPdo = 110;
constexpr int kFirstTxPdo = 111;
constexpr int kLastTxPdo = 120;

// Which PDOs a search accepts.
enum class Direction : int { Any = 0, Transmit = 1, Receive = 2 };

struct Address {
  bool transmit = false;
  int line = 0;
  int node = 0;
  int pdo = 0;
  int offset = 0;
  int width = 0;
};

constexpr ACC_POINT_ADDR Encode(const Address& a) {
  std::uint32_t v = static_cast<std::uint32_t>(a.width) & 0x3F;
  v = (v << 7) | (static_cast<std::uint32_t>(a.offset) & 0x7F);
  v = (v << 4) | (static_cast<std::uint32_t>(a.pdo) & 0xF);
  v = (v << 6) | (static_cast<std::uint32_t>(a.node) & 0x3F);
  v = (v << 3) | (static_cast<std::uint32_t>(a.line) & 0x7);
  return (v << 1) | (a.transmit ? 1u : 0u);
}

constexpr Address Decode(ACC_POINT_ADDR v) {
  return Address{.transmit = (v & 1) != 0,
                 .line = static_cast<int>((v >> 1) & 0x7),
                 .node = static_cast<int>((v >> 4) & 0x3F),
                 .pdo = static_cast<int>((v >> 10) & 0xF),
                 .offset = static_cast<int>((v >> 14) & 0x7F),
                 .width = static_cast<int>((v >> 21) & 0x3F)};
}

// "D.IN:%d:%d" with module and point, or "D.IN:%d" when the module is 0 (prefix "D.IN",
// "D.OUT", "A.IN" or "A.OUT").
std::string PointName(const char* prefix, int module, int point);

class PointTable {
 public:
  // Replaces the table by a copy of the entries up to the first kind 0 (names copied too).
  void Set(std::span<const ACC_POINT> entries);
  // Appends the entries of a table ended by kind 0.
  void Append(const ACC_POINT* table);
  // The table ended by kind 0, or null when none was set.
  const ACC_POINT* Data() const { return entries_.empty() ? nullptr : entries_.data(); }
  // Row markers, and the widest row (1 for its marker and 1 per named entry).
  void Layout(int* rows, int* width) const;
  // The address of the first point whose name matches without regard to case in a PDO of the
  // direction; 0 when there is none.
  ACC_POINT_ADDR Find(const char* name, Direction direction, int line, int node) const;
  // Gives the first entry named exactly `name` the label; false when none has that name.
  bool Rename(const char* name, const char* label);
  // The index of the receive PDO holding the named point, -1 when no receive point has it.
  int ReceivePdoOf(const char* name) const;

 private:
  const char* Keep(const char* name);
  std::vector<ACC_POINT> entries_;  // ends with kind 0 once set
  std::deque<std::string> names_;   // owned copies; a deque keeps their addresses
};

}  // namespace points

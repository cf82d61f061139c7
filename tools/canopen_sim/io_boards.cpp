/*
 * Builds the object lists that simulated boards start from, as plain values that the caller owns
 * and may extend. Each board function begins with its identity texts and then adds numeric
 * settings in loops, where the subindex decides how many bytes an entry takes. SeparateOutputs
 * takes a finished list and appends to it, so it can follow any of the board functions.
 */
#include "canopen_sim/io_boards.h"

namespace canopen_sim {

ObjectDef TextObject(std::uint16_t index, const std::string& text) {
  return {index, 0, 0, Access::ReadOnly, 0, text, ""};
}

ObjectDef NumberObject(std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                       std::uint64_t value) {
  return {index, sub, size, Access::ReadWrite, value, "", ""};
}

std::vector<ObjectDef> Vek224Objects(const char* identity, const char* version) {
  std::vector<ObjectDef> objects = {TextObject(0x1008, identity), TextObject(0x100A, version)};
  for (int sub = 8; sub <= 63; ++sub) {
    // Of the 56 subindexes, 16 to 19, 21, 23, 58 and 59 are two bytes wide and the rest one byte.
    const bool word = sub == 16 || sub == 17 || sub == 18 || sub == 19 || sub == 21 || sub == 23 ||
                      (sub >= 58 && sub <= 59);
    objects.push_back(NumberObject(0x2011, static_cast<std::uint8_t>(sub), word ? 2 : 1));
  }
  return objects;
}

std::vector<ObjectDef> Vek231Objects() {
  std::vector<ObjectDef> objects = {TextObject(0x1008, "VK231 temp"), TextObject(0x100A, "0210")};
  for (int sub : {8, 9, 10, 11, 62})
    objects.push_back(NumberObject(0x2011, static_cast<std::uint8_t>(sub), 1));
  for (int sub = 40; sub <= 55; ++sub)
    objects.push_back(NumberObject(0x2011, static_cast<std::uint8_t>(sub), 1));
  for (int sub : {16, 18, 19})
    objects.push_back(NumberObject(0x2011, static_cast<std::uint8_t>(sub), 2));
  for (int sub = 1; sub <= 33; ++sub)
    objects.push_back(NumberObject(0x2012, static_cast<std::uint8_t>(sub), sub == 28 ? 1 : 2));
  objects.push_back(NumberObject(0x2012, 37, 1));
  return objects;
}

std::vector<ObjectDef> Vek184Objects(const char* hardware, const char* version) {
  std::vector<ObjectDef> objects = {TextObject(0x1008, "VK184 ink"), TextObject(0x1009, hardware),
                                    TextObject(0x100A, version), NumberObject(0x207F, 0, 1)};
  for (std::uint8_t sub : {0x24, 0x25}) objects.push_back(NumberObject(0x2011, sub, 1));
  for (std::uint8_t sub : {0x10, 0x11, 0x21, 0x22, 0x23})
    objects.push_back(NumberObject(0x2011, sub, 2));
  for (std::uint16_t bank : {0x2075, 0x2076}) {
    for (std::uint8_t sub = 1; sub <= 4; ++sub) objects.push_back(NumberObject(bank, sub, 4));
    objects.push_back(NumberObject(bank, 11, 1));
  }
  return objects;
}

std::vector<ObjectDef> SeparateOutputs(std::vector<ObjectDef> objects) {
  for (std::uint16_t k = 0; k < 4; ++k) {
    // The value is a CANopen mapping entry: index in the top 16 bits, subindex 0, then the length
    // in bits. For k = 1 it is 0x21010040, object 2101h with 64 bits, matching the 8-byte object
    // added next.
    objects.push_back(
        NumberObject(static_cast<std::uint16_t>(0x1600 + k), 1, 4, std::uint64_t{0x2100u + k} << 16 | 64));
    objects.push_back(NumberObject(static_cast<std::uint16_t>(0x2100 + k), 0, 8));
  }
  return objects;
}

}  // namespace canopen_sim

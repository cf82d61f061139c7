#pragma once
// The dictionaries of the maker's small CANopen boards as their drivers read and write them at
// start-up (identity texts, the settings objects 2011h/2012h, the ink-supply board's banks), for
// simulated nodes of the device tests and the simulated machines.

#include <cstdint>
#include <string>
#include <vector>

#include "canopen_sim/sim_node.h"

namespace canopen_sim {

ObjectDef TextObject(std::uint16_t index, const std::string& text);
ObjectDef NumberObject(std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                       std::uint64_t value = 0);

// VEK224 I/O board.
std::vector<ObjectDef> Vek224Objects(const char* identity, const char* version);
// VEK231 temperature-control board.
std::vector<ObjectDef> Vek231Objects();
// VEK184 ink-supply board.
std::vector<ObjectDef> Vek184Objects(const char* hardware, const char* version);

// Receive PDO k (1-4) into object 2100h + k - 1 instead of the echoing 2000h + k - 1, so what
// the master sends never overwrites what the node reports.
std::vector<ObjectDef> SeparateOutputs(std::vector<ObjectDef> objects);

}  // namespace canopen_sim

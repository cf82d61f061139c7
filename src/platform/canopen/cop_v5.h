#pragma once
// The CANopen master library's call shapes, version 5: the 23 calls the accessor imports, each
// named by its role, over the one implementation of master.h. Ordinals in brackets.

#include <cstdint>

#include "platform/canopen/master.h"

namespace platform::canopen::v5 {

using canopen::Callback;

// [3] Two 16-byte selection records choose the card (all zero and "any serial number": the
// first card); reserved is 0.
std::int16_t OpenBoard(std::uint16_t* board, const std::uint8_t* selection,
                       const std::uint8_t* serial_mask, std::uint16_t reserved);
// [7] line 0; the master's node number and its heartbeat producer time (0: none).
std::int16_t InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitrate_index,
                     std::uint8_t master_node, std::uint16_t heartbeat_ms,
                     std::uint8_t reserved);
// [85]
std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                     std::uint8_t* length, std::uint8_t* data);
// [92]
std::int16_t TakeSync(std::uint16_t board);

using canopen::CloseBoard;         // [4]
using canopen::SetSdoTimeout;      // [66]
using canopen::RegisterCallbacks;  // [10]
using canopen::SetBusOffRecovery;  // [12]
using canopen::AddNode;            // [20]
using canopen::DefinePdo;          // [50]
using canopen::ResetNode;          // [28]
using canopen::ActivateNode;       // [21]
using canopen::StartNode;          // [23]
using canopen::StopNode;           // [22]
using canopen::NodeRequest;        // [24]
using canopen::StopNodes;          // [26]
using canopen::ReleaseNodes;       // [29]
using canopen::ReadSdo;            // [80]
using canopen::WriteSdo;           // [81]
using canopen::EnableRxPdo;        // [86]
using canopen::WritePdo;           // [87]
using canopen::TakeEmergency;      // [88]
using canopen::TakeEvent;          // [32]

}  // namespace platform::canopen::v5

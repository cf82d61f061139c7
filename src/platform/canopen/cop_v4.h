#pragma once
// The CANopen master library's call shapes, version 4: version 5 except the card open [3] (a
// 4-byte card record and a 4-byte reserved value, no serial-number selection) and the CAN
// initialisation [7] (no master node number and no heartbeat producer).

#include <cstdint>

#include "platform/canopen/master.h"

namespace platform::canopen::v4 {

using canopen::Callback;

// [3] card: the card record's four bytes (kind, version, ...); any record opens the first card.
std::int16_t OpenBoard(std::uint16_t* board, const std::uint8_t* card,
                       const std::uint32_t* reserved);
// [7]
std::int16_t InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitrate_index,
                     std::uint8_t reserved_a, std::uint8_t reserved_b);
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

}  // namespace platform::canopen::v4

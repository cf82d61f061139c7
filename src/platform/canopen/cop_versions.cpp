// The calls in which the three library versions differ, each a thin shape over the one
// implementation.

#include "platform/canopen/cop_v4.h"
#include "platform/canopen/cop_v5.h"
#include "platform/canopen/cop_v6.h"

namespace platform::canopen {

namespace v5 {

std::int16_t OpenBoard(std::uint16_t* board, const std::uint8_t* selection,
                       const std::uint8_t* serial_mask, std::uint16_t /*reserved*/) {
  if (selection == nullptr || serial_mask == nullptr) return kBadParameter;
  return canopen::OpenBoard(board);
}

std::int16_t InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitrate_index,
                     std::uint8_t master_node, std::uint16_t heartbeat_ms,
                     std::uint8_t /*reserved*/) {
  return canopen::InitCan(board, line, bitrate_index, master_node, heartbeat_ms);
}

std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                     std::uint8_t* length, std::uint8_t* data) {
  return canopen::TakePdo(board, node, pdo, length, data, nullptr);
}

std::int16_t TakeSync(std::uint16_t board) { return canopen::TakeSync(board, nullptr); }

}  // namespace v5

namespace v6 {

std::int16_t OpenBoard(std::uint16_t* board, const std::uint8_t* selection,
                       const std::uint8_t* serial_mask, std::uint16_t reserved) {
  return v5::OpenBoard(board, selection, serial_mask, reserved);
}

std::int16_t InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitrate_index,
                     std::uint8_t master_node, std::uint16_t heartbeat_ms,
                     std::uint8_t reserved) {
  return v5::InitCan(board, line, bitrate_index, master_node, heartbeat_ms, reserved);
}

std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                     std::uint8_t* length, std::uint8_t* data, std::uint8_t* pending) {
  return canopen::TakePdo(board, node, pdo, length, data, pending);
}

std::int16_t TakeSync(std::uint16_t board, std::uint8_t* pending) {
  return canopen::TakeSync(board, pending);
}

}  // namespace v6

namespace v4 {

std::int16_t OpenBoard(std::uint16_t* board, const std::uint8_t* card,
                       const std::uint32_t* reserved) {
  if (card == nullptr || reserved == nullptr) return kBadParameter;
  return canopen::OpenBoard(board);
}

std::int16_t InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitrate_index,
                     std::uint8_t /*reserved_a*/, std::uint8_t /*reserved_b*/) {
  return canopen::InitCan(board, line, bitrate_index, 0, 0);
}

std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                     std::uint8_t* length, std::uint8_t* data) {
  return canopen::TakePdo(board, node, pdo, length, data, nullptr);
}

std::int16_t TakeSync(std::uint16_t board) { return canopen::TakeSync(board, nullptr); }

}  // namespace v4

}  // namespace platform::canopen

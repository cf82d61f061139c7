#pragma once
// Our CANopen master layer on the virtual CAN bus, standing in for the CANopen master library of
// the interface card: open and close the board, initialise CAN, callbacks, nodes (add, reset,
// take into operation, start, stop), PDO definitions and transfer, SDO upload and download
// (expedited and segmented, with the CiA 301 abort codes and the layer's time-out), node
// guarding and heartbeat with their loss events, emergency messages and boot-up.
//
// The calls here are the one implementation; cop_v4.h, cop_v5.h and cop_v6.h give the three
// library versions' call shapes over it. Inside, the layer is split by service as a CANopen
// stack is: sdo_client.h, nmt.h (NMT and supervision), pdo.h and receive_queues.h, and card.h
// (the open card with its threads).
//
// Every call returns a 16-bit result: 0 done, kNoMoreData when a queue is empty, kRefused when
// the controller's transmit buffer is full, others below. Callbacks run on the layer's own
// threads: one for received PDOs, one for emergency messages, node events and sync events. A
// callback takes its data with the matching Take call until that returns kNoMoreData; it may
// call any function of the layer, also CloseBoard. WritePdo and the Take calls take no lock
// that a slow thread holds: the 1 ms cycle may call them. The SDO calls block their caller
// until the answer (or the time-out) and belong on a thread of their own.
//
// Time: supervision and the SDO time-out run on the system's clock (platform/clock.h). An SDO
// wait sleeps on its answer; under a test's clock its time-out is also bounded by the same span
// of real time, so a clock nobody moves does not hold it.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::canopen {

enum Result : std::int16_t {
  kOk = 0,
  kBadBoard = 1,         // no open board of that handle
  kBadParameter = 2,     // an argument out of range
  kNodeUndefined = 3,    // the node was not added
  kNotInitialised = 4,   // CAN is not initialised
  kSdoAborted = 5,       // the node aborted the transfer; the abort code tells why
  kSdoTimeout = 6,       // no answer within the SDO time-out (abort 0x05040000 sent)
  kSdoProtocol = 7,      // an answer out of protocol; we aborted with the code returned
  kPdoUndefined = 8,     // no such PDO defined for the node
  kNoMoreData = 9,       // the queue is empty
  kNodeNotFound = 10,    // the node did not answer when taken into operation
  kBusOff = 11,          // the controller is off the bus
  kRefused = 17,         // transmit buffer full: write again later
  kBoardInUse = -37,
  kInterfaceNotFound = -34,
};

// Node event types and states (TakeEvent).
enum EventType : std::uint8_t {
  kEventNodeState = 1,  // state: 1 guarding failure, 2 boot-up, 3 heartbeat failure
  kEventDataLink = 2,   // state: the controller event bits (platform::CanControllerEvent)
  kEventTxPdo = 3,
  kEventRxPdo = 4,
  kEventQueueOverrun = 5,  // node byte: the queue (1 PDOs, 2 emergencies); state: the node
};
constexpr std::uint8_t kStateGuardingFailure = 1;
constexpr std::uint8_t kStateBootUp = 2;
constexpr std::uint8_t kStateHeartbeatFailure = 3;
constexpr std::uint8_t kQueuePdo = 1;
constexpr std::uint8_t kQueueEmcy = 2;

using Callback = void (*)(std::uint16_t board);

std::int16_t OpenBoard(std::uint16_t* board);
std::int16_t CloseBoard(std::uint16_t board);
// bitrate_index: the CANopen bit-timing index; master_node 0: none; heartbeat_ms 0: none.
std::int16_t InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitrate_index,
                     std::uint8_t master_node, std::uint16_t heartbeat_ms);
std::int16_t SetSdoTimeout(std::uint16_t board, std::uint16_t timeout_ms);
std::int16_t RegisterCallbacks(std::uint16_t board, Callback rx_pdo, Callback emergency,
                               Callback node_event, Callback sync);
// How long the controller stays off the bus after a bus-off before it joins again.
std::int16_t SetBusOffRecovery(std::uint16_t board, std::uint16_t recovery_ms);
// heartbeat 1: the node's heartbeat is consumed with time_ms; 0: the node is guarded every
// time_ms with the life-time factor (time 0: no supervision).
std::int16_t AddNode(std::uint16_t board, std::uint8_t node, std::uint8_t heartbeat,
                     std::uint16_t time_ms, std::uint8_t lifetime_factor);
// direction 0: a PDO the master receives, 1: one it sends. pdo 1..16, length 1..8.
std::int16_t DefinePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                       std::uint8_t direction, std::uint8_t mode, std::uint8_t length,
                       std::uint16_t cob_id);
std::int16_t ResetNode(std::uint16_t board, std::uint8_t node);
// Sends the node to pre-operational and checks that it answers (object 1000h); then supervises
// it. kNodeNotFound when it does not answer.
std::int16_t ActivateNode(std::uint16_t board, std::uint8_t node);
// NMT start of a node (0: all nodes).
std::int16_t StartNode(std::uint16_t board, std::uint8_t node);
std::int16_t StopNode(std::uint16_t board, std::uint8_t node);
// An NMT command (command specifier) to the node; second is unused.
std::int16_t NodeRequest(std::uint16_t board, std::uint8_t node, std::uint8_t command,
                         std::uint8_t second);
// Stops the nodes (0: all) by NMT, then (ReleaseNodes) ends their supervision and forgets their
// PDOs.
std::int16_t StopNodes(std::uint16_t board, std::uint8_t node);
std::int16_t ReleaseNodes(std::uint16_t board, std::uint8_t node);
// SDO upload: *length in: the buffer's size; out: the bytes read.
std::int16_t ReadSdo(std::uint16_t board, std::uint8_t node, std::uint8_t channel,
                     std::uint8_t mode, std::uint16_t index, std::uint8_t sub,
                     std::uint16_t* length, void* buffer, std::uint32_t* abort_code);
std::int16_t WriteSdo(std::uint16_t board, std::uint8_t node, std::uint8_t channel,
                      std::uint8_t mode, std::uint16_t index, std::uint8_t sub,
                      std::uint16_t length, const void* data, std::uint32_t* abort_code);
// The next received PDO; *pending (when given) gets the number still queued (at most 255).
std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                     std::uint8_t* length, std::uint8_t* data, std::uint8_t* pending);
std::int16_t EnableRxPdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo);
std::int16_t WritePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                      const std::uint8_t* data);
std::int16_t TakeEmergency(std::uint16_t board, std::uint8_t* node, std::uint16_t* code,
                           std::uint8_t* error_register, std::uint8_t* data);
std::int16_t TakeEvent(std::uint16_t board, std::uint8_t* type, std::uint8_t* state,
                       std::uint8_t* node, std::uint8_t* extra);
std::int16_t TakeSync(std::uint16_t board, std::uint8_t* pending);

// The virtual interface card: set-up and fault injection by request.
struct VirtualBoardConfig {
  std::string bus = "can0";  // the process-wide bus the card is on (platform::CanBusNamed)
  bool present = true;       // false: opening fails with kInterfaceNotFound
  std::uint16_t link_port = 0;  // non-zero: the bus joins the hub at 127.0.0.1:port on open
};
// The configuration starts from the environment: PLX_CAN_BUS (bus name) and PLX_CAN_LINK (hub
// port). A change applies to the next open.
VirtualBoardConfig VirtualBoard();
void SetVirtualBoard(const VirtualBoardConfig& config);
// The next WritePdo calls of the open board answer these results instead of sending (0 sends).
void ForcePdoWriteResults(std::uint16_t board, std::vector<std::int16_t> results);

struct MasterStats {
  std::uint64_t frames_rejected = 0;  // malformed protocol frames (wrong length and the like)
  std::uint64_t sdo_stray = 0;        // SDO answers that no transfer waited for
  std::uint64_t pdo_overruns = 0;     // received PDOs lost to a full queue
  std::uint64_t emcy_overruns = 0;
  std::uint64_t guarding_requests = 0;
  std::uint64_t guarding_replies = 0;  // every answer to a request, toggled right or not
  std::uint64_t heartbeats_sent = 0;
};
MasterStats Stats(std::uint16_t board);

}  // namespace platform::canopen

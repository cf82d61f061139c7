#include "platform/canopen/master.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/can_bus.h"
#include "platform/canopen/card.h"
#include "platform/canopen/cia301.h"

namespace platform::canopen {
namespace {

VirtualBoardConfig ConfigFromEnvironment() {
  VirtualBoardConfig c;
  if (const char* bus = std::getenv("PLX_CAN_BUS"); bus != nullptr && *bus != '\0') c.bus = bus;
  if (const char* port = std::getenv("PLX_CAN_LINK"); port != nullptr) {
    const long p = std::strtol(port, nullptr, 10);
    if (p > 0 && p < 65536) c.link_port = static_cast<std::uint16_t>(p);
  }
  return c;
}

// The interface card's slot: at most one board open at a time. Set-up calls find the open
// board under the slot's lock and hold a reference for the call (an SDO may last seconds).
// The cycle's calls (WritePdo, the Take calls) find it lock-free: a caller announces itself in
// a counter before it reads the published board, and CloseBoard withdraws the board before it
// waits for the counters to drop to zero, so a board is never shut down under such a call.
// The writers and the takers count apart, on lines of their own, so the cycle thread and the
// callback threads do not share a written cache line.
struct Slot {
  std::mutex mu;
  VirtualBoardConfig config = ConfigFromEnvironment();  // guarded by mu
  std::shared_ptr<Card> open;                           // guarded by mu
  std::uint16_t last_handle = 0;                        // guarded by mu
  std::uint16_t last_closed = 0;                        // guarded by mu
  std::atomic<Card*> published{nullptr};                // open, for the lock-free calls
  alignas(64) std::atomic<int> writers{0};
  alignas(64) std::atomic<int> takers{0};
};

Slot& TheSlot() {
  static Slot& slot = *new Slot;  // lives until the process ends, like the card
  return slot;
}

std::shared_ptr<Card> Find(std::uint16_t board) {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  if (slot.open && board != 0 && slot.open->Handle() == board) return slot.open;
  return nullptr;
}

template <typename F>
std::int16_t With(std::uint16_t board, F&& f) {
  const std::shared_ptr<Card> c = Find(board);
  if (!c) return kBadBoard;
  return f(*c);
}

// The lock-free path. Sequentially consistent on both sides: either the caller sees the board
// withdrawn, or CloseBoard sees the caller counted.
template <typename F>
std::int16_t Published(std::atomic<int>& users, std::uint16_t board, std::int16_t absent, F&& f) {
  Slot& slot = TheSlot();
  users.fetch_add(1);
  Card* c = slot.published.load();
  std::int16_t r = absent;
  const bool found = c != nullptr && board != 0 && c->Handle() == board;
  if (found) r = f(*c);
  users.fetch_sub(1);
  return r;
}

std::int16_t ClosedOrBad(std::uint16_t board) {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  return board != 0 && board == slot.last_closed ? kNoMoreData : kBadBoard;
}

// The queues of a board that was just closed read as empty, so a callback that was running
// during the close ends quietly.
template <typename F>
std::int16_t Take(std::uint16_t board, F&& f) {
  constexpr std::int16_t kAbsent = -1;
  const std::int16_t r = Published(TheSlot().takers, board, kAbsent, f);
  return r == kAbsent ? ClosedOrBad(board) : r;
}

}  // namespace

std::int16_t OpenBoard(std::uint16_t* board) {
  if (board == nullptr) return kBadParameter;
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  if (!slot.config.present) return kInterfaceNotFound;
  if (slot.open) return kBoardInUse;
  CanBus& bus = CanBusNamed(slot.config.bus);
  std::unique_ptr<CanLink> link;
  if (slot.config.link_port != 0) {
    link = CanLink::Join(bus, slot.config.link_port);
    if (!link) return kInterfaceNotFound;
  }
  if (++slot.last_handle == 0) slot.last_handle = 1;
  slot.open = std::make_shared<Card>(slot.last_handle, bus, std::move(link));
  slot.open->Start();
  slot.published.store(slot.open.get());
  *board = slot.last_handle;
  return kOk;
}

std::int16_t CloseBoard(std::uint16_t board) {
  std::shared_ptr<Card> c;
  Slot& slot = TheSlot();
  {
    std::lock_guard lock(slot.mu);
    if (!slot.open || board == 0 || slot.open->Handle() != board) return kBadBoard;
    c = std::move(slot.open);
    slot.last_closed = board;
    slot.published.store(nullptr);
  }
  // The lock-free calls are short and never block: wait for those still inside.
  while (slot.writers.load() != 0 || slot.takers.load() != 0) std::this_thread::yield();
  c->Shutdown();
  return kOk;
}

std::int16_t InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitrate_index,
                     std::uint8_t master_node, std::uint16_t heartbeat_ms) {
  return With(board,
              [&](Card& m) { return m.InitCan(line, bitrate_index, master_node, heartbeat_ms); });
}

std::int16_t SetSdoTimeout(std::uint16_t board, std::uint16_t timeout_ms) {
  return With(board, [&](Card& m) { return m.SetSdoTimeout(timeout_ms); });
}

std::int16_t RegisterCallbacks(std::uint16_t board, Callback rx_pdo, Callback emergency,
                               Callback node_event, Callback sync) {
  return With(board,
              [&](Card& m) { return m.RegisterCallbacks(rx_pdo, emergency, node_event, sync); });
}

std::int16_t SetBusOffRecovery(std::uint16_t board, std::uint16_t recovery_ms) {
  return With(board, [&](Card& m) { return m.SetBusOffRecovery(recovery_ms); });
}

std::int16_t AddNode(std::uint16_t board, std::uint8_t node, std::uint8_t heartbeat,
                     std::uint16_t time_ms, std::uint8_t lifetime_factor) {
  return With(board,
              [&](Card& m) { return m.AddNode(node, heartbeat != 0, time_ms, lifetime_factor); });
}

std::int16_t DefinePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                       std::uint8_t direction, std::uint8_t /*mode*/, std::uint8_t length,
                       std::uint16_t cob_id) {
  return With(board, [&](Card& m) { return m.DefinePdo(node, pdo, direction, length, cob_id); });
}

std::int16_t ResetNode(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Card& m) { return m.ResetNode(node); });
}

std::int16_t ActivateNode(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Card& m) { return m.ActivateNode(node); });
}

std::int16_t StartNode(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Card& m) { return m.Nmt(NmtCommand::Start, node); });
}

std::int16_t StopNode(std::uint16_t board, std::uint8_t node) {
  if (node == 0) return kBadParameter;
  return With(board, [&](Card& m) { return m.Nmt(NmtCommand::Stop, node); });
}

std::int16_t NodeRequest(std::uint16_t board, std::uint8_t node, std::uint8_t command,
                         std::uint8_t /*second*/) {
  switch (static_cast<NmtCommand>(command)) {
    case NmtCommand::Start:
    case NmtCommand::Stop:
    case NmtCommand::EnterPreOperational:
    case NmtCommand::ResetNode:
    case NmtCommand::ResetCommunication:
      return With(board, [&](Card& m) { return m.Nmt(static_cast<NmtCommand>(command), node); });
  }
  return kBadParameter;
}

std::int16_t StopNodes(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Card& m) { return m.Nmt(NmtCommand::Stop, node); });
}

std::int16_t ReleaseNodes(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Card& m) { return m.ReleaseNodes(node); });
}

std::int16_t ReadSdo(std::uint16_t board, std::uint8_t node, std::uint8_t /*channel*/,
                     std::uint8_t /*mode*/, std::uint16_t index, std::uint8_t sub,
                     std::uint16_t* length, void* buffer, std::uint32_t* abort_code) {
  return With(board,
              [&](Card& m) { return m.ReadSdo(node, index, sub, length, buffer, abort_code); });
}

std::int16_t WriteSdo(std::uint16_t board, std::uint8_t node, std::uint8_t /*channel*/,
                      std::uint8_t /*mode*/, std::uint16_t index, std::uint8_t sub,
                      std::uint16_t length, const void* data, std::uint32_t* abort_code) {
  return With(board,
              [&](Card& m) { return m.WriteSdo(node, index, sub, length, data, abort_code); });
}

std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                     std::uint8_t* length, std::uint8_t* data, std::uint8_t* pending) {
  return Take(board, [&](Card& m) { return m.TakePdo(node, pdo, length, data, pending); });
}

std::int16_t EnableRxPdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo) {
  return With(board, [&](Card& m) { return m.EnableRxPdo(node, pdo); });
}

std::int16_t WritePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                      const std::uint8_t* data) {
  return Published(TheSlot().writers, board, kBadBoard,
                   [&](Card& m) { return m.WritePdo(node, pdo, data); });
}

std::int16_t TakeEmergency(std::uint16_t board, std::uint8_t* node, std::uint16_t* code,
                           std::uint8_t* error_register, std::uint8_t* data) {
  return Take(board, [&](Card& m) { return m.TakeEmergency(node, code, error_register, data); });
}

std::int16_t TakeEvent(std::uint16_t board, std::uint8_t* type, std::uint8_t* state,
                       std::uint8_t* node, std::uint8_t* extra) {
  return Take(board, [&](Card& m) { return m.TakeEvent(type, state, node, extra); });
}

std::int16_t TakeSync(std::uint16_t board, std::uint8_t* pending) {
  return Take(board, [&](Card& m) { return m.TakeSync(pending); });
}

VirtualBoardConfig VirtualBoard() {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  return slot.config;
}

void SetVirtualBoard(const VirtualBoardConfig& config) {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  slot.config = config;
}

void ForcePdoWriteResults(std::uint16_t board, std::vector<std::int16_t> results) {
  if (const auto c = Find(board)) c->ForcePdoWriteResults(std::move(results));
}

MasterStats Stats(std::uint16_t board) {
  const auto c = Find(board);
  return c ? c->Stats() : MasterStats{};
}

}  // namespace platform::canopen

#pragma once
// The card's PDO service: which identifiers carry which node's PDOs (both ways), the values
// that arrive while a received PDO is not yet enabled, and the queue of received PDOs.
//
// Threads: Define, Enable and Release run on the set-up thread (the fieldbus start). The
// transmit path (TransmitFrame, the cycle) and the take path (Take, the PDO callback) read the
// tables and the queue lock-free; the receive path (Receive, the bus's delivery thread) is
// lock-free for an enabled PDO and takes the table lock only to hold the value of one that is
// not enabled yet.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/bounded_queue.h"
#include "platform/can_bus.h"
#include "platform/canopen/cia301.h"

namespace platform::canopen {

constexpr int kMaxPdo = 16;

struct PdoSample {
  std::uint8_t node = 0;
  std::uint8_t pdo = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, 8> data{};
};

enum class PdoReceived : std::uint8_t {
  NotPdo,  // no received PDO uses the identifier
  Queued,  // queued for the PDO callback
  Held,    // kept until the PDO is enabled (only the latest value)
  Lost,    // the queue is full
};

class PdoTables {
 public:
  PdoTables();
  PdoTables(const PdoTables&) = delete;
  PdoTables& operator=(const PdoTables&) = delete;

  // direction 0: received by the master, 1: sent by it. kBadParameter for an argument out of
  // range or an identifier that another node's received PDO already uses.
  std::int16_t Define(int node, int pdo, int direction, std::uint8_t length, std::uint16_t cob);
  // Lets a received PDO through; a value held while it was disabled is queued first.
  // *queued: something was queued.
  std::int16_t Enable(int node, int pdo, bool* queued);
  // Forgets the PDOs of nodes first..last.
  void Release(int first, int last);

  // The frame carrying a transmit PDO's eight bytes (its defined length of them).
  std::int16_t TransmitFrame(int node, int pdo, const std::uint8_t* data, CanFrame* frame) const;

  // A frame from the bus; *sample gets the PDO when it was one.
  PdoReceived Receive(const CanFrame& frame, PdoSample* sample);

  // The oldest received PDO; *left gets the number still queued. False when none is.
  bool Take(PdoSample& sample, std::size_t* left);

 private:
  static constexpr std::size_t kQueueSize = 4096;
  // An entry of the receive table, by identifier: bit 15 defined, bit 14 enabled, bits 4-10 the
  // node, bits 0-3 the PDO number - 1.
  static constexpr std::uint16_t kRxDefined = 0x8000;
  static constexpr std::uint16_t kRxEnabled = 0x4000;

  static PdoSample SampleOf(std::uint16_t entry, const CanFrame& frame);

  // Transmit PDOs: 0 undefined, else the identifier in bits 0-10 and the length in bits 16-19,
  // published together.
  std::array<std::array<std::atomic<std::uint32_t>, kMaxPdo>, kMaxNode + 1> tx_;
  std::array<std::atomic<std::uint16_t>, kCanMaxId + 1> rx_by_cob_;

  std::mutex mu_;  // the set-up calls and the values held for PDOs not yet enabled
  std::array<std::array<std::uint16_t, kMaxPdo>, kMaxNode + 1> rx_cob_of_{};        // mu_
  std::array<std::array<std::optional<PdoSample>, kMaxPdo>, kMaxNode + 1> held_{};  // mu_

  BoundedQueue<PdoSample> queue_{kQueueSize};
};

}  // namespace platform::canopen

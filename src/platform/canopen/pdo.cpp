/*
 * Maps CAN identifiers to PDOs in both directions and queues what arrives. Define publishes each
 * mapping as one atomic word, so the transmit and receive paths read a consistent entry without
 * the lock. A received PDO goes through two stages: after Define only its latest value is held,
 * and after Enable its frames go to the queue that Take empties. Changes to the tables are made
 * under mu_.
 */
#include "platform/canopen/pdo.h"

#include <algorithm>
#include <cstring>

#include "platform/canopen/master.h"

namespace platform::canopen {
namespace {

bool ValidPdo(int node, int pdo) {
  return node >= 1 && node <= kMaxNode && pdo >= 1 && pdo <= kMaxPdo;
}

}  // namespace

// Zero means undefined in both tables, and before C++20 a default-constructed atomic holds no
// defined value.
PdoTables::PdoTables() {
  for (auto& n : tx_)
    for (auto& e : n) e.store(0, std::memory_order_relaxed);
  for (auto& e : rx_by_cob_) e.store(0, std::memory_order_relaxed);
}

std::int16_t PdoTables::Define(int node, int pdo, int direction, std::uint8_t length,
                               std::uint16_t cob) {
  if (!ValidPdo(node, pdo) || direction < 0 || direction > 1 || length < 1 || length > 8 ||
      cob == 0 || cob > kCanMaxId)
    return kBadParameter;
  std::lock_guard lock(mu_);
  if (direction == 1) {
    // Identifier 0x205 with length 8 becomes 0x00080205; the single store keeps a reader from
    // pairing a new identifier with an old length.
    tx_[node][pdo - 1].store(cob | std::uint32_t{length} << 16, std::memory_order_release);
    return kOk;
  }
  // Node 5, PDO 2 gives 0x8051. The enable bit is left out, so a redefined PDO has to be enabled
  // again.
  const auto entry = static_cast<std::uint16_t>(kRxDefined | node << 4 | (pdo - 1));
  const std::uint16_t present = rx_by_cob_[cob].load(std::memory_order_relaxed);
  if ((present & kRxDefined) != 0 && (present & 0x07FF) != (entry & 0x07FF))
    return kBadParameter;  // the identifier belongs to another node's PDO
  // A PDO that moves to a new identifier must no longer be received on the old one.
  if (const std::uint16_t old = rx_cob_of_[node][pdo - 1]; old != 0 && old != cob)
    rx_by_cob_[old].store(0, std::memory_order_release);
  rx_cob_of_[node][pdo - 1] = cob;
  held_[node][pdo - 1].reset();
  rx_by_cob_[cob].store(entry, std::memory_order_release);
  return kOk;
}

std::int16_t PdoTables::Enable(int node, int pdo, bool* queued) {
  *queued = false;
  if (!ValidPdo(node, pdo)) return kBadParameter;
  std::lock_guard lock(mu_);
  const std::uint16_t cob = rx_cob_of_[node][pdo - 1];
  if (cob == 0) return kPdoUndefined;
  // The held value is queued before the enable bit is set: a frame seen enabled on the
  // lock-free path is always newer than it.
  if (auto& held = held_[node][pdo - 1]) {
    *queued = queue_.Push(*held);
    held.reset();
  }
  rx_by_cob_[cob].fetch_or(kRxEnabled, std::memory_order_acq_rel);
  return kOk;
}

void PdoTables::Release(int first, int last) {
  std::lock_guard lock(mu_);
  for (int n = first; n <= last; ++n) {
    for (int p = 0; p < kMaxPdo; ++p) {
      tx_[n][p].store(0, std::memory_order_release);
      if (rx_cob_of_[n][p] != 0) rx_by_cob_[rx_cob_of_[n][p]].store(0, std::memory_order_release);
      rx_cob_of_[n][p] = 0;
      held_[n][p].reset();
    }
  }
}

std::int16_t PdoTables::TransmitFrame(int node, int pdo, const std::uint8_t* data,
                                      CanFrame* frame) const {
  if (!ValidPdo(node, pdo) || data == nullptr) return kBadParameter;
  const std::uint32_t e = tx_[node][pdo - 1].load(std::memory_order_acquire);
  if (e == 0) return kPdoUndefined;
  frame->id = static_cast<std::uint16_t>(e & 0x7FF);
  frame->dlc = static_cast<std::uint8_t>(e >> 16);
  frame->rtr = false;
  // Copies eight bytes whatever the defined length, so data must point to eight readable bytes;
  // dlc sets how many of them count.
  std::memcpy(frame->data.data(), data, 8);
  return kOk;
}

PdoSample PdoTables::SampleOf(std::uint16_t entry, const CanFrame& frame) {
  PdoSample s;
  s.node = static_cast<std::uint8_t>((entry >> 4) & 0x7F);
  s.pdo = static_cast<std::uint8_t>((entry & 0x0F) + 1);
  s.length = frame.dlc;
  s.data = frame.data;
  // Bytes past the received length are zeroed; the bound of 8 keeps the start of the fill inside
  // the array if dlc is larger.
  std::fill(s.data.begin() + std::min<int>(frame.dlc, 8), s.data.end(), 0);
  return s;
}

PdoReceived PdoTables::Receive(const CanFrame& frame, PdoSample* sample) {
  if (frame.rtr || frame.id > kCanMaxId) return PdoReceived::NotPdo;
  std::uint16_t entry = rx_by_cob_[frame.id].load(std::memory_order_acquire);
  if ((entry & kRxDefined) == 0) return PdoReceived::NotPdo;
  if ((entry & kRxEnabled) == 0) {
    // Enable may have run since the look without the lock. Without a second look the value could
    // stay held while newer ones are queued.
    std::lock_guard lock(mu_);
    entry = rx_by_cob_[frame.id].load(std::memory_order_acquire);  // Enable flips it under mu_
    if ((entry & kRxDefined) == 0) return PdoReceived::NotPdo;
    *sample = SampleOf(entry, frame);
    if ((entry & kRxEnabled) == 0) {
      held_[sample->node][sample->pdo - 1] = *sample;
      return PdoReceived::Held;
    }
  } else {
    *sample = SampleOf(entry, frame);
  }
  // *sample is filled even when the queue is full, so the caller can tell which node lost a value.
  return queue_.Push(*sample) ? PdoReceived::Queued : PdoReceived::Lost;
}

bool PdoTables::Take(PdoSample& sample, std::size_t* left) {
  if (!queue_.Pop(sample)) return false;
  *left = queue_.Size();
  return true;
}

}  // namespace platform::canopen

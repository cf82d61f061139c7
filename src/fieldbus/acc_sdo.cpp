/*
 * Moves one object-dictionary entry between a node and a device variable, converting bytes by a
 * layout or copying them plainly. Read and Write block until the transfer ends, so they are
 * refused on the loop thread. The loop instead calls Post and then Take in later cycles, until
 * Take reports Done and so frees the channel for the next Post. That channel belongs to the
 * accessor and is shared by its entries.
 */
#include "fieldbus/acc_sdo.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "fieldbus/acc_dev.h"
#include "fieldbus/byte_layout.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {
// Limits a length to the wire buffer, so later copies and transfers need no check of their own.
std::uint8_t Cut(std::uint8_t n) { return std::min<std::uint8_t>(n, ACC_SDO::kWireSize); }
// One total for all accessors; relaxed order is enough because no other data depends on it.
std::atomic<int> refused_in_cycle{0};
}  // namespace

int ACC_SDO::RefusedInCycle() { return refused_in_cycle.load(std::memory_order_relaxed); }

// True tells the caller to give up: waiting for a node here would stall the cycle.
bool ACC_SDO::RefuseInCycle(const char* what) {
  if (!QELauto::OnLoopThread()) return false;
  refused_in_cycle.fetch_add(1, std::memory_order_relaxed);
  const int category = accessor_->Manager() ? accessor_->Manager()->LogCategory() : 0;
  LogPrint(GetLog(), category, "%s: blocking SDO %s 0x%X/%d refused in the automation cycle",
           accessor_->DeviceName(), what, index_, sub_);
  return true;
}

void ACC_SDO::ToWire(const void* in, std::uint8_t* wire) const {
  if (in == nullptr) return;
  if (has_layout_)
    fieldbus::ApplyLayout(layout_.c_str(), static_cast<const std::uint8_t*>(in), size_, wire,
                          size_);
  else
    std::memcpy(wire, in, copy_length_);
}

// Without a layout only copy_length_ bytes reach the variable: with size 4 and copy length 2, four
// bytes are read but a 16-bit variable is not overrun. With a layout the destination needs room
// for size_ bytes.
void ACC_SDO::FromWire(const std::uint8_t* wire, void* out) const {
  if (out == nullptr) return;
  if (has_layout_)
    fieldbus::ApplyLayout(layout_.c_str(), wire, size_, static_cast<std::uint8_t*>(out), size_);
  else
    std::memcpy(out, wire, copy_length_);
}

ACC_SDO::ACC_SDO(Kind kind, ACC_DEV* accessor, int index, std::uint8_t sub, std::uint8_t size,
                 void* variable, std::uint8_t copy_length)
    : accessor_(accessor),
      index_(index),
      sub_(sub),
      size_(Cut(size)),
      copy_length_(Cut(copy_length)),
      kind_(kind),
      variable_(variable) {}

std::unique_ptr<ACC_SDO> ACC_SDO::CreateRx(ACC_DEV* accessor, int index, std::uint8_t sub,
                                           std::uint8_t size, void* variable,
                                           std::uint8_t copy_length) {
  return std::unique_ptr<ACC_SDO>(
      new ACC_SDO(kRead, accessor, index, sub, size, variable, copy_length));
}

std::unique_ptr<ACC_SDO> ACC_SDO::CreateTx(ACC_DEV* accessor, int index, std::uint8_t sub,
                                           std::uint8_t size, void* variable,
                                           std::uint8_t copy_length) {
  return std::unique_ptr<ACC_SDO>(
      new ACC_SDO(kWrite, accessor, index, sub, size, variable, copy_length));
}

void ACC_SDO::SetLayout(const char* layout) {
  has_layout_ = layout != nullptr;
  layout_ = layout ? layout : "";
}

// Each failed call raises error 426 for the node; without a manager it fails silently.
bool ACC_SDO::Ready() {
  if (!accessor_->Operational()) {
    if (FieldBusManager* manager = accessor_->Manager())
      manager->RaiseError(0, 426, 0, accessor_->node, 0, nullptr);
    return false;
  }
  return true;
}

bool ACC_SDO::Read(void* destination, int* received) {
  if (received != nullptr) *received = 0;
  if (accessor_ == nullptr) return false;
  if (!accessor_->Enabled()) {
    // A disabled accessor reports the full size as received, though the destination keeps its old
    // value.
    if (received != nullptr) *received = size_;
    return true;
  }
  // The thread check comes first, so a refused call does not also raise 426.
  if (RefuseInCycle("read") || !Ready()) return false;
  const std::int64_t start = platform::PerfCounter();
  const int n = accessor_->ReadSDO(static_cast<std::uint16_t>(index_), sub_, size_, wire_, true);
  if (received != nullptr) *received = std::max(n, 0);
  // Failed transfers are counted too, with 0 bytes but their full waiting time.
  if (FieldBusManager* manager = accessor_->Manager())
    manager->CountRxSdo(std::max(n, 0), platform::PerfCounter() - start);
  if (n <= 0) return false;
  FromWire(wire_, destination ? destination : variable_);
  return true;
}

bool ACC_SDO::Write(const void* source) {
  if (accessor_ == nullptr) return false;
  if (!accessor_->Enabled()) return true;
  if (RefuseInCycle("write") || !Ready()) return false;
  ToWire(source ? source : variable_, wire_);
  const std::int64_t start = platform::PerfCounter();
  const bool ok = accessor_->SendSDO(static_cast<std::uint16_t>(index_), sub_, size_, wire_);
  if (FieldBusManager* manager = accessor_->Manager())
    manager->CountTxSdo(size_, platform::PerfCounter() - start);
  return ok;
}

bool ACC_SDO::Post(const void* source, bool quiet) {
  if (accessor_ == nullptr || size_ == 0) return false;
  if (accessor_->SdoChannelState() != ACC_DEV::SdoState::Idle) return false;
  // Tested after the channel state, so retrying on a busy channel raises no 426. A disabled
  // accessor skips it because its post completes at once.
  if (accessor_->Enabled() && !Ready()) return false;
  const auto index = static_cast<std::uint16_t>(index_);
  if (kind_ == kRead) return accessor_->PostSdoRead(index, sub_, size_, quiet);
  // A local image: the blocking form on another thread may be using wire_.
  std::uint8_t wire[kWireSize] = {};
  ToWire(source ? source : variable_, wire);
  return accessor_->PostSdoWriteBytes(index, sub_, size_, wire, quiet);
}

// On Done the channel becomes idle even if the result belongs to another entry; the index and sub
// test then leaves this entry's variable alone. The caller must check result->ok, since Done also
// covers failures.
ACC_DEV::SdoState ACC_SDO::Take(SdoResult* result, void* destination) {
  if (accessor_ == nullptr) return ACC_DEV::SdoState::Idle;
  std::uint8_t wire[kWireSize] = {};
  const ACC_DEV::SdoState state = accessor_->TakeSdoResult(result, wire, size_);
  // A disabled accessor's read brings no data, and leaves the destination as Read does.
  if (state == ACC_DEV::SdoState::Done && !result->write && result->ok && accessor_->Enabled() &&
      result->index == index_ && result->sub == sub_)
    FromWire(wire, destination ? destination : variable_);
  return state;
}

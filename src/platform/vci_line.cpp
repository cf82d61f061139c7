/*
 * Connects a bounded receive queue to a port on the virtual bus. The bus calls OnFrame and
 * OnEvent, which update state under the mutex, while users take frames out with Read or block in
 * WaitReadable. The readable event is changed together with the queue under that mutex, so it is
 * set exactly while frames wait. Calls into the port are made without the mutex, which the
 * callbacks need.
 */
#include "platform/vci_line.h"

#include <cstdlib>
#include <utility>

#include "platform/clock.h"

namespace platform::vci {

VirtualLine::VirtualLine(CanBus& bus, std::string name, std::size_t rx_capacity)
    : capacity_(rx_capacity) {
  port_ = bus.Attach(
      std::move(name), [this](const CanFrame& f) { OnFrame(f); }, 500,
      [this](CanControllerEvent e) { OnEvent(e); });
}

VirtualLine::~VirtualLine() {
  // Held frames need the port, so they go out first. The port is then dropped before the other
  // members, because its callbacks use the mutex and queue.
  ReleaseSends();
  port_.reset();
}

void VirtualLine::SetBitRate(std::uint32_t kbit) { port_->SetBitRate(kbit); }

void VirtualLine::SetFilter(std::optional<std::uint16_t> id) {
  std::lock_guard lock(mu_);
  filter_ = id;
}

void VirtualLine::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
  bus_off_ = false;
}

void VirtualLine::Stop() {
  std::lock_guard lock(mu_);
  started_ = false;
  bus_off_ = false;
}

bool VirtualLine::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool VirtualLine::BusOff() const {
  std::lock_guard lock(mu_);
  return bus_off_;
}

CanSendResult VirtualLine::Post(const CanFrame& frame) {
  if (BusOff()) return CanSendResult::QueueFull;
  return port_->Send(frame);
}

CanSendResult VirtualLine::PostHeld(const CanFrame& frame) {
  if (BusOff()) return CanSendResult::QueueFull;
  const CanSendResult r = port_->SendHeld(frame);
  // Marked only after the bus accepted the frame, so a refused one causes no needless wake-up.
  if (r == CanSendResult::Sent) held_.store(true, std::memory_order_relaxed);
  return r;
}

void VirtualLine::ReleaseSends() {
  // The exchange lets just one caller see true, so concurrent calls release a batch once.
  if (held_.exchange(false, std::memory_order_relaxed)) port_->Release();
}

std::optional<ReceivedFrame> VirtualLine::Read() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    readable_.Reset();
    return std::nullopt;
  }
  ReceivedFrame f = queue_.front();
  queue_.pop_front();
  if (queue_.empty()) readable_.Reset();
  return f;
}

void VirtualLine::ClearQueue() {
  std::lock_guard lock(mu_);
  queue_.clear();
  overrun_ = false;
  readable_.Reset();
}

bool VirtualLine::WaitReadable(std::int64_t timeout_ms) { return readable_.Wait(timeout_ms); }

void VirtualLine::OnFrame(const CanFrame& frame) {
  std::lock_guard lock(mu_);
  if (!started_ || (filter_ && (frame.rtr || frame.id != *filter_))) return;
  if (queue_.size() >= capacity_) {
    // The newest frame is dropped, not the oldest. With capacity 50, the 51st waiting frame is
    // lost and the next one that fits carries the overrun mark.
    overrun_ = true;
    return;
  }
  // Microseconds cut to 32 bits: the stamp wraps to 0 about every 71.6 minutes.
  const auto time_us = static_cast<std::uint32_t>(Clock().MonotonicNs() / 1000);
  queue_.push_back({frame, time_us, std::exchange(overrun_, false)});
  readable_.Set();
}

void VirtualLine::OnEvent(CanControllerEvent event) {
  if (event != CanControllerEvent::BusOff) return;
  std::lock_guard lock(mu_);
  bus_off_ = true;
}

CanBus& CardBus() {
  const char* name = std::getenv("PLX_CAN_BUS");
  return CanBusNamed(name != nullptr && *name != '\0' ? name : "can0");
}

void JoinHubFromEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* port = std::getenv("PLX_CAN_LINK");
    if (port == nullptr) return;
    // Text that is not a number gives 0 and is refused by the range check. The attempt is not
    // repeated, even if the variable changes later.
    const long p = std::strtol(port, nullptr, 10);
    if (p <= 0 || p > 65535) return;
    // The link lives as long as the process, like the bus it joins.
    static std::unique_ptr<CanLink> link = CanLink::Join(CardBus(), static_cast<std::uint16_t>(p));
  });
}

std::uint32_t BitRateOfTiming(std::uint8_t btr0, std::uint8_t btr1) {
  // For this BTR1 the listed rates equal 500 / (btr0 + 1): 0x18 is 24, and 500 / 25 is 20. Pairs
  // outside the table give 0, which callers treat as invalid.
  if (btr1 == 0x1C) {
    switch (btr0) {
      case 0x00: return 500;
      case 0x01: return 250;
      case 0x03: return 125;
      case 0x04: return 100;
      case 0x09: return 50;
      case 0x18: return 20;
      case 0x31: return 10;
    }
  }
  if (btr0 == 0x00 && btr1 == 0x14) return 1000;
  if (btr0 == 0x00 && btr1 == 0x16) return 800;
  return 0;
}

}  // namespace platform::vci

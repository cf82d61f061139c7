#pragma once
// One CAN controller line of a virtual interface card: what the two CAN interface libraries
// have in common. The line attaches to the process's virtual bus, receives only the frames its
// acceptance filter lets through while it is started, and keeps them in a bounded receive queue
// that records an overrun instead of growing.
//
// Threads: frames arrive on the bus's delivery thread; every other member may be called from
// any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/can_bus.h"
#include "platform/sync.h"

namespace platform::vci {

struct ReceivedFrame {
  CanFrame frame;
  std::uint32_t time_us = 0;  // receive time stamp, from the platform clock
  bool overrun = false;       // frames were lost before this one
};

class VirtualLine {
 public:
  VirtualLine(CanBus& bus, std::string name, std::size_t rx_capacity);
  ~VirtualLine();
  VirtualLine(const VirtualLine&) = delete;
  VirtualLine& operator=(const VirtualLine&) = delete;

  void SetBitRate(std::uint32_t kbit);
  // Receives only data frames of this identifier (nullopt: every frame).
  void SetFilter(std::optional<std::uint16_t> id);
  void Start();
  // Stops receiving (frames that arrive meanwhile are not queued) and clears a bus-off state.
  void Stop();
  bool Started() const;

  // Queues a frame on the bus: Sent, or QueueFull while the line is off the bus or the bus
  // refused it.
  CanSendResult Post(const CanFrame& frame);
  // As Post, but the frame waits in the bus's queue for ReleaseSends (or another send that wakes
  // the bus): a run of frames sent before an answer is awaited costs one wake-up.
  CanSendResult PostHeld(const CanFrame& frame);
  // Hands the frames posted held to the bus; nothing when none wait.
  void ReleaseSends();
  std::optional<ReceivedFrame> Read();
  void ClearQueue();
  // Waits up to timeout_ms of real time for a frame in the queue.
  bool WaitReadable(std::int64_t timeout_ms);

 private:
  bool BusOff() const;
  void OnFrame(const CanFrame& frame);
  void OnEvent(CanControllerEvent event);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<ReceivedFrame> queue_;  // guarded by mu_
  std::optional<std::uint16_t> filter_;  // guarded by mu_
  bool started_ = false;                 // guarded by mu_
  bool bus_off_ = false;                 // guarded by mu_
  bool overrun_ = false;                 // guarded by mu_
  Event readable_{true, false};  // manual reset: set while frames wait
  std::atomic<bool> held_{false};  // frames were posted held and not released yet
  std::unique_ptr<CanPort> port_;
};

// The virtual bus the interface card's line 0 is on: the bus named by PLX_CAN_BUS, else "can0".
CanBus& CardBus();
// In a process of its own (the flashing tool), joins the card's bus to the hub whose port
// PLX_CAN_LINK names, once; nothing without it.
void JoinHubFromEnvironment();

// The bit rate of the classic bit-timing register pair (BTR0, BTR1), 0 when unknown.
std::uint32_t BitRateOfTiming(std::uint8_t btr0, std::uint8_t btr1);

}  // namespace platform::vci

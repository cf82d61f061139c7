#pragma once
// The card's network management: NMT commands, and the supervision of the nodes (heartbeat
// consumer, node guarding) and of the master itself (its heartbeat, the bus-off recovery).
//
// Threads: the set-up calls run on the fieldbus start thread, OnErrorControl and OnBusOff on
// the bus's delivery thread, Step on the supervision thread. One lock guards the table; none of
// these runs on the cycle. Times are milliseconds of the platform clock.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/can_bus.h"
#include "platform/canopen/cia301.h"
#include "platform/canopen/receive_queues.h"

namespace platform::canopen {

// The NMT command frame for a node (0: all nodes).
CanFrame NmtFrame(NmtCommand command, int node);

class NodeSupervision {
 public:
  // master_node 0: the master sends no heartbeat.
  void Configure(std::uint8_t master_node, std::uint16_t heartbeat_ms, std::int64_t now_ms);
  // heartbeat: consume the node's heartbeat with time_ms; else guard it every time_ms with the
  // life-time factor (0: no supervision).
  void AddNode(int node, bool heartbeat, std::uint16_t time_ms, std::uint8_t lifetime);
  // Before the node is reset: its heartbeat and guarding toggle start anew.
  void ResetNode(int node);
  // The node answered when taken into operation: guarding starts.
  void Activated(int node, std::int64_t now_ms);
  void Release(int first, int last);

  // A frame on 0x700 + node (its one state byte). True when it is a boot-up (*event is set).
  bool OnErrorControl(int node, std::uint8_t status, std::int64_t now_ms, NodeEvent* event);
  // The controller went off the bus: nothing is sent until recovery_ms have passed.
  void OnBusOff(std::int64_t now_ms, std::uint16_t recovery_ms);
  bool BusOff() const { return bus_off_flag_.load(std::memory_order_acquire); }

  // What is due at now_ms: guarding requests and the master's heartbeat into frames, losses
  // into events. Returns the frames; *events the events.
  struct Due {
    std::array<CanFrame, kMaxNode + 1> frames;
    int frame_count = 0;
    std::array<NodeEvent, kMaxNode + 1> events;
    int event_count = 0;
  };
  void Step(std::int64_t now_ms, Due& due);

  std::uint64_t GuardingRequests() const { return guarding_requests_.load(); }
  std::uint64_t GuardingReplies() const { return guarding_replies_.load(); }
  std::uint64_t HeartbeatsSent() const { return heartbeats_sent_.load(); }

 private:
  struct Node {
    bool added = false;
    bool heartbeat = false;
    std::uint16_t time_ms = 0;
    std::uint8_t lifetime = 0;
    // Heartbeat consumer: armed by the first heartbeat after the node was added or booted.
    bool hb_armed = false;
    std::int64_t hb_last_ms = 0;
    // Node guarding: a remote request every time_ms; lost after time_ms * lifetime without a
    // correct answer. The first answer sets the toggle expected from then on.
    bool guarding = false;
    bool guard_synced = false;
    bool guard_lost = false;
    std::uint8_t guard_toggle = 0;
    std::int64_t guard_next_ms = 0;
    std::int64_t guard_reply_ms = 0;
  };

  std::mutex mu_;
  std::array<Node, kMaxNode + 1> nodes_{};  // guarded by mu_
  std::uint8_t master_node_ = 0;            // guarded by mu_
  std::uint16_t heartbeat_ms_ = 0;          // guarded by mu_
  std::int64_t heartbeat_next_ms_ = 0;      // guarded by mu_
  bool bus_off_ = false;                    // guarded by mu_
  std::int64_t bus_off_until_ms_ = 0;       // guarded by mu_
  std::atomic<bool> bus_off_flag_{false};   // bus_off_, read without the lock by the senders
  std::atomic<std::uint64_t> guarding_requests_{0};
  std::atomic<std::uint64_t> guarding_replies_{0};
  std::atomic<std::uint64_t> heartbeats_sent_{0};
};

}  // namespace platform::canopen

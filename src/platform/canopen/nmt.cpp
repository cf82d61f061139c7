/*
 * Builds NMT command frames and keeps the per-node table that decides when a node counts as lost.
 * Set-up calls fill the table, OnErrorControl records what the nodes report, and Step compares
 * those times with the clock and hands back frames and events instead of sending them itself.
 * Guarding starts only when Activated follows AddNode. A bus-off silences Step until the recovery
 * time is over.
 */
#include "platform/canopen/nmt.h"

#include <algorithm>

#include "platform/canopen/master.h"

namespace platform::canopen {

CanFrame NmtFrame(NmtCommand command, int node) {
  CanFrame f;
  f.id = kCobNmt;
  f.dlc = 2;
  f.data[0] = static_cast<std::uint8_t>(command);
  f.data[1] = static_cast<std::uint8_t>(node);
  return f;
}

void NodeSupervision::Configure(std::uint8_t master_node, std::uint16_t heartbeat_ms,
                                std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  master_node_ = master_node;
  heartbeat_ms_ = master_node != 0 ? heartbeat_ms : 0;
  // The master's heartbeat is due at once, so the first Step after this sends one.
  heartbeat_next_ms_ = now_ms;
  bus_off_ = false;
  bus_off_flag_.store(false, std::memory_order_release);
}

void NodeSupervision::AddNode(int node, bool heartbeat, std::uint16_t time_ms,
                              std::uint8_t lifetime) {
  std::lock_guard lock(mu_);
  Node& n = nodes_[node];
  // Adding a node again wipes its earlier state, so guarding stays off until Activated is called.
  n = Node{};
  n.added = true;
  n.heartbeat = heartbeat;
  n.time_ms = time_ms;
  n.lifetime = lifetime;
}

void NodeSupervision::ResetNode(int node) {
  std::lock_guard lock(mu_);
  // A node in reset falls silent and restarts its toggle: disarming avoids a false heartbeat loss,
  // and the next guarding answer is accepted with either toggle.
  nodes_[node].hb_armed = false;
  nodes_[node].guard_synced = false;
}

void NodeSupervision::Activated(int node, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  Node& n = nodes_[node];
  if (n.added && !n.heartbeat && n.time_ms > 0 && n.lifetime > 0) {
    n.guarding = true;
    n.guard_synced = false;
    n.guard_lost = false;
    n.guard_next_ms = now_ms;
    // Counting from now gives the node a full life time to send its first answer.
    n.guard_reply_ms = now_ms;
  }
}

void NodeSupervision::Release(int first, int last) {
  std::lock_guard lock(mu_);
  for (int n = first; n <= last; ++n) nodes_[n] = Node{};
}

bool NodeSupervision::OnErrorControl(int node, std::uint8_t status, std::int64_t now_ms,
                                     NodeEvent* event) {
  const std::uint8_t state = status & 0x7F;
  const std::uint8_t toggle = status & 0x80;
  std::lock_guard lock(mu_);
  Node& n = nodes_[node];
  if (state == static_cast<std::uint8_t>(NmtState::BootUp)) {
    n.hb_armed = false;
    n.guard_synced = false;
    n.guard_lost = false;
    n.guard_reply_ms = now_ms;
    *event = {kEventNodeState, kStateBootUp, static_cast<std::uint8_t>(node), 0};
    return true;
  }
  if (n.added && n.heartbeat && n.time_ms > 0) {
    n.hb_armed = true;
    n.hb_last_ms = now_ms;
  } else if (n.guarding) {
    guarding_replies_.fetch_add(1, std::memory_order_relaxed);
    // The toggle must alternate: after a first answer of 0x85 the next one must have bit 7 clear.
    // A repeated toggle does not renew guard_reply_ms, so a node that keeps repeating it is
    // reported as lost.
    if (!n.guard_synced || toggle == n.guard_toggle) {
      n.guard_synced = true;
      n.guard_toggle = toggle ^ 0x80;
      n.guard_reply_ms = now_ms;
      n.guard_lost = false;
    }
  }
  return false;
}

void NodeSupervision::OnBusOff(std::int64_t now_ms, std::uint16_t recovery_ms) {
  std::lock_guard lock(mu_);
  bus_off_ = true;
  bus_off_until_ms_ = now_ms + recovery_ms;
  bus_off_flag_.store(true, std::memory_order_release);
}

void NodeSupervision::Step(std::int64_t now, Due& due) {
  due.frame_count = 0;
  due.event_count = 0;
  std::lock_guard lock(mu_);
  if (bus_off_) {
    // Nothing is judged while off the bus; a supervision time that ran out meanwhile is reported
    // by the first Step afterwards.
    if (now < bus_off_until_ms_) return;
    bus_off_ = false;
    bus_off_flag_.store(false, std::memory_order_release);
  }
  for (int node = 1; node <= kMaxNode; ++node) {
    Node& n = nodes_[node];
    if (!n.added) continue;
    if (n.heartbeat && n.hb_armed && now - n.hb_last_ms > n.time_ms) {
      n.hb_armed = false;  // reported once; the next heartbeat arms it again
      due.events[due.event_count++] = {kEventNodeState, kStateHeartbeatFailure,
                                       static_cast<std::uint8_t>(node), 0};
    }
    if (!n.guarding) continue;
    // With time_ms 100 and lifetime 3, a silence of 300 ms still passes and 301 ms is a loss. It
    // is reported once, until a valid answer clears guard_lost.
    if (!n.guard_lost && now - n.guard_reply_ms > std::int64_t{n.time_ms} * n.lifetime) {
      n.guard_lost = true;
      due.events[due.event_count++] = {kEventNodeState, kStateGuardingFailure,
                                       static_cast<std::uint8_t>(node), 0};
    }
    if (now >= n.guard_next_ms) {
      n.guard_next_ms = now + n.time_ms;
      CanFrame rtr;
      rtr.id = static_cast<std::uint16_t>(kCobErrorControl + node);
      rtr.rtr = true;
      rtr.dlc = 1;
      due.frames[due.frame_count++] = rtr;
      guarding_requests_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (heartbeat_ms_ > 0 && now >= heartbeat_next_ms_) {
    // Holds the period without drift, and without a burst after a long delay: due at 1000 with
    // period 100, a Step at 1003 plans 1100, and one at 1250 plans 1250.
    heartbeat_next_ms_ = std::max(heartbeat_next_ms_ + heartbeat_ms_, now);
    CanFrame hb;
    hb.id = static_cast<std::uint16_t>(kCobErrorControl + master_node_);
    hb.dlc = 1;
    hb.data[0] = static_cast<std::uint8_t>(NmtState::Operational);
    due.frames[due.frame_count++] = hb;
    heartbeats_sent_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace platform::canopen

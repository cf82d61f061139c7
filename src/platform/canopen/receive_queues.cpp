/*
 * Passes emergencies, node events and sync events from their producers to the event thread through
 * rings under one lock. An overflow of the emergency or PDO queue is announced once, through the
 * event ring, and again only after that queue was drained.
 */
#include "platform/canopen/receive_queues.h"

#include "platform/canopen/master.h"

namespace platform::canopen {

bool EventQueues::PushEvent(const NodeEvent& e) {
  std::lock_guard lock(mu_);
  return events_.Push(e);
}

bool EventQueues::PushEmergency(const EmcySample& s) {
  std::lock_guard lock(mu_);
  if (emergencies_.Push(s)) return true;
  emcy_overruns_.fetch_add(1, std::memory_order_relaxed);
  if (emcy_overflowed_) return false;
  emcy_overflowed_ = true;
  // mu_ is already held and is not recursive, so the ring is used directly instead of PushEvent.
  return events_.Push({kEventQueueOverrun, s.node, kQueueEmcy, 0});
}

bool EventQueues::PushSync() {
  std::lock_guard lock(mu_);
  return syncs_.Push(1);
}

bool EventQueues::PdoOverrun(std::uint8_t node) {
  // The exchange lets only the first loss since the last PdoDrained through.
  if (pdo_overflowed_.exchange(true, std::memory_order_relaxed)) return false;
  return PushEvent({kEventQueueOverrun, node, kQueuePdo, 0});
}

bool EventQueues::TakeEvent(NodeEvent& e) {
  std::lock_guard lock(mu_);
  return events_.Pop(e);
}

bool EventQueues::TakeEmergency(EmcySample& s) {
  std::lock_guard lock(mu_);
  if (!emergencies_.Pop(s)) return false;
  // The overrun report is rearmed only when the last queued emergency was taken, not when the
  // first slot comes free.
  if (emergencies_.Size() == 0) emcy_overflowed_ = false;
  return true;
}

bool EventQueues::TakeSync(std::uint8_t* pending) {
  std::lock_guard lock(mu_);
  std::uint8_t unused = 0;
  if (!syncs_.Pop(unused)) return false;
  if (pending) *pending = static_cast<std::uint8_t>(syncs_.Size());
  return true;
}

EventQueues::Pending EventQueues::What() {
  std::lock_guard lock(mu_);
  return {events_.Size() > 0, emergencies_.Size() > 0, syncs_.Size() > 0};
}

}  // namespace platform::canopen

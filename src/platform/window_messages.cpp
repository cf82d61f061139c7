#include "platform/window_messages.h"

namespace platform {

std::optional<WindowMessage> MessageQueue::Post(WindowMessage msg) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= capacity_) return msg;
  queue_.push_back(std::move(msg));
  ready_.Set();
  return std::nullopt;
}

std::optional<WindowMessage> MessageQueue::Get(std::int64_t timeout_ms) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        WindowMessage msg = std::move(queue_.front());
        queue_.pop_front();
        if (queue_.empty()) ready_.Reset();
        return msg;
      }
    }
    if (!ready_.Wait(timeout_ms)) return std::nullopt;
  }
}

std::size_t MessageQueue::Size() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

MessageQueue& MainWindowQueue() {
  static MessageQueue* queue = new MessageQueue;  // outlives threads still posting at exit
  return *queue;
}

}  // namespace platform

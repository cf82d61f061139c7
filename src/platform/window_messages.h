#pragma once
// Stands in for PostMessage to the main panel's window: a thread-safe queue that the
// user-interface thread drains in its modal loop. A payload (an error record) is owned by the
// message; a message that cannot be posted hands its payload back to the poster.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/sync.h"

namespace platform {

constexpr std::uint32_t kWmApp = 0x8000;
constexpr std::uint32_t kWmQuit = 0x0012;

// Base of every record that travels with a message.
class MessagePayload {
 public:
  virtual ~MessagePayload() = default;
};

struct WindowMessage {
  std::uint32_t message = 0;
  std::intptr_t wparam = 0;
  std::intptr_t lparam = 0;
  std::unique_ptr<MessagePayload> payload;
};

class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity = 4096) : capacity_(capacity) {}
  // Queues a message; when the queue is full the message comes back (the caller keeps it).
  std::optional<WindowMessage> Post(WindowMessage msg);
  // Waits for the next message; nullopt on time-out.
  std::optional<WindowMessage> Get(std::int64_t timeout_ms);
  std::size_t Size();
  // Signalled while messages wait (for a loop that also waits on other objects).
  Waitable& Ready() { return ready_; }

 private:
  std::mutex mu_;
  std::deque<WindowMessage> queue_;
  Event ready_{true, false};
  const std::size_t capacity_;
};

// The queue of the main panel's window. It exists before the panel does, so that what is posted
// during start-up waits for the panel instead of being lost.
MessageQueue& MainWindowQueue();

}  // namespace platform

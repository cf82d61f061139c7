#include "fieldbus/vek/process_sender.h"

#include <utility>

#include "fieldbus/vek/vek204_board.h"

namespace vek {

ProcessSender::ProcessSender(std::vector<VEK204Board*> boards) : boards_(std::move(boards)) {
  for (VEK204Board* b : boards_) b->AttachSender(true);
  thread_ =
      platform::Thread("VEK204 sender", platform::ThreadPriority::TimeCritical, [this] { Run(); });
}

ProcessSender::~ProcessSender() {
  stop_.store(true, std::memory_order_release);
  Wake();
  thread_.Join();
  for (VEK204Board* b : boards_) b->AttachSender(false);
}

void ProcessSender::Wake() {
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();
}

void ProcessSender::Run() {
  // Nothing is handed over before the first wake.
  std::uint32_t seen = 0;
  for (;;) {
    signal_.wait(seen, std::memory_order_acquire);
    seen = signal_.load(std::memory_order_acquire);
    for (VEK204Board* b : boards_) b->WriteHandedOver();
    if (!stop_.load(std::memory_order_acquire)) continue;
    // The stop follows the last flush: write anything handed over meanwhile, then end.
    bool pending = false;
    for (VEK204Board* b : boards_) pending = pending || b->HandedOverPending();
    if (!pending) return;
    seen = signal_.load(std::memory_order_acquire) - 1;  // another pass without waiting
  }
}

}  // namespace vek

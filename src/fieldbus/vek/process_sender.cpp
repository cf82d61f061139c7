#include "fieldbus/vek/process_sender.h"

#include <chrono>
#include <thread>
#include <utility>

#include "fieldbus/vek/vek204_board.h"

namespace vek {

ProcessSender::ProcessSender(std::vector<VEK204Board*> boards) : boards_(std::move(boards)) {
  for (VEK204Board* b : boards_) b->AttachSender(true);
  // The loop's own priority: runs before anything ordinary, yet never preempts the cycle.
  thread_ = platform::Thread("VEK204 sender", platform::ThreadPriority::Highest, [this] { Run(); });
}

ProcessSender::~ProcessSender() {
  stop_.store(true, std::memory_order_release);
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();
  thread_.Join();
  // Records that waited for a free slot go out now, written by this thread (the loop is over).
  for (VEK204Board* b : boards_) {
    b->AttachSender(false);
    b->FlushProcessData();
  }
}

void ProcessSender::Wake() {
  // A read-modify-write of the flag the thread announces its sleep on: the two are ordered on
  // that one word, so either the thread sees the flush just handed over, or this sees it asleep.
  if (sleeping_.fetch_or(0, std::memory_order_acq_rel) == 0) return;
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();
}

bool ProcessSender::Pending() const {
  for (const VEK204Board* b : boards_)
    if (b->HandedOverPending()) return true;
  return false;
}

void ProcessSender::Run() {
  constexpr auto kPoll = std::chrono::microseconds(200);
  constexpr int kPollsBeforeSleep = 10;
  for (;;) {
    for (VEK204Board* b : boards_) b->WriteHandedOver();
    if (stop_.load(std::memory_order_acquire)) {
      // The stop follows the last flush: write anything handed over meanwhile, then end.
      if (!Pending()) return;
      continue;
    }
    // A pause in real time whatever clock the program runs on: this waits for the loop.
    bool more = false;
    for (int i = 0; i < kPollsBeforeSleep && !more; ++i) {
      std::this_thread::sleep_for(kPoll);
      more = Pending() || stop_.load(std::memory_order_acquire);
    }
    if (more) continue;
    // Announced by a read-modify-write, which Wake's orders against (see there); a wake or
    // the stop that comes after `seen` changes the signal, so the wait returns at once.
    const std::uint32_t seen = signal_.load(std::memory_order_acquire);
    sleeping_.exchange(1, std::memory_order_acq_rel);
    if (!Pending() && !stop_.load(std::memory_order_acquire)) signal_.wait(seen);
    sleeping_.store(0, std::memory_order_relaxed);
  }
}

}  // namespace vek

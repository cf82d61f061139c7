#pragma once
// The card's SDO client: upload and download, expedited and segmented, one transfer at a time
// per node, with the CiA 301 abort codes and the time-out of the layer.
//
// Threads: Read and Write block their caller (the fieldbus start thread, or the library's own
// thread for a transfer requested from the cycle) until the node answered, the time-out ran
// out or Stop was called; they never run on the cycle. OnAnswer runs on the bus's delivery
// thread and wakes the transfer waiting for that node at once.
//
// Time-out: the waiting transfer sleeps on its answer, which wakes it at once. Its deadline is
// read on the platform clock (looked at every 20 ms while no answer came); the same span of
// real time bounds it too, so a test's clock that nobody moves cannot hold a transfer for ever
// (with the system clock both are one).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/can_bus.h"
#include "platform/canopen/cia301.h"

namespace platform::canopen {

class SdoClient {
 public:
  // Sends a request frame; returns a layer result (kOk when the frame was queued).
  using Sender = std::function<std::int16_t(const CanFrame&)>;

  explicit SdoClient(Sender send);
  SdoClient(const SdoClient&) = delete;
  SdoClient& operator=(const SdoClient&) = delete;
  ~SdoClient();

  void SetTimeoutMs(std::uint16_t ms) { timeout_ms_.store(ms, std::memory_order_relaxed); }

  // Upload: *length in the buffer's size, out the bytes read. *abort_code: the node's abort
  // code (kSdoAborted) or the one we sent it (kSdoTimeout, kSdoProtocol).
  std::int16_t Read(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t* length,
                    void* buffer, std::uint32_t* abort_code);
  std::int16_t Write(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t length,
                     const void* data, std::uint32_t* abort_code);

  // A frame on 0x580 + node. An answer no transfer waits for is counted and dropped.
  void OnAnswer(int node, const CanFrame& frame);

  // Ends every waiting transfer (kBadBoard) and refuses new ones.
  void Stop();

  std::uint64_t StrayAnswers() const { return stray_.load(std::memory_order_relaxed); }

 private:
  struct Channel {
    std::mutex transfer;  // one transfer at a time per node
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;   // guarded by mu
    bool answered = false;  // guarded by mu
    CanFrame answer;        // guarded by mu
  };

  std::int16_t Exchange(int node, const CanFrame& request, CanFrame& answer);
  // An answer's deadline on the platform clock (which tests move) and on the real one.
  struct Deadline {
    std::int64_t clock_ns;
    std::chrono::steady_clock::time_point real;
  };
  Deadline StartDeadline() const;
  bool WaitAnswer(Channel& ch, std::unique_lock<std::mutex>& lock, const Deadline& deadline);
  std::int16_t Fail(int node, std::uint16_t index, std::uint8_t sub, std::int16_t result,
                    std::uint32_t* abort_code, std::uint32_t code = 0);

  const Sender send_;
  std::unique_ptr<Channel[]> channels_;
  std::atomic<std::uint16_t> timeout_ms_{1000};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> stray_{0};
};

}  // namespace platform::canopen

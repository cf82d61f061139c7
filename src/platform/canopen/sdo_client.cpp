/*
 * Runs SDO uploads and downloads as a client, one request and one answer at a time. Read and Write
 * hold the node's transfer lock from start to end, so transfers to one node queue up while other
 * nodes proceed in parallel. Each step goes through Exchange, which sends a request and sleeps
 * until OnAnswer, called from another thread, stores the reply under the channel's second lock,
 * mu. Failures pass through Fail, which settles the abort code and tells the node, except when the
 * node itself aborted.
 */
#include "platform/canopen/sdo_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"

namespace platform::canopen {
namespace {

constexpr std::int64_t kClockCheckNs = 20'000'000;

CanFrame SdoFrame(int node, std::uint8_t command, std::uint16_t index, std::uint8_t sub) {
  CanFrame f;
  f.id = static_cast<std::uint16_t>(kCobSdoRequest + node);
  f.dlc = 8;
  f.data[0] = command;
  StoreLe16(&f.data[1], index);
  f.data[3] = sub;
  return f;
}

bool SameObject(const CanFrame& f, std::uint16_t index, std::uint8_t sub) {
  return LoadLe16(&f.data[1]) == index && f.data[3] == sub;
}

// The checks every initiate answer passes: eight bytes, our object, not an abort.
std::int16_t CheckInitiateAnswer(const CanFrame& answer, std::uint16_t index, std::uint8_t sub,
                                 std::uint32_t* abort_code) {
  // An abort carries the index and sub-index in the same bytes as a normal answer, so this test
  // comes first for both: an abort that names another object counts as a protocol error, not as
  // the node's refusal.
  if (answer.dlc != 8 || !SameObject(answer, index, sub)) {
    *abort_code = kAbortGeneral;
    return kSdoProtocol;
  }
  if ((answer.data[0] & kSdoCsMask) == kSdoCsAbort) {
    *abort_code = LoadLe32(&answer.data[4]);
    return kSdoAborted;
  }
  return kOk;
}

// The checks every segment answer passes: eight bytes, not an abort of our object, the
// expected command and toggle.
std::int16_t CheckSegmentAnswer(const CanFrame& answer, std::uint16_t index, std::uint8_t sub,
                                std::uint8_t command, std::uint8_t toggle,
                                std::uint32_t* abort_code) {
  if (answer.dlc != 8) {
    *abort_code = kAbortGeneral;
    return kSdoProtocol;
  }
  const std::uint8_t cs = answer.data[0] & kSdoCsMask;
  // Normal segment answers do not name the object; only an abort does. An abort for another object
  // falls through to the command check below and ends as kAbortCommand.
  if (cs == kSdoCsAbort && SameObject(answer, index, sub)) {
    *abort_code = LoadLe32(&answer.data[4]);
    return kSdoAborted;
  }
  if (cs != command) {
    *abort_code = kAbortCommand;
    return kSdoProtocol;
  }
  if ((answer.data[0] & kSdoToggle) != toggle) {
    *abort_code = kAbortToggle;
    return kSdoProtocol;
  }
  return kOk;
}

}  // namespace

SdoClient::SdoClient(Sender send) : send_(std::move(send)), channels_(new Channel[kMaxNode + 1]) {}

SdoClient::~SdoClient() = default;

void SdoClient::Stop() {
  stopped_.store(true, std::memory_order_release);
  // The flag is set before each mu is taken and released. A waiter that had just found it clear is
  // then already asleep when notify_all comes, so it cannot miss the wake-up.
  for (int n = 0; n <= kMaxNode; ++n) {
    { std::lock_guard lock(channels_[n].mu); }
    channels_[n].cv.notify_all();
  }
}

std::int16_t SdoClient::Read(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t* length,
                             void* buffer, std::uint32_t* abort_code) {
  Channel& ch = channels_[node];
  std::lock_guard transfer(ch.transfer);
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The buffer size is saved before *length is cleared, so a failed read reports zero bytes even
  // if some segments were already copied.
  const std::size_t capacity = *length;
  *length = 0;

  CanFrame answer;
  std::int16_t r = Exchange(node, SdoFrame(node, kSdoCcsInitiateUpload, index, sub), answer);
  if (r != kOk) return Fail(node, index, sub, r, abort_code);
  r = CheckInitiateAnswer(answer, index, sub, abort_code);
  // The node has already ended the transfer, so no abort is sent back; the other failures go
  // through Fail.
  if (r == kSdoAborted) return r;
  if (r != kOk) return Fail(node, index, sub, r, abort_code);
  if ((answer.data[0] & kSdoCsMask) != kSdoScsInitiateUpload)
    return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortCommand);

  const std::uint8_t command = answer.data[0];
  if (command & kSdoExpedited) {
    // Bits 2 and 3 count the unused bytes: command 0x4B has 2 there, which leaves 4 - 2 = 2 data
    // bytes. Without the size flag all four are taken.
    const std::size_t size =
        (command & kSdoSizeIndicated) ? 4 - ((command >> 2) & 3) : kSdoExpeditedBytes;
    if (size > capacity)
      return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortLengthTooHigh);
    std::memcpy(out, &answer.data[4], size);
    *length = static_cast<std::uint16_t>(size);
    return kOk;
  }

  const bool sized = (command & kSdoSizeIndicated) != 0;
  const std::uint32_t total = sized ? LoadLe32(&answer.data[4]) : 0;
  // An announced size that cannot fit is refused before any segment is requested.
  if (sized && total > capacity)
    return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortLengthTooHigh);
  std::size_t received = 0;
  std::uint8_t toggle = 0;
  while (true) {
    // A segment request names no object, hence index and sub-index 0: the node continues the
    // transfer that is open, and the toggle tells it which segment is meant.
    CanFrame request =
        SdoFrame(node, static_cast<std::uint8_t>(kSdoCcsUploadSegment | toggle), 0, 0);
    r = Exchange(node, request, answer);
    if (r != kOk) return Fail(node, index, sub, r, abort_code);
    r = CheckSegmentAnswer(answer, index, sub, kSdoScsUploadSegment, toggle, abort_code);
    if (r == kSdoAborted) return r;
    if (r != kOk) return Fail(node, index, sub, r, abort_code);
    const std::uint8_t seg = answer.data[0];
    // Bits 1 to 3 count the unused bytes of the seven. A 10-byte object comes as 7 and 3 bytes;
    // the second answer is 0x19, where the field is 4 and 7 - 4 = 3.
    const std::size_t bytes = kSdoSegmentBytes - ((seg >> 1) & 7);
    // Checked before the copy. When the node announced no size, the caller's capacity is the only
    // limit on how many segments are accepted.
    if (received + bytes > capacity || (sized && received + bytes > total))
      return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortLengthTooHigh);
    std::memcpy(out + received, &answer.data[1], bytes);
    received += bytes;
    if (seg & kSdoLastSegment) break;
    toggle ^= kSdoToggle;
  }
  // The node may set the last-segment flag too early; a short object must not pass as a complete
  // one.
  if (sized && received != total)
    return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortLengthMismatch);
  *length = static_cast<std::uint16_t>(received);
  return kOk;
}

std::int16_t SdoClient::Write(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t length,
                              const void* data, std::uint32_t* abort_code) {
  Channel& ch = channels_[node];
  std::lock_guard transfer(ch.transfer);
  const auto* in = static_cast<const std::uint8_t*>(data);

  CanFrame request;
  if (length <= kSdoExpeditedBytes) {
    // Up to four bytes travel in the initiate request itself. For 2 bytes the unused count is 2,
    // which gives the command 0x2B.
    request = SdoFrame(
        node,
        static_cast<std::uint8_t>(kSdoCcsInitiateDownload | (kSdoExpeditedBytes - length) << 2 |
                                  kSdoExpedited | kSdoSizeIndicated),
        index, sub);
    std::memcpy(&request.data[4], in, length);
  } else {
    request = SdoFrame(node, kSdoCcsInitiateDownload | kSdoSizeIndicated, index, sub);
    StoreLe32(&request.data[4], length);
  }
  CanFrame answer;
  std::int16_t r = Exchange(node, request, answer);
  if (r != kOk) return Fail(node, index, sub, r, abort_code);
  r = CheckInitiateAnswer(answer, index, sub, abort_code);
  if (r == kSdoAborted) return r;
  if (r != kOk) return Fail(node, index, sub, r, abort_code);
  if ((answer.data[0] & kSdoCsMask) != kSdoScsInitiateDownload)
    return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortCommand);
  if (length <= kSdoExpeditedBytes) return kOk;

  std::size_t sent = 0;
  std::uint8_t toggle = 0;
  while (sent < length) {
    // 20 bytes go out as 7, 7 and 6. The third segment has toggle 0, one unused byte and the last
    // flag, so its command is 0x03.
    const std::size_t bytes = std::min<std::size_t>(kSdoSegmentBytes, length - sent);
    const bool last = sent + bytes == length;
    CanFrame segment;
    segment.id = static_cast<std::uint16_t>(kCobSdoRequest + node);
    segment.dlc = 8;
    segment.data[0] =
        static_cast<std::uint8_t>(kSdoCcsDownloadSegment | toggle |
                                  (kSdoSegmentBytes - bytes) << 1 | (last ? kSdoLastSegment : 0));
    std::memcpy(&segment.data[1], in + sent, bytes);
    r = Exchange(node, segment, answer);
    if (r != kOk) return Fail(node, index, sub, r, abort_code);
    r = CheckSegmentAnswer(answer, index, sub, kSdoScsDownloadSegment, toggle, abort_code);
    if (r == kSdoAborted) return r;
    if (r != kOk) return Fail(node, index, sub, r, abort_code);
    sent += bytes;
    toggle ^= kSdoToggle;
  }
  return kOk;
}

// Expects the caller to hold the channel's transfer lock, because the channel has room for one
// outstanding request. answer is written only when kOk is returned.
std::int16_t SdoClient::Exchange(int node, const CanFrame& request, CanFrame& answer) {
  if (stopped_.load(std::memory_order_acquire)) return kBadBoard;
  Channel& ch = channels_[node];
  {
    // The channel is made ready before sending; an answer that arrives while waiting is still
    // false would be counted as stray and the transfer would time out.
    std::lock_guard lock(ch.mu);
    ch.waiting = true;
    ch.answered = false;
  }
  // The time-out runs from the request: an answer, or a clock moved on seeing the request,
  // may come before the sender returns.
  const Deadline deadline = StartDeadline();
  std::int16_t r = send_(request);
  // mu is taken only after send_ returns, since OnAnswer needs it and may run during the send. An
  // answer that came that early is found by WaitAnswer without sleeping.
  std::unique_lock lock(ch.mu);
  if (r == kOk) {
    if (WaitAnswer(ch, lock, deadline))
      answer = ch.answer;
    else
      r = stopped_.load(std::memory_order_acquire) ? kBadBoard : kSdoTimeout;
  }
  // From here on a late answer is counted as stray until the next request.
  ch.waiting = false;
  ch.answered = false;
  return r;
}

// Gives the same span on two clocks, the platform's and the real one. The 64-bit factor matters:
// 5000 ms is 5'000'000'000 ns, more than 32 bits hold.
SdoClient::Deadline SdoClient::StartDeadline() const {
  const std::int64_t span_ns =
      std::int64_t{timeout_ms_.load(std::memory_order_relaxed)} * 1'000'000;
  return {PerfCounter() + span_ns,
          std::chrono::steady_clock::now() + std::chrono::nanoseconds(span_ns)};
}

bool SdoClient::WaitAnswer(Channel& ch, std::unique_lock<std::mutex>& lock,
                           const Deadline& deadline) {
  using std::chrono::nanoseconds;
  using std::chrono::steady_clock;
  const std::int64_t deadline_ns = deadline.clock_ns;
  const auto real_deadline = deadline.real;
  while (!ch.answered && !stopped_.load(std::memory_order_acquire)) {
    const std::int64_t left_ns = deadline_ns - PerfCounter();
    if (left_ns <= 0) break;
    // The answer wakes the wait at once; without one the platform clock is looked at again
    // every kClockCheckNs, so a test that moves its clock past the deadline ends the wait.
    const auto until = std::min(
        real_deadline, steady_clock::now() + nanoseconds(std::min(left_ns, kClockCheckNs)));
    // A timed-out wait may only be the end of one 20 ms slice, so the loop ends here only when the
    // real deadline has passed as well.
    if (ch.cv.wait_until(lock, until) == std::cv_status::timeout &&
        steady_clock::now() >= real_deadline)
      break;
  }
  return ch.answered;
}

// Picks the abort code in a fixed order: the code argument, then a value already in *abort_code,
// then the time-out code, then the general one. A non-zero *abort_code left from earlier would
// therefore hide kAbortTimeout, so callers start with it at zero.
std::int16_t SdoClient::Fail(int node, std::uint16_t index, std::uint8_t sub, std::int16_t result,
                             std::uint32_t* abort_code, std::uint32_t code) {
  if (code == 0) code = *abort_code;
  if (code == 0 && result == kSdoTimeout) code = kAbortTimeout;
  if (code == 0) code = kAbortGeneral;
  *abort_code = code;
  // A transfer that failed on our side ends at the node too.
  if (result == kSdoTimeout || result == kSdoProtocol) {
    CanFrame abort = SdoFrame(node, kSdoCsAbort, index, sub);
    StoreLe32(&abort.data[4], code);
    // The outcome of this send is ignored, as the caller needs the original failure. The transfer
    // lock is still held, so the abort goes out before the next transfer to this node begins.
    send_(abort);
  }
  return result;
}

void SdoClient::OnAnswer(int node, const CanFrame& frame) {
  Channel& ch = channels_[node];
  {
    std::lock_guard lock(ch.mu);
    // Only the first answer to a request counts; a second one must not overwrite it before the
    // waiting thread has copied it.
    if (!ch.waiting || ch.answered) {
      stray_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ch.answer = frame;
    ch.answered = true;
  }
  ch.cv.notify_all();
}

}  // namespace platform::canopen

#pragma once
// Swathe transfer and acknowledgements: each swathe of one head is announced on the head's data
// connection (start position and direction) and sent as bytes or, with virtual controllers and
// the shared-memory transfer, referenced by its mapping's name; one thread per data channel
// turns the controller's one-byte acknowledgements into delivered and printed counts, from which
// the client starts and feeds the printer-control thread and releases the swathe-printed
// semaphore.
//
// Threads: ZavHC_SendSwathe on the sender thread of the head's bank and colour row (the only
// writer of that data socket; the rows of a bank are sent side by side); the acknowledgement
// thread is the only reader. The counters are guarded by the
// counter lock; what is decided under it (the printer-control start and command 14) is done
// after it is released.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/sync.h"
#include "print/head_host.h"

namespace print {

struct SwatheCounters {
  std::mutex lock;  // the counter lock
  std::int32_t delivered[kHeadControllers][kHeadChannels] = {};
  std::int32_t printed[kHeadControllers][kHeadChannels] = {};
  std::int32_t delivered_swathes = 0;
  std::int32_t printed_swathes = 0;
  // Read without the lock by the UI and the tests.
  std::atomic<std::int32_t> delivered_total{0};
  std::atomic<std::int32_t> printed_total{0};
  // The shared-memory acknowledgement wait: steps of step_ms, at most steps of them.
  std::atomic<int> ack_wait_steps{60};
  std::atomic<int> ack_step_ms{1000};
};
SwatheCounters& Counters();
// Clears every count (HEAD_StartJob).
void ClearSwatheCounters();

// The settings the job's transfer reads, taken by HEAD_StartJob (and by the first use).
std::shared_ptr<const HeadSettings> JobHeadSettings();
void SetJobHeadSettings(std::shared_ptr<const HeadSettings> settings);

// Initial count 0, largest 100: released once per swathe printed on every head.
platform::Semaphore& SwathePrintedSemaphore();

// The 4-byte announcement: 24-bit start position, bit 31 the reverse direction.
std::uint32_t SwatheAnnouncement(std::int32_t start_position, bool reverse);
// The start position of swathe s of colour row r on (k, c).
std::int32_t SwatheStartPosition(int row, int k, int c, int swathe, bool* reverse);

}  // namespace print

// Always true. name: the 32-byte mapping name of the swathe (shared-memory transfer).
bool ZavHC_SendSwathe(int row, int bank, int swathe, const std::uint8_t* data, const char* name);
bool ZavHC_SendData(int k, int channel, std::uint32_t announcement, const std::uint8_t* data,
                    const char* name);
int ZavHC_AcknowledgeThread(int k_and_channel);
void ZavHC_SwatheDelivered(int k, int channel);
void ZavHC_SwathePrinted(int k, int channel);

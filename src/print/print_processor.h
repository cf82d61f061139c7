#pragma once
// The print processor: while a job arrives and prints, DataProcess decides
// which swathe of which head controller can be computed next, the compute
// workers (one per processor, at most 16) compute each colour channel of it
// into a named mapping, and one sender per controller hands the swathes to the
// head-controller client in order. The threads exchange 64-byte work items
// through pipes; the ring lines go back to DataPort through the free-line
// semaphore.
//
// Threads: StartPrintProcessor and StopPrintProcessor on the job's receiving
// thread, after the job start made every table final, and from EndJob.

#include <cstdint>

namespace platform {
class NamedMapping;
}

namespace print {

struct WorkItem {
  std::uint8_t kind = 0;  // 0 compute or send, 1 wait for the controller, 2 release, 255 quit
  std::uint8_t channel = 0;
  std::uint8_t controller = 0;
  std::uint8_t zero = 0;
  std::int32_t swathe = 0;
  std::int32_t first_line = 0;
  std::int32_t zero2 = 0;
  std::uint8_t* view = nullptr;
  platform::NamedMapping* mapping = nullptr;
  char name[32] = {};
};
static_assert(sizeof(WorkItem) == 64);

// The mapping's name of a swathe: "PLXSW:%d-%d-%d".
void SwatheMappingName(int channel, int controller, int swathe, char (&name)[32]);

// Computes one channel of one swathe into a new mapping (set into the item);
// false when the mapping could not be made.
bool ComputeHeadData(WorkItem& item);

void StartPrintProcessor();
void StopPrintProcessor();

// ReleasePrintedSwathe's half: one count on every used controller's
// printed-swathe semaphore.
void ReleasePrintedSwatheSemaphores();

// Removes the swathe mappings a previous run of the program left behind.
int SweepStaleSwatheMappings();

}  // namespace print

/*
 * Builds the status line in two stages: the machine state decides first, and only state 3 lets the
 * job state speak. A job state with a fixed text ends the call there; the others go on to a
 * progress line made from the running job's counters. The values are loaded one by one, so a line
 * can combine figures from slightly different moments.
 */
#include "print/status_text.h"

#include <atomic>
#include <cstdio>

#include "print/job_record.h"
#include "print/network.h"
#include "print/print_path.h"

namespace print {

void PrinterStatusText(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  PrintMachine* machine = CurrentPrintMachine();
  // A missing machine counts as state 0 and so reads as booting.
  const int machine_state = machine ? machine->MachineState() : 0;
  const char* text = nullptr;
  switch (machine_state) {
    case 0:
      text = "Booting...";
      break;
    case 1:
      text = "Printer initialization required!";
      break;
    case 2:
      text = "Initializing...";
      break;
    case 4:
      text = "Emergency button engaged!";
      break;
    case 5:
      text = "Printer in maintenance mode!";
      break;
    case 6:
      text = "First setup in progress!";
      break;
    case 7:
      text = "Printer error condition!";
      break;
    // State 3 leaves text null, which sends the call on to the job state below.
    case 3:
      break;
    default:
      return;
  }
  if (text != nullptr) {
    std::snprintf(buffer, size, "%s", text);
    return;
  }
  // machine cannot be null here: a null one took state 0, whose text has already been written and
  // returned.
  const bool remote = machine->IsRemoteMode();
  switch (JobState.load()) {
    case kJobIdle:
      text = remote ? "Ready..." : "Printer in local mode...";
      break;
    case kJobStarting:
      text = "Starting job...";
      break;
    case kJobReceiving:
      text = "Receiving job...";
      break;
    case kJobHeatingHeads:
      text = "Heating heads...";
      break;
    case kJobAborting:
      text = "Aborting job...";
      break;
    default:
      break;
  }
  if (text != nullptr) {
    std::snprintf(buffer, size, "%s", text);
    return;
  }
  // Every other job state is printing.
  const JobRecord& job = Job();
  // "Y" may re-size the job while the status is read.
  const int total =
      std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(job.p.total_swathes)).load();
  // Integer division cuts the fraction: 2 of 3 swathes give 66. A total of zero gives 0 instead of
  // a division by zero.
  const int percent = total > 0 ? job.printed_swathes.load() * 100 / total : 0;
  const double metres = job.printed_length_m.load();
  if (remote)
    std::snprintf(buffer, size, "Printing... (%d %%, %.1f meters, %.1f ml/h)", percent, metres,
                  static_cast<double>(job.ink_rate_ml_h.load()));
  else
    std::snprintf(buffer, size, "Paused... (%d %%, %.1f meters)", percent, metres);
}

}  // namespace print

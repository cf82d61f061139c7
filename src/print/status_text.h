#pragma once
// The one-line status of the printer for the web resources, from the machine state, the job
// state and the running job's progress. Reads the shared state without a lock.

#include <cstddef>

namespace print {

// Writes the line into buffer (cut to size); a machine state without a text leaves it unchanged.
void PrinterStatusText(char* buffer, std::size_t size);

}  // namespace print

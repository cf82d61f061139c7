#pragma once
// The log category of the head-controller client ("HeadDriver") and its one log call.

#include <cstdarg>

#include "frameworklib/log.h"

namespace print {

// The index of "HeadDriver", registered on first use.
int HeadDriverCategory();

inline void HeadLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void HeadLog(const char* format, ...) {
  QELlog* log = GetLog();
  if (!log) return;
  va_list args;
  va_start(args, format);
  log->Print(HeadDriverCategory(), format, args);
  va_end(args);
}

}  // namespace print

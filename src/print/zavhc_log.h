#pragma once
// The log category of the head-controller client ("HeadDriver") and its one log call.

#include "frameworklib/log.h"

namespace print {

// The index of "HeadDriver", registered on first use.
int HeadDriverCategory();

template <typename... Args>
void HeadLog(const char* format, Args... args) {
  LogPrint(GetLog(), HeadDriverCategory(), format, args...);
}

}  // namespace print

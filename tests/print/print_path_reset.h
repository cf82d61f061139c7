#pragma once
// Puts the print path's process-wide hooks back as a fresh process has them, so a test that
// wired its own machine, heads and settings leaves none of them to the next test.

#include "print/job_engine.h"
#include "print/network.h"
#include "print/print_modes.h"
#include "print/print_path.h"

namespace print_test {

inline void ResetPrintPathHooks() {
  print::SetPrintControl(nullptr);
  print::SetHeadClient(nullptr);
  print::SetPrintMachine(nullptr);
  print::SetJobSettingsSource(nullptr);
  print::SetPrintModeSettingsSource(nullptr);
  print::SetJobHooks({});
  InitPrintModes();
}

}  // namespace print_test

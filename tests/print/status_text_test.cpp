/*
 * Checks the text that PrinterStatusText writes for pairs of machine and job state, with a fake
 * machine and figures put into the shared job record. The machine pointer, the record and JobState
 * are shared by the whole process, so a case clears the record before it sets the figures the text
 * is made of.
 */
#include "print/status_text.h"

#include <gtest/gtest.h>

#include <string>

#include "print/job_record.h"
#include "print/network.h"
#include "print/print_path.h"

namespace print {
namespace {

class StateMachine : public PrintMachine {
 public:
  bool IsRemoteMode() override { return remote; }
  void EnterLocalMode(bool) override {}
  int MachineState() override { return state; }
  bool remote = true;
  int state = 3;
};

TEST(PrinterStatusTextTest, ByMachineAndJobState) {
  const struct {
    int machine_state;
    std::int32_t job_state;
    bool remote;
    const char* want;
  } cases[] = {
      {0, kJobIdle, true, "Booting..."},
      {1, kJobIdle, true, "Printer initialization required!"},
      {2, kJobIdle, true, "Initializing..."},
      {4, kJobPrinting, true, "Emergency button engaged!"},
      {5, kJobIdle, true, "Printer in maintenance mode!"},
      {6, kJobIdle, true, "First setup in progress!"},
      {7, kJobIdle, true, "Printer error condition!"},
      {8, kJobIdle, true, "unchanged"},
      {3, kJobIdle, true, "Ready..."},
      {3, kJobIdle, false, "Printer in local mode..."},
      {3, kJobStarting, true, "Starting job..."},
      {3, kJobReceiving, true, "Receiving job..."},
      {3, kJobHeatingHeads, true, "Heating heads..."},
      {3, kJobAborting, true, "Aborting job..."},
      {3, kJobPrinting, true, "Printing... (25 %, 1.5 meters, 12.0 ml/h)"},
      {3, 3, true, "Printing... (25 %, 1.5 meters, 12.0 ml/h)"},
      {3, kJobPrinting, false, "Paused... (25 %, 1.5 meters)"},
  };
  StateMachine machine;
  SetPrintMachine(&machine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ClearJobRecord();
    // 3 of 12 swathes give the 25 % in the printing and paused texts.
    Job().p.total_swathes = 12;
    Job().printed_swathes.store(3);
    Job().printed_length_m.store(1.5f);
    Job().ink_rate_ml_h.store(12.0f);
    JobState.store(c.job_state);
    machine.state = c.machine_state;
    machine.remote = c.remote;
    // Prefilled, so that machine state 8 can show that the buffer keeps its content.
    char text[80] = "unchanged";
    PrinterStatusText(text, sizeof text);
    EXPECT_STREQ(text, c.want);
  }
  // A cleared record has no swathe total to divide by, and the text must still come out, with 0 %.
  ClearJobRecord();
  JobState.store(3);
  machine.remote = true;
  char text[80];
  PrinterStatusText(text, sizeof text);
  EXPECT_STREQ(text, "Printing... (0 %, 0.0 meters, 0.0 ml/h)") << "no swathes yet";
  ClearJobRecord();
  // The machine is a local of this test, so the pointer has to go before it does.
  SetPrintMachine(nullptr);
  PrinterStatusText(text, sizeof text);
  EXPECT_STREQ(text, "Booting...");
}

}  // namespace
}  // namespace print

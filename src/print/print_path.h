#pragma once
// What the application and the machine control use of the print path: the state of the job in
// progress, the head-controller link's values, the network services and the print modes.
//
// The calls of the print path's entry points are recorded (Calls(), for the tests and the log).
// The records are read and written by several threads without a lock, each field whole
// (atomics).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The head-controller link and the heads' lifecycle.
#include "print/head_control.h"
#include "print/zavhc_commands.h"

namespace platform {
class Semaphore;
}

// 0 idle, 1 starting, 2 receiving, 4 heating heads, 5 printing, 6 aborting; anything but 0
// means a job is in progress.
enum JobStates : std::int32_t {
  kJobIdle = 0,
  kJobStarting = 1,
  kJobReceiving = 2,
  kJobHeatingHeads = 4,
  kJobPrinting = 5,
  kJobAborting = 6,
};
extern std::atomic<std::int32_t> JobState;

// The print path's record of the job in progress: the fields the machine control and the units
// read or write.
struct PrintJob {
  static constexpr int kMaxPasses = 4096;
  std::atomic<std::uint32_t> flags{0};
  std::atomic<std::uint8_t> paused{0};
  std::atomic<std::uint8_t> media_end{0};
  std::atomic<std::uint8_t> pass_interrupted{0};
  std::atomic<std::int32_t> interrupted_x_return[2]{};
  std::atomic<std::uint8_t> fold_handled{0};
  std::atomic<std::uint8_t> media_present{0};
  std::atomic<std::uint8_t> internal_test_print{0};
  std::atomic<std::uint8_t> slow_feed{0};
  std::atomic<std::uint8_t> pressure_roll_down_request{0};
  std::atomic<std::uint8_t> return_to_start_request{0};
  std::atomic<std::int32_t> uv_window_start[2]{};
  std::atomic<std::uint8_t> uv_lamp_choice[2]{};
  std::atomic<std::int32_t> y_advance[kMaxPasses]{};
  // The reason the job was last asked to end.
  std::atomic<std::int32_t> abort_code{0};
  std::atomic<std::int32_t> abort_sub1{0};
  std::atomic<std::int32_t> abort_sub2{0};
};
PrintJob& CurrentJob();

// The values of the head-controller link.
struct HeadLink {
  static constexpr int kControllers = 16;
  static constexpr int kHeadsPerController = 8;
  static constexpr int kCarriageSpeedDivisor = 600;
  std::atomic<std::int32_t> state{-1};  // -1 no link, 3 heads ready
  std::atomic<std::int32_t> temperature[kControllers][kHeadsPerController]{};  // 1/100 degree
  std::atomic<std::int32_t> ink_rows{0};
  std::atomic<std::int32_t> bank_count{0};
  std::atomic<std::int32_t> first_bank{0};
  std::atomic<std::int32_t> wiping_group{1};
  std::atomic<std::int32_t> head_slots{0};
  std::atomic<std::int32_t> speed_divisor{kCarriageSpeedDivisor};
  std::atomic<std::int32_t> carriage_encoder[2]{};
};
HeadLink& Heads();

// The size of the wiping group of a model: 4 on model 8, 2 on models 4, 7, 10 and 14, else 1.
int WipingGroupSize(int model_id);

// Ends the job in progress (JobState 6) and keeps the reason in any case.
void AbortJob(int code, int sub1, int sub2);

// The network services. NetworkStart restarts them: ControlPort on TCP 9102, StatusPort on 9101
// and DataPort on 9100 through the address map (errors 245, 244 and 243 when one cannot be
// opened; the others still open), the discovery responder on UDP 9101 once per process, and,
// behind the Brontil link unit, the status semaphore (0, at most 100) that the machine state
// releases. NetworkStop closes them; an idle DataPort client is shut
// down. Start and stop are serialised. StatusSemaphore is null while the services are closed.
void NetworkStart();
void NetworkStop();
platform::Semaphore* StatusSemaphore();
// The DataPort port NetworkStart listens on: 9100 through the address map unless set (tests set
// 0 for a free port); the port bound, 0 while closed.
void SetDataPortListenPort(int port);
// The same for StatusPort, ControlPort and the discovery responder (-1: the standard port).
void SetServiceListenPorts(int status, int control, int discovery);
int DataPortListenPort();
std::uint16_t DataPortBoundPort();

// Adapts the print-mode table to the machine and rebuilds the option lists of the print
// parameters (print_modes.h); returns the result of HEAD_SelectBanks.
int InitPrintModes();
// Usable nozzles, bank count and bank offset from the settings.
int HEAD_SelectBanks();

// Records a call of a stand-in of the print path.
void RecordCall(std::string call);

// The calls made so far, one text each ("HEAD_Control(5)"), oldest first; ClearCalls empties it.
std::vector<std::string> Calls();
void ClearCalls();

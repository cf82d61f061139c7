#pragma once
// The heads' part of a print job: `HEAD_StartJob` powers the head drivers and heaters, derives
// the encoder ratio, builds the bank tables, enables the printing channels, computes the firing
// delays and print start positions and sends the per-controller job settings; `StartPrinting`
// waits for the head temperatures; `StopPrinting` ends the controllers' print activity and arms
// the heater and driver switch-off countdowns.
//
// Threads: HEAD_StartJob on the thread that starts a job, before the job's other threads exist;
// StartPrinting on the printer-control thread; StopPrinting on the data-processing thread. The
// tables below are written by HEAD_StartJob and read by the senders and acknowledgement threads.

#include <atomic>
#include <cstdint>

#include "print/head_host.h"

namespace print {

struct HeadJobSetup {
  std::atomic<std::int16_t> bank_controller[kHeadRows][kHeadPositions]{};
  std::atomic<std::int16_t> bank_channel[kHeadRows][kHeadPositions]{};
  std::atomic<std::int16_t> enable_mask[kHeadControllers]{};
  std::atomic<std::int32_t> delay_forward[kHeadControllers][kHeadChannels]{};
  std::atomic<std::int32_t> delay_reverse[kHeadControllers][kHeadChannels]{};
  std::atomic<std::int32_t> encoder_multiply{1};
  std::atomic<std::int32_t> encoder_divide{1};
  std::atomic<double> job_speed{0};
  std::atomic<std::int32_t> encoder_pass_offset{0};
  std::atomic<std::int32_t> pd_forward{0};
  std::atomic<std::int32_t> pd_reverse{0};
  // Tenths of a second until the machine control switches the heaters or the driver off.
  std::atomic<std::int32_t> heater_countdown{0};
  std::atomic<std::int32_t> driver_countdown{0};
};
HeadJobSetup& JobSetup();

// One XT row: its code and values.
struct XtRow {
  char code[5];
  int first;
  int second;
};
XtRow XtRowFor(int row, int speed_class);

// The encoder ratio for a resolution E and data x resolution; false when it cannot give a job
// speed (E or the multiply 0).
bool EncoderRatio(double e, int data_x_resolution, std::int32_t* multiply, std::int32_t* divide,
                  double* job_speed);

// The machine control's 100-ms tick of the two countdowns.
void HEAD_CountdownTick();

}  // namespace print

// False when the job cannot be set up (the job state is then 6, aborting).
bool HEAD_StartJob();
bool StartPrinting();
int StopPrinting();

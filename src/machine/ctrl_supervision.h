#pragma once
// The bodies of the machine control's two supervision threads: the pending-commands tick (every
// 250 ms: the capping watch of models 0 to 2) and the timed-events tick (every 100 ms: ink
// status, covers and stops on the models without a safety controller, fold, remote-mode
// time-out, start-up signal, head driver and heater time-outs, recirculation, idle cleaning and
// spitting, capping pumps, media meter).
//
// Threads: each tick runs on its own thread; what they share with the loop, the panel and the
// commands are single bytes and integers (relaxed atomics). The countdowns are set by heads
// cleaning and the head-controller link.

#include <atomic>
#include <cstdint>

#include "frameworklib/automation/relaxed.h"

struct SupervisionState {
  static constexpr int kInks = 8;
  Relaxed<std::uint8_t> StartupSignal;
  Relaxed<std::uint8_t> RecirculationActive;
  Relaxed<std::uint8_t> RecirculationPump;
  Relaxed<std::uint8_t> SpittingActive;
  // The covers-open flag and the rear-protection flag of the models without a safety controller
  // (their motion unit fills them).
  Relaxed<std::uint8_t> CoversOpen;
  Relaxed<std::uint8_t> RearProtection;
  // The panel's remote-mode idle time stamp (Unix seconds, 0: none).
  Relaxed<std::int64_t> RemoteIdleStamp;
  // In 100-ms ticks.
  Relaxed<std::int32_t> CappingPumpCountdown[kInks];
  Relaxed<std::int32_t> HeadDriverCountdown;
  Relaxed<std::int32_t> HeadHeaterCountdown;
  Relaxed<std::uint16_t> FoldCount;
  // The inks the idle cleaning selected (the cleaning page's selection).
  Relaxed<std::uint8_t> CleaningSelection[kInks];
};
SupervisionState& Supervision();

// The heads cleaning of the idle work (intensity 0: soft); null until heads cleaning is built,
// when the idle cleaning only logs.
extern int (*CTRL_HeadsCleaningEntry)(int intensity);

// Installs the two ticks in the machine control's supervision threads (every start).
void CTRL_InstallSupervision();
// The ticks themselves (tests step them).
void CTRL_CheckPendingCommandsTick();
void CTRL_CheckTimedEventsTick(int tick);
// Arms the start-up signal: 12 ticks (1.2 s).
void CTRL_StartStartupSignal();

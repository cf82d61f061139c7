#pragma once
// Heads cleaning: one cycle parks the carriage, purges the selected heads with a timed sequence of
// valve settings, lets the pressure-restore thread bring the tanks back (pressure_restore.h),
// opens the capping, wipes the heads, returns the carriage, counts the cleaning in the job's ink
// rows and the ink usage, and logs an operator event.
//
// Threads: CTRL_HeadsCleaning runs on its caller's thread (the timed-events supervision, the
// printer-control thread, the panel's asynchronous worker) and blocks for the whole cycle; one
// cycle runs at a time. The pressure-restore thread reads the cycle's ink-done flags and abort
// byte while the cycle writes them (atomics); the cycle always joins it before it returns.

#include <atomic>
#include <cstdint>
#include <thread>

#include "frameworklib/timing.h"
#include "platform/sync.h"

class HeadsCleaning {
 public:
  static constexpr int kInks = 8;
  enum RestoreState : int {
    kRestoreIdle = 0,
    kRestoreAtmospheric = 1,
    kRestoreNegative = 2,
    kRestoreOpenInlet = 3,
    kRestoreDone = 4,
    kRestoreError = 5,
  };

  // X position before the cycle (counts), to return to during a job.
  std::atomic<std::int32_t> saved_x{0};
  // Per ink: 1 when the ink was not selected or its heads have been wiped.
  std::atomic<std::uint8_t> ink_done[kInks] = {};
  // The inks of this cycle (copied from the cleaning selection; mirrored wiping changes them).
  std::atomic<std::uint8_t> selected[kInks] = {};
  std::atomic<std::uint8_t> abort_restore{0};
  // The cleaning-in-progress flag that the pages and the supervision read.
  std::atomic<std::uint8_t> active{0};
  QELphase restore_phase;
  std::thread restore_thread;
  // Woken whenever an ink is marked done or the abort is set, so that the restore thread does
  // not sleep through it.
  platform::Event restore_wake{false, false};

  void MarkDone(int ink);
  void SetAbort(bool abort);
};

// The one cleaning object of the machine control.
HeadsCleaning& CTRL_HeadsCleaningObject();

// One cycle of intensity 0 "Soft", 1 "Normal" or 2 "Strong" on the inks whose cleaning selection
// (parameters 131 to 138) is set. 1 when the cycle succeeded, 0 when it failed, was refused (an
// intensity outside 0..2, logged, nothing moves) or another cycle was running.
int CTRL_HeadsCleaning(int intensity);
// True while a cycle runs.
bool CTRL_HeadsCleaningActive();

// Sets the seven values (outputs 115+i, 99+i, 107+i, 123+i, 131+i, 139+i, 45+i) on every ink of
// `inks` below "HeadsLayout.NumberOfColors" in ascending order; with CommonInkSupply output 139+k
// is set instead, after them, for every installed ink k that is not switched off. A value of -1
// for 139+i stands for L: 0 with "InkSupply.Cleaning.Load2TankDuringPurge", else 1. `force_inlet`
// overrides output 115+i when it is 0 or 1.
void CTRL_SetCleaningValves(const std::int8_t values[7],
                            const std::uint8_t inks[HeadsCleaning::kInks], int force_inlet = -1);

// Every output the cycle and the restore thread set goes to CTRL_SetOutput and then to this
// observer, in order (tests record the traces); null: none.
void CTRL_SetCleaningOutputObserver(void (*observer)(int channel, int value));
// CTRL_SetOutput through the observer.
void CTRL_CleaningOutput(int channel, int value);

// The rank of a colour index in the purge order (1 first); an index beyond the rank table has
// no rank of its own and gets kUnrankedColour: such an ink is purged after every ranked colour.
constexpr int kUnrankedColour = 25;
int CTRL_ColourRank(int colour_index);

#pragma once
// The heads' lifecycle: the layout (which head sits on which controller and channel), the
// per-model head geometry, `HEAD_Control` (create the link's tables, start, restart and stop the
// heads), `HEAD_InitThread` (power, connect, boot check, wait for the carriage) and
// `ZavHC_BootCheck` (boards ready, head status and serials, voltages, waveforms, versions), and
// the status text shown to the operator.
//
// Threads: HEAD_Control from the boot thread, the heads pages, the machine control and the
// shut-down; HEAD_InitThread on its own thread (a second start while one runs ends at once).
// The head state, the status text and the channel states are read by any thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "print/head_host.h"

namespace print {

enum HeadStates : std::int32_t {
  kHeadSwitchedOff = -1,
  kHeadNotInitialised = 0,
  kHeadInitialising = 2,
  kHeadReady = 3,
  kHeadFailed = 7,
  kHeadSimulated = 9,
};

struct HeadGeometry {
  int rows_per_head = 1;
  int native_x = 600;
  int native_y = 600;
  int nozzles = 2558;
  int nozzle_block = 2558;
  int margin = 432;
};
HeadGeometry GeometryOfModel(int model_id);
// The geometry HEAD_Control(6) set (model 0's until then).
HeadGeometry CurrentHeadGeometry();

// The bank count and offset of option index of "Settings.ActiveHeadsRows" with that many
// positions per colour row: pairs (count from positions down to 1, offset 0 to positions -
// count); false (1 bank at 0) for an index past the list.
bool BankSelection(int positions, int index, int* count, int* offset);
// Usable nozzles from the last HEAD_SelectBanks.
int UsableNozzles();

// The heads history record at a layout position (-1: the empty record).
int HeadRecordAt(int row, int position);

// The head the boot check found at a layout position: its identification text and its
// compatibility code (0 to 3; 0 while no controller reports one). False when none was found.
struct HeadIdentity {
  std::string text;
  int compatibility = 0;
};
bool HeadIdentityAt(int row, int position, HeadIdentity* out);

// The heads' layout or counts changed since the heads were last initialised: the heads layout
// page sets it, the host clears it when the initialisation starts.
std::atomic<bool>& HeadsSettingsChanged();

std::string HeadStatusText();
bool BoardsUpdating();
bool InitInProgress();


}  // namespace print

// Kinds: 6 create the tables, 1 start, 2 restart, 0 switch off, 5 and 3, 4, 7 stop.
void HEAD_Control(int kind);
void HEAD_InitThread();
void ZavHC_BootCheck();
// The heads history index of the head on (k, c) (-1: the empty record).
int ZavHC_GetHeadSerial(int k, int channel);
// Usable nozzles, bank count and bank offset from the settings; returns the usable nozzles.
int HEAD_SelectBanks();
void HEAD_SetStatusText(const char* text, bool dots, int percent);
void HEAD_MarkFailed();

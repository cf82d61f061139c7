#pragma once
// The service page for manual motion and I/O ("Diagnostics"): one row per axis or unit of the
// selected model with its status, position readout and buttons; capping, washer and signal
// controls; the column of input lamps; the heads buttons and keypad; the way out to the shell.
// The layout is one table over model, options, access level and each row's status.
//
// Threads: Build, Update and the immediate commands on the user-interface thread; the moves run
// on the panel's asynchronous worker (OnCommand with async). The indicator table and readiness
// snapshot belong to the user-interface thread. Jog requests and outputs are single relaxed
// stores read by the automation loop.

#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/page.h"
#include "ui/bit_watch.h"
#include "ui/status_controls_page.h"

// The rows with a status of their own.
enum DiagnosticsRow : int {
  kDiagY = 0,
  kDiagX,
  kDiagZ,
  kDiagWiper,
  kDiagWasher,
  kDiagPressureRoll,  // models 12 and 13
  kDiagMovingRoll,    // the older motion unit's pressure roll
  kDiagUnwinder,
  kDiagWinder,
  kDiagFeeder,
  kDiagFrontWinder,
  kDiagRows,
};

// The lamps whose captions Update rewrites.
enum DiagnosticsCaption : int {
  kCapPauseFold = 0,
  kCapAbortFold,
  kCapUnwinderSensor,
  kCapUnwinderDiameter,
  kCapWinderSensor,
  kCapWinderDiameter,
  kCapFeederSensor,
  kCapUnwinder500,
  kCapUnwinder1000,
  kCapExtUnwinderSensor,
  kCapExtUnwinderDiameter,
  kCapExtWinderSensor,
  kCapExtWinderDiameter,
  kDiagCaptions,
};

struct DiagnosticsRowState {
  int code = -1;  // -3 error, -2 warning, -1 offline, 0 not ready, 1 ready
  bool ready = false;
  std::string text = "Offline";
};

// A status row's frame colour for its code (also the dual Z axis page's): 2 red for an error, 3
// yellow for a warning, 1 green when ready, else 0.
int StatusFrameColour(int code);

// What decides the layout, read when the page is built.
struct DiagnosticsInput {
  int model = 0;
  int builtin_winder = 0;   // "Options.BuiltinWinderUnwinder"
  int ext_unwinder = 0;     // "Options.ExternalUnwinderType"
  int ext_winder = 0;       // "Options.ExternalWinderType"
  bool front_winder = false;  // "Devices.Enable.FrontWinder"
  bool moving_roll = false;   // "Options.EnableMovingRoll"
  int level = 0;
  bool show_all = false;
  int screen_width = 800;
  DiagnosticsRowState rows[kDiagRows];
};

struct DiagnosticsControl : StatusControl {
  int channel = -1;  // the status channel its lamp shows, -1 none
};

struct DiagnosticsLayoutResult {
  std::vector<DiagnosticsControl> controls;
  int captions[kDiagCaptions] = {};  // the lamp ids Update rewrites, 0 when not shown
};
DiagnosticsLayoutResult DiagnosticsLayout(const DiagnosticsInput& in);

// The indicator table: up to 64 {control id, status channel} entries.
class DiagnosticsIndicators {
 public:
  static constexpr int kMax = 64;
  struct Entry {
    std::int16_t id = 0;
    std::int16_t channel = 0;
  };
  void Clear() { count_ = 0; }
  // False, and nothing added (logged), when the table is full or the entry is not a control id
  // and channel.
  bool Add(int id, int channel);
  int count() const { return count_; }
  const Entry& operator[](int i) const { return entries_[i]; }

 private:
  Entry entries_[kMax + 1] = {};
  int count_ = 0;
};

// The check-speed result: the ratio of the measured time to 1750 ms, and the lamp colour (2 red
// below 0.9, 4 blue above 1.1, else 1 green).
struct WiperSpeedCheck {
  double ratio = 0;
  int colour = 0;
};
WiperSpeedCheck WiperSpeedResult(std::int64_t elapsed_ms);

// The X target of the move-to list's entry (1348).
int DiagnosticsXMoveTarget(int entry);

class UI_PAGE_Diagnostics final : public QELpage {
 public:
  // A wait on the pressure-roll axis gives up after this long (the machine commands' limit).
  static constexpr int kPressureRollWaitMs = 30000;

  UI_PAGE_Diagnostics();
  void Build(QELpage* target) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  const DiagnosticsIndicators& indicators() const { return indicators_; }
  static DiagnosticsInput ReadInput();

 private:
  void Refresh();
  void RunAsync(int id);
  static std::uint32_t ReadinessBits();

  BitWatch watch_;
  DiagnosticsIndicators indicators_;
  int captions_[kDiagCaptions] = {};
  std::uint32_t readiness_ = 0;
};

#pragma once
// The printer program's application object: the one QELapp of the program. Its Run hook selects
// the printer model from the command line (or, in the simulator, from "Settings.Simulator.Model"),
// creates and runs the main panel for the life of the program and shuts the program down in a
// fixed order when the panel's loop ends. It owns the application's state that the other parts
// of the program read and write.
//
// Threads: Run on the main thread (the user-interface thread for the whole panel loop);
// BootThread on the boot thread; the crash callback on whichever thread faulted.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/plx_config.h"
#include "app/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/qelvar.h"
#include "frameworklib/share.h"
#include "frameworklib/ui/qelgraph.h"
#include "machine/meter_counter.h"

class PlxPanel;

class PlxApp : public QELapp {
 public:
  static constexpr const char* kEngineName = "Print engine";
  static constexpr const char* kEngineVersion = "7.68.3";
  // The dryer program is given this long to drop its link when the program ends for an update.
  static constexpr int kDryerExitWaitMs = 5000;
  static constexpr int kDryerExitStepMs = 100;

  PlxApp();
  ~PlxApp() override;

  int Run() override;
  // The boot work: for now loads the parameters.
  void BootThread() override;
  // Defines every parameter of the printer with its default, then applies the model's defaults.
  void CreateParameters() override;

  // The exit code for the main panel's loop code: 0 -> 2 (power off), 2 -> -1 in the simulator
  // (start again) and 0 otherwise, 3 and 7 -> 3 (start again), 5 -> 1 (install the update),
  // anything else -> 0.
  static int ExitCodeForLoopCode(int loop_code, bool simulator);
  // The same for this program; for 5 the dryer program is first asked to exit, and the program
  // waits (100 ms steps, at most 5 s) while the dryer link stays connected.
  int ExitCode(int loop_code);
  // The shut-down after the panel's loop, in its fixed order.
  void ShutDown(int loop_code);

  // The crash callback: local mode, and the job in progress aborting.
  static void OnCrash();

  // The application's error filter: pressure-roll release time-outs muted by switch 215, the
  // dryer link's loss hides its panel, filtered errors (flag 0x40) enter local mode; every other
  // error is logged, handed to the machine control and the job, and recorded as event 200.
  bool FilterError(ErrorRecord* record) override;
  // Appends one 128-byte operator event to "events.log" (time 0: now); its index, -1 on failure.
  static int AppendEventLog(std::uint8_t* record, std::int64_t time);
  // An event record with the code, the description (37 characters) and the notes (76).
  static int LogEvent(int code, const char* description, const char* notes);
  static constexpr std::size_t kEventRecordSize = 128;

  // The machine state (0 booting ... 7 error); setting it wakes the control port's status.
  void SetMachineState(int state);
  int MachineState() const { return machine_state_.load(std::memory_order_acquire); }
  // Keeping the counters and the ink set; filled by the data-file parts.
  void SaveCounters() {}
  void RefreshInkSet(bool) {}

  PlxPanel* Panel() const { return panel_.get(); }

 protected:
  // Builds the main panel (tests give their own).
  virtual std::unique_ptr<PlxPanel> CreatePanel();
  // The program's own file path.
  virtual std::string ProgramFilePath() const;

 public:
  // The trace graph window.
  QELgraph graph;
  // The media meter counter.
  MeterCounter meterCounter;
  std::mutex lock;
  // The sharing group: the server that the boot publishes on, the three unnamed shared
  // variables and the client link to the dryer unit's program.
  QELshare shareServer;
  QELvar<float> mediaFeedingSpeed;
  QELvar<double> mediaFeedForward;
  QELvar<float> averageProductionSpeed;
  QELshare dryerLink;
  // The variables bound to the printer's parameters.
  PlxMachineConfig config;
  // The selected model's display name.
  char ModelName[32] = {};

 private:
  std::unique_ptr<PlxPanel> panel_;
  std::atomic<int> machine_state_{0};
};

// The application object of the printer program; null before it exists.
PlxApp* GetPlxApp();

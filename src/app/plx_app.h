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
#include <vector>

#include "app/core/plx_config.h"
#include "app/core/plx_counters.h"
#include "app/core/plx_environment_log.h"
#include "app/core/plx_events.h"
#include "app/core/plx_heads_history.h"
#include "app/core/plx_ink_usage.h"
#include "app/core/plx_job_records.h"
#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/qelvar.h"
#include "frameworklib/share.h"
#include "frameworklib/ui/qelgraph.h"
#include "machine/meter_counter.h"

class PlxPanel;
class PlxBootSystem;
class PlxBootCalls;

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
  // The boot: switches, shell update, parameters and their corrections, the dryer's package, the
  // data files, the network services, the head-controller link and the machine control, the
  // shared variables; then the housekeeping loop for the life of the program.
  void BootThread() override;
  // Everything before the housekeeping loop; false when the boot ended early (the shell update
  // ended the process, or the dryer's package was handed to the shell).
  bool BootSequence();
  // One pass of the housekeeping loop: sleeps 10 s, then saves the heads and the counters when
  // more than 300 s have passed since *last_save_s (wall-clock seconds), which it then updates.
  void HousekeepingPass(std::int64_t* last_save_s);
  // Ends the housekeeping loop after its current pass.
  void StopHousekeeping() { housekeeping_stop_.store(true); }
  // The boot's outside world; tests install fakes before the boot runs (null: the real one).
  void SetBootSystem(PlxBootSystem* system) { boot_system_ = system; }
  void SetBootCalls(PlxBootCalls* calls) { boot_calls_ = calls; }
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
  // Appends one 128-byte operator event to "events.log" (time 0: now) through the event list, so
  // that appends from every thread get consecutive indices; its index, -1 on failure.
  static int AppendEventLog(std::uint8_t* record, std::int64_t time);
  static int AppendEventLog(OperatorEventRecord& record, std::int64_t time);
  // An event record with the code, the description (37 characters) and the notes (76).
  static int LogEvent(int code, const char* description, const char* notes);
  static constexpr std::size_t kEventRecordSize = 128;
  std::vector<OperatorEventRecord> ReadEventLog();

  // The machine state (0 booting ... 7 error); setting it wakes the control port's status.
  void SetMachineState(int state);
  int MachineState() const { return machine_state_.load(std::memory_order_acquire); }
  // The data files of the working directory.
  void LoadPrintedJobs();
  // Appends the job's record, or replaces the last one (job end, cleaning).
  bool AddPrintedJob(const PrintedJobRecord& record, bool append);
  void LoadInkUsage();
  bool SaveInkUsage();
  // Renames, available inks, installed flags, dual-CMYK mode and usage records of the ink set.
  void RefreshInkSet(bool follow_detection);
  void LoadInfoAndCounters();
  // Saves and commits the counters, and with them the ink usage (which has no other save);
  // nothing before LoadInfoAndCounters has run.
  void SaveCounters();
  void SaveInfo();
  void LoadHeadsHistory();
  // Nothing before LoadHeadsHistory has run.
  void SaveHeadsHistory();
  void LoadEventList();
  bool SaveEventList();
  // One environment sample of the time given (nothing under CtrlSimulation).
  void AppendEnvironmentSample(std::int64_t time, int temperature, int humidity);

  PlxMachineData& MachineData() { return machine_data_; }
  PlxHeadsHistory& HeadsHistory() { return heads_history_; }
  PlxPrintedJobs& PrintedJobs() { return printed_jobs_; }
  PlxInkUsage& InkUsage() { return ink_usage_; }
  PlxEnvironmentLog& EnvironmentLog() { return environment_log_; }
  // Null when it could not be created.
  PlxEventList* EventList() { return event_list_.get(); }
  // A copy of the ink set's computed state (installed flags, dual-CMYK detection).
  InkSetState InkSet() const;

  // Printer backups: the table of files (parameters, accounts, data files, media presets), its
  // name and extensions, and the restore refused while a job runs (Part of the backup hooks).
  std::vector<std::uint8_t> MakeBackup() override;
  // The same without the user accounts and passwords ("users.dat", "Passwords.par"), for callers
  // without an administrator login.
  std::vector<std::uint8_t> MakeBackupWithoutAccounts();
  int GetBackupName(std::string& name, std::string& extensions) override;
  bool RestoreBackup(const char* path, const std::uint8_t* selection,
                     std::string& error_text) override;
  // The rows of a backup: the fixed rows, one per media preset file, then an empty row.
  static std::vector<BackupEntry> BackupTable(bool with_accounts);

  // Command-line switches of the boot.
  std::atomic<std::uint8_t> DumpSourceLevel{0};
  std::atomic<std::uint8_t> DumpSwatheLevel{0};
  std::atomic<bool> DumpRawRipData{false};
  std::atomic<std::uint32_t> SystemId{0};
  std::atomic<bool> HeadSwitchMode{false};
  std::atomic<bool> PressureRollStartFlag{false};
  std::atomic<std::int32_t> PrintEndPosition{0};
  // 1 when "Motion.Carriage.PrintingWidth" is above 2300.
  QELvar<int> machineIsWide;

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

  // Boot steps (plx_boot.cpp).
  void ApplyBootSwitches();
  void LoadParametersForBoot();
  void ApplyModelCorrections();
  // false when the package was handed to the shell and the boot must end.
  bool CheckDryerPackage();
  void ApplyParameterRanges();
  void LoadDataFiles();
  PlxBootSystem& BootSystem();
  PlxBootCalls& BootCalls();

  std::unique_ptr<PlxEventList> event_list_;
  PlxMachineData machine_data_;
  PlxHeadsHistory heads_history_;
  PlxPrintedJobs printed_jobs_;
  PlxInkUsage ink_usage_;
  PlxEnvironmentLog environment_log_;
  mutable std::mutex ink_set_lock_;
  InkSetState ink_set_;  // guarded by ink_set_lock_
  std::atomic<bool> housekeeping_stop_{false};
  std::atomic<bool> counters_loaded_{false};
  std::atomic<bool> heads_loaded_{false};
  PlxBootSystem* boot_system_ = nullptr;
  PlxBootCalls* boot_calls_ = nullptr;
};

// The paths a restore of a printer backup may write: the backup table's files and the media
// presets directly inside "Media".
std::vector<std::string> BackupAllowPatterns();

// The application object of the printer program; null before it exists.
PlxApp* GetPlxApp();

#pragma once
// The printer program's application object: the one QELapp of the program. Its Run hook selects
// the printer model from the command line (or, in the simulator, from "Settings.Simulator.Model"),
// creates and runs the main panel for the life of the program and shuts the program down in a
// fixed order when the panel's loop ends. What the printer's layers share of it (the data files,
// the ink set, the machine state, the shared variables) is its base PlxAppCore; machine control
// reaches the panel through the host this object installs.
//
// Threads: Run on the main thread (the user-interface thread for the whole panel loop);
// BootThread on the boot thread; the crash callback on whichever thread faulted.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "frameworklib/errors.h"
#include "machine/machine_host.h"

class PlxPanel;
class PlxBootSystem;
class PlxBootCalls;

class PlxApp : public PlxAppCore {
 public:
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

  // Setting the machine state also wakes the control port's status.
  void SetMachineState(int state) override;

  // Printer backups: the table of files (parameters, accounts, data files, media presets), its
  // name and extensions, and the restore refused while a job runs (Part of the backup hooks).
  std::vector<std::uint8_t> MakeBackup() override;
  // The same without the user accounts and passwords ("users.dat", "Passwords.par"), for callers
  // without an administrator login.
  std::vector<std::uint8_t> MakeBackupWithoutAccounts() override;
  int GetBackupName(std::string& name, std::string& extensions) override;
  bool RestoreBackup(const char* path, const std::uint8_t* selection,
                     std::string& error_text) override;
  // The rows of a backup: the fixed rows, one per media preset file, then an empty row.
  static std::vector<BackupEntry> BackupTable(bool with_accounts);

  PlxPanel* Panel() const { return panel_.get(); }

 protected:
  // Builds the main panel (tests give their own).
  virtual std::unique_ptr<PlxPanel> CreatePanel();
  // The program's own file path.
  virtual std::string ProgramFilePath() const;

 private:
  // Machine control's way to the main panel.
  class PanelHost final : public MachineHost {
   public:
    explicit PanelHost(PlxApp& app) : app_(app) {}
    void ShowPage(const char* page) override;
    void UpdatePages(bool tick) override;
    void SetBusy(bool on) override;
    bool Busy() override;
    bool RecordOperatorEvent(int kind, int row) override;
    bool PanelMessageWaiting() override;

   private:
    PlxApp& app_;
  };

  std::unique_ptr<PlxPanel> panel_;
  PanelHost panel_host_{*this};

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

  std::atomic<bool> housekeeping_stop_{false};
  PlxBootSystem* boot_system_ = nullptr;
  PlxBootCalls* boot_calls_ = nullptr;
};

// The paths a restore of a printer backup may write: the backup table's files and the media
// presets directly inside "Media".
std::vector<std::string> BackupAllowPatterns();

// The application object of the printer program; null before it exists.
PlxApp* GetPlxApp();

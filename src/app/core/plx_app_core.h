#pragma once
// What every printer layer reads of the application object: the data files of the working
// directory (counters, events, ink usage, heads history, printed jobs, environment log), the
// ink set, the machine state, the shared variables, the parameters' bound variables and the
// boot's switches. The program's application object (PlxApp) derives from it and adds the run,
// the boot, the panel and the shut-down; machine control and the panel reach only this part.
//
// Threads: the data files and the ink set from any thread (each guards itself); the switches
// and the shared variables are atomics.

#include <atomic>
#include <cstdint>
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
#include "frameworklib/qelapp.h"
#include "frameworklib/qelvar.h"
#include "frameworklib/share.h"
#include "frameworklib/ui/qelgraph.h"

class PlxAppCore : public QELapp {
 public:
  static constexpr const char* kEngineName = "Print engine";
  static constexpr const char* kEngineVersion = "7.68.3";

  PlxAppCore();
  ~PlxAppCore() override;

  // Defines every parameter of the printer with its default, then applies the model's defaults;
  // the languages read at start-up become the options of "Settings.LanguageString".
  void CreateParameters() override;
  // The options of "Settings.LanguageString": the language codes of "Languages.csv" in "<" and
  // ">", which translate to the languages' names.
  std::vector<std::string> LanguageOptions();

  // Appends one 128-byte operator event to "events.log" (time 0: now) through the event list, so
  // that appends from every thread get consecutive indices; its index, -1 on failure.
  static int AppendEventLog(std::uint8_t* record, std::int64_t time);
  static int AppendEventLog(OperatorEventRecord& record, std::int64_t time);
  // Hands the record to the event log's writer thread, stamped now: for a thread that must not
  // wait for the disk or for a reader of the log (the automation loop). False when refused.
  static bool AppendEventLogLater(OperatorEventRecord record);
  // An event record with the code, the description (37 characters) and the notes (76).
  static int LogEvent(int code, const char* description, const char* notes);
  static constexpr std::size_t kEventRecordSize = 128;
  std::vector<OperatorEventRecord> ReadEventLog();

  // The machine state (0 booting ... 7 error); the program's override also wakes the control
  // port's status.
  virtual void SetMachineState(int state);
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
  // One environment sample of the time given (nothing when the machine control is simulated).
  void AppendEnvironmentSample(std::int64_t time, int temperature, int humidity, bool simulation);

  PlxMachineData& MachineData() { return machine_data_; }
  PlxHeadsHistory& HeadsHistory() { return heads_history_; }
  PlxPrintedJobs& PrintedJobs() { return printed_jobs_; }
  PlxInkUsage& InkUsage() { return ink_usage_; }
  PlxEnvironmentLog& EnvironmentLog() { return environment_log_; }
  // Null when it could not be created.
  PlxEventList* EventList() { return event_list_.get(); }
  // A copy of the ink set's computed state (installed flags, dual-CMYK detection).
  InkSetState InkSet() const;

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

  // The trace graph window.
  QELgraph graph;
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
  std::atomic<int> machine_state_{0};
  std::unique_ptr<PlxEventList> event_list_;
  PlxMachineData machine_data_;
  PlxHeadsHistory heads_history_;
  PlxPrintedJobs printed_jobs_;
  PlxInkUsage ink_usage_;
  PlxEnvironmentLog environment_log_;
  mutable std::mutex ink_set_lock_;
  InkSetState ink_set_;  // guarded by ink_set_lock_
  std::atomic<bool> counters_loaded_{false};
  std::atomic<bool> heads_loaded_{false};
};

// The application object's shared part; null before the application object exists.
PlxAppCore* GetAppCore();

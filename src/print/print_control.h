#pragma once
// The print-job motion control: the printer-control thread that runs the job start sequence,
// the pass loop (carriage and media, pass by pass, while the head controllers print) and the job
// end sequence. It reaches the machine only through PrintControlMachine, so that the same loop
// runs on the printer, on a test bench and against a scripted machine in the tests.
//
// Threads: SwatheReady from the head-controller client, StartThread once per job from the
// swathe count, WaitPrintingComplete from the data-processing thread; everything else on the
// printer-control thread. The job record and the job state are shared without a lock (atomics);
// the job state 6 is the abort signal of every wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sync.h"
#include "print/job_engine.h"
#include "print/job_plan.h"
#include "print/zavhc_swathe.h"

namespace print {

// The machine command codes the sequences use (as the machine control numbers them).
enum ControlCommand : int {
  kCmdMediaFeed = 1,
  kCmdXPosition = 4,
  kCmdYPosition = 6,
  kCmdZPosition = 9,
  kCmdSetCapping = 10,
  kCmdWasher = 11,
  kCmdUwSetOpMode = 20,
  kCmdUwFindDiameters = 21,
};
inline constexpr int kCmdWait = 0x4000;

// Logical status channels read here.
enum ControlStatus : int {
  kStatusCarriageEncoder = 19,
  kStatusCappingClosed = 33,
  kStatusFoldDetected = 83,
};

// Inputs of the machine object read here.
enum class ControlInput { MediaPresent, Button41, Button42, Button121, WasherUp };

// The machine's figures that the sequences read once per use: named parameters go through
// Parm; the unnamed ones are here.
struct ControlSettings {
  double feed_correction = 0;  // -5.00 .. 5.00
  double media_head_height_mm = 0;
  int uv_lamp_mode = 0;  // 0 single, 1 double
  int auto_clean = 0;    // 0 disabled, 1 soft, 2 normal, 3 ink recirculation
  int washer_run_seconds = 0;
  int washer_run_interval_m = 0;
  int belt_back_move = 0;  // non-zero: enabled
  double belt_back_move_mm = 0;
  std::int32_t belt_back_move_extra = 0;  // counts, from the job
  bool no_pressure_roll = false;          // set by some internal test prints
};

enum class ExternalRoll { Unwinder, Winder };

class PrintControlMachine {
 public:
  virtual ~PrintControlMachine() = default;

  // CTRL_ExecuteCommand: code | kCmdWait waits (30 s) and returns 1 on success; without it the
  // command is started and 0 returned. Arguments as the command takes them.
  virtual int ExecuteCommand(int code, std::initializer_list<std::int32_t> args) = 0;
  // CTRL_WaitPending: 1 done, 0 error or time-out.
  virtual int WaitPending(int code, int seconds) = 0;
  virtual std::int32_t GetStatus(int channel) = 0;
  virtual void SetOutput(int channel, int value) = 0;
  virtual void ClearCommandError() = 0;
  virtual void UpdateEncoders() = 0;
  virtual void Sleep(int milliseconds) = 0;  // CTRL_Sleep
  virtual bool NoControl() = 0;              // "-no_ctrl"
  virtual int ModelId() = 0;
  virtual double Parm(const char* name) = 0;  // 0 when unknown
  virtual void SetParm(const char* name, double value) = 0;
  virtual ControlSettings Settings() = 0;
  virtual void Log(const std::string& line) = 0;  // category "Control"

  // The swathe-ready semaphore and the remote-mode event. WaitReadyAndRemote takes one ready
  // swathe when both are signalled within the time-out.
  virtual bool ReleaseSwatheReady() = 0;
  virtual bool WaitReadyAndRemote(int milliseconds) = 0;
  virtual bool WaitRemote(int milliseconds) = 0;
  virtual void SetRemoteEvent(bool set) = 0;

  // The head-controller side.
  virtual int HeadState() = 0;  // -1 boards off, 9 simulation
  virtual bool HeadsDisabled() = 0;
  virtual void ReleaseSwathePrinted() = 0;
  virtual bool WaitSwathePrinted(int milliseconds) = 0;
  virtual void Command32() = 0;
  virtual void ReadInkUsage() = 0;
  virtual int PollStatus() = 0;
  virtual bool Spit(int kind, int parameter) = 0;
  virtual bool HeadSpitReady() = 0;
  virtual void SetSpittingInProgress(bool on) = 0;
  virtual bool StartPrinting() = 0;  // heads heated, job state 5; false when aborted meanwhile
  virtual void SuspendHeadPrinting() = 0;
  virtual void ReleasePrintedSwathe() = 0;
  virtual void RaiseError(int code, int sub_code) = 0;

  // The machine object's fields.
  virtual std::int32_t Position(char axis) = 0;  // 'X', 'Y', 'Z' encoder counts
  virtual bool Input(ControlInput input) = 0;
  virtual bool MediaRestart() = 0;
  virtual void SetMediaRestart(bool on) = 0;
  virtual bool RaisedZ() = 0;
  virtual void SetRaisedZ(bool on) = 0;
  virtual bool BeltBackMoveSkip() = 0;
  virtual void ClearBeltBackMove() = 0;
  virtual void SetLamps(int enabled, int lamp1, int lamp2) = 0;  // -1 keeps a value
  virtual void SetAverageSpeed(float speed) = 0;                 // "AverageProductionSpeed"
  virtual void SetInkDustExhauster(bool on) = 0;
  virtual void SetAsyncBusy(bool on) = 0;
  virtual bool HasZDrive() = 0;
  virtual bool HasMediaDrive() = 0;
  virtual bool MediaJogging() = 0;
  virtual void InvalidateMediaPosition() = 0;
  virtual int MediaAcceleration() = 0;
  virtual int MediaDeceleration() = 0;
  virtual void SetMediaRamps(int acceleration, int deceleration) = 0;
  virtual bool MediaMoving() = 0;

  // The machine units.
  virtual void ExternalSpeedControl(ExternalRoll roll, int action) = 0;
  virtual double ExternalSpeedFigure(ExternalRoll roll) = 0;
  virtual double RollDiameter(ExternalRoll roll) = 0;
  virtual void RequestMovingRoll() = 0;
  virtual bool PressureRollEnabled() = 0;
  virtual bool PressureRollDown() = 0;
  virtual bool PressureRollLowerPending() = 0;
  virtual void RequestPressureRollLower() = 0;
  virtual int PressureRollMode() = 0;
  virtual bool PressureRollMoving() = 0;
  virtual void MovePressureRollDrive() = 0;  // mode 2: by the drive before lowering
  virtual void SetPressureRollSlow(bool on) = 0;
  virtual void RequestWasherRun(int milliseconds) = 0;
  virtual bool HasBlade() = 0;
  virtual bool BladeMoving() = 0;
  virtual void MoveBlade(int position) = 0;
  virtual bool BladeCleaningRequested() = 0;
  virtual void ClearBladeCleaningRequest() = 0;
  virtual void HeadsCleaning(int intensity) = 0;
  virtual void SelectAutoCleanInks() = 0;

  // The machine counters.
  virtual void AddCounters(int passes, double carriage_mm, double media_m, double area_m2) = 0;
};

// The loop state of one job, on the printer-control thread's stack.
struct PassLoopState {
  std::int32_t media_feed_speed = 0;
  std::int32_t pass_counter = 0;
  std::int32_t passes_since_spitting = 0;
  std::int32_t passes_since_autoclean = 0;
  std::int32_t next_washer_threshold = 0;
  std::int32_t passes_since_blade = 0;
  std::int32_t blade_interval = 0;
  std::int64_t moving_roll_start = 0;
  std::int32_t carriage_position = 0;
  std::int64_t pass_set_start_ms = 0;
};

// Where the plan's figures live in the job record.
enum PlanResult : int {
  kPlanPrintSpeed = 0,
  kPlanReturnSpeed = 1,
  kPlanXAnticipation = 2,
  kPlanYAnticipation = 3,
  kPlanAverageSpeed = 4,  // float bits, m/s
};

class PrintJobControl final : public PrintControl {
 public:
  // plan: the motion plan's machine; null plans nothing.
  PrintJobControl(PrintControlMachine& machine, PlanMachine* plan);
  ~PrintJobControl() override;

  // The program's control, for the head-controller client's swathe counts
  // (ZavHC_SwatheDelivered): null until the application installs one.
  static void Install(PrintJobControl* control);
  static PrintJobControl* Installed();

  int SwatheReady();
  void StartThread();
  bool WaitPrintingComplete() override;
  void PlanJob() override;
  bool ThreadRunning();

  // The thread body; public for the tests that run it on their own thread.
  int Run();

  // The job start and end sequences (job_sequences.cpp).
  void StartJob(PassLoopState& s);
  void EndJob(PassLoopState& s, bool aborting);
  void LowerPressureRoll();
  void RaiseWasher();

 private:
  void Loop(PassLoopState& s);
  void SimulationLoop(PassLoopState& s);
  bool WaitRemote();
  bool WaitSwatheReady();
  bool WaitSwathePrinted();
  bool FeedMedia(PassLoopState& s, std::int32_t distance, bool wait);
  bool IsSpittingDue(const PassLoopState& s);
  void PrepareSpittingOnPrint(std::int32_t position);
  void ExecuteSpittingOnPrint(PassLoopState& s);
  bool ExecuteAutocleaning(PassLoopState& s);
  void SuspendForCleaning(bool suspend);
  void CheckWasherRun(PassLoopState& s);
  void CountMetres(PassLoopState& s);
  void UpdateInkRate(PassLoopState& s, bool simulation);
  std::int32_t CorrectedFeed(std::int32_t feed);
  std::int32_t Feed(int pass_counter);
  void MoveX(std::int32_t position, std::int32_t speed, bool wait_flag = false);
  void RecomputePrintSpeed(int speed_class);

  void PrepareWinders();
  bool BeltBackMove(int phase);
  void MovingRollDelay(PassLoopState& s, int phase);
  void OpenCapping(int phase);
  void PowerSpitting();
  void MoveToStart(PassLoopState& s);
  std::int32_t MediaHeadHeightCounts(double extra_mm);
  bool WaitBounded(const std::function<bool()>& done, int step_ms);

  void Logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  PrintControlMachine& m_;
  PlanMachine* plan_;
  std::mutex thread_mutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  platform::Event progress_;  // a swathe printed or the thread ended
  // Kept across jobs.
  std::int16_t last_passes_ = 0;
  std::int32_t belt_back_position_ = 0;
};

// The head-controller client's calls that the printer-control thread makes. The link installs
// them; until it does, command 32 and the status poll do nothing and the start of printing only
// sets the job state 5 (unless the job is aborting).
struct ControlHeadCalls {
  std::function<void()> command32;       // ZavHC_Command32, to every controller
  std::function<int()> poll_status;      // ZavHC_PollStatus
  std::function<bool()> start_printing;  // StartPrinting: heads heated, job state 5
  // The job speed of the head set-up: the carriage encoder's pulses per inch after the encoder
  // ratio. Without it the plan takes the job's x resolution.
  std::function<double()> job_speed;
};
void SetControlHeadCalls(ControlHeadCalls calls);
const ControlHeadCalls& CurrentControlHeadCalls();
// The head-controller client's swathe-printed semaphore is SwathePrintedSemaphore
// (zavhc_swathe.h).

// A thrown stop of the printer-control thread; an empty text is a stop without error.
struct ControlStop {
  std::string message;
};

}  // namespace print

/*
 * Implements the print-control machine interface in memory, so that the control logic can run
 * without hardware and its decisions can be read back. Commands and requests are recorded, and
 * simple state such as axis positions, remote mode and the pressure roll changes with them.
 * Swathes pass through two counts: ready, raised by ReleaseSwatheReady and taken by
 * WaitReadyAndRemote, and printed_sem, raised by Command32 and taken by WaitSwathePrinted. Tests
 * script failures, aborts or a change to local mode through the public fields, then inspect the
 * recorded moves, log lines and errors.
 */
#pragma once
// A printer-control machine that does what it is told at once, on a fake clock: the controllers
// print a swathe on each command 32 unless told not to, the units answer unless told not to.
// Without a fake clock (the bench machine) the time it lets pass is slept on the installed clock.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/print_control.h"
#include "print/print_path.h"

namespace print_test {

using print::ControlInput;
using print::ExternalRoll;

// One recorded command: its code with the wait flag stripped off, whether that flag was set, and
// its arguments.
struct Move {
  int code;
  bool wait;
  std::vector<std::int32_t> args;
};

class ScriptedMachine : public print::PrintControlMachine {
 public:
  explicit ScriptedMachine(platform::FakeClock& clock) : ScriptedMachine(&clock) {}

 protected:
  // Takes a pointer so that a derived machine can pass null and let time pass on the installed
  // clock.
  explicit ScriptedMachine(platform::FakeClock* clock) : clock_(clock) {
    parms = {{"Motion.Carriage.EncoderResolution", 1270},
             {"Motion.Belt.EncoderResolution", 2540},
             {"Motion.Belt.MaxSpeed", 80},
             {"Motion.Belt.MaxSpeedRange", 1000},
             {"Motion.Carriage.CappingPosition", -2000},
             {"Motion.Carriage.JogSpeed", 40},
             {"Motion.Carriage.MaxSpeedRange", 6000},
             {"Motion.Carriage.AccelerationRamp", 100},
             {"Motion.Carriage.DecelerationRamp", 200},
             {"Options.Trk", 1.0}};
  }

 public:
  int ExecuteCommand(int code, std::initializer_list<std::int32_t> args) override {
    std::lock_guard lock(mu);
    const int c = code & ~print::kCmdWait;
    moves.push_back({c, (code & print::kCmdWait) != 0, std::vector<std::int32_t>(args)});
    // X and Z take absolute targets while Y adds up feeds: two Y commands of 100 leave y at 200,
    // two X commands to 100 leave x at 100. Each of these commands needs at least one argument.
    if (c == print::kCmdXPosition) x = *args.begin();
    if (c == print::kCmdYPosition) y += *args.begin();
    if (c == print::kCmdZPosition) z = *args.begin();
    // A failing carriage still has its move recorded and x set to the target; only the result
    // tells of the failure. Otherwise the result is 1 just for commands sent with the wait flag.
    if (c == print::kCmdXPosition && fail_x) return 0;
    return (code & print::kCmdWait) ? 1 : 0;
  }
  int WaitPending(int code, int) override {
    // The time passes before the lock is taken, so other threads can use the machine during the
    // move, and fail_x is read as it stands at the move's end.
    if (code == print::kCmdXPosition && x_move_ms > 0) Pass(x_move_ms);
    std::lock_guard lock(mu);
    return code == print::kCmdXPosition && fail_x ? 0 : 1;
  }
  std::int32_t GetStatus(int channel) override { return status[channel]; }
  void SetOutput(int channel, int value) override {
    std::lock_guard lock(mu);
    outputs[channel] = value;
  }
  void ClearCommandError() override { ++command_error_cleared; }
  void UpdateEncoders() override {}
  void Sleep(int ms) override {
    std::lock_guard lock(mu);
    sleeps.push_back(ms);
    Pass(ms);
  }
  bool NoControl() override { return no_ctrl; }
  int ModelId() override { return model; }
  double Parm(const char* name) override {
    std::lock_guard lock(mu);
    auto it = parms.find(name);
    // A name that was never set reads as 0.0 and is not added to the map.
    return it == parms.end() ? 0.0 : it->second;
  }
  void SetParm(const char* name, double value) override {
    std::lock_guard lock(mu);
    parms[name] = value;
  }
  print::ControlSettings Settings() override {
    std::lock_guard lock(mu);
    return settings;
  }
  void Log(const std::string& line) override {
    std::lock_guard lock(mu);
    log.push_back(line);
  }
  bool ReleaseSwatheReady() override {
    std::lock_guard lock(mu);
    ++ready;
    return true;
  }
  bool WaitReadyAndRemote(int ms) override {
    {
      std::lock_guard lock(mu);
      // A ready swathe is taken only in remote mode; in local mode it stays counted until remote
      // mode returns.
      if (ready > 0 && remote) {
        --ready;
        return true;
      }
      ++ready_waits;
    }
    // The lock is released before idling, so another thread can raise ready or set remote
    // meanwhile. Neither is looked at again here, so the caller has to ask once more.
    Idle(ms);
    return false;
  }
  bool WaitRemote(int ms) override {
    {
      std::lock_guard lock(mu);
      if (remote) return true;
      ++local_waits;
    }
    Idle(ms);
    return false;
  }
  void SetRemoteEvent(bool set) override {
    std::lock_guard lock(mu);
    remote = set;
  }
  int HeadState() override { return head_state; }
  bool HeadsDisabled() override { return false; }
  void ReleaseSwathePrinted() override { ++printed_sem; }
  bool WaitSwathePrinted(int ms) override {
    // Takes one printed swathe at once if there is one; otherwise the whole time passes and the
    // answer is false.
    if (printed_sem > 0) {
      --printed_sem;
      return true;
    }
    Pass(ms);
    return false;
  }
  void Command32() override {
    std::lock_guard lock(mu);
    // Counted first, so the scripted command numbers start at 1 and the default of -1 matches
    // none.
    ++command32;
    ink_rates.push_back(print::Job().ink_rate_copy.load());
    // Must come before the release below. With the field at 3, commands 1 and 2 each release a
    // printed swathe, while command 3 and those after it release none, as controllers_print stays
    // false.
    if (controllers_stop_at_command32 == command32) controllers_print = false;
    if (fail_x_at_command32 == command32) fail_x = true;
    if (operator_stop_at_command32 == command32) JobState.store(kJobAborting);
    if (controllers_print) ++printed_sem;
    // Comes after the release, so this command's swathe still counts as printed when the machine
    // drops to local mode.
    if (go_local_after_command32 == command32) remote = false;
  }
  void ReadInkUsage() override {}
  int PollStatus() override { return poll_status; }
  bool Spit(int kind, int) override {
    std::lock_guard lock(mu);
    spits.push_back(kind);
    return true;
  }
  bool HeadSpitReady() override { return true; }
  void SetSpittingInProgress(bool) override {}
  // An abort that came before the printer-control thread got here stays an abort.
  bool StartPrinting() override {
    std::int32_t state = JobState.load();
    // A failed exchange reloads state, so an abort that lands between the load and the exchange
    // ends the loop instead of being overwritten.
    while (state != kJobAborting && !JobState.compare_exchange_weak(state, kJobPrinting)) {
    }
    return state != kJobAborting;
  }
  void SuspendHeadPrinting() override {}
  void ReleasePrintedSwathe() override {
    ++released;
    // The namespace is needed: the bare name would call this method again without end.
    print::ReleasePrintedSwathe();
  }
  void RaiseError(int code, int sub) override {
    std::lock_guard lock(mu);
    errors.push_back({code, sub});
    // mu is still held here, so nothing reached from AbortJob may call back into a method of this
    // object that locks it.
    if (errors_abort_job) ::AbortJob(code, sub, 0);
  }
  std::int32_t Position(char axis) override {
    std::lock_guard lock(mu);
    // Any axis other than X or Y reads as Z.
    return axis == 'X' ? x : axis == 'Y' ? y : z;
  }
  bool Input(ControlInput input) override {
    return input == ControlInput::WasherUp && washer_up;
  }
  bool MediaRestart() override { return media_restart; }
  void SetMediaRestart(bool on) override { media_restart = on; }
  bool RaisedZ() override { return raised_z; }
  void SetRaisedZ(bool on) override { raised_z = on; }
  bool BeltBackMoveSkip() override { return false; }
  void ClearBeltBackMove() override {}
  void SetLamps(int, int, int) override {}
  void SetAverageSpeed(float) override {}
  void SetInkDustExhauster(bool) override {}
  void SetAsyncBusy(bool) override {}
  bool HasZDrive() override { return true; }
  bool HasMediaDrive() override { return true; }
  bool MediaJogging() override { return false; }
  void InvalidateMediaPosition() override {}
  int MediaAcceleration() override { return 1000; }
  int MediaDeceleration() override { return 1000; }
  void SetMediaRamps(int, int) override {}
  bool MediaMoving() override { return false; }
  void ExternalSpeedControl(ExternalRoll, int) override {}
  double ExternalSpeedFigure(ExternalRoll) override { return 0; }
  double RollDiameter(ExternalRoll) override { return 100; }
  void RequestMovingRoll() override { ++moving_roll_requests; }
  bool PressureRollEnabled() override { return pressure_roll; }
  bool PressureRollDown() override { return roll_down; }
  bool PressureRollLowerPending() override {
    // Polls are counted only while abort_in_roll_wait is set, and the 50th aborts the job. To keep
    // the request pending that long, roll_answers must be false.
    if (abort_in_roll_wait && ++roll_polls == 50) JobState.store(kJobAborting);
    // The first poll after a request grants it: the roll is down and the same call already returns
    // false. With roll_answers false the request stays pending.
    if (roll_answers && roll_request) {
      roll_request = false;
      roll_down = true;
    }
    return roll_request;
  }
  void RequestPressureRollLower() override { roll_request = true; }
  int PressureRollMode() override { return 0; }
  bool PressureRollMoving() override { return false; }
  void MovePressureRollDrive() override {}
  void SetPressureRollSlow(bool) override {}
  void RequestWasherRun(int ms) override {
    std::lock_guard lock(mu);
    washer_runs.push_back(ms);
  }
  // One flag serves both answers: the machine has a blade only when that blade is to look as if it
  // never stops moving.
  bool HasBlade() override { return blade_stuck; }
  bool BladeMoving() override { return blade_stuck; }
  void MoveBlade(int) override {}
  bool BladeCleaningRequested() override { return false; }
  void ClearBladeCleaningRequest() override {}
  void HeadsCleaning(int intensity) override { cleanings.push_back(intensity); }
  void SelectAutoCleanInks() override {}
  void AddCounters(int passes, double carriage_mm, double media_m, double) override {
    std::lock_guard lock(mu);
    carriage_passes += passes;
    travel_mm += carriage_mm;
    media_metres += media_m;
  }

  // Targets come in the order they were commanded, including those of moves that failed.
  std::vector<std::int32_t> XTargets() {
    std::lock_guard lock(mu);
    std::vector<std::int32_t> out;
    for (const Move& m : moves)
      if (m.code == print::kCmdXPosition) out.push_back(m.args[0]);
    return out;
  }
  // These are the single relative feeds, not positions; MediaTravel gives their running sum.
  std::vector<std::int32_t> YFeeds() {
    std::lock_guard lock(mu);
    std::vector<std::int32_t> out;
    for (const Move& m : moves)
      if (m.code == print::kCmdYPosition) out.push_back(m.args[0]);
    return out;
  }
  // How far the media has travelled, in media-axis counts.
  virtual std::int64_t MediaTravel() {
    std::lock_guard lock(mu);
    return y;
  }
  // Whether the capping stands closed.
  virtual bool CappingClosed() {
    std::lock_guard lock(mu);
    // The last capping command decides, and with no such command the capping counts as open.
    int last = -1;
    for (const Move& m : moves)
      if (m.code == print::kCmdSetCapping) last = m.args[0];
    return last == 1;
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(mu);
    for (const std::string& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Guards the recorded vectors, the parameters, the axis positions and the remote flag. The
  // atomic counters can be polled without it. Plain fields such as model, head_state and
  // poll_status are read without it, so set them before another thread uses the machine.
  std::mutex mu;
  std::map<std::string, double> parms;
  print::ControlSettings settings;
  std::map<int, std::int32_t> status;
  std::map<int, int> outputs;
  std::vector<Move> moves;
  std::vector<int> sleeps;
  std::vector<int> spits;
  std::vector<int> cleanings;
  int moving_roll_requests = 0;
  std::vector<int> washer_runs;
  std::vector<std::int32_t> ink_rates;  // the ink rate's integer copy at each command 32
  int x_move_ms = 0;                    // how long each carriage move takes
  std::atomic<bool> washer_up{false};
  std::atomic<bool> media_restart{false};
  std::vector<std::string> log;
  std::vector<std::pair<int, int>> errors;
  int model = 10;
  bool no_ctrl = false;
  bool remote = true;
  bool fail_x = false;
  bool controllers_print = true;
  int go_local_after_command32 = -1;
  // From the pass of that command 32 on: the controllers print nothing, the carriage fails, or
  // the operator stops the job.
  int controllers_stop_at_command32 = -1;
  int fail_x_at_command32 = -1;
  int operator_stop_at_command32 = -1;
  bool errors_abort_job = false;  // a raised error aborts the job, as the application's filter does
  int head_state = 3;
  int poll_status = 0;
  int ready = 0;
  std::atomic<int> ready_waits{0};
  std::atomic<int> local_waits{0};
  std::atomic<int> printed_sem{0};
  std::atomic<int> command32{0};
  std::atomic<int> released{0};
  std::atomic<int> command_error_cleared{0};
  bool pressure_roll = false, roll_down = false, roll_request = false, roll_answers = true;
  bool abort_in_roll_wait = false;
  bool blade_stuck = false;
  int roll_polls = 0;
  bool raised_z = false;
  // The carriage starts at the default capping position set in the constructor.
  std::int32_t x = -2000, y = 0, z = 0;
  int carriage_passes = 0;
  double travel_mm = 0, media_metres = 0;

 private:
  // Time the machine lets pass: at once on the fake clock, else slept on the installed clock.
  void Pass(int ms) {
    if (clock_ != nullptr)
      clock_->AdvanceMs(ms);
    else
      platform::SleepMs(ms);
  }
  // A wait that found nothing: the time passes on the fake clock; a real pause lets the other
  // threads act.
  void Idle(int ms) {
    // A wait of 100 moves the fake clock by 100 ms but takes only about 1 ms of real time. Without
    // a fake clock just the short real pause remains, whatever ms says.
    if (clock_ != nullptr) clock_->AdvanceMs(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Not owned; when not null, the clock must outlive the machine.
  platform::FakeClock* clock_;
};

}  // namespace print_test

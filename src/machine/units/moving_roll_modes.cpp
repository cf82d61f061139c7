// The moving roll's cycle: lowering and lifting the pressure roll, the pendulum and follow modes,
// the return speed adapted pass by pass, the selvedge opener and E+L outputs and the two lamps.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/core/plx_app_core.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/log.h"
#include "machine/ctrl_control.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "platform/clock.h"
#include "print/print_path.h"

namespace {

// Scales a difference of two PerfCounter readings to milliseconds, as kDown does with the time
// since down_since_.
constexpr double kMsPerTick = 1000.0 / static_cast<double>(platform::kPerfCounterFrequency);

// Cuts towards zero (2.9 gives 2, -2.9 gives -2). A plain cast of NaN or of a value beyond int is
// undefined behaviour, so NaN becomes 0 and larger magnitudes stop at the int limits.
int Trunc(double v) {
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Without an application core the state reads 0, and AdaptReturnSpeed, which works in state 3,
// then leaves the return speed alone.
int MachineStateNow() {
  const PlxAppCore* app = GetAppCore();
  return app != nullptr ? app->MachineState() : 0;
}

}  // namespace

// Input index for el_select_: 0 while the roll is commanded up or no widener is configured,
// otherwise 4 with grip and 1 without. It follows the command in roll_down_, not the down sensor,
// so it changes before the roll has arrived.
int MovingRoll::CentringIndex() const {
  if (roll_down_.load() == 0 || settings_.widener.load() == 0) return 0;
  return settings_.with_grip.load() != 0 ? 4 : 1;
}

// True when any one of the three halt sources is set. RunUpDown then lifts the roll, and
// kFmMoveToStart abandons the drive to the start.
bool MovingRoll::HaltFlag() const {
  PLOTTER& m = Plotter();
  return IoLoad(m.Introduction.Halt) != 0 || IoLoad(*CTRL_ChannelByte(61)) != 0 ||
         IoLoad(*CTRL_ChannelByte(97)) != 0;
}

// Changes the ramps stored in the motor's axis without issuing a jog. kKeep leaves that ramp as it
// is, so one of the two can be set alone.
void MovingRoll::SetRollRamps(int acc, int dec) {
  if (roll_motor_ == nullptr) return;
  QELaxis& r = *roll_motor_->Axis(0);
  if (acc != kKeep) r.jog_acc = acc;
  if (dec != kKeep) r.jog_dec = dec;
}

// The braking ramp grows with the return speed: 600 gives 4500, 1200 gives 9000. The acceleration
// ramp is kept.
void MovingRoll::StopDecel() {
  SetRollRamps(kKeep, Trunc(return_rpm_.load() * 9000 / 1200));
}

void MovingRoll::Execute() {
  PLOTTER& m = Plotter();
  auto& in = m.Introduction;
  // 1. Selected mode and its lamp.
  const int selected = (Model12().MovingRollPendulumKey.Load() != 0 ? 1 : 0) + (Model12().MovingRollAutoKey.Load() != 0 ? 2 : 0);
  // The pendulum key counts 1 and the auto key 2, so both together give 3. RunMode starts a mode
  // for 1 and 2; with 3 it stays in kStopped.
  in.SelectedMode = static_cast<std::uint8_t>(selected);
  const int active = in.PrevIntroductionActiveMode;
  // Dark without a selected mode, 3 once the selected mode is the active one, 2 while the two
  // still differ.
  Model12().MovingRollModeLamp = static_cast<std::uint8_t>(selected == 0 ? 0 : selected == active ? 3 : 2);
  // 2. Supervision; 3. the roll motor's reference and home bits, and its position: the machine's
  // roll-position word is bound to this unit's axis, so the loop's input copy would otherwise
  // write 0 there before each cycle's own copy of the motor's position.
  Supervise();
  if (roll_motor_ != nullptr) {
    Axis(0)->ref_done = roll_motor_->Axis(0)->ref_done.Load();
    Axis(0)->home_input = roll_motor_->Axis(0)->home_input.Load();
    Axis(0)->actual_value = roll_motor_->Axis(0)->actual_value.Load();
  }
  // 4. Logs of the request and the modes.
  const int request = in.PressureRoll;
  // The remembered values start at -1, so the first cycle logs the initial state and later cycles
  // log changes.
  if (request != last_request_) {
    LogPrint(GetLog(), log_category_, "Plotter.Introduction.PressureRoll=%d", request);
    last_request_ = request;
  }
  if (selected != last_selected_ || active != last_active_) {
    LogPrint(GetLog(), log_category_,
             "Plotter.Introduction.SelectedMode=%d, Plotter.Introduction.PrevIntroductionActiveMode=%d",
             selected, active);
    last_selected_ = selected;
    last_active_ = active;
    // The E+L selector is rewritten on a change of mode: modes 0 and 2 take the centring input,
    // the pendulum takes input 0, and the combined value 3 leaves the selector as it was.
    if (el_motor_ != nullptr) {
      if (selected == 0 || selected == 2) SetSelectorIndex(el_select_, CentringIndex());
      if (selected == 1) SetSelectorIndex(el_select_, 0);
    }
  }
  // 5. Up and down.
  RunUpDown();
  // 6. The pressure roll's lamp.
  Model12().PressureRollLamp =
      static_cast<std::uint8_t>(request == 0 ? 0 : request == roll_down_.load() ? 3 : 1);
  // 7. Selvedge opener and centring enable while the media moves.
  const QELaxis* y = y_drive_ != nullptr ? y_drive_->Axis(y_axis_) : nullptr;
  const int y_speed = y != nullptr ? y->actual_velocity.Load() : 0;
  const bool y_jogging = y_drive_ != nullptr && y_drive_->IsJogging(y_axis_);
  const bool remote = Ctrl().RemoteMode.load() != 0;
  const int job = JobState.load();
  // A jogging belt counts from speed 6 upwards, but not with the pendulum selected. A remote print
  // job counts by itself, so the outputs do not toggle each time the belt stops between steps.
  const bool media_moving = (y_speed >= 6 && y_jogging && selected != 1) ||
                            (job == kJobPrinting && remote);
  if (settings_.selvedges_present.load() != 0) {
    IoStore(selvedge_opener_,
            static_cast<std::uint8_t>(media_moving && settings_.widener_el_centering.load() != 0 &&
                                      CurrentJob().internal_test_print.load() == 0));
    // This output is written inverted: 0 while the media moves with the auto key on, 1 otherwise.
    IoStore(el_centering_enable_,
            static_cast<std::uint8_t>(media_moving && Model12().EdgeCenteringAutoKey.Load() != 0 ? 0 : 1));
  }
  // 8. The roll stands where it was sent.
  if (!framework_link::DebugAutomation()) {
    const bool down = roll_down_.load() != 0;
    const bool up_sensor = IoLoad(*CTRL_ChannelByte(95)) != 0;
    const bool down_sensor = IoLoad(*CTRL_ChannelByte(96)) != 0;
    // Reaching the commanded end clears the sensor errors 3 and 4 and rearms the up timer. Other
    // codes, such as 9 from kDownDelay, stay.
    if ((down && down_sensor) || (!down && up_sensor)) {
      const int e = error_code_.load();
      if (e == 3 || e == 4) error_code_ = 0;
      up_sensor_timer_.start = 0;
    } else if (!down && !up_sensor && Axis(0)->error_code.Load() == 0) {
      // The test for code 4 keeps the error from being raised again in every cycle once the four
      // seconds have passed.
      if (up_sensor_timer_.Elapsed(4000) && error_code_.load() != 4) {
        error_code_ = 4;
        RaiseSub(4);
      }
    }
  }
  // 9. Follow the belt.
  if (y_drive_ != nullptr) {
    // Belt speed scaled to the roll, less the return speed. With the default factors 0.8 and 0.35
    // and a return speed of 600, a belt speed of 3000 gives 840 - 600 = 240, and a standing belt
    // gives -600. It must be computed before RunMode, whose states test it and in some cases
    // replace it for this cycle.
    const double rpm = return_rpm_.load();
    in.CompSpeed = Trunc(settings_.acc_dec_reduction.load() * y_speed * settings_.kspeed.load() -
                         rpm);
    RunMode();
    // Setpoint and gains are handed over each cycle, so refreshed settings take effect without a
    // restart. A tension setpoint of 100 becomes 1500 for the block.
    if (el_motor_ != nullptr) {
      el_pid_.SetSetPointFloat(
          static_cast<float>(settings_.tension_setpoint.load() * 1500 / 100));
      el_pid_.SetInputFloat(2, 0, static_cast<float>(settings_.pid_kp.load()));
      el_pid_.SetInputFloat(2, 1, static_cast<float>(settings_.pid_ki.load()));
      const bool wanted = roll_down_.load() != 0 || Model12().EdgeJogFwdKey.Load() != 0 ||
                          Model12().EdgeJogRevKey.Load() != 0;
      // Starts the E+L motor's jog once: a jog already running is not issued again, and an axis
      // that is not ready is tried again next cycle.
      if (el_motor_->Axis(0)->ready.Load() != 0 && wanted && !el_motor_->IsJogging(0))
        el_motor_->Jog(0, 1, 1, 0, kKeep, kKeep);
    }
    y_speed_ = y_speed;
    el_pid_published_ = static_cast<std::int32_t>(el_pid_.OutputHalf(0, 0));
    // Scales the raw reading from 0..4095 to 0..200 in integer arithmetic; 2048 gives 100.
    tension_published_ = 200 * static_cast<std::int32_t>(IoLoad(tension_)) / 4095;
    roll_select_result_ = static_cast<std::int32_t>(roll_select_.OutputHalf(0, 0));
  }
  // 10. The roll's position for the machine.
  if (roll_motor_ != nullptr) IoStore(*CTRL_ChannelWord(88), roll_motor_->Axis(0)->actual_value.Load());
  // Copied last, so a change that RunUpDown made to roll_down_ reaches the bound point in the same
  // cycle.
  IoStore(roll_down_out_, roll_down_.load());
}

// Takes at most one phase step per call, on sensor values read once at entry. It hands the
// selected mode to RunMode through PrevIntroductionActiveMode: set when the roll has settled down,
// cleared before or when it is up again.
void MovingRoll::RunUpDown() {
  PLOTTER& m = Plotter();
  auto& in = m.Introduction;
  PrintJob& job = CurrentJob();
  const int request = in.PressureRoll;
  const bool down_sensor = IoLoad(*CTRL_ChannelByte(96)) != 0;
  const bool up_sensor = IoLoad(*CTRL_ChannelByte(95)) != 0;
  const std::int64_t now = platform::PerfCounter();
  switch (updown_phase_.currentState.load()) {
    case kIdle:
      // PressureRollLifted marks a roll that was lifted by timeout or halt although its request
      // still stands. It stays up until the request is withdrawn, which clears the mark, or the
      // print path asks for it. Without the mark the standing request would lower it again at
      // once.
      if (in.PressureRollLifted == 0) {
        if (request != 0) updown_phase_.Set(kMoveDown);
      } else if (request == 0) {
        in.PressureRollLifted = 0;
      } else if (job.pressure_roll_down_request.load() != 0) {
        updown_phase_.Set(kMoveDown);
      }
      return;
    case kMoveDown:
      LogPrint(GetLog(), log_category_, "UpDown [MOVE_DOWN] %d", request);
      in.PressureRollLifted = 0;
      // Starts the idle clock that kDown compares with the timeout setting.
      down_since_ = now;
      roll_down_ = 1;
      updown_timer_.start = 0;
      updown_timer_.Elapsed(3000);
      updown_phase_.Set(kWaitDown);
      return;
    case kWaitDown:
      if (request == 0) {
        roll_down_ = 0;
        updown_phase_.Set(kMoveUp);
        return;
      }
      // Without the print path's request the roll may wait for its sensor for ever.
      if (job.pressure_roll_down_request.load() == 0) {
        // Restarting the timer every cycle makes the three seconds count from the moment the print
        // path's request appears, not from the start of the lowering.
        updown_timer_.start = 0;
        updown_timer_.Elapsed(3000);
      } else if (updown_timer_.Elapsed(3000)) {
        // With the print path's request cleared, a still standing pressure roll request leads from
        // kIdle into a new lowering that waits without a time limit.
        job.pressure_roll_down_request.store(0);
        error_code_ = 3;
        RaiseSub(3);
        updown_phase_.Set(kIdle);
        return;
      }
      if (down_sensor) {
        down_delay_timer_.start = 0;
        down_delay_timer_.Elapsed(500);
        updown_phase_.Set(kDownDelay);
      }
      return;
    case kDownDelay: {
      // Gives the roll half a second on its sensor before the mode becomes active, since RunMode
      // starts moving on that value.
      if (!down_delay_timer_.Elapsed(500)) return;
      const int selected = in.SelectedMode;
      in.PrevIntroductionActiveMode = static_cast<std::uint8_t>(selected);
      last_mode_seen_ = selected;
      in.ModeAtDown = static_cast<std::uint8_t>(selected);
      // Clearing the request is the answer to the print path that the roll is down.
      job.pressure_roll_down_request.store(0);
      // A sensor lost during the delay is reported, but the phase still goes on to kDown.
      if (!down_sensor) {
        error_code_ = 9;
        RaiseSub(9);
      }
      updown_phase_.Set(kDown);
      return;
    }
    case kDown: {
      const bool y_busy = y_drive_ != nullptr && y_drive_->IsBusy(y_axis_);
      // Each cycle with a busy belt drive restarts the idle time, so the timeout runs from the
      // belt's last activity.
      if (y_busy) {
        down_since_ = now;
        job.pressure_roll_down_request.store(0);
      }
      const int selected = in.SelectedMode;
      if (selected != last_mode_seen_) {
        const int at_down = in.ModeAtDown;
        const bool printing_remote = JobState.load() == kJobPrinting && Ctrl().RemoteMode.load();
        // During a remote print the roll may be switched to no mode and back to the mode it was
        // lowered with, but not to another one. Lowered in mode 2, a change to 1 is ignored, 0 is
        // taken, and from 0 only 2 is taken. Outside such a print every change is taken.
        if (at_down == 0 || selected == 0 || (last_mode_seen_ == 0 && selected == at_down) ||
            !printing_remote) {
          in.PrevIntroductionActiveMode = static_cast<std::uint8_t>(selected);
          last_mode_seen_ = selected;
          job.return_to_start_request.store(0);
          // A roll lowered without a mode adopts the first one chosen afterwards as its reference
          // for the rule above.
          if (at_down == 0) in.ModeAtDown = static_cast<std::uint8_t>(selected);
        }
      }
      const int timeout_s = settings_.timeout_s.load();
      // A timeout of 0 skips this whole block, including the halt check.
      if (timeout_s != 0) {
        const double idle_ms = static_cast<double>(now - down_since_) * kMsPerTick;
        // A pending return to start holds the idle lift back, because the roll still has to
        // travel. A halt does not wait for it.
        const bool idle = idle_ms > timeout_s * 1000.0 && job.return_to_start_request.load() == 0;
        if (idle || HaltFlag()) {
          MovingRoll_Jog(0, 0, kKeep, kKeep, kKeep);
          const int speed = roll_motor_ != nullptr ? roll_motor_->Axis(0)->actual_velocity.Load() : 0;
          // The roll is lifted when its motor has nearly stopped. Until then the phase stays in
          // kDown and the stop is repeated each cycle.
          if (std::abs(speed) < 10) {
            in.PrevIntroductionActiveMode = 0;
            in.PressureRollLifted = 1;
            LogPrint(GetLog(), log_category_, "UpDown [MOVE_UP timeout] %d", request);
            updown_phase_.Set(kMoveUp);
            return;
          }
          if (log_repeat_timer_.Elapsed(2000))
            LogPrint(GetLog(), log_category_, "UpDown [MOVE_UP timeout] running timeout error ");
          return;
        }
      }
      if (request == 0) {
        // Clearing the active mode first makes RunMode leave its pendulum or follow state. The
        // lift then waits until the motor is no longer busy.
        in.PrevIntroductionActiveMode = 0;
        if (roll_motor_ == nullptr || !roll_motor_->IsBusy(0)) {
          LogPrint(GetLog(), log_category_, "UpDown [MOVE_UP 2] %d", request);
          job.return_to_start_request.store(0);
          updown_phase_.Set(kMoveUp);
        }
      }
      return;
    }
    case kMoveUp:
      roll_down_ = 0;
      updown_timer_.start = 0;
      updown_timer_.Elapsed(4000);
      updown_phase_.Set(kWaitUp);
      return;
    case kWaitUp:
      // In debug automation the wait for the up sensor is skipped and the lift counts as done at
      // once.
      if (framework_link::DebugAutomation()) {
        in.PrevIntroductionActiveMode = 0;
        updown_phase_.Set(kIdle);
        return;
      }
      if (up_sensor) {
        in.PrevIntroductionActiveMode = 0;
        updown_phase_.Set(kIdle);
      } else if (updown_timer_.Elapsed(4000)) {
        in.PrevIntroductionActiveMode = 0;
        error_code_ = 4;
        RaiseSub(4);
        updown_phase_.Set(kIdle);
      }
      return;
    // Catches the phases declared without a step here, kDownTimeout and kMoveToStart.
    default:
      updown_phase_.Set(kIdle);
      return;
  }
}

// From kStopped one path runs the pendulum with positioned moves; the other follows the belt on a
// jog of speed 0, steered through CompSpeed and the selector. Needs CompSpeed freshly computed by
// Execute: states that want another speed overwrite it in every cycle they last.
void MovingRoll::RunMode() {
  PLOTTER& m = Plotter();
  auto& in = m.Introduction;
  PrintJob& job = CurrentJob();
  const Settings& s = settings_;
  const int min_range = s.min_range.load();
  const int max_range = s.max_range.load();
  const int start_margin = s.start_margin.load();
  const int stop_margin = s.stop_margin.load();
  const int active = in.PrevIntroductionActiveMode;
  const int selected = in.SelectedMode;
  QELaxis* r = roll_motor_ != nullptr ? roll_motor_->Axis(0) : nullptr;
  const int position = r != nullptr ? r->actual_value.Load() : 0;
  const int motor_speed = r != nullptr ? r->actual_velocity.Load() : 0;
  const QELaxis* y = y_drive_ != nullptr ? y_drive_->Axis(y_axis_) : nullptr;
  const int y_speed = y != nullptr ? y->actual_velocity.Load() : 0;
  const bool home = r != nullptr && r->home_input.Load() != 0;
  // A mode counts as left when either the active or the selected mode differs, so turning the key
  // ends it even while RunUpDown still holds the old active mode.
  auto left = [&](int mode) { return active != mode || selected != mode; };

  switch (mode_phase_.currentState.load()) {
    case kStopped: {
      el_pid_.SetInputHalf(0, 1, 1);
      SetSelectorIndex(el_select_, CentringIndex());
      const bool motor_idle =
          roll_motor_ == nullptr || (!roll_motor_->IsJogging(0) && !roll_motor_->IsMoving(0));
      // The edge jog keys override the centring input just selected, but not while the roll motor
      // moves or a job prints unpaused. With both keys pressed, forward wins.
      if (motor_idle && (JobState.load() != kJobPrinting || job.paused.load() != 0)) {
        if (Model12().EdgeJogFwdKey.Load() != 0)
          SetSelectorIndex(el_select_, 3);
        else if (Model12().EdgeJogRevKey.Load() != 0)
          SetSelectorIndex(el_select_, 2);
      }
      const bool remote = Ctrl().RemoteMode.load() != 0;
      IoStore(power_request_,
              static_cast<std::uint8_t>(m.MediaFeeding.value.load() != 0 ||
                                        (remote && JobState.load() != kJobIdle)));
      if (active == 1 || active == 2) {
        // The mode must stay active for 300 ms without a break; any cycle without it rearms the
        // delay.
        if (mode_delay_timer_.Elapsed(300)) {
          mode_delay_timer_.start = 0;
          mode_phase_.Set(active == 1 ? kEnterPendulum : kEnterFollow);
          return;
        }
      } else {
        mode_delay_timer_.start = 0;
      }
      // Puts the soft limits back that kEnterFollow sets to 0, so manual jogs and the pendulum
      // work within the configured range.
      Axis(0)->settings[QELaxis::kSoftLimitMin] = min_range;
      Axis(0)->settings[QELaxis::kSoftLimitMax] = max_range;
      // Held at max_range, the forward key no longer counts, and the release branch below brings
      // the roll to a stop.
      if (Model12().MovingRollFwdKey.Load() != 0 && position < max_range) {
        MovingRoll_Jog(1, 1, 500, 3000, 3000);
      } else if (Model12().MovingRollRevKey.Load() != 0) {
        MovingRoll_Jog(1, 0, 500, 3000, 3000);
      } else if (roll_motor_ != nullptr && roll_motor_->IsJogging(0)) {
        // The ramp must be set before the jog is switched off, since the stop passes kKeep and
        // uses what is stored.
        StopDecel();
        MovingRoll_Jog(0, 0, kKeep, kKeep, kKeep);
      }
      return;
    }
    case kEnterPendulum: {
      // The setting is a percentage of 2000: 50 gives 1000. The targets lie 50 counts inside the
      // range.
      const int speed = s.pendulum_speed.load() * 2000 / 100;
      SetRollRamps(6000, 6000);
      Move(0, 0, max_range - 50, speed, 6000, 6000, 0);
      pendulum_up_ = true;
      mode_phase_.Set(kPendulum);
      return;
    }
    case kPendulum: {
      if (left(1)) {
        mode_phase_.Set(kExitPendulum);
        return;
      }
      const int speed = s.pendulum_speed.load() * 2000 / 100;
      // Turns inside the margins without waiting for the target. With the default settings the way
      // up ends above 544739 - 70000 = 474739 and the way down below 43576 + 50000 = 93576.
      if (pendulum_up_ && position > max_range - stop_margin) {
        Move(0, 0, min_range + 50, speed, 6000, 6000, 0);
        pendulum_up_ = false;
      } else if (!pendulum_up_ && position < min_range + start_margin) {
        Move(0, 0, max_range - 50, speed, 6000, 6000, 0);
        pendulum_up_ = true;
      } else if (roll_motor_ != nullptr && !roll_motor_->IsMoving(0)) {
        mode_phase_.Set(kEnterPendulum);
      }
      return;
    }
    case kExitPendulum:
      if (roll_motor_ != nullptr) roll_motor_->Move(0, 3, 0, kKeep, kKeep, kKeep, kKeep);
      mode_phase_.Set(kStopped);
      return;
    case kEnterFollow:
      if (left(2)) {
        mode_phase_.Set(kStopped);
        return;
      }
      SetSelectorIndex(roll_select_, 0);
      roll_select_.SetInputHalf(0, 1, 0);
      SetSelectorValue(roll_select_, 0, 0);
      el_pid_.SetInputHalf(0, 1, 1);
      // Following begins from near standstill of both roll and belt; until then the preparation
      // above is repeated each cycle.
      if (std::abs(motor_speed) < 20 && y_speed < 20) {
        // Follow mode runs past the configured range on purpose at the home end, down to about
        // -100, and watches the positions itself.
        Axis(0)->settings[QELaxis::kSoftLimitMin] = 0;
        Axis(0)->settings[QELaxis::kSoftLimitMax] = 0;
        MovingRoll_Jog(1, 0, 0, 48000, 48000);
        // The block's parameter 4 is its parameter 5 reduced by the same factor as CompSpeed: at
        // 0.8, 1000 gives 800.
        roll_delta_.SetParameter(
            4, static_cast<std::uint32_t>(Trunc(s.acc_dec_reduction.load() *
                                                static_cast<double>(roll_delta_.Parameter(5)))));
        roll_delta_.SendParameter(4);
        SetSelectorIndex(el_select_, CentringIndex());
        follow_start_position_ = position;
        follow_timer_.start = 0;
        follow_timer_.Elapsed(30000);
        mode_phase_.Set(job.return_to_start_request.load() != 0 ? kFmMoveToStart
                                                                  : kFmWaitMoveToStart);
      }
      return;
    case kFmMoveToStart:
      // The timer was started in kEnterFollow. Dropping the request here keeps the next start from
      // repeating the failed return.
      if (follow_timer_.Elapsed(30000)) {
        job.return_to_start_request.store(0);
        soft_stop_timer_.start = 0;
        soft_stop_timer_.Elapsed(5000);
        mode_phase_.Set(kFmSoftStop);
        RaiseSub(7);
        return;
      }
      // 122 mm from zero is 17749 counts. Above that the roll drives back at its move speed; from
      // there on it gets speed 0 and brakes.
      if (position > Trunc(kCountsPerMm * 122)) {
        if (HaltFlag()) {
          job.return_to_start_request.store(0);
          mode_phase_.Set(kStopped);
          return;
        }
        SetRollRamps(3000, 3000);
        in.CompSpeed = -(r != nullptr ? r->move_speed.Load() : 0);
        MovingRoll_SetSelect(0);
      } else {
        in.CompSpeed = 0;
        MovingRoll_SetSelect(0);
        mode_phase_.Set(kFmWaitMoveToStart);
      }
      return;
    case kFmWaitMoveToStart:
      if (left(2)) {
        mode_phase_.Set(kStopped);
        return;
      }
      // Passes once the backward motion has died down; a standing or forward-turning roll passes
      // at once.
      if (motor_speed > -5) {
        SetRollRamps(48000, 48000);
        job.return_to_start_request.store(0);
        // Reference for the first drift correction in AdaptReturnSpeed.
        follow_start_position_ = position;
        mode_phase_.Set(kFmBegin);
      }
      return;
    case kFmBegin:
      if (left(2)) {
        mode_phase_.Set(kStopped);
        return;
      }
      SetDeltaValue2(Trunc(return_rpm_.load()));
      // The minimum stays clamped until the belt outruns the return speed by at least 11. With
      // default factors and a return speed of 600, a belt speed of 2200 gives 616 - 600 = 16 and
      // following starts.
      if (in.CompSpeed < 11) {
        SetDeltaMinClamp(true);
      } else {
        SetDeltaMinClamp(false);
        SetSelectorIndex(el_select_, CentringIndex());
        mode_phase_.Set(kFollow);
      }
      MovingRoll_SetSelect(1);
      return;
    case kFollow:
      if (left(2)) {
        soft_stop_timer_.start = 0;
        soft_stop_timer_.Elapsed(5000);
        mode_phase_.Set(kFmSoftStop);
        return;
      }
      AdaptReturnSpeed(position);
      if (home || position < -100) SetSelectorIndex(el_select_, CentringIndex());
      // Past the range the roll has 30 seconds to get back to its home end.
      if (position > max_range) {
        follow_timer_.start = 0;
        follow_timer_.Elapsed(30000);
        SetSelectorIndex(el_select_, CentringIndex());
        LogPrint(GetLog(), log_category_, "Moving Roll pos over Introduction.Range.Max ");
        mode_phase_.Set(kFmLimitReachedMax);
      }
      return;
    case kFmLimitReachedMax:
      // Waits for the home input or a position of -101 or lower, then brakes with the ramp that
      // suits the return speed.
      if (!home && position > -101) {
        if (follow_timer_.Elapsed(30000)) {
          soft_stop_timer_.start = 0;
          soft_stop_timer_.Elapsed(5000);
          mode_phase_.Set(kFmSoftStop);
          RaiseSub(7);
        }
        return;
      }
      StopDecel();
      in.CompSpeed = 0;
      MovingRoll_SetSelect(0);
      mode_phase_.Set(kFmLimitReachedMin);
      return;
    case kFmLimitReachedMin:
      // The timer still runs from the moment the maximum was passed, so the 30 seconds cover the
      // return and the braking together.
      if (motor_speed < -14) {
        if (follow_timer_.Elapsed(30000)) {
          soft_stop_timer_.start = 0;
          soft_stop_timer_.Elapsed(5000);
          mode_phase_.Set(kFmSoftStop);
          RaiseSub(7);
        }
        return;
      }
      SetRollRamps(48000, 48000);
      SetDeltaMinClamp(true);
      mode_phase_.Set(kFmExitingLimits);
      return;
    case kFmExitingLimits:
      if (left(2)) {
        soft_stop_timer_.start = 0;
        soft_stop_timer_.Elapsed(5000);
        mode_phase_.Set(kFmSoftStop);
        return;
      }
      SetDeltaMinClamp(in.CompSpeed < 11);
      MovingRoll_SetSelect(1);
      // Following resumes when the belt has carried the roll off the home input and above -100;
      // otherwise the limit handling would start over.
      if (!home && position > -100) {
        SetSelectorIndex(el_select_, CentringIndex());
        mode_phase_.Set(kFollow);
      }
      return;
    case kFmSoftStop: {
      SetRollRamps(3000, Trunc(return_rpm_.load() * 9000 / 1200));
      in.CompSpeed = 0;
      MovingRoll_SetSelect(0);
      // A halted axis counts as stopped, whatever speed it reports.
      const bool halted = r != nullptr && r->halt.Load() != 0;
      if (!halted && (motor_speed < -2 || motor_speed > 2)) {
        if (soft_stop_timer_.Elapsed(5000)) {
          LogPrint(GetLog(), log_category_,
                   "TimeOutSpeedZero mot_speed=%d comp_speed=%d mr_select=%d", motor_speed,
                   static_cast<int>(in.CompSpeed), roll_select_index_.load());
          mode_phase_.Set(kStopped);
          RaiseSub(8);
        }
        return;
      }
      mode_phase_.Set(kStopped);
      job.return_to_start_request.store(0);
      return;
    }
    default:
      mode_phase_.Set(kStopped);
      return;
  }
}

// Tunes the return speed from where the roll stands as each belt feed starts, and nudges it when
// the roll enters the margin at either end. The three latches limit each of these to once per feed
// or visit, though the function runs every cycle.
void MovingRoll::AdaptReturnSpeed(int p) {
  PLOTTER& m = Plotter();
  auto& in = m.Introduction;
  const Settings& s = settings_;
  QELaxis* r = roll_motor_ != nullptr ? roll_motor_->Axis(0) : nullptr;
  // Without a reference the position means nothing to the margins, so no adaptation takes place.
  if (r == nullptr || MachineStateNow() != 3 || r->ref_done.Load() == 0) return;
  const int min_range = s.min_range.load();
  const int max_range = s.max_range.load();
  const int start_margin = s.start_margin.load();
  const int stop_margin = s.stop_margin.load();
  const int inc_max = s.return_speed_inc.load();
  const int dec_max = s.return_speed_dec.load();
  const int slow = s.slow_speed.load();
  // y_drive_ is used without a test: Execute calls RunMode, and through it this function, when the
  // drive exists.
  const bool y_moving = y_drive_->IsJogging(y_axis_) || y_drive_->IsMoving(y_axis_);
  const bool slow_feed = CurrentJob().slow_feed.load() != 0;
  const bool home = r->home_input.Load() != 0;
  double rpm = return_rpm_.load();
  int select = 1;
  // A margin of 0 would divide by zero: the nearest edge then counts as the whole margin.
  auto share = [](int amount, double distance, int margin) {
    return margin > 0 ? Trunc(amount * distance / margin) : amount;
  };

  if (p > max_range) {
    in.CompSpeed = -600;
    SetRollRamps(16000, 16000);
    LogPrint(GetLog(), log_category_, "MovingRoll Max limit reached: return speed=%d",
             Trunc(rpm));
    select = 0;
  }
  // Releases the latch between feeds, so the next feed with a positive speed is corrected anew.
  if (in.CompSpeed < 1 || !y_moving || slow_feed || home) {
    move_latch_ = false;
  } else if (!move_latch_) {
    move_latch_ = true;
    // Drift between the starts of two feeds. A roll starting further out than last time returned
    // too slowly, so the speed rises, and the reverse. The exponent 0.6 flattens large drifts:
    // 5000 counts give 39, 10000 give 60, and from about 16200 the limit of 80 holds.
    const double d = static_cast<double>(p) - follow_start_position_;
    follow_start_position_ = p;
    const double magnitude = std::pow(std::fabs(d / 10000.0), 0.6) * 60.0;
    const double signed_value = d < 0 ? -magnitude : magnitude;
    const int correction = Trunc(std::clamp(signed_value, -80.0, 80.0));
    rpm += correction;
    LogPrint(GetLog(), log_category_, "return speed: %d (correction: %d) (pos: %d, acc-dec: %d %d)",
             Trunc(rpm), correction, p, r->jog_acc.Load(), r->jog_dec.Load());
    // Takes off more the nearer the roll is to the start: 25000 counts into a margin of 50000 with
    // a step of 15 gives 7, at least 1. The test keeps the result above the slow speed.
    if (p < min_range + start_margin && rpm - dec_max > slow) {
      const double delta = std::fabs(static_cast<double>(p) - (min_range + start_margin));
      const int dec = Clamp(share(dec_max, delta, start_margin), 1, dec_max);
      rpm -= dec;
      LogPrint(GetLog(), log_category_, "return_speed-= %lf, dec=%d, delta=%d", rpm, dec,
               Trunc(delta));
    }
  }
  if (p > max_range - stop_margin && y_moving && !slow_feed) {
    if (!top_latch_) {
      top_latch_ = true;
      // Speeds up the return when the roll barely gains on the belt here, up to 3000. Halfway into
      // the margin, a step of 15 gives 7.
      if (in.CompSpeed < 30 && rpm + inc_max <= 3000) {
        const double delta = static_cast<double>(p) - (max_range - stop_margin);
        const int inc = Clamp(share(inc_max, delta, stop_margin), 1, inc_max);
        rpm += inc;
        LogPrint(GetLog(), log_category_, "return_speed+= %lf,inc=%d,delta=%d,MargineMax:%d",
                 rpm, inc, Trunc(delta), stop_margin);
      }
    }
  } else {
    top_latch_ = false;
  }
  if (p < min_range + start_margin) {
    // The latch starts out set, so a roll that begins in this margin is not slowed for it; it must
    // leave and come back first.
    if (!bottom_latch_) {
      bottom_latch_ = true;
      if (in.CompSpeed > -30 && rpm - dec_max > slow) {
        const double delta = std::fabs(static_cast<double>(p) - (min_range + start_margin));
        const int dec = Clamp(share(dec_max, delta, start_margin), 0, dec_max);
        rpm -= dec;
        LogPrint(GetLog(), log_category_, "return_speed- = %lf,dec=%d,delta=%d", rpm, dec,
                 Trunc(delta));
      }
    }
  } else {
    bottom_latch_ = false;
  }
  // Execute uses the new value for CompSpeed from the next cycle on.
  return_rpm_ = rpm;
  SetDeltaValue2(Trunc(rpm));
  SetDeltaMinClamp(false);
  if (y_drive_->IsJogging(y_axis_)) {
    const QELaxis* y = y_drive_->Axis(y_axis_);
    const double mul = static_cast<double>(roll_delta_.Parameter(0));
    const double div = static_cast<double>(roll_delta_.Parameter(1));
    // While the belt jogs, its jog speed, scaled by the block's ratio plus 10, replaces the return
    // speed written above. At a ratio of 1 to 4, a jog speed of 3000 gives 760; a divisor of 0
    // leaves 10.
    SetDeltaValue2(Trunc((div != 0 ? y->jog_speed.Load() * mul / div : 0) + 10));
    SetDeltaMinClamp(true);
    StopDecel();
  }
  // At the home end a returning roll is braked and a roll without belt feed is held at speed 0.
  // With the belt feeding it gets steep ramps, so that it leaves together with the belt.
  if (home || p < -100) {
    if (in.CompSpeed < 0) {
      in.CompSpeed = 0;
      select = 0;
      StopDecel();
    } else if (!y_moving || slow_feed) {
      in.CompSpeed = 0;
      select = 0;
      SetDeltaMinClamp(true);
    } else {
      SetRollRamps(48000, 48000);
      SetSelectorIndex(el_select_, CentringIndex());
    }
  }
  // Applied once at the end, so that the limit and home cases above can overrule the normal choice
  // of 1.
  MovingRoll_SetSelect(select);
}

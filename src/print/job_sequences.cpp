// The machine-side preparation of a job before its first pass and its closing after the last pass
// or an abort, on the printer-control thread. The start throws its failures (ControlStop); the
// end only logs and always runs to its end.

#include <algorithm>
#include <cstdlib>

#include "platform/clock.h"
#include "print/job_record.h"
#include "print/print_control.h"
#include "print/print_path.h"

namespace print {

namespace {

// The cast drops the fraction toward zero: 1 mm at 720 counts per inch is 28.35 and becomes 28.
std::int32_t MmToCounts(double mm, double resolution) {
  return static_cast<std::int32_t>(mm * resolution / 25.4);
}

}  // namespace

// Height above the media as an absolute Z target. Only the millimetre part is scaled, since the
// offset parameter is added as counts. With a media head height of 2 mm, 0.5 extra and 2540 counts
// per inch, the result is 250 plus the offset.
std::int32_t PrintJobControl::MediaHeadHeightCounts(double extra_mm) {
  return static_cast<std::int32_t>((m_.Settings().media_head_height_mm + extra_mm) *
                                   m_.Parm("Motion.CarriageHeight.EncoderResolution") / 25.4) +
         static_cast<std::int32_t>(m_.Parm("Motion.CarriageHeight.Offset"));
}

// Slow movements are started in phases 1 and -1 and collected in the -2 phases, so the belt and
// the Z axis can move while other steps go on. Each start call therefore needs its -2 call before
// the method returns.
void PrintJobControl::StartJob(PassLoopState& s) {
  Logf("PrintJobControl::StartJob");
  m_.ReleaseSwathePrinted();
  s.pass_counter = 0;
  s.passes_since_spitting = 0;
  s.passes_since_autoclean = 0;
  s.passes_since_blade = 0;
  s.next_washer_threshold = 0;
  const int model = m_.ModelId();
  const JobParameters& p = Job().p;
  const bool jog_models = (model >= 7 && model <= 11) || model == 14;
  // Flag 0x20 slows the feed to jog speed on these models alone; the others take the maximum speed
  // whatever the flag says.
  s.media_feed_speed = static_cast<std::int32_t>(m_.Parm(
      jog_models && (p.job_flags & 0x20) ? "Motion.Belt.JogSpeed" : "Motion.Belt.MaxSpeed"));
  PrepareWinders();
  // The result says nothing about the movement yet; a belt that fails to arrive shows up in the -2
  // call near the end.
  BeltBackMove(-1);
  MovingRollDelay(s, 1);
  if (!m_.StartPrinting()) throw ControlStop{};
  m_.SetOutput(3, 1);
  m_.SetOutput(98, 1);
  // The carriage drive is unpowered at rest (the initialisation and the job end switch it off):
  // a pass move on a drive whose stage has dropped is refused, and the job would print standing.
  m_.SetOutput(28, 1);
  // Job flag 2 also leaves out the roll diameter search, the washer raise and the feed at the end
  // of the job.
  if ((p.job_flags & 2) == 0) m_.SetOutput(9, 1);
  m_.SetOutput(69, static_cast<int>(m_.Parm("Status.Vacuum")));
  m_.SetInkDustExhauster(m_.Parm("Settings.Enable.InkDustExauster") != 0);
  // Must be matched by phase -2 before the carriage leaves: MoveToStart travels in X and relies on
  // the capping being open by then.
  OpenCapping(1);
  if (!m_.Settings().no_pressure_roll) LowerPressureRoll();
  RaiseWasher();
  OpenCapping(-2);
  // Has to come before MoveToStart, because it spits only while the carriage still stands at the
  // capping position.
  PowerSpitting();
  MoveToStart(s);
  MovingRollDelay(s, -2);
  if (!BeltBackMove(-2)) throw ControlStop{"Error while moving belt back"};
  m_.SetLamps(1, 0, 0);
}

void PrintJobControl::PrepareWinders() {
  if (!m_.ExecuteCommand(kCmdUwSetOpMode | kCmdWait, {1}))
    throw ControlStop{"UnWinder fails to enter auto mode"};
  if (!WaitRemote()) throw ControlStop{};
  const int model = m_.ModelId();
  // One small roll is enough: diameters of 65 and 120 start the search, 70 and 120 do not. The
  // command stands last in the condition, so it is sent only when the search is needed.
  if ((model == 10 || model == 11 || model == 14) && (Job().p.job_flags & 2) == 0 &&
      (m_.RollDiameter(ExternalRoll::Unwinder) < 70 ||
       m_.RollDiameter(ExternalRoll::Winder) < 70) &&
      !m_.ExecuteCommand(kCmdUwFindDiameters | kCmdWait, {1}))
    throw ControlStop{"UnWinder fails to find diameters"};
}

// Phase -1 remembers the belt position and starts the move back, phase 1 starts the return to that
// position, and phase -2 waits for whichever is running. Only a failed wait gives false; a model,
// setting or job without the back move gives true in every phase.
bool PrintJobControl::BeltBackMove(int phase) {
  const int model = m_.ModelId();
  if ((model >= 7 && model <= 11) || model == 14) return true;
  ControlSettings settings = m_.Settings();
  if (settings.belt_back_move == 0 || (Job().p.job_flags & 0x10000) == 0) return true;
  // Passing here clears the back move, and no belt command is sent or waited for in this call.
  if (m_.BeltBackMoveSkip() || m_.Input(ControlInput::MediaPresent)) {
    m_.ClearBeltBackMove();
    return true;
  }
  if (model <= 6 || model == 12 || model == 13) {
    // The washer goes down before the belt moves back.
    m_.SetParm("Status.Washer", 0);
    // Lets a washer command still under way finish before the lowering is sent.
    m_.WaitPending(kCmdWasher, 30);
    m_.ExecuteCommand(kCmdWasher | kCmdWait, {0});
  }
  const double y_resolution = m_.Parm("Motion.Belt.EncoderResolution");
  // The range is a percentage: a maximum speed of 2000 with a range of 50 gives 1000.
  const std::int32_t speed = static_cast<std::int32_t>(m_.Parm("Motion.Belt.MaxSpeed") *
                                                       m_.Parm("Motion.Belt.MaxSpeedRange") / 100);
  if (phase == -1) {
    // Has to be read before the command below, as phase 1 measures the way back from it.
    belt_back_position_ = m_.Position('Y');
    // The value is a distance, negative for backwards, unlike the target positions given to the
    // carriage. For 10 mm at 2540 counts per inch and an extra of 5 counts it is -1005.
    m_.ExecuteCommand(kCmdYPosition, {-(MmToCounts(settings.belt_back_move_mm, y_resolution) +
                                        settings.belt_back_move_extra),
                                      1, speed, 0});
  } else if (phase == -2) {
    return m_.WaitPending(kCmdYPosition, 30) != 0;
  } else if (phase == 1) {
    m_.UpdateEncoders();
    const std::int32_t current = m_.Position('Y');
    // Only a forward return is made. With 5000 remembered and 4200 read the belt feeds 800; at
    // 5300 it stays where it is.
    if (belt_back_position_ > current)
      m_.ExecuteCommand(kCmdYPosition, {belt_back_position_ - current, 1, speed, 0});
  }
  return true;
}

// Phase 1 decides whether the change in pass count since the last remembered job calls for the
// moving roll, and notes the time. Phase -2 waits only for what is left of 10 seconds, so start
// steps that took 6 leave about 4. A start time of 0 means no wait.
void PrintJobControl::MovingRollDelay(PassLoopState& s, int phase) {
  if (phase == 1) {
    s.moving_roll_start = 0;
    if (m_.Parm("Options.EnableMovingRoll") == 0) return;
    const int passes = Job().p.passes;
    const int last = last_passes_;
    if (last == passes) return;
    // With no earlier pass count there is nothing to compare, so the first job is only remembered.
    if (last != 0) {
      // The order does not matter: going from 1 to 8 passes counts and so does 8 to 1, while 4 to
      // 8 does not.
      const auto pair = [&](int a, int b) {
        return (last == a && passes == b) || (last == b && passes == a);
      };
      const bool counts = pair(1, 4) || pair(1, 8) || pair(2, 8) || pair(3, 8);
      const int model = m_.ModelId();
      if (counts && (model <= 2 || model == 4)) {
        m_.RequestMovingRoll();
        s.moving_roll_start = platform::MonotonicMs() / 1000;
      }
    }
    // Remembered also when the change did not count, so that the next job is compared with this
    // one.
    last_passes_ = static_cast<std::int16_t>(passes);
  } else if (phase == -2 && s.moving_roll_start != 0) {
    while (platform::MonotonicMs() / 1000 - s.moving_roll_start < 10) m_.Sleep(100);
  }
}

// Models up to 2 open with the capping command, the later ones by moving the Z axis to the print
// height. Phase 1 starts that movement and phase -2 waits for it.
void PrintJobControl::OpenCapping(int phase) {
  Logf("PrintJobControl::OpenCapping %d", phase);
  const int model = m_.ModelId();
  const double x_resolution = m_.Parm("Motion.Carriage.EncoderResolution");
  const std::int32_t capping =
      static_cast<std::int32_t>(m_.Parm("Motion.Carriage.CappingPosition"));
  if (phase == 1) {
    if (model <= 2) {
      m_.ExecuteCommand(kCmdSetCapping, {0});
      return;
    }
    m_.UpdateEncoders();
    // A carriage that should be parked but stands more than 1 mm away is first brought back to the
    // capping position. At 720 counts per inch, 28 counts off is accepted and 29 is not.
    if (Job().p.park_at_end == 1 &&
        std::abs(m_.Position('X') - capping) > MmToCounts(1, x_resolution)) {
      // Waited for, because X is still held until Z has opened.
      if (!m_.ExecuteCommand(kCmdSetCapping | kCmdWait, {0}))
        throw ControlStop{"Fail to move Z axis to open position (to disengage X axis)"};
      if (!m_.ExecuteCommand(
              kCmdXPosition | kCmdWait,
              {capping, 0,
               static_cast<std::int32_t>(m_.Parm("Motion.Carriage.JogSpeed") / 2 *
                                         m_.Parm("Motion.Carriage.MaxSpeedRange") / 100)}))
        throw ControlStop{"Fail to move X axis to capping position (1)"};
    }
    // Model 3 first goes to half a millimetre above the target value and waits, so its final
    // movement always starts from there.
    if (model == 3 &&
        !m_.ExecuteCommand(kCmdZPosition | kCmdWait, {MediaHeadHeightCounts(0.5), 0, 0}))
      throw ControlStop{"Fail to move to Z axis to media height position +.5 mm (1)"};
    const std::int32_t target = MediaHeadHeightCounts(0);
    m_.ExecuteCommand(kCmdZPosition, {target, 0, 0});
    Logf("Z Print Positioning: Encoder pos read: %d cmd: %d", m_.Position('Z'), target);
  } else if (phase == -2) {
    if (model > 2) {
      // Without a Z drive there is nothing to wait for and the height counts as reached.
      if (m_.HasZDrive() && !m_.WaitPending(kCmdZPosition, 30))
        throw ControlStop{"Fail to move to Z axis to media height position"};
      m_.SetRaisedZ(false);
    } else if (!m_.WaitPending(kCmdSetCapping, 30)) {
      throw ControlStop{"Fail to open capping"};
    }
    if (model == 12) m_.Sleep(100);
    m_.UpdateEncoders();
    Logf("OpenCapping: Z Encoder pos: %d ", m_.Position('Z'));
  }
}

void PrintJobControl::LowerPressureRoll() {
  if (!m_.PressureRollEnabled()) return;
  // A roll that is down but has a request pending is not taken as finished; the request is
  // followed to its end.
  if (m_.PressureRollDown() && !m_.PressureRollLowerPending()) return;
  const int model = m_.ModelId();
  // Here the roll counts as lowered only once its drive has stopped as well.
  const bool by_drive = (model == 12 || model == 13) && m_.PressureRollMode() == 2;
  if (by_drive && m_.PressureRollLowerPending()) m_.MovePressureRollDrive();
  m_.RequestPressureRollLower();
  // The unit clears its request when done; a unit that never answers must not hold the job.
  const bool done = WaitBounded(
      [&] { return !m_.PressureRollLowerPending() && !(by_drive && m_.PressureRollMoving()); }, 10);
  // The sensor is checked separately, since a cleared request alone does not prove that the roll
  // is down.
  if (!done || !m_.PressureRollDown()) throw ControlStop{"Pressure roll: sensor down not active"};
}

void PrintJobControl::RaiseWasher() {
  if (!m_.WaitPending(kCmdWasher, 30)) throw ControlStop{"Raise washer error"};
  if (m_.Parm("Status.Washer") == 0 || (Job().p.job_flags & 2) != 0) return;
  if (!m_.ExecuteCommand(kCmdWasher | kCmdWait, {1})) throw ControlStop{"Fail to raise washer"};
  if (m_.ModelId() == 12 && m_.HasBlade() &&
      m_.Parm("Settings.Washer.BladeCleaningFrequency") != 0) {
    m_.MoveBlade(1);
    m_.ClearBladeCleaningRequest();
  }
}

// Optional for the job: a refused or unfinished spit is logged and the start goes on.
void PrintJobControl::PowerSpitting() {
  if (m_.Parm("InkSupply.Spitting.OnPrintEnable") == 0 ||
      m_.Parm("InkSupply.Spitting.OnPrintPowerCount") == 0)
    return;
  const std::int32_t capping =
      static_cast<std::int32_t>(m_.Parm("Motion.Carriage.CappingPosition"));
  if (std::abs(m_.Position('X') - capping) >=
      MmToCounts(1, m_.Parm("Motion.Carriage.EncoderResolution")))
    return;
  if (!m_.Spit(5, 0)) {
    Logf("Execute PowerSpitting error");
    return;
  }
  Logf("Execute PowerSpitting");
  // Nine checks with a sleep of 200 after each, 1800 in all, before the spit is called off.
  for (int k = 0; k < 9; ++k) {
    if (m_.HeadSpitReady()) return;
    m_.Sleep(200);
  }
  Logf(m_.Spit(4, 0) ? "PowerSpitting Abort" : "PowerSpitting Abort error");
  m_.Sleep(1000);
}

void PrintJobControl::MoveToStart(PassLoopState& s) {
  if (!WaitRemote()) throw ControlStop{};
  const JobParameters& p = Job().p;
  if (!m_.ExecuteCommand(
          kCmdXPosition | kCmdWait,
          {p.start_position, 0,
           static_cast<std::int32_t>(m_.Parm("Motion.Carriage.JogSpeed") / 2 *
                                     m_.Parm("Motion.Carriage.MaxSpeedRange") / 100)}))
    throw ControlStop{"Fail to move X axis to starting position"};
  // The commanded target, not an encoder reading; EndJob compares it with the end position.
  s.carriage_position = p.start_position;
  // Z still marked as raised, as EndJob leaves it after a fold, is brought down only now that the
  // carriage is at its start.
  if (!m_.RaisedZ()) return;
  if (!m_.WaitPending(kCmdZPosition, 30)) throw ControlStop{"Error while moving Z axis"};
  if (m_.ModelId() == 3 &&
      !m_.ExecuteCommand(kCmdZPosition | kCmdWait, {MediaHeadHeightCounts(0.5), 0, 0}))
    throw ControlStop{"Fail to move to Z axis to media height position +.5 mm (2)"};
  if (!m_.ExecuteCommand(kCmdZPosition | kCmdWait, {MediaHeadHeightCounts(0), 0, 0}))
    throw ControlStop{"Fail to move to Z axis to media height position (2)"};
  m_.SetRaisedZ(false);
}

// The movements depend on how the job ended: an abort makes none in the chain below, a fold only
// raises Z, and a normal end parks the carriage and feeds the media. Failures are logged and the
// switching off still follows.
void PrintJobControl::EndJob(PassLoopState& s, bool aborting) {
  m_.SetAverageSpeed(0);
  Logf("PrintJobControl::EndJob %s", aborting ? "aborting" : "");
  m_.Sleep(500);
  m_.SuspendHeadPrinting();
  // The parking move below needs the carriage drive powered; it is switched off again after the
  // movements.
  m_.SetOutput(28, 1);
  m_.SetOutput(9, 0);
  m_.SetInkDustExhauster(false);
  m_.SetLamps(0, 0, 0);
  const JobParameters& p = Job().p;
  if (aborting) {
    // BufferedReader::Read gives up on this state at its next time-out.
    JobState.store(kJobAborting);
  } else if (m_.GetStatus(kStatusFoldDetected)) {
    Logf("PrintJobControl::EndJob - Fold detected: can't move to home position");
    m_.ExecuteCommand(kCmdZPosition | kCmdWait, {0, 0, 0});
    m_.SetRaisedZ(true);
  } else if (!m_.GetStatus(kStatusCappingClosed)) {
    BeltBackMove(1);
    if (p.park_at_end == 1) {
      Logf("PrintJobControl::EndJob return to capping");
      bool go_on = true;
      // Z is raised only near or beyond the end position: with an end of 20000, from 19000 on. The
      // command stands last, so parking is cancelled only when a raise was tried and failed.
      if (m_.Parm("Settings.Carriage.RaiseZOnJobEnd") != 0 &&
          s.carriage_position >= p.end_position - 1000 &&
          !m_.ExecuteCommand(kCmdZPosition | kCmdWait, {0, 0, 0})) {
        Logf("PrintJobControl::EndJob - Error while moving z axis to 0 position");
        go_on = false;
      }
      if (go_on) {
        const std::int32_t capping =
            static_cast<std::int32_t>(m_.Parm("Motion.Carriage.CappingPosition"));
        // Capping closes only after the carriage has arrived, and the new position is recorded
        // only when both succeed. The speed is four times that of the start: jog speed 400 and
        // range 50 give 400 here, 100 there.
        if (!m_.ExecuteCommand(
                kCmdXPosition | kCmdWait,
                {capping, 0,
                 static_cast<std::int32_t>(m_.Parm("Motion.Carriage.JogSpeed") * 2 *
                                           m_.Parm("Motion.Carriage.MaxSpeedRange") / 100)}))
          Logf("PrintJobControl::EndJob - Error while moving X axis to home position");
        else if (!m_.ExecuteCommand(kCmdSetCapping | kCmdWait, {1}))
          Logf("PrintJobControl::EndJob - Error while closing capping");
        else
          s.carriage_position = capping;
      }
    }
    const double feeding = m_.Parm("Settings.EndOfPrintFeeding");
    if (feeding != 0 && (p.job_flags & 2) == 0) {
      // The feed is a distance from where the belt stands, so the return started above has to
      // finish first.
      BeltBackMove(-2);
      const std::int32_t distance = MmToCounts(feeding, m_.Parm("Motion.Belt.EncoderResolution"));
      if (!m_.ExecuteCommand(kCmdYPosition | kCmdWait,
                             {distance, 1,
                              static_cast<std::int32_t>(m_.Parm("Motion.Belt.JogSpeed") *
                                                        m_.Parm("Motion.Belt.MaxSpeedRange") / 100),
                              0}))
        Logf("PrintJobControl::EndJob - Error while moving Y axis");
    }
  }
  if (!m_.NoControl() && m_.HasMediaDrive() && !m_.MediaJogging()) {
    if (m_.Input(ControlInput::WasherUp)) m_.SetMediaRestart(true);
    m_.SetOutput(69, 0);
  }
  m_.SetOutput(28, 0);
  m_.SetOutput(9, 0);
  m_.SetOutput(3, 0);
  m_.SetOutput(98, static_cast<int>(m_.Parm("InkSupply.VacuumType")));
  // Collects a belt return that may still be running when the feed was skipped.
  if (!BeltBackMove(-2))
    Logf("PrintJobControl::EndJob - Error while moving Y axis to previous position");
  if (m_.HasMediaDrive()) {
    if (!m_.MediaJogging() && !m_.ExecuteCommand(kCmdUwSetOpMode | kCmdWait, {0}))
      Logf("PrintJobControl::EndJob - Error while moving Y axis");
    m_.InvalidateMediaPosition();
  }
  if (aborting) m_.PollStatus();
}

}  // namespace print

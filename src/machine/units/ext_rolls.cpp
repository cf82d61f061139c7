/*
 * Builds and runs the external unwinder and winder, two sides that share most code and differ by
 * the side index. BuildSide reads the type option and adds the cycle tasks for it: monitoring
 * alone, a drive run from here, or a link to the unit's own PLC. For a driven unit RollTask
 * updates status bits, halts, keys and dancer limits and then steps StateMachine, which commands
 * the drive. While printing, SpeedControl computes the speed that the automatic state uses. The
 * sides keep their state in ExtRolls(), so a side has to be built before its tasks or its speed
 * control can act.
 */
#include "machine/units/ext_rolls.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/model12_record.h"
#include "print/print_path.h"

namespace {

// Stands in a Jog call for an argument that the command leaves as it is.
constexpr int K = QELdrv::kKeep;
constexpr int kMaxRpm = 3000;
constexpr double kPi = 3.14159265358979323846;

// Status word bits.
constexpr std::uint32_t kEndOfMediaBit = 1u << 4;
constexpr std::uint32_t kUnwinderFailureBit = 1u << 5;
constexpr std::uint32_t kUnwinderNotReadyBit = 1u << 7;
constexpr std::uint32_t kWinderFailureBit = 1u << 9;
constexpr std::uint32_t kWinderNotReadyBit = 1u << 10;
constexpr std::uint32_t kWinderMaxDiameterBit = 1u << 11;

// The unit's status byte at the safety controller.
constexpr std::uint8_t kUnitReadyBit = 1u << 5;
constexpr std::uint8_t kUnitFaultBit = 1u << 6;
constexpr std::uint8_t kUnitConnectedBit = 1u << 7;

constexpr int kMediaPresentStatus = 92;
constexpr int kHaltOutput = 1;
constexpr int kMediaMovingOutput = 79;

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

// A missing parameter reads as 0, so an absent PID gain simply switches its term off.
double Parm(const char* name) {
  const QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : 0.0;
}

// The bits of both sides share one word. Atomic or/and change one bit without losing another
// writer's; the relaxed order publishes no other data with it.
void SetStatusBit(std::uint32_t bit, bool on) {
  if (on)
    Ctrl().StatusWord.fetch_or(bit, std::memory_order_relaxed);
  else
    Ctrl().StatusWord.fetch_and(~bit, std::memory_order_relaxed);
}

bool MediaPresent() { return Units().StatusImage[kMediaPresentStatus] != 0; }

double MediaFeedingSpeed() {
  const PlxAppCore* app = GetAppCore();
  return app != nullptr ? app->mediaFeedingSpeed.value.load() : 0.0;
}
double AverageProductionSpeed() {
  const PlxAppCore* app = GetAppCore();
  return app != nullptr ? app->averageProductionSpeed.value.load() : 0.0;
}

void PostPanel(int command, int parameter) {
  if (PlxAppCore* app = GetAppCore()) app->PostPanelCommand(command, parameter);
}

// The velocity is cut to a whole number, and a missing Y axis counts as standing still.
int YVelocity() {
  PLOTTER& m = Plotter();
  const QELaxis* a = m.YAxisDevice ? m.YAxisDevice->Axis(m.YAxis) : nullptr;
  return a ? static_cast<int>(a->actual_velocity) : 0;
}

// The unit number of a side at the safety controller.
int UnitOf(int side) { return side == kExtUnwinderSide ? 4 : 5; }

// What one side's task keeps beside its unit record: the halts it holds.
struct Halts {
  // One pair per side, so a side gives up only the halts it took itself and not those of the other
  // side.
  HeldHalt x, y;
};
Halts& HaltsOf(int side) {
  static Halts halts[kExtSides];
  return halts[side];
}

// Passed on without a length, so the closing null marks the end. The texts stand in the order of
// the state numbers; a new state needs its text at the same position.
const char* const kStates[] = {"IDLE",     "RUN",        "SEARCH T0",  "WAIT RELEASE",
                               "WAIT END", "WAIT END 2", "ENTER AUTO", "WAIT AUTO",
                               "AUTO",     "WAIT_TORQUE", nullptr};

// Drive commands on axis 0 of the side's drive.
void JogDrive(QELdrv* d, bool positive, int speed, int acc, int dec) {
  d->Jog(0, 1, positive ? 1 : 0, speed, acc, dec);
}
// Holding keeps the jog on at speed 0, while ReleaseDrive switches it off. The states hold first
// and release after the torque timeout.
void HoldDrive(QELdrv* d) { d->Jog(0, 1, K, 0, K, K); }
void ReleaseDrive(QELdrv* d) { d->Jog(0, 0, K, K, K, K); }

// Drops what the last run left in the controller; gains, limits and set point stay, so callers set
// those themselves.
void ResetTerms(ZavPID& pid) {
  pid.p_term = 0.0;
  pid.i_term = 0.0;
  pid.d_term = 0.0;
  pid.sample_counter = 0;
}

// The dancer is already scaled to percent, so both forms of the set point take the same number.
void SetPoint(ZavPID& pid, double value) {
  pid.set_point_percent = value;
  pid.set_point_units = value;
}

double Finite(double v) { return std::isfinite(v) ? v : 0.0; }

// The learned direction as the tasks use it: -1, 0 or +1 (-2 and 2 keep their sign).
int Direction(const ExtRollData& r) {
  const double v = r.rollDirection.Get();
  return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0);
}

// The unwinder's direction is mirrored in the unit commands, so changes should go through here or
// the two drift apart.
void SetDirection(int side, int value) {
  ExtRolls().data[side].rollDirection.Set(value);
  if (side == kExtUnwinderSide) UnitCommands().ExtUnwinderDirection = value;
}

// ---- building ----

struct SideNames {
  // Rows are picked by side index, so the order of kSides has to match the side constants: the
  // winder's row is index 0, the unwinder's index 1.
  const char* phase;
  const char* drive;
  int unit_id;
  const char* address;
  int board;
  const char* not_found;
  const char* media_feed_label;
  const char* jog_pid;
  const char* print_pid;
  // The dancer position in percent that the side is controlled to.
  int target;
  const char* plc;
  int plc_unit;
  const char* plc_address;
  const char* emergency[2];
  void (*task)(void*);
  const char* task_name;
  void (*monitor)(void*);
  const char* monitor_name;
  void (*link)(void*);
  const char* link_name;
};

const SideNames kSides[kExtSides] = {
    {"Zav Ex Winder mgr",
     "ExtWinder",
     15,
     "vantel_vek:5->can0:1",
     5,
     "External winder not found",
     "Mediafeed",
     "ExtWinder Jog",
     "ExtWinder Print",
     65,
     "Zav-Link::Winder",
     55,
     "modbus:55",
     {"<Winder left emergency button>", "<Winder right emergency button>"},
     ExtWinder_Task,
     "ExtWinder_Task",
     ExtWinder_MonitorTask,
     "ExtWinder_MonitorTask",
     ExtWinder_ZavLinkTask,
     "ExtWinder_ZavLinkTask"},
    {"Zav Ex Unwinder mgr",
     "ExtUnwinder",
     1,
     "vantel_vek:4->can0:1",
     4,
     "External unwinder not found",
     "Media feed",
     "ExtUnwinder Jog",
     "ExtUnwinder Print",
     30,
     "Zav-Link::Unwinder",
     54,
     "modbus:54",
     {"<Unwinder right emergency button>", "<Unwinder left emergency button>"},
     ExtUnwinder_Task,
     "ExtUnwinder_Task",
     ExtUnwinder_MonitorTask,
     "ExtUnwinder_MonitorTask",
     ExtUnwinder_ZavLinkTask,
     "ExtUnwinder_ZavLinkTask"},
};

// The keypad gets the address of the byte as an integer, so the byte has to outlive the keypad's
// use of it; the bytes passed here lie in the ExtRolls() record, which is not destroyed.
void SetKeypadInput(const char* key, const std::uint8_t* byte) {
  if (QELdrv* keypad = Plotter().KeypadDevice)
    keypad->SetConfig(key, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(byte)), {},
                      {});
}

// Carries on when the drive cannot be created: the tasks are still added, and RollTask returns
// early for as long as the drive is null.
void BuildZavUnit(int side) {
  const SideNames& n = kSides[side];
  ExtRollsRecord& rec = ExtRolls();
  ExtRollData& r = rec.data[side];
  ExtRollUnit& u = rec.unit[side];
  PLOTTER& m = Plotter();

  u.phase.SetStateTable(n.phase, kStates);
  u.emergencyTexts[1] = n.emergency[0];
  u.emergencyTexts[2] = n.emergency[1];

  QELdrv* d = CTRL_CreateDevice({"LXM32M", n.drive, n.unit_id, n.address, ""});
  if (d != nullptr) m.AddDevice(d);
  r.drive = d;
  // Replaces the board's own text: a board that cannot be reached is the unit missing.
  RegisterError(441, n.board, n.not_found, 0);

  // Raw 9800 is 100 percent, so raw 4900 reads as 50.
  r.dancer.factor = 100.0 / 9800.0;
  r.dancer.offset = 0.0;
  r.dancer.SetRawRange(0, 10000);
  // The scale runs backwards: raw 0 is the largest diameter and raw 7876 the smallest, so a rising
  // signal means a shrinking roll.
  r.diameter.factor = (kExtRollMinDiameter - kExtRollMaxDiameter) / 7876.0;
  r.diameter.offset = kExtRollMaxDiameter;
  r.gearRatio = 28.0;
  // A printing width above 2300 lowers the limit to 700 mm; a missing parameter reads as 0 and
  // gives 1000.
  r.maxDiameter = Parm("Motion.Carriage.PrintingWidth") > 2300 ? 700 : 1000;

  if (d != nullptr) {
    d->SetConfig("ConfigFile", "DeviceConfigs/Ext-UWN-01.ccr", {}, {});
    d->BindOutput(0, "Halt", CTRL_ChannelByte(kHaltOutput));
    d->SetConfig("EncoderScaling", 1, 32768, {});
    d->BindDigitalInputAs(0, 10, &r.jogForward, "Jog forward");
    d->BindDigitalInputAs(0, 11, &r.jogReverse, "Jog reverse");
    d->BindDigitalInputAs(0, 12, &r.centerFault, "Center fault");
    d->BindDigitalInputAs(0, 13, &r.mediaFeed, n.media_feed_label);
  }
  // The keypad is given the same bytes that the drive's inputs are bound to, and it is given them
  // even when there is no drive.
  SetKeypadInput("AddInput:9.2", &r.jogForward);
  SetKeypadInput("AddInput:9.1", &r.jogReverse);
  SetKeypadInput("AddInput:1.1", &r.mediaFeed);
  if (d != nullptr) {
    d->BindDigitalOutputAs(0, 10, CTRL_ChannelByte(kMediaMovingOutput), "Media move");
    d->BindAnalogInputAs(0, 11, &r.dancer.raw, "Dancer");
    d->BindAnalogInputAs(0, 12, &r.diameter.raw, "Diameter");
    if (QELaxis* a = d->Axis(0)) {
      a->settings[QELaxis::kPositionRefreshMs] = 1000;
      // The lower bound is negative because the winder is driven with negative speeds.
      a->settings[QELaxis::kJogSpeedMin] = -kMaxRpm;
      a->settings[QELaxis::kJogSpeedMax] = kMaxRpm;
    }
    d->SetConfig("IOM Inhibit Time", 50, {}, {});
  }

  u.jogPid.SetName(n.jog_pid);
  u.printPid.SetName(n.print_pid);
  u.target = n.target;

  // Once for both sides: the unwinder is built first.
  if (side == kExtUnwinderSide || rec.unit[kExtUnwinderSide].kind != kExtRollZav)
    CTRL_AddCycleTask(ExtRoll_AutoReadyTask, "ExtRoll_AutoReadyTask");
  CTRL_AddCycleTask(n.task, n.task_name);
  constexpr std::uint8_t kLine[17] = {1, 255};
  CTRL_DeviceFactory().SetLineLayout(n.board, 0, kLine);
}

void BuildZavLink(int side) {
  const SideNames& n = kSides[side];
  PLOTTER& m = Plotter();
  QELdrv* plc = CTRL_CreateDevice({"SchneiderPLC", n.plc, n.plc_unit, n.plc_address, ""});
  if (plc != nullptr) {
    m.AddDevice(plc);
    // Both sides bind the same PlcOutputs, so two linked units are sent the same values;
    // ZavLinkTask fills them.
    plc->BindAnalogOutput(0, 1, BoundWord(m.PlcOutputs.analog[0]));
    plc->BindAnalogOutput(0, 2, BoundWord(m.PlcOutputs.analog[1]));
    for (int i = 0; i < 3; ++i) plc->BindDigitalOutput(0, 1 + i, BoundByte(m.PlcOutputs.bits[i]));
  }
  (side == kExtUnwinderSide ? m.ExtUnwinderPlcDevice : m.ExtWinderPlcDevice) = plc;
  CTRL_AddCycleTask(n.link, n.link_name);
  CTRL_AddCycleTask(n.monitor, n.monitor_name);
}

void BuildSide(int side, const char* option) {
  ExtRollsRecord& rec = ExtRolls();
  const int kind = static_cast<int>(Parm(option));
  rec.unit[side].kind = kind;
  // Drive, direction and fault delays are put in order before the switch adds tasks that use them.
  rec.data[side].drive = nullptr;
  rec.data[side].rollDirection.Reload();
  if (side == kExtUnwinderSide) UnitCommands().ExtUnwinderDirection = Direction(rec.data[side]);
  // The failure flag rises at once and falls only after the off delay, so a flickering fault bit
  // does not let the axes go in between.
  rec.unit[side].fault.offDelay = 1000;
  rec.unit[side].fault.onDelay = 0;
  switch (kind) {
    case kExtRollUnmanaged:
      CTRL_AddCycleTask(kSides[side].monitor, kSides[side].monitor_name);
      break;
    case kExtRollZav:
      BuildZavUnit(side);
      break;
    case kExtRollZavLink:
      BuildZavLink(side);
      break;
    default:
      break;
  }
  // Loads the torque timeouts, which the state machine needs before its first hold.
  CTRL_RefreshExtRolls();
}

// ---- the tasks ----

// Feeds the unit's Fault bit into its delayed flag; the output is the failure.
bool Failure(int side) {
  // The delayed flag has to be fed every cycle. Each kind of unit has one task that does so:
  // RollTask for a driven unit, MonitorTask for the others.
  ExtRollUnit& u = ExtRolls().unit[side];
  const std::uint8_t status = Plotter().ExternalUnitRecords[UnitOf(side)].status;
  u.fault.Set((status & kUnitFaultBit) != 0 ? 1 : 0);
  return u.fault.Get();
}

// A stop of the X drive (and the Y drive when asked) while requested.
void StopAxes(int side, bool x, bool y) {
  // Has to be called with false as well, since that is what ends a halt taken earlier.
  PLOTTER& m = Plotter();
  Halts& h = HaltsOf(side);
  CTRL_HoldHalt(h.x, m.XAxisDevice, m.XAxis, x);
  CTRL_HoldHalt(h.y, m.YAxisDevice, m.YAxis, y);
}

void MonitorTask(int side) {
  PLOTTER& m = Plotter();
  ExtRollsRecord& rec = ExtRolls();
  const std::uint8_t status = m.ExternalUnitRecords[UnitOf(side)].status;
  const std::int32_t job = JobState.load();
  // The job edge is shared by both sides. Whichever monitor task runs first in a cycle records the
  // media state, and the other then uses that value. It is taken before the connection test so
  // that a disconnected unit does not miss the start of a job.
  if (job != 0 && rec.lastJobState == 0) rec.mediaAtJobStart = MediaPresent() ? 1 : 0;
  rec.lastJobState = job;
  if ((status & kUnitConnectedBit) == 0) {
    StopAxes(side, false, false);
    return;
  }
  // Not ready needs media to be present and, during a job, media at its start as well. A job begun
  // without media keeps the bit clear even if media appears later.
  const std::uint32_t not_ready = side == kExtUnwinderSide ? kUnwinderNotReadyBit : kWinderNotReadyBit;
  const std::uint32_t failure = side == kExtUnwinderSide ? kUnwinderFailureBit : kWinderFailureBit;
  if (job == 0 || rec.mediaAtJobStart != 0)
    SetStatusBit(not_ready, (status & kUnitReadyBit) == 0 && MediaPresent());
  else
    SetStatusBit(not_ready, false);
  const bool failed = Failure(side);
  SetStatusBit(failure, failed);
  StopAxes(side, failed, false);
}

void ZavLinkTask() {
  PLOTTER& m = Plotter();
  const auto word = [](const ScaledPoint& p, double speed) {
    // The speed is in m/s: with gain 1 and offset 0, a speed of 0.5 gives 0.5 * 60 * 1000 / 50 =
    // 600.
    const double v = std::trunc(speed * 60.0 * 1000.0 / 50.0 * p.gain + p.offset);
    // A value beyond the word is kept at its end; not a number gives 0.
    if (!(v == v)) return std::uint16_t{0};
    // The step through a signed 64-bit value makes negatives wrap as two's complement: -600 is
    // sent as 64936.
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(std::clamp(v, -32768.0, 65535.0)));
  };
  IoStore(m.PlcOutputs.analog[0].raw, word(m.PlcOutputs.analog[0], MediaFeedingSpeed()));
  IoStore(m.PlcOutputs.analog[1].raw, word(m.PlcOutputs.analog[1], AverageProductionSpeed()));
  // The two direction bits exclude each other, and from -10 to 10 neither is set.
  const int speed = YVelocity();
  m.PlcOutputs.bits[0] = speed > 10 ? 1 : 0;
  m.PlcOutputs.bits[1] = speed < -10 ? 1 : 0;
  m.PlcOutputs.bits[2] = JobState.load() == kJobPrinting ? 1 : 0;
}

// Jogs at the speed computed for a surface speed in mm/s.
void Compute(int side, double mm_s) {
  ExtRollsRecord& rec = ExtRolls();
  int speed = 0, accel = 0;
  // Nothing moves here: the result is stored in the unit record, and the states hand it to
  // JogDrive.
  ExtRoll_SpeedToRpm(mm_s, rec.data[side], &speed, &accel);
  rec.unit[side].speedRpm = speed;
  rec.unit[side].accel = accel;
}

// Makes one step per cycle. A key jog runs kIdle, kRun, kWaitRelease, kWaitTorque, kWaitEnd,
// kWaitEnd2 and back to kIdle; automatic mode runs kIdle, kEnterAuto, kWaitAuto, kAuto and leaves
// through kWaitTorque. The caller has already filtered the keys, so fwd and rev are not both set,
// and the drive must not be null.
void StateMachine(int side, bool fwd, bool rev, double dancer) {
  ExtRollsRecord& rec = ExtRolls();
  ExtRollData& r = rec.data[side];
  ExtRollUnit& u = rec.unit[side];
  QELdrv* d = r.drive;
  const bool winder = side == kExtWinderSide;
  const bool key = fwd || rev;
  Relaxed<std::uint8_t>& enable = UnitCommands().EnableAutoMode[winder ? UnitCommandState::kExtWinder
                                                                      : UnitCommandState::kExtUnwinder];
  // Read once per step; a state that changes the direction has to read it again.
  const int dir = Direction(r);
  const double t = u.target;
  switch (u.State()) {
    case ExtRollUnit::kIdle:
      if (enable != 0) {
        u.phase.Set(ExtRollUnit::kEnterAuto);
      } else if (key) {
        // The target stays at 67 after the jog, so a later automatic run uses it too, until the
        // unit is built again.
        if (winder) u.target = 67;
        // A value of -1 is a jog that raises the dancer, +1 one that lowers it, and 0 means the
        // direction is not known yet. A raising jog starts only below the target.
        u.jogSign = (static_cast<int>(fwd) - static_cast<int>(rev)) * dir;
        if (u.jogSign >= 0 || dancer < u.target) {
          if (!winder) Compute(side, 150.0);
          u.phase.Set(ExtRollUnit::kRun);
        }
      }
      break;
    case ExtRollUnit::kRun:
      u.dancerAtJogStart = dancer;
      // The key was let go before the jog began, so the drive is released without having moved.
      if (!key) {
        ReleaseDrive(d);
        u.phase.Set(ExtRollUnit::kIdle);
      } else {
        if (winder) Compute(side, 150.0);
        JogDrive(d, fwd, u.speedRpm, u.accel, u.accel);
        u.phase.Set(ExtRollUnit::kWaitRelease);
      }
      break;
    case ExtRollUnit::kWaitRelease: {
      const int s = static_cast<int>(fwd) - static_cast<int>(rev);
      if (dir == 0) {
        // Learns the direction from how the dancer answers the key. Forward with the dancer going
        // from 40 to 44 gives a change of -4, so the direction becomes -1; going from 40 to 36 it
        // becomes +1. Up to 3 percent either way counts as no answer yet.
        const double change = u.dancerAtJogStart - dancer;
        if (change < -3.0)
          SetDirection(side, -s);
        else if (change > 3.0)
          SetDirection(side, s);
        // Uses the direction just learned, as dir still holds the 0 from the start of the step.
        u.jogSign = s * Direction(r);
      }
      if (!key) {
        HoldDrive(d);
        // The timer is reset and called once here, so kWaitTorque measures from this hold and not
        // from an earlier one.
        u.torqueTimer.start = 0;
        u.torqueTimer.Elapsed(0);
        u.phase.Set(ExtRollUnit::kWaitTorque);
      } else if (u.jogSign < 0 && dancer > t) {
        // The dancer has passed the target with the key still down. The state does not change, so
        // the roll stays held until the key is let go.
        HoldDrive(d);
      }
      break;
    }
    case ExtRollUnit::kWaitTorque:
      // A new key or automatic mode ends the wait without releasing the drive, so short jogs
      // follow each other with the drive still held.
      if (key || enable != 0) u.phase.Set(ExtRollUnit::kIdle);
      if (u.torqueTimer.Elapsed(rec.torqueTimeoutMs[side])) {
        ReleaseDrive(d);
        u.phase.Set(ExtRollUnit::kWaitEnd);
      }
      break;
    case ExtRollUnit::kWaitEnd:
      if (!d->IsBusy(0)) {
        u.phase.Set(ExtRollUnit::kWaitEnd2);
        Log(winder ? "Zav Ex WinderRollDirection=%d" : "Zav Ex UnwinderRollDirection=%d", dir);
      }
      break;
    case ExtRollUnit::kWaitEnd2:
      // The key has to be up here, so one pressed while the drive was being released starts no jog
      // until it is let go and pressed again.
      if (!key) u.phase.Set(ExtRollUnit::kIdle);
      break;
    case ExtRollUnit::kEnterAuto: {
      // Picks the turn that brings the dancer to the target. With target 30, dancer 50 and
      // direction 1, towards is -1, the product is negative and the drive turns positive, which
      // lowers the dancer.
      const int towards = dancer >= t ? -1 : 1;
      Compute(side, 150.0);
      const int speed = u.speedRpm, acc = u.accel;
      if (!winder) Log("ENTER_AUTO_MODE UW: speed_rpm=%d, acc=%d", speed, acc);
      // The unwinder brakes with 1.6 times its acceleration, 1600 for 1000; the winder uses the
      // same value for both.
      JogDrive(d, towards * dir < 0, speed, acc,
               winder ? acc : static_cast<int>(std::trunc(1.6 * acc)));
      u.autoTimeout.start = 0;
      u.autoTimeout.Elapsed(0);
      u.phase.Set(ExtRollUnit::kWaitAuto);
      break;
    }
    case ExtRollUnit::kWaitAuto:
      // Close enough is less than 3 percent from the target. A winder without a known direction
      // does not wait for that; kAuto then ends automatic mode.
      if (std::fabs(dancer - t) < 3.0 || (winder && dir == 0)) {
        HoldDrive(d);
        u.autoReady = 1;
        ResetTerms(u.jogPid);
        // The output is a percentage of MaxMediaSpeed and may have either sign, so the roll can
        // turn back while media is fed.
        u.jogPid.SetOutputLimits(-100.0, 100.0);
        SetPoint(u.jogPid, t);
        u.jogPid.kp = winder ? -1.0 : -1.35;
        u.jogPid.ki = 0.0;
        u.jogPid.kff = winder ? -1.0 : 1.0;
        u.jogPid.Enable(true);
        // Cleared so that a job does not start with the entry speed; the printing branch runs at 0
        // until SpeedControl has computed a value.
        u.speedRpm = 0;
        u.feedTimer.start = 0;
        u.phase.Set(ExtRollUnit::kAuto);
      } else if (u.autoTimeout.Elapsed(5000)) {
        // Reported as ready on failure too, because ExtRoll_AutoReadyTask holds back its event
        // until every driven unit has answered.
        u.autoReady = 1;
        enable = 0;
        HoldDrive(d);
        Plotter().RaiseError(winder ? 67 : 66, 2, 0, 0, nullptr);
        PostPanel(105, 0);
        u.phase.Set(ExtRollUnit::kIdle);
      }
      break;
    case ExtRollUnit::kAuto: {
      if (enable == 0) {
        HoldDrive(d);
        u.torqueTimer.start = 0;
        u.torqueTimer.Elapsed(0);
        u.autoReady = 1;
        if (winder) u.phase.Set(ExtRollUnit::kIdle);
        u.phase.Set(ExtRollUnit::kWaitTorque);
        break;
      }
      // RollTask sets the direction to 0 at media end. Without it no turn can be chosen, so
      // automatic mode ends here.
      if (dir == 0) {
        HoldDrive(d);
        u.phase.Set(ExtRollUnit::kWaitTorque);
        enable = 0;
        break;
      }
      const double feeding = MediaFeedingSpeed();
      if (JobState.load() == kJobPrinting) {
        // A band keeps the roll from switching to and fro. With target 65 the winder stops above
        // 75 and runs again below 65; with target 30 the unwinder stops below 25 and runs again
        // above 30. In between no command is sent.
        const bool stop = winder ? dancer > t + 10.0 : dancer < t - 5.0;
        const bool run = winder ? dancer < t : dancer > t;
        if (stop && u.stopped == 0) {
          Log(winder ? "Zav Ex Winder stopped: Plotter.ExtWinder.Sensor=%lf"
                     : "Zav Ex Unwinder stopped: Plotter.ExtUnwinder.Sensor=%lf",
              dancer);
          // Speed 0 brings the roll to rest on the computed ramp; the latch sends this only once
          // per stop.
          JogDrive(d, true, 0, u.accel, u.accel);
          u.stopped = 1;
        } else if (run) {
          // Sent every cycle while running, which also passes on a speed that SpeedControl has
          // changed meanwhile.
          JogDrive(d, dir > 0, u.speedRpm, u.accel, u.accel);
          u.stopped = 0;
        }
      } else if (feeding == 0.0) {
        // With no feed the roll is held only when no job is active; in other job states the last
        // command stands.
        if (JobState.load() == kJobIdle) HoldDrive(d);
        if (key) {
          u.phase.Set(ExtRollUnit::kWaitTorque);
          enable = 0;
          Log(winder ? "Zav Ex Winder AUTO_MODE: Reset EnableAutoMode from AUTO_MODE"
                     : "Zav Ex Unwinder AUTO_MODE: Reset EnableAutoMode from AUTO_MODE");
        } else if (winder && dancer > t + 10.0 && u.stopped == 0) {
          Log("Zav Ex Winder stopped in AUTO_MODE: in Undefined");
          JogDrive(d, true, 0, K, K);
          u.stopped = 1;
        }
      } else if (u.feedTimer.Elapsed(100)) {
        // A belt moving at 3 or less in either direction counts as standing, and the roll is held
        // instead of following the controller.
        const int y = YVelocity();
        if (y >= -3 && y <= 3) {
          HoldDrive(d);
        } else {
          const double max_speed = Model12().MaxMediaSpeed;
          // Feed-forward is the share of the top speed: feeding 0.25 m/s with a maximum of 1 m/s
          // gives 25 percent, and an output of 25 becomes 250 mm/s at the roll. A maximum of 0
          // gives speed 0 instead of a division by zero.
          const double ff = max_speed > 0.0 ? feeding * 100.0 / max_speed : 0.0;
          const double out = Finite(u.jogPid.Update(dancer, ff));
          Compute(side, max_speed * out / 100.0 * 1000.0);
          const int acc = u.accel;
          JogDrive(d, dir > 0, u.speedRpm, acc,
                   winder ? acc : static_cast<int>(std::trunc(1.6 * acc)));
        }
      }
      break;
    }
    default:
      u.phase.Set(ExtRollUnit::kIdle);
      break;
  }
}

// The order of the steps matters: the failure test looks at the keys as pressed, the filtering
// comes after it, and StateMachine runs last so that it sees the filtered keys and a direction
// cleared in this same cycle.
void RollTask(int side) {
  PLOTTER& m = Plotter();
  ExtRollsRecord& rec = ExtRolls();
  ExtRollData& r = rec.data[side];
  ExtRollUnit& u = rec.unit[side];
  QELdrv* d = r.drive;
  if (d == nullptr) return;
  const bool winder = side == kExtWinderSide;
  bool fwd = IoLoad(r.jogForward) != 0;
  bool rev = IoLoad(r.jogReverse) != 0;
  const int dir = Direction(r);
  const double dancer = r.dancer.Value();
  const std::uint8_t status = m.ExternalUnitRecords[UnitOf(side)].status;

  // 1. Not ready.
  if (winder)
    SetStatusBit(kWinderNotReadyBit, dir == 0 && MediaPresent());
  else
    SetStatusBit(kUnwinderNotReadyBit,
                 ((status & kUnitReadyBit) == 0 || dir == 0) && MediaPresent());

  // 2. Failure: the machine stops unless a jog key is held.
  const bool failed = Failure(side);
  SetStatusBit(winder ? kWinderFailureBit : kUnwinderFailureBit, failed);
  // Either key lifts the stop, even both together, although step 4 then treats both as none.
  const bool stop = failed && !fwd && !rev;
  // An unwinder failure halts the belt as well; a winder failure halts the X axis and stops the
  // winder's own drive below.
  StopAxes(side, stop, stop && !winder);
  if (stop && winder) d->Jog(0, 0, 0, K, K, K);

  // 3. The winder's full roll, with 50 mm of hysteresis.
  if (winder) {
    // With a maximum of 700 the bit sets above 700 and clears below 650; in between it keeps its
    // value.
    const double diameter = r.diameter.Value();
    const double maximum = r.maxDiameter;
    if (diameter > maximum)
      SetStatusBit(kWinderMaxDiameterBit, true);
    else if (diameter < maximum - 50.0)
      SetStatusBit(kWinderMaxDiameterBit, false);
  }

  // 4. Keys: both are none; none while the belt jogs.
  if (fwd && rev) fwd = rev = false;
  QELdrv* y = m.YAxisDevice;
  const bool y_jogging = y != nullptr && y->IsJogging(m.YAxis);
  if (y_jogging) {
    fwd = rev = false;
    SetStatusBit(kEndOfMediaBit, false);
  }
  // A jog of the roll or of the belt is what clears the media end reported by step 6.
  if (fwd || rev) SetStatusBit(kEndOfMediaBit, false);

  // 5. Upper limit of the dancer.
  if (!y_jogging) {
    // The latch gives one error per excursion: it is set at 90 and armed again only below 85, so a
    // dancer swinging between 86 and 91 does not repeat it.
    if (m.PrintingON.value.load() && dir != 0 && dancer >= 90.0 && u.limitLatch == 0) {
      d->Jog(0, 0, 0, K, K, K);
      Log(winder ? "Zav EX Winder limit reached! printing phase"
                 : "Zav ex Unwinder limit reached! Printing phase");
      m.RaiseError(winder ? 67 : 66, 1, 0, 0, nullptr);
      u.limitLatch = 1;
    }
  } else {
    // No null test is needed for y, as y_jogging is true only with a device.
    const QELaxis* a = y->Axis(m.YAxis);
    if (a != nullptr && a->jog_direction != 0 && dancer >= 90.0 && u.limitLatch == 0) {
      Log(winder ? "Zav Ex Winder limit reached! Jog Y" : "Zav ex Unwinder limit reached! Jog Y");
      // Here the belt's movement is the cause, so the belt is stopped and not the roll.
      y->Jog(m.YAxis, 0, K, K, K, K);
      PostPanel(105, 0);
      if (dir != 0) m.RaiseError(winder ? 67 : 66, 1, 0, 0, nullptr);
      u.limitLatch = 1;
    }
  }
  if (dancer < 85.0) u.limitLatch = 0;

  // 6. Media end.
  if (dir != 0 && dancer < 5.0) {
    if (!winder && JobState.load() != kJobIdle && Ctrl().RemoteMode.load() != 0) {
      Log("Zav ex Unwinder EnterLocalMode due to media end");
      // Automatic mode is switched off before local mode is entered, so the state machine below
      // already leaves kAuto in this cycle.
      UnitCommands().EnableAutoMode[UnitCommandState::kExtUnwinder] = 0;
      SetStatusBit(kEndOfMediaBit, true);
      CTRL_EnterLocalMode(0);
    }
    // Forgets the direction, which has to be learned again by a key jog. It also ends this step's
    // condition, so media end is handled once.
    SetDirection(side, 0);
  }

  // 7.
  StateMachine(side, fwd, rev, dancer);
}

// Called with an action number: 1 prepares the controller for a job, 2 sets the stored speed to 0,
// 5 computes a new speed and sends it. Units without a drive run from here are skipped silently.
void SpeedControl(int side, int action) {
  ExtRollsRecord& rec = ExtRolls();
  ExtRollData& r = rec.data[side];
  ExtRollUnit& u = rec.unit[side];
  QELdrv* d = r.drive;
  if (u.kind != kExtRollZav || d == nullptr) return;
  const bool winder = side == kExtWinderSide;
  switch (action) {
    case 1: {
      ResetTerms(u.printPid);
      // The unwinder's output stays at 0 or above and the winder's at 0 or below, so neither
      // reverses during a job and the winder's speed is negative or zero.
      if (winder)
        u.printPid.SetOutputLimits(-100.0, 0.0);
      else
        u.printPid.SetOutputLimits(0.0, 100.0);
      // Taken again at each start, because a winder jog may have moved the target.
      SetPoint(u.printPid, u.target);
      const char* prefix = winder ? "Motion.ExtWinder." : "Motion.ExtUnwinder.";
      const auto gain = [prefix](const char* key) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%s", prefix, key);
        return Finite(Parm(name));
      };
      u.printPid.kp = gain("pid_kp");
      u.printPid.ki = gain("pid_ki");
      u.printPid.kff = gain("pid_kff");
      u.printPid.Enable(true);
      u.speedRpm = 0;
      break;
    }
    case 2:
      u.speedRpm = 0;
      break;
    // Works like the feeding branch of kAuto, but with the production speed as feed-forward and
    // the gains from the parameters. The result is also stored, since kAuto restarts a stopped
    // roll with it.
    case 5: {
      const double max_speed = Model12().MaxMediaSpeed;
      const double ff = max_speed > 0.0 ? AverageProductionSpeed() * 100.0 / max_speed : 0.0;
      const double out = Finite(u.printPid.Update(r.dancer.Value(), ff));
      int speed = 0, accel = 0;
      ExtRoll_SpeedToRpm(max_speed * out / 100.0 * 1000.0, r, &speed, &accel);
      u.speedRpm = speed;
      u.accel = accel;
      if (winder) {
        Log("PID_EXT_UPDATE_W-perc=%.4f,prop=%.4f,int=%.4f,ff=%.4f,diam=%.1f", out,
            u.printPid.p_term.Load(), u.printPid.i_term.Load(), u.printPid.ff_term.Load(),
            r.diameter.Value());
        Log("EXT_W_SPEED_ACC speed_rpm=%d, acc=%d", speed, accel);
      }
      JogDrive(d, Direction(r) > 0, speed, accel, accel);
      break;
    }
    default:
      Log("%s speed control: action %d refused", winder ? "ExtWinder" : "ExtUnwinder", action);
      break;
  }
}

// Latches of the diameter log, per side and kind (below the core, above the top, not a number).
std::atomic<std::uint8_t> diameter_logged[kExtSides][3];

}  // namespace

// Created once and not destroyed, because devices keep the addresses of bytes inside it.
ExtRollsRecord& ExtRolls() {
  static ExtRollsRecord* record = new ExtRollsRecord;
  return *record;
}

void CTRL_AddExtUnwinder() { BuildSide(kExtUnwinderSide, "Options.ExternalUnwinderType"); }
void CTRL_AddExtWinder() { BuildSide(kExtWinderSide, "Options.ExternalWinderType"); }

void ExtUnwinder_SpeedControl(PLOTTER&, int action) { SpeedControl(kExtUnwinderSide, action); }
void ExtWinder_SpeedControl(PLOTTER&, int action) { SpeedControl(kExtWinderSide, action); }

// Waits until each driven unit has reported, then sets the event and clears the flags for the next
// round. It is added only along with a driven unit; with none the loop would find nothing to wait
// for and the event would be set every cycle.
void ExtRoll_AutoReadyTask(void*) {
  ExtRollsRecord& rec = ExtRolls();
  for (const ExtRollUnit& u : rec.unit)
    if (u.kind == kExtRollZav && u.autoReady == 0) return;
  if (platform::Event* e = CTRL_CommandEvent(CMD_UW_SETOPMODE)) e->Set();
  for (ExtRollUnit& u : rec.unit) u.autoReady = 0;
}

void ExtUnwinder_Task(void*) { RollTask(kExtUnwinderSide); }
void ExtWinder_Task(void*) { RollTask(kExtWinderSide); }
void ExtUnwinder_MonitorTask(void*) { MonitorTask(kExtUnwinderSide); }
void ExtWinder_MonitorTask(void*) { MonitorTask(kExtWinderSide); }
void ExtUnwinder_ZavLinkTask(void*) { ZavLinkTask(); }
void ExtWinder_ZavLinkTask(void*) { ZavLinkTask(); }

// Motor speed is surface speed over circumference, times the gear ratio. At 150 mm/s, ratio 28 and
// a diameter of 500 mm that is 28 * 60 * 150 / 1570.8, cut to 160 rpm; the acceleration comes to
// 534.
void ExtRoll_SpeedToRpm(double speed_mm_s, const ExtRollData& record, int* speed_rpm,
                        int* accel) {
  const ExtRollsRecord& rec = ExtRolls();
  // The side is found by address, so a copy of the winder's record would use the unwinder's log
  // name and latches.
  const int side = &record == &rec.data[kExtWinderSide] ? kExtWinderSide : kExtUnwinderSide;
  double diameter = record.diameter.Value();
  int kind = -1;
  if (!std::isfinite(diameter)) {
    kind = 2;
    // An unusable reading counts as a full roll, which gives the lowest motor speed for the same
    // surface speed.
    diameter = kExtRollMaxDiameter;
  } else if (diameter < kExtRollMinDiameter) {
    kind = 0;
    diameter = kExtRollMinDiameter;
  } else if (diameter > kExtRollMaxDiameter) {
    kind = 1;
    diameter = kExtRollMaxDiameter;
  }
  // Each kind of bad reading is logged once per side until CTRL_ResetExtRolls clears the latch;
  // otherwise this could write a line every cycle.
  if (kind >= 0 && diameter_logged[side][kind].exchange(1) == 0)
    Log("%s: diameter %.1f mm (raw %d) out of range, %.0f mm used",
        side == kExtWinderSide ? "ExtWinder" : "ExtUnwinder", record.diameter.Value(),
        record.diameter.Raw(), diameter);
  const double ratio = Finite(record.gearRatio);
  const double circumference = diameter * kPi;
  const auto limit = [](double v) {
    // The test comes before the clamp because a clamp does not catch a value that is not a number.
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::trunc(std::clamp(v, -double{kMaxRpm}, double{kMaxRpm})));
  };
  *speed_rpm = limit(ratio * 60.0 * Finite(speed_mm_s) / circumference);
  // The acceleration that gives 500 mm/s² at the roll's surface, within the drive's reach.
  *accel = static_cast<int>(std::trunc(std::clamp(ratio * 500.0 * 60.0 / circumference, 0.0, 1e6)));
}

void CTRL_RefreshExtRolls() {
  ExtRollsRecord& rec = ExtRolls();
  for (ExtRollData& r : rec.data) r.rollDirection.Refresh();
  UnitCommands().ExtUnwinderDirection = Direction(rec.data[kExtUnwinderSide]);
  const auto timeout = [](const char* name) {
    const QELparm* p = QELparm::FindExisting(name);
    // A missing timeout means 30000 here, not the 0 that Parm would give, which would release the
    // drive without the wait.
    const double v = p != nullptr ? p->Value() : 30000.0;
    // The upper bound of 2e9 keeps the value within a signed 32-bit integer.
    return static_cast<std::int32_t>(std::clamp(Finite(v), 0.0, 2e9));
  };
  rec.torqueTimeoutMs[kExtUnwinderSide] = timeout("Motion.ExtUnwinder.TorqueTimeout");
  rec.torqueTimeoutMs[kExtWinderSide] = timeout("Motion.ExtWinder.TorqueTimeout");
}

// Puts both sides back to the state before building. Kind and target become 0, so
// CTRL_AddExtUnwinder and CTRL_AddExtWinder have to run again before a unit works.
void CTRL_ResetExtRolls() {
  ExtRollsRecord& rec = ExtRolls();
  for (int side = 0; side < kExtSides; ++side) {
    ExtRollUnit& u = rec.unit[side];
    u.phase.Set(ExtRollUnit::kIdle);
    u.feedTimer = {};
    u.autoTimeout = {};
    u.torqueTimer = {};
    u.autoReady = 0;
    u.stopped = 0;
    u.limitLatch = 0;
    u.dancerAtJogStart = 0.0;
    u.speedRpm = 0;
    u.accel = 0;
    u.jogSign = 0;
    u.target = 0;
    u.kind = 0;
    u.fault = {};
    ExtRollData& r = rec.data[side];
    // Only forgets the pointer; giving the device back is done by CTRL_ReleaseExtRolls, which has
    // to come first.
    r.drive = nullptr;
    IoStore(r.jogForward, std::uint8_t{0});
    IoStore(r.jogReverse, std::uint8_t{0});
    IoStore(r.centerFault, std::uint8_t{0});
    IoStore(r.mediaFeed, std::uint8_t{0});
    r.dancer.SetRaw(0);
    r.diameter.SetRaw(0);
    r.rollDirection.Reload();
    HaltsOf(side) = {};
    for (auto& l : diameter_logged[side]) l = 0;
  }
  rec.mediaAtJobStart = 0;
  rec.lastJobState = 0;
}

void CTRL_ReleaseExtRolls() {
  for (ExtRollData& r : ExtRolls().data)
    if (r.drive != nullptr) Plotter().ReleaseDevice(&r.drive);
  // Null is what RollTask and SpeedControl test for, so after this both do nothing.
  for (ExtRollData& r : ExtRolls().data) r.drive = nullptr;
}

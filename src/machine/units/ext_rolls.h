#pragma once
// The free-standing unwinder in front of the printer and winder behind it (models 12 and 13):
// their builders, the maker's own unit (an LXM32 on a board of its own, with a dancer and a
// diameter sensor) run by a state machine, the monitor of another maker's unit, the Zav-Link PLC
// words, and the speed controls of the print path.
//
// Threads: the builders run while the machine control starts (the loop is not running); the
// tasks run on the loop thread once per cycle; the speed controls run on the printer-control
// thread and share with the loop only the print controller, the speed and acceleration (relaxed
// atomics) and the drive's request path. Bound inputs are written by the loop's binding copies
// (IoLoad elsewhere). The parameters the loop reads are copies refreshed off the loop
// (CTRL_RefreshExtRolls).

#include <cstdint>

#include "frameworklib/automation/relaxed.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/timing.h"
#include "machine/parm_mirror.h"
#include "machine/plotter.h"
#include "machine/roll_control.h"

// The two sides, in the order the machine record holds them.
enum ExtSide : int { kExtWinderSide = 0, kExtUnwinderSide = 1, kExtSides = 2 };

// The kinds of "Options.ExternalUnwinderType" / "Options.ExternalWinderType".
enum ExtRollKind : int {
  kExtRollNone = 0,
  kExtRollUnmanaged = 1,
  kExtRollZav = 2,
  kExtRollZavLink = 3,
};

// The diameters a roll speed is computed for (mm): the core, and the sensor's top (raw 0).
constexpr double kExtRollMinDiameter = 74.0;
constexpr double kExtRollMaxDiameter = 1098.0;

// What the builder and the drive's bound points fill for one side.
struct ExtRollData {
  explicit ExtRollData(const char* direction_name) : rollDirection(direction_name) {}

  Relaxed<double> gearRatio;
  Relaxed<std::int32_t> maxDiameter;
  DancerInput dancer;    // percent: raw x 100/9800
  DancerInput diameter;  // mm: raw 0 is 1098, raw 7876 is 74
  // Digital inputs of the drive (bound).
  std::uint8_t centerFault = 0;
  std::uint8_t jogForward = 0;
  std::uint8_t jogReverse = 0;
  std::uint8_t mediaFeed = 0;
  // "NVram.ExtUnwinderRollDirection" / "NVram.ExtWinderRollDirection": 0 not learned, +1 or -1.
  ParmMirror rollDirection;
  QELdrv* drive = nullptr;  // written while the loop is not running
};

// The state machine of one side; the loop's own except where noted.
struct ExtRollUnit {
  enum State : int {
    kIdle = 0,
    kRun = 1,
    kSearchT0 = 2,
    kWaitRelease = 3,
    kWaitEnd = 4,
    kWaitEnd2 = 5,
    kEnterAuto = 6,
    kWaitAuto = 7,
    kAuto = 8,
    kWaitTorque = 9,
  };

  QELphase phase;
  ZavPID jogPid;
  ZavPID printPid;  // the speed control's (printer-control thread)
  IntervalTimer feedTimer, autoTimeout, torqueTimer;
  Relaxed<std::uint8_t> autoReady;
  std::uint8_t stopped = 0;
  std::uint8_t limitLatch = 0;
  double dancerAtJogStart = 0.0;
  Relaxed<std::int32_t> speedRpm;
  Relaxed<std::int32_t> accel;
  std::int32_t jogSign = 0;
  Relaxed<std::int32_t> target;
  // Set by the builder.
  Relaxed<std::int32_t> kind;
  // The unit's Fault bit with its 1000 ms off-delay (the loop's).
  DelayedFlag fault;
  // The emergency texts of the unit at the safety controller.
  const char* emergencyTexts[3] = {"", "", ""};

  int State() const { return phase.currentState.load(std::memory_order_relaxed); }
};

struct ExtRollsRecord {
  ExtRollData data[kExtSides] = {ExtRollData{"NVram.ExtWinderRollDirection"},
                                 ExtRollData{"NVram.ExtUnwinderRollDirection"}};
  ExtRollUnit unit[kExtSides];
  // Copies of the parameters the loop reads.
  Relaxed<std::int32_t> torqueTimeoutMs[kExtSides];
  // "Intr. media present" as it was when the job started, and the job state the monitor saw last.
  Relaxed<std::uint8_t> mediaAtJobStart;
  std::int32_t lastJobState = 0;
};
ExtRollsRecord& ExtRolls();

// ---- builders (the loop is not running); unwinder first ----
void CTRL_AddExtUnwinder();
void CTRL_AddExtWinder();

// ---- speed controls (printer-control thread): 1 start, 2 zero speed, 5 update ----
void ExtUnwinder_SpeedControl(PLOTTER& machine, int action);
void ExtWinder_SpeedControl(PLOTTER& machine, int action);

// ---- cycle callbacks (loop thread) ----
void ExtRoll_AutoReadyTask(void* argument);
void ExtUnwinder_Task(void* argument);
void ExtWinder_Task(void* argument);
void ExtUnwinder_MonitorTask(void* argument);
void ExtWinder_MonitorTask(void* argument);
void ExtUnwinder_ZavLinkTask(void* argument);
void ExtWinder_ZavLinkTask(void* argument);

// The drive speed (rpm) and acceleration (rpm/s) of a linear speed in mm/s at the roll's
// surface. The diameter is kept within 74 to 1098 mm (a reading beyond is logged once per side
// and kind), and the results within the drive's speed limits; a speed that is not a number
// gives 0.
void ExtRoll_SpeedToRpm(double speed_mm_s, const ExtRollData& record, int* speed_rpm, int* accel);

// Copies the parameters the loop reads and hands the learned directions to their parameters
// (machine start and every timed-events tick; never the loop).
void CTRL_RefreshExtRolls();
// Releases the two drives (CTRL_ReleaseDevices, after the loop has forgotten its devices).
void CTRL_ReleaseExtRolls();
// Forgets the phases' states, timers, latches and the kinds (tests; a restart keeps them).
void CTRL_ResetExtRolls();

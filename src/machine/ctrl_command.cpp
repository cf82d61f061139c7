#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/machine_host.h"
#include "machine/plotter.h"
#include "platform/clock.h"

namespace {

constexpr int kWaitSliceMs = 1000;

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }

std::int64_t ZCounts(double mm) {
  return CTRL_MmToCounts(Parm("Motion.CarriageHeight.EncoderResolution"), mm);
}
std::int64_t XCounts(double mm) {
  return CTRL_MmToCounts(Parm("Motion.Carriage.EncoderResolution"), mm);
}

void Peek() {
  CTRL_Host().PanelMessageWaiting();
}

bool MediaFeedingOff() {
  const QELparm& p = parms[1325];
  return p.Id() == 1325 && p.Value() != 0;
}

// The test of a command's event and its claim are one step. Nothing else runs under it: no
// guard, no error, no wait, so the loop's thread may take it.
std::mutex& ClaimMutex() {
  static std::mutex mutex;
  return mutex;
}

void RaiseGuard(int code) { GetErrorRegistry().RaiseError(code, 0, 0, 0, nullptr); }

std::int64_t AxisPosition(QELdrv* device, int axis) {
  const QELaxis* a = device ? device->Axis(axis) : nullptr;
  return a ? static_cast<std::int64_t>(a->actual_value) : 0;
}

// Polls every 1 ms while the axis is moving, at most the command's wait limit.
void WaitWhileMoving(QELdrv* device, int axis, int limit_s) {
  const std::int64_t start = platform::MonotonicMs();
  while (device->GetAxisState(axis) == 4) {
    if (platform::MonotonicMs() - start >= static_cast<std::int64_t>(limit_s) * 1000) {
      Log("Axis %s still moving after %d s", device->Name(), limit_s);
      return;
    }
    platform::SleepMs(1);
  }
}

// The guards of a carriage or head-height command: the machine error of the first that fails, 0
// when all pass. Runs on the caller's thread after the claim, outside the claim lock: it may wait
// for the motion unit's encoders.
int GuardError(int code, const int* a) {
  if (ModelId <= 2 && code != CMD_X_JOG) return 0;
  const ControlState& c = Ctrl();
  PLOTTER& m = Plotter();
  const std::int64_t wz = static_cast<std::int64_t>(Parm("Motion.Carriage.WipingPositionZ"));
  const std::int64_t zoff = static_cast<std::int64_t>(Parm("Motion.CarriageHeight.Offset"));
  const bool parked = CTRL_GetStatus(30) != 0;
  switch (code) {
    case CMD_X_HOME: {
      UpdateEncoders();
      const std::int64_t z = AxisPosition(m.ZAxisDevice, m.ZAxis);
      if (!parked) return 55;
      if (m.ZAxisDevice && z < wz + ZCounts(0.4)) return 58;
      return 0;
    }
    case CMD_X_JOG: {
      if (CTRL_GetStatus(11) == 0) return 77;
      if (a[0] == 0 || ModelId <= 2) return 0;
      const std::int64_t z = AxisPosition(m.ZAxisDevice, m.ZAxis);
      if (m.ZAxisDevice && z < wz + ZCounts(0.3) && !parked) return 55;
      if (m.ZAxisDevice && z < zoff - ZCounts(0.4)) return 58;
      return 0;
    }
    case CMD_X_POSITION: {
      const std::int64_t z = AxisPosition(m.ZAxisDevice, m.ZAxis);
      if (c.WiperPositionUnknown && std::llabs(z) > ZCounts(0.3)) return 50;
      if (m.ZAxisDevice && z < wz + ZCounts(0.3) && !parked) return 55;
      if (m.ZAxisDevice && z < zoff - ZCounts(0.4)) return 58;
      return 0;
    }
    case CMD_Z_POSITION: {
      const std::int64_t target = a[0];
      if (c.WiperPositionUnknown && target != 0) return 50;
      if (a[2] != 0) return 0;
      if (!parked && target < wz - ZCounts(0.1)) return 59;
      UpdateEncoders();
      const std::int64_t x = AxisPosition(m.XAxisDevice, m.XAxis);
      const std::int64_t xcap = static_cast<std::int64_t>(Parm("Motion.Carriage.CappingPosition"));
      if (!(std::llabs(x - xcap) <= XCounts(1.2) || target >= zoff - ZCounts(0.1)))
        return 60;
      return 0;
    }
    default:
      return 0;
  }
}

// Sends the motion of an axis command whose event is claimed; false when
// nothing was sent (the event is then given back).
bool Send(int code, const int* a, int limit_s) {
  PLOTTER& m = Plotter();
  constexpr int K = QELdrv::kKeep;
  switch (code) {
    case CMD_X_HOME:
      if (!m.XAxisDevice) return false;
      m.XAxisDevice->Home(m.XAxis, K, K);
      return true;
    case CMD_X_JOG:
      // Only a start reaches an idle axis; anything else is for a jog that runs.
      if (!m.XAxisDevice || (a[0] != 1 && !m.XAxisDevice->IsBusy(m.XAxis))) return false;
      m.XAxisDevice->Jog(m.XAxis, a[0], a[1], K, K, K);
      return true;
    case CMD_X_POSITION: {
      if (!m.XAxisDevice) return false;
      const int acc = a[3] == 0 ? m.CarriageAcceleration / 5 : a[3];
      const int dec = a[4] == 0 ? m.CarriageDeceleration / 5 : a[4];
      WaitWhileMoving(m.XAxisDevice, m.XAxis, limit_s);
      if (const int state = m.XAxisDevice->GetAxisState(m.XAxis); state != 0)
        Log("CMD_X_POSITION GetState=%d", state);
      m.XAxisDevice->Move(m.XAxis, a[1], a[0], a[2], acc, dec, a[5]);
      return true;
    }
    case CMD_Y_HOME:
      return false;
    case CMD_Y_POSITION:
      if (!m.YAxisDevice) return false;
      if (MediaFeedingOff()) return false;
      if ((ModelId <= 6 || ModelId == 12 || ModelId == 13) && Ctrl().BeltRestartPause) {
        Ctrl().BeltRestartPause = 0;
        platform::SleepMs(500);
      }
      WaitWhileMoving(m.YAxisDevice, m.YAxis, limit_s);
      m.YAxisDevice->Move(m.YAxis, a[1], a[0], a[2], K, K, a[3]);
      return true;
    case CMD_Z_HOME:
      if (!m.ZAxisDevice) return false;
      if (CTRL_GetStatus(15) && a[0] == 0 && CTRL_GetStatus(11)) return false;
      m.ZAxisDevice->Home(m.ZAxis, K, K);
      return true;
    case CMD_Z_JOG:
      if (!m.ZAxisDevice || (a[0] != 1 && !m.ZAxisDevice->IsBusy(m.ZAxis))) return false;
      m.ZAxisDevice->Jog(m.ZAxis, a[0], a[1] == 0 ? 1 : 0, K, K, K);
      return true;
    case CMD_Z_POSITION:
      if (!m.ZAxisDevice) return false;
      m.ZAxisDevice->Move(m.ZAxis, a[1], a[0], K, K, K, K);
      return true;
    default:
      return false;
  }
}

// A jog's stop reaches the jog that holds the axis event; it never takes the event from a move or
// a homing of the same axis.
bool StopsHeldJog(int code, int on) {
  if (on != 0) return false;
  PLOTTER& m = Plotter();
  if (code == CMD_X_JOG) return m.XAxisDevice && m.XAxisDevice->IsJogging(m.XAxis);
  if (code == CMD_Z_JOG) return m.ZAxisDevice && m.ZAxisDevice->IsJogging(m.ZAxis);
  return false;
}

void Settle(int code) {
  PLOTTER& m = Plotter();
  switch (code) {
    case CMD_X_HOME:
      if (m.XAxisDevice && m.XAxisDevice->Axis(m.XAxis)->ref_done)
        m.XAxisDevice->Axis(m.XAxis)->error_code = 0;
      CTRL_Sleep(500);
      break;
    case CMD_Z_HOME:
    case CMD_Z_JOG:
    case CMD_Z_POSITION:
      CTRL_Sleep(code == CMD_Z_HOME ? 500 : 100);
      UpdateEncoders();
      CTRL_ApplyAxisSettings(1, 0);
      break;
    case CMD_SET_CAPPING:
      if (ModelId <= 2) CTRL_Sleep(300);
      break;
    default:
      break;
  }
}

// Machines without a belt washer: the washer command has nothing to wait for.
bool NoWasher() {
  return (ModelId > 6 && ModelId != 12 && ModelId != 13) ||
         ((ModelId == 12 || ModelId == 13) && Plotter().WasherDevice == nullptr);
}

}  // namespace

std::int64_t CTRL_MmToCounts(double resolution_cpi, double mm) {
  const double counts = std::trunc(resolution_cpi * mm / 25.4);
  if (!(counts == counts)) return 0;
  if (counts >= 9.2e18) return INT64_MAX;
  if (counts <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(counts);
}

int CTRL_WaitLimit(int code, int argument) {
  switch (code) {
    case CMD_X_HOME:
    case CMD_Z_HOME:
    case CMD_Z_POSITION:
      return 45;
    case CMD_UW_SETOPMODE:
      return argument == 0 ? 3 : 30;
    default:
      return 30;
  }
}

int CTRL_Sleep(int milliseconds) {
  const int steps = milliseconds / 100 < 1 ? 1 : milliseconds / 100;
  for (int i = 0; i < steps; ++i) {
    platform::SleepMs(100);
    Peek();
  }
  return steps;
}

void CTRL_ClearCommandError() {
  if (platform::Event* e = CTRL_CommandEvent(CMD_ERROR)) e->Reset();
}

int CTRL_WaitPending(int code, int seconds) {
  if (CtrlSimulation) {
    platform::SleepMs(100);
    return 1;
  }
  if (code == CMD_Z_POSITION && NoMotionUnit) return 1;
  if (code == CMD_Y_POSITION && MediaFeedingOff()) return 1;
  if (code == CMD_WASHER && NoWasher()) return 1;
  const char* name = CTRL_CommandName(code);
  platform::Event* event = CTRL_CommandEvent(code);
  platform::Event* error = CTRL_CommandEvent(CMD_ERROR);
  if (event == nullptr || error == nullptr || code == CMD_ERROR) {
    Log("Wait pending %s: no such command on this machine", name);
    return 0;
  }
  Log("Wait pending %s", name);
  const std::int64_t start = platform::MonotonicMs();
  for (;;) {
    const int woke = platform::WaitAny({error, event}, kWaitSliceMs);
    if (error->IsSet()) {
      Log("Wait pending %s = ERROR", name);
      break;
    }
    if (woke == 1 || event->IsSet()) {
      Settle(code);
      Log("Wait pending %s = DONE", name);
      return 1;
    }
    if (seconds > 0 &&
        platform::MonotonicMs() - start >= static_cast<std::int64_t>(seconds) * 1000) {
      Log("Wait pending %s = TIMEOUT", name);
      break;
    }
    Peek();
  }
  event->Set();
  Settle(code);
  return 0;
}

int CTRL_ExecuteCommand(int word, int a1, int a2, int a3, int a4, int a5, int a6) {
  if (CtrlSimulation) return 1;
  const int code = word & kCtrlCodeMask;
  const bool wait = (word & kCtrlWaitFlag) != 0;
  const int a[6] = {a1, a2, a3, a4, a5, a6};
  if (code >= kCtrlCommandCount) {
    Log("Unknown command %d refused", code);
    return 0;
  }
  const char* name = CTRL_CommandName(code);
  platform::Event* event = CTRL_CommandEvent(code);
  const bool axis_command = code >= CMD_X_HOME && code <= CMD_Z_POSITION;
  // The stop and the cleaning lower the washer on every model: without one there is nothing to
  // move, and its wait is done at once.
  if (code == CMD_WASHER && NoWasher()) return wait ? 1 : 0;
  if (CTRL_IsUnitCommand(code)) {
    {
      std::lock_guard<std::mutex> lock(ClaimMutex());
      // A wiper jog's stop must reach the jog that holds the event.
      const bool jog_stop = code == CMD_WIPER_JOG && a1 == 0;
      if (event == nullptr || (!event->IsSet() && !jog_stop)) {
        Log("Rejecting %s already in progress!", name);
        return 0;
      }
      Log("Executing %s", name);
      // Commands that never issue themselves again are claimed here; the others test the event
      // as their sub-commands do.
      if (CTRL_UnitCommandClaims(code)) event->Reset();
    }
    return CTRL_RunUnitCommand(code, wait, a);
  }
  if (!axis_command) {
    Log("%s refused: no such command on this machine", name);
    return 0;
  }
  const int limit = CTRL_WaitLimit(code, a1);
  bool held_jog_stop = false;
  {
    std::lock_guard<std::mutex> lock(ClaimMutex());
    held_jog_stop = event != nullptr && !event->IsSet() && StopsHeldJog(code, a1);
    if (event == nullptr || (!event->IsSet() && !held_jog_stop)) {
      Log("Rejecting %s already in progress!", name);
      return 0;
    }
    Log("Executing %s", name);
    // The jog keeps its claim: the axis signals the event once it has stopped.
    if (!held_jog_stop) event->Reset();
  }
  // Only the claim is made under the lock. The guards may wait for the encoders, their error
  // runs the application's filter, and the waits are this caller's alone: a command issued
  // meanwhile (from the loop's unit-error hook, or from a panel message handled while this
  // one settles) is never held up by this one.
  if (const int error = GuardError(code, a); error != 0) {
    if (!held_jog_stop) event->Set();
    RaiseGuard(error);
  } else if (!Send(code, a, limit) && !held_jog_stop) {
    event->Set();
  }
  return wait ? CTRL_WaitPending(code, limit) : 0;
}

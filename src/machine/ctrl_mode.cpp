/*
 * Moves the machine between remote and local mode, and brings it back to an interrupted print pass
 * before printing goes on. Entering remote mode first returns heads and carriage if a printing job
 * was cut off mid-pass, then commands outputs, belt and winders, and raises the remote flag last.
 * Leaving runs the other way round: flag and event drop first, then lamps and outputs go off and
 * the pause time is stamped. Both directions choose their steps by JobState, so it must still
 * describe the running job when they are called.
 */
#include <cmath>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "print/print_path.h"

namespace {

constexpr int kKeepRangeMmPerHead = 110;

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }

std::atomic<std::int64_t>& PauseStart() {
  static std::atomic<std::int64_t> seconds{0};
  return seconds;
}

// Back to where the interrupted pass stopped; false at the first step that
// failed.
bool ReturnToPrintPosition() {
  // Up to model 2 the return is the capping command alone; the height and carriage moves below
  // serve the other models.
  if (ModelId <= 2) return CTRL_ExecuteCommand(CMD_SET_CAPPING | kCtrlWaitFlag, 0) == 1;
  const double h = parms[181].Value();
  const double resolution = Parm("Motion.CarriageHeight.EncoderResolution");
  const auto offset = static_cast<std::int64_t>(Parm("Motion.CarriageHeight.Offset"));
  const auto z_target = [&](double mm) {
    return static_cast<int>(offset + CTRL_MmToCounts(resolution, mm));
  };
  // Model 3 stops at h + 0.5 mm first, so its final move to h starts from that height.
  if (ModelId == 3 &&
      CTRL_ExecuteCommand(CMD_Z_POSITION | kCtrlWaitFlag, z_target(h + 0.5), 0, 0) != 1)
    return false;
  if (CTRL_ExecuteCommand(CMD_Z_POSITION | kCtrlWaitFlag, z_target(h), 0, 0) != 1) return false;
  const int jog = static_cast<int>(Parm("Motion.Carriage.JogSpeed"));
  const int range = static_cast<int>(Parm("Motion.Carriage.MaxSpeedRange"));
  PrintJob& job = CurrentJob();
  // The carriage returns in two legs with a pause between them. Jog speed is a percentage of the
  // range, and the first leg halves it in whole numbers: jog 25 and range 3000 give 12 * 3000 /
  // 100 = 360, then 25 * 3000 / 100 = 750.
  if (CTRL_ExecuteCommand(CMD_X_POSITION | kCtrlWaitFlag, job.interrupted_x_return[0].load(), 0,
                          (jog / 2) * range / 100, 0, 0, 0) != 1)
    return false;
  CTRL_Sleep(1000);
  return CTRL_ExecuteCommand(CMD_X_POSITION | kCtrlWaitFlag, job.interrupted_x_return[1].load(), 0,
                             jog * range / 100, 0, 0, 0) == 1;
}

}  // namespace

std::uint8_t CTRL_IsRemoteMode() { return Ctrl().RemoteMode.load(); }

int CTRL_EnterRemoteMode() {
  ControlState& c = Ctrl();
  PLOTTER& m = Plotter();
  PrintJob& job = CurrentJob();
  Log("CTRL_EnterRemoteMode");
  if (JobState.load() == kJobPrinting && job.pass_interrupted.load()) {
    // A failed step leaves heads and carriage where it stopped: stay in local
    // mode.
    if (!ReturnToPrintPosition()) {
      Log("CTRL_EnterRemoteMode: return to the interrupted pass failed");
      return 0;
    }
    HEAD_SuspendPrinting(0);
    // Cleared only after a complete return. After a failed one it stays set, so the next entry
    // tries the moves again.
    job.pass_interrupted = 0;
  }
  const bool active = JobState.load() != kJobIdle;
  if (active) {
    CTRL_SetOutput(9, 1);
    IoStore(m.Exauster, static_cast<std::uint8_t>(Parm("Settings.Enable.InkDustExauster") != 0));
    if (m.YAxisDevice) {
      const double belt = Parm("Motion.Belt.EncoderResolution");
      // Two heads per color, for example, give 2 * 110 = 220 mm, converted to belt encoder counts.
      const auto distance = CTRL_MmToCounts(
          belt, Parm("HeadsLayout.HeadsPerColor") * static_cast<double>(kKeepRangeMmPerHead));
      const auto speed = static_cast<std::int64_t>(Parm("Motion.Belt.MaxSpeed")) *
                         static_cast<std::int64_t>(Parm("Motion.Belt.MaxSpeedRange")) / 100;
      m.YAxisDevice->SetConfig("MoveToLastRequestedPosition", distance, speed, 0);
    }
  }
  CTRL_SetStatusFlag(kStatusEndOfMedia, false);
  job.fold_handled = 0;
  if (active) {
    if (ModelId == 3 || ModelId == 5 || ModelId == 6) CTRL_ApplyAxisSettings(1, 0);
    CTRL_SetOutput(3, 1);
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1);
    // Rolls not measured yet are measured before the first feed.
    if ((ModelId == 10 || ModelId == 11 || ModelId == 14) &&
        (Units().WinderDiameter.Value() < 70.0 || Units().UnwinderDiameter.Value() < 70.0))
      CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | kCtrlWaitFlag);
  }
  if (platform::Event* e = CTRL_RemoteModeEvent()) e->Set();
  c.RemoteMode = 1;
  return 0;
}

int CTRL_EnterLocalMode(std::uint8_t wait) {
  ControlState& c = Ctrl();
  Log("CTRL_EnterLocalMode");
  if (PlxAppCore* app = GetAppCore()) app->averageProductionSpeed.Set(0.0f);
  if (platform::Event* e = CTRL_RemoteModeEvent()) e->Reset();
  c.RemoteMode = 0;
  // Waiting on the loop thread would stall the loop itself, so a call from there skips the wait
  // even when asked for it.
  if (wait && JobState.load() == kJobPrinting && !QELauto::OnLoopThread()) {
    Log("CTRL_EnterLocalMode - Waiting.......");
    CTRL_WaitPending(CMD_X_POSITION, 30);
    CTRL_WaitPending(CMD_Y_POSITION, 30);
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0);
  }
  PLOTTER& m = Plotter();
  if (UvOption) {
    m.UvLamps.lamp[0] = 0;
    m.UvLamps.lamp[1] = 0;
  }
  IoStore(m.Exauster, std::uint8_t{0});
  CurrentJob().paused = 1;
  c.BeltRestartPause = 1;
  if (JobState.load() != kJobIdle) {
    CTRL_SetOutput(3, 0);
    if (ModelId <= 7 || ModelId == 9) CTRL_SetOutput(9, 0);
  }
  PauseStart() = platform::Clock().Now().seconds;
  Supervision().RemoteIdleStamp = 0;
  return 0;
}

void CTRL_SetPauseStartTime(std::int64_t seconds) { PauseStart() = seconds; }
std::int64_t CTRL_PauseStartTime() { return PauseStart().load(); }

void CTRL_OnCrash() {
  // Local mode comes first because it switches outputs by the old JobState. With the aborting
  // state stored earlier, an idle machine would have those outputs switched too.
  CTRL_EnterLocalMode(0);
  JobState.store(kJobAborting);
}

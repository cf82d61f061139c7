#include "machine/ctrl_axis_settings.h"
#include "machine/machine_host.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "print/print_path.h"

namespace {

double Parm(const char* name) { return QELparm::Find(name)->Value(); }
std::int32_t ParmInt(const char* name) { return static_cast<std::int32_t>(Parm(name)); }

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

// trunc(v) within 32 bits; NaN gives 0.
std::int32_t Trunc32(double v) {
  if (!(v == v)) return 0;
  return static_cast<std::int32_t>(
      std::fmax(-2147483648.0, std::fmin(2147483647.0, std::trunc(v))));
}

// trunc(100000 / ramp) into target; a ramp of 0 or less (a bad file) keeps the value.
void RampToAcceleration(const char* name, Relaxed<std::int32_t>& target) {
  const double ramp = Parm(name);
  if (!(ramp > 0)) {
    Log("CTRL_ApplyAxisSettings: %s=%g ignored", name, ramp);
    return;
  }
  target = Trunc32(1.0 / ramp * 100000.0);
}

void RedrawPages() {
  CTRL_Host().UpdatePages(false);
}

bool Run(int code, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0, int a6 = 0) {
  return CTRL_ExecuteCommand(code | kCtrlWaitFlag, a1, a2, a3, a4, a5, a6) != 0;
}

int JogSpeedX() {
  return Trunc32(Parm("Motion.Carriage.JogSpeed") * Parm("Motion.Carriage.MaxSpeedRange") / 100);
}

// Back to the capping position at jog speed and the capping closed.
bool ReturnAndCap() {
  const bool back =
      Run(CMD_X_POSITION, ParmInt("Motion.Carriage.CappingPosition"), 0, JogSpeedX(), 0, 0, 0);
  return back && Run(CMD_SET_CAPPING, 1);
}

const char* const kCalibratedSpeed[3][2] = {
    {"Motion.Carriage.CalibratedSpeed1Forward", "Motion.Carriage.CalibratedSpeed1Reverse"},
    {"Motion.Carriage.CalibratedSpeed2Forward", "Motion.Carriage.CalibratedSpeed2Reverse"},
    {"Motion.Carriage.CalibratedSpeed3Forward", "Motion.Carriage.CalibratedSpeed3Reverse"},
};

// One search step of a direction's command value: true when the direction is done.
bool SearchStep(std::int64_t target, int& value, int& step, std::int64_t& delta) {
  delta = static_cast<std::int64_t>(CTRL_GetStatus(kCtrlStatus)) - target;
  if (std::llabs(delta) <
      static_cast<std::int64_t>(std::trunc(static_cast<double>(target) * 0.005)))
    return true;
  const int change = step / 2;
  if (delta > 0) value -= change;
  if (delta < 0) value += change;
  step = change;
  return step == 0;
}

}  // namespace

AxisSettingsRecord& AxisSettings() {
  static AxisSettingsRecord record;
  return record;
}

void CTRL_ApplyAxisSettings(int push, int) {
  PLOTTER& m = Plotter();
  AxisSettingsRecord& s = AxisSettings();
  QELdrv* plc = m.MotionPlcDevice;
  if (plc != nullptr) {
    RampToAcceleration("Motion.Carriage.AccelerationRamp", m.CarriageAcceleration);
    RampToAcceleration("Motion.Carriage.DecelerationRamp", m.CarriageDeceleration);
    plc->SetConfig("Approach", m.XAxis, ParmInt("Motion.Carriage.Approach"), {});
    plc->SetConfig("MinThreshold", m.XAxis, ParmInt("Motion.Carriage.MinimumThreshold"), {});
    RampToAcceleration("Motion.Belt.AccelerationRamp", m.BeltAcceleration);
    RampToAcceleration("Motion.Belt.DecelerationRamp", m.BeltDeceleration);
    if (QELaxis* y = plc->Axis(m.YAxis)) {
      y->jog_acc = m.BeltAcceleration.Load();
      y->jog_dec = m.BeltDeceleration.Load();
      y->jog_speed =
          Trunc32(Parm("Motion.Belt.JogSpeed") * Parm("Motion.Belt.MaxSpeedRange") / 100);
    }
    plc->SetConfig("Approach", m.YAxis, ParmInt("Motion.Belt.Approach"), {});
    plc->SetConfig("MinThreshold", m.YAxis, ParmInt("Motion.Belt.MinimumThreshold"), {});
    plc->SetConfig("KeepPosition", m.YAxis, ParmInt("Motion.Belt.SlowTorque"),
                   ParmInt("Motion.Belt.FastTorque"));
  }
  if (m.XAxisDevice != nullptr) {
    if (QELaxis* x = m.XAxisDevice->Axis(m.XAxis)) {
      x->jog_speed = JogSpeedX();
      if (plc != nullptr) {
        x->home_params[0] = ParmInt("Motion.Carriage.ForwardResetSpeed");
        x->home_params[1] = ParmInt("Motion.Carriage.ReverseResetSpeed");
      }
      x->settings[QELaxis::kSoftLimitMin] = ParmInt("Motion.Carriage.MinPulsesLimit");
      x->settings[QELaxis::kSoftLimitMax] = ParmInt("Motion.Carriage.MaxPulsesLimit");
      x->jog_acc = m.CarriageAcceleration.Load();
      x->jog_dec = m.CarriageDeceleration.Load();
    }
  }
  if (m.ZAxisDevice != nullptr) {
    if (QELaxis* z = m.ZAxisDevice->Axis(m.ZAxis)) {
      z->settings[QELaxis::kSoftLimitMin] = ParmInt("Motion.CarriageHeight.MinPulsesLimit");
      z->settings[QELaxis::kSoftLimitMax] = ParmInt("Motion.CarriageHeight.MaxPulsesLimit");
    }
  }
  s.PmuNegativeMin = ParmInt("InkSupply.PMU.NegativePressureMin");
  s.PmuNegativeMax = ParmInt("InkSupply.PMU.NegativePressureMax");
  s.PmuPositiveMin = ParmInt("InkSupply.PMU.PositivePressureMin");
  s.PmuPositiveMax = ParmInt("InkSupply.PMU.PositivePressureMax");
  if (!m.StatusLine.MachineReadyFlag || CtrlSimulation || NoMotionUnit) push = 0;

  std::lock_guard lock(CTRL_SettingsMutex());
  s.ZPositionTolerance =
      ModelId >= 3 ? Trunc32(0.3 * Parm("Motion.CarriageHeight.EncoderResolution") / 25.4) : 0;
  CTRL_UpdateFoldSensorThresholds();
  s.IrPowerRaw = Trunc32(Parm("Settings.Belt.IRpower") * s.IrPowerOut.gain + s.IrPowerOut.offset);
  const std::int32_t heaters = ParmInt("Settings.Belt.HeatersTimeout");
  s.HeatersTimeout = heaters;
  s.HeatersTimeoutPage = heaters;
  s.HeatersTimeoutPageValue = 100;
  s.DryerPower = ParmInt("Settings.Belt.DryerPower");
  s.DryerTemperature = ParmInt("Settings.Belt.DryerTemperature");
  s.ExtractionFactor =
      static_cast<float>(Parm("Motion.Belt.KExtraction") *
                         ((Parm("Settings.Belt.ExtractionCompensation") + 100) / 100));
  s.ExtractionDelay = Parm("Status.Extraction") == 1 ? 1000 : 0;
  s.PressureRollTimeout = ParmInt("Settings.Belt.PressureRollTimeout");
  if (ModelId == 12 || ModelId == 13) {
    if (m.MovingRollDevice != nullptr) {
      m.MovingRollDevice->SetConfig(
          "SetPoint", Trunc32(Parm("Status.PressureRollTemperatureSetpoint") * 10), {}, {});
      m.MovingRollDevice->SetConfig("Run", 1, {}, {});
    }
    if (m.BeltHeaterDevice != nullptr) {
      m.BeltHeaterDevice->SetConfig("SetPoint", Trunc32(Parm("Settings.Belt.HeaterPower") * 10), {},
                                    {});
      m.BeltHeaterDevice->SetConfig("Run", ParmInt("Status.BeltHeater"), {}, {});
    }
  }
  if (push && plc != nullptr) plc->UpdateParameters();
}

void CTRL_StopAllAxes() {
  PLOTTER& m = Plotter();
  const int keep = QELdrv::kKeep;
  if (m.XAxisDevice) m.XAxisDevice->Jog(m.XAxis, 0, keep, keep, keep, keep);
  if (m.YAxisDevice) m.YAxisDevice->Jog(m.YAxis, 0, keep, keep, keep, keep);
  if (m.ZAxisDevice) m.ZAxisDevice->Jog(m.ZAxis, 0, keep, keep, keep, keep);
}

std::int64_t CTRL_CalibrationTarget(int step, double resolution_cpi, int divisor) {
  if (divisor <= 0) return -1;
  const double t = std::trunc((step * 10000.0 + 20000.0) * resolution_cpi / divisor);
  if (!(t >= 0 && t <= 2147483647.0)) return -1;
  return static_cast<std::int64_t>(t);
}

int CTRL_CalibrateCarriageSpeed() {
  PLOTTER& m = Plotter();
  AxisSettingsRecord& s = AxisSettings();
  if (!Run(CMD_SET_CAPPING, 0)) return 0;
  const double resolution = Parm("Motion.Carriage.EncoderResolution");
  bool failed = false;
  for (int step = 0; step < 3; ++step) {
    if (failed) {
      Log("CTRL_CalibrateCarriageSpeed aborted (%d)", step);
      break;
    }
    const std::int64_t target = CTRL_CalibrationTarget(step, resolution, Heads().speed_divisor);
    if (target < 0) {
      Log("CTRL_CalibrateCarriageSpeed: no target for resolution %g", resolution);
      failed = true;
      continue;
    }
    int vf = 256;
    int vr = 256;
    int df = 256;
    int dr = 256;
    bool forward_done = false;
    bool reverse_done = false;
    s.CalibrationProgress[step][0] = 1;
    s.CalibrationProgress[step][1] = 1;
    RedrawPages();
    while (!(forward_done && reverse_done)) {
      if (!Run(CMD_X_POSITION, ParmInt("Motion.Carriage.MaintenancePosition"), 0, vf,
               m.CarriageAcceleration, m.CarriageDeceleration, 0)) {
        failed = true;
        break;
      }
      std::int64_t delta = 0;
      if (!forward_done && SearchStep(target, vf, df, delta)) {
        forward_done = true;
        if (QELparm* p = QELparm::FindExisting(kCalibratedSpeed[step][0])) p->Set(vf, false);
        s.CalibrationProgress[step][0] = 3;
        RedrawPages();
      }
      if (!Run(CMD_X_POSITION, ParmInt("Motion.Carriage.CappingPosition"), 0, vr,
               m.CarriageAcceleration, m.CarriageDeceleration, 0)) {
        failed = true;
        break;
      }
      if (!reverse_done) {
        const std::int32_t measured = CTRL_GetStatus(kCtrlStatus);
        if (SearchStep(target, vr, dr, delta)) {
          reverse_done = true;
          Log("REV_OK[%d]: %d=%.3f (%d delta=%d)", step, vr,
              resolution > 0 ? measured * 25.4 / resolution / 1000 : 0.0, measured,
              static_cast<int>(delta));
          if (QELparm* p = QELparm::FindExisting(kCalibratedSpeed[step][1])) p->Set(vr, false);
          s.CalibrationProgress[step][1] = 3;
          RedrawPages();
        }
      }
    }
  }
  return ReturnAndCap() ? 1 : 0;
}

int CTRL_CheckDualXEncoders() {
  AxisSettingsRecord& s = AxisSettings();
  s.DualEncoderCheckRunning = 1;
  if (!Run(CMD_SET_CAPPING, 0)) return 0;
  std::FILE* file = std::fopen("dual_x_enc_check.txt", "w");
  if (file == nullptr) Log("CTRL_CheckDualXEncoders: cannot create dual_x_enc_check.txt");
  CTRL_SetOutput(27, 1);
  ZavHC_SetReportInterval(25);
  const double resolution = Parm("Motion.Carriage.EncoderResolution");
  const double width = Parm("Motion.Carriage.PrintingWidth");
  const int speed = Trunc32(Parm("Motion.Carriage.MaxSpeedRange") * 2 / 100);
  for (double x = 400.0; x < width && s.DualEncoderCheckRunning; x += 0.5) {
    const std::int32_t counts = Trunc32(x * resolution / 25.4);
    if (!Run(CMD_X_POSITION, counts, 0, speed, 1000, 1000, 0)) break;
    CTRL_Sleep(1000);
    if (file != nullptr) {
      std::fprintf(file, "%d,%d,%d\n", CTRL_GetStatus(19), Heads().carriage_encoder[0].load(),
                   Heads().carriage_encoder[1].load());
      std::fflush(file);
    }
  }
  ZavHC_SetReportInterval(0);
  const bool ok = ReturnAndCap();
  if (ok) CTRL_SetOutput(27, 0);
  if (file != nullptr) std::fclose(file);
  return ok ? 1 : 0;
}

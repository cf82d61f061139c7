/*
 * Builds the machine from parameters: it creates the enabled devices, binds their inputs and
 * outputs to shared records, scales the sensors and sets up the roll controllers and cycle tasks.
 * The builder first clears what an earlier build left, then picks the variant and width that steer
 * many later branches. Small helpers carry the repeated work: addresses, partial axis settings,
 * common roll drive settings and sensor scaling. The order matters where one step reads what
 * another wrote, such as input thresholds after dancer factors and motor top speeds after jog
 * limits.
 */
#include "machine/model10_builder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/machine_tasks.h"
#include "machine/roll_control.h"

namespace {

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

// Find's result is dereferenced directly, so the name must exist in the parameter table.
double Parm(const char* name) { return QELparm::Find(name)->Value(); }
double ParmById(int id) { return QELparm::ById(id).Value(); }

// A plain substring search: the option also matches inside a longer word. Without an application
// core the answer is false.
bool HasOption(const char* option) {
  const PlxAppCore* app = GetAppCore();
  return app != nullptr && app->CommandLine().find(option) != std::string::npos;
}

QELdrv* Register(QELdrv* device) {
  if (device != nullptr) Plotter().AddDevice(device);
  return device;
}

// Two bindings to one channel link devices without further code: the I/O module's Emergency input
// writes channel 1, and the drives' Halt outputs use the same byte.
std::uint8_t* Byte(int channel) { return CTRL_ChannelByte(channel); }

// Parameter ids for ParmById; each holds the sensor distance of one big-roll drive, as
// ScaleDiameter needs it.
constexpr int kDiamSensWinderBigRoll = 1048;
constexpr int kDiamSensUnwinderBigRoll = 1065;
constexpr int kDiamSensUnwinder1000 = 1067;
constexpr int kDiamSensUnwinder500 = 1068;

// The address of a node: IXXAT with "-usb2can", else the given line of board 1.
const char* Address(int node, int line, char* out, int size) {
  if (Plotter().UseUsbCan)
    std::snprintf(out, static_cast<std::size_t>(size), "ixxat_can:%d", node);
  else
    std::snprintf(out, static_cast<std::size_t>(size), "vantel_vek:1->can%d:%d", line, node);
  return out;
}

// A partial set of axis settings. -1 means not given, except for the jog limits, where negative
// speeds are legal and INT32_MIN marks the gap.
struct AxisValues {
  int home_low = -1, home_high = -1, home_acc = -1, home_dec = -1;
  int jog_speed = -1, jog_acc = -1, jog_dec = -1, move_acc = -1, move_dec = -1;
  int jog_min = INT32_MIN, jog_max = INT32_MIN;
  int refresh_ms = -1, current = -1;
  bool startup_flag = false;
};

// Writes only the given fields, so calls can be layered: a later one with just refresh_ms leaves
// the jog values of an earlier one alone. A missing device or axis makes it a no-op.
void Apply(QELdrv* d, const AxisValues& v) {
  QELaxis* a = d ? d->Axis(0) : nullptr;
  if (a == nullptr) return;
  if (v.home_low >= 0) a->home_params[0] = v.home_low;
  if (v.home_high >= 0) a->home_params[1] = v.home_high;
  if (v.home_acc >= 0) a->homing_acc = v.home_acc;
  if (v.home_dec >= 0) a->homing_dec = v.home_dec;
  if (v.jog_speed >= 0) a->jog_speed = v.jog_speed;
  if (v.jog_acc >= 0) a->jog_acc = v.jog_acc;
  if (v.jog_dec >= 0) a->jog_dec = v.jog_dec;
  if (v.move_acc >= 0) a->move_acc = v.move_acc;
  if (v.move_dec >= 0) a->move_dec = v.move_dec;
  if (v.jog_min != INT32_MIN) a->settings[QELaxis::kJogSpeedMin] = v.jog_min;
  if (v.jog_max != INT32_MIN) a->settings[QELaxis::kJogSpeedMax] = v.jog_max;
  if (v.refresh_ms >= 0) a->settings[QELaxis::kPositionRefreshMs] = v.refresh_ms;
  if (v.current >= 0) a->settings[QELaxis::kCurrentLimit] = v.current;
  // Only sets bit 0; a false flag leaves a bit set earlier as it is.
  if (v.startup_flag) a->settings[QELaxis::kOptions] = a->settings[QELaxis::kOptions] | 1;
}

// The common settings of a roll drive: halt on the emergency input, speed in drive units.
void CommonRoll(QELdrv* d, int jog_acc) {
  if (d == nullptr) return;
  d->BindOutput(0, "Halt", Byte(1));
  d->SetConfig("EncoderScaling", 1, 32768, {});
  AxisValues v;
  v.jog_speed = 300;
  v.jog_acc = jog_acc;
  v.jog_dec = 3000;
  v.jog_max = 2000;
  v.jog_min = -2000;
  Apply(d, v);
}

// Has to run after CommonRoll, which sets the limit to 2000; without a device or axis the result
// is 0.
int JogMax(QELdrv* d) {
  const QELaxis* a = d ? d->Axis(0) : nullptr;
  return a ? static_cast<int>(a->settings[QELaxis::kJogSpeedMax]) : 0;
}

// A big-roll diameter sensor: 2D + 74 mm at raw 0, the core at raw (D x 10000) / 650.
void ScaleDiameter(ScaledPoint& p, int distance, const char* what) {
  // Distance 650 gives full 10000, gain -1300 / 10000 = -0.13 and offset 1374, so raw 0 reads 1374
  // mm and raw 10000 the 74 mm core. The division is in integers, yet only a distance of 0 makes
  // it 0, as 1 already gives 15.
  const int full = distance * 10000 / 650;
  if (full == 0) {
    // No distance, no scale: the diameter reads 0 (unknown) rather than dividing by zero.
    Log("%s: DiamSensDistance %d gives no diameter scale", what, distance);
    p.gain = 0.0;
    p.offset = 0.0;
    return;
  }
  p.gain = -static_cast<double>(2 * distance) / full;
  p.offset = 2.0 * distance + kRollCoreMm;
}

// For dancers wired to a drive, whose word is taken as 0 to 10000. With factor -1/95 and offset
// 100, raw 0 gives 100 and raw 9500 gives 0.
void RawRangeDancer(DancerInput& in, double factor, double offset) {
  in.factor = factor;
  in.offset = offset;
  in.SetRawRange(0, 10000);
}

// A dancer read over the sensor's whole word: its percent is its value.
void RawFactor(DancerInput& in, double factor, double offset) {
  in.factor = factor;
  in.offset = offset;
  in.SetRawRange(0, 65535);
}

// Unlike the two helpers above, the limits come in scaled units: at factor 500/65535 the full word
// is 500. An empty span is only logged and does not stop the build.
void RangeDancer(DancerInput& in, double factor, double offset, double minimum, double maximum,
                 const char* what) {
  in.factor = factor;
  in.offset = offset;
  in.SetRange(minimum, maximum);
  if (in.raw_span == 0)
    Log("%s: range %.0f..%.0f is empty, the dancer reads 50%%", what, minimum, maximum);
}

// The raw step that equals 0.1 scaled units: factor 500/65535 gives 13.1, cut to 13. An unscaled
// sensor gives 0, and the finite test keeps an overflowing quotient of a tiny factor from being
// cast to int, which is undefined.
int Threshold(double factor) {
  if (factor == 0.0) return 0;
  const double t = std::trunc(0.1 / factor);
  return std::isfinite(t) ? static_cast<int>(t) : 0;
}

void DefineRoll(RollUnit& unit, const char* phase, const char* pid) {
  unit.phase.Define(phase, {"IDLE", "RUN", "SEARCH T0", "WAIT RELEASE", "WAIT END", "WAIT END 2",
                            "ENTER AUTO", "WAIT AUTO", "AUTO"});
  unit.done = 0;
  unit.pid.SetName(pid);
  unit.pid.SetOutputLimits(-100, 100);
}

void SetPoint(ZavPID& pid, double value) {
  pid.set_point_percent = value;
  pid.set_point_units = value;
}

// Expects the dancer factors cleared by the builder, since variants 1 and 2 leave some of them for
// the drive sections to fill. Dancer scalings and cycle tasks are set even when the module could
// not be created; only the device calls are guarded.
void BuildIoModule(PLOTTER& m, bool wide, int variant) {
  Model10Record& io = Model10();
  MachineTasksRecord& t = MachineTasks();
  RollControlRecord& rc = RollControl();
  UnitsRecord& u = Units();
  char address[40];
  // The wide machine carries a second output module as number 4, needed for vacuum zones 4 and 5.
  QELdrv* d = Register(CTRL_CreateDevice({"VEK112", "IO Module", 1, Address(1, 0, address, 40),
                                          wide ? "1:106,2:131,3:105,4:105" : "1:106,2:131,3:105"}));
  m.IoModuleDevice = d;
  if (d != nullptr) {
    d->BindDigitalOutputAs(3, 16, Byte(79), "Media fwd");
    d->BindDigitalOutputAs(3, 12, BoundByte(io.power_off), "Power off");
    d->BindDigitalInputAs(1, 1, BoundByte(t.FrontMediaForwardKey), "Media fwd");
    d->BindDigitalInputAs(1, 2, BoundByte(t.FrontPauseKey), "Pause button");
    d->BindDigitalInputAs(1, 3, BoundByte(t.RollKeyForward[kFrontUnwinderKey]), "Unwinder Fwd");
    d->BindDigitalInputAs(1, 4, BoundByte(t.RollKeyReverse[kFrontUnwinderKey]), "Unwinder Rev");
    d->BindDigitalInputAs(1, 5, BoundByte(t.RollKeyForward[kFrontWinderKey]), "Winder Fwd");
    d->BindDigitalInputAs(1, 6, BoundByte(t.RollKeyReverse[kFrontWinderKey]), "Winder Rev");
    d->BindDigitalOutputAs(3, 5, Byte(68), "Heads power");
    // In variants 1 and 2 the unwinder dancer is wired to an unwinder drive, and in variant 1 the
    // winder dancer to the winder drive. Binding them here too would give one raw word two
    // writers.
    if (variant == 0) d->BindAnalogInputAs(2, 1, &rc.unwinder_dancer.raw, "Unwinder sens");
    if (variant == 0 || variant == 2)
      d->BindAnalogInputAs(2, 2, &rc.winder_dancer.raw, "Winder sens");
    d->BindDigitalInputAs(1, 9, BoundByte(u.StatusImage[64]), "Tsw dryer fan");
    d->BindDigitalInputAs(1, 10, BoundByte(u.StatusImage[65]), "Tsw dryer heat");
    d->RenamePoint("D.IN:1:11", "Tsw exaust");
    d->BindDigitalInputAs(1, 14, Byte(1), "Emergency");
    d->BindDigitalInputAs(1, 15, BoundByte(t.PhasesOk), "Phases OK");
    d->BindDigitalInputAs(1, 16, BoundByte(u.StatusImage[75]), "IR lamps OK");
    const int zones = wide ? 5 : 3;
    static const char* const kLabels[5][2] = {{"Vacuum 1sx", "Vacuum 1dx"},
                                              {"Vacuum 2sx", "Vacuum 2dx"},
                                              {"Vacuum 3sx", "Vacuum 3dx"},
                                              {"Vacuum 4sx", "Vacuum 4dx"},
                                              {"Vacuum 5sx", "Vacuum 5dx"}};
    for (int z = 0; z < zones; ++z) {
      // Zone index 2 uses points 3 and 11 of module 3, index 3 points 1 and 9 of module 4.
      // Continuing on module 3 would put index 3 on point 12, the Power off output. Both outputs
      // of a zone share one byte and so switch together.
      const int module = z < 3 ? 3 : 4;
      const int point = z < 3 ? z + 1 : z - 2;
      d->BindDigitalOutputAs(module, point, BoundByte(t.VacuumZone[z]), kLabels[z][0]);
      d->BindDigitalOutputAs(module, point + 8, BoundByte(t.VacuumZone[z]), kLabels[z][1]);
    }
    d->BindDigitalOutputAs(3, 13, BoundByte(t.DryerFan), "Dryer fan");
    d->BindDigitalOutputAs(3, 14, BoundByte(t.DryerHeater), "Dryer heater");
    d->BindDigitalOutputAs(3, 15, BoundByte(t.ExternalDryer), "External dryer");
    d->BindAnalogOutputAs(2, 1, BoundWord(t.IrPower), "IR power");
    d->BindDigitalOutputAs(3, 6, BoundByte(t.IrEnable), "IR enable");
    // Turns a percentage into the full output word: 100 x 655.35 = 65535.
    t.IrPower.gain = 655.35;
    t.IrPower.offset = 0.0;
  }
  // The unwinder dancer of the standard variant.
  if (variant != 1 && variant != 2) {
    if (d) d->SetConfig("AI Inhibit Time", 2, 1, {});
    // Type 1 treats the whole word as percent; other types take their usable part from the range
    // parameters. Variants 1 and 2 skip this, as their unwinder section scales the dancer.
    if (Parm("Motion.Unwinder.Type") == 1)
      RawFactor(rc.unwinder_dancer, -100.0 / 65535.0, 100.0);
    else
      RangeDancer(rc.unwinder_dancer, 500.0 / 65535.0, 0.0, Parm("Motion.Unwinder.RangeMin"),
                  Parm("Motion.Unwinder.RangeMax"), "Unwinder dancer");
  }
  // The winder dancer unless the winder is a big roll.
  if (variant != 1) {
    if (Parm("Motion.Winder.Type") == 1) {
      if (d) d->SetConfig("A Refresh", 2, 2, {});
      if (d) d->SetConfig("AI Filter", 2, 4, {});
      RawFactor(rc.winder_dancer, -100.0 / 65535.0, 100.0);
    } else {
      if (d) d->SetConfig("A Refresh", 2, 4, {});
      if (d) d->SetConfig("AI Filter", 2, 16, {});
      RangeDancer(rc.winder_dancer, 500.0 / 65535.0, 0.0, Parm("Motion.Winder.RangeMin"),
                  Parm("Motion.Winder.RangeMax"), "Winder dancer");
    }
  }
  CTRL_AddCycleTask(CTRL_DryerAndIRTask, "CTRL_DryerAndIRTask");
  if (d) {
    // Must follow the scaling above, because the step is derived from the factor. A dancer wired
    // to a drive still has factor 0 here and gets threshold 0.
    d->SetConfig("AI Threshold", 2, 1, Threshold(rc.unwinder_dancer.factor));
    d->SetConfig("AI Threshold", 2, 2, Threshold(rc.winder_dancer.factor));
  }
  CTRL_AddCycleTask(CTRL_MediaMoveTask, "CTRL_MediaMoveTask");
  CTRL_AddCycleTask(CTRL_VacuumZonesTask, "CTRL_VacuumZonesTask");
  CTRL_AddCycleTask(CTRL_PhaseCheckTask, "CTRL_PhaseCheckTask");
}

}  // namespace

Model10Record& Model10() {
  static Model10Record* record = new Model10Record;  // the loop may outlive static destruction
  return *record;
}

// The machine passed in must be the object Plotter() returns: the slots and UseUsbCan are written
// through m, while Register and Address go through Plotter().
bool CTRL_BuildModel10Machine(PLOTTER& m) {
  DeviceFactory& factory = CTRL_DeviceFactory();
  UnitsRecord& u = Units();
  RollControlRecord& rc = RollControl();
  Model10Record& io = Model10();
  char address[40];
  bool feeder_vacuum_task = false;

  factory.SetBoardName(1, "Plotter");
  // Set before the first device is created, because Address reads it.
  m.UseUsbCan = HasOption("-usb2can") ? 1 : 0;
  MachineTasksRecord& t = MachineTasks();
  // Key bytes are cleared because the new configuration may not bind them all again, and a key
  // held at the last stop would then stay pressed.
  for (std::uint8_t& key : rc.keys) IoStore(key, std::uint8_t{0});
  for (Relaxed<std::uint8_t>* key :
       {&t.FrontMediaForwardKey, &t.RearMediaForwardKey, &t.FrontPauseKey, &t.RearPauseKey,
        &t.FeederNotReady, &t.FeederWinderReverseRequest})
    *key = 0;
  for (int k = 0; k < MachineTasksRecord::kRollKeys; ++k) {
    t.RollKeyForward[k] = 0;
    t.RollKeyReverse[k] = 0;
  }
  // Scalings come from this build alone: a restart never reads the machine before it.
  for (DancerInput* dancer : {&rc.unwinder_dancer, &rc.winder_dancer, &rc.feeder_dancer}) {
    dancer->factor = 0.0;
    dancer->offset = 0.0;
    dancer->SetRawRange(0, 0);
  }
  // The diameters too, unscaled unless a sensor scales them below. A diameter read under another
  // scaling is dropped at the end: a big roll's sensor word would read as a standard roll's
  // measured diameter after a restart into the standard variant.
  struct KeptDiameter {
    // Points to a live diameter and remembers its scaling from before this build, for the
    // comparison at the end.
    ScaledPoint* point;
    double gain;
    double offset;
  };
  KeptDiameter diameters[] = {{&u.UnwinderDiameter, 0.0, 0.0},
                              {&u.WinderDiameter, 0.0, 0.0},
                              {&rc.dual_diameter[0], 0.0, 0.0},
                              {&rc.dual_diameter[1], 0.0, 0.0}};
  for (KeptDiameter& d : diameters) {
    d.gain = d.point->gain;
    d.offset = d.point->offset;
    // Gain 1 with offset 0 passes a value through unchanged; this stays in force for standard
    // rolls, which get no diameter input below.
    d.point->gain = 1.0;
    d.point->offset = 0.0;
  }
  io.safety_line_status = 1;
  io.safety_operational = 1;

  // 0 is the standard machine, 1 has big rolls on both sides and 2 a dual unwinder with the
  // standard winder, which is why winder_kind is 1 for variant 1 alone. Other values are stored as
  // 0 in both kinds.
  const int variant = static_cast<int>(Parm("Options.BuiltinWinderUnwinder"));
  rc.winder_kind = variant == 1 ? 1 : 0;
  rc.unwinder_kind = static_cast<std::uint8_t>(variant == 1 || variant == 2 ? variant : 0);
  const double width = Parm("Motion.Carriage.PrintingWidth");
  // A width of exactly 2300 still counts as narrow. The flag picks the zone count, the I/O
  // modules, configuration files, belt roll diameter and the gear ratio of the standard unwinder.
  const bool wide = width > 2300;

  m.SetCycleTimeLimit(m.UseUsbCan ? 0 : 25);
  t.VacuumZoneCount = wide ? 5 : 3;

  if (Parm("Devices.Enable.PMU_ISS_VEK184") != 0) CTRL_AddInkSupplyPmu(nullptr, false);
  if (Parm("Devices.Enable.Carriage_VEK183") != 0) CTRL_AddCarriage(true);
  if (Parm("Devices.Enable.Wiper") != 0) {
    QELdrv* wiper = CTRL_AddWiper();
    u.WiperSpeed = 1000;
    if (QELaxis* a = wiper ? wiper->Axis(0) : nullptr) {
      a->home_params[0] = 100;
      a->home_params[1] = 200;
      a->settings[QELaxis::kMotionTimeoutMs] = 20000;
    }
    io.wiper_pitch = 557;
  }

  if (Parm("Devices.Enable.IOmodule") != 0) BuildIoModule(m, wide, variant);

  const double max_speed_range = Parm("Motion.Belt.MaxSpeedRange");

  // The carriage drive.
  if (Parm("Devices.Enable.Xaxis") != 0) {
    QELdrv* x = Register(CTRL_CreateDevice(
        {"LXM32M", "Xaxis", 11, Address(11, 0, address, 40), "EnableAnticipation"}));
    m.XAxisDevice = x;
    m.XAxis = 0;
    if (x != nullptr) {
      CTRL_BindCarriageDrive(*x);
      x->SetConfig("ConfigFile", "DeviceConfigs/VZ4'16-X-02.ccr", {}, {});
      x->SetConfig("MotorConfigFile", "DeviceConfigs/VZ4'16-X-01.cfm", {}, {});
      x->SetConfig("EncoderScaling", 10000, 56692913, {});
      x->SetConfig("PowerTimeout", 1500, {}, {});
      AxisValues v;
      v.home_low = 100;
      v.home_high = 800;
      v.home_acc = 1800;
      v.home_dec = 6000;
      v.jog_acc = 2400;
      v.jog_dec = 9600;
      v.move_acc = 24000;
      v.move_dec = 24000;
      v.refresh_ms = 250;
      Apply(x, v);
    }
    m.CarriageAcceleration = 26000;
    m.CarriageDeceleration = 26000;
  }

  // The media drive.
  if (Parm("Devices.Enable.Yaxis") != 0) {
    QELdrv* y = Register(CTRL_CreateDevice(
        {"LXM32i", "Yaxis", 12, Address(12, 0, address, 40), "EnableAnticipation"}));
    m.YAxisDevice = y;
    m.YAxis = 0;
    if (y != nullptr) {
      y->BindAxisValue(0, CTRL_ChannelWord(5));
      y->BindOutput(0, "Power", Byte(8));
      y->BindOutput(0, "Halt", Byte(1));
      y->SetConfig("ConfigFile",
                   wide ? "DeviceConfigs/VZ4'16-YW-03.ccr" : "DeviceConfigs/VZ4'16-Y-02.ccr", {},
                   {});
      y->SetConfig("EncoderScaling", 1, 32768, {});
      y->SetConfig("AllowAbsolutePositioningWithoutHome", {}, {}, {});
      AxisValues v;
      v.jog_acc = 1800;
      v.jog_dec = 8000;
      v.move_acc = 9000;
      v.move_dec = 9000;
      const int range = static_cast<int>(max_speed_range);
      // With a range of 3000 the lower limit is 3000 x 10 / 100 = 300. The product has to come
      // first, since 10 / 100 alone is 0 in integers.
      v.jog_min = range * 10 / 100;
      v.jog_max =
          static_cast<int>(std::trunc(Parm("Motion.Belt.MaxJogSpeedPercent"))) * range / 100;
      v.refresh_ms = 10;
      v.startup_flag = true;
      Apply(y, v);
    }
    u.BeltMotorMaxSpeed = 3000;
    u.BeltGearRatio = 115.0;
    u.BeltRollDiameter = wide ? 215.0 : 125.0;
    rc.belt_encoder_resolution = static_cast<std::int32_t>(Parm("Motion.Belt.EncoderResolution"));
  }

  // The unwinder by kind.
  if (Parm("Devices.Enable.Unwinder") != 0) {
    m.UnwinderDevice = nullptr;
    if (variant == 1) {
      QELdrv* d =
          Register(CTRL_CreateDevice({"LXM32M", "Unwinder", 14, "vantel_vek:1->can1:14", ""}));
      m.UnwinderDevice = d;
      if (d != nullptr) {
        d->SetConfig("ConfigFile", "DeviceConfigs/VZ4'16-UB-01.ccr", {}, {});
        d->BindDigitalInputAs(0, 10, BoundByte(t.RollKeyForward[kUnwinderDriveKey]), "Jog forward");
        d->BindDigitalInputAs(0, 11, BoundByte(t.RollKeyReverse[kUnwinderDriveKey]), "Jog reverse");
        d->BindAnalogInputAs(0, 12, BoundWord(u.UnwinderDiameter), "Diameter");
        d->BindAnalogInputAs(0, 11, &rc.unwinder_dancer.raw, "Dancer");
      }
      ScaleDiameter(u.UnwinderDiameter, static_cast<int>(ParmById(kDiamSensUnwinderBigRoll)),
                    "Unwinder");
      RawRangeDancer(rc.unwinder_dancer, -1.0 / 95.0, 100.0);
      u.UnwinderGearRatio = 45;
      // CommonRoll runs later but gives no refresh time, so this value survives it.
      Apply(d, [] {
        AxisValues v;
        v.refresh_ms = 100;
        return v;
      }());
    } else if (variant == 2) {
      struct Dual {
        const char* name;
        int unit;
        const char* address;
        const char* file;
        int distance_id;
      };
      constexpr Dual kDual[2] = {{"Unwinder 1000", 14, "vantel_vek:1->can1:14",
                                  "DeviceConfigs/VZ4'16-UB-01.ccr", kDiamSensUnwinder1000},
                                 {"Unwinder 500", 15, "vantel_vek:1->can1:15",
                                  "DeviceConfigs/VZ4'16-WB-01.ccr", kDiamSensUnwinder500}};
      for (int i = 0; i < 2; ++i) {
        QELdrv* d = Register(
            CTRL_CreateDevice({"LXM32M", kDual[i].name, kDual[i].unit, kDual[i].address, ""}));
        m.DualUnwinderDevices[i] = d;
        ScaleDiameter(rc.dual_diameter[i], static_cast<int>(ParmById(kDual[i].distance_id)),
                      kDual[i].name);
        if (d == nullptr) continue;
        d->SetConfig("ConfigFile", kDual[i].file, {}, {});
        d->BindAnalogInputAs(0, 12, BoundWord(rc.dual_diameter[i]), "Diameter");
        // Both unwinders share one dancer, wired to the first drive together with the selector and
        // rear keys; the second drive carries the jog keys.
        if (i == 0) {
          d->BindAnalogInputAs(0, 11, &rc.unwinder_dancer.raw, "Dancer");
          d->BindDigitalInputAs(0, 10, &rc.keys[RollControlRecord::kDualSelector], "Selector");
          d->BindDigitalInputAs(0, 12, BoundByte(t.RearMediaForwardKey), "Rear Media fwd");
          d->BindDigitalInputAs(0, 13, BoundByte(t.RearPauseKey), "Rear Pause");
        } else {
          d->BindDigitalInputAs(0, 10, BoundByte(t.RollKeyForward[kUnwinderDriveKey]),
                                "Jog forward");
          d->BindDigitalInputAs(0, 11, BoundByte(t.RollKeyReverse[kUnwinderDriveKey]),
                                "Jog reverse");
        }
      }
      RawRangeDancer(rc.unwinder_dancer, -1.0 / 95.0, 100.0);
      u.UnwinderGearRatio = 45;
      for (QELdrv* d : m.DualUnwinderDevices) {
        // The last pass wins: UnwinderDevice ends up as the second drive, whose jog limit is then
        // read for UnwinderMotorMaxSpeed.
        m.UnwinderDevice = d;
        CommonRoll(d, 500);
        Apply(d, [] {
          AxisValues v;
          v.refresh_ms = 100;
          return v;
        }());
      }
    } else {
      QELdrv* d =
          Register(CTRL_CreateDevice({"LXM32i", "Unwinder", 14, Address(14, 0, address, 40), ""}));
      m.UnwinderDevice = d;
      if (d != nullptr) {
        const char* big = wide ? "DeviceConfigs/VZ4'16-UW-03.ccr" : "DeviceConfigs/VZ4'16-U-01.ccr";
        d->SetConfig("ConfigFile:BMI1002P16A", big, {}, {});
        d->SetConfig("ConfigFile:BMI1002P32A", big, {}, {});
        d->SetConfig("ConfigFile:BMI0703P16A", "DeviceConfigs/VZ4'16-UW70-01.ccr", {}, {});
      }
      u.UnwinderGearRatio = wide ? 45 : 40;
      Apply(d, [] {
        AxisValues v;
        v.refresh_ms = 10;
        return v;
      }());
    }
    // The dual variant has already done this for both of its drives.
    if (variant != 2) CommonRoll(m.UnwinderDevice, 500);
    // Encoder units per turn of the roll: 32768 per motor turn times the gear ratio, for example
    // 32768 x 45 = 1474560. It depends on the ratio set in the branch above and on the 32768 in
    // CommonRoll's EncoderScaling.
    u.UnwinderCountsPerRev = static_cast<std::int32_t>(32768 * u.UnwinderGearRatio);
    u.UnwinderMotorMaxSpeed = JogMax(m.UnwinderDevice);
  }

  // The winder by kind.
  if (Parm("Devices.Enable.Winder") != 0) {
    QELdrv* d = nullptr;
    if (variant == 1) {
      d = Register(CTRL_CreateDevice({"LXM32M", "Winder", 15, Address(15, 1, address, 40), ""}));
      if (d != nullptr) {
        d->SetConfig("ConfigFile", "DeviceConfigs/VZ4'16-WB-01.ccr", {}, {});
        d->BindDigitalInputAs(0, 10, BoundByte(t.RollKeyForward[kWinderDriveKey]), "Jog forward");
        d->BindDigitalInputAs(0, 11, BoundByte(t.RollKeyReverse[kWinderDriveKey]), "Jog reverse");
        d->BindAnalogInputAs(0, 12, BoundWord(u.WinderDiameter), "Diameter");
        d->BindAnalogInputAs(0, 11, &rc.winder_dancer.raw, "Dancer");
      }
      ScaleDiameter(u.WinderDiameter, static_cast<int>(ParmById(kDiamSensWinderBigRoll)), "Winder");
      RawRangeDancer(rc.winder_dancer, -1.0 / 92.0, 100.0);
      u.WinderGearRatio = 45;
      // Fixed for the big roll; the standard winder takes its limit from a parameter.
      rc.winder_max_diameter = 505;
      Apply(d, [] {
        AxisValues v;
        v.refresh_ms = 1000;
        return v;
      }());
    } else {
      d = Register(CTRL_CreateDevice({"LXM32i", "Winder", 15, Address(15, 0, address, 40), ""}));
      if (d != nullptr) {
        if (wide) {
          d->SetConfig("ConfigFile:BMI0703P16A", "DeviceConfigs/VZ4'16-WW-03.ccr", {}, {});
          d->SetConfig("ConfigFile:BMI1002P16A", "DeviceConfigs/VZ4'16-WW2-03.ccr", {}, {});
          d->SetConfig("ConfigFile:BMI1002P32A", "DeviceConfigs/VZ4'16-WW2-03.ccr", {}, {});
        } else {
          d->SetConfig("ConfigFile:BMI0703P16A", "DeviceConfigs/VZ4'16-W-03.ccr", {}, {});
          d->SetConfig("ConfigFile:BMI1002P16A", "DeviceConfigs/VZ4'16-W2-03.ccr", {}, {});
          d->SetConfig("ConfigFile:BMI1002P32A", "DeviceConfigs/VZ4'16-W2-03.ccr", {}, {});
        }
      }
      // Only the standard winder has the feeder input. The flag defers the task so that it is
      // added directly before the roll control task.
      if (Parm("Options.ExternalFeeder") != 0) {
        if (d != nullptr) d->BindDigitalInputAs(0, 1, BoundByte(t.FeederNotReady), "Feeder !Ready");
        feeder_vacuum_task = true;
      }
      u.WinderGearRatio = 30;
      rc.winder_max_diameter = Parm("Motion.Winder.MaxAllowedDiameter");
      Apply(d, [] {
        AxisValues v;
        v.refresh_ms = 10;
        return v;
      }());
    }
    m.WinderDevice = d;
    u.WinderCountsPerRev = static_cast<std::int32_t>(32768 * u.WinderGearRatio);
    CommonRoll(d, 2500);
    // The current limit goes to the winder and front winder only; the unwinders and the feeder are
    // given none here.
    Apply(d, [] {
      AxisValues v;
      v.current = 3700;
      return v;
    }());
    u.WinderMotorMaxSpeed = JogMax(d);
  }

  // The front winder.
  if (Parm("Devices.Enable.FrontWinder") != 0) {
    QELdrv* d =
        Register(CTRL_CreateDevice({"LXM32i", "FrontWinder", 16, Address(16, 1, address, 40), ""}));
    m.FrontWinderDevice = d;
    if (d != nullptr) {
      d->SetConfig("ConfigFile",
                   wide ? "DeviceConfigs/VZ4'16-WW-02.ccr" : "DeviceConfigs/VZ4'16-W-02.ccr", {},
                   {});
      d->BindDigitalInputAs(0, 1, &rc.keys[RollControlRecord::kFrontWinderJogRev], "Jog reverse");
      d->BindDigitalInputAs(0, 2, &rc.keys[RollControlRecord::kFrontWinderJogFwd], "Jog forward");
    }
    CommonRoll(d, 2500);
    AxisValues v;
    v.current = 3700;
    v.refresh_ms = 10;
    Apply(d, v);
  }

  // Copies a slot, so both winder sections must have run. Any value but 2 selects the main winder,
  // and the result is null if that drive could not be created.
  m.ActiveWinderDevice =
      Parm("NVram.WinderActiveMotor") == 2 ? m.FrontWinderDevice : m.WinderDevice;

  // The feeder and its roll unit.
  rc.feeder_gear_ratio = 30;
  if (Parm("Devices.Enable.Feeder") != 0) {
    QELdrv* d =
        Register(CTRL_CreateDevice({"LXM32M", "Feeder", 16, Address(16, 1, address, 40), ""}));
    m.FeederDevice = d;
    if (d != nullptr) {
      d->SetConfig("ConfigFile", "DeviceConfigs/VZ4'16-FB-01.ccr", {}, {});
      d->BindDigitalInputAs(0, 12, BoundByte(t.RearMediaForwardKey), "Media fwd");
      // The same channel byte drives the I/O module's Media fwd output, so both switch together.
      d->BindDigitalOutputAs(0, 10, Byte(79), "Media fwd");
      d->BindDigitalInputAs(0, 13, BoundByte(t.RearPauseKey), "Pause button");
      d->BindAnalogInputAs(0, 11, &rc.feeder_dancer.raw, "Dancer");
    }
    RawRangeDancer(rc.feeder_dancer, -1.0 / 92.0, 100.0);
    CommonRoll(d, 2500);
    AxisValues v;
    v.refresh_ms = 1000;
    const int belt_jog =
        static_cast<int>(Parm("Motion.Belt.JogSpeed")) * static_cast<int>(max_speed_range) / 100;
    // 30 and 115 are the feeder and belt gear ratios, so the feeder's output shaft turns as fast
    // as the belt's: a belt jog of 1500 gives 1500 x 30 / 115 = 391.3, cut to 391. Applied after
    // CommonRoll, whose 300 it replaces.
    v.jog_speed = static_cast<int>(std::trunc(belt_jog * 30.0 / 115.0));
    Apply(d, v);
    DefineRoll(rc.feeder, "Feeder. mgr", "Feeder");
    SetPoint(rc.feeder.pid, 50);
    rc.feeder.pid.SetFeedForwardScaling(0, 0, max_speed_range, 100);
    // Full output is the feeder speed that matches the belt at max_speed_range: 3000 gives 782.6.
    // The range is a double, so nothing is truncated here.
    rc.feeder.pid.SetOutputScaling(0, 0, max_speed_range * 30 / 115, 100);
  }

  // The winder roll unit; its setpoint stays the record's (0 unless set).
  DefineRoll(rc.winder, "Winder mgr", "Winder");
  rc.winder.pid.SetFeedForwardScaling(0, 0, max_speed_range, 100);
  // 2000 is also the jog limit CommonRoll gives the roll drives, so full output equals that limit;
  // change both together.
  rc.winder.pid.SetOutputScaling(0, 0, 2000, 100);

  // The unwinder roll unit.
  DefineRoll(rc.unwinder, "Unwinder mgr", "Unwinder");
  rc.unwinder.pid.SetFeedForwardScaling(0, 0, max_speed_range, 100);
  rc.unwinder.pid.SetOutputScaling(0, 0, 2000, 100);
  // The drive-wired unwinder dancers are held at 70 percent, the standard one in the middle of its
  // range.
  SetPoint(rc.unwinder.pid, variant == 1 || variant == 2 ? 70 : 50);

  if (feeder_vacuum_task) CTRL_AddCycleTask(CTRL_FeederVacuumTask, "CTRL_FeederVacuumTask");
  CTRL_AddCycleTask(CTRL_RollControlTask, "CTRL_RollControlTask");

  // The cabling order shown by the network scan.
  constexpr std::uint8_t kLine0[17] = {10, 9, 0, 11, 8, 12, 14, 15, 255};
  factory.SetLineLayout(1, 0, kLine0);

  // Board 1 exists now: a missing roll module shows the module's own text.
  if (variant == 1)
    RegisterError(444, 1, 2, 0, "<Big roll module not found!>|<Is it switched on?>", 0);
  else if (variant == 2)
    RegisterError(444, 1, 2, 0, "<Dual unwinder module not found!>|<Is it switched on?>", 0);

  // Exact comparison of doubles works because the same parameters repeat the same arithmetic. A
  // restart into the same scaling therefore keeps the measured diameter, while a gain going from
  // -0.13 to 1 clears it.
  for (const KeptDiameter& d : diameters)
    if (d.point->gain != d.gain || d.point->offset != d.offset) d.point->SetRaw(0);

  // Comes last, once roll kinds, ratios and controllers hold this build's values.
  CTRL_RefreshRollSettings();
  return true;
}

/*
 * Builds the model 8 machine from CAN drives and two inverters, each enabled by a parameter. The
 * inverters' terminals double as general I/O: buttons, dryer, tank and wiper signals are bound
 * through them into the shared records, where the cycle tasks find them. Devices come first, then
 * the tasks, since the roll task is added only when both inverters exist.
 */
#include <cstdio>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/machine_tasks.h"
#include "machine/model10_builder.h"
#include "machine/model8_machine.h"
#include "machine/plotter.h"
#include "machine/wiper_task.h"

namespace {

double Parm(const char* name) { return QELparm::Find(name)->Value(); }
bool Enabled(const char* name) { return Parm(name) != 0; }

// Creates a device and registers it only if the factory succeeded. The address text lies in a
// local buffer that ends with this call.
QELdrv* Make(const char* model, const char* name, int node, const char* options) {
  char address[40];
  QELdrv* device = CTRL_CreateDevice(
      {model, name, node, CTRL_CanAddress(node, address, sizeof address), options});
  if (device != nullptr) Plotter().AddDevice(device);
  return device;
}

// An axis's drive settings; 0 leaves a field as it is.
struct DriveSettings {
  // Callers fill this by position, so the order of the fields is part of the interface: inserting
  // one shifts the values of each call without a compile error.
  int home_low, home_high, home_acc, home_dec;
  int jog_acc, jog_dec, move_acc, move_dec;
  int jog_min, jog_max, refresh_ms;
};

// A 0 cannot be written to an axis this way. The carriage passes 0 as jog minimum, for instance,
// and so keeps the minimum it had.
void Apply(QELdrv* device, const DriveSettings& d) {
  QELaxis* a = device->Axis(0);
  if (a == nullptr) return;
  const auto set = [](Relaxed<std::int32_t>& field, int v) {
    if (v != 0) field = v;
  };
  set(a->home_params[0], d.home_low);
  set(a->home_params[1], d.home_high);
  set(a->homing_acc, d.home_acc);
  set(a->homing_dec, d.home_dec);
  set(a->jog_acc, d.jog_acc);
  set(a->jog_dec, d.jog_dec);
  set(a->move_acc, d.move_acc);
  set(a->move_dec, d.move_dec);
  set(a->settings[QELaxis::kJogSpeedMin], d.jog_min);
  set(a->settings[QELaxis::kJogSpeedMax], d.jog_max);
  set(a->settings[QELaxis::kPositionRefreshMs], d.refresh_ms);
  // Set for each axis that comes through here; the OR keeps the option bits already present.
  a->settings[QELaxis::kOptions] = a->settings[QELaxis::kOptions] | 1;  // start-up flag
}

// Binds an inverter point and gives it its display name.
void Input(QELdrv* d, int point, std::uint8_t* variable, const char* label) {
  // The name built below has to match the inverter's own point name, so point 3 is looked up as
  // D.IN:3 and renamed to the label.
  d->BindDigitalInput(0, point, variable);
  char name[16];
  std::snprintf(name, sizeof name, "D.IN:%d", point);
  d->RenamePoint(name, label);
}
// The same pairing for outputs, with names of the form Relay:2.
void Relay(QELdrv* d, int relay, std::uint8_t* variable, const char* label) {
  d->BindDigitalOutput(0, relay, variable);
  char name[16];
  std::snprintf(name, sizeof name, "Relay:%d", relay);
  d->RenamePoint(name, label);
}

void BuildX(PLOTTER& m) {
  QELdrv* x = Make("LXM32i", "Xaxis", 11, "EnableAnticipation");
  m.XAxisDevice = x;
  m.XAxis = 0;
  if (x == nullptr) return;
  x->BindAxisValue(0, CTRL_ChannelWord(19));
  x->BindOutput(0, "Power", CTRL_ChannelByte(27));
  x->BindOutput(0, "Halt", CTRL_ChannelByte(61));
  x->BindInput(0, "Home", CTRL_ChannelByte(22));
  x->SetConfig("ConfigFile", "DeviceConfigs/VZ3-X-01.ccr", {}, {});
  x->SetConfig("EncoderScaling", 1000, 8078740, {});
  Apply(x, {150, 350, 1800, 6000, 1800, 4000, 20000, 20000, 0, 150, 250});
  // Equal to the two move ramps in the line above and to be changed with them. Without a drive the
  // function has already returned and the machine keeps its former values.
  m.CarriageAcceleration = 20000;
  m.CarriageDeceleration = 20000;
}

void BuildY(PLOTTER& m) {
  const bool right_motor = Parm("Motion.Belt.VZ3MotorLocation") != 0;
  QELdrv* y = Make("LXM32i", "Yaxis", 12, "EnableAnticipation");
  m.YAxisDevice = y;
  m.YAxis = 0;
  if (y == nullptr) return;
  y->BindAxisValue(0, CTRL_ChannelWord(5));
  y->BindOutput(0, "Power", CTRL_ChannelByte(8));
  // The same channel byte as the carriage drive's halt, so one write halts both axes.
  y->BindOutput(0, "Halt", CTRL_ChannelByte(61));
  y->SetConfig("ConfigFile",
               right_motor ? "DeviceConfigs/VZ3-YR-01.ccr" : "DeviceConfigs/VZ3-YL-01.ccr", {}, {});
  y->SetConfig("EncoderScaling", 1, 32768, {});
  y->SetConfig("AllowAbsolutePositioningWithoutHome", {}, {}, {});
  const int range = static_cast<int>(Parm("Motion.Belt.MaxSpeedRange"));
  // The first four zeros leave homing alone. The jog limits are 10 and 50 percent of the range in
  // whole numbers: 2250 gives 225 and 1125. A range below 10 makes the minimum 0, which leaves the
  // old one in place.
  Apply(y, {0, 0, 0, 0, 1800, 8000, 24000, 24000, range * 10 / 100, range * 50 / 100, 500});
}

void BuildUnwinder(PLOTTER& m) {
  QELdrv* u = Make("ATV312", "Unwinder", 14, "");
  m.UnwinderDevice = u;
  if (u == nullptr) return;
  UnitsRecord& units = Units();
  MachineTasksRecord& t = MachineTasks();
  Model8RollRecord& r = Model8Rolls();
  u->SetConfig("ConfigFile", "DeviceConfigs/VZ3-U-02.ccr", {}, {});
  Input(u, 1, BoundByte(units.StatusImage[172]), "Ballerino");
  Input(u, 2, BoundByte(r.UnwinderReverse), "Jog rev button");
  Input(u, 3, BoundByte(r.UnwinderForward), "Jog fwd button");
  Input(u, 4, BoundByte(units.StatusImage[63]), "Thermal switch");
  Input(u, 5, BoundByte(units.StatusImage[185]), "Media fwd button");
  Input(u, 6, BoundByte(units.StatusImage[188]), "Pause button");
  // Value 2 means a dryer driven by the analog output; any other value, 0 included, binds relay 1
  // to the heater byte instead. The temperature input is bound in both cases.
  if (Parm("Options.EnableDryer") == 2) {
    u->BindAnalogOutput(0, 1, BoundWord(t.DryerAnalogOut));
    u->RenamePoint("A.OUT:1", "Dryer");
    t.DryerAnalogOut.gain = 10000.0;
    t.DryerAnalogOut.offset = 0.0;
  } else {
    Relay(u, 1, BoundByte(t.DryerHeater), "Dryer");
  }
  Relay(u, 2, BoundByte(units.OutputImage[69]), "Vacuum plate");
  u->BindAnalogInput(0, 1, BoundWord(t.DryerTemperature));
  u->RenamePoint("A.IN:1", "Dryer temp.");
  t.DryerTemperature.gain = 0.01;
  t.DryerTemperature.offset = 0.0;
}

void BuildWinderAndWiper(PLOTTER& m) {
  QELdrv* w = Make("ATV312", "Winder+Wiper", 15, "");
  m.WinderDevice = w;
  if (w == nullptr) return;
  UnitsRecord& units = Units();
  Model8RollRecord& r = Model8Rolls();
  w->SetConfig("ConfigFile", "DeviceConfigs/VZ3-W+Wp-01.ccr", {}, {});
  Input(w, 1, &m.Io.winder_upper_limit_input, "Ballerino");
  Input(w, 2, BoundByte(r.WinderReverse), "Jog rev button");
  Input(w, 3, BoundByte(r.WinderForward), "Jog fwd button");
  // Winder and wiper share one inverter. The second slot takes its own use of the same device,
  // because another call to Make would register a second one at node 15.
  m.WiperDevice = m.UseDevice(w);
  m.WiperAxis = 0;
  Input(w, 4, BoundByte(WiperCycle().WiperDown), "Wiper down");
  Input(w, 5, BoundByte(units.StatusImage[41]), "Water tank low");
  Input(w, 6, BoundByte(units.StatusImage[42]), "Waste tank full");
  Relay(w, 1, BoundByte(UnitCommands().WiperJogOut), "Wiper jog");
  Relay(w, 2, BoundByte(units.OutputImage[43]), "Wiper water");
  CTRL_RegisterWiperErrors();
  // Added here, after the null test, because the wiper cycle works on points of this inverter.
  CTRL_AddCycleTask(CTRL_WiperCycleTask, "CTRL_WiperCycleTask");
}

}  // namespace

bool CTRL_BuildModel8Machine(PLOTTER& m) {
  // Model 8 reaches its nodes through the USB CAN interface whatever the command line says.
  m.UseUsbCan = 1;
  // No safety controller on this model: the safety line is always closed and operational.
  Model10Record& safety = Model10();
  safety.safety_line_status = 1;
  safety.safety_operational = 1;
  if (Enabled("Devices.Enable.PMU_ISS_VEK184")) CTRL_AddInkSupplyPmu(nullptr, false);
  if (Enabled("Devices.Enable.Carriage_VEK183")) CTRL_AddCarriage(true);
  if (Enabled("Devices.Enable.Xaxis")) BuildX(m);
  if (Enabled("Devices.Enable.Yaxis")) BuildY(m);
  if (Enabled("Devices.Enable.Unwinder")) BuildUnwinder(m);
  if (Enabled("Devices.Enable.Winder")) BuildWinderAndWiper(m);
  // Added whether or not the unwinder inverter, which carries the dryer's points, was built.
  CTRL_AddCycleTask(CTRL_Model8DryerTask, "CTRL_Model8DryerTask");
  // Needs both inverters: the jog buttons of each roll arrive through its own one.
  if (m.WinderDevice != nullptr && m.UnwinderDevice != nullptr)
    CTRL_AddCycleTask(CTRL_Model8RollTask, "CTRL_Model8RollTask");
  CTRL_RefreshMachineTasks();
  CTRL_RefreshModel8Rolls();
  return true;
}

void CTRL_ReleaseModel8Machine(PLOTTER&) {}

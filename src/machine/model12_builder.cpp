/*
 * Assembles the machine in one pass at start-up: devices are created, registered with the plotter
 * and bound to shared record bytes and words, and the cycle tasks that work on those bytes are
 * added next to them. The parameters decide which devices exist, and the model number picks
 * between variants such as one or two carriages. Sequence matters: stale graph traces go first,
 * the carriage comes before the Z axis that may replace its slot, and most traces come last
 * because they need finished devices. A separate error hook uses the same device slots to reset
 * drives and to decide whether an error is passed on.
 */
#include "machine/model12_builder.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/machine_tasks.h"
#include "machine/model10_builder.h"
#include "machine/model12_record.h"
#include "machine/roll_control.h"
#include "machine/units/dual_carriage.h"
#include "machine/units/ext_rolls.h"
#include "machine/units/keypad.h"
#include "machine/units/model12_tasks.h"
#include "machine/units/washer_unit.h"

namespace {

// The arguments go on to a printf-style call as they are, so callers hand over plain numbers and
// pointers; the model number is passed as ModelId.load() for that reason.
void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

// Find answers a missing name with the shared dummy instead of null, which is why the result is
// dereferenced without a check.
double Parm(const char* name) { return QELparm::Find(name)->Value(); }
bool Enabled(const char* name) { return Parm(name) != 0; }

// Writes only a parameter that exists (a missing name gives the shared dummy); the saver then
// stores it.
void SetParm(const char* name, double value) {
  if (QELparm* p = QELparm::Find(name); p->Name() == name) p->Set(value, false);
}

// Null passes straight through, so a call to the factory can be wrapped in this one and its result
// stored in a slot; the caller still has to test the slot before binding anything.
QELdrv* Register(QELdrv* device) {
  if (device != nullptr) Plotter().AddDevice(device);
  return device;
}

// The vacuum-trap task takes the number of carriages as its argument.
void AddTrapTask(int carriages) {
  // The count itself travels in the pointer argument, not the address of a variable, so nothing
  // has to outlive this call. The pointer must never be dereferenced, only cast back to an
  // integer.
  Plotter().AddCycleCallback(CTRL_VacuumTrapTask,
                             reinterpret_cast<void*>(static_cast<std::intptr_t>(carriages)));
  CTRL_DeviceFactory().CallbackAdded("CTRL_VacuumTrapTask");
}

std::uint8_t* Byte(int channel) { return CTRL_ChannelByte(channel); }

// A value no setting here uses, so that 0 remains a setting that can be written to a drive.
constexpr int kUnset = INT32_MIN;
// Axis settings with every field optional: a builder step names only what it wants to change, and
// the rest of the axis keeps what it had.
struct AxisValues {
  int home_low = kUnset, home_high = kUnset, home_acc = kUnset, home_dec = kUnset;
  int home_timeout = kUnset, jog_speed = kUnset, jog_acc = kUnset, jog_dec = kUnset;
  int jog_min = kUnset, jog_max = kUnset, move_speed = kUnset, move_acc = kUnset,
      move_dec = kUnset, refresh_ms = kUnset;
  bool startup_flag = false;
};

// Copies the set fields to axis 0 of the device. A null device or one without that axis is
// skipped, so callers may pass an empty slot.
void Apply(QELdrv* d, const AxisValues& v) {
  QELaxis* a = d ? d->Axis(0) : nullptr;
  if (a == nullptr) return;
  const auto set = [](Relaxed<std::int32_t>& field, int value) {
    if (value != kUnset) field = value;
  };
  set(a->home_params[0], v.home_low);
  set(a->home_params[1], v.home_high);
  set(a->homing_acc, v.home_acc);
  set(a->homing_dec, v.home_dec);
  set(a->settings[QELaxis::kMotionTimeoutMs], v.home_timeout);
  set(a->jog_speed, v.jog_speed);
  set(a->jog_acc, v.jog_acc);
  set(a->jog_dec, v.jog_dec);
  set(a->settings[QELaxis::kJogSpeedMin], v.jog_min);
  set(a->settings[QELaxis::kJogSpeedMax], v.jog_max);
  set(a->move_speed, v.move_speed);
  set(a->move_acc, v.move_acc);
  set(a->move_dec, v.move_dec);
  set(a->settings[QELaxis::kPositionRefreshMs], v.refresh_ms);
  // The bit is added to the options already there; a plain assignment would clear the others.
  // False leaves the bit as it is and does not remove it.
  if (v.startup_flag) a->settings[QELaxis::kOptions] = a->settings[QELaxis::kOptions] | 1;
}

// One digital input of the safety controller. The number is at once the point to bind, the key of
// its message and, for covers, part of the error code; number 0 ends a table, so no real row may
// use it.
struct SafetyRow {
  std::uint8_t number, kind;
  const char* label;
  const char* message;
  std::uint8_t minimum_version;
};

// The loop that reads this table fills EmergencyInputEntries without a bounds check: its six rows
// match kEmergencyInputs, and a seventh needs that constant raised as well. The minimum version is
// not looked at for these rows.
constexpr SafetyRow kEmergencyRows[] = {
    {1, 0, "EMCY Panel", "<Emergency from control panel>", 0},
    {2, 0, "EMCY FrontRight", "<Emergency from front right button>", 0},
    {3, 0, "EMCY FrontLeft", "<Emergency from front left button>", 0},
    {4, 0, "EMCY Rope", "<Emergency from internal rope>", 0},
    {5, 0, "EMCY RearLeft", "<Emergency from rear left button>", 0},
    {6, 0, "EMCY RearRight", "<Emergency from rear right button>", 0},
    {0, 0, nullptr, nullptr, 0},
};

// Rows keep this order in SafetyInputs, less those the controller version rules out. Version 1
// takes nine rows, version 2 all thirteen, the four restore buttons being the difference.
constexpr SafetyRow kCoverRows[] = {
    {9, 1, "Lower right", "<Lower right door open>", 1},
    {10, 1, "Upper right", "<Upper right window open>", 1},
    {12, 1, "R.Int.Restore", "<Right side internal restore to press>", 2},
    {11, 1, "Right door", "<Right side door open>", 1},
    {13, 1, "R.Ext.Restore", "<Right side external restore to press>", 2},
    {17, 1, "Lower left", "<Lower left door open>", 1},
    {18, 1, "Upper left", "<Upper left window open>", 1},
    {20, 1, "L.Int.Restore", "<Left side internal restore to press>", 2},
    {19, 1, "Left door", "<Left side door open>", 1},
    {21, 1, "L.Ext.Restore", "<Left side external restore to press>", 2},
    {25, 2, "Rear left", "<Rear left window open>", 1},
    {26, 2, "Rear right", "<Rear right window open>", 1},
    {27, 2, "Rear barrier", "<Rear laser barrier engaged>", 1},
    {0, 0, nullptr, nullptr, 0},
};

// Indexed by external unit number, the same numbers that serve as sub-codes of error 72: the
// unwinder is entry 4 here and 72/4 in the error table.
constexpr const char* kUnitFailureTexts[PLOTTER::kExternalUnits] = {
    "",
    "",
    "<Dryer failure>",
    "<Coating unit failure>",
    "<Unwinder failure>",
    "<Winder failure>",
    "<External unit 6 failure>",
    "<External unit 7 failure>"};

// Creates the safety controller and ties its points to the records. The unit failure texts and
// their errors are set before the device is tested, so they exist even when the factory returns
// null; everything after the test, including the covers task, needs the device.
void BuildSafetyController(PLOTTER& m, bool debug_auto) {
  UnitsRecord& u = Units();
  Model12Record& r = Model12();
  MachineTasksRecord& t = MachineTasks();
  for (int i = 0; i < PLOTTER::kExternalUnits; ++i) m.Safety.UnitFailureTexts[i] = kUnitFailureTexts[i];
  QELdrv* s =
      Register(CTRL_CreateDevice({"FLEXI", "SafetyPLC", 116, "vantel_vek:1->can0:16", ""}));
  m.SafetyPlcDevice = s;
  RegisterError(72, 4, "<Unwinder failure>", 32);
  RegisterError(72, 5, "<Winder failure>", 32);
  RegisterError(72, 2, "<Dryer failure>", 32);
  if (s == nullptr) return;

  s->BindInput(0, "Version", BoundByte(r.SafetyVersion));
  s->BindInput(0, "Global EMCY", Byte(1));
  s->BindInput(0, "Global EMCY", BoundByte(r.EmergencyCopy));
  s->BindInput(0, "Restart Enabled", BoundByte(r.RestartEnabled));
  s->BindInput(0, "FlexiLine Status", BoundByte(r.FlexiLineStatus));
  s->BindInput(0, "FlexiLine Teach Required", BoundByte(r.FlexiLineTeachRequired));
  s->BindInput(0, "Operational", BoundByte(r.Operational));
  s->BindInput(0, "Pause request", BoundByte(m.Safety.pause_request));
  s->BindOutput(0, "Media feeding", reinterpret_cast<std::uint8_t*>(&m.MediaIsMoving.value));
  s->BindOutput(0, "Machine is Wide", BoundByte(r.MachineIsWide));

  s->BindDigitalOutputAs(0, 1, BoundByte(m.Safety.service_mode_lamp), "ServiceMode");
  s->BindDigitalOutputAs(0, 2, BoundByte(r.AirBlade), "AirBlade");
  s->BindDigitalOutputAs(0, 3, &m.Exauster, "Exauster");
  s->BindDigitalOutputAs(0, 4, BoundByte(r.VacuumBelt), "VacuumBelt");
  s->BindDigitalOutputAs(0, 5, &WasherIo().enable_washer, "EnableWasher");
  s->BindDigitalOutputAs(0, 6, Byte(68), "Heads power");

  s->BindDigitalInputAs(0, 42, BoundByte(r.FoldSwitch), "Fold Switch");
  s->BindDigitalInputAs(0, 33, BoundByte(r.AirBladeEdm), "AirBlade EDM");
  s->BindDigitalInputAs(0, 34, BoundByte(r.ExausterEdm), "Exauster EDM");
  s->BindDigitalInputAs(0, 35, BoundByte(r.VacuumPlateEdm), "VacuumPlate EDM");
  // With debug automation the flag is forced to 1 and the point is left unbound, because a bound
  // input would write the real state over the forced value.
  if (debug_auto)
    t.PhasesOk = 1;
  else
    s->BindDigitalInputAs(0, 36, BoundByte(t.PhasesOk), "Phases OK");
  s->BindDigitalInputAs(0, 38, BoundByte(r.HeadsEdm), "Heads EDM");
  s->BindDigitalInputAs(0, 40, BoundByte(r.ServiceButton), "ServiceButton");

  int n = 0;
  // Row and entry index advance together, so entry n always belongs to row n. The address of
  // e.input is handed to the controller, which is why the entries live in the record and not in a
  // local.
  for (const SafetyRow* row = kEmergencyRows; row->number != 0; ++row, ++n) {
    Model12Record::EmergencyInput& e = r.EmergencyInputEntries[n];
    e.number = row->number;
    e.kind = row->kind;
    e.text = row->message;
    s->BindDigitalInputAs(0, row->number, BoundByte(e.input), row->label);
    s->SetConfig("Input message", row->number, row->message, {});
  }

  // Read once and compared with each row's minimum. With version 1, input 12 (minimum 2) is
  // skipped, and input 11 (minimum 1) moves up into its place.
  const double version = Parm("Options.SafetyPLCvers");
  n = 0;
  for (const SafetyRow* row = kCoverRows; row->number != 0; ++row) {
    if (row->minimum_version > version) continue;
    // The index advances only for accepted rows, so the list has no gaps. Code looking for an
    // input must compare its number and not assume a position from the table.
    SafetyInput& e = u.SafetyInputs[n++];
    e.number = row->number;
    e.kind = row->kind;
    e.text = row->message;
    // Each accepted cover starts with a fresh delay, 3000 for on and 0 for off, and with its
    // delayed output already at 1, so no timing from an earlier build is carried over.
    e.delayed = DelayedFlag{};
    e.delayed.offDelay = 0;
    e.delayed.onDelay = 3000;
    e.delayed_output = 1;
    s->BindDigitalInputAs(0, row->number, BoundByte(e.input), row->label);
    s->SetConfig("Input message", row->number, row->message, {});
    // All covers share 72/1 and differ in the third number, the input: the lower right door is
    // 72/1/9.
    RegisterError(72, 1, row->number, row->message, 32);
  }
  // Number 0 closes the list for its readers. It is written after the loop because the length
  // depends on the controller version, and it also cuts off entries a longer earlier list may have
  // left.
  u.SafetyInputs[n].number = 0;

  // External units with emergency texts and status delay. The unit number indexes three arrays of
  // the records, so it has to stay below their size of eight.
  const struct {
    int unit;
    const char* status;
    const char* texts[3];
    int off_delay, on_delay;
  } units[] = {
      {2, "Dev2", {"<Emergency from dryer>", "<Dryer left emergency button>",
                   "<Dryer right emergency button>"}, 0, 0},
      {4, "Dev4", {"<Emergency from unwinder>", nullptr, nullptr}, 1000, 0},
      {5, "Dev5", {"<Emergency from winder>", nullptr, nullptr}, 1000, 0},
  };
  for (const auto& e : units) {
    s->BindInput(0, e.status, BoundByte(m.ExternalUnitRecords[e.unit].status));
    // All three places are written, nulls included, so a unit with one text has no old second or
    // third one behind it.
    for (int k = 0; k < 3; ++k) r.ExternalUnitTexts[e.unit][k] = e.texts[k];
    r.ExternalUnitDelay[e.unit] = DelayedFlag{};
    r.ExternalUnitDelay[e.unit].offDelay = e.off_delay;
    r.ExternalUnitDelay[e.unit].onDelay = e.on_delay;
  }
  // Reached only with a controller present, since the covers task works on inputs that are bound
  // above.
  CTRL_AddCycleTask(CTRL_CoversTask, "CTRL_CoversTask");
}

// The washer's motor drive, a component the washer unit registered.
QELdrv* WasherMotor(PLOTTER& m) {
  // Searches by name because the washer unit creates this drive itself and no slot of the machine
  // points to it. The first match wins; without a washer the result is null.
  for (int i = 0; i < m.DeviceCount(); ++i)
    if (QELdrv* d = m.GetDevice(i); d != nullptr && std::strcmp(d->Name(), "Washer Motor") == 0)
      return d;
  return nullptr;
}

// The graph samples its traces from a thread of its own with atomic 32-bit loads.
const std::int32_t* TraceOf(const std::atomic<std::int32_t>& value) {
  // The cast below is valid only if the atomic is laid out as a bare 32-bit integer and needs no
  // lock; a platform where that fails stops at compile time.
  static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t) &&
                std::atomic<std::int32_t>::is_always_lock_free);
  return reinterpret_cast<const std::int32_t*>(&value);
}

// Without an application core or without an address the trace is left out silently. The graph is
// given the address and not the value, so the variable must live as long as the trace.
void AddTrace(const char* name, const std::int32_t* value, int minimum, int maximum) {
  if (PlxAppCore* app = GetAppCore(); app != nullptr && value != nullptr)
    app->graph.AddTrace(name, value, minimum, maximum, 0);
}

// The addresses a device answers for a GetText key, one pointer after the other; false when it
// does not know the key.
template <std::size_t N>
bool TraceAddresses(QELdrv& device, const char* key, const std::int32_t* (&out)[N]) {
  // N sizes this buffer, so it has to match the number of addresses the device answers for the
  // key: five for CompSpeedParms, two for ELdata.
  char buffer[N * sizeof(void*)] = {};
  if (device.GetText(key, buffer, 0) == 0) return false;
  // Copying the bytes avoids reading pointers through a char array that may not be aligned for
  // them. On the false path above, out keeps the caller's nulls.
  std::memcpy(out, buffer, sizeof buffer);
  return true;
}

}  // namespace

// Runs the numbered steps in order. A disabled or failed device does not stop the build: its slot
// stays empty and later steps test the slot, so each new step has to do the same.
bool CTRL_BuildModel12Machine(PLOTTER& m) {
  DeviceFactory& factory = CTRL_DeviceFactory();
  UnitsRecord& u = Units();
  Model12Record& r = Model12();
  MachineTasksRecord& t = MachineTasks();
  const bool model12 = ModelId == 12;
  const bool debug_auto = framework_link::DebugAutomation();
  const double width = Parm("Motion.Carriage.PrintingWidth");
  // Exactly 2300 counts as narrow; the belt step relies on the same limit when it picks gear ratio
  // and motor speed.
  const bool wide = width > 2300;

  // 1. Loop, boards and status masks.
  factory.SetBoardStartAttempts(2);
  m.SetCycleTimeLimit(25);
  factory.SetBoardName(1, "Plotter");
  factory.SetBoardName(4, "External Unwinder");
  factory.SetBoardName(5, "External Winder");
  Ctrl().StatusMasks[kStatusMaskMediaFeed] = 0x83;
  Ctrl().StatusMasks[kStatusMaskPages] = 0x83;
  // Both carriages begin as not free and stay so until an input or the single-carriage branch says
  // otherwise.
  for (int i = 0; i < 2; ++i) {
    r.VacuumTrapOk[i] = 0;
    r.DegasserTrapOk[i] = 0;
  }

  // The traces name the devices built below: none of an earlier build may stay (a name already
  // present would keep pointing at a released device).
  CTRL_ClearGraphTraces();

  // 2. Keypad.
  if (Enabled("Devices.Enable.Keypad")) CTRL_AddKeypad();

  // 3. Carriage(s).
  if (Enabled("Devices.Enable.Carriage_VEK183")) {
    if (model12) {
      CTRL_AddDualCarriage();
      AddTrapTask(2);
    } else {
      CTRL_AddCarriage(false);
      // The single board has no trap points of its own, so two general inputs carry them and are
      // renamed to what they now mean. The binding comes before the renaming because it uses the
      // old name.
      if (QELdrv* c = m.CarriageDevice) {
        c->BindInput(0, "Aux In", BoundByte(r.VacuumTrapOk[0]));
        c->RenamePoint("Aux In", "Vacuum trap");
        c->BindInput(0, "Limit H", BoundByte(r.DegasserTrapOk[0]));
        c->RenamePoint("Limit H", "Degasser trap");
      }
      // There is no second carriage, so its two bytes are set to free once; left at 0, they would
      // read as a blocked trap forever.
      r.VacuumTrapOk[1] = 1;
      r.DegasserTrapOk[1] = 1;
      AddTrapTask(1);
    }
  }

  // 4. Ink supply.
  if (Enabled("Devices.Enable.PMU_ISS_VEK184")) {
    CTRL_AddInkSupplyPmu("vantel_vek:1->can1:9", true);
    if (model12) {
      QELdrv* iss2 =
          Register(CTRL_CreateDevice({"VEK184", "ISS2", 208, "vantel_vek:1->can1:8", ""}));
      m.InkSupply2Device = iss2;
      if (iss2 != nullptr) iss2->BindAnalogOutputs(8, 2, 1, BoundWord(u.PumpSpeedOut[8]));
    }
  }

  // 5. Wiper.
  if (Enabled("Devices.Enable.Wiper")) {
    QELdrv* wiper = CTRL_AddWiper();
    // Pitch and speed are set whether or not the wiper could be made, because they sit in shared
    // records and not in the device.
    Model10().wiper_pitch = 1114;
    u.WiperSpeed = 2000;
    if (wiper != nullptr) {
      AxisValues v;
      v.home_high = 400;
      v.home_low = 200;
      v.home_timeout = 20000;
      Apply(wiper, v);
      wiper->SetConfig("ReverseDirection", model12 ? 1 : 0, {}, {});
      wiper->SetConfig("ConfigFile",
                       model12 ? "DeviceConfigs/REZO8-Wp-01.ccr" : "DeviceConfigs/VUVU4-Wp-01.ccr",
                       {}, {});
    }
  }

  // 6. Carriage drive.
  m.XAxis = 0;
  // One value for the machine's own acceleration and for the drive's moves further down, so the
  // two cannot drift apart: 15000 on model 12, 20000 otherwise.
  const int carriage_ramp = model12 ? 15000 : 20000;
  m.CarriageAcceleration = carriage_ramp;
  m.CarriageDeceleration = carriage_ramp;
  if (Enabled("Devices.Enable.Xaxis"))
    m.XAxisDevice = Register(CTRL_CreateDevice(
        {"LXM32M", "Xaxis", 111, "vantel_vek:1->can0:11", "EnableAnticipation"}));
  if (QELdrv* x = m.XAxisDevice) {
    CTRL_BindCarriageDrive(*x);
    x->SetConfig("ConfigFile",
                 model12 ? "DeviceConfigs/REZO8-X-04.ccr" : "DeviceConfigs/VUVU4-X-05.ccr", {}, {});
    x->SetConfig("MotorConfigFile",
                 model12 ? "DeviceConfigs/REZO8-X-03.cfm" : "DeviceConfigs/VUVU4-X-04.cfm", {},
                 {});
    x->SetConfig("PowerTimeout", 1500, {}, {});
    x->SetConfig("EncoderScaling", 10000, 56692913, {});
    // Jog speed and move speed are not named here, so the drive keeps the ones it has.
    AxisValues v;
    v.home_low = 100;
    v.home_high = 800;
    v.home_acc = 1800;
    v.home_dec = 6000;
    v.home_timeout = 120000;
    v.jog_acc = 2400;
    v.jog_dec = 9600;
    v.move_acc = carriage_ramp;
    v.move_dec = carriage_ramp;
    v.refresh_ms = 250;
    Apply(x, v);
  }

  // 7. Belt drive; its jog range from the parameters as they were before this step.
  m.BeltAcceleration = 12000;
  m.BeltDeceleration = 12000;
  if (Enabled("Devices.Enable.Yaxis")) {
    // Both parameters are read before this step overwrites MaxSpeedRange, so the jog limits come
    // from the stored range and not from the motor speed written below.
    const int range = static_cast<int>(Parm("Motion.Belt.MaxSpeedRange"));
    const int percent = static_cast<int>(std::trunc(Parm("Motion.Belt.MaxJogSpeedPercent")));
    QELdrv* y = Register(CTRL_CreateDevice(
        {"LXM32A", "Yaxis", 112, "vantel_vek:1->can0:12", "EnableAnticipation"}));
    m.YAxisDevice = y;
    m.YAxis = 0;
    if (y != nullptr) {
      y->BindAxisValue(0, CTRL_ChannelWord(5));
      y->BindOutput(0, "Power", Byte(8));
      y->BindOutput(0, "Halt", Byte(97));
      y->RenamePoint("D.IN:1", "Halt");
      const char* file = model12 ? (wide ? "DeviceConfigs/REZO8-YW-03.ccr"
                                         : "DeviceConfigs/REZO8-Y-05.ccr")
                                 : (wide ? "DeviceConfigs/VUVU4-YW-01.ccr"
                                         : "DeviceConfigs/VUVU4-Y-02.ccr");
      y->SetConfig("ConfigFile", file, {}, {});
      y->SetConfig("EncoderScaling", 1, 32768, {});
      y->SetConfig("AllowAbsolutePositioningWithoutHome", {}, {}, {});
      AxisValues v;
      v.jog_acc = 1800;
      v.jog_dec = 8000;
      // Whole-number division drops the remainder. A range of 2250 with 50 percent gives a minimum
      // of 2250 / 100 = 22 and a maximum of 50 * 2250 / 100 = 1125.
      v.jog_min = range / 100;
      v.jog_max = percent * range / 100;
      v.move_acc = 12000;
      v.move_dec = 12000;
      v.refresh_ms = 1;
      v.startup_flag = true;
      Apply(y, v);
      y->SetPointRefresh("Encoder", 5);
    }
    SetParm("Motion.Belt.MaxSpeedRange", 2250);
    // Only the narrow machine that is not model 12 has the 119:1 gear and the 2400 motor; the
    // others use 63:1 and 2250. Speed and ratio belong together and must be changed as a pair.
    const bool slow_belt = !model12 && width <= 2300;
    u.BeltMotorMaxSpeed = slow_belt ? 2400 : 2250;
    u.BeltGearRatio = slow_belt ? 119.0 : 63.0;
    u.BeltRollDiameter = 393.0;
    // Turns motor revolutions per minute into metres per second of belt: divide by the gear,
    // multiply by the roll's circumference in metres, divide by 60. With 63:1 that is 0.393 * pi /
    // 60 / 63, about 0.000327, so 2250 gives about 0.73 m/s; with 119:1, 2400 gives about 0.42
    // m/s.
    u.MediaSpeedFactor = 1.0 / u.BeltGearRatio * (393.0 / 1000.0) * std::numbers::pi / 60.0;
    r.MaxMediaSpeed = u.BeltMotorMaxSpeed * u.MediaSpeedFactor;
    RollControl().belt_encoder_resolution =
        static_cast<std::int32_t>(Parm("Motion.Belt.EncoderResolution"));
    // Leaves the parameter equal to the chosen motor speed; the belt trace added at the end reads
    // it as its upper limit.
    SetParm("Motion.Belt.MaxSpeedRange", u.BeltMotorMaxSpeed);
  }

  // 8. Built-in unwinder.
  if (Enabled("Devices.Enable.Unwinder")) {
    QELdrv* d = Register(CTRL_CreateDevice({"LXM32i", "Unwinder", 214, "vantel_vek:1->can1:14", ""}));
    m.UnwinderDevice = d;
    if (d != nullptr) {
      // Channel byte 1 is also where the safety controller's Global EMCY input is bound, so the
      // unwinder's halt follows that byte with no task in between.
      d->BindOutput(0, "Halt", Byte(1));
      d->BindDigitalInputAs(0, 1, BoundByte(r.UnwinderLowerSensor), "LowerSensor");
      d->SetConfig("ConfigFile", "DeviceConfigs/REZO8BI-UW01.ccr", {}, {});
      d->SetConfig("EncoderScaling", 1, 32768, {});
      AxisValues v;
      v.jog_speed = 100;
      v.jog_acc = 1600;
      v.jog_dec = 3100;
      v.jog_min = -3000;
      v.jog_max = 3000;
      v.refresh_ms = 1000;
      Apply(d, v);
    }
    u.UnwinderGearRatio = 10.0;
    // Encoder counts for one turn behind the gear: 32768 * 10 = 327680. A changed ratio has to be
    // changed here too, as the factor is written out.
    u.UnwinderCountsPerRev = static_cast<std::int32_t>(32768 * 10.0);
    u.UnwinderMotorMaxSpeed = 3000;
    CTRL_AddCycleTask(CTRL_UnwinderTask, "CTRL_UnwinderTask");
    if (d != nullptr) AddTrace("UW speed", TraceOf(d->Axis(0)->jog_speed.Atomic()), 0, 3000);
  }

  // 9. Moving roll.
  if (Enabled("Devices.Enable.MovingRoll")) {
    QELdrv* roll = Register(CTRL_CreateDevice({"MovingRoll", "MovingRoll", 20712, "", ""}));
    m.MovingRollDevice = roll;
    if (roll != nullptr) roll->BindAxisValue(0, CTRL_ChannelWord(88));
  }

  // 10. Z axis.
  if (Enabled("Devices.Enable.Zaxis")) {
    // The carriage board took the slot with a reference of its own; give that back first.
    if (m.ZAxisDevice != nullptr) m.ReleaseDevice(&m.ZAxisDevice);
    // Model 12 gets a device without a bus address of its own, the others a real drive on the CAN
    // bus. Both use number 13, which the error hook relies on to find the slot.
    QELdrv* z = model12
                    ? Register(CTRL_CreateDevice({"DualZaxis", "Z Axis", 13, "", ""}))
                    : Register(CTRL_CreateDevice({"MKT", "Z Axis", 13, "vantel_vek:1->can0:1", ""}));
    m.ZAxisDevice = z;
    m.ZAxis = 0;
    if (z != nullptr) {
      // Only the bus drive is configured here. The refresh time, soft limits and bindings after
      // this block apply to both kinds.
      if (!model12) {
        z->SetConfig("ConfigFile", "DeviceConfigs/VUVU4-Z-02.ccr", {}, {});
        z->SetConfig("EncoderScaling", 1, 125, {});
        z->SetConfig("PositionWindow", 3, 10, {});
        z->SetConfig("PowerTimeout", 5000, {}, {});
        z->SetConfig("HomingMethod", 10, {}, {});
        AxisValues v;
        v.home_low = 50;
        v.home_high = 400;
        v.home_acc = 500;
        v.home_dec = 500;
        v.home_timeout = 20000;
        v.jog_speed = 200;
        v.jog_acc = 500;
        v.jog_dec = 500;
        v.move_speed = 300;
        v.move_acc = 500;
        v.move_dec = 500;
        Apply(z, v);
      }
      QELaxis& a = *z->Axis(0);
      a.settings[QELaxis::kPositionRefreshMs] = 250;
      // The travel limits come from parameters, cut to whole pulses, and are taken over at build
      // time; a later change of the parameter does not reach the axis through this code.
      a.settings[QELaxis::kSoftLimitMin] =
          static_cast<std::int32_t>(Parm("Motion.CarriageHeight.MinPulsesLimit"));
      a.settings[QELaxis::kSoftLimitMax] =
          static_cast<std::int32_t>(Parm("Motion.CarriageHeight.MaxPulsesLimit"));
      z->BindAxisValue(0, CTRL_ChannelWord(10));
      z->BindInput(0, "Home", Byte(12));
    }
  }

  // 11. Belt heater.
  if (Enabled("Options.EnableBeltHeater")) {
    QELdrv* h =
        Register(CTRL_CreateDevice({"VEK231", "Belt Heater", 115, "vantel_vek:1->can0:15", ""}));
    m.BeltHeaterDevice = h;
    if (h != nullptr) {
      h->SetConfig("ConfigFile", "DeviceConfigs/REZO8-BH-01.ccr", {}, {});
      h->SetConfig("OUT Diagnostic", 0, {}, {});
      h->BindAnalogInput(0, 1, BoundWord(r.BeltHeaterTemperature));
      h->BindDigitalOutputAs(0, 1, BoundByte(r.BeltHeaterFans), "BeltHeater Fans");
      h->BindDigitalInputAs(0, 2, BoundByte(r.BeltHeaterThermal[0]), "Thermal Heater");
      h->BindDigitalInputAs(0, 3, BoundByte(r.BeltHeaterThermal[1]), "Thermal Pad");
      h->BindDigitalInputAs(0, 4, BoundByte(r.BeltHeaterThermal[2]), "Thermal Fans");
    }
    // The task and its errors are added even if the heater board could not be made, so the task
    // has to cope with an empty BeltHeaterDevice.
    CTRL_AddCycleTask(CTRL_BeltHeaterTask, "CTRL_BeltHeaterTask");
    RegisterError(73, 1, "<Belt Heater Thermal failure>", 32);
    RegisterError(73, 2, "<Belt Heater Thermal Pad overtemperature>", 32);
    RegisterError(73, 3, "<Belt Heater Thermal Fans failure>", 32);
  }

  // 12. Belt washer.
  if (Enabled("Devices.Enable.Washer")) {
    m.WasherDevice = Register(CTRL_CreateDevice({"WasherUnit", "Washer", 10607, "", ""}));
    // The motor can be found only after the washer unit is created, because the unit registers it
    // along the way.
    if (QELdrv* motor = WasherMotor(m))
      motor->BindDigitalInputAs(0, 3, BoundByte(u.YCoolerOverload), "OvrLd_Ycool");
  }

  // 13. Fold sensors.
  if (Enabled("Devices.Enable.FoldSensors")) CTRL_AddFoldIo();

  // 14. Safety controller.
  if (Enabled("Devices.Enable.SafetyPLC"))
    BuildSafetyController(m, debug_auto);
  else
    t.PhasesOk = 1;

  // 15.
  CTRL_AddExtUnwinder();
  CTRL_AddExtWinder();

  // 16.
  SetParm("Options.PressureRoll", 1);
  SetParm("Options.EnableMovingRoll", 1);
  SetParm("Options.MovingRollHeater", 1);

  // 17. Cabling order of board 1 for the network scan.
  constexpr std::uint8_t kEnd = 255;
  const std::uint8_t line0[17] = {7, 6, 12, 11, 16, 0, 8, 4, 10, 1, 5, kEnd};
  const std::uint8_t line1[17] = {13, 16, 7, 2, 15, 14, 12, 0, 9, 8, 10, 1, 5, kEnd};
  factory.SetLineLayout(1, 0, line0);
  factory.SetLineLayout(1, 1, line1);

  // 18.
  CTRL_AddCycleTask(CTRL_MediaMotionTask, "CTRL_MediaMotionTask");
  CTRL_AddCycleTask(CTRL_MediaDetectTask, "CTRL_MediaDetectTask");
  CTRL_AddCycleTask(CTRL_Model12AlarmsTask, "CTRL_Model12AlarmsTask");

  // 19. Graph traces; the graph takes eight and leaves the rest out.
  if (QELdrv* y = m.YAxisDevice)
    AddTrace("Y g/min", TraceOf(y->Axis(0)->actual_velocity.Atomic()), 0,
             static_cast<int>(Parm("Motion.Belt.MaxSpeedRange")));
  if (QELdrv* roll = m.MovingRollDevice) {
    const std::int32_t* comp[5] = {};
    // An unknown key leaves the array at null and adds nothing, so a roll without these values
    // costs only its traces.
    if (TraceAddresses(*roll, "CompSpeedParms", comp)) {
      AddTrace("Cyl g/min", comp[0], 0, 3000);
      AddTrace("Cyl enc", comp[1], 0, 3000);
      AddTrace("MR index", comp[2], 0, 2);
      AddTrace("MR result", comp[3], 0, 3000);
      AddTrace("CompSpeed", comp[4], 0, 500);
    }
    const std::int32_t* el[2] = {};
    // These two come last on purpose of the limit of eight: with unwinder, belt and the five roll
    // traces there are seven already, so the tension trace is the eighth and ELpid is left out.
    if (Parm("Options.EnableWidener") == 2 && TraceAddresses(*roll, "ELdata", el)) {
      AddTrace("Tens. N", el[0], 0, 4096);
      AddTrace("ELpid", el[1], 0, 4096);
    }
  }
  Log("Model %d machine built (width %.0f)", ModelId.load(), width);
  return true;
}

// The machine object is the one whose filter asks: never the process's (a first use of Plotter()
// would make a new automation object).
bool VZK_OnError(PLOTTER& m, ErrorRecord* record) {
  // The result tells the caller whether the error goes on: true passes it, false drops it. A null
  // record is passed, as there is nothing to judge.
  if (record == nullptr) return true;
  if (record->code == 510 || record->code == 515) {
    Log("VZK_OnError: unit=%d code=%d", record->unit, record->code);
    QELdrv* device = nullptr;
    bool report = false;
    // For these two codes the unit number selects the slot whose drive is reset. Units not listed
    // leave at once with true, untouched and without a reset.
    switch (record->unit) {
      case 111:
        device = m.XAxisDevice;
        // A carriage drive fault is passed on only while the velocity reads above 20; at 20 or
        // below the drive is reset and the error dropped. The null test must come first, since the
        // slot is empty when the axis is disabled.
        report = device != nullptr && device->Axis(0)->actual_velocity > 20;
        break;
      case 112:
        device = m.YAxisDevice;
        break;
      // Three unit numbers lead to the one Z slot. The fault is passed on even when the slot is
      // empty; only the reset depends on the device.
      case 13:
      case 113:
      case 213:
        device = m.ZAxisDevice;
        report = true;
        break;
      case 20012:
        device = m.MovingRollDevice;
        break;
      case 214:
        device = m.UnwinderDevice;
        break;
      case 20016:
        // Resets the roll and drops the error in one go, without the common path below.
        if (m.MovingRollDevice != nullptr) m.MovingRollDevice->ResetFault();
        return false;
      default:
        return true;
    }
    if (device != nullptr) device->ResetFault();
    if (!report) return false;
    // What is passed on is looked up under code 72, the one the safety controller's errors use,
    // instead of the drive's own code.
    LookupError(*record, 72, 0, 0, 0, nullptr);
    return true;
  }
  // This single error counts only while I/O byte 1 is 0 and the washer is in position. If the byte
  // is 1 or the washer is away, the result is false and the error is dropped.
  if (record->code == 500 && record->unit == 107 && record->sub1 == 13088)
    return IoLoad(m.Io.byte[1]) == 0 && IoLoad(WasherIo().in_position) != 0;
  return true;
}

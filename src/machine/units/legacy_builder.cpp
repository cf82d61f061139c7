/*
 * Creates the motion, ink-supply and washer devices of one machine generation, puts them into the
 * machine's slots and registers the texts for the errors the first two units raise.
 * CTRL_BuildLegacyMachine reads the model once and hands it to the unit builders, which choose the
 * device variant from it. Each builder creates its device first and stops if that fails, because
 * the slots, loop settings and error texts all need the device. The error texts sit in tables of
 * sub-codes, and the register functions expand the per-axis and per-ink tables in loops.
 */
#include "machine/units/legacy_builder.h"

#include <cstdio>

#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/plotter.h"

namespace {

// The node numbers also serve as the unit ids given to the devices.
constexpr int kMotionNode = 103;
constexpr int kInkSupplyNode = 104;
// The code under which the ink-supply unit raises its own errors as well; the sub-codes tell the
// failures apart, so a changed number here would leave those errors without their texts.
constexpr int kUnitError = 500;

// One row of a text table. The sub-code is complete except in kMotionAxisTexts, where it is an
// offset within the axis's block of 100; the flags go to RegisterError unchanged.
struct SubText {
  int sub;
  const char* text;
  int flags;
};

// The numbering has gaps, such as 33 and 60 to 83; those sub-codes get no text of their own here.
constexpr SubText kMotionTexts[] = {
    {2, "<Motion unit>|<MISOMOSI failure>", 32},
    {3, "<Motion unit>|<X homing not executed>", 50},
    {4, "<Motion unit>|<Y homing not executed>", 50},
    {5, "<Motion unit>|<X positioning start timeout>", 0},
    {6, "<Motion unit>|<Y positioning start timeout>", 0},
    {7, "<Motion unit>|<X home start timeout>", 0},
    {8, "<Motion unit>|<Forward Y jog start timeout>", 0},
    {9, "<Motion unit>|<Reverse Y jog start timeout>", 0},
    {10, "<Motion unit>|<Forward X jog start timeout>", 0},
    {11, "<Motion unit>|<Reverse X jog start timeout>", 0},
    {12, "<Motion unit>|<X command timeout>", 0},
    {13, "<Motion unit>|<Closing capping timeout>", 0},
    {14, "<Motion unit>|<Opening capping timeout>", 0},
    {15, "<Motion unit>|<Forward X jog while capping engaged>", 0},
    {16, "<Motion unit>|<Reverse X jog while capping engaged>", 0},
    {17, "<Motion unit>|<X home while capping engaged>", 0},
    {18, "<Motion unit>|<X positioning while capping engaged>", 0},
    {19, "<Motion unit>|<Z home start timeout>", 0},
    {20, "<Motion unit>|<Z command timeout>", 0},
    {21, "<Motion unit>|<Z positioning start timeout>", 0},
    {22, "<Motion unit>|<Z homing not executed>", 2},
    {23, "<Motion unit>|<Forward Z jog start timeout>", 32},
    {24, "<Motion unit>|<Reverse Z jog start timeout>", 32},
    {25, "<Motion unit>|<Forward Z jog end timeout>", 32},
    {26, "<Motion unit>|<Reverse Z jog end timeout>", 32},
    {27, "<Motion unit>|<Forward X jog end timeout>", 32},
    {28, "<Motion unit>|<Reverse X jog end timeout>", 32},
    {29, "<Motion unit>|<Capping engaged while moving>", 0},
    {30, "<Motion unit>|<Emergency pressed>", 0},
    {31, "<Motion unit>|<Thermal switch>", 0},
    {32, "<Motion unit>|<Rear cover open while moving belt>", 32},
    {34, "<Motion unit>|<Wiper does not rise up>", 0},
    {35, "<Motion unit>|<Wiper does not move>", 0},
    {36, "<Motion unit>|<Wiper does not return>", 0},
    {37, "<Motion unit>|<Wiper does not go down>", 0},
    {38, "<Motion unit>|<Fold detected while moving carriage>", 32},
    {39, "<Motion unit>|<Cover opened while moving carriage>", 32},
    {40, "<Motion unit>|<Moving roll homimg failure>", 32},
    {41, "<Motion unit>|<Moving roll command exec failed>", 32},
    {42, "<Motion unit>|<Moving roll move forward failure>", 32},
    {43, "<Motion unit>|<Moving roll move backward failure>", 32},
    {44, "<Motion unit>|<Carriage Z axis drive failure>", 32},
    {45, "<Motion unit>|<Belt drive failure>", 32},
    {46, "<Motion unit>|<Moving roll driver failure>", 32},
    {47, "<Motion unit>|<Washer thermal switch>", 16},
    {48, "<Motion unit>|<Widener thermal switch>", 16},
    {49, "<Motion unit>|<Exauster thermal switch>", 48},
    {50, "<Motion unit>|<Unwinder driver failure>", 16},
    {51, "<Motion unit>|<Centering left limit>", 8},
    {52, "<Motion unit>|<Centering right limit>", 8},
    {53, "<Motion unit>|<Centering failure>", 96},
    {54, "<Motion unit>|<Wiper home timeout>", 16},
    {55, "<Motion unit>|<Wiper end timeout>", 16},
    {56, "<Motion unit>|<Wiper down timeout>", 16},
    {57, "<Motion unit>|<Wiper failure>", 16},
    {58, "<Motion unit>|<Pressure roll release timeout>", 16},
    {59, "<Motion unit>|<Moving roll homing not executed>", 16},
    {84, "<Motion unit>|<Pressure roll overtemperature>", 16},
    {85, "<Motion unit>|<Extraction roll timeout reached>", 96},
    {86, "<Motion unit>|<Command handshake timeout>", 96},
    {87, "<Motion unit>|<X drive failure>", 0},
    {88, "<Motion unit>|<Z axis out of position>", 0},
    {89, "<Motion unit>|<Z axis out of position>", 0},
    {90, "<Motion unit>|<Cover opened while moving Z>", 32},
    {91, "<Motion unit>|<Wiper failure or too fast>", 0},
    {92, "<Motion unit>|<Wiper sensors mismatch>", 0},
    {213, "<Motion unit>|<Belt protection alarm>", 32},
    {214, "<Motion unit>|<Belt introduction alarm>", 32},
};

// Per-axis failures of the unit: sub-code 100 k + offset for axis record k (1 X .. 4 S).
constexpr SubText kMotionAxisTexts[] = {
    {3, "<Motion unit>|$a S ramp failure", 0},
    {4, "<Motion unit>|$a L ramp failure", 0},
    {6, "<Motion unit>|$a timeout", 0},
    {9, "<Motion unit>|$a <communication failure>", 0},
    {10, "<Motion unit>|$a <encoder failure>", 0},
};

// LegacyInkSupplyUnitError passes these numbers through unchanged with a second sub-code of 0, so
// one text per number is enough.
constexpr SubText kInkSupplyTexts[] = {
    {2, "<Ink Supply unit>|MISOMOSI failure", 32},
    {49, "<Ink Supply unit>|<Degasser fault>", 96},
    {50, "<Ink Supply unit>|<Degasser timeout>", 96},
    {59, "<Ink Supply unit>|CAN aux initialization error", 32},
    {68, "<Ink Supply unit>|CAN aux reinit phase 1 failed", 32},
    {69, "<Ink Supply unit>|CAN aux reinit phase 2 failed", 32},
    {70, "<Ink Supply unit>|CAN aux reinit phase 3 failed", 32},
    {71, "<Ink Supply unit>|CAN aux reinit phase 4 failed", 32},
    {72, "UV Lamps|Left lamp failure", 32},
    {73, "UV Lamps|Right lamp failure", 32},
    {74, "UV Lamps|Carriage halted with lamps ON", 32},
};

// The unit reports one number per ink, and LegacyInkSupplyUnitError folds each run of eight into a
// base and an ink number. Unit error 53 becomes sub-code 51 with ink 3, which is the pair
// registered from this table.
constexpr SubText kInkSupplyPerInk[] = {
    {31, "<InkSupply unit>|<Secondary tank> $2|<max level reached>", 32},
    {51, "<InkSupply unit>|<Secondary tank> $2|<ink loading failure>", 32},
    {60, "<InkSupply unit>|CAN aux error|Board $2 mismatch", 32},
};

// Returns null when the factory makes no device, and then nothing is added to the machine; callers
// must test the result before using it.
QELdrv* Make(const char* model, const char* name, int unit_id, const char* address) {
  QELdrv* device = CTRL_CreateDevice({model, name, unit_id, address, ""});
  if (device != nullptr) Plotter().AddDevice(device);
  return device;
}

// Either unit runs the loop as the units expect it: a 5 ms timer without the fieldbus event, a
// cycle late only past 100 ms.
void UnitLoop(PLOTTER& m) {
  m.SetCycleTimeLimit(100);
  m.SetTimingMode(1);
}

// Taking the array by reference keeps sizeof at 24. The prefix has 10 characters and an int at
// most 11, so any node number fits with its terminator. The result points into the caller's buffer
// and is valid only as long as that is.
const char* CanAddress(int node, char (&out)[24]) {
  std::snprintf(out, sizeof out, "ixxat_can:%d", node);
  return out;
}

void BuildMotionUnit(PLOTTER& m, int model) {
  char address[24];
  // This set differs from the ink-supply choice, where only model 3 takes the other variant:
  // models 5 and 6 combine Motion3 with the plain InkSupply.
  const bool motion3 = model == 3 || model == 5 || model == 6;
  QELdrv* unit = Make(motion3 ? kLegacyMotion3Model : kLegacyMotionModel, "Motion", kMotionNode,
                      CanAddress(kMotionNode, address));
  if (unit == nullptr) return;
  UnitLoop(m);
  m.MotionPlcDevice = unit;
  // Each further slot takes its own use of the same device. With the creation that makes four,
  // matching the four slots released later; a slot filled without UseDevice would be released once
  // too often.
  m.XAxisDevice = m.UseDevice(unit);
  m.XAxis = 0;
  m.YAxisDevice = m.UseDevice(unit);
  m.YAxis = 1;
  m.ZAxisDevice = m.UseDevice(unit);
  m.ZAxis = 2;
  // Axis 2 is shared: it is the Z axis above and also stands for the pressure roll.
  LegacyMachine().pressure_roll_axis = 2;
  m.WiperAxis = 3;
  // The driver fault check is switched on from model 2 upwards and explicitly set to 0 for lower
  // models.
  unit->SetConfig("CheckDriverFault", 0, model >= 2 ? 1 : 0, {});
  RegisterMotionUnitErrors(unit);
  // Added last, so the media detect task runs only on machines whose motion unit was created.
  CTRL_AddCycleTask(CTRL_MediaDetectTask, "CTRL_MediaDetectTask");
}

void BuildInkSupplyUnit(PLOTTER& m, int model) {
  char address[24];
  QELdrv* unit = Make(model == 3 ? kLegacyInkSupply3Model : kLegacyInkSupplyModel, "InkSupply",
                      kInkSupplyNode, CanAddress(kInkSupplyNode, address));
  if (unit == nullptr) return;
  UnitLoop(m);
  m.InkSupplyPlcDevice = unit;
  RegisterInkSupplyUnitErrors(unit);
}

}  // namespace

LegacyMachineRecord& LegacyMachine() {
  // Allocated on the first call and never deleted, so references to the record stay valid until
  // the process ends.
  static LegacyMachineRecord* record = new LegacyMachineRecord;
  return *record;
}

void RegisterMotionUnitErrors(const QELdrv* unit) {
  // Registered without a sub-code: the general text of code 500, beside the specific ones that
  // follow.
  RegisterError(unit, ErrorAxis{-1}, kUnitError, "<Motion unit>|<Error> $e", 0);
  for (const SubText& t : kMotionTexts)
    RegisterError(unit, ErrorAxis{-1}, kUnitError, t.sub, t.text, t.flags);
  RegisterError(unit, kUnitError, 2, 99, "<Motion unit>|<MISOMOSI error>", 32);
  RegisterError(unit, kUnitError, 100, 1, "<Motion unit>|<Acknowledge timeout>|<Reset Error bit>",
                128);
  RegisterError(unit, kUnitError, 100, 2,
                "<Motion unit>|<Acknowledge timeout>|<Encoder not ready>", 128);
  RegisterError(unit, kUnitError, 100, 3,
                "<Motion unit>|<Acknowledge timeout>|<Encoder ready steady on>", 128);
  // The texts registered with this value are the ones that contain $a.
  constexpr ErrorAxis kAnyAxis{-2};
  // Axis record 2 with offset 6 gives sub-code 206, a timeout of that axis. Offsets end at 10, so
  // the block of axis 2 stops at 210 and does not meet 213 and 214 of the general table; a new
  // offset must keep clear of them.
  for (int k = 1; k <= 4; ++k)
    for (const SubText& t : kMotionAxisTexts)
      RegisterError(unit, kAnyAxis, kUnitError, 100 * k + t.sub, t.text, t.flags);
  RegisterError(unit, kAnyAxis, 514, "<Motion unit>|$a <parameters not set>", 0);
  RegisterError(unit, kAnyAxis, 514, 1, "<Motion unit>|$a <invalid parameter>", 0);
  RegisterError(unit, kAnyAxis, 513, 1, "<Motion unit>|$a <software min limit reached>", 32);
  RegisterError(unit, kAnyAxis, 513, 2, "<Motion unit>|$a <software max limit reached>", 32);
  RegisterError(unit, kAnyAxis, 511, 2, "<Motion unit>|$a <driver failure>", 32);
}

void RegisterInkSupplyUnitErrors(const QELdrv* unit) {
  // The model is read at registration, so ModelId has to be set before the unit is built; a later
  // change does not alter the texts.
  const int model = ModelId.load();
  RegisterError(unit, ErrorAxis{-1}, kUnitError, "<InkSupply unit>|<Error> $e", 0);
  for (const SubText& t : kInkSupplyTexts)
    RegisterError(unit, ErrorAxis{-1}, kUnitError, t.sub, t.text, t.flags);
  // Sub-code 3 means different things by model: the primary tank level on models 0 and 2, air
  // pressure or Venturi on the others.
  RegisterError(unit, ErrorAxis{-1}, kUnitError, 3,
                model == 0 || model == 2
                    ? "<Ink Supply unit>|<Primary tank max level reached>"
                    : "<Ink Supply unit>|<Air pressure low or Venturi failure>",
                32);
  // Raised by the ink-supply unit's reset handshake when its error flag is still on 1 s after the
  // reset bit was set.
  RegisterError(unit, kUnitError, 100, 1, "<Ink Supply unit>|Acknowledge timeout|Reset Error bit",
                128);
  // Three rows times eight inks give 24 texts, with the ink number as second sub-code.
  for (const SubText& t : kInkSupplyPerInk)
    for (int ink = 1; ink <= 8; ++ink) RegisterError(unit, kUnitError, t.sub, ink, t.text, t.flags);
}

bool CTRL_BuildLegacyMachine(PLOTTER& m) {
  LegacyMachineRecord& r = LegacyMachine();
  // Set before the units are tried, so both bytes are 1 even when the units are left out or cannot
  // be made.
  r.safety_line_status = 1;
  r.safety_operational = 1;
  const int model = ModelId.load();
  if (!NoMotionUnit) BuildMotionUnit(m, model);
  if (!NoInkSupplyUnit) BuildInkSupplyUnit(m, model);
  // Models 12 and 13 also have this washer, but they never reach this builder.
  if (model >= 0 && model <= 6) {
    // The slot is written only on success; a failed creation leaves it as it was.
    if (QELdrv* washer = Make(kLegacyWasherModel, "Washer", 0, "")) m.WasherDevice = washer;
  }
  return true;
}

void CTRL_ReleaseLegacyMachine(PLOTTER&) {}

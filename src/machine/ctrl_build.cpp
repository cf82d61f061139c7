#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "app/core/plx_app_core.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/plotter.h"
#include "machine/units/ext_rolls.h"
#include "platform/files.h"

namespace {

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }

// Writes only a parameter that exists: a missing name gives the shared dummy.
void SetParm(const char* name, double value) {
  if (QELparm* p = QELparm::Find(name); p->Name() == name) p->Set(value, false);
}

bool HasOption(const char* option) {
  const PlxAppCore* app = GetAppCore();
  return app != nullptr && app->CommandLine().find(option) != std::string::npos;
}

QELdrv* Register(QELdrv* device) {
  if (device != nullptr) Plotter().AddDevice(device);
  return device;
}

void Scale(ScaledPoint& p, double gain, double offset) {
  p.gain = gain;
  p.offset = offset;
}

struct AxisDefaults {
  int jog_speed, home_low, home_high, move_speed, home_timeout_ms;
};

void WriteAxisDefaults(QELdrv* device, int axis, const AxisDefaults& d) {
  QELaxis* a = device->Axis(axis);
  if (a == nullptr) return;
  a->jog_speed = d.jog_speed;
  a->home_params[0] = d.home_low;
  a->home_params[1] = d.home_high;
  a->move_speed = d.move_speed;
  a->settings[QELaxis::kMotionTimeoutMs] = d.home_timeout_ms;
  a->settings[QELaxis::kOptions] = a->settings[QELaxis::kOptions] | 1;  // start-up flag
}

constexpr AxisDefaults kWiperAxis{1000, 100, 200, 1300, 20000};
constexpr AxisDefaults kHeadHeightAxis{600, 50, 1000, 2500, 20000};

// Releases a slot: one user less, the slot cleared. An empty slot is not written: pages read
// the slots of devices a model does not have while machine control restarts.
void Release(QELdrv*& slot) {
  if (slot == nullptr) return;
  Plotter().ReleaseDevice(&slot);
  slot = nullptr;
}

}  // namespace

static_assert(sizeof(Relaxed<std::uint8_t>) == sizeof(std::uint8_t) &&
              std::atomic<std::uint8_t>::is_always_lock_free);
static_assert(sizeof(Relaxed<std::int16_t>) == sizeof(std::uint16_t) &&
              std::atomic<std::int16_t>::is_always_lock_free);
static_assert(sizeof(Relaxed<std::int32_t>) == sizeof(int) &&
              std::atomic<std::int32_t>::is_always_lock_free);

Relaxed<std::uint8_t>& UnitsRecord::ChannelBytes::operator[](std::size_t channel) const {
  // Out-of-range channels share entry 0, which no channel uses.
  std::uint8_t& byte = Plotter().Io.byte[channel < ChannelImage::kChannels ? channel : 0];
  return *reinterpret_cast<Relaxed<std::uint8_t>*>(&byte);
}

std::uint8_t* BoundByte(Relaxed<std::uint8_t>& v) {
  return reinterpret_cast<std::uint8_t*>(&v.Atomic());
}
std::uint16_t* BoundWord(Relaxed<std::uint16_t>& v) {
  return reinterpret_cast<std::uint16_t*>(&v.Atomic());
}
std::uint16_t* BoundWord(ScaledPoint& p) {
  return &p.raw;
}
int* BoundInt(Relaxed<std::int32_t>& v) { return reinterpret_cast<int*>(&v.Atomic()); }

int (*CTRL_DryerKind)() = [] { return GetDryerKind(); };

UnitsRecord& Units() {
  static UnitsRecord* record = new UnitsRecord;  // the loop may outlive static destruction
  return *record;
}

const char* CTRL_CanAddress(int node, char* out, int size) {
  std::snprintf(out, static_cast<std::size_t>(size),
                Plotter().UseUsbCan ? "ixxat_can:%d" : "vantel_vek:1->can0:%d", node);
  return out;
}

QELdrv* CTRL_AddWiper() {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  char address[40];
  QELdrv* wiper = Register(
      CTRL_CreateDevice({"VEK196", "Wiper", 8, CTRL_CanAddress(8, address, sizeof address), ""}));
  m.WiperDevice = wiper;
  m.WiperAxis = 0;
  if (wiper == nullptr) return nullptr;
  m.WiperDoneEvent = &wiper->Axis(0)->done;
  wiper->BindAxisValue(0, BoundInt(u.WiperPosition));
  wiper->BindInput(0, "RefDone", BoundByte(u.WiperRefDone));
  wiper->BindInput(0, "Home", BoundByte(u.WiperHome));
  wiper->BindDigitalInputAs(0, 1, BoundByte(u.StatusImage[41]), "Water tank");
  wiper->BindDigitalInputAs(0, 2, BoundByte(u.StatusImage[42]), "Waste tank");
  wiper->BindDigitalOutputAs(0, 1, BoundByte(u.OutputImage[43]), "Water pump");
  WriteAxisDefaults(wiper, 0, kWiperAxis);
  return wiper;
}

void CTRL_BindCarriageDrive(QELdrv& x) {
  x.BindAxisValue(0, CTRL_ChannelWord(19));
  x.BindOutput(0, "Power", CTRL_ChannelByte(27));
  x.BindOutput(0, "Halt", CTRL_ChannelByte(61));
  x.BindInput(0, "Home", CTRL_ChannelByte(22));
  x.BindInput(0, "NegLimit", CTRL_ChannelByte(23));
  x.BindInput(0, "PosLimit", CTRL_ChannelByte(24));
  x.RenamePoint("D.IN:1", "Home");
  x.RenamePoint("D.IN:5", "Halt");
}

void CTRL_AddInkSupplyPmu(const char* address, bool pmu_flag) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  char node[40];
  if (address == nullptr || address[0] == '\0') address = CTRL_CanAddress(9, node, sizeof node);
  for (auto& request : u.PumpRequest) request = 0;
  QELdrv* pmu = Register(CTRL_CreateDevice({"VEK184", "PMU+ISS", 9, address, ""}));
  m.InkSupplyDevice = pmu;
  const bool debug_auto = framework_link::DebugAutomation();

  Scale(u.PressureRegulatorOut, 2360.0 / 7500.0, 0.0);
  const double g3 = 750.0 / (1268.0 - 903.0);
  Scale(u.PmuAnalogIn3, g3, -903.0 * g3);
  const double gp = 4700.0 / (3170.0 - 185.0);
  Scale(u.PositiveTankIn, gp, -185.0 * gp);
  const double gn = 689.0 / (598.0 - 180.0);
  Scale(u.NegativeTankIn, gn, -180.0 * gn);
  if (debug_auto) {
    u.PositiveTankIn.raw =
        static_cast<std::int16_t>(std::trunc((4501.0 - u.PositiveTankIn.offset) / gp));
    u.NegativeTankIn.raw =
        static_cast<std::int16_t>(std::trunc((800.0 - u.NegativeTankIn.offset) / gn));
  }
  if (pmu != nullptr) {
    pmu->BindAnalogOutput(0, 1, BoundWord(u.PressureRegulatorOut));
    pmu->SetConfig("AI Threshold", 1, 200, {});
    pmu->BindAnalogInput(0, 3, BoundWord(u.PmuAnalogIn3));
    pmu->SetConfig("AI Threshold", 3, static_cast<int>(std::trunc(10.0 / g3)), {});
    if (!debug_auto) {
      pmu->BindAnalogInput(0, 4, BoundWord(u.PositiveTankIn));
      pmu->SetConfig("AI Threshold", 4, static_cast<int>(std::trunc(50.0 / gp)), {});
      pmu->BindAnalogInput(0, 5, BoundWord(u.NegativeTankIn));
      pmu->SetConfig("AI Threshold", 5, static_cast<int>(std::trunc(5.0 / gn)), {});
    }
    pmu->BindDigitalOutput(0, 2, BoundByte(u.OutputImage[107]));
    pmu->BindDigitalOutput(0, 4, BoundByte(u.OutputImage[123]));
    pmu->BindDigitalOutput(0, 3, BoundByte(u.OutputImage[131]));
    pmu->BindDigitalOutput(0, 5, BoundByte(u.PositiveTankLoad));
    pmu->BindDigitalOutput(0, 6, BoundByte(u.NegativeTankLoad));
    pmu->BindDigitalOutput(0, 7, BoundByte(u.PmuPumpOut));
    for (int i = 0; i < 8; ++i) pmu->BindDigitalInput(0, 1 + i, BoundByte(u.StatusImage[163 + i]));
    pmu->BindDigitalInput(0, 19, BoundByte(u.DegasserTrapAlarm));
    const bool test_pump = HasOption("-test_pump");
    for (int i = 0; i < 8; ++i)
      pmu->BindAnalogOutput(0, 2 + i, BoundWord(u.PumpSpeedOut[test_pump ? 0 : i]));
  }
  const bool eight_tanks =
      (ModelId == 7 || ModelId == 9 || ModelId == 10 || ModelId == 11 || ModelId == 14) &&
      Parm("HeadsLayout.NumberOfColors") == 8;
  if (!eight_tanks) SetParm("InkSupply.NumberOftanks", 0);
  u.PumpMode = ModelId == 12 ? 2 : 1;
  CTRL_AddCycleTask(CTRL_PmuPressureTask, "CTRL_PmuPressureTask");
  CTRL_InkPumpsTask(const_cast<char*>("Init"));
  CTRL_AddCycleTask(CTRL_InkPumpsTask, "CTRL_InkPumpsTask");
  m.PmuPid.SetName("PMU");
  m.PmuPid.Enable(true);
  Ctrl().InkSupplyHardwareType = 9;
  u.ExternalAirSource = pmu_flag ? 1 : 0;
}

void CTRL_AddCarriage(bool with_z_axis) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  char address[40];
  QELdrv* carriage = Register(CTRL_CreateDevice(
      {"VEK183", "Carriage", 10, CTRL_CanAddress(10, address, sizeof address), ""}));
  m.CarriageDevice = carriage;
  if (carriage == nullptr) return;
  m.ZAxisDevice = m.UseDevice(carriage);
  m.ZAxis = 0;
  carriage->BindDigitalInputs(8, 1, 2, BoundByte(u.CarriageInputsOdd[0]));
  carriage->BindDigitalInputs(8, 2, 2, BoundByte(u.CarriageInputsEven[0]));
  carriage->BindDigitalOutputs(4, 1, 1, BoundByte(u.OutputImage[115]));
  carriage->BindDigitalOutputs(4, 9, 1, BoundByte(u.OutputImage[119]));
  carriage->BindDigitalOutputs(4, 5, 1, BoundByte(u.OutputImage[99]));
  carriage->BindDigitalOutputs(4, 13, 1, BoundByte(u.OutputImage[103]));
  carriage->BindAnalogInput(0, 1, BoundWord(m.CarriageAnalog[0]));
  carriage->BindAnalogInput(0, 2, BoundWord(m.CarriageAnalog[1]));
  if (ModelId == 10 || ModelId == 11 || ModelId == 14)
    carriage->SetConfig("AI Threshold", 1, 20, {});
  if (!with_z_axis) return;
  carriage->BindAxisValue(0, BoundInt(m.ZPosition));
  carriage->BindOutput(0, "Power", BoundByte(u.OutputImage[17]));
  carriage->BindOutput(0, "UnlockBrake", BoundByte(u.OutputImage[18]));
  carriage->BindInput(0, "Halt", BoundByte(u.StatusImage[61]));
  carriage->BindInput(0, "Home", BoundByte(u.StatusImage[12]));
  WriteAxisDefaults(carriage, 0, kHeadHeightAxis);
  // The durability test's time-out has no text of its own in the machine's table.
  RegisterError(75, 1, "<Z axis durability test>|<Z move time-out>", 32);
  CTRL_AddCycleTask(CTRL_ZDurabilityTask, "CTRL_ZDurabilityTask");
}

void CTRL_AddFoldIo() {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  // This board is on the VEK line whatever "-usb2can" says.
  QELdrv* fold = Register(CTRL_CreateDevice({"VEK224", "AFS-IO", 104, "vantel_vek:1->can0:4", ""}));
  m.FoldIoDevice = fold;
  Scale(m.FoldPauseInput, 65535.0 / 4095.0, 0.0);
  Scale(m.FoldAbortInput, 65535.0 / 4095.0, 0.0);
  m.FoldPauseInput.raw = 0;
  m.FoldAbortInput.raw = 0;
  Scale(u.EsbPowerOut, 2047.0 / 100.0, 0.0);
  if (fold != nullptr) {
    fold->BindAnalogInputAs(0, 1, BoundWord(m.FoldPauseInput), "FoldPause");
    fold->BindDigitalInput(0, 25, BoundByte(u.StatusImage[86]));
    fold->RenamePoint("A.IN:1-LATCH", "FoldPause");
    fold->BindAnalogInputAs(0, 2, BoundWord(m.FoldAbortInput), "FoldAbort");
    fold->BindDigitalInput(0, 26, BoundByte(u.StatusImage[84]));
    fold->RenamePoint("A.IN:2-LATCH", "FoldAbort");
    fold->SetConfig("AI Threshold", 1, 10, {});
    fold->SetConfig("AI Threshold", 2, 10, {});
    fold->BindDigitalInputAs(0, 1, BoundByte(u.StatusImage[184]), "Pause");
    fold->BindDigitalInputAs(0, 2, BoundByte(u.VacuumFailure), "Vacuum failure");
    fold->BindDigitalInputAs(0, 3, BoundByte(u.StatusImage[92]), "Intr. media present");
    fold->BindAnalogOutputAs(0, 1, BoundWord(u.EsbPowerOut), "ESB Power");
    fold->BindAnalogOutputAs(0, 2, BoundWord(u.VacuumPowerOut), "Vacuum Power");
    fold->BindDigitalOutputAs(0, 2, BoundByte(u.EsbEnable), "ESB Enable");
    fold->BindDigitalOutputAs(0, 3, BoundByte(u.EsbDischargeEnable), "ESB Discharge Enable");
    fold->BindDigitalOutputAs(0, 4, BoundByte(u.VacuumEnable), "Vacuum Enable");
  }
  CTRL_AddCycleTask(CTRL_FoldTask, "CTRL_FoldTask");
  if (Parm("Options.EnableStaticBars") != 0)
    CTRL_AddCycleTask(CTRL_StaticBarsTask, "CTRL_StaticBarsTask");
}

void CTRL_AddCarriageInkHeaters() {
  if (!UvOption) return;
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  for (int i = 0; i < UnitsRecord::kInks; ++i) {
    Scale(u.HeaterSetpoint[i], 1000.0 / 100.0, 0.0);
    Scale(u.HeaterTemperature[i], 100.0 / 1000.0, 0.0);
    Scale(u.HeaterAux[i], 100.0 / 1000.0, 0.0);
  }
  struct Bank {
    const char* enable;
    const char* name;
    int unit;
    const char* address;
    int first_ink;
  };
  constexpr Bank kBanks[2] = {
      {"Devices.Enable.CarriageTankHeater1", "Carriage Ink Heater (1:4)", 83, "ixxat_can:83", 0},
      {"Devices.Enable.CarriageTankHeater2", "Carriage Ink Heater (5:8)", 84, "ixxat_can:84", 4}};
  for (int b = 0; b < 2; ++b) {
    const Bank& bank = kBanks[b];
    if (Parm(bank.enable) == 0) continue;
    QELdrv* heater = Register(CTRL_CreateDevice({"GFX4", bank.name, bank.unit, bank.address, ""}));
    m.InkHeaterDevices[b] = heater;
    if (heater == nullptr) continue;
    for (int zone = 1; zone <= 4; ++zone) {
      const int ink = bank.first_ink + zone - 1;
      heater->BindAnalogOutput(zone, 0, BoundWord(u.HeaterSetpoint[ink]));
      heater->BindAnalogInput(zone, 0, BoundWord(u.HeaterTemperature[ink]));
    }
  }
}

void CTRL_AddDryerLink() {
  PLOTTER& m = Plotter();
  const int kind = CTRL_DryerKind();
  if (kind == 6) {
    if (PlxAppCore* app = GetAppCore()) {
      QELshare& link = app->dryerLink;
      link.SubscribeVar("Ready", &m.DryerReady, 0);
      link.SubscribeVar("Fault", &m.DryerFault, 0);
      link.SubscribeVar("FabricPresent", &m.DryerFabricPresent, 0);
      link.SubscribeVar("MaxDiamReached", &m.DryerMaxDiamReached, 0);
      link.SubscribeCommand("ShowPanel", 234, 0);
      link.SubscribeCommand("HidePanel", 30, 0);
      link.SubscribeCommand("Initialize", 1, 0);
      link.SubscribeCommand("Exit", 235, 0);
      link.StartClient("Dryer", 2, true, 0);
    }
    const char* command = CtrlSimulation
                              ? "../../Torvix/Zav-TDryer64.exe -Release2 -ypos=600 -run_once "
                                "-debug_auto"
                              : "../Torvix/Zav-TDryer64.exe -Release2 -ypos=600 -run_once";
    const int result = CTRL_DeviceFactory().StartProgram(command);
    Log("ShellCommand QUENDA TDryer64.exe (ret=%d):CurrentPath=%s", result,
        platform::CurrentDirectory().c_str());
  } else if (kind == 7) {
    QELdrv* plc =
        Register(CTRL_CreateDevice({"SchneiderPLC", "Zav-Link::Dryer", 52, "modbus:52", ""}));
    m.DryerPlcDevice = plc;
    if (plc != nullptr) {
      plc->BindAnalogOutput(0, 1, BoundWord(m.PlcOutputs.analog[0]));
      plc->BindAnalogOutput(0, 2, BoundWord(m.PlcOutputs.analog[1]));
      for (int i = 0; i < 3; ++i) plc->BindDigitalOutput(0, 1 + i, BoundByte(m.PlcOutputs.bits[i]));
    }
  } else {
    return;
  }
  CTRL_AddCycleTask(CTRL_DryerLinkTask, "CTRL_DryerLinkTask");
}

void CTRL_ClearGraphTraces() {
  if (PlxAppCore* app = GetAppCore()) app->graph.AddTrace(nullptr, nullptr, 0, 0, 0);
}

void CTRL_ReleaseDevices() {
  PLOTTER& m = Plotter();
  // The loop still steps the devices it lists: none may go under its feet.
  if (m.Running()) {
    Log("CTRL_ReleaseDevices refused: the automation loop runs");
    return;
  }
  // The graph's traces point into the devices released here.
  CTRL_ClearGraphTraces();
  m.UseUsbCan = HasOption("-usb2can") ? 1 : 0;
  CTRL_InstallSupervision();
  CTRL_RefreshTaskSettings();
  CTRL_ReleaseBuiltDevices();
  // After a run the loop has already forgotten its devices; before one they are still listed.
  m.ClearDevices();
  for (QELdrv** slot :
       {&m.XAxisDevice, &m.YAxisDevice, &m.ZAxisDevice, &m.CarriageDevice, &m.InkSupplyDevice,
        &m.InkSupply2Device, &m.WiperDevice, &m.WinderDevice, &m.FrontWinderDevice})
    Release(*slot);
  if (m.DualUnwinderDevices[0] != nullptr || m.DualUnwinderDevices[1] != nullptr) {
    Release(m.DualUnwinderDevices[0]);
    Release(m.DualUnwinderDevices[1]);
    m.UnwinderDevice = nullptr;  // one of the two, released above
  } else {
    Release(m.UnwinderDevice);
  }
  for (QELdrv** slot :
       {&m.FeederDevice, &m.MotionPlcDevice, &m.InkSupplyPlcDevice, &m.InkHeaterDevices[0],
        &m.InkHeaterDevices[1], &m.IoModuleDevice, &m.DryerPlcDevice, &m.WasherDevice,
        &m.MovingRollDevice, &m.KeypadDevice, &m.FoldIoDevice, &m.SafetyPlcDevice,
        // Built anew at every start: kept, a restart would register a second
        // device at the same address.
        &m.BeltHeaterDevice, &m.ExtUnwinderPlcDevice, &m.ExtWinderPlcDevice})
    Release(*slot);
  CTRL_ReleaseExtRolls();
  m.ActiveWinderDevice = nullptr;
  // Never left on a released wiper's event.
  m.WiperDoneEvent = &Units().OwnWiperDone;
}

// The groups Settings, Options, Devices and NVram, the simulator's model choice and the parameter
// objects set up in place.
#include "app/core/plx_parms_define.h"

namespace plx_parms {

namespace {

// Characters the keyboard refuses in the printer name: | \ " ! pound $ % & / ? ^ ' * section : ,
// ; < > (pound and section as the single bytes 163 and 167).
constexpr const char kPrinterNameRefused[] = "|\\\"!\xA3$%&/?^'*\xA7:,;<>";
// Subtracting 1 leaves out the terminating zero. The count guards the hex escapes, which take in
// every hex digit that follows: \xA3 ends only because $ is not one. A letter from a to f placed
// right after it would be swallowed, and the count would no longer match.
static_assert(sizeof kPrinterNameRefused - 1 == 19);

}  // namespace

// ChooseStartup reads this same key from the file and accepts a model number from 0 to 14, so the
// stored value has to remain a plain decimal number. No variable is bound here; the running model
// comes from ChooseStartup.
void DefineSimulatorModel(Definer& d) {
  d.U8("Settings.Simulator.Model", 0, 0, 0, nullptr, 6, PlxRuntimeList::ModelNames);
}

// Defines the general settings: texts, display choices, speeds, timeouts and the event log. Calls
// with id 0, such as those of the event log, cannot be told apart by id, so the key is what
// identifies them.
void DefineSettings(Definer& d) {
  static const char* const* skins = MakeOptionList({"Default", "Modern"});
  static const char* const* info_pane =
      MakeOptionList({"<None>", "<Date/Time>", "<Environment>", "<Receiving buffer>"});
  static const char* const* media_counter = MakeOptionList({"<Disabled>", "<Media counter>"});
  PlxSettingsConfig& s = d.c.settings;
  // The last argument holds the characters the keyboard refuses; the network texts below pass
  // nullptr there.
  d.Text("Settings.PrinterName", "", s.printer_name, 226, "%s", kPrinterNameRefused);
  d.Text("Settings.Network.Address", "192.168.4.101", s.network_address, 227, "%N", nullptr);
  d.Text("Settings.Network.SubNetMask", "255.255.255.0", s.network_subnet_mask, 228, "%N", nullptr);
  d.Text("Settings.Network.Gateway", "", s.network_gateway, 229, "%N", nullptr);
  // TextOptions takes its default as the text of an entry, not as a position, so an entry can be
  // moved freely, but renaming it means changing the default too.
  d.TextOptions("Settings.Skin", "Default", nullptr, 232, skins);
  d.TextOptions("Settings.LanguageString", "<English>", s.language, 225,
                PlxRuntimeList::LanguageNames);
  // The default 2 counts from 0 and so picks the third entry, <Environment>.
  d.U8("Settings.LeftInfoPane", 0, 2, 0, &s.left_info_pane, 217, info_pane);
  d.U8("Settings.ShowMediaCounter", 0, 0, 0, &s.show_media_counter, 218, media_counter);
  d.U16("Settings.EndOfPrintFeeding", 0, 0, 30000, &s.end_of_print_feeding, 974);
  d.U8("Settings.ShowSpeedInSquareMeters", 0, 0, 1, &s.show_speed_in_square_meters, 0);
  d.U8("Settings.ActiveHeadsRows", 0, 0, 0, &s.active_heads_rows, 211, PlxRuntimeList::ActiveRows);
  d.U8("Settings.Carriage.SpeedLimit", 10, 100, 100, &s.carriage_speed_limit, 212);
  d.I16("Settings.Carriage.CleaningHeight", 0, 2, 25, &s.carriage_cleaning_height, 946);
  d.U8("Settings.Carriage.RaiseZOnJobEnd", 0, 0, 1, &s.carriage_raise_z_on_job_end, 947);
  d.I32("Settings.Carriage.XOverRunMMstart", 0, 0, 500, &s.carriage_x_overrun_mm_start, 948);
  d.I32("Settings.Carriage.XOverRunMMend", 0, 0, 500, &s.carriage_x_overrun_mm_end, 949);
  d.U8("Settings.HeadsHeaterTimeout", 0, 5, 240, &s.heads_heater_timeout, 213);
  // The driver time-out is passed as the byte 255, which the int8 kind holds as -1.
  d.I8("Settings.HeadsDriverTimeout", static_cast<std::int8_t>(255), static_cast<std::int8_t>(255),
       127, &s.heads_driver_timeout, 223);
  d.I16("Settings.Belt.ShadedPassSize", 0, 0, 301, &s.belt_shaded_pass_size, 956);
  d.U16("Settings.Belt.SmartBidiOffset", 0, 101, 650, &s.belt_smart_bidi_offset, 955);
  d.U8("Settings.Belt.HeaterPower", 0, 100, 100, &s.belt_heater_power, 64);
  d.U8("Settings.Belt.DryerPower", 0, 50, 100, &s.belt_dryer_power, 59);
  d.I32("Settings.Belt.ExtractionCompensation", -15, 0, 15, &s.belt_extraction_compensation, 56);
  d.I16("Settings.Belt.PressureRollTimeout", 0, 60, 3600, &s.belt_pressure_roll_timeout, 973);
  d.I32("Settings.Belt.WasherTimeout", 0, 60, 3600, &s.belt_washer_timeout, 971);
  d.I16("Settings.Belt.HeatersTimeout", 0, 60, 3600, &s.belt_heaters_timeout, 970);
  d.I16("Settings.Belt.WasherOverrun", 0, 50, 150, &s.belt_washer_overrun, 972);
  d.U8("Settings.Belt.IRpower", 0, 30, 100, &s.belt_ir_power, 86);
  d.U8("Settings.Belt.DryerTemperature", 0, 30, 50, &s.belt_dryer_temperature, 61);
  d.U8("Settings.VacuumPlate.Power", 0, 0, 0, &s.vacuum_plate_power, 83);
  d.I32("Settings.Unwinder.NearEndDiameter", 0, 88, 150, &s.unwinder_near_end_diameter, 222);
  d.U8("Settings.EventLog.EnableLog", 0, 0, 1, &s.event_log_enable, 0);
  d.U8("Settings.EventLog.RequestPowerOffReason", 0, 0, 1, &s.event_log_request_power_off_reason,
       0);
  d.U8("Settings.EventLog.CreateIdlePrintJob", 0, 0, 1, &s.event_log_create_idle_print_job, 0);
  d.U8("Settings.EventLog.RemoteModeTimeout", 0, 0, 1, &s.event_log_remote_mode_timeout, 0);
  d.I16("Settings.EventLog.MinimumPauseTime", 0, 20, 30000, &s.event_log_minimum_pause_time, 0);
  d.I32("Settings.PowerDownIdleTimeout", 0, 0, 1, &s.power_down_idle_timeout, 221);
}

void DefineOptions(Definer& d) {
  static const char* const* roll = MakeOptionList({"Static", "Moving"});
  static const char* const* unwinder = MakeOptionList(
      {"Not connected", "Unmanaged 3rd party", "Zav-Unwinder", "3rd party with Zav-Link"});
  // Same positions as the unwinder list, with 0 for Not connected. The defaults differ: the
  // unwinder starts at 1, the winder at 0.
  static const char* const* winder = MakeOptionList(
      {"Not connected", "Unmanaged 3rd party", "Zav-Winder", "3rd party with Zav-Link"});
  static const char* const* bars_mode = MakeOptionList({"Analog", "Network"});
  static const char* const* builtin = MakeOptionList({"Standard", "Big roll", "Dual Unwinder"});
  static const char* const* widener_short = MakeOptionList({"Not installed", "Zav Widener"});
  PlxOptionsConfig& o = d.c.options;
  const char* const* installed = InstalledList();
  d.F32("Options.Trk", 0.1f, 1.0f, 2.0f, &o.trk, 298);
  d.U8("Options.EnableMovingRoll", 0, 0, 1, &o.enable_moving_roll, 981, roll);
  d.U8("Options.MovingRollHeater", 0, 1, 1, &o.moving_roll_heater, 1001, installed);
  // Only models 12 and 13 offer the E+L widener; its range still reaches 2 on the others.
  const bool el_widener = d.model == 12 || d.model == 13;
  d.U8("Options.EnableWidener", 0, 0, 2, &o.enable_widener, 983,
       el_widener ? WidenerList() : widener_short);
  d.U8("Options.InkDustExauster", 0, 0, 1, &o.ink_dust_exauster, 910, installed);
  // A Settings value among the options: the line above says whether the unit is installed, this
  // one whether it is enabled. The two have separate fields in separate structs, and nothing here
  // makes one follow the other.
  d.U8("Settings.Enable.InkDustExauster", 0, 0, 1, &d.c.settings.enable_ink_dust_exauster, 911,
       EnableList());
  // The running model's dryer choices; GetDryerKind turns the value into the dryer kind.
  d.U8("Options.EnableDryer", 0, 0, 0, &o.enable_dryer, 984, DryerList(d.model));
  d.U8("Options.EnableIRlamps", 0, 255, 0, &o.enable_ir_lamps, 988, installed);
  d.U8("Options.EnableExternalDryer", 0, 0, 0, &o.enable_external_dryer, 997, installed);
  d.U8("Options.ExternalUnwinderType", 0, 1, 3, &o.external_unwinder_type, 998, unwinder);
  d.U8("Options.ExternalWinderType", 0, 0, 3, &o.external_winder_type, 999, winder);
  d.U8("Options.ExternalFeeder", 0, 0, 1, &o.external_feeder, 1050, installed);
  d.U8("Options.EnableStaticBars", 0, 0, 1, &o.enable_static_bars, 987, installed);
  d.U8("Options.StaticBarsControlMode", 0, 0, 1, &o.static_bars_control_mode, 993, bars_mode);
  d.U8("Options.StaticDischargeBar", 0, 0, 1, &o.static_discharge_bar, 994, installed);
  d.U8("Options.BuiltinWinderUnwinder", 0, 0, 2, &o.builtin_winder_unwinder, 1035, builtin);
  d.U8("Options.PressureRoll", 0, 1, 1, &o.pressure_roll, 982, installed);
  d.U8("Options.EnableExtraction", 0, 0, 1, &o.enable_extraction, 985, installed);
  d.U8("Options.EnableBeltHeater", 0, 0, 1, &o.enable_belt_heater, 986, installed);
  d.U8("Options.ExtractionTimeout", 0, 0, 30, &o.extraction_timeout, 995);
  d.U8("Options.ExternalUnitCheck", 0, 0, 1, &o.external_unit_check, 980, installed);
  d.U8("Options.LoginRequiredToPrint", 0, 0, 1, &o.login_required_to_print, 286);
  d.U8("Options.Fennaro.OrderNumberRequired", 0, 0, 1, &o.fennaro_order_number_required, 0);
  d.U8("Options.AllowHideSpeed", 0, 0, 1, &o.allow_hide_speed, 0);
  d.U8("Options.DisablePressureRollRequest", 0, 0, 1, &o.disable_pressure_roll_request, 0);
  d.U8("Settings.DisablePrintjobList", 0, 0, 1, &d.c.settings.disable_printjob_list, 0);
  d.U8("Options.AllowDisableWasherWhilePrinting", 0, 0, 1, &o.allow_disable_washer_while_printing,
       0);
  d.U8("Options.WasherMovingBlade", 0, 0, 1, &o.washer_moving_blade, 74, installed);
  d.U8("Options.BeltAirBlade", 0, 0, 1, &o.belt_air_blade, 78, installed);
  d.U8("Options.SafetyPLCvers", 0, 0, 7, &o.safety_plc_vers, 80);
}

// Defines the device switches. The first entry stands outside the table because it has a list of
// two choices and no variable, which the rows cannot express.
void DefineDevices(Definer& d) {
  static const char* const* brontil = MakeOptionList({"Direct", "Brontil"});
  PlxDevicesConfig& v = d.c.devices;
  d.U8("Devices.Enable.Brontil", 0, 0, 1, nullptr, 1448, brontil);
  // Each row joins a key, the byte to set and the id. The ids do not follow the row order, as
  // Winder has 1457 and Unwinder after it 1456, so they are written out. A new device needs one
  // row here, and the loop takes the length from the array.
  const struct {
    const char* key;
    std::uint8_t* var;
    int id;
  } switches[] = {
      {"Devices.Enable.Xaxis", &v.x_axis, 1453},
      {"Devices.Enable.Yaxis", &v.y_axis, 1454},
      {"Devices.Enable.Zaxis", &v.z_axis, 1455},
      {"Devices.Enable.Carriage_VEK183", &v.carriage_vek183, 1449},
      {"Devices.Enable.PMU_ISS_VEK184", &v.pmu_iss_vek184, 1450},
      {"Devices.Enable.Winder", &v.winder, 1457},
      {"Devices.Enable.Unwinder", &v.unwinder, 1456},
      {"Devices.Enable.Wiper", &v.wiper, 1451},
      {"Devices.Enable.IOmodule", &v.io_module, 1452},
      {"Devices.Enable.Feeder", &v.feeder, 1458},
      {"Devices.Enable.FrontWinder", &v.front_winder, 1459},
      {"Devices.Enable.Washer", &v.washer, 1460},
      {"Devices.Enable.MovingRoll", &v.moving_roll, 1461},
      {"Devices.Enable.FoldSensors", &v.fold_sensors, 1467},
      {"Devices.Enable.Keypad", &v.keypad, 1462},
      {"Devices.Enable.SafetyPLC", &v.safety_plc, 1468},
      {"Devices.Enable.MainTankHeater1", &v.main_tank_heater1, 1463},
      {"Devices.Enable.MainTankHeater2", &v.main_tank_heater2, 1464},
      {"Devices.Enable.CarriageTankHeater1", &v.carriage_tank_heater1, 1465},
      {"Devices.Enable.CarriageTankHeater2", &v.carriage_tank_heater2, 1466},
      {"Devices.Enable.PowerControl", &v.power_control, 0},
  };
  // The rows share the range 0 to 1 and the default 0. The table is a local and ends with the
  // function, but what is passed on from it are string literals and addresses in the
  // configuration, which do not.
  for (const auto& s : switches) d.U8(s.key, 0, 0, 1, s.var, s.id);
  d.U8("Devices.Debug.IgnoreWarnings", 0, 0, 0, &v.debug_ignore_warnings, 0);
}

// Defines the state of the static bars together with their timeout, which belongs to the settings.
// The timeout runs from 1 to 255, the largest value of a byte, so 0 is outside its range.
void DefineStaticBars(Definer& d) {
  PlxStatusConfig& s = d.c.status;
  d.U8("Status.ElectrostaticBars.Enable", 0, 0, 1, &s.electrostatic_bars_enable, 42);
  d.I16("Status.ElectrostaticBars.Discharge", 0, 0, 1, &s.electrostatic_bars_discharge, 45);
  d.I16("Status.ElectrostaticBars.Power", 0, 50, 100, &s.electrostatic_bars_power, 43);
  d.U8("Settings.Belt.StaticBarsTimeout", 1, 20, 255, &d.c.settings.belt_static_bars_timeout, 214);
}

// Apart from the last value, the parameter objects here are members of the configuration and are
// initialised where they stand, so there is no separate variable to pass. The arguments keep the
// order of key, minimum, default and maximum.
void DefineInPlace(Definer& d) {
  PlxMachineConfig& c = d.c;
  c.winder_active_motor.InitInt32("NVram.WinderActiveMotor", 0, 0, 2, kWhole, 0);
  // The position in this array is the index into roll_direction: 0 winder, 1 unwinder, 2 and 3
  // their external counterparts. Reordering it would attach the stored keys to other entries.
  const char* const directions[] = {"NVram.WinderRollDirection", "NVram.UnwinderRollDirection",
                                    "NVram.ExtWinderRollDirection",
                                    "NVram.ExtUnwinderRollDirection"};
  for (int i = 0; i < 4; ++i) c.roll_direction[i].InitInt32(directions[i], -2, 0, 2, kWhole, 0);
  // Six entries make three speeds with two directions each: even indexes are Forward, odd ones
  // Reverse, and i / 2 + 1 gives the speed number. For i = 3 that is 3 / 2 + 1 = 2, so the key
  // becomes Motion.Carriage.CalibratedSpeed2Reverse.
  for (int i = 0; i < 6; ++i) {
    const std::string key = Key(i % 2 == 0 ? "Motion.Carriage.CalibratedSpeed%dForward"
                                           : "Motion.Carriage.CalibratedSpeed%dReverse",
                                i / 2 + 1);
    c.calibrated_speed[i].InitInt32(key.c_str(), 0, 0, 512, kWhole, 0);
  }
  d.I32("NVram.WiperWaterChanged", 0, 0, 0, &c.wiper_water_changed, 152);
}

}  // namespace plx_parms

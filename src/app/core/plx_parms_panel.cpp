// The Status group and the operator-page values that have an id and no key: they are never saved
// and start from their defaults at every start.
#include "app/core/plx_parms_define.h"

namespace plx_parms {

namespace {

template <class T>
T* Bind(T* preset_field, T& stand_in) {
  return preset_field ? preset_field : &stand_in;
}

}  // namespace

// Neither text has a key or a variable, so the ids, 231 for the time and 230 for the date, are
// what tells them apart.
void DefineClockEditors(Definer& d) {
  // The time and date the operator enters for the system clock (six digits each).
  d.Text("", "", nullptr, 231, "%T", nullptr);
  d.Text("", "", nullptr, 230, "%D", nullptr);
}

// Defines the Status values under their keys and then, for the most part, panel values with an
// empty key, which are reached by id. Order matters where two calls share a variable, since the
// later default stays in it.
void DefineStatusAndPanel(Definer& d) {
  // The lists are statics, made on the first call and reused, and a value is a position in its
  // list: here 3 reads <Every 150 meters>. Inserting an entry in the middle shifts the meaning of
  // the numbers after it.
  static const char* const* blade_cleaning =
      MakeOptionList({"<Never>", "<Every 50 meters>", "<Every 100 meters>", "<Every 150 meters>",
                      "<Every 200 meters>", "<Every 250 meters>", "<Every 300 meters>"});
  static const char* const* auto_clean =
      MakeOptionList({"<Automatic cleaning disabled>", "<Enable soft cleaning>",
                      "<Enable cleaning>", "<Enable ink recirculation>"});
  static const char* const* uv_lamps = MakeOptionList({"<Single>", "<Double>"});
  static const char* const* align_direction = MakeOptionList({"Forward", "Reverse"});
  static const char* const* vadjust_colour = MakeOptionList(
      {"Color 1", "Color 2", "Color 3", "Color 4", "Color 5", "Color 6", "Color 7", "Color 8"});
  static const char* const* x_targets =
      MakeOptionList({"Maintenance", "Start", "Capping", "Wiper 1", "Wiper 2", "Wiper 3", "Wiper 4",
                      "Wiper 5", "Wiper 6", "Wiper 7", "Wiper 8"});
  static const char* const* wiper_targets = MakeOptionList({"Down", "Start", "End"});

  PlxMachineConfig& c = d.c;
  PlxStatusConfig& s = c.status;
  PlxPanelConfig& p = c.panel;
  // A reference, not a copy: the addresses of its fields are handed to the definitions and have to
  // outlast this function.
  PlxMediaPresetFields& stand_in = p.media_stand_in;
  const PlxMediaPresetBinding& media = c.media_preset;
  const char* const* installed = InstalledList();

  d.U8("Status.BoardsPower", 0, 0, 1, &s.boards_power, 1335);
  // -1 is a third state next to 0 and 1, and also the default, hence the signed kind. A plain
  // truth test would treat -1 like 1, so compare with the exact number.
  d.I8("Status.HeadsPower", -1, -1, 1, &s.heads_power, 1338);
  d.U8("Status.Vacuum", 0, 0, 1, &s.vacuum, 82);
  d.U8("Status.Widener", 0, 0, 1, &s.widener, 46);
  d.U8("Status.WidenerELCentering", 0, 1, 1, &s.widener_el_centering, 48);
  d.U8("Status.WidenerSelvedgesPresent", 0, 0, 1, &s.widener_selvedges_present, 49, installed);
  d.U8("Status.Extraction", 0, 0, 2, &s.extraction, 54);
  d.U8("Status.Extraction.Shield", 0, 0, 1, &s.extraction_shield, 55);
  d.Text("Status.CurrentMediaCode", "", s.current_media_code, 173, "%s", nullptr);
  d.U8("Status.IR", 0, 0, 1, &s.ir, 85);
  d.U8("Status.Dryer", 0, 0, 1, &s.dryer, 58);
  d.U8("Status.BeltHeater", 0, 0, 1, &s.belt_heater, 63);
  // The pressure roll's state is edited by its page through id 50.
  c.pressure_roll_state.InitInt32(nullptr, 0, 0, 0, kWhole, 50);
  d.U8("Status.Washer", 0, 0, 2, &s.washer, 66);
  d.U8("Status.BeltAirBlade", 0, 0, 1, &s.belt_air_blade, 79);
  d.I16("Status.PressureRollTemperatureSetpoint", 0, 0, 60, &s.pressure_roll_temperature_setpoint,
        0);
  d.F32("Status.Test.FeedStepMM", 0.0f, 50.0f, 870.0f, &s.test_feed_step_mm, 1330);
  d.I32("Status.Test.FeedStepDistance", 0, 572, 5000, &s.test_feed_step_distance, 1331);
  d.TextOptions("Status.CurrentMediaName", "Default", s.current_media_name, 172,
                PlxRuntimeList::MediaNames);
  d.I32("Status.StartupRetryCount", 0, 0, 5, nullptr, 0);
  d.U8("Status.FeederVacuum", 0, 0, 1, &s.feeder_vacuum, 81);

  // The boot thread gives both their range from the printing width.
  d.I32("Status.PrintStart", 0, 0, 0, &s.print_start, 40);
  d.I32("Status.PrintWidth", 0, 0, 0, &s.print_width, 41);
  d.U8("Settings.Washer.WaterFlow", 10, 50, 100, &c.settings.washer_water_flow, 69);
  // The ids 69 and 70, 72 and 73, 75 and 76 go in pairs: a keyed number, then a keyless choice
  // from a list with no variable. These definitions do not carry a change from one to the other.
  d.U8("", 0, 0, 0, nullptr, 70, PercentList());
  d.U8("Settings.Washer.BrushSpeed", 10, 50, 100, &c.settings.washer_brush_speed, 72);
  d.U8("", 0, 0, 0, nullptr, 73, PercentList());
  d.I32("Settings.Washer.BladeCleaningFrequency", 0, 0, 300,
        &c.settings.washer_blade_cleaning_frequency, 75);
  d.U8("", 0, 0, 0, nullptr, 76, blade_cleaning);
  d.U8("", 0, 0, 0, &p.auto_clean_mode, 139, auto_clean);
  d.I16("", 1, 5, 5000, &p.auto_clean_interval, 140);
  d.U8("", 0, 0, 0, &p.capping_pumps, 150);
  d.I16("", 0, 0, 5000, Bind(media.width, stand_in.width), 176);
  d.I16("", 0, 0, 5000, Bind(media.after_width, stand_in.after_width), 177);
  // The doubled percent sign prints one, so 50 shows as "50 %".
  d.U8("", 10, 50, 100, Bind(media.tension, stand_in.tension), 178, nullptr, "%.0f %%");
  d.U8("", 0, 0, 100, Bind(media.uv_lamp_power, stand_in.uv_lamp_power), 179, nullptr, "%.0f %%");
  d.U8("", 0, 0, 1, Bind(media.uv_lamps, stand_in.uv_lamps), 180, uv_lamps);
  d.F32("", 0.0f, 0.0f, 50.0f, Bind(media.head_height, stand_in.head_height), 181);
  for (int i = 0; i < 4; ++i)
    d.I16("", -1000, 0, 1000, Bind(media.bidir[i], stand_in.bidir[i]), 187 + i);
  d.F32("", -5.0f, 0.0f, 5.0f, Bind(media.feeding_compensation, stand_in.feeding_compensation),
        195);
  // Shares its float with "Status.Test.FeedStepMM" and, defined later, leaves it at 0.
  d.F32("", 0.0f, 0.0f, 8.0f, &s.test_feed_step_mm, 198);
  d.U8("", 0, 50, 200, Bind(media.antifoam_frequency, stand_in.antifoam_frequency), 203);
  d.U8("", 0, 0, 15, Bind(media.antifoam_duration, stand_in.antifoam_duration), 204);
  d.U8("", 0, 0, 1, &p.glue_application_mode, 215);
  d.U8("", 0, 0, 1, &p.ink_computation, 216, EnableList());
  d.I32("", 0, 0, 8, &p.step_back_before_test, 433);
  d.I32("", 0, 1800, 3000, &p.after_step_back, 434);
  d.U8("", 0, 0, 1, &p.align_test_direction, 452, align_direction);
  d.U8("", 0, 0, 1, &p.voltage_adjust_color, 588, vadjust_colour);
  d.I32("", -150, 0, 150, &p.pressure_calibration_mbar, 1093);
  // The list is named by a PlxRuntimeList value instead of a pointer, as its entries are not fixed
  // at this place.
  d.U8("", 0, 0, 16, &p.test_dot_size, 1314, PlxRuntimeList::DotSizeNames);
  d.U8("", 0, 0, 0, &p.test_print_mode, 1321, PlxRuntimeList::PrintModeNames);
  d.U8("", 0, 1, 3, &p.test_print_direction, 1322, PlxRuntimeList::PrintDirectionNames);
  d.I32("", 50, 1500, 3200, &p.test_width, 1323);
  d.I32("", 50, 1000000, 1000000000, &p.test_length, 1324);
  d.U8("", 0, 0, 1, &p.test_disable_media_feeding, 1325);
  d.I16("", 0, 0, 100, &p.test_setting, 1328);
  d.I32("", -400000, 0, 4000000, nullptr, 1341);
  d.U8("", 0, 0, 0, nullptr, 1348, x_targets);
  d.I32("", -2000000, 0, 1500000, nullptr, 1349);
  // The limits stay inside a signed 32-bit number, whose largest value is 2147483647, so there is
  // little room to widen them.
  d.I32("", -2000000000, 0, 2000000000, nullptr, 1364);
  d.U8("", 0, 0, 1, &p.debug_winder_enable, 1370);
  d.U8("", 0, 0, 1, &p.debug_unwinder_enable, 1375);
  d.U8("", 0, 0, 1, &p.debug_feeder_enable, 1380);
  d.U8("", 0, 0, 1, &p.debug_front_winder_enable, 1385);
  d.I32("", 0, 0, 0, nullptr, 1388);
  d.U8("", 0, 0, 1, &p.keep_capping_open, 1397);
  d.U8("", 0, 0, 0, &p.debug_capping_water, 1398);
  d.U8("", 0, 0, 0, nullptr, 1410, wiper_targets);
  d.U8("", 0, 0, 1, &p.debug_washer_water1, 1416);
  d.U8("", 0, 0, 1, &p.debug_washer_water2, 1417);
  d.U8("", 0, 0, 1, &p.debug_washer_brushes, 1420);
  d.U8("", 0, 0, 1, &p.debug_washer_antifoam, 1427);
  d.U8("", 0, 0, 1, &p.red_flag, 1431);
  d.U8("", 0, 0, 1, &p.yellow_flag, 1432);
  d.U8("", 0, 0, 1, &p.switch_1446, 1446);
}

}  // namespace plx_parms

// The head groups (HeadsLayout, HeadsParms, HeadsAlignment), the ink set and the ink supply, with
// the per-colour block that also holds the colour's operator-page switches.
#include "app/core/plx_parms_define.h"

namespace plx_parms {

namespace {

// Models that show the target meniscus with a leading minus sign; the stored value stays positive.
bool MeniscusShownNegative(int model_id) {
  // Model 9 is not included: the test accepts 8 and 10 to 14.
  return model_id == 8 || (model_id >= 10 && model_id <= 14);
}

}  // namespace

// Creates the parameters of one colour, with c counted from 0. Keys use c + 1 and r + 1, while ids
// use the zero-based numbers: c = 2, r = 1 gives "HeadsAlignment.Color3Row2.ForwardAlignment" with
// id 456 + 2 + 8 = 466. The step of 8 per row keeps ids apart only while c stays below 8.
void DefineColourBlock(Definer& d, int c) {
  PlxMachineConfig& k = d.c;
  const int n = c + 1;
  // The empty key leaves this parameter nameless, so code must use its id, and its value is not
  // saved. The other empty keys in this block work the same way.
  d.U8("", 0, 0, 0, &k.panel.test_color[c], 1297 + c);
  d.U8(Key("InkSet.Color%d.ColorIndex", n), 0, 0, 0, &k.ink.color_index[c], 245 + c, ColourList());
  // The waveform names come from a run-time list, so this parameter follows each later FillList of
  // WaveformNames.
  d.TextOptions(Key("InkSet.Color%d.InkWaveform", n), "", k.ink.waveform[c], 237 + c,
                PlxRuntimeList::WaveformNames);
  d.Text(Key("InkSet.Color%d.InkPartNumber", n), "", k.ink.part_number[c], 262 + c, "%s", nullptr);
  d.U8("", 0, 0, 0, &k.panel.ink_disable[c], 253 + c);
  d.U8("", 0, 0, 1, &k.panel.clean_color[c], 131 + c);
  d.U8("", 0, 0, 1, &k.panel.auto_clean_color[c], 141 + c);
  d.F32(Key("InkSupply.Color%d.TargetTemperature", n), 0.0f, 32.0f, 55.0f,
        &k.ink.target_temperature[c], 1178 + c);
  for (int r = 0; r < kPlxRowsPerColor; ++r) {
    const int m = r + 1;
    PlxHeadLayout& head = k.heads.layout[c][r];
    // Id 0 is shared by many parameters, including both speeds of every row, so it identifies none
    // of them; the key has to be used.
    d.U8(Key("HeadsParms.Color%dRow%d.StdSpeed.XT", n, m), 0, 0, 9, &k.heads.speed[c][r].std_speed,
         0);
    d.U8(Key("HeadsParms.Color%dRow%d.HiSpeed.XT", n, m), 0, 0, 9, &k.heads.speed[c][r].hi_speed,
         0);
    d.I16(Key("HeadsAlignment.Color%dRow%d.ForwardAlignment", n, m), -500, 0, 500,
          &head.forward_alignment, 456 + c + 8 * r);
    // Starts 64 above the forward ids, room for eight rows of eight colours: the last forward id
    // is 456 + 7 + 56 = 519. A larger layout would make the two blocks overlap.
    d.I16(Key("HeadsAlignment.Color%dRow%d.ReverseAlignment", n, m), -500, 0, 500,
          &head.reverse_alignment, 520 + c + 8 * r);
    d.F32("", -10.0f, 0.0f, 10.0f, &k.panel.head_voltage_offset[c][r], 589 + c + 8 * r);
    // Four ids per colour and 32 per row: s = 1, c = 2, r = 1 gives 653 + 1 + 8 + 32 = 694. This
    // stays unique while s is below 4 and c below 8.
    for (int s = 0; s < kPlxSubChannels; ++s)
      d.F32("", 20.0f, 0.0f, 24.0f, &k.panel.head_sub_voltage[c][r][s], 653 + s + 4 * c + 32 * r);
    // The default depends on model, colour and row. The helper returns an int that is narrowed to
    // 16 bits here, so its values must fit the field as well as the range 0..1000.
    d.I16(Key("HeadsLayout.Color%dRow%d.Offset", n, m), 0,
          static_cast<std::int16_t>(DefaultHeadOffset(d.model, c, r)), 1000, &head.offset,
          368 + c + 8 * r);
    // The cast to 8 bits would wrap a larger value, turning 300 into 44, so the port defaults must
    // stay within 0..100.
    d.U8(Key("HeadsLayout.Color%dRow%d.Port", n, m), 0,
         static_cast<std::uint8_t>(DefaultHeadPort(d.model, c, r)), 100, &head.port,
         304 + c + 8 * r);
  }
  // The minus sign is only text in the format: a stored 1200 is shown as "-1200" on the models
  // chosen above and as "1200" on the others. Code that reads the value gets the positive number.
  d.I16(Key("InkSupply.Color%d.TargetMeniscus", n), 0, 0, 25000, &k.ink.target_meniscus[c],
        1162 + c, MeniscusShownNegative(d.model) ? "-%.0lf" : kWhole);
  // The limits of -120 and 120 fit the signed 8-bit field, which ends at -128 and 127.
  d.I8(Key("InkSupply.Color%d.NegPressFeedbackOffset", n), -120, 0, 120,
       &k.ink.neg_press_feedback_offset[c], 1170 + c);
  // Starts at 1, unlike the cleaning switches of this block, which start at 0.
  d.U8(Key("InkSupply.Color%d.DisableInkLoading", n), 0, 1, 1, &k.ink.disable_ink_loading[c],
       1098 + c);
}

// Head and ink settings that exist once per machine and so stay outside the per-colour block.
void DefineHeadsSingles(Definer& d) {
  static const char* const* dual = MakeOptionList({"<Disabled#2>", "<Enabled#2>"});
  d.U8("HeadsParms.XT.CLK1_40Mhz", 0, 0, 1, &d.c.heads.xt_clk1_40mhz, 0);
  d.U8("InkSet.EnableDualCMYKmode", 0, 2, 2, &d.c.ink.enable_dual_cmyk_mode, 261, dual);
}

void DefineHeadsLayout(Definer& d) {
  static const char* const* density = MakeOptionList({"100%", "75%", "50%", "25%", "0%"});
  static const char* const* pulses = MakeOptionList({"Default", "1", "2", "3", "4"});
  PlxHeadsConfig& h = d.c.heads;
  // The model's largest number of head rows per colour (per-model table); the layout page limits
  // "HeadsLayout.HeadsPerColor" with it.
  d.I32("", 1, 1, 8, nullptr, 293);
  // Model 14 carries four colours at most.
  const std::uint8_t colours = d.model == 14 ? 4 : 8;
  // One number serves as default and maximum: model 14 gets 1..4 starting at 4, the others 1..8
  // starting at 8.
  d.U8("HeadsLayout.NumberOfColors", 1, colours, colours, &h.number_of_colors, 291);
  d.U8("HeadsLayout.HeadsPerColor", 1, 1, 8, &h.heads_per_color, 292);
  d.U8("HeadsLayout.NumberOfHeads", 1, 1, 2, &h.number_of_heads, 294);
  d.U8("HeadsLayout.DGHsequence", 0, 1, 0, &h.dgh_sequence, 0);
  // No config field is bound here, so code that needs this value must ask the parameter, not the
  // config record. The same holds for the other null variables in this function.
  d.I32("HeadsLayout.Fire6Interval", 0, 256, 65000, nullptr, 299);
  d.I32("HeadsLayout.Fire6Duration", 1, 1, 1000, nullptr, 300);
  d.U8("HeadsLayout.Fire6Density", 0, 0, 0, nullptr, 301, density);
  d.U8("HeadsLayout.Fire6Pulses", 0, 0, 0, nullptr, 302, pulses);
  d.I32("HeadsLayout.DisableNozzles.Bottom", 0, 0, 1000, &h.disable_nozzles_bottom, 0);
  d.I32("HeadsLayout.ForceMirroredWiping", 0, 0, 1, nullptr, 0);
  d.I32("HeadsLayout.ForceDualCMYK", 0, 0, 1, nullptr, 0);
  d.U8("HeadsAlignment.EnableReverseAlignment", 0, 0, 1, &h.enable_reverse_alignment, 453);
}

// Creates the ink supply parameters that apply to the whole machine; those of a single colour come
// from DefineColourBlock. The option lists are static so that each is built once, since
// MakeOptionList never frees what it makes.
void DefineInkSupply(Definer& d) {
  static const char* const* vacuum = MakeOptionList({"Venturi", "Pump"});
  static const char* const* tanks = MakeOptionList({"8 tanks", "4 tanks"});
  static const char* const* capping =
      MakeOptionList({"Revision 1.0", "Revision 1.5", "Revision 2.0"});
  static const char* const* off_on = MakeOptionList({"Off", "On"});
  PlxInkConfig& i = d.c.ink;
  d.U8("InkSupply.TempSensorRangeMax", 0, 50, 120, &i.temp_sensor_range_max, 0);
  d.U8("InkSupply.VacuumType", 0, 0, 1, &i.vacuum_type, 1096, vacuum);
  // The field holds the choice 0 or 1 from the two texts, not a number of tanks.
  d.U8("InkSupply.NumberOftanks", 0, 0, 1, &i.number_of_tanks, 1097, tanks);
  d.U8("InkSupply.MinTempWarning", 15, 20, 35, &i.min_temp_warning, 1094);
  d.U8("InkSupply.MaxTempWarning", 15, 50, 60, &i.max_temp_warning, 1095);
  d.U8("InkSupply.EnableWacuumTrapCheck", 0, 0, 1, &i.enable_vacuum_trap_check, 0);
  d.U8("InkSupply.Cleaning.PreOpDelay", 0, 3, 30, &i.cleaning_pre_op_delay, 1076);
  d.U8("InkSupply.Cleaning.CleaningTime", 0, 3, 30, &i.cleaning_time, 1077);
  d.U8("InkSupply.Cleaning.SoftCleaningTime", 3, 6, 30, &i.soft_cleaning_time, 1080);
  d.U8("InkSupply.Cleaning.WipingDelay3", 0, 3, 60, &i.wiping_delay3, 1082);
  d.U8("InkSupply.Cleaning.CappingPumpsTimer", 0, 2, 30, &i.capping_pumps_timer, 1081);
  d.U8("InkSupply.Cleaning.StrongPurgeTime1", 0, 3, 30, &i.strong_purge_time1, 1078);
  d.U8("InkSupply.Cleaning.StrongPurgeTime2", 0, 2, 30, &i.strong_purge_time2, 1079);
  d.F32("InkSupply.Cleaning.SoftCleanInkUsage", 0.0f, 1.0f, 30.0f, &i.soft_clean_ink_usage, 1083);
  // The key is the name under which the value is saved and found, so its spelling must stay as it
  // is; a changed key would no longer match values saved earlier.
  d.F32("InkSupply.Cleaning.CleanigInkUsage", 0.0f, 3.0f, 30.0f, &i.cleaning_ink_usage, 1084);
  d.F32("InkSupply.Cleaning.StrongPurgeInkUsage", 0.0f, 5.0f, 30.0f, &i.strong_purge_ink_usage,
        1085);
  d.U8("InkSupply.Cleaning.CappingType", 0, 0, 3, &i.capping_type, 1086, capping);
  d.U8("InkSupply.Cleaning.CarriageShake", 0, 0, 1, &i.carriage_shake, 1087, off_on);
  d.U8("InkSupply.Cleaning.SortCleanByLightness", 0, 0, 1, &i.sort_clean_by_lightness, 0);
  d.U8("InkSupply.Cleaning.Load2TankDuringPurge", 0, 0, 1, &i.load2_tank_during_purge, 1088,
       off_on);
  d.U8("InkSupply.Cleaning.RestoreNegPresBeforeWiping", 0, 0, 1, &i.restore_neg_pres_before_wiping,
       1089, off_on);
  d.U8("InkSupply.Cleaning.OpenAllVIAfterWiping", 0, 0, 1, &i.open_all_vi_after_wiping, 1090,
       off_on);

  // Stored as a positive number and shown with a minus sign, 780 as "-780". Min and max therefore
  // compare sizes without the sign: the default maximum of 850 stands for the deeper vacuum.
  d.I16("InkSupply.PMU.NegativePressureMin", 500, 780, 800, &i.pmu_negative_pressure_min, 1247,
        "-%.0lf");
  d.I16("InkSupply.PMU.NegativePressureMax", 600, 850, 920, &i.pmu_negative_pressure_max, 1249,
        "-%.0lf");
  d.I16("InkSupply.PMU.PositivePressureMin", 5000, 5400, 5600, &i.pmu_positive_pressure_min, 1250);
  d.I16("InkSupply.PMU.PositivePressureMax", 5000, 5800, 5800, &i.pmu_positive_pressure_max, 1252);
  // The two calibration inputs have no config field; they exist only as parameters.
  d.I32("InkSupply.PMU.Calib_ReadRawValue", 0, 0, 10000, nullptr, 0);
  d.I32("InkSupply.PMU.Calib_InputMbarValue", 0, 0, 100, nullptr, 0);
  d.U8("InkSupply.PMU.pwm_factor", 0, 16, 255, &i.pmu_pwm_factor, 1271);
  d.U8("InkSupply.Pigments.Enable", 0, 0, 1, &i.pigments_enable, 0);
  d.I32("InkSupply.Spitting.ClockDiv", 9, 20, 255, &i.spitting_clock_div, 1283);
  d.U8("InkSupply.Spitting.OnIdleEnable", 0, 0, 1, &i.spitting_on_idle_enable, 1279);
  d.I32("InkSupply.Spitting.OnIdleFreq", 30, 60, 3600, &i.spitting_on_idle_freq, 1280);
  // The maximum of 65535 does not fit a signed 16-bit field, so the counts use 32 bits. A creator
  // must match the type of the field whose address it receives.
  d.I32("InkSupply.Spitting.OnIdleCount", 10, 20, 65535, &i.spitting_on_idle_count, 1281);
  d.I32("InkSupply.Spitting.OnIdleDot", 1, 2, 4, &i.spitting_on_idle_dot, 1282);
  d.U8("InkSupply.Spitting.OnPrintEnable", 0, 0, 1, &i.spitting_on_print_enable, 1284);
  // The minimum of 0.1 keeps zero out of the range; printing without spitting is chosen with the
  // OnPrintEnable switch instead.
  d.F32("InkSupply.Spitting.OnPrintSpace", 0.1f, 5.0f, 500.0f, &i.spitting_on_print_space, 1285);
  d.I32("InkSupply.Spitting.OnPrintCount", 10, 20, 65535, &i.spitting_on_print_count, 1286);
  d.I32("InkSupply.Spitting.OnPrintDot", 1, 2, 4, &i.spitting_on_print_dot, 1287);
  d.I32("InkSupply.Spitting.OnPrintPowerCount", 0, 0, 65535, &i.spitting_on_print_power_count,
        1288);
  d.U8("InkSupply.OnIdleCleaning.Enable", 0, 0, 1, &i.on_idle_cleaning_enable, 1289);
  // Zero is outside the range, so idle cleaning is turned off through its Enable parameter, not
  // through the frequency.
  d.I32("InkSupply.OnIdleCleaning.Freq", 1, 30, 1440, &i.on_idle_cleaning_freq, 1290);
  d.U8("InkSupply.Recirculation.Enable", 0, 0, 1, &i.recirculation_enable, 1291);
  d.I32("InkSupply.Recirculation.OnIdleFreq", 1, 60, 600, &i.recirculation_on_idle_freq, 1292);
  d.I32("InkSupply.Recirculation.OnIdleDuration", 30, 300, 3000, &i.recirculation_on_idle_duration,
        1293);
  // The ON and OFF durations have separate ranges, 1..10 and 1..30, and both start at 1 or more,
  // so neither can be set to zero.
  d.I32("InkSupply.Recirculation.OnIdleDurationON", 1, 1, 10, &i.recirculation_on_idle_duration_on,
        1294);
  d.I32("InkSupply.Recirculation.OnIdleDurationOFF", 1, 3, 30,
        &i.recirculation_on_idle_duration_off, 1295);
}

}  // namespace plx_parms

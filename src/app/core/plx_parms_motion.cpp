// The group Motion: carriage, carriage lamps and height, belt and fold sensors, the rolls with
// their controller gains, wiper, pressure roll and edge guiding. The calibrated carriage speeds are
// set up in place at the end of the definitions.
#include "app/core/plx_parms_define.h"

namespace plx_parms {

namespace {

// Sets up the carriage, its lamps and its height. Each call gives the key, then minimum, default
// and maximum, then the field and the id, so the first value may run from 254 to 127000000 and
// starts at 3600. The ids do not follow the order of the calls, so a line that moves must take its
// id along.
void DefineCarriage(Definer& d) {
  // A reference into the Definer's configuration, because the addresses taken below must be those
  // of the live fields. With a copy, the values would be bound to an object that is gone when the
  // function returns.
  PlxMotionConfig& m = d.c.motion;
  d.F64("Motion.Carriage.EncoderResolution", 254, 3600, 127000000, &m.carriage_encoder_resolution,
        915);
  d.I32("Motion.Carriage.MaxSpeedRange", 100, 511, 6000, &m.carriage_max_speed_range, 916);
  d.U16("Motion.Carriage.Width", 0, 0, 800, &m.carriage_width, 936);
  d.U8("Motion.Carriage.ReturnSpeed", 1, 100, 100, &m.carriage_return_speed, 923);
  d.U8("Motion.Carriage.JogSpeed", 1, 20, 100, &m.carriage_jog_speed, 922);
  d.I16("Motion.Carriage.ForwardResetSpeed", 1, 9, 30, &m.carriage_forward_reset_speed, 925);
  d.I16("Motion.Carriage.ReverseResetSpeed", 1, 25, 200, &m.carriage_reverse_reset_speed, 926);
  d.U16("Motion.Carriage.AccelerationRamp", 20, 90, 60000, &m.carriage_acceleration_ramp, 927);
  d.U16("Motion.Carriage.DecelerationRamp", 20, 0, 60000, &m.carriage_deceleration_ramp, 928);
  d.I16("Motion.Carriage.Anticipation", 0, 0, 300, &m.carriage_anticipation, 929);
  d.I16("Motion.Carriage.Approach", 0, 150, 500, &m.carriage_approach, 932);
  d.I16("Motion.Carriage.MinimumThreshold", 2, 0, 20, &m.carriage_minimum_threshold, 933);
  d.I32("Motion.Carriage.CappingPosition", -800000, 0, 4000000, &m.carriage_capping_position, 939);
  // The Z positions reach as far below zero as above it, 4000000 either way, while the capping and
  // wiping positions without Z stop at -800000.
  d.I32("Motion.Carriage.CappingPositionZ", -4000000, 0, 4000000, &m.carriage_capping_position_z,
        940);
  d.I32("Motion.Carriage.MaintenancePosition", -800000, 0, 4000000,
        &m.carriage_maintenance_position, 941);
  d.I32("Motion.Carriage.WipingPosition", -800000, 0, 4000000, &m.carriage_wiping_position, 937);
  d.I32("Motion.Carriage.WipingPositionZ", -4000000, 0, 4000000, &m.carriage_wiping_position_z,
        938);
  d.I32("Motion.Carriage.PrintingPosition", -500000, 0, 1000000, &m.carriage_printing_position,
        934);
  d.U16("Motion.Carriage.PrintingWidth", 100, 1800, 3250, &m.carriage_printing_width, 935);
  d.I32("Motion.Carriage.MinPulsesLimit", -100000, -10000, 4000000, &m.carriage_min_pulses_limit,
        942);
  d.I32("Motion.Carriage.MaxPulsesLimit", -100000, 400000, 4000000, &m.carriage_max_pulses_limit,
        943);
  // The list slot is filled with nullptr so that the display format can follow it: a value of 12
  // shows as "12 cm". The maximum of 255 is the largest number a byte holds.
  d.U8("Motion.Carriage.InkTanksHeight", 0, 0, 255, &m.carriage_ink_tanks_height, 1092, nullptr,
       "%.0f cm");
  // No field is bound here, so code has to get at the value through the parameter itself. The id 0
  // is shared with the next line and others, so it cannot single out a parameter.
  d.U8("Motion.CarriageLamps.Installed", 0, 0, 1, nullptr, 0, InstalledList());
  d.I32("Motion.CarriageLamps.Size", 0, 150, 0, nullptr, 0);
  d.I32("Motion.CarriageLamps.HeadsBoundingBox", 0, 0, 1200, nullptr, 913);
  d.I32("Motion.CarriageLamps.Offset", 0, 0, 300, nullptr, 914);
  d.F64("Motion.CarriageHeight.EncoderResolution", 254, 1310000, 127000000,
        &m.carriage_height_encoder_resolution, 917);
  d.I32("Motion.CarriageHeight.Offset", -4000000, 0, 4000000, &m.carriage_height_offset, 918);
  d.F64("Motion.CarriageHeight.OffsetMM", 0, 0, 5, &m.carriage_height_offset_mm, 182);
  d.I32("Motion.CarriageHeight.MinPulsesLimit", 0, -60000, 0, &m.carriage_height_min_pulses_limit,
        950);
  d.I32("Motion.CarriageHeight.MaxPulsesLimit", 0, 13000, 0, &m.carriage_height_max_pulses_limit,
        951);
  d.I32("Motion.CarriageHeight.MaxEncodersDelta", 20, 80, 300,
        &m.carriage_height_max_encoders_delta, 0);
}

// Sets up the belt and its fold sensor. Many names match the carriage's, but the ranges are
// separate: the acceleration ramp may go down to 2 here, against 20 for the carriage. Limits
// should therefore not be copied from one function to the other.
void DefineBelt(Definer& d) {
  // The list is built on the first call and its pointer kept in a static, so a later call reuses
  // it. A value is the position in the list: 0 reads Left, 1 reads Right.
  static const char* const* side = MakeOptionList({"Left", "Right"});
  PlxMotionConfig& m = d.c.motion;
  d.F64("Motion.Belt.EncoderResolution", 254, 32570, 12700000, &m.belt_encoder_resolution, 953);
  d.I32("Motion.Belt.MaxSpeedRange", 100, 511, 6000, &m.belt_max_speed_range, 954);
  d.U8("Motion.Belt.JogSpeed", 0, 10, 100, &m.belt_jog_speed, 957);
  d.I32("Motion.Belt.MaxJogSpeedPercent", 10, 50, 100, nullptr, 0);
  d.U8("Motion.Belt.MaxSpeed", 0, 100, 100, &m.belt_max_speed, 958);
  d.U8("Motion.Belt.SlowSpeed", 1, 2, 100, &m.belt_slow_speed, 959);
  d.I16("Motion.Belt.Approach", 0, 170, 500, &m.belt_approach, 965);
  d.I16("Motion.Belt.MinimumThreshold", 2, 7, 20, &m.belt_minimum_threshold, 966);
  d.U16("Motion.Belt.AccelerationRamp", 2, 300, 60000, &m.belt_acceleration_ramp, 961);
  d.U16("Motion.Belt.DecelerationRamp", 2, 200, 60000, &m.belt_deceleration_ramp, 962);
  d.I16("Motion.Belt.Anticipation", 0, 30, 400, &m.belt_anticipation, 963);
  d.I32("Motion.Belt.AccelerationLimiter", 0, 100, 100, &m.belt_acceleration_limiter, 960);
  d.I16("Motion.Belt.SlowTorque", 3, 9, 30, &m.belt_slow_torque, 967);
  d.I16("Motion.Belt.FastTorque", 3, 18, 30, &m.belt_fast_torque, 968);
  d.F32("Motion.Belt.KExtraction", 0.1f, 0.0f, 5.0f, &m.belt_k_extraction, 969);
  d.I16("Motion.Belt.SewingSkip", 0, 0, 5000, &m.belt_sewing_skip, 976);
  d.I16("Motion.Belt.SewingSensorDistance", 0, 0, 30000, &m.belt_sewing_sensor_distance, 977);
  d.I32("Motion.Belt.WinderSpeed", 1, 100, 100, &m.belt_winder_speed, 978);
  d.I32("Motion.Belt.UnwinderSpeed", 1, 50, 100, &m.belt_unwinder_speed, 979);
  d.F32("Motion.Belt.MoveBackButtonOffset", 0.0f, 0.0f, 3000.0f, nullptr, 964);
  d.U8("Motion.Belt.VZ3MotorLocation", 0, 0, 1, nullptr, 996, side);
  d.I32("Motion.Belt.FoldSensorRes", 20, 2200, 60000, &m.belt_fold_sensor_res, 989);
  d.U16("Motion.Belt.FoldSensorPauseOffset", 0, 0, 32000, &m.belt_fold_sensor_pause_offset, 990);
  d.U16("Motion.Belt.FoldSensorAbortOffset", 0, 0, 32000, &m.belt_fold_sensor_abort_offset, 991);
  d.U8("Motion.Belt.FoldSensorSensibility", 1, 5, 30, &m.belt_fold_sensor_sensibility, 992);
}

// Sets up the winder and unwinder, their external counterparts and the feeder. The gains come in
// sets, such as Winder, WinderWide and WinderBigRoll, and each set has keys, fields and ids of its
// own. Which set applies is not decided here.
void DefineRolls(Definer& d) {
  PlxMotionConfig& m = d.c.motion;
  d.U8("Motion.Winder.Type", 0, 255, 255, &m.winder_type, 1036, RollKindList());
  d.I32("Motion.Winder.RangeMin", 0, 198, 1000, &m.winder_range_min, 1040);
  d.I32("Motion.Winder.RangeMax", 0, 392, 1000, &m.winder_range_max, 1041);
  d.I32("Motion.Winder.MaxAllowedDiameter", 0, 305, 500, nullptr, 0);
  d.F64("Motion.Winder.Kp", 0, 1.5, 5, &m.winder_kp, 1037);
  d.F64("Motion.Winder.Ki", 0, 0.001, 5, &m.winder_ki, 1038);
  // Kff may be negative, unlike Kp and Ki of this set, which start at 0. The default needs that,
  // as -0.357 would lie below a minimum of 0.
  d.F64("Motion.Winder.Kff", -5, -0.357, 5, &m.winder_kff, 1039);
  d.U8("Motion.Winder.Standstill", 0, 0, 1, &m.winder_standstill, 1051, EnableList());
  d.F64("Motion.WinderWide.Kp", 0, 2, 5, &m.winder_wide_kp, 1042);
  d.F64("Motion.WinderWide.Ki", 0, 0.001, 5, &m.winder_wide_ki, 1043);
  d.F64("Motion.WinderWide.Kff", -5, -0.357, 5, &m.winder_wide_kff, 1044);
  d.F64("Motion.WinderBigRoll.Kp", 0, 1, 5, &m.winder_big_roll_kp, 1045);
  // With three decimals the default 0.0009 would show as 0.001, so this gain asks for four.
  d.F64("Motion.WinderBigRoll.Ki", 0, 0.0009, 5, &m.winder_big_roll_ki, 1046, kFourDecimals);
  d.F64("Motion.WinderBigRoll.Kff", -5, 0, 5, &m.winder_big_roll_kff, 1047);
  d.I32("Motion.WinderBigRoll.DiamSensDistance", 0, 449, 1000,
        &m.winder_big_roll_diam_sens_distance, 1048);
  d.U8("Motion.Unwinder.Type", 0, 255, 0, &m.unwinder_type, 1053, RollKindList());
  d.I32("Motion.Unwinder.RangeMin", 0, 103, 1000, &m.unwinder_range_min, 1057);
  d.I32("Motion.Unwinder.RangeMax", 0, 223, 1000, &m.unwinder_range_max, 1058);
  // The digit 3 belongs to the key, which names the stored value, so it has to stay although the
  // other sets do without it.
  d.F64("Motion.Unwinder.Kp3", 0, 0.3, 5, &m.unwinder_kp3, 1054);
  d.F64("Motion.Unwinder.Ki3", 0, 0, 5, &m.unwinder_ki3, 1055);
  d.F64("Motion.Unwinder.Kff3", -5, 0.15, 5, &m.unwinder_kff3, 1056);
  d.U8("Motion.Unwinder.Standstill", 0, 0, 1, &m.unwinder_standstill, 1052, EnableList());
  d.F64("Motion.UnwinderWide.Kp", 0, 1, 5, &m.unwinder_wide_kp, 1059);
  d.F64("Motion.UnwinderWide.Ki", 0, 0.001, 5, &m.unwinder_wide_ki, 1060);
  d.F64("Motion.UnwinderWide.Kff", -5, 0.3, 5, &m.unwinder_wide_kff, 1061);
  d.F64("Motion.UnwinderBigRoll.Kp", 0, 0.1, 5, &m.unwinder_big_roll_kp, 1062);
  d.F64("Motion.UnwinderBigRoll.Ki", 0, 0.0005, 5, &m.unwinder_big_roll_ki, 1063, kFourDecimals);
  d.F64("Motion.UnwinderBigRoll.Kff", -5, 0, 5, &m.unwinder_big_roll_kff, 1064);
  d.I32("Motion.UnwinderBigRoll.DiamSensDistance", 0, 660, 1000,
        &m.unwinder_big_roll_diam_sens_distance, 1065);
  d.I32("Motion.Unwinder1000.DiamSensDistance", 0, 660, 1000, &m.unwinder1000_diam_sens_distance,
        1067);
  d.I32("Motion.Unwinder500.DiamSensDistance", 0, 449, 1000, &m.unwinder500_diam_sens_distance,
        1068);
  d.I32("Motion.ExtUnwinder.TorqueTimeout", 0, 30000, 86400000, &m.ext_unwinder_torque_timeout,
        1071);
  d.I32("Motion.ExtWinder.TorqueTimeout", 0, 30000, 86400000, &m.ext_winder_torque_timeout, 1072);
  d.F64("Motion.Feeder.Kp", 0, 0.6, 5, &m.feeder_kp, 1073);
  d.F64("Motion.Feeder.Ki", 0, 0.001, 5, &m.feeder_ki, 1074);
  // The integral gains start at negative zero, which shows as -0.000.
  d.F64("Motion.ExtUnwinder.pid_kp", -2, -1, 2, &m.ext_unwinder_pid_kp, 1018);
  // The literal must be floating point: -0 would be the integer zero and lose its sign. Comparing
  // with 0 does not reveal the difference, because -0.0 == 0.0 is true.
  d.F64("Motion.ExtUnwinder.pid_ki", -2, -0.0, 2, &m.ext_unwinder_pid_ki, 1017);
  // The ids of this set run pid_ki, pid_kp, pid_kff (1017, 1018, 1019), while the calls begin with
  // pid_kp. The ExtWinder set does the same with 1020 to 1022, so numbering by call order would
  // swap two gains.
  d.F64("Motion.ExtUnwinder.pid_kff", -2, 1, 2, &m.ext_unwinder_pid_kff, 1019);
  d.F64("Motion.ExtWinder.pid_kp", -2, -1, 2, &m.ext_winder_pid_kp, 1021);
  d.F64("Motion.ExtWinder.pid_ki", -2, -0.0, 2, &m.ext_winder_pid_ki, 1020);
  d.F64("Motion.ExtWinder.pid_kff", -2, -1, 2, &m.ext_winder_pid_kff, 1022);
}

// Sets up the wiper, the pressure roll and the EL values. Positions and margins are large whole
// numbers and gains are small fractions, so the kind of each call has to go with its limits.
void DefineWiperPressureRollEdgeGuide(Definer& d) {
  PlxMotionConfig& m = d.c.motion;
  d.I32("Motion.Wiper.StartPos", 0, -128000, 0, &m.wiper_start_pos, 1024);
  d.I32("Motion.Wiper.EndPos", 0, -160000, 0, &m.wiper_end_pos, 1025);
  d.I32("Motion.Wiper.DownPos", 0, 459000, 0, &m.wiper_down_pos, 1026);
  d.I32("Motion.Wiper.ToStartSpeed", 1000, 2500, 5000, &m.wiper_to_start_speed, 1031);
  d.I32("Motion.Wiper.ToEndSpeed", 1000, 1300, 5000, &m.wiper_to_end_speed, 1032);
  d.I32("Motion.Wiper.ToDownSpeed", 1000, 2500, 5000, &m.wiper_to_down_speed, 1033);
  // MinRange has id 1003 and MaxRange 1002, the reverse of the call order, so the two need care
  // when lines are copied.
  d.I32("Motion.PressureRoll.MinRange", -5000, 43576, 700000, &m.pressure_roll_min_range, 1003);
  d.I32("Motion.PressureRoll.MaxRange", -5000, 544739, 700000, &m.pressure_roll_max_range, 1002);
  d.I32("Motion.PressureRoll.StartMargin", 0, 50000, 200000, &m.pressure_roll_start_margin, 1004);
  d.I32("Motion.PressureRoll.StopMargin", 0, 70000, 200000, &m.pressure_roll_stop_margin, 1005);
  // Minimum and default are single-precision constants: the typed 0.1 lies below the minimum.
  d.F64("Motion.PressureRoll.Kspeed", 0.1f, 0.35f, 2, &m.pressure_roll_kspeed, 1006);
  d.I32("Motion.PressureRoll.ReturnSpeed", 0, 300, 1000, &m.pressure_roll_return_speed, 1007);
  d.I32("Motion.PressureRoll.SlowSpeed", 0, 40, 200, &m.pressure_roll_slow_speed, 1008);
  d.I32("Motion.PressureRoll.ReturnSpeedInc", 0, 15, 100, &m.pressure_roll_return_speed_inc, 1009);
  d.I32("Motion.PressureRoll.ReturnSpeedDec", 0, 15, 100, &m.pressure_roll_return_speed_dec, 1010);
  d.F64("Motion.PressureRoll.AccDecReduction", 0.5, 0.8, 1, &m.pressure_roll_acc_dec_reduction,
        1011);
  d.I32("Motion.PressureRoll.PendulumSpeed", 10, 50, 100, &m.pressure_roll_pendulum_speed, 0);
  d.I32("Motion.EL.TensionSetpoint", 1, 100, 4096, &m.el_tension_setpoint, 1013);
  d.F32("Motion.EL.pid_kp", -1.0f, -0.01f, 1.0f, &m.el_pid_kp, 1014, kFourDecimals);
  // With three decimals the default -0.0001 would show as -0.000.
  d.F32("Motion.EL.pid_ki", -1.0f, -0.0001f, 1.0f, &m.el_pid_ki, 1015, kFourDecimals);
  d.U8("Motion.EL.WithGrip", 0, 0, 1, &m.el_with_grip, 1016);
}

}  // namespace

// The one function here that other files can call, as the four helpers have internal linkage. In
// this group each field is bound by a single call, so the order of the helpers sets the order of
// definition and not which default a field ends with. The carriage's calibrated speeds are left to
// DefineInPlace.
void DefineMotion(Definer& d) {
  DefineCarriage(d);
  DefineBelt(d);
  DefineRolls(d);
  DefineWiperPressureRollEdgeGuide(d);
}

}  // namespace plx_parms

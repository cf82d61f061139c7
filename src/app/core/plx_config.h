/*
 * Holds the printer's settings in one plain record, which PlxAppCore owns as config.
 * CreateParameters hands that record to AppParameters().Define, which ties parameters to its
 * fields, so readers take a value straight from a field with no lookup by key or id.
 * PlxMachineConfig joins the groups; the media values are reached through pointers instead, so
 * that they can lie inside the current preset. Those pointers have to be set first, then the
 * definitions run, and only then do the fields hold usable values: before that they are zero,
 * empty or null. A copy of the record would not follow the parameters.
 */
#pragma once
// The machine configuration record: the program variables bound to the printer's parameters. Every
// parameter definition names its variable here; the application object owns the one instance, and
// the machine control and the units read it without locks (each field is written only through its
// parameter). Field widths are the parameters' kinds; texts carry their terminator.

#include <cstdint>

#include "frameworklib/parm.h"

// RefreshInkSet uses one parameter id per channel: waveform names from id 237, colour indices from
// id 245. Eight colours fill 237 to 244 exactly; a ninth waveform would land on 245, the first
// colour index, so raising this means renumbering there too. It must not drop below
// InkSetState::kChannels, because the loops there index waveform and color_index up to that count.
inline constexpr int kPlxColors = 8;
// With 8 colours this gives 64 places in each per-head table, however many heads the settings
// name.
inline constexpr int kPlxRowsPerColor = 8;
// Sizes the last dimension of head_sub_voltage only: 4 values per head, 256 in all.
inline constexpr int kPlxSubChannels = 4;

// One head of the layout table: colour-major, all rows of colour 1 first.
struct PlxHeadLayout {
  std::uint8_t port = 0;
  // This and both alignments are signed 16-bit, -32768 to 32767. A computed value outside that
  // range does not survive the assignment, so limit it before storing it.
  std::int16_t offset = 0;
  std::int16_t forward_alignment = 0;
  std::int16_t reverse_alignment = 0;
};

// Kept in a table with the same [colour][row] indices as the layout, so one pair of indices finds
// both a head's layout and its speeds.
struct PlxHeadSpeed {
  std::uint8_t std_speed = 0;
  std::uint8_t hi_speed = 0;
};

// The fields of the current media preset that the operator pages edit through parameters. The media
// pages own the preset record; they point these at its fields before the definitions run. A null
// pointer binds the stand-in field of PlxMediaPresetFields instead.
struct PlxMediaPresetFields {
  // The types here match the pointers of PlxMediaPresetBinding one for one, so that a parameter of
  // the same kind fits either target; change the two structs and MediaPreset together. The
  // preset's unused bytes have no place here, so the two cannot be copied onto each other as
  // blocks.
  std::int16_t width = 0;
  std::int16_t after_width = 0;
  float head_height = 0;
  float feeding_compensation = 0;
  std::int16_t bidir[4] = {};
  std::uint8_t antifoam_duration = 0;
  std::uint8_t antifoam_frequency = 0;
  std::uint8_t tension = 0;
  std::uint8_t uv_lamp_power = 0;
  std::uint8_t uv_lamps = 0;
};

// Thirteen pointers, four of them in bidir, one for each parameter tied to the media preset. They
// are borrowed: the preset record must live as long as the parameters do. Loading a preset
// replaces the values inside the same record, so the pointers stay good and nothing has to be
// bound again.
struct PlxMediaPresetBinding {
  std::int16_t* width = nullptr;
  std::int16_t* after_width = nullptr;
  // A preset that opens but is short or fails its CRC leaves the record's head gap forced to 10
  // mm, so a parameter bound to that field then reads 10 rather than the previous preset's value.
  float* head_height = nullptr;
  float* feeding_compensation = nullptr;
  std::int16_t* bidir[4] = {};
  std::uint8_t* antifoam_duration = nullptr;
  std::uint8_t* antifoam_frequency = nullptr;
  std::uint8_t* tension = nullptr;
  std::uint8_t* uv_lamp_power = nullptr;
  std::uint8_t* uv_lamps = nullptr;
};

struct PlxSettingsConfig {
  char printer_name[64] = {};
  char network_address[20] = {};
  char network_subnet_mask[20] = {};
  char network_gateway[20] = {};
  // Holds the language code with its angle brackets, as in "<English>", not the name shown to the
  // operator. The brackets count towards the 31 characters that fit.
  char language[32] = {};
  std::uint8_t left_info_pane = 0;
  std::uint8_t show_media_counter = 0;
  std::uint16_t end_of_print_feeding = 0;
  std::uint8_t show_speed_in_square_meters = 0;
  std::uint8_t active_heads_rows = 0;
  std::uint8_t heads_heater_timeout = 0;
  // Signed, unlike heads_heater_timeout above: this one runs from -128 to 127, that one from 0 to
  // 255.
  std::int8_t heads_driver_timeout = 0;
  std::uint8_t vacuum_plate_power = 0;
  std::int32_t unwinder_near_end_diameter = 0;
  std::uint8_t event_log_enable = 0;
  std::uint8_t event_log_request_power_off_reason = 0;
  std::uint8_t event_log_create_idle_print_job = 0;
  std::uint8_t event_log_remote_mode_timeout = 0;
  std::int16_t event_log_minimum_pause_time = 0;
  std::int32_t power_down_idle_timeout = 0;
  std::uint8_t enable_ink_dust_exauster = 0;
  std::uint8_t disable_printjob_list = 0;

  std::uint8_t carriage_speed_limit = 0;
  std::int16_t carriage_cleaning_height = 0;
  std::uint8_t carriage_raise_z_on_job_end = 0;
  std::int32_t carriage_x_overrun_mm_start = 0;
  std::int32_t carriage_x_overrun_mm_end = 0;
  std::int16_t belt_shaded_pass_size = 0;
  std::uint16_t belt_smart_bidi_offset = 0;
  std::uint8_t belt_heater_power = 0;
  std::uint8_t belt_dryer_power = 0;
  std::int32_t belt_extraction_compensation = 0;
  std::int16_t belt_pressure_roll_timeout = 0;
  std::int32_t belt_washer_timeout = 0;
  std::int16_t belt_heaters_timeout = 0;
  std::int16_t belt_washer_overrun = 0;
  std::uint8_t belt_ir_power = 0;
  std::uint8_t belt_dryer_temperature = 0;
  std::uint8_t belt_static_bars_timeout = 0;
  std::uint8_t washer_water_flow = 0;
  std::uint8_t washer_brush_speed = 0;
  std::int32_t washer_blade_cleaning_frequency = 0;
};

struct PlxOptionsConfig {
  float trk = 0;
  std::uint8_t enable_moving_roll = 0;
  std::uint8_t moving_roll_heater = 0;
  std::uint8_t enable_widener = 0;
  std::uint8_t ink_dust_exauster = 0;
  std::uint8_t enable_dryer = 0;
  std::uint8_t enable_ir_lamps = 0;
  std::uint8_t enable_external_dryer = 0;
  std::uint8_t external_unwinder_type = 0;
  std::uint8_t external_winder_type = 0;
  std::uint8_t external_feeder = 0;
  std::uint8_t enable_static_bars = 0;
  std::uint8_t static_bars_control_mode = 0;
  std::uint8_t static_discharge_bar = 0;
  std::uint8_t builtin_winder_unwinder = 0;
  std::uint8_t pressure_roll = 0;
  std::uint8_t enable_extraction = 0;
  std::uint8_t enable_belt_heater = 0;
  std::uint8_t extraction_timeout = 0;
  std::uint8_t external_unit_check = 0;
  std::uint8_t login_required_to_print = 0;
  std::uint8_t fennaro_order_number_required = 0;
  std::uint8_t allow_hide_speed = 0;
  std::uint8_t disable_pressure_roll_request = 0;
  std::uint8_t allow_disable_washer_while_printing = 0;
  std::uint8_t washer_moving_blade = 0;
  std::uint8_t belt_air_blade = 0;
  std::uint8_t safety_plc_vers = 0;
};

// Field names recur between groups and are separate variables: devices.washer here is not
// status.washer, and options.belt_air_blade is not status.belt_air_blade. Name the group when
// searching for uses.
struct PlxDevicesConfig {
  std::uint8_t x_axis = 0;
  std::uint8_t y_axis = 0;
  std::uint8_t z_axis = 0;
  std::uint8_t carriage_vek183 = 0;
  std::uint8_t pmu_iss_vek184 = 0;
  std::uint8_t winder = 0;
  std::uint8_t unwinder = 0;
  std::uint8_t wiper = 0;
  std::uint8_t io_module = 0;
  std::uint8_t feeder = 0;
  std::uint8_t front_winder = 0;
  std::uint8_t washer = 0;
  std::uint8_t moving_roll = 0;
  std::uint8_t fold_sensors = 0;
  std::uint8_t keypad = 0;
  std::uint8_t safety_plc = 0;
  std::uint8_t main_tank_heater1 = 0;
  std::uint8_t main_tank_heater2 = 0;
  std::uint8_t carriage_tank_heater1 = 0;
  std::uint8_t carriage_tank_heater2 = 0;
  std::uint8_t power_control = 0;
  std::uint8_t debug_ignore_warnings = 0;
};

struct PlxStatusConfig {
  std::uint8_t boards_power = 0;
  std::int8_t heads_power = 0;
  std::uint8_t vacuum = 0;
  std::uint8_t widener = 0;
  std::uint8_t widener_el_centering = 0;
  std::uint8_t widener_selvedges_present = 0;
  std::uint8_t extraction = 0;
  std::uint8_t extraction_shield = 0;
  char current_media_code[32] = {};
  std::uint8_t ir = 0;
  std::uint8_t dryer = 0;
  std::uint8_t belt_heater = 0;
  std::uint8_t washer = 0;
  std::uint8_t belt_air_blade = 0;
  std::int16_t pressure_roll_temperature_setpoint = 0;
  // Keeps fractions, so a step of 2.5 stays 2.5, while test_feed_step_distance below holds whole
  // numbers only.
  float test_feed_step_mm = 0;  // also edited through id 198
  std::int32_t test_feed_step_distance = 0;
  // Takes 63 characters and the terminator, the same limit as MediaStore::kMaxNameLength, so the
  // longest preset name fits uncut.
  char current_media_name[64] = {};
  std::uint8_t feeder_vacuum = 0;
  std::int32_t print_start = 0;
  std::int32_t print_width = 0;
  std::uint8_t electrostatic_bars_enable = 0;
  std::int16_t electrostatic_bars_discharge = 0;
  std::int16_t electrostatic_bars_power = 0;
};

struct PlxMotionConfig {
  // Zero until the definitions have run, so code that divides by a resolution must not run before
  // CreateParameters.
  double carriage_encoder_resolution = 0;
  std::int32_t carriage_max_speed_range = 0;
  std::uint16_t carriage_width = 0;
  std::uint8_t carriage_return_speed = 0;
  std::uint8_t carriage_jog_speed = 0;
  std::int16_t carriage_forward_reset_speed = 0;
  std::int16_t carriage_reverse_reset_speed = 0;
  std::uint16_t carriage_acceleration_ramp = 0;
  std::uint16_t carriage_deceleration_ramp = 0;
  std::int16_t carriage_anticipation = 0;
  std::int16_t carriage_approach = 0;
  std::int16_t carriage_minimum_threshold = 0;
  std::int32_t carriage_capping_position = 0;
  std::int32_t carriage_capping_position_z = 0;
  std::int32_t carriage_maintenance_position = 0;
  std::int32_t carriage_wiping_position = 0;
  std::int32_t carriage_wiping_position_z = 0;
  std::int32_t carriage_printing_position = 0;
  // PlxAppCore::machineIsWide is 1 when "Motion.Carriage.PrintingWidth" is above 2300: a width of
  // 2300 is not wide, 2301 is.
  std::uint16_t carriage_printing_width = 0;
  std::int32_t carriage_min_pulses_limit = 0;
  std::int32_t carriage_max_pulses_limit = 0;
  std::uint8_t carriage_ink_tanks_height = 0;
  double carriage_height_encoder_resolution = 0;
  // A whole number, separate from carriage_height_offset_mm below; the record does not derive one
  // from the other, so changing one leaves the other as it was.
  std::int32_t carriage_height_offset = 0;
  double carriage_height_offset_mm = 0;
  std::int32_t carriage_height_min_pulses_limit = 0;
  std::int32_t carriage_height_max_pulses_limit = 0;
  std::int32_t carriage_height_max_encoders_delta = 0;

  double belt_encoder_resolution = 0;
  std::int32_t belt_max_speed_range = 0;
  std::uint8_t belt_jog_speed = 0;
  std::uint8_t belt_max_speed = 0;
  std::uint8_t belt_slow_speed = 0;
  std::int16_t belt_approach = 0;
  std::int16_t belt_minimum_threshold = 0;
  std::uint16_t belt_acceleration_ramp = 0;
  std::uint16_t belt_deceleration_ramp = 0;
  std::int16_t belt_anticipation = 0;
  std::int32_t belt_acceleration_limiter = 0;
  std::int16_t belt_slow_torque = 0;
  std::int16_t belt_fast_torque = 0;
  float belt_k_extraction = 0;
  std::int16_t belt_sewing_skip = 0;
  std::int16_t belt_sewing_sensor_distance = 0;
  std::int32_t belt_winder_speed = 0;
  std::int32_t belt_unwinder_speed = 0;
  std::int32_t belt_fold_sensor_res = 0;
  std::uint16_t belt_fold_sensor_pause_offset = 0;
  std::uint16_t belt_fold_sensor_abort_offset = 0;
  std::uint8_t belt_fold_sensor_sensibility = 0;

  std::uint8_t winder_type = 0;
  std::int32_t winder_range_min = 0;
  std::int32_t winder_range_max = 0;
  // Three kp, ki, kff sets follow for the winder: plain, wide and big roll. All are held side by
  // side, and the choice between them is left to the reader of the record.
  double winder_kp = 0;
  double winder_ki = 0;
  double winder_kff = 0;
  std::uint8_t winder_standstill = 0;
  double winder_wide_kp = 0;
  double winder_wide_ki = 0;
  double winder_wide_kff = 0;
  double winder_big_roll_kp = 0;
  double winder_big_roll_ki = 0;
  double winder_big_roll_kff = 0;
  std::int32_t winder_big_roll_diam_sens_distance = 0;
  std::uint8_t unwinder_type = 0;
  std::int32_t unwinder_range_min = 0;
  std::int32_t unwinder_range_max = 0;
  // The 3 is just part of the name: the record has no unwinder_kp or unwinder_kp2. This is the
  // unwinder's plain set, beside the wide and big roll ones.
  double unwinder_kp3 = 0;
  double unwinder_ki3 = 0;
  double unwinder_kff3 = 0;
  std::uint8_t unwinder_standstill = 0;
  double unwinder_wide_kp = 0;
  double unwinder_wide_ki = 0;
  double unwinder_wide_kff = 0;
  double unwinder_big_roll_kp = 0;
  double unwinder_big_roll_ki = 0;
  double unwinder_big_roll_kff = 0;
  std::int32_t unwinder_big_roll_diam_sens_distance = 0;
  std::int32_t unwinder1000_diam_sens_distance = 0;
  std::int32_t unwinder500_diam_sens_distance = 0;
  std::int32_t ext_unwinder_torque_timeout = 0;
  std::int32_t ext_winder_torque_timeout = 0;
  double feeder_kp = 0;
  double feeder_ki = 0;
  double ext_unwinder_pid_kp = 0;
  double ext_unwinder_pid_ki = 0;
  double ext_unwinder_pid_kff = 0;
  double ext_winder_pid_kp = 0;
  double ext_winder_pid_ki = 0;
  double ext_winder_pid_kff = 0;

  std::int32_t wiper_start_pos = 0;
  std::int32_t wiper_end_pos = 0;
  std::int32_t wiper_down_pos = 0;
  std::int32_t wiper_to_start_speed = 0;
  std::int32_t wiper_to_end_speed = 0;
  std::int32_t wiper_to_down_speed = 0;
  std::int32_t pressure_roll_min_range = 0;
  std::int32_t pressure_roll_max_range = 0;
  std::int32_t pressure_roll_start_margin = 0;
  std::int32_t pressure_roll_stop_margin = 0;
  double pressure_roll_kspeed = 0;
  std::int32_t pressure_roll_return_speed = 0;
  std::int32_t pressure_roll_slow_speed = 0;
  std::int32_t pressure_roll_return_speed_inc = 0;
  std::int32_t pressure_roll_return_speed_dec = 0;
  double pressure_roll_acc_dec_reduction = 0;
  std::int32_t pressure_roll_pendulum_speed = 0;
  std::int32_t el_tension_setpoint = 0;
  // A 4-byte float, where the winder, feeder and pressure-roll factors are 8-byte doubles. A
  // parameter defined as double here would write over el_pid_ki as well, so the definition's kind
  // must change together with the field.
  float el_pid_kp = 0;
  float el_pid_ki = 0;
  std::uint8_t el_with_grip = 0;
};

struct PlxHeadsConfig {
  // First index colour, second row, both from 0. In memory a head lies at colour * 8 + row: colour
  // 2, row 3 is layout[1][2], place 10 of 0 to 63.
  PlxHeadLayout layout[kPlxColors][kPlxRowsPerColor] = {};
  PlxHeadSpeed speed[kPlxColors][kPlxRowsPerColor] = {};
  std::uint8_t xt_clk1_40mhz = 0;
  // The byte can hold up to 255 but the tables have 8 colours, so a loop that runs to this count
  // must also stop at kPlxColors. RefreshInkSet reads it under its parameter's lock, because the
  // operator may change the layout meanwhile.
  std::uint8_t number_of_colors = 0;
  std::uint8_t heads_per_color = 0;
  std::uint8_t number_of_heads = 0;
  std::uint8_t dgh_sequence = 0;
  std::int32_t disable_nozzles_bottom = 0;
  std::uint8_t enable_reverse_alignment = 0;
};

struct PlxInkConfig {
  // RefreshInkSet copies the indices into the ink set and writes the refreshed ones back, so a
  // value set here can be replaced by the next refresh.
  std::uint8_t color_index[kPlxColors] = {};
  // One text per colour, 31 characters and the terminator; RefreshInkSet cuts a longer ink name to
  // fit. It reads and writes each text under the parameter's lock, since the saver and the panel
  // use the same bytes and could otherwise meet a half-written name.
  char waveform[kPlxColors][32] = {};
  char part_number[kPlxColors][16] = {};
  // Both input and result of RefreshInkSet, which stores the ink set's mode here after the
  // refresh.
  std::uint8_t enable_dual_cmyk_mode = 0;
  float target_temperature[kPlxColors] = {};
  std::int16_t target_meniscus[kPlxColors] = {};
  std::int8_t neg_press_feedback_offset[kPlxColors] = {};
  std::uint8_t disable_ink_loading[kPlxColors] = {};

  std::uint8_t temp_sensor_range_max = 0;
  std::uint8_t vacuum_type = 0;
  std::uint8_t number_of_tanks = 0;
  std::uint8_t min_temp_warning = 0;
  std::uint8_t max_temp_warning = 0;
  std::uint8_t enable_vacuum_trap_check = 0;
  std::uint8_t cleaning_pre_op_delay = 0;
  std::uint8_t cleaning_time = 0;
  std::uint8_t soft_cleaning_time = 0;
  std::uint8_t wiping_delay3 = 0;
  std::uint8_t capping_pumps_timer = 0;
  std::uint8_t strong_purge_time1 = 0;
  std::uint8_t strong_purge_time2 = 0;
  float soft_clean_ink_usage = 0;
  float cleaning_ink_usage = 0;
  float strong_purge_ink_usage = 0;
  std::uint8_t capping_type = 0;
  std::uint8_t carriage_shake = 0;
  std::uint8_t sort_clean_by_lightness = 0;
  std::uint8_t load2_tank_during_purge = 0;
  std::uint8_t restore_neg_pres_before_wiping = 0;
  std::uint8_t open_all_vi_after_wiping = 0;
  std::int16_t pmu_negative_pressure_min = 0;
  std::int16_t pmu_negative_pressure_max = 0;
  std::int16_t pmu_positive_pressure_min = 0;
  std::int16_t pmu_positive_pressure_max = 0;
  std::uint8_t pmu_pwm_factor = 0;
  std::uint8_t pigments_enable = 0;
  std::int32_t spitting_clock_div = 0;
  std::uint8_t spitting_on_idle_enable = 0;
  std::int32_t spitting_on_idle_freq = 0;
  std::int32_t spitting_on_idle_count = 0;
  std::int32_t spitting_on_idle_dot = 0;
  std::uint8_t spitting_on_print_enable = 0;
  float spitting_on_print_space = 0;
  std::int32_t spitting_on_print_count = 0;
  std::int32_t spitting_on_print_dot = 0;
  std::int32_t spitting_on_print_power_count = 0;
  std::uint8_t on_idle_cleaning_enable = 0;
  std::int32_t on_idle_cleaning_freq = 0;
  std::uint8_t recirculation_enable = 0;
  std::int32_t recirculation_on_idle_freq = 0;
  std::int32_t recirculation_on_idle_duration = 0;
  std::int32_t recirculation_on_idle_duration_on = 0;
  std::int32_t recirculation_on_idle_duration_off = 0;
};

// Values of the operator pages that have an id and no key (never saved).
struct PlxPanelConfig {
  std::uint8_t test_color[kPlxColors] = {};
  std::uint8_t ink_disable[kPlxColors] = {};
  std::uint8_t clean_color[kPlxColors] = {};
  std::uint8_t auto_clean_color[kPlxColors] = {};
  // Indexed by [colour][row] as PlxHeadsConfig::layout is, one value per head.
  float head_voltage_offset[kPlxColors][kPlxRowsPerColor] = {};
  // In memory a value lies at colour * 32 + row * 4 + sub-channel: [1][2][3] is 32 + 8 + 3 = 43 of
  // 0 to 255.
  float head_sub_voltage[kPlxColors][kPlxRowsPerColor][kPlxSubChannels] = {};
  std::uint8_t auto_clean_mode = 0;
  std::int16_t auto_clean_interval = 0;
  std::uint8_t capping_pumps = 0;
  std::uint8_t glue_application_mode = 0;
  std::uint8_t ink_computation = 0;
  std::int32_t step_back_before_test = 0;
  std::int32_t after_step_back = 0;
  std::uint8_t align_test_direction = 0;
  std::uint8_t voltage_adjust_color = 0;
  std::int32_t pressure_calibration_mbar = 0;
  std::uint8_t test_dot_size = 0;
  std::uint8_t test_print_mode = 0;
  std::uint8_t test_print_direction = 0;
  std::int32_t test_width = 0;
  std::int32_t test_length = 0;
  std::uint8_t test_disable_media_feeding = 0;
  std::int16_t test_setting = 0;
  std::uint8_t debug_winder_enable = 0;
  std::uint8_t debug_unwinder_enable = 0;
  std::uint8_t debug_feeder_enable = 0;
  std::uint8_t debug_front_winder_enable = 0;
  std::uint8_t keep_capping_open = 0;
  std::uint8_t debug_capping_water = 0;
  std::uint8_t debug_washer_water1 = 0;
  std::uint8_t debug_washer_water2 = 0;
  std::uint8_t debug_washer_brushes = 0;
  std::uint8_t debug_washer_antifoam = 0;
  std::uint8_t red_flag = 0;
  std::uint8_t yellow_flag = 0;
  std::uint8_t switch_1446 = 0;
  // Takes the edits of media parameters whose pointer was null. MediaStore::Save writes the
  // current preset record, so values that land here reach no preset file.
  PlxMediaPresetFields media_stand_in;
};

struct PlxMachineConfig {
  PlxSettingsConfig settings;
  PlxOptionsConfig options;
  PlxDevicesConfig devices;
  PlxStatusConfig status;
  PlxMotionConfig motion;
  PlxHeadsConfig heads;
  PlxInkConfig ink;
  PlxPanelConfig panel;
  PlxMediaPresetBinding media_preset;  // set by the media pages' owner before the definitions

  // Parameter objects set up in place; their owners (roll control, external rolls, carriage
  // calibration, pressure-roll state) read them here.
  QELparm pressure_roll_state;  // id 50
  QELparm winder_active_motor;  // "NVram.WinderActiveMotor"
  QELparm roll_direction[4];    // winder, unwinder, external winder, external unwinder
  // Speed s (1 to 3) forward is at 2 * (s - 1) and reverse one place after it: speed 2 reverse is
  // 2 * 1 + 1 = 3, speed 3 forward is 4.
  QELparm calibrated_speed[6];  // speed 1 forward, 1 reverse, 2 forward ... 3 reverse
  std::int32_t wiper_water_changed = 0;
};

/*
 * Presents a belt-following roll, its control board and an optional E+L centring drive as one
 * motion device. Build creates the sub-devices and wires function blocks on board 1, so that while
 * following, the motor speeds are computed there from the belt drive's speed and the loop merely
 * chooses a selector input. Jog and Move keep their parameters on this unit's axis, copy them to
 * the roll motor's axis and pass the call on; Home does the same with its stored values.
 * RefreshSettings copies parameters into atomics, and Supervise turns inputs that stay bad long
 * enough into sub-codes of the unit's error and into the axis's ready flag.
 */
#include "machine/units/moving_roll.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <limits>

#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "print/print_path.h"

namespace {

constexpr int kErrorFlags = 96;
// The unit's error 500 by sub-code, as "ErrorMessage" also answers it (after "$u|").
constexpr const char* kErrorTexts[] = {
    nullptr,
    "$u|SSR failure",
    "$u|Thermal switch off",
    "$u|Moving down timeout",
    "$u|Moving up timeout",
    "$u|Selvedge motors failure",
    "$u|E+L failure",
    "$u|Timeout going to min",
    "$u|Timeout soft stopping",
    "$u|PressureRoll down sensor not active",
    "$u|E+L Excessive tension",
    "$u|Pressure roll temperature sensor fault",
    "$u|Pressure roll temperature sensor over setpoint",
};
// The index is the sub-code. Build registers the texts up to this count and GetText checks codes
// against it, so a new text at the end needs no other change there.
constexpr int kErrorCount = static_cast<int>(std::size(kErrorTexts));

// Uses the fallback when the parameter does not exist, and does not create it.
double ParmOr(const char* name, double fallback) {
  QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : fallback;
}

// Not-a-number gives 0 and fractions are cut toward zero: -3.9 gives -3, 1e12 gives 2147483647. A
// plain cast of an out-of-range double is undefined.
int Trunc(double v) {
  // Values beyond the int range saturate rather than overflow.
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Cuts a long text to fit and always terminates it; an empty span has no room even for the
// terminator.
void Copy(std::span<char> out, const char* text) {
  if (out.empty()) return;
  std::snprintf(out.data(), out.size(), "%s", text);
}

}  // namespace

MovingRoll::MovingRoll(const char* name, int unit_id)
    : MovingRoll(name, unit_id, FieldBusManager::Instance()) {}

// The given manager receives the function blocks; the devices are created without it.
MovingRoll::MovingRoll(const char* name, int unit_id, FieldBusManager& manager)
    : QELdrv(name, unit_id) {
  Build(manager);
}

// The members run in the automation object's table: the unit is destroyed only once the loop no
// longer runs them (after the loop ended or the devices were cleared), and takes them along.
MovingRoll::~MovingRoll() {
  // Relies on pointers of devices that were not created being null, for which delete does nothing.
  for (QELdrv* d : {roll_motor_, roll_control_, el_motor_, el_control_}) delete d;
}

// The order matters: settings come first because the block parameters and the widener option are
// read from them, and devices come before the blocks that connect to their points. A device that
// could not be created is skipped, and the rest is still built.
void MovingRoll::Build(FieldBusManager& manager) {
  PLOTTER& m = Plotter();
  // 1. Phases and log category.
  mode_phase_.DefineFromList(
      "M.Roll Mode",
      "STOPPED, ENTER_PENDULUM_MODE, PENDULUM_MODE, EXIT_PENDULUM_MODE, ENTER_FOLLOW_MODE, "
      "FM_MOVE_TO_START, FM_WAIT_MOVE_TO_START, FM_BEGIN, FOLLOW_MODE, FM_LIMIT_REACHED_MIN, "
      "FM_LIMIT_REACHED_MAX, FM_EXITING_LIMITS, FM_SOFT_STOP");
  updown_phase_.DefineFromList("M.Roll UpDown",
                               "IDLE, MOVE_DOWN, WAIT_DOWN, DOWN_DELAY, DOWN, DOWN_TIMEOUT, "
                               "MOVE_UP, WAIT_UP, MOVE_TO_START");
  log_category_ = RegisterLogCategory(GetLog(), "MovingRoll");
  SetLogCategory(log_category_);
  RefreshSettings();
  y_drive_ = m.YAxisDevice;
  y_axis_ = m.YAxis;

  // 2. Roll motor.
  roll_motor_ = CTRL_CreateDevice({"LXM32i", "Roll Motor", 20012, "vantel_vek:1->can1:12", ""});
  if (roll_motor_ != nullptr) {
    m.AddDevice(roll_motor_);
    roll_motor_->SetConfig("ConfigFile", "DeviceConfigs/REZO8-SM-05.ccr", {}, {});
    roll_motor_->SetConfig("EncoderScaling", 1, 2000, {});
    roll_motor_->BindOutput(0, "Halt", &m.Introduction.Halt);
    roll_motor_->BindOutput(0, "Power", &power_request_);
  }
  // 3. Machine values.
  m.Introduction.RollMmPerRev = kMmPerRollRev;
  m.Introduction.RollCountsPerMm = kCountsPerMm;
  m.Introduction.ModeAtDown = 0;

  // 4. Roll control board.
  roll_control_ = CTRL_CreateDevice({"VEK231", "Roll Control", 20700, "vantel_vek:1->can1:7", ""});
  if (roll_control_ != nullptr) {
    m.AddDevice(roll_control_);
    roll_control_->SetConfig("ConfigFile", "DeviceConfigs/REZO8-SC-03.ccr", {}, {});
    roll_control_->SetConfig("OUT Diagnostic", 0, {}, {});
    roll_control_->BindAnalogInput(0, 1, BoundWord(Model12().PressureRollTemperature));
  }

  // 5. The unit's axis blocks; jog and common blocks go to the roll motor at once.
  QELaxis& a = *Axis(0);
  // These are the unit's own defaults. The move and homing values are not copied to the motor
  // here, since Move and Home copy theirs at each call.
  a.jog_speed = 600;
  a.jog_acc = 1800;
  a.jog_dec = 4000;
  a.move_speed = 600;
  a.move_acc = 1800;
  a.move_dec = 4000;
  a.home_params[0] = 60;
  a.home_params[1] = 300;
  a.homing_acc = 1800;
  a.homing_dec = 4000;
  a.settings[QELaxis::kPositionRefreshMs] = 10;
  a.settings[QELaxis::kJogSpeedMin] = -3000;
  a.settings[QELaxis::kJogSpeedMax] = 3000;
  a.settings[QELaxis::kMotionTimeoutMs] = 90000;
  if (roll_motor_ != nullptr) {
    QELaxis& r = *roll_motor_->Axis(0);
    r.jog_direction = a.jog_direction.Load();
    r.jog_speed = a.jog_speed.Load();
    r.jog_acc = a.jog_acc.Load();
    r.jog_dec = a.jog_dec.Load();
    for (int s : {QELaxis::kPositionRefreshMs, QELaxis::kJogSpeedMin, QELaxis::kJogSpeedMax,
                  QELaxis::kMotionTimeoutMs})
      r.settings[s] = a.settings[s].Load();
  }

  // 6. Error 500 and its table.
  RegisterError(this, kError, 0, 0, 0, "$u|<Driver error>", 0);
  // Starts at 1 because slot 0 holds no text; sub-code 0 was registered just above with the
  // general one.
  for (int sub = 1; sub < kErrorCount; ++sub)
    RegisterError(this, kError, sub, 0, 0, kErrorTexts[sub], kErrorFlags);
  return_rpm_ = 600.0;

  // 7. Roll control points.
  if (roll_control_ != nullptr) {
    roll_control_->BindDigitalInputAs(0, 1, CTRL_ChannelByte(95), "Roll Up");
    roll_control_->BindDigitalInputAs(0, 2, CTRL_ChannelByte(96), "Roll Down");
    roll_control_->BindDigitalInputAs(0, 3, &ssr_ready_, "SSR Ready");
    // In debug automation the input is not bound and stays 1, so Supervise does not see an open
    // SSR thermal switch.
    if (framework_link::DebugAutomation())
      ssr_thermal_ = 1;
    else
      roll_control_->BindDigitalInputAs(0, 4, &ssr_thermal_, "SSR T.SW");
    roll_control_->BindDigitalInputAs(0, 5, &widener_thermal_, "Widener T.SW");
    roll_control_->BindDigitalInputAs(0, 6, &selvedge_thermal_, "SelvedgeOp T.SW");
    roll_control_->BindDigitalOutputAs(0, 1, &roll_down_out_, "Roll down");
    roll_control_->BindDigitalOutputAs(0, 2, &m.Introduction.Widener, "Widener");
    roll_control_->BindDigitalOutputAs(0, 3, &selvedge_opener_, "SelvEdgeOpener");
  }

  // 8. The roll motor follows the belt through the delta and the selector on board 1.
  vek::AddFunctionBlock(manager, 1, &roll_delta_, "MovingRoll::delta");
  vek::AddFunctionBlock(manager, 1, &roll_select_, "MovingRoll::select");
  const double kspeed = settings_.kspeed.load();
  const double reduction = settings_.acc_dec_reduction.load();
  if (y_drive_ != nullptr) {
    roll_delta_.ConnectInput("value1", y_drive_->FindPoint("Actual speed", 0));
    // The block takes whole numbers, so a factor goes over as a pair: 0.5 becomes 5000 over 10000,
    // and below, a reduction of 0.8 becomes 80 over 100.
    roll_delta_.SetParameter(0, static_cast<std::uint32_t>(Trunc(kspeed * 10000)));
    roll_delta_.SetParameter(1, 10000);
    roll_delta_.SetParameter(4, static_cast<std::uint32_t>(Trunc(reduction * 100)));
    roll_delta_.SetParameter(5, 100);
    roll_delta_.SetInputHalf(2, 0, 0);  // min_clamp 0
    // Selector value 1 is the belt-following speed, value 0 a speed written by MovingRoll_Jog or
    // MovingRoll_SetSelect. The result feeds the motor's jog speed, so changing the index changes
    // who sets the speed.
    roll_select_.ConnectInput("value[1]", roll_delta_.FindPoint("result"));
    if (roll_motor_ != nullptr)
      roll_select_.ConnectOutput(roll_motor_->FindPoint("Jog speed", 0), "result");
    // The last byte is withheld from GetText and stays zero, so atof finds an end even in a full
    // buffer.
    char text[40] = {};
    double resolution = 0;
    if (y_drive_->GetText("EncoderResolution", std::span<char>(text, sizeof text - 1), y_axis_))
      resolution = std::atof(text);
    // A belt resolution of 0 gives a factor of 0 instead of a division by zero. Example: 10000 *
    // 25.4 / 25400 = 10.
    const double belt = settings_.belt_resolution.load();
    y_factor_ = belt != 0 ? resolution * 25.4 / belt : 0.0;
  }

  // 9. The widener's E+L centring.
  if (settings_.enable_widener.load() != 2) return;
  // From here on the objects exist only with EnableWidener at 2, which is why other methods check
  // el_motor_ and el_control_ for null.
  el_motor_ = CTRL_CreateDevice({"LXM32i", "E+L Motor", 20016, "vantel_vek:1->can1:16", ""});
  if (el_motor_ != nullptr) {
    m.AddDevice(el_motor_);
    el_motor_->SetConfig("ConfigFile", "DeviceConfigs/REZO8-EL-01.ccr", {}, {});
    el_motor_->BindOutput(0, "Halt", &m.Introduction.Halt);
    QELaxis& e = *el_motor_->Axis(0);
    e.jog_speed = 600;
    e.jog_acc = 12000;
    e.jog_dec = 12000;
    e.settings[QELaxis::kJogSpeedMin] = -3000;
    e.settings[QELaxis::kJogSpeedMax] = 3000;
    e.settings[QELaxis::kPositionRefreshMs] = 1000;
    el_motor_->SetConfig("EncoderScaling", 1, 2048, {});
  }
  el_control_ = CTRL_CreateDevice({"VEK224", "E+L Control", 21300, "vantel_vek:1->can1:13", ""});
  if (el_control_ != nullptr) {
    m.AddDevice(el_control_);
    el_control_->BindAnalogInputAs(0, 1, &tension_, "tension");
    el_control_->BindDigitalInputAs(0, 1, &el_ready_, "EL Ready");
    el_control_->BindDigitalOutputAs(0, 1, &el_centering_enable_, "el_CenteringUnitEn");
    el_control_->SetConfig("AI Threshold", 1, 5, {});
    el_control_->SetConfig("AI Inhibit Time", 20, {}, {});
    el_control_->SetConfig("AI Threshold", 2, 1000, {});
  }
  // Without the belt drive there is no speed to follow, so the three centring blocks are left out.
  if (y_drive_ == nullptr) return;
  vek::AddFunctionBlock(manager, 1, &el_delta_, "E+L::delta");
  vek::AddFunctionBlock(manager, 1, &el_pid_, "E+L::pid");
  vek::AddFunctionBlock(manager, 1, &el_select_, "E+L::select");
  el_delta_.ConnectInput("value1", y_drive_->FindPoint("Actual speed", 0));
  if (roll_motor_ != nullptr)
    el_delta_.ConnectInput("value2", roll_motor_->FindPoint("Actual speed", 0));
  // Three factor pairs, scaled by 10000: belt speed by y_factor_, roll speed by kMmPerRollRev, and
  // the result divided by kMmPerElRev, which turns millimetres into turns of the E+L motor.
  el_delta_.SetParameter(0, static_cast<std::uint32_t>(Trunc(y_factor_ * 10000)));
  el_delta_.SetParameter(1, 10000);
  el_delta_.SetParameter(2, static_cast<std::uint32_t>(Trunc(kMmPerRollRev * 10000)));
  el_delta_.SetParameter(3, 10000);
  el_delta_.SetParameter(4, 10000);
  el_delta_.SetParameter(5, static_cast<std::uint32_t>(Trunc(kMmPerElRev * 10000)));

  el_pid_.SetParameter(9, 10);  // update_timer
  el_pid_.SetParameterFloat(1, -5.0f);
  el_pid_.SetParameterFloat(2, 5.0f);
  el_pid_.SetParameter(3, 100);
  el_pid_.SetParameter(4, 100);
  el_pid_.SetParameter(5, 1);
  el_pid_.SetParameter(6, 25);
  el_pid_.SetParameter(7, 25);
  el_pid_.SetParameter(8, 1);
  if (el_control_ != nullptr) el_pid_.ConnectInput("value", el_control_->FindPoint("tension", 0));
  el_pid_.ConnectInput("ffwd", el_delta_.FindPoint("result"));
  // The regulator starts disabled, although its inputs are already connected.
  el_pid_.SetInputHalf(0, 1, 0);  // enable
  // The setting is a percentage: 100 gives 1500, in the units of the tension input. Supervise's
  // limit of 2625 is 175 % on the same scale.
  el_pid_.SetSetPointFloat(static_cast<float>(settings_.tension_setpoint.load() * 1500 / 100));
  el_pid_.SetInputFloat(2, 0, static_cast<float>(settings_.pid_kp.load()));
  el_pid_.SetInputFloat(2, 1, static_cast<float>(settings_.pid_ki.load()));
  el_pid_.SetInputHalf(3, 0, 0);  // kd
  el_pid_.SetInputFloat(3, 1, 1.0f);
  el_pid_.SetInputHalf(1, 1, 0);  // ffwd

  // Sources for the E+L motor's jog speed: 1 follows belt and roll, 2 and 3 are fixed speeds
  // either way, 4 is the tension regulator, 5 the return speed.
  el_select_.ConnectInput("value[1]", el_delta_.FindPoint("result"));
  SetSelectorValue(el_select_, 2, -350);
  SetSelectorValue(el_select_, 3, 350);
  el_select_.ConnectInput("value[4]", el_pid_.FindPoint("result"));
  // 600 matches the initial return_rpm_; MovingRoll_SetSelect rewrites this value when the return
  // speed has changed.
  SetSelectorValue(el_select_, 5, Trunc(600.0 * kMmPerRollRev / kMmPerElRev));
  if (el_motor_ != nullptr)
    el_select_.ConnectOutput(el_motor_->FindPoint("Jog speed", 0), "result");
}

// Absent parameters take the defaults given here, and numbers beyond the int range saturate in
// Trunc. Build calls this once before it uses the settings.
void MovingRoll::RefreshSettings() {
  Settings& s = settings_;
  s.min_range = Trunc(ParmOr("Motion.PressureRoll.MinRange", 43576));
  s.max_range = Trunc(ParmOr("Motion.PressureRoll.MaxRange", 544739));
  s.start_margin = Trunc(ParmOr("Motion.PressureRoll.StartMargin", 50000));
  s.stop_margin = Trunc(ParmOr("Motion.PressureRoll.StopMargin", 70000));
  s.kspeed = ParmOr("Motion.PressureRoll.Kspeed", 0.35);
  s.acc_dec_reduction = ParmOr("Motion.PressureRoll.AccDecReduction", 0.8);
  s.slow_speed = Trunc(ParmOr("Motion.PressureRoll.SlowSpeed", 40));
  s.return_speed_inc = Trunc(ParmOr("Motion.PressureRoll.ReturnSpeedInc", 15));
  s.return_speed_dec = Trunc(ParmOr("Motion.PressureRoll.ReturnSpeedDec", 15));
  s.pendulum_speed = Trunc(ParmOr("Motion.PressureRoll.PendulumSpeed", 50));
  s.tension_setpoint = ParmOr("Motion.EL.TensionSetpoint", 100);
  s.pid_kp = ParmOr("Motion.EL.pid_kp", -0.01);
  s.pid_ki = ParmOr("Motion.EL.pid_ki", -0.0001);
  s.with_grip = Trunc(ParmOr("Motion.EL.WithGrip", 0));
  s.timeout_s = Trunc(ParmOr("Settings.Belt.PressureRollTimeout", 60));
  s.enable_widener = Trunc(ParmOr("Options.EnableWidener", 0));
  s.widener = Trunc(ParmOr("Status.Widener", 0));
  s.widener_el_centering = Trunc(ParmOr("Status.WidenerELCentering", 0));
  s.selvedges_present = Trunc(ParmOr("Status.WidenerSelvedgesPresent", 0));
  s.belt_resolution = ParmOr("Motion.Belt.EncoderResolution", 0);
  // The loop zeroes the set-point on a heater fault; that value wins until it is written back.
  const int setpoint = Trunc(ParmOr("Status.PressureRollTemperatureSetpoint", 0));
  // The exchange takes the mark and clears it in one step, so a fault is written back once. The
  // set-point read above may be older than the fault and is dropped in that case.
  if (heater_zeroed_.exchange(false)) {
    if (QELparm* p = QELparm::FindExisting("Status.PressureRollTemperatureSetpoint"))
      p->Set(0.0, false);
    s.temperature_setpoint = 0;
  } else {
    s.temperature_setpoint = setpoint;
  }
  QELparm& request = parms[50];
  // The Id check ignores the slot while it does not hold parameter 50.
  if (request.Id() == 50) Plotter().Introduction.PressureRoll = Trunc(request.Value());
}

// Keys are compared without regard to case. The return value is 0 for handled, refused and unknown
// keys alike, so it says nothing about success.
int MovingRoll::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) {
  if (key == nullptr) return 0;
  if (strcasecmp(key, "EncoderScaling") == 0) {
    if (roll_motor_ != nullptr) roll_motor_->SetConfig(key, first, second, third);
  } else if (strcasecmp(key, "SetPoint") == 0 || strcasecmp(key, "Run") == 0) {
    if (roll_control_ != nullptr) roll_control_->SetConfig(key, first, {}, {});
  } else if (strcasecmp(key, "ComputeReturnSpeed") == 0) {
    // The speed arrives in m/s, as a number or a text; a speed of 0 or below, or one that is not
    // a number, keeps the return speed.
    char* end = nullptr;
    // A number arrives as an int, so a fractional speed such as 0.5 has to come as text.
    const double speed = first.IsText() ? std::strtod(first.Text(), &end)
                                        : static_cast<double>(first.Int());
    // Refuses a text with no number in it and one with anything after the number: "1.5" passes,
    // "1.5x" does not. Texts such as "inf" get through here and are refused in ComputeReturnSpeed.
    if (first.IsText() && (end == first.Text() || *end != '\0')) {
      LogPrint(GetLog(), log_category_, "ComputeReturnSpeed refused: \"%s\"", first.Text());
      return 0;
    }
    ComputeReturnSpeed(speed);
  }
  return 0;
}

void MovingRoll::ComputeReturnSpeed(double speed) {
  if (!std::isfinite(speed)) {
    LogPrint(GetLog(), log_category_, "ComputeReturnSpeed refused: not a number");
    return;
  }
  // Metres per second become millimetres per minute, then turns of the roll.
  if (speed > 0) return_rpm_ = speed * 1000 * 60 / kMmPerRollRev;
  // Set for 0 and negative speeds too, unlike the return speed. Example: 0.5 m/s is 1800 m/h.
  production_mh_ = Trunc(speed * 3600);
  LogPrint(GetLog(), log_category_, "r/min: %.3f", return_rpm_.load());
}

// Tries three sources in turn: the unit's own error or warning text, the address lists, and last
// the roll motor's answer. Returns 0 when none applies.
int MovingRoll::GetText(const char* key, std::span<char> out, int axis) {
  if (key == nullptr) return 0;
  const int error = error_code_.load();
  const int warning = warning_code_.load();
  const bool is_error = strcasecmp(key, "ErrorMessage") == 0;
  const bool is_warning = strcasecmp(key, "WarningMessage") == 0;
  // Any other key gives 0, as does a message key with nothing pending, and the call goes on to the
  // sources below.
  const int code = is_error ? error : is_warning ? warning : 0;
  if (code > 0 && code < kErrorCount) {
    // Skips the three characters "$u|" in front of the text.
    Copy(out, kErrorTexts[code] + 3);
    return 1;
  }
  const void* addresses[5] = {};
  const std::size_t count = strcasecmp(key, "CompSpeedParms") == 0 ? 5
                            : strcasecmp(key, "ELdata") == 0       ? 2
                                                                   : 0;
  if (count != 0) {
    // The addresses travel in the caller's buffer, one pointer after the other.
    if (out.size() < count * sizeof(void*) || !GetAddresses(key, std::span(addresses, count)))
      return 0;
    // Copied as bytes because a char buffer need not be aligned for pointers. With 8-byte pointers
    // CompSpeedParms needs 40 bytes; a smaller buffer is refused above.
    std::memcpy(out.data(), addresses, count * sizeof(void*));
    return 1;
  }
  // The motor is asked only while it is not ready, and its name goes in front so that the reader
  // can tell whose message it is.
  if (roll_motor_ != nullptr && roll_motor_->Axis(0)->ready == 0) {
    char text[256] = {};
    const int result = roll_motor_->GetText(key, std::span<char>(text, sizeof text - 1), axis);
    if (!out.empty()) std::snprintf(out.data(), out.size(), "%s: %s", roll_motor_->Name(), text);
    return result;
  }
  return 0;
}

// Hands out addresses of live values, not copies, so they may be used only as long as this unit
// and its roll motor exist. Without a roll motor the first two are null and the answer is still
// true, so the caller has to check them.
bool MovingRoll::GetAddresses(const char* key, std::span<const void*> out) const {
  if (key == nullptr) return false;
  if (strcasecmp(key, "CompSpeedParms") == 0 && out.size() >= 5) {
    const QELaxis* r = roll_motor_ != nullptr ? roll_motor_->Axis(0) : nullptr;
    out[0] = r != nullptr ? static_cast<const void*>(&r->actual_velocity) : nullptr;
    out[1] = r != nullptr ? static_cast<const void*>(&r->actual_value) : nullptr;
    out[2] = &roll_select_index_;
    out[3] = &roll_select_result_;
    out[4] = &Plotter().Introduction.CompSpeed;
    return true;
  }
  if (strcasecmp(key, "ELdata") == 0 && out.size() >= 2) {
    out[0] = &tension_published_;
    out[1] = &el_pid_published_;
    return true;
  }
  return false;
}

// Resets the drives alone. The unit's own error code is cleared by Supervise once its inputs allow
// it.
bool MovingRoll::ResetFault() {
  if (roll_motor_ != nullptr) roll_motor_->ResetFault();
  if (el_motor_ != nullptr) el_motor_->ResetFault();
  return true;
}

// Repeated before each jog start, most moves and each homing, so that limits changed on the unit's
// axis since Build reach the motor.
void MovingRoll::CopyCommon() {
  if (roll_motor_ == nullptr) return;
  QELaxis& a = *Axis(0);
  QELaxis& r = *roll_motor_->Axis(0);
  for (int s : {QELaxis::kPositionRefreshMs, QELaxis::kJogSpeedMin, QELaxis::kJogSpeedMax,
                QELaxis::kMotionTimeoutMs})
    r.settings[s] = a.settings[s].Load();
}

void MovingRoll::Jog(int axis, int on, int direction, int speed, int acc, int dec) {
  if (roll_motor_ == nullptr) return;
  // A stop skips the copying and leaves the stored values as they are.
  if (on != 0) {
    QELaxis& a = *Axis(0);
    QELaxis& r = *roll_motor_->Axis(0);
    // kKeep leaves the stored value in place, which is then copied to the motor's axis, so the
    // motor works with the unit's value rather than an older one of its own.
    if (speed != kKeep) a.jog_speed = speed;
    if (acc != kKeep) a.jog_acc = acc;
    if (dec != kKeep) a.jog_dec = dec;
    a.jog_direction = direction != 0 ? 1 : 0;
    r.jog_direction = a.jog_direction.Load();
    r.jog_speed = a.jog_speed.Load();
    r.jog_acc = a.jog_acc.Load();
    r.jog_dec = a.jog_dec.Load();
    CopyCommon();
  }
  roll_motor_->Jog(axis, on, direction, speed, acc, dec);
}

bool MovingRoll::Move(int axis, int type, int target, int speed, int acc, int dec, int extra) {
  if (roll_motor_ == nullptr) return false;
  // A move of type 3 leaves the stored speed and ramps of both axes untouched and is just passed
  // on.
  if (type != 3) {
    QELaxis& a = *Axis(0);
    QELaxis& r = *roll_motor_->Axis(0);
    if (speed != kKeep) a.move_speed = speed;
    if (acc != kKeep) a.move_acc = acc;
    if (dec != kKeep) a.move_dec = dec;
    r.move_speed = a.move_speed.Load();
    r.move_acc = a.move_acc.Load();
    r.move_dec = a.move_dec.Load();
    CopyCommon();
  }
  return roll_motor_->Move(axis, type, target, speed, acc, dec, extra);
}

void MovingRoll::Home(int axis, int p1, int p2) {
  if (roll_motor_ == nullptr) return;
  QELaxis& a = *Axis(0);
  QELaxis& r = *roll_motor_->Axis(0);
  // Homing speeds and ramps come from the unit's axis; p1 and p2 are passed through unchanged.
  r.home_params[0] = a.home_params[0].Load();
  r.home_params[1] = a.home_params[1].Load();
  r.homing_acc = a.homing_acc.Load();
  r.homing_dec = a.homing_dec.Load();
  CopyCommon();
  roll_motor_->Home(axis, p1, p2);
  // The E+L motor is not sent through a homing run; it is just given this setting.
  if (el_motor_ != nullptr) el_motor_->SetConfig("HomePosition", 100, {}, {});
}

// The roll motor carries out the motion, so its state is the answer; without one the base class
// answers for the unit's own axis.
bool MovingRoll::IsBusy(int axis) {
  return roll_motor_ != nullptr ? roll_motor_->IsBusy(axis) : QELdrv::IsBusy(axis);
}
bool MovingRoll::IsJogging(int axis) {
  return roll_motor_ != nullptr ? roll_motor_->IsJogging(axis) : QELdrv::IsJogging(axis);
}
bool MovingRoll::IsMoving(int axis) {
  return roll_motor_ != nullptr ? roll_motor_->IsMoving(axis) : QELdrv::IsMoving(axis);
}

void MovingRoll::MovingRoll_Jog(int on, int positive, int speed, int acc, int dec) {
  // The motor's jog speed comes from the selector, so input 0 has to be selected and loaded, or
  // the jog would run at the speed of the source chosen before. speed goes into the block as it is
  // and must therefore be a real speed, not kKeep.
  SetSelectorIndex(roll_select_, 0);
  SetSelectorValue(roll_select_, 0, on != 0 ? speed : 0);
  Jog(0, on, positive, speed, acc, dec);
}

void MovingRoll::MovingRoll_SetSelect(int index) {
  PLOTTER& m = Plotter();
  // Loaded before the index changes, so that the motor does not briefly take an old value 0.
  if (index == 0) SetSelectorValue(roll_select_, 0, m.Introduction.CompSpeed);
  SetSelectorIndex(roll_select_, index);
  // Converts the return speed from turns of the roll to turns of the E+L motor with the same
  // surface speed.
  SetSelectorValue(el_select_, 5, Trunc(return_rpm_.load() * kMmPerRollRev / kMmPerElRev));
  const int speed = roll_motor_ != nullptr ? roll_motor_->Axis(0)->actual_velocity.Load() : 0;
  // Turns per minute times millimetres per turn, divided by 1000, gives metres per minute.
  roll_surface_speed_ = Trunc(speed * kMmPerRollRev / 1000);
}

void MovingRoll::SetSelectorIndex(VEK_FB_SELECTOR& block, int index) {
  block.SetInputHalf(0, 0, static_cast<std::uint32_t>(index));
  // Only the roll's index is kept, since GetAddresses hands out its address.
  if (&block == &roll_select_) roll_select_index_ = index;
}

void MovingRoll::SetSelectorValue(VEK_FB_SELECTOR& block, int n, int value) {
  // Two values share one input word, and word 0 holds the index. Value 0 lands in word 1, half 0;
  // value 5 in word 3, half 1.
  block.SetInputHalf(1 + n / 2, n % 2, static_cast<std::uint32_t>(value));
}

void MovingRoll::SetDeltaValue2(int value) {
  // A negative value goes over as its two's complement bits: -10 becomes 0xFFFFFFF6.
  roll_delta_.SetInputHalf(0, 1, static_cast<std::uint32_t>(value));
}

void MovingRoll::SetDeltaMinClamp(bool clamp) {
  // 0 keeps the result from going negative; 0x80000000 is the lowest 32-bit integer, which lifts
  // the limit.
  roll_delta_.SetInputHalf(2, 0, clamp ? 0u : 0x8000'0000u);
}

// Keeps one error code at a time: while one is stored the checks rest, and just the condition for
// clearing it is looked at. Ready is worked out after that, so a new fault takes effect in the
// same cycle.
void MovingRoll::Supervise() {
  Settings& s = settings_;
  const bool widener_el = s.enable_widener.load() == 2 && el_control_ != nullptr;
  if (error_code_.load() == 0) {
    // True once the condition has held for ms without a break; a single good cycle starts the
    // count again.
    auto held = [](IntervalTimer& t, bool condition, int ms) {
      if (!condition) {
        t.start = 0;
        return false;
      }
      return t.Elapsed(ms);
    };
    if (held(ssr_ready_timer_, IoLoad(ssr_ready_) == 0, 2000)) {
      error_code_ = 1;
      RaiseSub(1);
    } else if (held(ssr_thermal_timer_, IoLoad(ssr_thermal_) == 0, 1500)) {
      error_code_ = 2;
      RaiseSub(2);
    }
    // The heater is watched only with a set-point of at least 1.
    if (error_code_.load() == 0 && s.temperature_setpoint.load() >= 1) {
      // Read as signed, so a raw 0xFFFF is -1 and counts as too low. The unit is a tenth of a
      // degree: the limits below are under 5.0 for 5 s and 70.1 or more for 1 s.
      const int t = static_cast<std::int16_t>(Model12().PressureRollTemperature.Load());
      int fault = 0;
      if (held(heater_low_timer_, t < 50, 5000)) {
        fault = 11;
      } else if (held(heater_high_timer_, t >= 701, 1000)) {
        LogPrint(GetLog(), log_category_, "PressureRoll Temperature=%d, Setpoint=%d", t / 10,
                 s.temperature_setpoint.load());
        fault = 12;
      }
      if (fault != 0) {
        error_code_ = fault;
        RaiseSub(fault);
        s.temperature_setpoint = 0;
        // Makes the next RefreshSettings write 0 to the parameter; without it the refresh would
        // bring the old set-point back.
        heater_zeroed_ = true;
        SetConfig("SetPoint", 0, {}, {});
        SetConfig("Run", 0, {}, {});
      }
    } else {
      // A heater switched on later gets the full delays again.
      heater_low_timer_.start = 0;
      heater_high_timer_.start = 0;
    }
    if (error_code_.load() == 0 && widener_el) {
      if (held(el_ready_timer_, IoLoad(el_ready_) == 0, 1500)) {
        error_code_ = 6;
        RaiseSub(6);
      } else {
        // Tension counts only while the widener is on and the belt is jogging or a job is
        // printing; at other times the timer is held at zero.
        const bool feeding = s.widener.load() != 0 &&
                             ((y_drive_ != nullptr && y_drive_->IsJogging(y_axis_)) ||
                              JobState.load() == kJobPrinting);
        if (held(el_tension_timer_, feeding && IoLoad(tension_) > 2625, 500)) {
          error_code_ = 10;
          RaiseSub(10);
        }
      }
    }
  } else if (IoLoad(ssr_thermal_) != 0 &&
             (IoLoad(el_ready_) != 0 || s.enable_widener.load() != 2)) {
    // Clears whichever code is stored, not just 2 or 6. Without the widener option the E+L input
    // is ignored, as it is not bound then.
    error_code_ = 0;
  }
  const std::uint8_t motor_ready = roll_motor_ != nullptr ? roll_motor_->Axis(0)->ready.Load() : 0;
  // The unit reports ready only when it has no error and the roll motor is ready; without a motor
  // it never does.
  Axis(0)->ready = error_code_.load() == 0 ? motor_ready : 0;

  // Runs apart from the error code above: sub-code 5 is raised without being stored, so the axis
  // stays ready.
  if (s.selvedges_present.load() != 0) {
    if (IoLoad(selvedge_opener_) == 0) {
      selvedge_fault_ = 0;
      selvedge_timer_.start = 0;
    } else if (IoLoad(selvedge_thermal_) == 0) {
      // The thermal input must be off for 500 ms with the opener on. The mark allows one report
      // until the opener is switched off, which also arms the check again.
      if (selvedge_fault_ == 0 && selvedge_timer_.Elapsed(500)) {
        selvedge_fault_ = 1;
        RaiseSub(5);
      }
    } else {
      selvedge_timer_.start = 0;
    }
  }
}

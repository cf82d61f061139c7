/*
 * Drives a washer that is raised under the machine, turns its brushes, meters its water through
 * two valves and runs a wiper blade. Move only files a request; Execute, meant to be called over
 * and over, advances the raise and wiper state machines by at most one state per pass and then
 * handles water, brushes, pause and thermal switches. The steps share the bound I/O bytes, the
 * settings copy, washing_ and the two pending brush flags, so their order within a pass matters.
 * Completion reaches a waiting command through the done events of the axes.
 */
#include "machine/units/washer_unit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "platform/clock.h"
#include "print/print_path.h"

namespace {

constexpr int K = QELdrv::kKeep;
constexpr int kHaltOutput = 1;
constexpr std::int64_t kWaterPeriodMs = 60000;

std::int64_t Now() { return platform::MonotonicMs(); }

// The fallback covers only a parameter that does not exist; an existing one that holds 0 yields 0.
double ParmOr(const char* name, double fallback) {
  const QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : fallback;
}
double ParmById(int id) {
  const QELparm& p = parms[id];
  // The id is compared because the entry found under an index may carry another id; such an entry
  // reads as 0.
  return p.Id() == id ? p.Value() : 0.0;
}

// A null device, or one without axis 0, counts as not ready, so callers may pass a device that
// could not be created.
bool Ready(QELdrv* d) {
  const QELaxis* a = d ? d->Axis(0) : nullptr;
  return a != nullptr && a->ready != 0;
}

void CopyText(std::span<char> out, const char* text) {
  if (out.empty()) return;
  // Longer text is cut to fit and still ends with a terminator.
  std::snprintf(out.data(), out.size(), "%s", text);
}

std::uint8_t In(const std::uint8_t& v) { return IoLoad(v); }
// Stores exactly 1 or 0, which lets StepRaise compare an output byte with an input byte directly.
void Out(std::uint8_t& v, bool on) { IoStore(v, static_cast<std::uint8_t>(on ? 1 : 0)); }

}  // namespace

WasherBytes& WasherIo() {
  // Allocated once and not deleted, so the addresses bound to the devices stay valid even after a
  // WasherUnit is destroyed.
  static WasherBytes* bytes = new WasherBytes;
  return *bytes;
}

WasherSettings& WasherSettingsCopy() {
  static WasherSettings* settings = new WasherSettings;
  return *settings;
}

// Copies the parameters into plain integers so that the cycle code reads no parameters by name. A
// changed parameter has no effect on the washer until this runs again.
void CTRL_RefreshWasherSettings() {
  WasherSettings& s = WasherSettingsCopy();
  s.water_flow = static_cast<std::int32_t>(ParmOr("Settings.Washer.WaterFlow", 50));
  s.brush_speed = static_cast<std::int32_t>(ParmOr("Settings.Washer.BrushSpeed", 50));
  s.moving_blade = ParmOr("Options.WasherMovingBlade", 0) != 0 ? 1 : 0;
  s.status = static_cast<std::int32_t>(ParmOr("Status.Washer", 0));
  s.manual_water1 = ParmById(1416) != 0 ? 1 : 0;
  s.manual_water2 = ParmById(1417) != 0 ? 1 : 0;
  s.manual_brushes = ParmById(1420) != 0 ? 1 : 0;
}

WasherUnit::WasherUnit(const char* name, int unit_id) : QELdrv(name, unit_id) {
  SetAxisName(kRaiseAxis, "Raise");
  SetAxisName(kBrushAxis, "Brushes");
  SetAxisName(kBladeAxis, "Blade");
  WasherBytes& io = WasherIo();
  // Clears the contents before any byte is bound; the address stays the same when a second unit is
  // constructed.
  io = WasherBytes{};
  PLOTTER& m = Plotter();
  control_ = CTRL_CreateDevice({"IMPACT67", "Washer Control", 107, "vantel_vek:1->can0:7", ""});
  // A device that was not created leaves its pointer null. The unit still works through its cycle,
  // but axis 0 then reports not ready.
  if (control_ != nullptr) {
    m.AddDevice(control_);
    control_->BindDigitalOutputAs(0, 1, &io.move_up, "Washer move up");
    control_->BindDigitalOutputAs(0, 2, &io.blade_up_out, "Blade up");
    control_->BindDigitalOutputAs(0, 5, &io.blade_rot, "Blade rot");
    control_->BindDigitalOutputAs(0, 6, &io.blade_unlock, "Blade unlock");
    control_->BindDigitalOutputAs(0, 3, &water1_, "Water 1");
    control_->BindDigitalOutputAs(0, 7, &water2_, "Water 2");
    control_->BindDigitalOutputAs(0, 4, &io.antifoam, "Antifoam");
    control_->BindDigitalInputAs(0, 5, &io.washer_up, "Washer up");
    control_->BindDigitalInputAs(0, 1, &io.blade_up_in, "Blade up");
    control_->BindDigitalInputAs(0, 6, &io.blade_rot_up, "Blade rot.up");
    control_->BindDigitalInputAs(0, 2, &io.blade_rot_down, "Blade rot.down");
    control_->BindDigitalInputAs(0, 8, &io.in_position, "In position");
    control_->BindDigitalInputAs(0, 3, &io.belt_speed_less, "Belt speed less");
    control_->BindDigitalInputAs(0, 7, &io.belt_speed_more, "Belt speed more");
    control_->BindDigitalInputAs(0, 4, &io.belt_move, "Belt move");
  }
  motor_ = CTRL_CreateDevice({"M200", "Washer Motor", 106, "vantel_vek:1->can0:6", ""});
  if (motor_ != nullptr) {
    m.AddDevice(motor_);
    motor_->SetConfig("ConfigFile", "DeviceConfigs/REZO8-Ws-06.ccr", {}, {});
    motor_->BindDigitalInputAs(0, 1, &thermal_front_, "TS Front");
    motor_->BindDigitalInputAs(0, 2, &thermal_rear_, "TS Rear");
  }
  washing_ = 0;
  const ErrorAxis blade{kBladeAxis}, raise{kRaiseAxis}, brushes{kBrushAxis};
  // The sub-codes must agree with those passed to RaiseAxisError in StepRaise, StepWiper and
  // Execute, or an error shows the wrong text.
  RegisterError(this, blade, 500, 0, "$u|<Blade motion error>", 32);
  RegisterError(this, blade, 500, 1, "$u|<Blade in wrong position>|<Should be rotated up>", 32);
  RegisterError(this, blade, 500, 2, "$u|<Blade in wrong position>|<Should be rotated down>", 32);
  RegisterError(this, blade, 500, 3, "$u|<Blade motion error>|<Fall timeout>", 32);
  RegisterError(this, blade, 500, 4, "$u|<Blade motion error>|<Raise timeout>", 32);
  RegisterError(this, blade, 500, 5, "$u|<Blade motion error>|<Turn down timeout>", 96);
  RegisterError(this, blade, 500, 6, "$u|<Blade  motion error>|<Turn up timeout>", 96);
  RegisterError(this, raise, 500, 1, "$u|<Drawer out of position>", 32);
  RegisterError(this, brushes, 500, 1, "$u|<Front brush>|<Thermal switch off>", 96);
  RegisterError(this, brushes, 500, 2, "$u|<Rear brush>|<Thermal switch off>", 96);
  SetLogCategory(RegisterLogCategory(GetLog(), "Washer"));
  raise_.Init("Washer raise", {"IDLE", "WAIT", "RUN", "DONE", "ERROR"});
  wiper_.Init("Washer wiper", {"INIT", "IDLE", "DOWN", "TURN_DOWN", "WAIT_DOWN", "CLEAN",
                               "TURN_UP", "UP", "DONE", "DEBOUNCE", "ERROR"});
  UnitCommands().WasherUp = 0;
  CTRL_RefreshWasherSettings();
  CTRL_AddCycleTask(CTRL_WasherTimeoutTask, "CTRL_WasherTimeoutTask");
}

WasherUnit::~WasherUnit() {
  // The valve and thermal bytes bound to these devices are members of this object, so the devices
  // are released before the members go away.
  Plotter().ReleaseDevice(&control_);
  Plotter().ReleaseDevice(&motor_);
}

int WasherUnit::SetConfig(const char*, ConfigArg, ConfigArg, ConfigArg) { return 1; }

int WasherUnit::GetText(const char* key, std::span<char> out, int axis) {
  if (!out.empty()) out[0] = '\0';
  if (key == nullptr) return 0;
  const bool front = In(thermal_front_) != 0, rear = In(thermal_rear_) != 0;
  // The first cause found wins: control device, then motor device, then thermal switches. A
  // thermal input of 0 means the switch has opened.
  if (std::strcmp(key, "ErrorMessage") == 0) {
    if (!Ready(control_)) return control_ ? control_->GetText(key, out, axis) : 0;
    if (!Ready(motor_)) return motor_ ? motor_->GetText(key, out, axis) : 0;
    if (!front && !rear) return CopyText(out, "brushes thermal switch off"), 1;
    if (!front) return CopyText(out, "front brush thermal switch off"), 1;
    if (!rear) return CopyText(out, "rear brush thermal switch off"), 1;
    return 0;
  }
  if (std::strcmp(key, "WarningMessage") == 0) {
    int result = 0;
    if (In(WasherIo().in_position) == 0) {
      CopyText(out, "drawer out of position!");
      result = 1;
    }
    // The text of a device that is not ready replaces the drawer warning, as does its return
    // value.
    if (!Ready(control_) && control_ != nullptr) return control_->GetText(key, out, axis);
    if (!Ready(motor_) && motor_ != nullptr) return motor_->GetText(key, out, axis);
    return result;
  }
  return 0;
}

void WasherUnit::Jog(int axis, int on, int direction, int speed, int acc, int dec) {
  // Brushes are the only axis that can be jogged; the call is passed on to axis 0 of the motor
  // device.
  if (axis != kBrushAxis || motor_ == nullptr) return;
  QELaxis* own = Axis(kBrushAxis);
  QELaxis* m = motor_->Axis(0);
  if (on != 0 && own != nullptr && m != nullptr) {
    // The brush axis keeps the brushes' values; the motor takes them as its own.
    if (direction != K) own->jog_direction = static_cast<std::uint8_t>(direction != 0);
    if (speed != K) own->jog_speed = speed;
    if (acc != K) own->jog_acc = acc;
    if (dec != K) own->jog_dec = dec;
    m->jog_direction = own->jog_direction.Load();
    m->jog_speed = own->jog_speed.Load();
    m->jog_acc = own->jog_acc.Load();
    m->jog_dec = own->jog_dec.Load();
  }
  motor_->Jog(0, on, direction, speed, acc, dec);
}

bool WasherUnit::Move(int axis, int type, int target, int speed, int acc, int dec, int extra) {
  if (axis == kMoveAxis) {
    // A raise or lower still under way refuses the new command instead of changing its target
    // halfway.
    if (RequestPending(kRaiseAxis, kMoveRequest)) return false;
    // The old done state is reset before the request is filed, otherwise a waiter could take the
    // previous move's completion for this one.
    if (QELaxis* a = Axis(kMoveAxis)) a->done.Reset();
    axis = kRaiseAxis;
  }
  return QELdrv::Move(axis, type, target, speed, acc, dec, extra);
}

bool WasherUnit::IsJogging(int axis) { return motor_ != nullptr && motor_->IsJogging(axis); }

// Turns percent into motor speed, multiplying first to keep precision: 50 gives 50 * 2815 / 100 =
// 1407, while dividing first would give 0.
int WasherUnit::BrushSpeed() const { return WasherSettingsCopy().brush_speed * 2815 / 100; }

bool WasherUnit::YBusy() const {
  PLOTTER& m = Plotter();
  // Without a Y axis device the answer is false, so a pending brush stop is not held up.
  return m.YAxisDevice != nullptr && m.YAxisDevice->IsBusy(m.YAxis);
}

bool WasherUnit::Paused() const { return CurrentJob().paused.load() != 0; }

void WasherUnit::Brushes(bool on) { Jog(kBrushAxis, on ? 1 : 0, 0, BrushSpeed(), K, K); }

// Sets both valves from the manual flags. With neither flag set this closes them, which is why the
// stop paths call it.
void WasherUnit::ManualWater() {
  const WasherSettings& s = WasherSettingsCopy();
  Out(water1_, s.manual_water1 != 0);
  Out(water2_, s.manual_water2 != 0);
}

void WasherUnit::Execute() {
  WasherBytes& io = WasherIo();
  const WasherSettings& s = WasherSettingsCopy();
  const bool in_position = In(io.in_position) != 0;
  const bool up = In(io.washer_up) != 0;
  UnitCommands().WasherUp = up ? 1 : 0;

  // 1. The drawer left its place while raising.
  if (In(io.move_up) != 0 && !in_position) {
    LogPrint(GetLog(), LogCategory(), "drawer out of position!");
    Out(io.move_up, false);
    Brushes(false);
  }
  // 2.
  StepRaise();
  StepWiper();
  StepWater();

  // 3. Brushes.
  const bool front = In(thermal_front_) != 0, rear = In(thermal_rear_) != 0;
  if (s.manual_brushes != 0) {
    // Manual mode restates the jog on each pass, so an open thermal switch stops the brushes and a
    // closed one lets them run again. The pending flags are left untouched meanwhile.
    Jog(kBrushAxis, front && rear ? 1 : 0, 0, BrushSpeed(), K, K);
  } else {
    // The start waits until the motor has stopped jogging, so a start asked for during a stop is
    // not lost.
    if (pending_start_ && motor_ != nullptr && !motor_->IsJogging(0)) {
      Brushes(true);
      pending_start_ = false;
    }
    // The stop waits for the Y axis to come to rest. It stands after the start on purpose: with
    // both flags set and Y idle, the brushes end up stopped.
    if (pending_stop_ && !YBusy()) {
      washing_ = 0;
      ManualWater();
      Brushes(false);
      pending_stop_ = false;
    }
  }

  // 4. Pause.
  const std::uint8_t paused = Paused() ? 1 : 0;
  // Only flags are set here; step 3 has already run, so they take effect on the next pass.
  if (paused != last_paused_) {
    LogPrint(GetLog(), LogCategory(), "pause status changed (%d)", paused);
    if (paused == 0 && In(io.washer_up) != 0) {
      washing_ = 1;
      pending_start_ = true;
    }
    if (paused != 0) pending_stop_ = true;
    last_paused_ = paused;
  } else if (paused != 0 && YBusy() && In(io.washer_up) != 0) {
    // While a pause is on but Y still moves, the brushes are kept turning under the moving axis.
    pending_start_ = true;
  } else if (paused != 0 && !YBusy()) {
    pending_stop_ = true;
  } else if (s.status == 0) {
    pending_stop_ = false;
  }

  // 5. Thermal switches while the brushes turn.
  if (motor_ != nullptr && motor_->IsBusy(0)) {
    if (!front || !rear) {
      Brushes(false);
      if (!front) RaiseAxisError(kBrushAxis, 500, 1, 0, 0);
      if (!rear) RaiseAxisError(kBrushAxis, 500, 2, 0, 0);
    } else if (QELaxis* a = motor_->Axis(0)) {
      // Written on each pass so that a new brush speed setting reaches a motor that is already
      // turning.
      a->jog_speed = BrushSpeed();
    }
  }

  // 6. and 7.
  if (QELaxis* a = Axis(0)) a->ready = Ready(control_) && Ready(motor_) && front && rear ? 1 : 0;
  const PlxAppCore* app = GetAppCore();
  // The enable holds while the drawer is in position, and regardless of the drawer once the
  // application level is 4 or more.
  Out(io.enable_washer, in_position || (app != nullptr && app->CurrentLevel() >= 4));
}

// Advances only while a raise request is pending. Target 0 lowers the washer, any other target
// raises it.
void WasherUnit::StepRaise() {
  if (!RequestPending(kRaiseAxis, kMoveRequest)) return;
  WasherBytes& io = WasherIo();
  const std::int64_t elapsed = Now() - raise_start_ms_;
  switch (RaisePhase()) {
    case kRaiseIdle: {
      raise_start_ms_ = Now();
      if (Axis(kRaiseAxis)->move_target == 0) {
        Brushes(false);
        // Outside a pause the water is shut and the washer stays up for 3 s with the brushes off
        // before it drops; during a pause it drops at once.
        if (!Paused()) {
          raise_.Set(kRaiseWait);
          washing_ = 0;
          ManualWater();
        } else {
          Out(io.move_up, false);
          raise_.Set(kRaiseRun);
        }
      } else if (In(io.in_position) == 0) {
        RaiseAxisError(kRaiseAxis, 500, 1, 0, 0);
        ClearRequest(kRaiseAxis, kMoveRequest);
        SignalDone(kRaiseAxis);
        // The command waits on axis 0: the refused raise ends it too.
        SignalDone(kMoveAxis);
      } else {
        Out(io.move_up, true);
        raise_.Set(kRaiseRun);
      }
      return;
    }
    case kRaiseWait:
      if (elapsed >= 3000) {
        Out(io.move_up, false);
        raise_.Set(kRaiseRun);
      }
      return;
    case kRaiseRun:
      // The move is complete when the sensor agrees with the output, which serves both directions.
      // The 10 s limit counts from the request, so after the 3 s wait only 7 s remain for
      // lowering.
      if (In(io.move_up) == In(io.washer_up)) {
        raise_.Set(kRaiseDone);
      } else if (elapsed >= 10000) {
        RaiseAxisError(kRaiseAxis, 506, 0, 0, 0);
        raise_.Set(kRaiseDone);
      }
      return;
    // Reached after a timeout too, so the waiting command is released either way.
    case kRaiseDone:
      if (In(io.washer_up) != 0 && !Paused()) {
        Brushes(true);
        washing_ = 1;
      }
      raise_.Set(kRaiseIdle);
      // Cleared before the done events wake a waiter, whose next request must not be refused.
      ClearRequest(kRaiseAxis, kMoveRequest);
      SignalDone(kRaiseAxis);
      SignalDone(kMoveAxis);
      return;
    default:
      raise_.Set(kRaiseIdle);
      return;
  }
}

// Each change of state restarts the step clock, so the limits in StepWiper apply per state and not
// to the whole pass.
void WasherUnit::SetWiper(int state) {
  wiper_.Set(state);
  wiper_start_ms_ = Now();
}

std::int64_t WasherUnit::InWiperStep() const { return Now() - wiper_start_ms_; }

void WasherUnit::StepWiper() {
  WasherBytes& io = WasherIo();
  // The halt output and the drawer position are checked only in kInit and kIdle; a pass already
  // begun runs to its end.
  const bool halt = IoLoad(*CTRL_ChannelByte(kHaltOutput)) != 0;
  const bool in_position = In(io.in_position) != 0;
  // Common ending for a failed step: the request is cleared and done is signalled, so that a
  // waiter is not left hanging.
  const auto fail = [&](int sub) {
    RaiseAxisError(kBladeAxis, 500, sub, 0, 0);
    SetWiper(kError);
    ClearRequest(kBladeAxis, kMoveRequest);
    SignalDone(kBladeAxis);
  };
  switch (WiperPhase()) {
    case kInit: {
      const PlxAppCore* app = GetAppCore();
      if (!halt && in_position && app != nullptr && app->MachineState() == 3 &&
          WasherSettingsCopy().moving_blade != 0) {
        // The blade is brought up once after the start.
        QELdrv::Move(kBladeAxis, K, 1, K, K, K, K);
        // Enters in the middle of the sequence, skipping the lowering and cleaning. With
        // moving_blade off the state stays kInit, where blade requests are not served.
        SetWiper(kTurnUp);
      }
      return;
    }
    case kIdle:
      if (!halt && in_position && Axis(kBladeAxis)->error_code == 0 &&
          RequestPending(kBladeAxis, kMoveRequest))
        SetWiper(kDown);
      return;
    case kDown:
      Out(io.blade_up_out, false);
      Out(io.blade_unlock, true);
      if (In(io.blade_up_in) == 0) {
        SetWiper(kTurnDown);
      } else if (InWiperStep() >= 500) {
        // The request stays set: the blade is down in an unknown place.
        RaiseAxisError(kBladeAxis, 500, 3, 0, 0);
        SetWiper(kError);
        SignalDone(kBladeAxis);
      }
      return;
    // Turning down is checked in two parts, first that the upper sensor is left and then that the
    // lower one is reached, each with its own 2 s.
    case kTurnDown:
      Out(io.blade_rot, false);
      Out(io.blade_unlock, true);
      if (In(io.blade_rot_up) == 0)
        SetWiper(kWaitDown);
      else if (InWiperStep() >= 2000)
        fail(5);
      return;
    case kWaitDown:
      if (In(io.blade_rot_down) != 0)
        SetWiper(kClean);
      else if (InWiperStep() >= 2000)
        fail(5);
      return;
    case kClean:
      if (InWiperStep() >= 1000) {
        SetWiper(kTurnUp);
        debounce_start_ms_ = Now();
      }
      return;
    case kTurnUp:
      if (In(io.blade_rot_up) == 0) Out(io.blade_unlock, true);
      Out(io.blade_rot, true);
      // At least 50 ms must pass even if the sensor already reads up, so the rotation output is
      // applied before the blade is lifted.
      if (In(io.blade_rot_up) != 0 && InWiperStep() >= 50) {
        SetWiper(kUp);
        debounce_start_ms_ = Now();
      } else if (InWiperStep() >= 2000) {
        fail(6);
      }
      return;
    case kUp:
      Out(io.blade_up_out, true);
      // Each 0 restarts the debounce, so the sensor must hold for a full second within the 2 s
      // limit. A last 0 at 900 ms finishes at 1900 ms; a last 0 at 1200 ms fails at 2000 ms.
      if (In(io.blade_up_in) == 0) debounce_start_ms_ = Now();
      if (Now() - debounce_start_ms_ >= 1000)
        SetWiper(kDone);
      else if (InWiperStep() >= 2000)
        fail(4);
      return;
    case kDone:
      Out(io.blade_unlock, false);
      // Done is signalled here, but the request stays set through the 500 ms of kDebounce, so a
      // new pass cannot begin sooner.
      SignalDone(kBladeAxis);
      SetWiper(kDebounce);
      return;
    case kDebounce:
      if (InWiperStep() >= 500) {
        ClearRequest(kBladeAxis, kMoveRequest);
        SetWiper(kIdle);
      }
      return;
    default:
      return;  // ERROR is left only by a restart of the program
  }
}

void WasherUnit::StepWater() {
  const WasherSettings& s = WasherSettingsCopy();
  // Either manual flag takes both valves out of the timed control.
  if (s.manual_water1 != 0 || s.manual_water2 != 0) {
    ManualWater();
    return;
  }
  const int w = s.water_flow;
  // On-time per minute in 12 s steps; the first valve covers flows up to 50, the second adds the
  // rest. Flow 30 gives 36 s and 0 s, flow 75 gives 60 s and 24 s. The lower bound of 1 keeps the
  // first valve at 12 s for flows under 10.
  const std::int64_t on_ms[2] = {std::min(std::max(w / 10, 1), 5) * 12000LL,
                                 std::min(std::max((w - 50) / 10, 0), 5) * 12000LL};
  const std::uint8_t washing = washing_;
  const bool changed = washing != last_washing_;
  last_washing_ = washing;
  // Comes after the clamping because a flow of 0 would otherwise still give the first valve 12 s.
  if (washing == 0 || Paused() || w == 0 || In(WasherIo().washer_up) == 0) {
    Out(water1_, false);
    Out(water2_, false);
    return;
  }
  std::uint8_t* valves[2] = {&water1_, &water2_};
  const std::int64_t now = Now();
  for (int i = 0; i < 2; ++i) {
    std::uint8_t& valve = *valves[i];
    // When washing begins, both valves with an on-time open together and their periods start at
    // the same moment.
    if (changed) {
      Out(valve, on_ms[i] != 0);
      water_start_ms_[i] = now;
      continue;
    }
    // The byte bound to the output doubles as the phase of the cycle: at 24 s on-time an open
    // valve closes after 24 s and a closed one opens after 36 s.
    const bool on = In(valve) != 0;
    // A valve on for the whole period stays on; one with no on-time stays off.
    const std::int64_t span = on ? on_ms[i] : kWaterPeriodMs - on_ms[i];
    if (on_ms[i] == 0 || on_ms[i] >= kWaterPeriodMs) {
      Out(valve, on_ms[i] != 0);
    } else if (now - water_start_ms_[i] >= span) {
      Out(valve, !on);
      water_start_ms_[i] = now;
    }
  }
}

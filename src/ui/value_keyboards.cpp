/*
 * Shows a live machine position beside the on-screen keyboard, copies it into the edited value on
 * request, and moves the axis from the same page. The base class builds the position key and
 * handles its press, while each derived page supplies CurrentValue and, for X, Z and the wiper,
 * extra keys. Derived OnCommand methods handle their own ids first and pass the rest to the base.
 * Most moves go through ServiceCommand to the installed ServiceMachine; the wiper step drives its
 * device directly and waits with WaitAxisBounded.
 */
#include "ui/value_keyboards.h"

#include <atomic>
#include <cmath>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/ui/keyboard.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "ui/plx_panel_internal.h"

namespace {

// Null means that no replacement is installed. The pointer is not owned, so whoever installs an
// object must keep it alive while commands can still reach it.
std::atomic<ServiceMachine*> service_machine{nullptr};

int Category() { return AppLogCategories[kLogMainApp]; }

constexpr int kMomentary = static_cast<int>(UI_MOMENTARY);
constexpr int kFrontFoldStatus = 85, kRearFoldStatus = 87, kSEncoderStatus = 88;
constexpr int kXEncoderStatus = 19, kZEncoderStatus = 10, kCappedStatus = 33;

// The button of the command id on the page's window is held down.
bool Pressed(QELpage& page, int id) { return page.GetWidget(id)->pressed(); }

}  // namespace

int ServiceMachine::Command(int word, int a1, int a2, int a3, int a4, int a5, int a6) {
  return CTRL_ExecuteCommand(word, a1, a2, a3, a4, a5, a6);
}
int ServiceMachine::Control(unsigned kind) { return CTRL_Control(kind); }
int ServiceMachine::CalibrateCarriageSpeed() { return CTRL_CalibrateCarriageSpeed(); }

void SetServiceMachine(ServiceMachine* machine) {
  service_machine.store(machine, std::memory_order_release);
}

// The acquire load pairs with the release store in SetServiceMachine, so a thread that sees the
// new pointer also sees the object as it was set up before the store. The fallback is built once,
// on the first call.
ServiceMachine& GetServiceMachine() {
  static ServiceMachine control;
  ServiceMachine* m = service_machine.load(std::memory_order_acquire);
  return m != nullptr ? *m : control;
}

bool WaitAxisBounded(QELdrv& drive, int axis, const char* what) {
  QELaxis* a = drive.Axis(axis);
  if (a == nullptr) return false;
  // Paced in real time (the loop serves the axis meanwhile), limited on the platform clock.
  const std::int64_t start = platform::MonotonicMs();
  // Waiting in short slices lets a fault or the time limit end the wait even if the done event
  // never comes. The limit is tested after a slice, so the wait can run slightly past it.
  while (!a->done.Wait(20)) {
    if (a->fault != 0 || a->error_code != 0) break;
    if (platform::MonotonicMs() - start >= kAxisWaitLimitMs) {
      drive.Abort(axis);
      LogPrint(GetLog(), Category(), "%s did not end within %lld s: %s stopped", what,
               static_cast<long long>(kAxisWaitLimitMs / 1000), drive.Name());
      return false;
    }
  }
  // Reached both when the event was set and when a fault broke the loop, so an axis that reports
  // done with an error still counts as failed. Abort is sent just when the axis has not reported
  // its end.
  if (a->fault != 0 || a->error_code != 0) {
    if (!a->done.IsSet()) drive.Abort(axis);
    LogPrint(GetLog(), Category(), "%s ended with a fault of %s (error %d)", what, drive.Name(),
             static_cast<int>(a->error_code));
    return false;
  }
  return true;
}

// Other models give 0, which makes the wiper step's target equal to its present position.
int WiperStepCounts(int model) {
  if (model == 12 || model == 13) return 1114;
  if (model == 10 || model == 11 || model == 14) return 557;
  return 0;
}

// ---- common to every value keyboard ----

QELkeyboard* PlxValueKeyboard::Host() const { return dynamic_cast<QELkeyboard*>(window()); }

// With a target the controls are placed on that page instead of this one; the extra controls
// follow them to the same page.
void PlxValueKeyboard::Build(QELpage* target) {
  ClearControls();
  QELpage& to = target != nullptr ? *target : *this;
  to.AddControls(1, 0, 0, 0, 9.0, 3, 1, nullptr, UI_BUTTON | UI_LEFT | UI_FONT_MEDIUM,
                 ID_CURRENT_VALUE, "ID_CURRENT_VALUE", "Current position", nullptr);
  AddExtraControls(to);
}

// Passes false because this only refreshes the display; the press in OnCommand passes true. Of the
// pages here, the wiper is the one that treats the two differently.
void PlxValueKeyboard::Update(bool) {
  GetWidget(ID_CURRENT_VALUE)->Printf("  %s: %d", "Current position",
                                      static_cast<int>(CurrentValue(false)));
}

bool PlxValueKeyboard::OnCommand(int id, bool async) {
  if (id != ID_CURRENT_VALUE) return OnControl(id, async);
  const std::int32_t value = CurrentValue(true);
  // The cast in Host gives null when the window is not a keyboard; the press is then taken without
  // setting a value.
  if (QELkeyboard* host = Host()) host->SetValue(value);
  return true;
}

// ---- fold sensors and the pressure roll ----

std::int32_t UI_PAGE_FoldSensor_Abort_Keyboard::CurrentValue(bool) {
  return CTRL_GetStatus(kFrontFoldStatus);
}

std::int32_t UI_PAGE_FoldSensor_Pause_Keyboard::CurrentValue(bool) {
  return CTRL_GetStatus(kRearFoldStatus);
}

// The encoders are read before the status, so the display and the copied value both come from a
// new reading.
std::int32_t UI_PAGE_S_Encoder_Keyboard::CurrentValue(bool) {
  UpdateEncoders();
  return CTRL_GetStatus(kSEncoderStatus);
}

// ---- carriage X ----

std::int32_t UI_PAGE_X_Encoder_Keyboard::CurrentValue(bool) {
  UpdateEncoders();
  return CTRL_GetStatus(kXEncoderStatus);
}

void UI_PAGE_X_Encoder_Keyboard::AddExtraControls(QELpage& target) {
  target.AddControls(1, 0, 0, 6.0, 9.0, 1, 1, "Arrow_left", UI_BUTTON | kMomentary, ID_LEFT,
                     "ID_LEFT", "", nullptr);
  target.AddControls(1, 0, 0, 7.0, 9.0, 1, 1, "Arrow_right", UI_BUTTON | kMomentary, ID_RIGHT,
                     "ID_RIGHT", "", nullptr);
}

bool UI_PAGE_X_Encoder_Keyboard::OnCommand(int id, bool async) {
  const int jog = CMD_X_JOG | kCtrlWaitFlag;
  if (id == ID_LEFT) {
    // The command is told apart by the state of the key: not held means stop. The stop is sent
    // without looking at the capping state, so a jog can be ended in either case.
    if (!Pressed(*this, id)) {
      ServiceCommand(jog, 0, 0);
      return true;
    }
    if (CTRL_GetStatus(kCappedStatus) != 0) {
      // Parked at the capping station: open it and go to the print start first.
      if (ServiceCommand(CMD_SET_CAPPING | kCtrlWaitFlag, 0) == 0) return true;
      // The jog speed is a percentage of the maximum: 50 with a range of 1200 gives 50 * 1200 /
      // 100 = 600, and fractions are rounded down.
      const int speed = static_cast<int>(std::floor(PanelParm("Motion.Carriage.JogSpeed") *
                                                    PanelParm("Motion.Carriage.MaxSpeedRange") /
                                                    100));
      if (ServiceCommand(CMD_X_POSITION | kCtrlWaitFlag,
                         static_cast<int>(PanelParm("Motion.Carriage.PrintingPosition")), 0,
                         speed, 0, 0, 0) == 0) {
        return true;
      }
    }
    ServiceCommand(jog, 1, 1);
    return true;
  }
  if (id == ID_RIGHT) {
    if (!Pressed(*this, id)) {
      ServiceCommand(jog, 0, 0);
    } else if (CTRL_GetStatus(kCappedStatus) == 0) {
      ServiceCommand(jog, 1, 0);
    }
    return true;
  }
  return PlxValueKeyboard::OnCommand(id, async);
}

// ---- carriage height Z ----

std::int32_t UI_PAGE_Z_Encoder_Keyboard::CurrentValue(bool) {
  UpdateEncoders();
  return CTRL_GetStatus(kZEncoderStatus);
}

void UI_PAGE_Z_Encoder_Keyboard::AddExtraControls(QELpage& target) {
  const int icon = UI_BUTTON | static_cast<int>(UI_ICON_RIGHT);
  target.AddControls(1, 0, 0, 7.0, 6.0, 1, 1, "Icon_Heads_up", icon, ID_HEADS_UP_01,
                     "ID_HEADS_UP_01", "+0.1", nullptr);
  target.AddControls(1, 0, 0, 7.0, 7.0, 1, 1, "Icon_Heads_up", icon | kMomentary, ID_HEADS_UP,
                     "ID_HEADS_UP", "Jog", nullptr);
  target.AddControls(1, 0, 0, 7.0, 8.0, 1, 1, "Icon_Heads_down", icon | kMomentary,
                     ID_HEADS_DOWN, "ID_HEADS_DOWN", "Jog", nullptr);
  target.AddControls(1, 0, 0, 7.0, 9.0, 1, 1, "Icon_Heads_down", icon, ID_HEADS_DOWN_01,
                     "ID_HEADS_DOWN_01", "-0.1", nullptr);
}

bool UI_PAGE_Z_Encoder_Keyboard::OnCommand(int id, bool async) {
  const int jog = CMD_Z_JOG | kCtrlWaitFlag;
  switch (id) {
    case ID_HEADS_UP:
    case ID_HEADS_DOWN:
      if (Pressed(*this, id)) {
        ServiceCommand(jog, 1, id == ID_HEADS_DOWN ? 1 : 0);
      } else {
        ServiceCommand(jog, 0, 0);
      }
      return true;
    case ID_HEADS_UP_01:
    case ID_HEADS_DOWN_01: {
      // The target is absolute, so the height is read anew before the step is added or subtracted.
      UpdateEncoders();
      // 0.1 mm in counts of the resolution, which is given in dots per inch.
      const int step = static_cast<int>(
          std::floor(0.1 * PanelParm("Motion.CarriageHeight.EncoderResolution") / 25.4));
      const std::int64_t z = CTRL_GetStatus(kZEncoderStatus);
      const std::int64_t target = id == ID_HEADS_UP_01 ? z + step : z - step;
      ServiceCommand(CMD_Z_POSITION | kCtrlWaitFlag, static_cast<int>(target), 0, 1);
      return true;
    }
    default:
      return PlxValueKeyboard::OnCommand(id, async);
  }
}

// ---- wiper ----

std::int32_t UI_PAGE_Wiper_Encoder_Keyboard::CurrentValue(bool command) {
  // The periodic display uses the position already stored; the encoders are read when the value is
  // to be copied.
  if (command) UpdateEncoders();
  return Units().WiperPosition;
}

void UI_PAGE_Wiper_Encoder_Keyboard::AddExtraControls(QELpage& target) {
  const int icon = UI_BUTTON | static_cast<int>(UI_ICON_RIGHT);
  target.AddControls(1, 0, 0, 7.0, 6.0, 1, 1, nullptr, UI_BUTTON, ID_DEBUG_WIPER_HOME,
                     "ID_DEBUG_WIPER_HOME", "Home", nullptr);
  target.AddControls(1, 0, 0, 7.0, 8.0, 1, 1, "Icon_Heads_up", icon, ID_WIPER_STEP_FWD,
                     "ID_WIPER_STEP_FWD", "+1", nullptr);
  target.AddControls(1, 0, 0, 7.0, 9.0, 1, 1, "Icon_Heads_up", icon | kMomentary, ID_WIPER_JOG,
                     "ID_WIPER_JOG", "Jog", nullptr);
}

bool UI_PAGE_Wiper_Encoder_Keyboard::OnCommand(int id, bool async) {
  switch (id) {
    case ID_DEBUG_WIPER_HOME:
      ServiceCommand(CMD_WIPER_HOME | kCtrlWaitFlag);
      return true;
    case ID_WIPER_STEP_FWD: {
      QELdrv* wiper = Plotter().WiperDevice;
      if (wiper == nullptr) return true;
      // Forward lowers the count: from 5000 on model 12 the target is 5000 - 1114 = 3886.
      const int target = Units().WiperPosition - WiperStepCounts(ModelId.load());
      wiper->Move(0, 0, target, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
      WaitAxisBounded(*wiper, 0, "Wiper step");
      return true;
    }
    case ID_WIPER_JOG:
      // Sent without the wait flag, unlike the X and Z jogs.
      ServiceCommand(CMD_WIPER_JOG, Pressed(*this, id) ? 1 : 0);
      return true;
    default:
      return PlxValueKeyboard::OnCommand(id, async);
  }
}

/*
 * Builds one keypad device and wires its keys to the rest of the machine. A key can post a command
 * id, copy its state into a byte of a shared record, or do both, and some keys also take another
 * byte as a second source. The device must exist before any key is configured, so a failed
 * creation ends the setup early. Everything is bound by address, so the records behind Units,
 * Model12 and WasherIo must outlive the keypad.
 */
#include "machine/units/keypad.h"

#include <cstdint>

#include "frameworklib/automation/qeldrv.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "machine/units/washer_unit.h"

namespace {

// Command ids the keys post to the main panel.
constexpr int kMediaFeedFwd = 103;
constexpr int kMediaFeedRev = 104;
constexpr int kPause = 9;
constexpr int kBeltJogSpeed = 16;
constexpr int kMovingRollMode = 53;
constexpr int kPressureRoll = 8;
constexpr int kUnwinderKeys = 17;

// The keypad takes an extra input as the address of a byte.
ConfigArg ByteAddress(std::uint8_t* byte) {
  // The pointer travels as a 64-bit integer, so no type or lifetime goes with it: the byte has to
  // stay where it is while the keypad can read it.
  return ConfigArg(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(byte)));
}
ConfigArg ByteAddress(Relaxed<std::uint8_t>& byte) { return ByteAddress(BoundByte(byte)); }

void BindKey(QELdrv* k, const char* point, Relaxed<std::uint8_t>& variable, const char* label) {
  // The point is bound under its Button name before it gets its label; the SetConfig calls address
  // the key by number, such as 9.1, and do not depend on the label.
  k->BindInput(0, point, BoundByte(variable));
  k->RenamePoint(point, label);
}

}  // namespace

void CTRL_AddKeypad() {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  Model12Record& r = Model12();
  WasherBytes& w = WasherIo();
  QELdrv* k = CTRL_CreateDevice({"VEK238", "Keypad", 202, "vantel_vek:1->can1:2", ""});
  if (k != nullptr) m.AddDevice(k);
  // Stored even when null, so the slot shows that there is no keypad instead of keeping an earlier
  // pointer.
  m.KeypadDevice = k;
  if (k == nullptr) return;

  // One button carries two commands: a press posts 103 and a long press 104.
  k->SetConfig("OnPress:1.1", kMediaFeedFwd, {}, {});
  k->RenamePoint("Button:1.1", "Media feed");
  k->SetConfig("OnLongPress:1.1", kMediaFeedRev, {}, {});
  k->SetConfig("AddInput:1.1", ByteAddress(&w.belt_move), {}, {});
  k->BindOutput(0, "Led:1", BoundByte(u.OutputImage[79]));

  k->SetConfig("OnPress:5.1", kPause, {}, {});
  k->RenamePoint("Button:5.1", "Pause");
  // Here the status byte is a source that acts as the key, unlike bytes 186 and 187 below, which
  // receive key states.
  k->SetConfig("AddInput:5.1", ByteAddress(u.StatusImage[184]), {}, {});

  BindKey(k, "Button:9.1", u.StatusImage[186], "Belt speed less");
  k->SetConfig("AddInput:9.1", ByteAddress(&w.belt_speed_less), {}, {});
  BindKey(k, "Button:9.2", u.StatusImage[187], "Belt speed more");
  k->SetConfig("AddInput:9.2", ByteAddress(&w.belt_speed_more), {}, {});
  // The name has no side number: command 16 serves both halves, and the two bytes bound above tell
  // less from more.
  k->SetConfig("OnChange:9", kBeltJogSpeed, {}, {});

  BindKey(k, "Button:6.1", r.MovingRollRevKey, "Moving roll rev");
  k->SetConfig("AddInput:6.1", ByteAddress(r.PanelMovingRollRev), {}, {});
  BindKey(k, "Button:6.2", r.MovingRollFwdKey, "Moving roll fwd");
  k->SetConfig("AddInput:6.2", ByteAddress(r.PanelMovingRollFwd), {}, {});

  BindKey(k, "Button:2.1", r.MovingRollPendulumKey, "Moving roll pendulum");
  BindKey(k, "Button:2.2", r.MovingRollAutoKey, "Moving roll auto");
  k->SetConfig("OnChange:2", kMovingRollMode, {}, {});
  k->BindOutput(0, "Led:2", BoundByte(r.MovingRollModeLamp));

  k->SetConfig("OnPress:10.1", kPressureRoll, {}, {});
  k->RenamePoint("Button:10.1", "Pressure roll");
  k->BindOutput(0, "Led:10", BoundByte(r.PressureRollLamp));

  BindKey(k, "Button:4.1", r.UnwinderRevKey, "Unwinder Rev");
  BindKey(k, "Button:4.2", r.UnwinderFwdKey, "Unwinder Fwd");
  k->SetConfig("OnChange:4", kUnwinderKeys, {}, {});

  // These keys post no command; their bound bytes are the whole effect.
  BindKey(k, "Button:8.1", r.UnwinderJogRevKey, "Unwinder Jog Rev");
  BindKey(k, "Button:8.2", r.UnwinderJogFwdKey, "Unwinder Jog Fwd");
  BindKey(k, "Button:12.1", r.UnwinderFeedKey, "Unwinder Feed");
  BindKey(k, "Button:11.1", r.EdgeJogRevKey, "EL Jog Rev");
  BindKey(k, "Button:11.2", r.EdgeJogFwdKey, "EL Jog Fwd");
  BindKey(k, "Button:3.1", r.EdgeCenteringAutoKey, "EL CenteringAutoEn");
}

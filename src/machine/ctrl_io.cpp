/*
 * Translates logical channel numbers into machine state. Writes go to a one-byte-per-channel image
 * or straight to an axis's power, brake or fault reset; reads take the image, live axis fields or
 * conditions derived from positions and settings. Rules between channels, such as one open supply
 * valve per ink, are applied on writing, so callers should not bypass CTRL_SetOutput. Calls that
 * could wait for the automation loop are skipped on the loop's own thread. The unit-error hook
 * builds on the same helpers to close inks and switch the drives off.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "machine/wiper_task.h"
#include "platform/clock.h"

// "-no_heads"; the boot sets it. Weak until the start-up switches define it.

namespace {

constexpr int kInks = 8;
// One day.
constexpr std::int64_t kWiperWaterIntervalS = 86400;

// The logical values live in the machine record's I/O image, one byte per channel.
std::int32_t Get(int channel) { return IoLoad(Plotter().Io.byte[channel]); }
// Only the low eight bits survive: 256 is stored as 0 and -1 reads back as 255. Switch-like
// channels therefore pass v != 0.
void Put(int channel, std::int32_t v) {
  IoStore(Plotter().Io.byte[channel], static_cast<std::uint8_t>(v));
}

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }

QELaxis* AxisOf(QELdrv* device, int axis) { return device ? device->Axis(axis) : nullptr; }

// An axis's home switch (0), negative limit (1) or positive limit (2); 0 without the axis.
int SwitchInput(const QELaxis* a, int which) {
  if (a == nullptr) return 0;
  return which == 0 ? a->home_input != 0 : which == 1 ? a->neg_limit != 0 : a->pos_limit != 0;
}

bool NewerModel() { return ModelId == 8 || ModelId >= 10; }
bool HasLegacyMotion() { return Plotter().MotionPlcDevice != nullptr; }

void SetEnable(QELdrv* device, int axis, int enable_channel, std::int32_t v) {
  // The image byte is written even when the axis is absent, so the enable can still be read back.
  Put(enable_channel, v != 0);
  if (QELaxis* a = AxisOf(device, axis)) a->power = v != 0 ? 1 : 0;
}

void ResetFault(QELdrv* device) {
  if (device) device->ResetFault();
}

void WiperWater(std::int32_t v) {
  // Switching off comes before the tank and interval tests, so neither can keep the water running.
  if (v == 0) {
    Put(43, 0);
    return;
  }
  // The wiper board's pump does not run into a full waste tank; the legacy motion unit's water
  // output has no such input.
  const bool legacy_water = ModelId == 3 || ModelId == 5 || ModelId == 6;
  if (!legacy_water && Get(42) != 0) return;
  QELparm* changed = QELparm::Find("NVram.WiperWaterChanged");
  const std::int64_t now = platform::Clock().Now().seconds;
  const auto last = static_cast<std::int64_t>(changed->Value());
  // A value of 2 or more skips the interval; 1 needs more than a day since the last change. With
  // the last at 1000000, a request at 1086400 is ignored and one at 1086401 switches the water on.
  if (v >= 2 || now - last > kWiperWaterIntervalS) {
    Put(43, 1);
    // Forced water also restarts the interval. The name test keeps the time from being written
    // into a different parameter.
    if (changed->Name() == "NVram.WiperWaterChanged") changed->Set(static_cast<double>(now), false);
  }
}

// Valve blocks 107, 123 and 131: at most one of an ink's three supply valves is
// open.
void SupplyValve(int base, int ink, std::int32_t v) {
  // With a common supply, the first ink's valves stand for all inks; CTRL_GetStatus redirects its
  // reads the same way.
  if (Ctrl().CommonInkSupply) ink = 0;
  Put(base + ink, v);
  // Closing leaves the ink's other two valves as they are. Opening channel 125 (base 123, ink 2)
  // closes 109 and 133.
  if (v == 0) return;
  for (int other : {107, 123, 131})
    if (other != base) Put(other + ink, 0);
}

int NumberOfColors() {
  const int n = static_cast<int>(Parm("HeadsLayout.NumberOfColors"));
  // Clamped to 0-8 because the result bounds loops over eight-channel blocks; a larger setting
  // would run into the next block.
  return n < 0 ? 0 : (n > kInks ? kInks : n);
}

std::int32_t ZPos() {
  // Reads the last delivered position; a caller that needs a fresh one calls UpdateEncoders first.
  const QELaxis* a = AxisOf(Plotter().ZAxisDevice, Plotter().ZAxis);
  return a ? static_cast<std::int32_t>(a->actual_value) : 0;
}

std::int32_t Ready(QELdrv* device, int axis) {
  const QELaxis* a = AxisOf(device, axis);
  // A missing axis counts as ready, and likewise as homed below, so that sequences do not stall on
  // a machine built without it.
  return a ? (a->ready != 0) : 1;
}
std::int32_t Homed(QELdrv* device, int axis) {
  const QELaxis* a = AxisOf(device, axis);
  return a ? (a->ref_done != 0) : 1;
}
// slot: 0 Y, 1 Z, 2 X, 3 S (the image's bound positions).
std::int32_t Position(QELdrv* device, int axis, int slot) {
  UpdateEncoders();
  const QELaxis* a = AxisOf(device, axis);
  // Without an axis the value comes from the image's bound slot, which is how channel 88 is read.
  return a ? static_cast<std::int32_t>(a->actual_value) : IoLoad(Plotter().Io.position[slot]);
}

// Axis 0 of a roll drive or the moving roll: its position, Ready, homed or home input; 0 without
// the device.
std::int32_t RollAxis(QELdrv* device, int what) {
  const QELaxis* a = AxisOf(device, 0);
  if (a == nullptr) return 0;
  switch (what) {
    case 0:
      return a->actual_value;
    case 1:
      return a->ready != 0;
    case 2:
      return a->ref_done != 0;
    default:
      return a->home_input != 0;
  }
}

// A scaled input's engineering value, truncated and kept inside 32 bits.
std::int32_t Truncated(const ScaledPoint& point) {
  const double v = std::trunc(point.Value());
  // NaN is the one value that differs from itself. It and values outside the range must be caught
  // here, since converting them to an integer is undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// The legacy motion unit's status value, read afresh unless on the loop's own thread (which
// serves the read).
std::int32_t MotionStatus() {
  PLOTTER& m = Plotter();
  QELdrv* unit = m.MotionPlcDevice;
  if (unit == nullptr) return 0;
  // A failed read is only logged, and the value last stored in the image is returned.
  if (!QELauto::OnLoopThread() && !unit->ReadStatus()) Log("ReadStatus Failed!");
  return IoLoad(m.Io.motion_status);
}

std::int32_t WiperDown() {
  if (CtrlSimulation || NoMotionUnit) return 1;
  if (ModelId <= 2) return 0;
  // The newer models have no separate input: the wiper axis's home switch is
  // down.
  // Model 8's wiper has no axis: its switch is an input of the winder and wiper inverter.
  if (ModelId == 8) return WiperCycle().WiperDown != 0;
  PLOTTER& m = Plotter();
  // A newer model without a wiper device falls through to the input byte of channel 39.
  if (NewerModel() && m.WiperDevice) {
    const QELaxis* a = AxisOf(m.WiperDevice, m.WiperAxis);
    return a && a->home_input != 0;
  }
  return Get(39) != 0;
}

// Indexed by status bit, so the null entries hold their places and must not be removed; bits above
// 21 are null by initialisation.
constexpr const char* kStatusFlagTexts[32] = {
    nullptr,
    nullptr,
    "<Fold detected!>",
    "<External module stopped!>",
    "<End of media>",
    "<Unwinder failure>",
    "<Feeder not ready>",
    "<Unwinder not ready>",
    "<Built-in unwinder not ready>",
    "<Winder failure>",
    "<Winder not ready>",
    "<Winder max diameter reached>",
    "<Media near end>",
    nullptr,
    "<Dryer failure>",
    "<Dryer not ready>",
    nullptr,
    nullptr,
    "<Carriage vacuum trap!>",
    "<Degasser vacuum trap!>",
    "<Ink empty>",
    "<Low ink level>",
};

}  // namespace

std::uint8_t* CTRL_ChannelByte(int channel) {
  // Channel 0 is refused although the image has a byte for it, because channel numbers start at 1.
  if (channel < 1 || channel >= ChannelImage::kChannels) return nullptr;
  return &Plotter().Io.byte[channel];
}

// These channels need more than the image's one byte; 81 and 82 map to beeper entries 0 and 1.
std::int32_t* CTRL_ChannelWord(int channel) {
  ChannelImage& io = Plotter().Io;
  switch (channel) {
    case 5:
      return &io.position[0];
    case 10:
      return &io.position[1];
    case 19:
      return &io.position[2];
    case 88:
      return &io.position[3];
    case 81:
    case 82:
      return &io.beeper_ms[channel - 81];
    case 189:
      return &io.motion_status;
    default:
      return nullptr;
  }
}

void CTRL_SetStatusFlag(int bit, bool on) {
  // Shifting by a negative count or by 32 and more is undefined, hence the test before the mask is
  // made.
  if (bit < 0 || bit > 31) return;
  const std::uint32_t mask = 1u << bit;
  if (on) {
    // The atomic OR and AND change one bit in place, so threads setting different flags at once do
    // not lose each other's change.
    Ctrl().StatusWord.fetch_or(mask);
  } else {
    Ctrl().StatusWord.fetch_and(~mask);
  }
}

bool CTRL_StatusFlag(int bit) {
  return bit >= 0 && bit <= 31 && (Ctrl().StatusWord.load() & (1u << bit)) != 0;
}

const char* CTRL_StatusFlagText(int bit) {
  return bit >= 0 && bit <= 31 ? kStatusFlagTexts[bit] : nullptr;
}

std::uint32_t CTRL_ActiveStatusFlags(int mask) {
  if (mask < 0 || mask > 4) return 0;
  const ControlState& c = Ctrl();
  // Flags 4 and 5 set (0x30) with flag 4 ignored (0x10) leave 0x20, if the chosen mask contains
  // it. The three loads are separate, so a change in between can show in one and not in another.
  return c.StatusWord.load() & ~c.StatusMasks[kStatusMaskIgnored].load() &
         c.StatusMasks[mask].load();
}

void CTRL_SetOutput(int channel, int value) {
  if (channel < 1 || channel > kCtrlOutputs) return;
  PLOTTER& m = Plotter();
  const std::int32_t v = value;
  if (channel >= 99 && channel < 163) {
    // Channels from 99 form blocks of eight, one channel per ink: 126 gives base 123 and ink 3.
    const int base = 99 + (channel - 99) / 8 * 8;
    const int ink = channel - base;
    if (base == 107 || base == 123 || base == 131) {
      SupplyValve(base, ink, v);
    } else if (base == 99 && (ModelId == 4 || ModelId == 7 || ModelId == 9)) {
      for (int i = 0; i < NumberOfColors(); ++i) Put(99 + i, v);
    } else {
      Put(channel, v);
    }
    return;
  }
  if (channel >= 45 && channel < 53) {
    Put(channel, v);
    return;
  }
  switch (channel) {
    case 1:
    case 44:
    case 61:
    case 68:
    case 70:
    case 71:
    case 72:
    case 73:
    case 74:
    case 76:
    case 77:
    case 80:
      Put(channel, v);
      break;
    case 81:
    case 82:
      // Kept as a full 32-bit value, since a byte could not hold a duration above 255 ms.
      IoStore(m.Io.beeper_ms[channel - 81], v);
      break;
    case 3:
      Put(3, v != 0);
      m.PrintingON.Set(v != 0);
      break;
    case 4:
      // A pulse whatever the value: the caller is blocked for 500 ms, and without the legacy
      // motion unit nothing happens.
      if (m.MotionPlcDevice) {
        Put(4, 1);
        CTRL_Sleep(500);
        Put(4, 0);
      }
      break;
    case 7:
      // The three fault resets act on the call itself; even the value 0 triggers them.
      ResetFault(m.YAxisDevice);
      break;
    case 16:
      ResetFault(m.ZAxisDevice);
      break;
    case 26:
      ResetFault(m.XAxisDevice);
      break;
    case 8:
      SetEnable(m.YAxisDevice, m.YAxis, 8, v);
      // Output 9 may not stay on without the enable of output 8, so switching 8 off takes 9 along.
      // Switching 8 on leaves 9 unchanged.
      if (v == 0) Put(9, 0);
      break;
    case 9:
      // The axis settings may wait for the loop: not on the loop's own thread.
      if (!QELauto::OnLoopThread()) CTRL_ApplyAxisSettings(1, 1);
      SetEnable(m.YAxisDevice, m.YAxis, 8, v);
      Put(9, v != 0);
      break;
    case 17:
      Put(17, v != 0);
      // Z power and brake release are independent outputs; their order is the caller's
      // responsibility.
      if (QELaxis* a = AxisOf(m.ZAxisDevice, m.ZAxis)) a->power = v != 0 ? 1 : 0;
      break;
    case 18:
      Put(18, v != 0);
      if (QELaxis* a = AxisOf(m.ZAxisDevice, m.ZAxis)) a->unlock_brake = v != 0 ? 1 : 0;
      break;
    case 27:
      SetEnable(m.XAxisDevice, m.XAxis, 27, v);
      // The same pairing as for Y: 28 implies 27, so removing the X power also clears 28.
      if (v == 0) Put(28, 0);
      break;
    case 28:
      SetEnable(m.XAxisDevice, m.XAxis, 27, v);
      Put(28, v != 0);
      break;
    case 43:
      WiperWater(v);
      break;
    case 69:
      // Models 10, 11 and 14 index their vacuum-zone table with it.
      Put(69, (ModelId == 10 || ModelId == 11 || ModelId == 14) ? (v != 0) : v);
      break;
    case 79:
      Put(79, v != 0 ? 3 : 0);
      break;
    case 98:
      Put(98, v != 0);
      break;
    default:
      break;
  }
}

std::int32_t CTRL_GetStatus(int channel) {
  if (channel < 1 || channel > kCtrlStatus) return 0;
  PLOTTER& m = Plotter();
  // 155 + m is an output only (the per-ink value of the ink settings): its status reads 0.
  if (channel >= 155 && channel < 163) return 0;
  if ((channel >= 45 && channel < 53) || (channel >= 99 && channel < 171)) {
    // With a common supply, a read in the three valve blocks returns the first ink's channel, for
    // example 123 for 126. The block from 115 stays separate for each ink.
    if (Ctrl().CommonInkSupply && channel >= 107 && channel < 139 &&
        ((channel - 99) / 8 * 8 + 99) != 115)
      return Get((channel - 99) / 8 * 8 + 99);
    return Get(channel);
  }
  switch (channel) {
    case 1:
    case 2:
    case 3:
    case 40:
    case 42:
    case 43:
    case 44:
    case 61:
    case 63:
    case 64:
    case 65:
    case 66:
    case 69:
    case 70:
    case 71:
    case 72:
    case 73:
    case 75:
    case 83:
    case 84:
    case 86:
    case 92:
    case 93:
    case 94:
    case 95:
    case 96:
    case 97:
    case 98:
    case 172:
    case 184:
    case 185:
    case 186:
    case 187:
    case 188:
      return Get(channel);
    case 41:
      return NewerModel() ? Get(41) : 0;
    case 53:
    case 54:
      // The channel offset selects the field: the first channel of each pair is the position, the
      // second the ready state.
      return RollAxis(m.WinderDevice, channel - 53);
    case 55:
    case 56:
      return RollAxis(m.UnwinderDevice, channel - 55);
    case 57:
    case 58:
      return RollAxis(m.FeederDevice, channel - 57);
    case 59:
    case 60:
      return RollAxis(m.FrontWinderDevice, channel - 59);
    case 62:
      // The input is inverted: 0 means stopped. It is reported only while the option for the
      // external unit is on.
      return QELparm::Find("Options.ExternalUnitCheck")->Value() != 0 &&
             IoLoad(m.Io.external_stop_input) == 0;
    case 67:
      return m.MediaFeeding.value.load();
    case 68:
      return HeadSimulation ? 1 : Get(68);
    case 85:
      return Truncated(m.FoldAbortInput);
    case 87:
      return Truncated(m.FoldPauseInput);
    case 89:
      // The order of these three channels differs from the helper's field codes, so the codes are
      // given explicitly.
      return RollAxis(m.MovingRollDevice, 2);
    case 90:
      return RollAxis(m.MovingRollDevice, 1);
    case 91:
      return RollAxis(m.MovingRollDevice, 3);
    case 171:
      return IoLoad(m.Io.winder_upper_limit_input) == 0;
    case 189:
      return MotionStatus();
    case 5:
      return Position(m.YAxisDevice, m.YAxis, 0);
    case 10:
      return Position(m.ZAxisDevice, m.ZAxis, 1);
    case 19:
      return Position(m.XAxisDevice, m.XAxis, 2);
    case 88:
      return Position(nullptr, 0, 3);
    case 6:
      return Ready(m.YAxisDevice, m.YAxis);
    case 11:
      return Ready(m.ZAxisDevice, m.ZAxis);
    case 20:
      return Ready(m.XAxisDevice, m.XAxis);
    case 15:
      return Homed(m.ZAxisDevice, m.ZAxis);
    case 25:
      return Homed(m.XAxisDevice, m.XAxis);
    case 21: {
      const QELaxis* a = AxisOf(m.XAxisDevice, m.XAxis);
      return a ? a->fault != 0 : 0;
    }
    case 8:
      return Get(8);
    case 9:
      // Without a legacy motion unit, the plain enable answers for both channels; the same holds
      // for 27 and 28.
      return HasLegacyMotion() ? Get(9) : Get(8);
    case 27:
      return Get(27);
    case 28:
      return HasLegacyMotion() ? Get(28) : Get(27);
    case 12:
    case 13:
    case 14:
      return SwitchInput(AxisOf(m.ZAxisDevice, m.ZAxis), channel - 12);
    case 22:
    case 23:
    case 24:
      return SwitchInput(AxisOf(m.XAxisDevice, m.XAxis), channel - 22);
    case 17:
    case 18:
      return Get(channel);
    case 30:
      if (CtrlSimulation || NoMotionUnit) return 1;
      // Channels 37 and 38 read 0 on models that lack them, which leaves the wiper's down switch
      // to decide there.
      return WiperDown() == 1 && CTRL_GetStatus(37) == 0 && CTRL_GetStatus(38) == 0;
    case 31: {
      const QELaxis* a = AxisOf(m.WiperDevice, m.WiperAxis);
      // Unlike X, Y and Z, a missing wiper axis reads as not ready and not homed.
      return a ? a->ready != 0 : 0;
    }
    case 32: {
      const QELaxis* a = AxisOf(m.WiperDevice, m.WiperAxis);
      return a ? a->ref_done != 0 : 0;
    }
    case 33:
    case 36: {
      if (ModelId <= 2) return Get(33);
      // 33 and 36 are the same test, but 33 fetches fresh positions first while 36 settles for the
      // last known one and avoids the wait.
      if (channel == 33) UpdateEncoders();
      const std::int64_t d =
          std::llabs(static_cast<std::int64_t>(ZPos()) -
                     static_cast<std::int64_t>(Parm("Motion.Carriage.CappingPositionZ")));
      // The limit itself is outside: at 1000 counts per inch, 0.2 mm is 7 counts, so a distance of
      // 6 passes and 7 does not.
      return d < CTRL_MmToCounts(Parm("Motion.CarriageHeight.EncoderResolution"), 0.2);
    }
    case 34:
    case 35: {
      if (ModelId <= 2) return Get(34);
      if (channel == 34) UpdateEncoders();
      // True above the wiping position plus 1.5 mm. With a wiping position of 500 and 1000 counts
      // per inch the margin is 59, so 560 is the first height that passes. 35 skips the refresh
      // that 34 makes.
      return static_cast<std::int64_t>(ZPos()) >
             static_cast<std::int64_t>(Parm("Motion.Carriage.WipingPositionZ")) +
                 CTRL_MmToCounts(Parm("Motion.CarriageHeight.EncoderResolution"), 1.5);
    }
    case 37:
      return (ModelId >= 3 && ModelId <= 9 && ModelId != 8) ? Get(37) : 0;
    case 38:
      return (ModelId == 3 || ModelId == 5 || ModelId == 6) ? Get(38) : 0;
    case 39:
      return WiperDown();
    default:
      return 0;
  }
}

std::uint32_t CTRL_GetStatusBits(std::initializer_list<int> channels) {
  std::uint32_t mask = 0;
  std::uint32_t bit = 0;
  for (int channel : channels) {
    if (channel == 0) break;
    // Exactly 32 channels fit. A longer list gives 0 even if earlier channels were set, so a
    // shortened mask is never returned.
    if (bit >= 32) {
      Log("CTRL_GetStatusBits: more than 32 channels refused");
      return 0;
    }
    // Positions in the list decide the bits: for {25, 15}, a homed X with an unhomed Z gives 1,
    // and the reverse gives 2.
    if (CTRL_GetStatus(channel) != 0) mask |= 1u << bit;
    ++bit;
  }
  return mask;
}

void UpdateEncoders() {
  if (CtrlSimulation || NoMotionUnit) return;
  // The loop delivers the positions itself; on its own thread nothing may wait
  // for it.
  if (QELauto::OnLoopThread()) return;
  // Taken after the thread check, so the loop never blocks on this lock; callers on other threads
  // refresh one at a time.
  std::lock_guard<std::mutex> lock(CTRL_EncoderMutex());
  if (QELdrv* unit = Plotter().MotionPlcDevice)
    if (!unit->UpdateEncoders()) Log("UpdateEncoders Failed!");
}

void CTRL_HandleUnitError(const ErrorRecord* record) {
  ControlState& c = Ctrl();
  if (record == nullptr) {
    // Without a record, a running media feed is stopped. The command waits for its end, which the
    // loop's thread must not do.
    if (Plotter().MediaFeeding.value.load() != 0 && !QELauto::OnLoopThread())
      CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
  } else {
    unsigned inks = 0;
    const int all = (1 << kInks) - 1;
    if (record->code == 500 && record->unit == 103 && (record->sub1 == 91 || record->sub1 == 92)) {
      // Stays set until the initialisation has moved the wiper through its positions on models 5
      // and 6.
      c.WiperPositionUnknown = 1;
      // Without waiting: on the loop's thread its guard takes no encoder lock.
      CTRL_ExecuteCommand(CMD_Z_POSITION, 0, 0, 0);
    } else if (record->code == 500 && record->unit == 104) {
      if (record->sub1 == 3) {
        inks = all;
      } else if (record->sub1 == 31 || record->sub1 == 51) {
        // sub2 counts inks from 1, so 3 becomes bit 2 (mask 4). The range test keeps the shift
        // valid; a number outside it closes no ink.
        if (record->sub2 >= 1 && record->sub2 <= kInks) {
          inks = 1u << (record->sub2 - 1);
        } else {
          Log("Ink-supply error %d/%d names no ink (%d): no ink closed", record->code, record->sub1,
              record->sub2);
        }
      }
      // One ink's failure concerns all when they share a supply.
      if (c.CommonInkSupply && inks != 0) inks = all;
    } else if (record->code == 64 && record->sub1 >= 31 && record->sub1 <= 33) {
      inks = all;
    } else if (record->code == 62 && record->sub1 == 51) {
      inks = all;
    }
    for (int i = 0; i < NumberOfColors(); ++i) {
      if (!(inks & (1u << i))) continue;
      Ink().InkFaultClosed[i] = 1;
      Put(139 + i, 1);
      // Written directly, because CTRL_SetOutput would redirect the valves to the first ink under
      // a common supply. For index 2, channel 141 is set and 117, 101, 125, 133, 109 and 157 are
      // cleared.
      for (int base : {115, 99, 123, 131, 107, 155}) Put(base + i, 0);
    }
  }
  // Reached with and without a record. Clearing outputs 9 and 28 also clears their enables 8 and
  // 27, so both the Y and X axes lose power.
  CTRL_SetOutput(9, 0);
  CTRL_SetOutput(28, 0);
  // Set last, so that a thread woken by the command-error event finds the outputs already off.
  if (platform::Event* e = CTRL_CommandEvent(CMD_ERROR)) e->Set();
}

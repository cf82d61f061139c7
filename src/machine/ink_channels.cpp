/*
 * Turns the ink parameters, the installed-ink mask and the fault flags into valve outputs and
 * target bytes, and turns raw level, pressure and temperature readings into per-ink state and
 * alarms. CTRL_ApplyInkSettings is the path outwards: it works out the open-ink mask, can switch
 * the valves, then writes the outputs and setpoints. CTRL_UpdateInkStatus is the path inwards,
 * filling the shared Ink() record; CTRL_UpdateInkAlarms judges the levels, pressures and
 * temperatures found there, so it is only as current as the last status pass. Applying and status
 * passes both end by copying parameters into InkSettings() for the loop tasks.
 */
#include "machine/ink_channels.h"
#include "machine/machine_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_units.h"
#include "platform/clock.h"
#include "print/print_path.h"

bool (*CTRL_RecordInkEvent)(int kind, int ink) = [](int kind, int ink) {
  return CTRL_Host().RecordOperatorEvent(kind, ink);
};

std::uint8_t (*CTRL_InstalledInks)() = [] {
  PlxAppCore* app = GetAppCore();
  // Without the application core the mask is 0, so no ink counts as installed: no channel opens
  // and the alarms take the no-ink case.
  if (app == nullptr) return std::uint8_t{0};
  const InkSetState set = app->InkSet();
  std::uint8_t mask = 0;
  for (std::size_t i = 0; i < set.installed.size(); ++i)
    if (set.installed[i]) mask = static_cast<std::uint8_t>(mask | (1u << i));
  return mask;
};

namespace {

constexpr int kInks = InkRecord::kInks;
constexpr int kEventInkLow = 38;
constexpr int kEventInkEnd = 39;
constexpr std::int64_t kEnvSampleS = 900;
constexpr float kPressureLow = -30.0f;
constexpr float kPressureHigh = 10.0f;
constexpr float kWarmUpMargin = 2.0f;

constexpr std::uint32_t kAlarmPressureLow = 1u << 0;
constexpr std::uint32_t kAlarmPressureHigh = 1u << 1;
constexpr std::uint32_t kAlarmLevel = 1u << 2;
constexpr std::uint32_t kAlarmTemperatureLow = 1u << 3;
constexpr std::uint32_t kAlarmTemperatureHigh = 1u << 4;
constexpr std::uint32_t kAlarmWarmingUp = 1u << 7;

// The level inputs as last seen while the ink supply was ready (per ink: seen at all, empty input,
// ink end).
struct SeenLevels {
  bool seen[kInks] = {};
  bool empty[kInks] = {};
  bool end[kInks] = {};
};
// Allocated once and never freed, so a thread still running at exit can use it.
SeenLevels& Seen() {
  static SeenLevels* seen = new SeenLevels;
  return *seen;
}

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

// The format may use none, one or both of the numbers; printf ignores surplus arguments. Returns
// null when no such parameter exists.
QELparm* Find(const char* format, int a = 0, int b = 0) {
  char name[64];
  std::snprintf(name, sizeof name, format, a, b);
  return QELparm::FindExisting(name);
}
// A missing parameter reads as 0, which callers cannot tell from a parameter set to 0.
double Parm(const char* format, int a = 0, int b = 0) {
  QELparm* p = Find(format, a, b);
  return p ? p->Value() : 0.0;
}
void SetParm(const char* format, int a, double value) {
  if (QELparm* p = Find(format, a)) p->Set(value, false);
}

int HeadsPerColor() {
  return std::clamp(static_cast<int>(Parm("HeadsLayout.HeadsPerColor")), 0,
                    InkRecord::kHeadsPerRow);
}
std::int16_t TargetMeniscus(int ink) {
  return static_cast<std::int16_t>(Parm("InkSupply.Color%d.TargetMeniscus", ink + 1));
}

std::uint8_t InstalledMask() { return CTRL_InstalledInks(); }

bool Bit(unsigned mask, int i) { return (mask >> i) & 1u; }
std::uint8_t Output(int channel) { return IoLoad(Plotter().Io.byte[channel]); }
// The valve blocks behind 107, 123 and 131 are written straight, without the rule that keeps one
// valve of an ink open.
void PutValve(int channel, int value) {
  IoStore(Plotter().Io.byte[channel], static_cast<std::uint8_t>(value != 0));
}

// Keeps the two's complement low byte, so a target of -5 is handed over as 251.
std::uint8_t LowByte(std::int16_t target) { return static_cast<std::uint8_t>(target & 0xFF); }

// Works out the open-ink mask and the target bytes by channel mode; overwrites the followers'
// target parameters in modes 1 and 2.
std::uint8_t OpenInkMask(int colors, std::uint8_t installed) {
  InkRecord& r = Ink();
  const int mode = Ctrl().InkChannelMode;
  std::uint8_t mask = 0;
  auto set_bit = [&](int i, bool on) {
    if (on) mask |= static_cast<std::uint8_t>(1u << i);
  };
  if (mode == 1) {
    // Mode 1 ties inks in pairs 0/1, 2/3 and so on, the even ink's target ruling both. With an odd
    // colour count the last ink has no partner: with 5 colours, ink 4 stands alone.
    for (int even = 0; even < colors; even += 2) {
      const int odd = even + 1;
      const std::int16_t target = TargetMeniscus(even);
      const bool any = Bit(installed, even) || (odd < colors && Bit(installed, odd));
      // One closed ink does not take the target byte from its pair; the byte becomes 0 only when
      // both are closed or neither is installed. The mask bits below ignore the fault flags,
      // unlike in mode 2.
      const bool both_closed = r.InkFaultClosed[even] && (odd >= colors || r.InkFaultClosed[odd]);
      const std::uint8_t byte = any && !both_closed ? LowByte(target) : 0;
      set_bit(even, Bit(installed, even) && target != 0);
      r.InkTargetByte[even] = byte;
      if (odd >= colors) continue;
      SetParm("InkSupply.Color%d.TargetMeniscus", odd + 1, target);
      set_bit(odd, Bit(installed, odd) && target != 0);
      r.InkTargetByte[odd] = byte;
    }
  } else if (mode == 2) {
    const std::int16_t target = TargetMeniscus(0);
    // Ink 0's target is written to all the other inks, also those beyond the colour count.
    for (int i = 1; i < kInks; ++i) SetParm("InkSupply.Color%d.TargetMeniscus", i + 1, target);
    for (int i = 0; i < colors; ++i)
      set_bit(i, Bit(installed, i) && target != 0 && !r.InkFaultClosed[i]);
    // Must follow the loop that fills the mask: a single open ink is enough to give every colour
    // the shared target byte, and with none open they all get 0.
    for (int i = 0; i < colors; ++i) r.InkTargetByte[i] = mask != 0 ? LowByte(target) : 0;
  } else {
    // In the other modes each ink stands alone. An installed ink closed by a fault keeps its mask
    // bit when its target is not 0, but its target byte is 0.
    for (int i = 0; i < colors; ++i) {
      const std::int16_t target = TargetMeniscus(i);
      set_bit(i, Bit(installed, i) && target != 0);
      r.InkTargetByte[i] =
          Bit(installed, i) && !r.InkFaultClosed[i] ? LowByte(target) : std::uint8_t{0};
    }
  }
  return mask;
}

void SwitchChannels(std::uint8_t mask) {
  const bool newer = CTRL_PressureSupplyModel();
  if (newer) {
    // Output 139+i is the inverse of the mask bit: 0 for an ink that takes part. On this model no
    // other output is touched here.
    for (int i = 0; i < kInks; ++i) CTRL_SetOutput(139 + i, !Bit(mask, i));
    return;
  }
  const bool common = Ctrl().CommonInkSupply != 0;
  for (int i = 0; i < kInks; ++i) {
    // With a common supply one open ink is enough to switch on all eight outputs from 123;
    // otherwise each follows its own mask bit.
    PutValve(123 + i, common ? mask != 0 : Bit(mask, i));
    PutValve(107 + i, 0);
    PutValve(131 + i, 0);
  }
  for (int i = 0; i < kInks; ++i) CTRL_SetOutput(139 + i, !Bit(mask, i));
  // The channel outputs from 115 come last and follow CTRL_InkChannelOpens rather than the mask,
  // so an installed ink with target 0 is opened here although its mask bit is clear.
  CTRL_EnableInkChannels();
}

// (1000 / (heads per colour x k)) x 60 s with integer division; a divisor of 0 (no heads, or
// "InkSupply.NumberOftanks" out of its range) keeps the previous value.
void ApplyInkEndTime() {
  const int tanks = static_cast<int>(Parm("InkSupply.NumberOftanks"));
  int k = 60;
  if (ModelId == 8) {
    k = 15;
  } else if (ModelId == 4 || ModelId == 7 || ModelId == 10 || ModelId == 14) {
    // A tank parameter of 0 gives 60 and 1 gives 30; 2 gives 0, which makes the divisor 0 and
    // keeps the old time.
    k = 30 * (2 - tanks);
  }
  const long long heads = static_cast<long long>(Parm("HeadsLayout.HeadsPerColor"));
  const long long divisor = heads * k;
  if (divisor <= 0) {
    Log("Ink end time kept at %d ms: %lld heads per colour, tank factor %d",
        static_cast<int>(Ink().InkEndTimeMs), heads, k);
    return;
  }
  // The division comes first and drops its remainder. With 4 heads and k 60, 1000 / 240 is 4,
  // giving 240000 ms; multiplying first would give 250000.
  Ink().InkEndTimeMs = static_cast<std::int32_t>(1000 / divisor * 60 * 1000);
}

void ApplyHeaterSetpoints() {
  UnitsRecord& u = Units();
  for (int i = 0; i < kInks; ++i) {
    ScaledPoint& out = u.HeaterSetpoint[i];
    const double raw =
        std::trunc(Parm("InkSupply.Color%d.TargetTemperature", i + 1) * out.gain + out.offset);
    // NaN passes through clamp unchanged and converting it to an integer is undefined, so it is
    // caught first and becomes 0. Other values are held to the 16-bit range.
    out.SetRaw(std::isnan(raw) ? 0 : static_cast<std::int16_t>(std::clamp(raw, -32768.0, 32767.0)));
  }
}

void UpdateHeadTemperatures(int colors) {
  InkRecord& r = Ink();
  HeadLink& heads = Heads();
  const int rows = CtrlSimulation ? colors : std::clamp(heads.ink_rows.load(), 0, kInks);
  const int per_row = HeadsPerColor();
  for (int row = 0; row < rows; ++row) {
    for (int head = 0; head < per_row; ++head) {
      const int port = static_cast<int>(Parm("HeadsLayout.Color%dRow%d.Port", row + 1, head + 1));
      if (port == 0) continue;
      // The port's last digit is the head slot and the rest the controller, both counted from 1:
      // port 23 reads temperature[1][2]. A skipped head keeps its previous temperature.
      const int controller = port / 10;
      const int slot = port % 10;
      // A port that names no controller's head is not read.
      if (controller < 1 || controller > HeadLink::kControllers || slot < 1 ||
          slot > HeadLink::kHeadsPerController)
        continue;
      // The link delivers hundredths of a degree: 3550 becomes 35.5.
      r.HeadTemperature[row][head] =
          static_cast<float>(heads.temperature[controller - 1][slot - 1].load() / 100.0);
    }
  }
}

void UpdateLevels(int colors, std::uint8_t installed) {
  InkRecord& r = Ink();
  SeenLevels& seen = Seen();
  const bool ready = Ctrl().InkSupplyReady != 0;
  bool any_end = false;
  bool any_empty = false;
  for (int i = 0; i < colors; ++i) {
    if (!Bit(installed, i)) continue;
    const bool end = r.InkEnd[i] != 0;
    const bool empty = CTRL_GetStatus(163 + i) != 0;
    // The ink end wins over the empty input, so an ink with both is at state 0.
    r.InkLevelState[i] = end ? 0 : empty ? 1 : 2;
    any_end = any_end || end;
    any_empty = any_empty || empty;
    // While the supply is not ready the seen levels stay as they were, so a change in that time is
    // reported on the first ready pass if the ink had been seen before.
    if (!ready) continue;
    // Events are recorded only when an input turns on, not while it stays on. The first ready pass
    // just stores the levels, so an ink already low at the start raises no event.
    if (seen.seen[i]) {
      if (empty && !seen.empty[i]) CTRL_RecordInkEvent(kEventInkLow, i);
      if (end && !seen.end[i]) CTRL_RecordInkEvent(kEventInkEnd, i);
    }
    seen.seen[i] = true;
    seen.empty[i] = empty;
    seen.end[i] = end;
  }
  CTRL_SetStatusFlag(kStatusInkEmpty, any_end);
  // The low flag gives way to the end flag: one ink at its end hides the low state of all the
  // others.
  CTRL_SetStatusFlag(kStatusInkLow, any_empty && !any_end);
}

void UpdatePressures() {
  InkRecord& r = Ink();
  const double height = Parm("Motion.Carriage.InkTanksHeight");
  if (Ctrl().InkSupplyHardwareType == 9) {
    // This hardware has one meniscus reading for all eight inks, in hundredths and with the sign
    // turned: a value of 500 with a height of 2 gives -3.
    const double p = -(Plotter().InkSupply.meniscus.Value() / 100) + height;
    for (int i = 0; i < kInks; ++i) r.InkPressure[i] = static_cast<float>(p);
    return;
  }
  const int mode = Ctrl().InkChannelMode;
  for (int i = 0; i < kInks; ++i) {
    // Picks the ink whose sensor and offset count: ink 0 for all in mode 2, the even ink of the
    // pair in mode 1 (5 reads 4), otherwise the ink itself. Followers also get the source's offset
    // written into their own parameter.
    const int source = mode == 2 ? 0 : mode == 1 ? i & ~1 : i;
    if (source != i)
      SetParm("InkSupply.Color%d.NegPressFeedbackOffset", i + 1,
              Parm("InkSupply.Color%d.NegPressFeedbackOffset", source + 1));
    const double offset =
        static_cast<std::int8_t>(Parm("InkSupply.Color%d.NegPressFeedbackOffset", source + 1));
    // A reading of -12 with offset 3 and height 5 is shown as -10.
    r.InkPressure[i] = static_cast<float>(r.NegativePressure[source] - offset + height);
  }
}

std::int32_t Truncated(const ScaledPoint& point) {
  const double v = std::trunc(point.Value());
  // Only NaN differs from itself; it becomes 0 here because clamp would let it through to the
  // integer conversion.
  if (!(v == v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

void UpdateEnvironment() {
  InkRecord& r = Ink();
  const std::int32_t temperature = Truncated(r.EnvTemperatureIn);
  const std::int32_t humidity = Truncated(r.EnvHumidityIn);
  r.EnvTemperature = temperature;
  r.EnvHumidity = humidity;
  const bool valid = temperature >= 6 && humidity >= 11;
  r.EnvValid = valid ? 1 : 0;
  // Invalid readings leave the next sample time alone, so a due sample is taken as soon as the
  // readings are valid again.
  if (!valid) return;
  const std::int64_t now = platform::Clock().Now().seconds;
  if (now < r.NextEnvSample) return;
  // Samples are stamped with the start of their 900-second slot: at second 1000 the stamp is 900
  // and the next sample is due at 1800. This keeps late calls from shifting the grid.
  const std::int64_t t = now - now % kEnvSampleS;
  if (PlxAppCore* app = GetAppCore())
    app->AppendEnvironmentSample(t, temperature, humidity, CtrlSimulation);
  r.NextEnvSample = t + kEnvSampleS;
}

// An empty range gives false, so a row without heads raises no temperature alarm. Callers must
// keep first + count within kHeadsPerRow.
bool AnyHead(int row, int first, int count, auto test) {
  for (int head = first; head < first + count; ++head)
    if (test(Ink().HeadTemperature[row][head], head)) return true;
  return false;
}

}  // namespace

InkRecord& Ink() {
  static InkRecord* record = new InkRecord;  // the loop may outlive static destruction
  return *record;
}

InkLoopSettings& InkSettings() {
  static InkLoopSettings* settings = new InkLoopSettings;
  return *settings;
}

int CTRL_NumberOfColors() {
  return std::clamp(static_cast<int>(Parm("HeadsLayout.NumberOfColors")), 0, kInks);
}

void CTRL_RefreshInkLoopSettings() {
  InkLoopSettings& s = InkSettings();
  // Each value is stored on its own, so a loop task reading in between can see new values beside
  // old ones.
  s.colors = CTRL_NumberOfColors();
  s.tanks = static_cast<std::int32_t>(Parm("InkSupply.NumberOftanks"));
  s.pwm_factor = static_cast<std::int32_t>(Parm("InkSupply.PMU.pwm_factor"));
  for (int i = 0; i < kInks; ++i) s.target_meniscus[i] = TargetMeniscus(i);
  s.tanks_height = Parm("Motion.Carriage.InkTanksHeight");
  s.installed = InstalledMask();
}

void CTRL_ApplyInkSettings(int apply, int switch_channels) {
  // Only the request to the ink-supply unit depends on apply; the outputs, setpoints and
  // parameters below are still written in simulation.
  if (CtrlSimulation) apply = 0;
  std::lock_guard<std::mutex> lock(CTRL_SettingsMutex());
  InkRecord& r = Ink();
  r.TempSensorRangeMax = static_cast<std::int32_t>(Parm("InkSupply.TempSensorRangeMax"));
  const int colors = CTRL_NumberOfColors();
  // OpenInkMask writes target bytes only below the colour count, so the rest are cleared here or
  // would keep values from a larger count.
  for (int i = colors; i < kInks; ++i) r.InkTargetByte[i] = 0;
  const std::uint8_t installed = InstalledMask();
  const std::uint8_t mask = OpenInkMask(colors, installed);
  r.OpenInkMask = mask;
  if (switch_channels) SwitchChannels(mask);
  ApplyInkEndTime();
  PLOTTER& m = Plotter();
  if (m.StatusLine.MachineReadyFlag && apply && m.InkSupplyPlcDevice != nullptr)
    m.InkSupplyPlcDevice->UpdateParameters();
  const bool four_tanks = Parm("InkSupply.NumberOftanks") != 0;
  for (int i = 0; i < colors; ++i) {
    const bool closed = r.InkFaultClosed[i] != 0;
    // Runs after SwitchChannels and so has the last word on 139+i for the inks in use: it follows
    // the fault flag alone, not the mask.
    CTRL_SetOutput(139 + i, closed);
    // With a tank parameter other than 0, inks are paired from both ends (0 with 7, 1 with 6), and
    // 155+i stays on until both inks of the pair are closed.
    const bool feed = !closed || (four_tanks && !r.InkFaultClosed[7 - i]);
    CTRL_SetOutput(155 + i, feed);
  }
  ApplyHeaterSetpoints();
  if (m.WiperDevice != nullptr)
    m.WiperDevice->SetConfig("EncoderRoundUp", static_cast<int>(Parm("Motion.Wiper.DownPos")), {},
                             {});
  // Comes last so that the loop tasks get the follower targets that OpenInkMask may have
  // rewritten.
  CTRL_RefreshInkLoopSettings();
}

bool CTRL_InkChannelOpens(int ink) {
  return ink >= 0 && ink < kInks && !TestPmu && ink < CTRL_NumberOfColors() &&
         Bit(InstalledMask(), ink) && !Ink().InkFaultClosed[ink];
}

void CTRL_EnableInkChannels() {
  for (int i = 0; i < kInks; ++i) CTRL_SetOutput(115 + i, CTRL_InkChannelOpens(i));
}

void CTRL_DisableInkChannels() {
  for (int i = 0; i < kInks; ++i) CTRL_SetOutput(115 + i, 0);
  CTRL_Sleep(1000);
}

bool CTRL_UpdateInkStatus() {
  InkRecord& r = Ink();
  const int colors = CTRL_NumberOfColors();
  UpdateHeadTemperatures(colors);
  // Simulation puts in fixed healthy values instead of reading inputs, so no ink events or
  // environment samples are recorded.
  if (CtrlSimulation) {
    for (int i = 0; i < colors; ++i) {
      r.InkLevelState[i] = 2;
      r.InkPressure[i] = -5.0f;
    }
    r.EnvTemperature = 23;
    r.EnvHumidity = 55;
    r.EnvValid = 1;
  } else {
    UpdateLevels(colors, InstalledMask());
    UpdatePressures();
    UpdateEnvironment();
  }
  CTRL_RefreshInkLoopSettings();
  return true;
}

void CTRL_UpdateInkAlarms() {
  InkRecord& r = Ink();
  const int colors = CTRL_NumberOfColors();
  const std::uint8_t installed = InstalledMask();
  const int per_row = HeadsPerColor();
  HeadLink& heads = Heads();
  const bool no_link = heads.state.load() == -1;
  const bool no_job = JobState.load() == kJobIdle;
  const double max_temp = Parm("InkSupply.MaxTempWarning");
  const int first_bank = std::clamp(heads.first_bank.load(), 0, per_row);
  // Cuts the bank range to the heads of a row: with 4 heads, first bank 3 and a count of 4, only
  // head 3 is tested.
  const int banks = std::clamp(heads.bank_count.load(), 0, per_row - first_bank);
  int count = 0;
  bool any_end = false;
  bool any_low = false;
  for (int i = 0; i < colors; ++i) {
    // Inks that are not installed keep their old alarm bits and do not count for the lamps.
    if (!Bit(installed, i)) continue;
    ++count;
    std::uint32_t bits = r.InkAlarmBits[i];
    auto put = [&bits](std::uint32_t bit, bool on) { bits = on ? bits | bit : bits & ~bit; };
    const int level = r.InkLevelState[i];
    any_end = any_end || level == 0;
    any_low = any_low || level == 1;
    put(kAlarmLevel, level < 2);
    // Pressure is judged only while the ink's channel output is on; with it off both pressure bits
    // keep their last state.
    if (Output(115 + i) != 0) {
      put(kAlarmPressureLow, r.InkPressure[i] < kPressureLow);
      put(kAlarmPressureHigh, r.InkPressure[i] > kPressureHigh);
    }
    put(kAlarmTemperatureHigh,
        !no_link && AnyHead(i, 0, per_row, [&](float t, int) { return t > max_temp; }));
    if (no_job || no_link) {
      put(kAlarmWarmingUp | kAlarmTemperatureLow, false);
    } else {
      const double target = Parm("InkSupply.Color%d.TargetTemperature", i + 1);
      // Only used heads with a port count, and only more than 2 degrees below target: at target 40
      // a head at 37.9 is still warming up, one at 38 is not.
      put(kAlarmWarmingUp, AnyHead(i, first_bank, banks, [&](float t, int head) {
            return Parm("HeadsLayout.Color%dRow%d.Port", i + 1, head + 1) != 0 &&
                   t < target - kWarmUpMargin;
          }));
    }
    r.InkAlarmBits[i] = bits;
  }
  // No installed ink switches output 76 on just as an ink end does, but 80 stays off in that case.
  const bool red = any_end || count == 0;
  CTRL_SetOutput(76, red);
  CTRL_SetOutput(77, count > 0 && !any_end && any_low);
  CTRL_SetOutput(80, count > 0 && (any_end || any_low));
  CTRL_SetOutput(81, 1000);
  CTRL_SetOutput(82, red ? 1000 : 5000);
}

void CTRL_ResetInkStatus() {
  // The next ready pass then only stores levels without events, and the zero time makes the next
  // valid environment reading a sample at once.
  Seen() = SeenLevels{};
  Ink().NextEnvSample = 0;
}

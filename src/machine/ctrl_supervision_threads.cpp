/*
 * Supplies the two supervision ticks, which CTRL_InstallSupervision hooks into the control's
 * threads. The pending-commands tick watches for the capping sensor and either signals the waiting
 * command or raises an error. The timed-events tick refreshes settings, turns covers, stops and
 * folds into status bits and a change to local mode, then runs idle work and the pump countdowns.
 * Changes and idle periods are measured against g_memory, which tick 0 must seed first. The idle
 * work runs in the same thread, so a long step such as a heads cleaning delays everything else in
 * that tick.
 */
#include <cstdlib>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/heads_cleaning.h"
#include "machine/ink_channels.h"
#include "machine/machine_host.h"
#include "machine/meter_counter.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "print/print_path.h"

// Set from the start, yet IdleCleaning still tests it: with null assigned, an idle cleaning only
// writes a log line.
int (*CTRL_HeadsCleaningEntry)(int intensity) = CTRL_HeadsCleaning;

namespace {

// The first 29 ticks count from 30 down to 1 and the 30th raises the error, about 7.5 s at 250 ms
// a tick.
constexpr int kCappingWatchTicks = 30;
constexpr std::uint32_t kCoversBit = 1u << 0;
// Bit 1 is the rear protection here and the external stop is bit 3, whereas CTRL_CoversTask writes
// the external stop to bit 1 of the same word.
constexpr std::uint32_t kRearBit = 1u << 1;
constexpr std::uint32_t kFoldBit = 1u << 2;
constexpr std::uint32_t kExternalStopBit = 1u << 3;

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}
void LogMain(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, args...);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }

void SetBit(std::uint32_t bit, bool on) {
  if (on)
    Ctrl().StatusWord.fetch_or(bit);
  else
    Ctrl().StatusWord.fetch_and(~bit);
}

int MachineState() {
  const PlxAppCore* app = GetAppCore();
  // Without an application the state is 0, one of the two states in which a cover change only
  // refreshes the page.
  return app ? app->MachineState() : 0;
}

void RebuildPage() {
  CTRL_Host().ShowPage(nullptr);
}

void PanelBusy(bool on) {
  CTRL_Host().SetBusy(on);
}
bool PanelIsBusy() {
  return CTRL_Host().Busy();
}

// The watch of the pending-commands thread: ticks left, 0 between watches.
std::atomic<int> g_watch_ticks{0};

// The timed-events thread's memories, fresh at each start (tick 0).
struct TimedMemory {
  std::uint8_t covers = 0;
  std::uint8_t rear = 0;
  std::int64_t last_recirculation = 0;
  std::int64_t last_cleaning = 0;
  std::int64_t last_spitting = 0;
  int recirculation_counter = 0;
};
TimedMemory g_memory;

// "-no_heads": the head controllers are simulated.
bool HeadSimulated() {
  const PlxAppCore* app = GetAppCore();
  return app != nullptr && app->CommandLine().find("-no_heads") != std::string::npos;
}

// True within 0.5 mm of the capping position, or in simulation. Without an X axis it is false,
// which keeps idle cleaning and spitting from starting.
bool CarriageAtCapping() {
  if (CtrlSimulation) return true;
  PLOTTER& m = Plotter();
  const QELaxis* x = m.XAxisDevice ? m.XAxisDevice->Axis(m.XAxis) : nullptr;
  if (x == nullptr) return false;
  const auto cap = static_cast<std::int64_t>(Parm("Motion.Carriage.CappingPosition"));
  return std::llabs(static_cast<std::int64_t>(x->actual_value) - cap) <
         CTRL_MmToCounts(Parm("Motion.Carriage.EncoderResolution"), 0.5);
}

void CoversAndStops(SupervisionState& s) {
  const std::uint8_t covers = s.CoversOpen;
  const std::uint8_t rear = s.RearProtection;
  SetBit(kCoversBit, covers != 0);
  SetBit(kRearBit, rear != 0);
  const int state = MachineState();
  if (covers != g_memory.covers) {
    g_memory.covers = covers;
    if (state == 0 || state == 1) {
      RebuildPage();
    } else if (CTRL_IsRemoteMode()) {
      LogMain("EnterLocalMode due to Cover Open status changed");
      CTRL_EnterLocalMode(0);
    }
  }
  const bool stop = Units().StatusImage[62] != 0;
  SetBit(kExternalStopBit, stop);
  // The stop is tested as a level. Entering local mode clears the remote flag, so it acts once,
  // but returning to remote mode with the stop still present ends it again on the next tick.
  if (JobState.load() == kJobPrinting && stop && CTRL_IsRemoteMode()) {
    LogMain("EnterLocalMode due to External Stop");
    CTRL_EnterLocalMode(0);
  }
  if (rear != g_memory.rear) {
    g_memory.rear = rear;
    if (state == 0 || state == 1) {
      RebuildPage();
    } else {
      LogMain("Media Feed STOP due to rear_cover_open change");
      CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
      if (JobState.load() != kJobIdle) CTRL_SetOutput(9, 0);
    }
  }
}

void IdleCleaning(SupervisionState& s, std::int64_t now) {
  if (Parm("InkSupply.OnIdleCleaning.Enable") == 0 || s.RecirculationActive != 0) return;
  // The cleaning time is left alone here, so an overdue cleaning starts as soon as the carriage is
  // back at capping.
  if (!CarriageAtCapping()) return;
  // The frequency is in minutes: 30 means 1800 s since the last cleaning.
  if (now < g_memory.last_cleaning +
                static_cast<std::int64_t>(Parm("InkSupply.OnIdleCleaning.Freq") * 60))
    return;
  int colors = static_cast<int>(Parm("HeadsLayout.NumberOfColors"));
  colors = colors < 0 ? 0 : (colors > SupervisionState::kInks ? SupervisionState::kInks : colors);
  const bool mirrored =
      (ModelId == 10 || ModelId == 11 || ModelId == 14) && Parm("InkSupply.NumberOftanks") != 0;
  bool any = false;
  // Mirrored machines have inks i and 7 - i selected together, so four are examined: ink 1 also
  // selects ink 6.
  const int examined = mirrored ? 4 : SupervisionState::kInks;
  const std::uint8_t installed = CTRL_InstalledInks();
  for (int i = 0; i < examined; ++i) {
    const bool selected = i < colors && ((installed >> i) & 1u) != 0 &&
                          Ink().InkFaultClosed[i] == 0 && Units().StatusImage[163 + i] == 0;
    s.CleaningSelection[i] = selected ? 1 : 0;
    if (mirrored) s.CleaningSelection[7 - i] = selected ? 1 : 0;
    any = any || selected;
  }
  // The cycle cleans the inks of the cleaning selection (parameters 131 to 138).
  const auto select = [&s](bool keep) {
    // A slot is written only if it carries its own number, so another parameter at that index is
    // not overwritten.
    for (int i = 0; i < SupervisionState::kInks; ++i)
      if (parms[131 + i].Id() == 131 + i)
        parms[131 + i].Set(keep ? static_cast<double>(s.CleaningSelection[i]) : 0.0, false);
  };
  if (any) {
    select(true);
    Log("Execute cleaningOnIdle");
    PanelBusy(true);
    if (CTRL_HeadsCleaningEntry)
      CTRL_HeadsCleaningEntry(0);
    else
      Log("cleaningOnIdle: no heads cleaning in this program");
    PanelBusy(false);
    for (auto& ink : s.CleaningSelection) ink = 0;
    select(false);
  }
  // Stamped even when no ink was selected, so the next attempt waits a full period. Spitting is
  // put off as well, counted from the start of this tick.
  g_memory.last_cleaning = now;
  g_memory.last_spitting = now;
}

void EndSpitting(SupervisionState& s) {
  ZavHC_SetHeadDriverAndHeater(0, 0);
  PanelBusy(false);
  s.SpittingActive = 0;
}

void IdleSpitting(SupervisionState& s, std::int64_t now) {
  if (Heads().state.load() != 3 || Parm("InkSupply.Spitting.OnIdleEnable") == 0) {
    if (s.SpittingActive) PanelBusy(false);
    s.SpittingActive = 0;
    // Restarts the waiting period, so spitting does not follow at once when the conditions are met
    // again.
    g_memory.last_spitting = now;
    return;
  }
  if (s.SpittingActive == 0) {
    // Unlike the cleaning frequency, this one is in seconds.
    if (Parm("InkSupply.Spitting.OnIdleCount") != 0 && s.RecirculationActive == 0 &&
        CarriageAtCapping() &&
        now >= g_memory.last_spitting +
                   static_cast<std::int64_t>(Parm("InkSupply.Spitting.OnIdleFreq"))) {
      PanelBusy(true);
      s.SpittingActive = 1;
      ZavHC_SetHeadDriverAndHeater(1, 0);
      Log(ZavHC_Spit(2, 0) ? "Execute spittingOnIdle" : "Execute spittingOnIdle error");
      g_memory.last_spitting = now;
    }
    return;
  }
  // The clock counts whole seconds. A spit started in second 100 is polled for its end during that
  // second; from 101 on it is aborted below.
  if (now < g_memory.last_spitting + 1) {
    if (HeadSimulated()) {
      CTRL_Sleep(500);
      EndSpitting(s);
    } else if (ZavHC_GetHeadSpit()) {
      EndSpitting(s);
    }
    return;
  }
  Log(ZavHC_Spit(4, 0) ? "Abort spittingOnIdle" : "Abort spittingOnIdle error");
  EndSpitting(s);
}

void IdleWork(SupervisionState& s) {
  const std::int64_t now = platform::Clock().Now().seconds;
  if (JobState.load() != kJobIdle) {
    s.RecirculationActive = 0;
    if (s.SpittingActive && PanelIsBusy()) PanelBusy(false);
    s.SpittingActive = 0;
    // Moving all stamps along during a job makes the idle periods count from its end.
    g_memory.last_recirculation = g_memory.last_cleaning = g_memory.last_spitting = now;
    return;
  }
  if (CTRL_IsRemoteMode()) {
    s.RecirculationActive = 0;
    // The spitting time is not moved, because idle spitting also runs in remote mode. The driver
    // and heater countdowns stand still meanwhile.
    g_memory.last_recirculation = g_memory.last_cleaning = now;
  } else {
    if (Parm("Settings.HeadsDriverTimeout") > 0 && s.HeadDriverCountdown > 0) {
      // Counted in ticks of 100 ms: 600 lasts one minute of idle local mode.
      s.HeadDriverCountdown = s.HeadDriverCountdown - 1;
      if (s.HeadDriverCountdown == 0) {
        ZavHC_SetHeadDriverAndHeater(0, 1);
        Log("Head driver 26V off!");
      }
    }
    if (s.HeadHeaterCountdown > 0) {
      s.HeadHeaterCountdown = s.HeadHeaterCountdown - 1;
      if (s.HeadHeaterCountdown == 0) {
        HEAD_SetHeadTemperatures(0);
        Log("Head heater 24V off!");
      }
    }
    // Frequency is in minutes and duration in seconds, both counted from the last start. With 10
    // and 30, a run starts every 600 s and ends on the first tick more than 30 s later.
    if (Parm("InkSupply.Recirculation.Enable") == 0) {
      s.RecirculationActive = 0;
    } else if (now >=
               g_memory.last_recirculation +
                   static_cast<std::int64_t>(Parm("InkSupply.Recirculation.OnIdleFreq") * 60)) {
      Log("Start recirculation");
      s.RecirculationActive = 1;
      g_memory.last_recirculation = now;
    } else if (s.RecirculationActive &&
               now > g_memory.last_recirculation + static_cast<std::int64_t>(Parm(
                                                       "InkSupply.Recirculation.OnIdleDuration"))) {
      s.RecirculationActive = 0;
      Log("End recirculation");
    }
    IdleCleaning(s, now);
  }
  IdleSpitting(s, now);
}

}  // namespace

SupervisionState& Supervision() {
  static SupervisionState* state = new SupervisionState;
  return *state;
}

void CTRL_StartStartupSignal() { Supervision().StartupSignal = 12; }

void CTRL_InstallSupervision() {
  CTRL_PendingCommandsTick = CTRL_CheckPendingCommandsTick;
  CTRL_TimedEventsTick = CTRL_CheckTimedEventsTick;
}

void CTRL_CheckPendingCommandsTick() {
  ControlState& c = Ctrl();
  if (c.CappingWatch == 0) {
    g_watch_ticks = 0;
    return;
  }
  if (g_watch_ticks == 0) g_watch_ticks = kCappingWatchTicks;
  // Image 34 confirms an opening request and image 33 a closing one.
  const int sensor = c.CappingOpenRequest ? 34 : 33;
  if (Units().StatusImage[sensor] != 0) {
    // The command is signalled half a second after the sensor reports; the sleep holds up only
    // this thread.
    platform::SleepMs(500);
    if (platform::Event* e = CTRL_CommandEvent(CMD_SET_CAPPING)) e->Set();
    c.CappingWatch = 0;
    g_watch_ticks = 0;
    return;
  }
  if (g_watch_ticks == 1) {
    GetErrorRegistry().RaiseError(42, 0, 0, 0, nullptr);
    c.CappingWatch = 0;
    g_watch_ticks = 0;
    return;
  }
  g_watch_ticks = g_watch_ticks - 1;
}

void CTRL_CheckTimedEventsTick(int tick) {
  SupervisionState& s = Supervision();
  UnitsRecord& u = Units();
  if (tick == 0) {
    const std::int64_t now = platform::Clock().Now().seconds;
    g_memory = TimedMemory{};
    // Seeded with the current inputs, so a cover already open at start is not taken for a change.
    g_memory.covers = s.CoversOpen;
    g_memory.rear = s.RearProtection;
    g_memory.last_recirculation = g_memory.last_cleaning = g_memory.last_spitting = now;
  }
  CTRL_RefreshTaskSettings();
  if (tick % 10 == 0) CTRL_UpdateInkStatus();

  if (s.RecirculationActive) {
    const int on = static_cast<int>(Parm("InkSupply.Recirculation.OnIdleDurationON")) * 10;
    const int off = static_cast<int>(Parm("InkSupply.Recirculation.OnIdleDurationOFF")) * 10;
    // ON 5 and OFF 10 give 50 and 100 ticks: the pump runs for counts 0 to 49, rests for 50 to
    // 150, and starts over when the counter reaches 151.
    if (g_memory.recirculation_counter > on + off) g_memory.recirculation_counter = 0;
    s.RecirculationPump = g_memory.recirculation_counter < on ? 1 : 0;
    ++g_memory.recirculation_counter;
  } else {
    s.RecirculationPump = 0;
    g_memory.recirculation_counter = 0;
  }

  if (ModelId != 12 && ModelId != 13) CoversAndStops(s);
  const bool fold = u.StatusImage[83] != 0;
  SetBit(kFoldBit, fold);

  if (JobState.load() == kJobIdle) {
    // A stamp of 0 or a timeout of 0 minutes switches this off; 5 minutes means 300 s since the
    // stamp.
    const std::int64_t stamp = s.RemoteIdleStamp;
    const double minutes = Parm("Settings.EventLog.RemoteModeTimeout");
    if (CTRL_IsRemoteMode() && Parm("Settings.EventLog.EnableLog") != 0 && minutes != 0 &&
        stamp != 0 &&
        platform::Clock().Now().seconds - stamp >= static_cast<std::int64_t>(minutes * 60)) {
      Log("Remote mode time-out");
      // Recorded first: entering local mode clears the stamp the event is timed from.
      CTRL_Host().RecordOperatorEvent(33, 0);
      CTRL_EnterLocalMode(0);
    }
  } else if (fold && CurrentJob().fold_handled.load() == 0) {
    // Counted once for each fold: fold_handled stays set until CTRL_EnterRemoteMode clears it,
    // although the signal may last for many ticks.
    s.FoldCount = static_cast<std::uint16_t>(s.FoldCount + 1);
    Log("Fold detected (%d)", static_cast<int>(s.FoldCount));
    CurrentJob().fold_handled = 1;
    CTRL_EnterLocalMode(0);
  }

  if (s.StartupSignal != 0) s.StartupSignal = static_cast<std::uint8_t>(s.StartupSignal - 1);
  IdleWork(s);

  for (int i = 0; i < SupervisionState::kInks; ++i) {
    // 0 means not running, so the output is switched off only on the step from 1 to 0. Pump i uses
    // output 45 + i, which makes pump 7 output 52.
    if (s.CappingPumpCountdown[i] == 0) continue;
    s.CappingPumpCountdown[i] = s.CappingPumpCountdown[i] - 1;
    if (s.CappingPumpCountdown[i] == 0) {
      CTRL_SetOutput(45 + i, 0);
      Log("Capping pump %d stopped", i);
    }
  }

  PLOTTER& m = Plotter();
  if (m.YAxisDevice && MediaMeterCounter().Active())
    MediaMeterCounter().Update(m.YAxisDevice->Axis(m.YAxis)->actual_value,
                             Parm("Motion.Belt.EncoderResolution"));
}

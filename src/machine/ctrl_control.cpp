/*
 * Starts, stops and restarts the machine control and publishes the event on which each command is
 * claimed and awaited. CTRL_Control is the entry: a start or stop runs on the caller's thread,
 * while a restart gets a thread of its own that stops, pauses and starts again. Start has the
 * model's builder create the devices, starts the motion, launches two supervision threads and then
 * fills the event table; Stop takes this down in reverse. The state for this sits in one Lifecycle
 * object, where control_mutex serialises starts and stops and atomic pointers let other threads
 * look up events without a lock. Axis events live inside the devices, so they must leave the table
 * before the devices are released.
 */
#include "machine/ctrl_control.h"
#include "machine/machine_host.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_init.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "print/print_path.h"

// When set, Start skips the builder and the motion start, and CTRL_ExecuteCommand returns 1 before
// it looks at any event.
bool CtrlSimulation = false;
// Makes CTRL_WaitPending treat CMD_Z_POSITION as done at once.
bool NoMotionUnit = false;

// Both hooks run on the supervision threads, not on the thread that installs them. A null hook is
// skipped.
void (*CTRL_PendingCommandsTick)() = nullptr;
void (*CTRL_TimedEventsTick)(int tick) = nullptr;

namespace {

// Indexed by command code, so the order must follow the CMD_ constants; a swapped pair would put
// the wrong name in the log.
constexpr const char* kCommandNames[kCtrlCommandCount] = {
    "CMD_ERROR",        "CMD_MEDIA_FEED",       "CMD_X_HOME",      "CMD_X_JOG",
    "CMD_X_POSITION",   "CMD_Y_HOME",           "CMD_Y_POSITION",  "CMD_Z_HOME",
    "CMD_Z_JOG",        "CMD_Z_POSITION",       "CMD_SET_CAPPING", "CMD_WASHER",
    "CMD_WIPING",       "CMD_WIPER_HOME",       "CMD_WIPER_JOG",   "CMD_WIPER_MOVETO",
    "CMD_U_JOG",        "CMD_U_MOVE",           "CMD_W_JOG",       "CMD_W_MOVE",
    "CMD_UW_SETOPMODE", "CMD_UW_FIND_DIAMETERS"};

constexpr int kPendingCommandsPeriodMs = 250;
constexpr int kTimedEventsPeriodMs = 100;
constexpr int kRestartPauseMs = 3000;

struct Lifecycle {
  std::mutex builders_mutex;
  MachineBuilder builders[kBuilderGroups];
  // The builder that built the running machine, to give its devices back.
  MachineBuilder built;

  // One start, stop or restart at a time; the restart thread holds `busy` from
  // its start.
  std::recursive_mutex control_mutex;
  // True from an accepted restart request to the last step of the restart thread, including the
  // pause in which control_mutex is free.
  std::atomic<bool> busy{false};
  // Counts starts and stops that already hold control_mutex; a call still waiting for the lock is
  // not included.
  std::atomic<int> active{0};

  std::unique_ptr<platform::Event> settings_ready;
  std::mutex settings_mutex;
  std::mutex encoder_mutex;

  // Events the control creates itself survive a stop; device events are looked
  // up per start.
  std::unique_ptr<platform::Event> own_events[kCtrlCommandCount];
  // Null means the command has no event on this machine, and CTRL_ExecuteCommand then refuses it.
  std::atomic<platform::Event*> events[kCtrlCommandCount]{};

  // The supervision threads hold a raw pointer to this event, so it must outlive both of them.
  std::unique_ptr<platform::Event> stop_event;
  platform::Thread pending_thread;
  platform::Thread timed_thread;
  std::unique_ptr<platform::Event> remote_event;
  std::unique_ptr<platform::Semaphore> swathe;
  // Lock-free views of the two objects above. Start sets them once the objects exist, and Stop
  // clears them before it destroys the objects.
  std::atomic<platform::Event*> remote_event_ptr{nullptr};
  std::atomic<platform::Semaphore*> swathe_ptr{nullptr};
  // Stays false when Start gives up because the motion did not start; Stop then has no stop event
  // to set and skips that step.
  bool threads_running = false;
  // The restart's thread: joined by the next restart and by every start and stop, so none
  // outlives the machine control.
  std::mutex restart_mutex;
  platform::Thread restart_thread;  // guarded by restart_mutex
};

Lifecycle& L() {
  static Lifecycle* lifecycle = new Lifecycle;  // threads may outlive static destruction
  return *lifecycle;
}

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

// A missing parameter reads as 0, so an option that does not exist counts as switched off.
double Parm(const char* name) {
  QELparm* p = QELparm::FindExisting(name);
  return p ? p->Value() : 0.0;
}

// Writes only a parameter that exists: the lookups hand out one shared dummy
// otherwise.
void SetParmById(int id, double value) {
  if (QELparm& p = parms[id]; p.Id() == id) p.Set(value, true);
}
void SetParm(const char* name, double value) {
  if (QELparm* p = QELparm::Find(name); p->Name() == name) p->Set(value, false);
}

void SetMachineState(int state) {
  if (PlxAppCore* app = GetAppCore()) app->SetMachineState(state);
}
int MachineState() {
  const PlxAppCore* app = GetAppCore();
  return app ? app->MachineState() : 0;
}
void LogEvent(int id, const char* text, const char* detail) {
  PlxAppCore::LogEvent(id, text, detail);
}

// The result points into the device and is valid only as long as the device is. An empty slot or
// an unknown axis gives null.
platform::Event* AxisDone(QELdrv* device, int axis) {
  QELaxis* a = device ? device->Axis(axis) : nullptr;
  return a ? &a->done : nullptr;
}

void SupervisionThread(platform::Event* stop, int period_ms, bool pending) {
  ++Ctrl().SupervisionThreads;
  if (pending) Log("CheckPendingCommands thread started");
  int tick = 0;
  // The wait is both the period and the stop signal: a timeout runs one tick, a set event ends the
  // loop. The period starts after the hook returns, so a slow hook stretches the interval and also
  // delays the stop.
  while (!stop->Wait(period_ms)) {
    if (pending) {
      if (CTRL_PendingCommandsTick) CTRL_PendingCommandsTick();
    } else if (CTRL_TimedEventsTick) {
      CTRL_TimedEventsTick(tick++);
    }
  }
  Log(pending ? "CheckPendingCommands thread ended" : "CheckTimedEventsThread thread ended");
  --Ctrl().SupervisionThreads;
}

// Device events belong to devices that a stop or a new start releases: forget them, keep the
// control's own.
void ForgetDeviceEvents() {
  Lifecycle& l = L();
  // A device command has no own event, so its slot differs from null and is cleared; a slot
  // holding the control's own event matches and stays.
  for (int code = 0; code < kCtrlCommandCount; ++code)
    if (l.events[code].load() != l.own_events[code].get()) l.events[code] = nullptr;
}

// Must run after the builder, because it reads the device slots. Commands of one axis share that
// axis's single event: while CMD_X_HOME has it reset, CMD_X_JOG and CMD_X_POSITION are refused
// too, except for the stop of a running jog.
void FillCommandEvents(PLOTTER& m) {
  Lifecycle& l = L();
  // The event is created on the first start and reused later, so the initial state given here
  // applies only once.
  const auto own = [&](int code, bool signalled) {
    if (!l.own_events[code])
      l.own_events[code] = std::make_unique<platform::Event>(true, signalled);
    l.events[code] = l.own_events[code].get();
  };
  // Starts unset, since a set error event ends every wait as failed.
  own(CMD_ERROR, false);
  // These start set, because set means idle: an unset event would have the first command rejected
  // as already in progress.
  for (int code : {CMD_MEDIA_FEED, CMD_SET_CAPPING, CMD_UW_SETOPMODE, CMD_UW_FIND_DIAMETERS})
    own(code, true);
  for (int code = CMD_WIPING; code <= CMD_WIPER_MOVETO; ++code)
    l.events[code] = m.WiperDoneEvent.load();
  for (int code = CMD_X_HOME; code <= CMD_X_POSITION; ++code)
    l.events[code] = AxisDone(m.XAxisDevice, m.XAxis);
  for (int code : {CMD_Y_HOME, CMD_Y_POSITION}) l.events[code] = AxisDone(m.YAxisDevice, m.YAxis);
  for (int code = CMD_Z_HOME; code <= CMD_Z_POSITION; ++code)
    l.events[code] = AxisDone(m.ZAxisDevice, m.ZAxis);
  l.events[CMD_WASHER] = AxisDone(m.WasherDevice, 0);
  // No event for the U and W commands, so they are refused outside simulation.
  for (int code = CMD_U_JOG; code <= CMD_W_MOVE; ++code) l.events[code] = nullptr;
}

struct HardwareRow {
  int channel_mode;  // -1 unchanged
  int capping_type;  // -1 unchanged, 2 unless CtrlSimulation (-2), 2 unless
                     // model 1 (-3)
  int common;        // -1 unchanged
  const char* options;
};
// Indexed directly by hardware type; row 0 only fills the place, as types below 1 return earlier.
// Type 5, for example, sets channel mode 2 and the common supply, sets capping type 2 unless
// simulating, and replaces the options text on model 1.
constexpr HardwareRow kHardwareTypes[10] = {
    {-1, -1, -1, nullptr},
    {-1, -1, -1, "(WACx4,CAPv1,VALx8)"},
    {-1, -2, -1, "(WACx4,CAPv2,VALx8)"},
    {2, -1, -1, "(WACx1,CAPv1,VALx8)"},
    {2, -2, -1, "(WACx1,CAPv2,VALx8)"},
    {2, -2, 1, "(WACx1,CAPv2,VALx1)"},
    {0, -3, -1, nullptr},
    {-1, 2, 1, nullptr},
    {-1, -1, -1, nullptr},
    {-1, -1, -1, nullptr},
};

void SetCappingType(int value) { SetParm("InkSupply.Cleaning.CappingType", value); }

void ApplyHardwareType(int type) {
  ControlState& c = Ctrl();
  Log("InkSupply Hardware type: %d", type);
  // Keeps the table index in range; for other types the defaults chosen by Start stand.
  if (type < 1 || type > 9) return;
  const HardwareRow& row = kHardwareTypes[type];
  if (row.channel_mode >= 0) c.InkChannelMode = row.channel_mode;
  if (row.capping_type == 2 || (row.capping_type == -2 && !CtrlSimulation) ||
      (row.capping_type == -3 && ModelId != 1))
    SetCappingType(2);
  if (row.common >= 0) c.CommonInkSupply = static_cast<std::uint8_t>(row.common);
  if (row.options && ModelId == 1) MachineOptionsText = row.options;
  if (type == 9 && (Parm("Devices.Enable.PMU_ISS_VEK184") == 0 || SimulatorMode))
    c.InkSupplyReady = 1;
}

// Returns 0 only when the motion fails to start. A missing or failing builder is logged and the
// start goes on. The caller must hold control_mutex.
int Start() {
  PLOTTER& m = Plotter();
  ControlState& c = Ctrl();
  Lifecycle& l = L();
  Log("startup...");
  LogEvent(120, "Initializing", "");
  m.StatusLine.Set("<Initializing motion control>", true, 0);
  m.StatusLine.MachineReadyFlag = 0;
  m.StatusLine.MachineBusyFlag = 1;
  // Has to come before the release, or the table would still hand out events inside released
  // devices.
  ForgetDeviceEvents();
  CTRL_ReleaseDevices();
  m.ResetWiperDoneEvent();

  CTRL_SetOutput(69, 0);
  CTRL_SetOutput(70, static_cast<int>(Parm("Status.Widener")));
  SetParmById(50, 0);
  // With the extraction option off the output is driven to 1, not 0; with it on, it follows the
  // stored status.
  CTRL_SetOutput(
      71, Parm("Options.EnableExtraction") != 0 ? static_cast<int>(Parm("Status.Extraction")) : 1);
  CTRL_SetOutput(72, static_cast<int>(Parm("Status.Dryer")));
  CTRL_SetOutput(74, static_cast<int>(Parm("Status.IR")));
  CTRL_SetOutput(73, static_cast<int>(Parm("Status.BeltHeater")));
  const bool moving_roll = Parm("Options.EnableMovingRoll") != 0;
  m.MovingRollState[0] = (ModelId == 3 || ModelId == 5 || ModelId == 6) && moving_roll ? 2 : 0;
  CTRL_SetOutput(98, static_cast<int>(Parm("InkSupply.VacuumType")));
  // Stop clears this output only for kind 5, so it keeps its state through a restart, which uses
  // Stop(0).
  if (GetAppCore() && std::strstr(GetAppCore()->CommandLine().c_str(), "-set_heads_power"))
    CTRL_SetOutput(68, 1);
  if (!moving_roll) {
    SetParm("Options.MovingRollHeater", 0);
  }
  c.CappingDriveEnable = 0;
  c.CappingWatch = 0;
  c.StatusMasks[0] = 0;
  c.StatusMasks[1] = 1024;
  c.StatusMasks[2] = 0x1FADDF;
  c.StatusMasks[3] = 2;
  c.StatusMasks[4] = 2;

  if (!CtrlSimulation) {
    MachineBuilder builder;
    {
      // Only the copy is made under the lock. The build runs outside it, so it neither holds up
      // CTRL_SetMachineBuilder nor deadlocks by calling it.
      std::lock_guard<std::mutex> lock(l.builders_mutex);
      builder = l.builders[CTRL_BuilderGroup(ModelId)];
    }
    // Remembered before the build runs, so the matching release is known even if the build fails
    // or another builder is registered later.
    l.built = builder;
    if (builder.build == nullptr) {
      Log("No machine builder for model %d", static_cast<int>(ModelId));
    } else if (!builder.build(m)) {
      Log("Machine builder of model %d failed", static_cast<int>(ModelId));
    }
    if (UvOption) CTRL_AddCarriageInkHeaters();
    CTRL_Host().ShowPage(nullptr);
  }
  CTRL_AddDryerLink();
  CTRL_FillUpTask(const_cast<char*>("Init"));
  m.AddCycleCallback(CTRL_FillUpTask, nullptr);
  CTRL_ApplyAxisSettings(0, 0);

  if (!CtrlSimulation && !m.Start()) return 0;

  l.stop_event = std::make_unique<platform::Event>(true, false);
  platform::Event* stop = l.stop_event.get();
  l.pending_thread = platform::Thread("CTRL pending", platform::ThreadPriority::Normal, [stop] {
    SupervisionThread(stop, kPendingCommandsPeriodMs, true);
  });
  l.timed_thread = platform::Thread("CTRL timed", platform::ThreadPriority::Normal, [stop] {
    SupervisionThread(stop, kTimedEventsPeriodMs, false);
  });
  l.threads_running = true;

  if (ModelId <= 2) {
    platform::SleepMs(500);
    // The request is the inverse of status 33 and is written before the enable, so the drive is
    // not enabled with an old request.
    c.CappingOpenRequest = CTRL_GetStatus(33) ? 0 : 1;
    c.CappingDriveEnable = 1;
  }
  l.remote_event = std::make_unique<platform::Event>(true, false);
  l.swathe = std::make_unique<platform::Semaphore>(0, 1000);
  l.remote_event_ptr = l.remote_event.get();
  l.swathe_ptr = l.swathe.get();
  FillCommandEvents(m);

  if (CTRL_PressureSupplyModel()) {
    c.InkSupplyHardwareType = 9;
    c.InkChannelMode = 2;
    c.CommonInkSupply = 1;
    SetCappingType(2);
  } else {
    // Model 1 gets mode 1, models 4 to 7 and 9 get mode 2, and the rest 0. ApplyHardwareType may
    // override this below.
    c.InkChannelMode = ModelId == 1 ? 1 : (ModelId >= 4 && ModelId <= 9 && ModelId != 8) ? 2 : 0;
  }
  CTRL_UpdateInkStatus();
  // Must precede ApplyHardwareType, which can raise the flag to 1 for type 9.
  c.InkSupplyReady = CtrlSimulation ? 1 : 0;
  ApplyHardwareType(c.InkSupplyHardwareType);
  // A restart has set the state to 0 and so returns to 1 here; any other state is left as it is.
  if (MachineState() == 0) SetMachineState(1);
  CTRL_ApplyInkSettings(1, 1);
  if (ModelId == 3 || ModelId == 5 || ModelId == 6) CTRL_ApplyAxisSettings(1, 1);
  CTRL_UpdateInkStatus();
  m.StatusLine.MachineReadyFlag = 1;
  m.StatusLine.MachineBusyFlag = 0;
  m.StatusLine.Set("", false, 0);
  LogEvent(121, "Machine ready", "");
  return 1;
}

// Kind 3 leaves the outputs, the washer and the capping drive alone; kind 5 also clears output 68.
int Stop(unsigned kind) {
  PLOTTER& m = Plotter();
  Lifecycle& l = L();
  if (kind == 5) CTRL_SetOutput(68, 0);
  if (kind != 3) {
    for (int channel : {69, 70, 71, 72, 73}) CTRL_SetOutput(channel, 0);
    SetParmById(50, 0);
    // Commands need running motion, so the washer and the media feed are handled before m.Stop().
    // The wait flag keeps the stop from overtaking the washer.
    if (m.Running()) CTRL_ExecuteCommand(CMD_WASHER | kCtrlWaitFlag, 0);
    if (ModelId <= 2) {
      Ctrl().CappingDriveEnable = 0;
      platform::SleepMs(100);
    }
  }
  if (m.Running()) CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
  m.Stop();
  ForgetDeviceEvents();
  if (l.threads_running) {
    // Set first, so that both loops leave before their threads are replaced; the event itself goes
    // only afterwards.
    l.stop_event->Set();
    l.pending_thread = platform::Thread();
    l.timed_thread = platform::Thread();
    l.threads_running = false;
  }
  l.stop_event.reset();
  l.remote_event_ptr = nullptr;
  l.swathe_ptr = nullptr;
  l.swathe.reset();
  l.remote_event.reset();
  return 1;
}

}  // namespace

const char* CTRL_CommandName(int code) {
  return code >= 0 && code < kCtrlCommandCount ? kCommandNames[code] : "CMD_UNKNOWN";
}

// Not destroyed at exit, like the Lifecycle object: a supervision thread still counts itself out
// in it as it ends.
ControlState& Ctrl() {
  static ControlState* state = new ControlState;
  return *state;
}

MachineBuilderGroup CTRL_BuilderGroup(int model_id) {
  switch (model_id) {
    case 8:
      return kBuilderModel8;
    case 10:
    case 11:
    case 14:
      return kBuilderModel10;
    case 12:
    case 13:
      return kBuilderModel12;
    default:
      return kBuilderLegacy;
  }
}

// Takes effect at the next start; a running machine is still released by the builder that built
// it. The old builder is returned so the caller can put it back.
MachineBuilder CTRL_SetMachineBuilder(MachineBuilderGroup group, MachineBuilder builder) {
  std::lock_guard<std::mutex> lock(L().builders_mutex);
  const MachineBuilder old = L().builders[group];
  L().builders[group] = builder;
  return old;
}

void CTRL_ReleaseBuiltDevices() {
  Lifecycle& l = L();
  if (l.built.release) l.built.release(Plotter());
  // Cleared so that a second call releases nothing.
  l.built = {};
}

platform::Event* CTRL_CommandEvent(int code) {
  return code >= 0 && code < kCtrlCommandCount ? L().events[code].load() : nullptr;
}
platform::Event* CTRL_RemoteModeEvent() { return L().remote_event_ptr.load(); }
platform::Semaphore* CTRL_SwatheSemaphore() { return L().swathe_ptr.load(); }

std::mutex& CTRL_EncoderMutex() { return L().encoder_mutex; }
std::mutex& CTRL_SettingsMutex() { return L().settings_mutex; }

bool CTRL_PressureSupplyModel() { return ModelId == 8 || (ModelId >= 10 && ModelId <= 14); }

bool CTRL_Busy() { return L().busy.load() || L().active.load() != 0; }

// Does not block: during a start or stop on another thread the hold comes back empty. Otherwise
// the returned hold carries the lock, so the device stays in place, and starts and stops wait,
// until the hold is dropped.
SafetyPlcHold HoldSafetyPlc() {
  SafetyPlcHold hold;
  // Start and stop hold this lock throughout, and only a start releases and builds devices.
  hold.lock_ = std::unique_lock(L().control_mutex, std::try_to_lock);
  if (hold.lock_.owns_lock()) hold.device_ = Plotter().SafetyPlcDevice;
  // An empty hold must not keep the lock, or it would block starts and stops for nothing.
  if (hold.device_ == nullptr && hold.lock_.owns_lock()) hold.lock_.unlock();
  return hold;
}

void CTRL_RestartThread() {
  PLOTTER& m = Plotter();
  {
    std::lock_guard<std::recursive_mutex> lock(L().control_mutex);
    SetMachineState(0);
    m.StatusLine.Set("<Disconnecting motion control>", true, 0);
    Stop(0);
  }
  platform::SleepMs(kRestartPauseMs);
  {
    std::lock_guard<std::recursive_mutex> lock(L().control_mutex);
    m.StatusLine.Set("<Restarting motion control>", true, 0);
    Start();
  }
  // Has to be the last step: once this is false, a new restart may be accepted, and it joins this
  // thread.
  L().busy = false;
}

// Kind 1 starts, 2 restarts, 6 announces the startup and registers the errors, values above 7 are
// ignored, and the others stop. An accepted restart returns 0 just like a refused one; CTRL_Busy
// tells whether one is under way.
int CTRL_Control(unsigned kind) {
  Lifecycle& l = L();
  if (kind > 7) return 0;
  if (kind == 6) {
    Plotter().StatusLine.Set("<Starting up>", true, 0);
    RegisterMachineErrors();
    return 0;
  }
  if (kind == 2) {
    // The printer-control thread reads the device slots that a restart rebuilds.
    if (JobState.load() == kJobPrinting) {
      Log("Restart refused: a job is printing");
      return 0;
    }
    if (CTRL_InitSequenceRunning()) {
      Log("Restart refused: the initialisation sequence runs");
      return 0;
    }
    bool expected = false;
    // The exchange lets just one of two simultaneous requests through; the other finds the flag
    // already true.
    if (l.active.load() != 0 || !l.busy.compare_exchange_strong(expected, true)) {
      Log("Restart refused: the machine control is starting or stopping");
      return 0;
    }
    SetMachineState(0);
    CTRL_Host().ShowPage("StartupPage");
    {
      // The thread before this one has set `busy` back as its last step: it is ending.
      std::lock_guard<std::mutex> restart_lock(l.restart_mutex);
      if (l.restart_thread.Joinable()) l.restart_thread.Join();
      l.restart_thread =
          platform::Thread("CTRL restart", platform::ThreadPriority::Normal, CTRL_RestartThread);
    }
    // Cleared after the launch without undoing the new start's flags, since Start runs only after
    // the 3000 ms pause.
    Plotter().StatusLine.MachineReadyFlag = 0;
    Plotter().StatusLine.MachineBusyFlag = 0;
    if (ModelId >= 10 && ModelId <= 14) HEAD_Control(2);
    return 0;
  }
  // Start and stop wait for a restart in progress rather than run beside it.
  {
    // Joined before control_mutex is taken: the restart thread needs that mutex, so joining while
    // holding it would deadlock. For the same reason, code run by the restart thread must not
    // request a start or stop here, as it would join itself.
    std::lock_guard<std::mutex> restart_lock(l.restart_mutex);
    if (l.restart_thread.Joinable()) l.restart_thread.Join();
  }
  std::lock_guard<std::recursive_mutex> lock(l.control_mutex);
  ++l.active;
  const int result = kind == 1 ? Start() : Stop(kind);
  --l.active;
  return result;
}

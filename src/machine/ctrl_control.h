#pragma once
// The machine control: its lifecycle (build, start, restart, stop), the command
// executor of the axis commands, the logical outputs and status channels, local
// and remote mode and the unit-error hook. Everything works on the machine
// object Plotter().
//
// Threads: CTRL_Control is serialised by its own lock; the executor runs on its
// callers' threads and claims a command's completion event under one small
// lock, so a command starts once however many callers race for it. Outputs and
// status are single stores and loads.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "platform/sync.h"

class PLOTTER;
class QELdrv;
struct ErrorRecord;

// Start-up switches, written once before the control starts: "-no_ctrl" and
// "-no_motion".
extern bool CtrlSimulation;
extern bool NoMotionUnit;

// Command codes and their log names.
enum CtrlCommand : int {
  CMD_ERROR = 0,
  CMD_MEDIA_FEED = 1,
  CMD_X_HOME = 2,
  CMD_X_JOG = 3,
  CMD_X_POSITION = 4,
  CMD_Y_HOME = 5,
  CMD_Y_POSITION = 6,
  CMD_Z_HOME = 7,
  CMD_Z_JOG = 8,
  CMD_Z_POSITION = 9,
  CMD_SET_CAPPING = 10,
  CMD_WASHER = 11,
  CMD_WIPING = 12,
  CMD_WIPER_HOME = 13,
  CMD_WIPER_JOG = 14,
  CMD_WIPER_MOVETO = 15,
  CMD_U_JOG = 16,
  CMD_U_MOVE = 17,
  CMD_W_JOG = 18,
  CMD_W_MOVE = 19,
  CMD_UW_SETOPMODE = 20,
  CMD_UW_FIND_DIAMETERS = 21,
};
constexpr int kCtrlCommandCount = 22;
constexpr int kCtrlWaitFlag = 0x4000;
constexpr int kCtrlCodeMask = 0xFFF;

// The command's log name; "CMD_UNKNOWN" outside 0-21.
const char* CTRL_CommandName(int code);

// ---- machine builders ----
// A builder creates the model's devices, registers them with the machine object
// and fills its device slots; false when the machine cannot be built. The
// release function gives them back.
struct MachineBuilder {
  bool (*build)(PLOTTER& machine) = nullptr;
  void (*release)(PLOTTER& machine) = nullptr;
};
enum MachineBuilderGroup : int {
  kBuilderModel8 = 0,
  kBuilderModel10 = 1,  // models 10, 11 and 14
  kBuilderModel12 = 2,  // models 12 and 13
  kBuilderLegacy = 3,   // every other model
  kBuilderGroups = 4,
};
MachineBuilderGroup CTRL_BuilderGroup(int model_id);
// Installs the builder of a group (an empty one removes it); returns the one it
// replaces.
MachineBuilder CTRL_SetMachineBuilder(MachineBuilderGroup group, MachineBuilder builder);

// ---- lifecycle ----
// 6 early initialisation (0); 1 start (1 running, 0 the loop could not start);
// 2 asynchronous restart (0, also when refused because a start, stop or restart
// runs); 0, 3, 4, 5, 7 stop (1); larger kinds do nothing (0).
int CTRL_Control(unsigned kind);
// The restart thread's body: stop, 3 s, start.
void CTRL_RestartThread();
// True while a start, stop or restart runs.
bool CTRL_Busy();
// Models 8 and 10 to 14, whose inks share one pressure-regulated supply (hardware type 9).
bool CTRL_PressureSupplyModel();

// The safety controller's device for threads other than machine control's own (the start-up
// page on the user-interface thread). A start or restart releases every device and builds it
// anew: while a hold lives no start, stop or restart runs, so the device outlives the calls
// made through it. Empty when the machine has no safety controller, or when one of those runs
// (the caller is not made to wait for it). Keep a hold only for the device's calls: never
// across a wait, a box or a restart request.
class SafetyPlcHold {
 public:
  SafetyPlcHold() = default;
  explicit operator bool() const { return device_ != nullptr; }
  QELdrv* operator->() const { return device_; }

 private:
  friend SafetyPlcHold HoldSafetyPlc();
  std::unique_lock<std::recursive_mutex> lock_;
  QELdrv* device_ = nullptr;
};
SafetyPlcHold HoldSafetyPlc();

// Entry points of units that other parts fill; until then they do nothing.
void CTRL_ReleaseDevices();
// Removes every trace of the application's graph (they point into the machine's devices).
void CTRL_ClearGraphTraces();
// The release function of the builder that built the running machine (called by
// CTRL_ReleaseDevices before it clears the device slots).
void CTRL_ReleaseBuiltDevices();
void CTRL_AddDryerLink();
void CTRL_ApplyAxisSettings(int a, int b);
// The ink side (machine/ink_channels.h, machine/ink_pumps.h).
void CTRL_FillUpTask(void* argument);
void CTRL_ApplyInkSettings(int apply, int switch_channels);
bool CTRL_UpdateInkStatus();
void CTRL_AddCarriageInkHeaters();
// The supervision threads' periodic work (pending commands every 250 ms, timed
// events every 100 ms); empty until the supervision is built.
extern void (*CTRL_PendingCommandsTick)();
extern void (*CTRL_TimedEventsTick)(int tick);

// The state the lifecycle keeps.
struct ControlState {
  std::atomic<std::uint8_t> InkSupplyHardwareType{0};
  std::atomic<std::uint8_t> InkSupplyReady{0};
  std::atomic<std::int32_t> InkChannelMode{0};
  std::atomic<std::uint8_t> CommonInkSupply{0};
  std::atomic<std::uint8_t> CappingDriveEnable{0};
  std::atomic<std::uint8_t> CappingWatch{0};
  std::atomic<std::uint8_t> CappingOpenRequest{0};
  std::atomic<std::uint8_t> WiperPositionUnknown{0};
  std::atomic<std::uint8_t> BeltRestartPause{0};
  std::atomic<std::uint8_t> RemoteMode{0};
  std::atomic<std::uint32_t> StatusWord{0};
  // Ignored by the operator, may be ignored, disable remote mode, disable media
  // feed, pages.
  std::atomic<std::uint32_t> StatusMasks[5]{};
  // Supervision threads started and not yet ended (for the tests and the
  // monitors).
  std::atomic<int> SupervisionThreads{0};
};
ControlState& Ctrl();

// The command's completion event (code 0: the command-error event); null when
// the machine has none for it.
platform::Event* CTRL_CommandEvent(int code);
// The remote-mode event and the swathe semaphore; null while the control is
// stopped.
platform::Event* CTRL_RemoteModeEvent();
platform::Semaphore* CTRL_SwatheSemaphore();

// ---- executor ----
// word: code in bits 0-11, kCtrlWaitFlag to wait; other bits are ignored.
int CTRL_ExecuteCommand(int word, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0,
                        int a6 = 0);
// 1 done, 0 error or time-out; seconds <= 0 waits without limit.
int CTRL_WaitPending(int code, int seconds);
void CTRL_ClearCommandError();
// Sleeps milliseconds / 100 steps of 100 ms (at least one), peeking the panel
// between steps.
int CTRL_Sleep(int milliseconds);
// The wait limit of a command in seconds.
int CTRL_WaitLimit(int code, int argument);

// ---- outputs and status ----
constexpr int kCtrlOutputs = 162;
constexpr int kCtrlStatus = 189;
void CTRL_SetOutput(int channel, int value);
std::int32_t CTRL_GetStatus(int channel);
// Bit k is the (k + 1)-th channel's status not 0; the list ends at 0. More than
// 32 channels: refused (0, logged).
std::uint32_t CTRL_GetStatusBits(std::initializer_list<int> channels);
void UpdateEncoders();
// The I/O image entry a builder binds for a channel: the byte of outputs and status 1-189, or the
// 32-bit value of positions 5, 10, 19 and 88, outputs 81 and 82 and status 189; null for any
// other channel. Outside the loop's copies access the entries with IoLoad and IoStore.
std::uint8_t* CTRL_ChannelByte(int channel);
std::int32_t* CTRL_ChannelWord(int channel);
// Millimetres to counts: trunc(resolution x mm / 25.4), in 64 bits.
std::int64_t CTRL_MmToCounts(double resolution_cpi, double mm);

// ---- machine status word ----
enum MachineStatusFlag : int {
  kStatusCoversOpen = 0,
  kStatusRearProtection = 1,
  kStatusFoldDetected = 2,
  kStatusExternalStop = 3,
  kStatusEndOfMedia = 4,
  kStatusUnwinderFailure = 5,
  kStatusFeederNotReady = 6,
  kStatusUnwinderNotReady = 7,
  kStatusBuiltInUnwinderNotReady = 8,
  kStatusWinderFailure = 9,
  kStatusWinderNotReady = 10,
  kStatusWinderMaxDiameter = 11,
  kStatusMediaNearEnd = 12,
  kStatusDryerFailure = 14,
  kStatusDryerNotReady = 15,
  kStatusCarriageVacuumTrap = 18,
  kStatusDegasserVacuumTrap = 19,
  kStatusInkEmpty = 20,
  kStatusInkLow = 21,
};
// The masks of ControlState::StatusMasks.
enum MachineStatusMask : int {
  kStatusMaskIgnored = 0,     // the operator chose to ignore
  kStatusMaskIgnorable = 1,   // the operator may ignore
  kStatusMaskRemoteMode = 2,  // disable the remote-mode button
  kStatusMaskMediaFeed = 3,   // disable the media-feed buttons
  kStatusMaskPages = 4,
};
// Writes one bit of the status word whole; bits outside 0-31 are ignored.
void CTRL_SetStatusFlag(int bit, bool on);
bool CTRL_StatusFlag(int bit);
// The local-mode page's text of a bit; null for bits 0 and 1 (the covers' own texts) and for bits
// without a text.
const char* CTRL_StatusFlagText(int bit);
// The set flags that are not ignored, within one of the masks (0 for another index): not 0 when
// they disable the remote-mode button (kStatusMaskRemoteMode) or the media-feed buttons.
std::uint32_t CTRL_ActiveStatusFlags(int mask);

// ---- modes ----
std::uint8_t CTRL_IsRemoteMode();
int CTRL_EnterRemoteMode();
int CTRL_EnterLocalMode(std::uint8_t wait);
// What a crash leaves behind: local mode, and the job in progress aborting.
void CTRL_OnCrash();

// ---- errors ----
// The machine and unit error texts.
void RegisterMachineErrors();
// Every error the application's filter lets through: drives off, failed ink
// channels closed, the command-error event set. Never waits for the automation
// loop.
void CTRL_HandleUnitError(const ErrorRecord* record);

// The settings and encoder locks of the control.
std::mutex& CTRL_SettingsMutex();
std::mutex& CTRL_EncoderMutex();
std::mutex& CTRL_EncoderMutex();

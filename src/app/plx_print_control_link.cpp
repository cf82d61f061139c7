/*
 * Connects the print control to the machine control, the heads and the application. PlanLink
 * answers the motion plan's questions about parameters, drives and head geometry; ControlLink
 * carries out the printer-control thread's commands, waits and status reads. InstallPrintControl
 * builds one of each, joins them in a PrintJobControl, sets the head-controller calls and only
 * then publishes the control. The adapters hold little state of their own: mostly they forward to
 * shared machine objects, and the settings that have no parameter are atomics inside ControlLink.
 */
#include "app/plx_print_control_link.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/core/plx_startup.h"
#include "app/plx_app.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/model12_record.h"
#include "machine/plotter.h"
#include "machine/units/ext_rolls.h"
#include "machine/units/legacy_motion_unit.h"
#include "platform/sync.h"
#include "print/head_control.h"
#include "print/head_host.h"
#include "print/head_setup.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/print_control.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "print/zavhc_commands.h"
#include "ui/plx_panel_commands.h"

namespace {

using print::ControlInput;
using print::ExternalRoll;
using print::PlanDrive;

// An unknown name reads as 0, so callers can't tell a missing parameter from one set to zero.
double NamedParm(const char* name) {
  QELparm* p = QELparm::FindExisting(name);
  return p ? p->Value() : 0.0;
}

// An unnamed parameter by its id; 0 when the id is not defined.
double ParmById(int id) { return parms[id].Id() == id ? parms[id].Value() : 0.0; }

void ControlLog(const std::string& line) {
  // The line goes through "%s" so that a percent sign in it is printed and not read as a format.
  LogPrint(GetLog(), AppLogCategories[kLogControl], "%s", line.c_str());
}

// Null means that this machine lacks the drive. Callers test for it, and HasDrive reports it to
// the plan.
QELdrv* DriveOf(PlanDrive drive) {
  PLOTTER& m = Plotter();
  switch (drive) {
    case PlanDrive::Carriage:
      return m.XAxisDevice;
    case PlanDrive::Media:
      return m.YAxisDevice;
    case PlanDrive::PressureRoll:
      return m.MovingRollDevice;
  }
  return nullptr;
}

// The motion plan on the machine control: parameters by name, the carriage and media drives'
// figures, the axis and ink settings.
class PlanLink final : public print::PlanMachine {
 public:
  double Parm(const char* name) override { return NamedParm(name); }
  void SetParm(const char* name, double value) override {
    // Setting an unknown name is silently ignored.
    if (QELparm* p = QELparm::FindExisting(name)) p->Set(value, true);
  }
  // The :: is needed: inside the class the plain name means this method, not the global model
  // number.
  int ModelId() override { return ::ModelId; }
  bool IsUv() override { return UvOption; }
  bool NoControl() override { return CtrlSimulation; }
  bool HasDrive(PlanDrive drive) override { return DriveOf(drive) != nullptr; }
  double DriveText(PlanDrive drive, const char* key) override {
    QELdrv* d = DriveOf(drive);
    if (d == nullptr) return 0;
    // The zeroed buffer makes the result 0 when the drive writes nothing, and atof also gives 0
    // for text that is not a number.
    char text[64] = {};
    d->GetText(key, text, 0);
    return std::atof(text);
  }
  void DriveConfig(PlanDrive drive, const char* key,
                   std::initializer_list<double> values) override {
    QELdrv* d = DriveOf(drive);
    if (d == nullptr) return;
    // The moving roll takes its speed (m/s) as a real number, in a text; the other drives read
    // integers.
    ConfigArg a[3];
    // The texts are declared beside the arguments, outside the loop, so a text argument stays
    // valid through SetConfig whether or not ConfigArg copies it.
    char texts[3][32] = {};
    int k = 0;
    for (double v : values) {
      // SetConfig takes three values here, so further ones are dropped; arguments not given keep
      // ConfigArg's default.
      if (k == 3) break;
      // For the pressure roll 0.25 goes as the text "0.25" and 2.0 as the integer 2. For the other
      // drives a fraction is cut off, so 2.7 goes as 2.
      if (drive == PlanDrive::PressureRoll && std::isfinite(v) && v != std::trunc(v)) {
        std::snprintf(texts[k], sizeof texts[k], "%.17g", v);
        a[k] = ConfigArg(texts[k]);
      } else {
        a[k] = ConfigArg(static_cast<std::int64_t>(v));
      }
      ++k;
    }
    d->SetConfig(key, a[0], a[1], a[2]);
  }
  int DriveAcceleration(PlanDrive drive) override {
    // Only the media drive uses the belt's figures; the pressure roll gets the carriage's, here
    // and in DriveDeceleration.
    return drive == PlanDrive::Media ? Plotter().BeltAcceleration.Load()
                                     : Plotter().CarriageAcceleration.Load();
  }
  int DriveDeceleration(PlanDrive drive) override {
    return drive == PlanDrive::Media ? Plotter().BeltDeceleration.Load()
                                     : Plotter().CarriageDeceleration.Load();
  }
  // The older machines' motion unit answers the ramp; -1 where there is none.
  int LegacyRamp(int speed, double ramp, double approach, double minimum) override {
    if (Plotter().MotionPlcDevice == nullptr) return -1;
    // The casts cut fractions toward zero, so a ramp of 1.9 is passed as 1.
    return LegacyAccDecRamp(speed, static_cast<int>(ramp), static_cast<int>(approach),
                            static_cast<int>(minimum));
  }
  void MediaFeedOff() override { CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0); }
  void ApplyAxisSettings() override { CTRL_ApplyAxisSettings(1, 0); }
  void ApplyInkSettings() override { CTRL_ApplyInkSettings(1, 0); }
  bool MediaPresent() override { return Units().StatusImage[92] != 0; }
  // At least one bank is reported, even while the count is still 0.
  int HeadBanksInUse() override { return std::max(1, ::Heads().bank_count.load()); }
  // Over the colour rows in use and the positions of each row.
  double LargestHeadOffsetMm() override {
    const print::HeadSettings h = print::Host().Settings();
    // The clamps keep the loops inside the layout table whatever the parameters hold. Four colours
    // with two heads each make 8 rows, as long as kHeadRows allows that many.
    const int rows = std::clamp(h.number_of_colors * h.number_of_heads, 0, print::kHeadRows);
    const int positions = std::clamp(h.heads_per_color, 0, print::kHeadPositions);
    // Starting from 0 means that negative offsets never make the result negative.
    int largest = 0;
    for (int r = 0; r < rows; ++r)
      for (int p = 0; p < positions; ++p)
        largest = std::max<int>(largest, h.layout[r][p].offset_mm);
    return largest;
  }
  // The model's head margin: the heads' data start that far (in 1/600 inch) before the pass's
  // base position.
  int HeadSpan600() override { return print::CurrentHeadGeometry().margin; }
  void SetUvState(int power, const std::int32_t windows[4]) override {
    UvLampState& uv = Plotter().UvLamps;
    uv.power = static_cast<std::uint8_t>(power);
    for (int k = 0; k < 4; ++k) uv.window[k] = windows[k];
  }
  void RaiseError(int code) override {
    // Without an application object the error is dropped.
    if (QELapp* app = GetApp()) app->RaiseError(code, 0, 0, 0, nullptr);
  }
  void Log(const std::string& line) override { ControlLog(line); }
};

// The printer-control thread's machine: the command executor, the machine record and the units.
class ControlLink final : public print::PrintControlMachine {
 public:
  // The simulator without a display ("-simulator -remote") prints as in remote mode, as DataPort
  // serves it: nobody is there to switch the machine to remote.
  explicit ControlLink(bool always_remote) : always_remote_(always_remote) {}

  int ExecuteCommand(int code, std::initializer_list<std::int32_t> args) override {
    // The executor takes six arguments. Missing ones are sent as 0 and those past the sixth are
    // ignored.
    int a[6] = {};
    int k = 0;
    for (std::int32_t v : args)
      if (k < 6) a[k++] = v;
    return CTRL_ExecuteCommand(code, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  int WaitPending(int code, int seconds) override { return CTRL_WaitPending(code, seconds); }
  std::int32_t GetStatus(int channel) override { return CTRL_GetStatus(channel); }
  void SetOutput(int channel, int value) override { CTRL_SetOutput(channel, value); }
  void ClearCommandError() override { CTRL_ClearCommandError(); }
  // The :: calls the free function; the plain name would call this method again without end.
  void UpdateEncoders() override { ::UpdateEncoders(); }
  void Sleep(int milliseconds) override { CTRL_Sleep(milliseconds); }
  bool NoControl() override { return CtrlSimulation; }
  int ModelId() override { return ::ModelId; }
  double Parm(const char* name) override { return NamedParm(name); }
  void SetParm(const char* name, double value) override {
    if (QELparm* p = QELparm::FindExisting(name)) p->Set(value, true);
  }
  print::ControlSettings Settings() override {
    // The settings are gathered afresh on each call, so a page's change shows up the next time
    // they are asked for. The values are loaded one by one, not as a single snapshot. An undefined
    // parameter id reads as 0.
    print::ControlSettings s;
    s.feed_correction = ParmById(195);
    s.media_head_height_mm = ParmById(181);
    s.uv_lamp_mode = static_cast<int>(ParmById(180));
    s.auto_clean = static_cast<int>(ParmById(139));
    s.washer_run_seconds = washer_run_seconds.load();
    s.washer_run_interval_m = washer_run_interval_m.load();
    s.belt_back_move = belt_back_move.load();
    s.belt_back_move_mm = belt_back_move_mm.load();
    // Either source is enough to switch the pressure roll off.
    s.no_pressure_roll = no_pressure_roll.load() || print::NoPressureRoll();
    return s;
  }
  void Log(const std::string& line) override { ControlLog(line); }

  bool ReleaseSwatheReady() override {
    platform::Semaphore* s = CTRL_SwatheSemaphore();
    // False means either that there is no semaphore yet or that it refused the release.
    return s != nullptr && s->Release();
  }
  bool WaitReadyAndRemote(int milliseconds) override {
    platform::Semaphore* ready = CTRL_SwatheSemaphore();
    platform::Event* remote = CTRL_RemoteModeEvent();
    if (ready == nullptr || remote == nullptr) {
      // Sleeping for the whole time-out keeps a caller that polls in a loop from spinning while
      // the machine control has not created its objects.
      platform::SleepMs(milliseconds);
      return false;
    }
    if (always_remote_) return ready->Wait(milliseconds);
    // Remote first (a manual event is not consumed), then one ready swathe.
    const std::int64_t until = platform::MonotonicMs() + milliseconds;
    // Taking the swathe first would lose it if remote mode then timed out. Both waits share one
    // time-out: with 500 ms allowed and remote mode set after 200 ms, about 300 ms remain for the
    // swathe.
    if (!remote->Wait(milliseconds)) return false;
    // The floor of 0 turns an overrun into a plain try, so a swathe that is already waiting is
    // still taken.
    const std::int64_t left = std::max<std::int64_t>(0, until - platform::MonotonicMs());
    return ready->Wait(left);
  }
  bool WaitRemote(int milliseconds) override {
    // Returns at once, without looking at the event, so SetRemoteEvent has no influence on this
    // answer in always-remote mode.
    if (always_remote_) return true;
    platform::Event* remote = CTRL_RemoteModeEvent();
    if (remote == nullptr) {
      platform::SleepMs(milliseconds);
      return false;
    }
    return remote->Wait(milliseconds);
  }
  void SetRemoteEvent(bool set) override {
    if (platform::Event* remote = CTRL_RemoteModeEvent()) set ? remote->Set() : remote->Reset();
  }

  int HeadState() override { return ::Heads().state.load(); }
  bool HeadsDisabled() override { return HeadSimulation; }
  void ReleaseSwathePrinted() override { print::SwathePrintedSemaphore().Release(); }
  bool WaitSwathePrinted(int milliseconds) override {
    return print::SwathePrintedSemaphore().Wait(milliseconds);
  }
  void Command32() override {
    // The hook may be unset, in which case nothing is sent; PollStatus below answers 0 in the same
    // case.
    if (const auto& c = print::CurrentControlHeadCalls().command32) c();
  }
  void ReadInkUsage() override {
    if (print::HeadClient* client = print::CurrentHeadClient()) client->ReadInkUsage();
  }
  int PollStatus() override {
    const auto& c = print::CurrentControlHeadCalls().poll_status;
    return c ? c() : 0;
  }
  bool Spit(int kind, int parameter) override { return ZavHC_Spit(kind, parameter); }
  bool HeadSpitReady() override { return ZavHC_GetHeadSpit(); }
  void SetSpittingInProgress(bool on) override { spitting.store(on); }
  bool StartPrinting() override {
    // An installed hook decides alone. The code below serves a control that runs without one and
    // only moves the job state.
    if (const auto& c = print::CurrentControlHeadCalls().start_printing) return c();
    std::int32_t state = JobState.load();
    // A failed exchange reloads the state, so an abort that arrives between the load and the
    // exchange ends the loop instead of being overwritten by kJobPrinting.
    while (state != kJobAborting && !JobState.compare_exchange_weak(state, kJobPrinting)) {
    }
    // The state is read again because an abort may also arrive just after the exchange; the caller
    // then gets false.
    return JobState.load() != kJobAborting;
  }
  void SuspendHeadPrinting() override { HEAD_SuspendPrinting(1); }
  void ReleasePrintedSwathe() override { print::ReleasePrintedSwathe(); }
  void RaiseError(int code, int sub_code) override {
    if (QELapp* app = GetApp()) app->RaiseError(code, sub_code, 0, 0, nullptr);
  }

  std::int32_t Position(char axis) override {
    // X is status channel 19 and Y is channel 5. Any other letter reads channel 10.
    switch (axis) {
      case 'X':
        return CTRL_GetStatus(19);
      case 'Y':
        return CTRL_GetStatus(5);
      default:
        return CTRL_GetStatus(10);
    }
  }
  bool Input(ControlInput input) override {
    switch (input) {
      case ControlInput::MediaPresent:
        return Units().StatusImage[92] != 0;
      case ControlInput::WasherUp:
        return UnitCommands().WasherUp != 0;
      // The operator keypad of models 12 and 13; 0 where there is none.
      case ControlInput::Button41:
        return Model12().UnwinderRevKey != 0;
      case ControlInput::Button42:
        return Model12().UnwinderFwdKey != 0;
      case ControlInput::Button121:
        return Model12().UnwinderFeedKey != 0;
    }
    // Reached only for a value outside the listed inputs, which counts as not pressed.
    return false;
  }
  // The machine's belt restart pause: set by a feed stop and by local mode, so the first feed
  // after an interruption starts slowly.
  bool MediaRestart() override { return Ctrl().BeltRestartPause.load() != 0; }
  void SetMediaRestart(bool on) override { Ctrl().BeltRestartPause.store(on ? 1 : 0); }
  bool RaisedZ() override { return Plotter().RaisedZ != 0; }
  void SetRaisedZ(bool on) override { Plotter().RaisedZ = on ? 1 : 0; }
  bool BeltBackMoveSkip() override { return Plotter().BeltBackMoveSkip != 0; }
  void ClearBeltBackMove() override { belt_back_move.store(0); }
  void SetLamps(int enabled, int lamp1, int lamp2) override {
    UvLampState& uv = Plotter().UvLamps;
    // A negative argument leaves that field as it is. SetLamps(-1, 1, 0) writes 1 to lamp[0] and 0
    // to lamp[1] and does not touch the enabled flag.
    if (enabled >= 0) uv.enabled = static_cast<std::uint8_t>(enabled);
    if (lamp1 >= 0) uv.lamp[0] = static_cast<std::uint8_t>(lamp1);
    if (lamp2 >= 0) uv.lamp[1] = static_cast<std::uint8_t>(lamp2);
  }
  void SetAverageSpeed(float speed) override {
    if (QELparm* p = QELparm::FindExisting("AverageProductionSpeed")) p->Set(speed, false);
  }
  void SetInkDustExhauster(bool on) override {
    IoStore(Plotter().Exauster, static_cast<std::uint8_t>(on ? 1 : 0));
  }
  void SetAsyncBusy(bool on) override { async_busy.store(on); }
  bool HasZDrive() override { return Plotter().ZAxisDevice != nullptr; }
  bool HasMediaDrive() override { return Plotter().YAxisDevice != nullptr; }
  bool MediaJogging() override {
    QELdrv* d = Plotter().YAxisDevice;
    // A machine without a media drive answers false, as MediaMoving does, so a wait for standstill
    // ends at once there.
    return d != nullptr && d->IsJogging(Plotter().YAxis);
  }
  void InvalidateMediaPosition() override {
    if (QELdrv* d = Plotter().YAxisDevice)
      d->SetConfig("InvalidateLastRequestedPosition", 1, {}, {});
  }
  int MediaAcceleration() override { return Plotter().BeltAcceleration.Load(); }
  int MediaDeceleration() override { return Plotter().BeltDeceleration.Load(); }
  void SetMediaRamps(int acceleration, int deceleration) override {
    // Without a media drive the new ramps are dropped. They go to the drive only; the belt figures
    // that MediaAcceleration and MediaDeceleration return are not changed here.
    if (QELdrv* d = Plotter().YAxisDevice) {
      d->SetConfig("Acceleration", acceleration, {}, {});
      d->SetConfig("Deceleration", deceleration, {}, {});
    }
  }
  bool MediaMoving() override {
    QELdrv* d = Plotter().YAxisDevice;
    return d != nullptr && d->IsMoving(Plotter().YAxis);
  }

  void ExternalSpeedControl(ExternalRoll roll, int action) override {
    // Anything other than the unwinder is treated as the winder, in this method and in the two
    // that follow.
    if (roll == ExternalRoll::Unwinder)
      ExtUnwinder_SpeedControl(Plotter(), action);
    else
      ExtWinder_SpeedControl(Plotter(), action);
  }
  // The side's learned roll direction: 0 until the unit has learned it.
  double ExternalSpeedFigure(ExternalRoll roll) override {
    const ExtSide side = roll == ExternalRoll::Unwinder ? kExtUnwinderSide : kExtWinderSide;
    return ExtRolls().data[side].rollDirection.Get();
  }
  double RollDiameter(ExternalRoll roll) override {
    return roll == ExternalRoll::Unwinder ? Units().UnwinderDiameter.Value()
                                          : Units().WinderDiameter.Value();
  }
  void RequestMovingRoll() override { Plotter().MovingRollState[0] = 1; }
  // The id is compared first, so that an undefined parameter 50 counts as switched off.
  bool PressureRollEnabled() override { return parms[50].Id() == 50 && parms[50].Value() != 0; }
  bool PressureRollDown() override { return CTRL_GetStatus(96) != 0; }
  bool PressureRollLowerPending() override {
    return CurrentJob().pressure_roll_down_request.load() != 0;
  }
  // Sets the same job flag that PressureRollLowerPending reads, so asking twice still leaves one
  // request.
  void RequestPressureRollLower() override { CurrentJob().pressure_roll_down_request.store(1); }
  // The moving roll's mode in force (0 stopped, 1 pendulum, 2 automatic).
  int PressureRollMode() override { return PressureRollAppliedMode.load(); }
  // The roll's move forward before it is lowered, while its drive still runs it.
  bool PressureRollMoving() override {
    QELdrv* d = Plotter().MovingRollDevice;
    // The 0 must match the first argument of the Move call in MovePressureRollDrive, since this
    // method reports on that move.
    return d != nullptr && d->IsMoving(0);
  }
  // Forward by up to 100 mm, keeping 300 counts inside the roll's range.
  void MovePressureRollDrive() override {
    PLOTTER& m = Plotter();
    QELdrv* d = m.MovingRollDevice;
    if (d == nullptr) return;
    const double range = NamedParm("Motion.PressureRoll.MaxRange");
    // The distance is in counts, and the smaller limit wins. With a range of 10000 and status 88
    // at 9000, 700 counts remain after the margin; at 20 counts per mm the length limit is 2000,
    // so the roll moves 700.
    const double by_range = range - CTRL_GetStatus(88) - 300;
    const double by_length = 100 * m.Introduction.RollCountsPerMm.Load();
    const auto distance = static_cast<int>(std::min(by_range, by_length));
    d->Move(0, 1, distance, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  }
  void SetPressureRollSlow(bool on) override { CurrentJob().slow_feed.store(on ? 1 : 0); }
  void RequestWasherRun(int milliseconds) override { Units().WasherRunTime = milliseconds; }
  bool HasBlade() override { return Plotter().WasherDevice != nullptr; }
  bool BladeMoving() override {
    QELdrv* d = Plotter().WasherDevice;
    // The 3 must match the first argument that MoveBlade passes, or the wait would watch something
    // else than the blade.
    return d != nullptr && d->IsMoving(3);
  }
  void MoveBlade(int position) override {
    if (QELdrv* d = Plotter().WasherDevice)
      d->Move(3, 0, position, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  }
  bool BladeCleaningRequested() override { return Plotter().BladeCleaningRequest != 0; }
  void ClearBladeCleaningRequest() override { Plotter().BladeCleaningRequest = 0; }
  void HeadsCleaning(int intensity) override {
    // The entry is a pointer that may be unset; the cleaning request is then ignored.
    if (CTRL_HeadsCleaningEntry) CTRL_HeadsCleaningEntry(intensity);
  }
  // The automatic cleaning's inks (parameters 141 to 148) become the cleaning selection (131 to
  // 138).
  void SelectAutoCleanInks() override {
    // Parameter 141 + k is copied to 131 + k, so k = 2 copies 143 to 133. A missing target is
    // skipped, while a missing source writes 0.
    for (int k = 0; k < 8; ++k)
      if (parms[131 + k].Id() == 131 + k) parms[131 + k].Set(ParmById(141 + k), false);
  }
  void AddCounters(int passes, double carriage_mm, double media_m, double area_m2) override {
    PlxApp* app = GetPlxApp();
    // Passes finished without an application object are not counted.
    if (app == nullptr) return;
    MachineCounters& c = app->MachineData().counters();
    // fetch_add makes each addition one atomic step, so no concurrent update of that counter is
    // lost. The four counters are still updated separately, so a reader may see some of them ahead
    // of the others.
    c.carriage_scans.fetch_add(passes);
    c.carriage_travel_mm.fetch_add(carriage_mm);
    c.printed_linear_m.fetch_add(media_m);
    c.printed_square_m.fetch_add(area_m2);
  }

  // The unnamed settings, set by the pages that own them.
  std::atomic<int> washer_run_seconds{0};
  std::atomic<int> washer_run_interval_m{0};
  // Handed out by Settings and set back to 0 by ClearBeltBackMove, which leaves the distance below
  // as it was.
  std::atomic<int> belt_back_move{0};
  std::atomic<double> belt_back_move_mm{0};
  // Settings combines this with print::NoPressureRoll(), so clearing it alone may not bring the
  // roll back into use.
  std::atomic<bool> no_pressure_roll{false};
  std::atomic<bool> spitting{false};
  std::atomic<bool> async_busy{false};

 private:
  // Fixed at construction, so the wait methods can read it without synchronisation.
  const bool always_remote_;
};

// Set at the end of the first installation; a value other than null makes later calls of
// InstallPrintControl return early.
std::atomic<print::PrintJobControl*> installed{nullptr};

}  // namespace

// Needs the application object to exist already, because the remote choice is taken from its
// command line once and kept. The links and the control are static, so the pointers handed out
// below stay valid after the function returns.
void InstallPrintControl() {
  if (installed.load() != nullptr) return;
  const PlxApp* app = GetPlxApp();
  // Both conditions are needed: "-remote" on a real machine does not bypass the remote-mode wait.
  // The option is found anywhere in the command line, even inside a longer word.
  const bool always_remote =
      SimulatorMode && app != nullptr && app->CommandLine().find("-remote") != std::string::npos;
  // The plan and the machine come before the control because the control is built from them; being
  // static, they are also destroyed after it.
  static PlanLink plan;
  static ControlLink machine(always_remote);
  static print::PrintJobControl control(machine, &plan);
  // The pass loop's head-controller calls: command 32 after each pass, the status poll behind a
  // head time-out, and the heads heated before the first pass. The job speed stays the job's
  // x resolution.
  print::SetControlHeadCalls({.command32 = [] { ZavHC_Command32(); },
                              .poll_status = [] { return ZavHC_PollStatus(); },
                              .start_printing = [] { return StartPrinting(); },
                              .job_speed = {}});
  // The head-controller calls are already in place here, so whoever obtains the control from now
  // on finds them set.
  installed.store(&control);
  print::PrintJobControl::Install(&control);
  print::SetPrintControl(&control);
}


// Each call makes a separate link with its own unnamed settings, all starting at 0 or false.
// Changing them does not affect the link that InstallPrintControl made, but both act on the same
// global machine objects.
std::unique_ptr<print::PrintControlMachine> MakeControlLink(bool always_remote) {
  return std::make_unique<ControlLink>(always_remote);
}

// The caller owns the plan link, which has no fields and reads the shared machine objects on each
// call.
std::unique_ptr<print::PlanMachine> MakePlanLink() { return std::make_unique<PlanLink>(); }

/*
 * Drives the motion unit over CANopen: received bits and words become axis states and machine
 * channels, outputs go back, and parameter pages, status reads and error reports are handled
 * alongside. Startup reads the status object and writes the first pages; from then on Execute
 * makes one pass per cycle, inputs first, then outputs and state machines, then SDO traffic and
 * errors. Callers on other threads post no transfer themselves: they fill staged_ or raise a
 * request flag and wait for the cycle to clear it. The cycle merges staged bytes into page_ and
 * keeps at most one posted transfer in flight, tracked by in_flight_. The ramp sum and the error
 * mapping are free functions that need no unit object.
 */
#include "machine/units/legacy_motion_unit.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "app/core/plx_startup.h"
#include "fieldbus/acc_sdo.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/units/firmware_update.h"
#include "machine/units/legacy_washer.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include <cstdio>
#include <new>

// With n 3, scale 512, knee 2 and start 1, g is 1 and h is 2: step 0 adds nothing, steps 1 and 2
// add 2 each, step 3 adds 3, and the result is 7. A negative n runs no step and gives 0.
int LegacyAccDecRamp(int n, int scale, int knee, int start) {
  constexpr int kSteps = 512;
  // Single precision matters here: a double sum could round differently and, after the final
  // truncation, differ from the unit by a count.
  const float g = static_cast<float>(scale) / static_cast<float>(kSteps);
  const float h = static_cast<float>(knee) * g;
  float sum = 0.0f;
  // Steps from 512 on add nothing: the loop stops there, whatever n says.
  const int last = std::min(n, kSteps - 1);
  for (int i = 0; i <= last; ++i) {
    if (i < start)
      sum = 0.0f;
    else if (i < knee)
      sum += h;
    else
      sum += static_cast<float>(i) * g;
  }
  // A start beyond the last step that adds anything restarts the sum up to n.
  if (n >= kSteps && start >= kSteps) sum = 0.0f;
  return static_cast<int>(sum);
}

namespace {

constexpr int kUnitError = 500;
// The unit's axis records: X, Y, Z, S, the wiper and one spare.
constexpr int kAxisRecords = 6;

bool OneOf(int e, std::initializer_list<int> list) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

}  // namespace

// The numbers with a code of their own are tested first and the hundreds rule catches the rest, so
// a new special case has to go above the range checks. For example 202 gives axis 1, code 512,
// sub-codes 2 and 202.
LegacyUnitErrorRaise LegacyMotionUnitError(int e) {
  // Integer division truncates toward zero: 215 gives 1, anything from -99 to 99 gives -1 (the
  // unit itself), and -150 gives -2, which the range check below turns into a unit error.
  const int axis = e / 100 - 1;
  const auto on_axis = [&](int a, int code, int sub1, int sub2) {
    return LegacyUnitErrorRaise{true, a, code, sub1, sub2};
  };
  // "Home not executed" of X, Y, Z and S.
  if (OneOf(e, {3, 4, 22, 59}))
    return on_axis(e == 3 ? 0 : e == 4 ? 1 : e == 22 ? 2 : 3, 508, e, 0);
  if (OneOf(e, {101, 201, 301})) return on_axis(axis, 512, 1, e);
  if (OneOf(e, {102, 202, 302})) return on_axis(axis, 512, 2, e);
  if (OneOf(e, {107, 207, 307})) return on_axis(axis, 514, 0, 0);
  if (OneOf(e, {108, 208, 308})) return on_axis(axis, 514, 1, 0);
  if (OneOf(e, {115, 215, 315})) return on_axis(axis, 511, e, 0);
  // These numbers return the default record with raise false, so the caller reports nothing for
  // them.
  if (OneOf(e, {30, 111, 112, 117, 118, 211, 212, 311, 312, 317, 318, 417, 418}))
    return LegacyUnitErrorRaise{};
  if (e >= 501 && e <= 599) return on_axis(-1, kUnitError, 2, e - 500);
  // No axis record for these hundreds: the unit's own error, the number kept.
  if (axis >= kAxisRecords || axis < -1) return on_axis(-1, kUnitError, e, 0);
  // Reached with axis -1 to 5. An unlisted number below 100, such as 17, still has axis -1 and so
  // becomes the unit's own error.
  return on_axis(axis, kUnitError, e, 0);
}

namespace {

constexpr std::uint16_t kStatusIndex = 0x2510;
constexpr std::uint16_t kParameterIndex = 0x2500;
// The digits add up to 20, which is kStatusSize; the digits of each page layout below likewise add
// up to kPageSize. A change of size needs its layout changed too.
constexpr const char* kStatusLayout = "442222112";
constexpr const char* kPageLayouts[2] = {
    "22111144444444222222222222222222111111111111111111111111",
    "4444444444222222222222222222111111111111111111111111"};
constexpr int kRetryPauseMs = 50;
// Counts the first try as well: three refusals are followed by another post, the fourth raises the
// error.
constexpr int kPageAttempts = 4;
constexpr int kResetDelayMs = 1600;
constexpr int kResetAnswerMs = 1000;

// Receive bits.
constexpr int kErrorFlag = 30;
// Buttons: "P.Roll button", "Belt fwd.but.", "Belt rev.but.", "Rear pause" and their commands.
constexpr int kButtonBits[4] = {17, 16, 15, 11};
constexpr int kButtonCommands[4] = {8, 103, 104, 9};
// Transmit bits.
constexpr int kResetErrorBit = 16;
constexpr int kXFaultCheckBit = 154;

// The Put helpers set changed but never clear it, so one flag can collect the result of many
// calls. The value is cut to the field's width before comparing, so 70000 is stored as 4464 and a
// later 70000 counts as no change.
void Put16(std::uint8_t* page, int at, std::int32_t v, bool& changed) {
  const auto value = static_cast<std::int16_t>(v);
  if (std::memcmp(page + at, &value, 2) != 0) changed = true;
  std::memcpy(page + at, &value, 2);
}
void Put8(std::uint8_t* page, int at, std::int32_t v, bool& changed) {
  const auto value = static_cast<std::uint8_t>(v);
  if (page[at] != value) changed = true;
  page[at] = value;
}

void Put32(std::uint8_t* page, int at, std::int32_t value, bool& changed) {
  if (std::memcmp(page + at, &value, 4) != 0) changed = true;
  std::memcpy(page + at, &value, 4);
}

std::int64_t NowMs() { return platform::MonotonicMs(); }

double Parm(const char* name) { return QELparm::Find(name)->Value(); }

// A double truncated toward zero into 32 bits (0 for what is not a number).
std::int32_t Trunc32(double v) {
  if (!(v == v)) return 0;
  // Converting an out-of-range double to an integer is undefined in C++, so both ends are clamped
  // before the cast.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// The washer's water flow: the low nibble counts tens up to 50, the high one the tens above.
std::uint8_t WaterFlowByte(double flow) {
  // A flow of 73 gives low 5 (7 clamped) and high 2, so the byte is 0x25. The low nibble never
  // falls below 1: a flow of 0 gives 0x01.
  const int low = std::clamp(Trunc32(flow / 10), 1, 5);
  const int high = std::clamp(Trunc32((flow - 50) / 10), 0, 5);
  return static_cast<std::uint8_t>(high << 4 | low);
}

using legacy_unit::Channel;
using legacy_unit::IoStoreChanged;
using legacy_unit::SetChannel;
using legacy_unit::SetRawChanged;
using legacy_unit::StoreChanged;

// The offset is in bytes: 0 takes the lower half of the 64-bit word and 4 the upper. The cast
// through an unsigned type keeps just the wanted bits before the sign is applied.
std::int32_t Le32(std::uint64_t word, int at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> (8 * at)));
}
std::int16_t Le16(std::uint64_t word, int at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(word >> (8 * at)));
}

}  // namespace

// A ramp of 250 gives 400. Zero is answered before the division, and the quotient loses its
// fraction.
std::int32_t Legacy_Motion_PLC::PerRamp(std::int32_t v) {
  return v == 0 ? 0 : Trunc32(100000.0 / v);
}

// Writes the live page, not the staged copy, so it belongs to the loop thread. The merge in
// ServiceSdoRequests skips the move fields and therefore does not overwrite them with staged
// values.
void Legacy_Motion_PLC::PutPage16(int at, std::int32_t value, bool& changed) {
  Put16(page_[0], at, value, changed);
}

void Legacy_Motion_PLC::PutPage32(int at, std::int32_t value, bool& changed) {
  Put32(page_[0], at, value, changed);
}

// Returns null when the allocation fails, because of the nothrow form; the caller has to check.
Legacy_Motion_PLC* Legacy_Motion_PLC::Create(const char* variant, const char* name, int unit_id,
                                             const char* address, FieldBusManager& bus) {
  return new (std::nothrow) Legacy_Motion_PLC(variant, name, unit_id, address, bus);
}

Legacy_Motion_PLC::Legacy_Motion_PLC(const char* variant, const char* name, int unit_id,
                                     const char* address, FieldBusManager& bus)
    : QELdrv(name, unit_id), bus_(bus) {
  // Decides whether the second parameter page is filled and sent, as well as which firmware name
  // is used.
  motion3_ = std::strstr(variant, "Motion3") != nullptr;
  firmware_name_ = motion3_ ? "Motion3step2" : "Motion1step2";
  legacy_unit::SetUnitBus(bus_);
  acc_ = CreateAccessor(&bus_, name, address, this);
  static const char* const kAxisNames[] = {"X", "Y", "Z", "S", "Wiper"};
  for (int a = 0; a < 5; ++a) SetAxisName(a, kAxisNames[a]);
  static constexpr std::initializer_list<const char*> kMoveStates = {
      "IDLE", "INIT", "SET_PARMS", "START", "START2", "WAIT BEGIN", "WAIT END", "END", "ERROR"};
  static constexpr std::initializer_list<const char*> kYZStates = {
      "IDLE", "INIT", "SET_PARMS", "START", "WAIT BEGIN", "WAIT END", "END", "ERROR"};
  static constexpr std::initializer_list<const char*> kHomeStates = {
      "IDLE", "START", "WAIT BEGIN", "WAIT END", "END", "ERROR"};
  static constexpr std::initializer_list<const char*> kJogStates = {
      "IDLE", "START", "WAIT BEGIN", "WAIT RELEASE", "WAIT END", "END"};
  x_move_.Init("Motion::X Move", kMoveStates);
  y_move_.Init("Motion::Y Move", kYZStates);
  z_move_.Init("Motion::Z Move", kYZStates);
  x_home_.Init("Motion::X Home", kHomeStates);
  z_home_.Init("Motion::Z Home", {"IDLE", "START", "WAIT BEGIN", "WAIT END", "END"});
  jog_[0].Init("Motion::X Jog", kJogStates);
  jog_[1].Init("Motion::Y Jog", kJogStates);
  jog_[2].Init("Motion::Z Jog", kJogStates);
  encoder_phase_.Init("ReadEncoder", {"IDLE", "WAIT READY OFF", "SEND CMD", "WAIT", "END"});
  // Both pages are written to the same object and subindex, and byte 99 carries the page's index.
  // It is set in both copies because the merge compares and copies this byte too.
  page_[0][99] = staged_[0][99] = 0;
  page_[1][99] = staged_[1][99] = 1;
  // Without an accessor the object still exists, but has_accessor_ stays false and Execute and
  // Startup return at once.
  if (acc_ == nullptr) return;
  acc_->supervision = ACC_DEV::kNodeGuarding;
  // Four pairs are needed because the decoding below reads receive PDOs up to index 3.
  for (int i = 0; i < 4; ++i) {
    acc_->AddRxPDO(nullptr, 0, 0);
    acc_->AddTxPDO(nullptr, 0);
  }
  status_object_ = ACC_SDO::CreateRx(acc_, kStatusIndex, 0, kStatusSize, status_, kStatusSize);
  status_object_->SetLayout(kStatusLayout);
  for (int p = 0; p < 2; ++p) {
    page_object_[p] =
        ACC_SDO::CreateTx(acc_, kParameterIndex, 0, kPageSize, page_[p], kPageSize);
    page_object_[p]->SetLayout(kPageLayouts[p]);
  }
  // Set last, with release order, so a thread that sees it true also sees the finished objects.
  has_accessor_.store(true, std::memory_order_release);
}

Legacy_Motion_PLC::~Legacy_Motion_PLC() = default;

// Bit and SetBit dereference acc_, so they may run only while it is set; Execute and Unload test
// it first.
bool Legacy_Motion_PLC::Bit(int bit) const { return legacy_unit::ReceivedBit(*acc_, bit); }

void Legacy_Motion_PLC::SetBit(int bit, bool on) { legacy_unit::SetTransmitBit(*acc_, bit, on); }

int Legacy_Motion_PLC::SetConfig(const char* key, ConfigArg axis_arg, ConfigArg first,
                                 ConfigArg second) {
  const auto v1 = static_cast<std::int32_t>(first.Int());
  const auto v2 = static_cast<std::int32_t>(second.Int());
  const auto axis = axis_arg.Int();
  // Handled before the axis check because this setting belongs to no axis, so any axis argument is
  // accepted.
  if (strcasecmp(key, "AdjustJogSpeed") == 0) {
    adjust_jog_speed_ = v1;
    return 1;
  }
  // Other axes are ignored yet still answered with 1, as are unknown keys, so the return value
  // does not tell whether a setting was stored.
  if (axis != 0 && axis != 1) return 1;
  const int a = static_cast<int>(axis);
  // Approach, MinThreshold and the keep values reach the page only when it is staged again by
  // UpdateParameters or Startup; CheckDriverFault for axis 0 is read in every cycle.
  if (strcasecmp(key, "Approach") == 0) approach_[a] = v1;
  else if (strcasecmp(key, "MinThreshold") == 0) min_threshold_[a] = v1;
  else if (strcasecmp(key, "CheckDriverFault") == 0) check_driver_fault_[a] = v1;
  else if (strcasecmp(key, "KeepPosition") == 0) {
    keep1_[a] = v1;
    keep2_[a] = v2;
  }
  return 1;
}

int Legacy_Motion_PLC::GetText(const char* key, std::span<char> out, int) {
  if (strcasecmp(key, "ErrorMessage") == 0 || strcasecmp(key, "WarningMessage") == 0) {
    if (!out.empty()) out[0] = '\0';
    return 0;
  }
  // The range is the return value itself; out is left untouched.
  if (strcasecmp(key, "EncoderRange") == 0) return 0x7FFFFFFF;
  return 0;
}

// Polls for about steps x step_ms, so 100 and 10 wait roughly one second. It must not run on the
// loop thread, which is the one that clears the flags.
bool Legacy_Motion_PLC::WaitCleared(std::atomic<bool>& flag, int steps, int step_ms) {
  for (int i = 0; i < steps; ++i) {
    if (!flag.load(std::memory_order_acquire)) return true;
    platform::SleepMs(step_ms);
  }
  // One more look catches a flag cleared during the last sleep.
  return !flag.load(std::memory_order_acquire);
}

// The caller holds stage_mutex_, and no page may be waiting for its merge while the cycle runs. A
// change is measured against the previously staged value, not against what the unit last accepted.
bool Legacy_Motion_PLC::StagePagesLocked(bool changed[2]) {
  // The caller-owned fields; the move fields are the cycle's.
  std::uint8_t* p0 = staged_[0];
  changed[0] = changed[1] = false;
  bool& c0 = changed[0];
  const UnitsRecord& units = Units();
  const AxisSettingsRecord& settings = AxisSettings();
  const QELaxis* x = Axis(0);
  const QELaxis* y = Axis(1);
  Put16(p0, 0, units.FoldPauseThreshold, c0);
  Put16(p0, 2, units.FoldAbortThreshold, c0);
  Put8(p0, 4, Trunc32(Parm("Settings.Belt.StaticBarsTimeout")), c0);
  // The power loses its fraction before the integer scaling: 50.9 becomes 50, then 50 x 124 / 100
  // gives 62.
  Put8(p0, 5, Trunc32(Parm("Status.ElectrostaticBars.Power")) * 124 / 100, c0);
  Put8(p0, 6, settings.ZPositionTolerance / 500, c0);
  Put8(p0, 7, WaterFlowByte(Parm("Settings.Washer.WaterFlow")), c0);
  Put32(p0, 28, x->settings[QELaxis::kSoftLimitMax], c0);
  Put32(p0, 32, x->settings[QELaxis::kSoftLimitMin], c0);
  // Scaled by 1000 before truncation, so a factor of 1.5 is sent as 1500 and three decimals
  // survive.
  Put32(p0, 36, Trunc32(static_cast<double>(settings.ExtractionFactor.Load()) * 1000), c0);
  Put16(p0, 40, approach_[0], c0);
  Put16(p0, 42, approach_[1], c0);
  Put16(p0, 46, PerRamp(y->move_dec), c0);
  Put16(p0, 50, y->move_speed, c0);
  Put16(p0, 52, keep2_[1], c0);
  Put16(p0, 54, keep1_[1], c0);
  Put16(p0, 56, x->jog_speed, c0);
  Put16(p0, 58, y->jog_speed, c0);
  Put16(p0, 62, PerRamp(y->move_acc), c0);
  Put16(p0, 64, x->home_params[1], c0);
  Put16(p0, 66, x->home_params[0], c0);
  Put16(p0, 70, settings.PressureRollTimeout, c0);
  Put16(p0, 74, settings.HeatersTimeoutPage, c0);
  Put8(p0, 77, min_threshold_[0], c0);
  Put8(p0, 78, min_threshold_[1], c0);
  Put8(p0, 80, settings.HeatersTimeoutPageValue, c0);
  Put8(p0, 81, settings.DryerPower, c0);
  Put8(p0, 82, Trunc32(Parm("Motion.Belt.UnwinderSpeed")), c0);
  Put8(p0, 83, Trunc32(Parm("Motion.Belt.WinderSpeed")), c0);
  Put8(p0, 84, Trunc32(units.FoldSensibility), c0);
  Put8(p0, 85, Parm("Status.Extraction") == 1, c0);
  // Rewritten every time, never a change of its own.
  std::memset(p0 + 72, 0, 2);
  // On other variants page 1 is left alone and changed[1] stays false, so it is not published by
  // UpdateParameters.
  if (motion3_) {
    std::uint8_t* p1 = staged_[1];
    bool& c1 = changed[1];
    Put32(p1, 4, Trunc32(Parm("Motion.PressureRoll.MaxRange")), c1);
    Put32(p1, 8, Trunc32(Parm("Motion.PressureRoll.MinRange")), c1);
    Put32(p1, 12, Trunc32(Parm("Motion.PressureRoll.StopMargin")), c1);
    Put32(p1, 16, Trunc32(Parm("Motion.PressureRoll.StartMargin")), c1);
    // Truncation comes after the multiplication, so 0.25 is sent as 25 instead of 0.
    Put32(p1, 20, Trunc32(Parm("Motion.PressureRoll.Kspeed") * 100), c1);
    Put32(p1, 24, Trunc32(Parm("Motion.PressureRoll.ReturnSpeed")), c1);
    Put32(p1, 28, Trunc32(Parm("Motion.PressureRoll.SlowSpeed")), c1);
    Put16(p1, 40, Trunc32(Parm("Motion.PressureRoll.ReturnSpeedInc")), c1);
    Put16(p1, 42, Trunc32(Parm("Motion.PressureRoll.ReturnSpeedDec")), c1);
    Put16(p1, 44, Trunc32(Parm("Motion.PressureRoll.PendulumSpeed") * 10), c1);
  }
  return changed[0] || changed[1];
}

void Legacy_Motion_PLC::SnapshotParameters() {
  bars_enable_.store(Parm("Status.ElectrostaticBars.Enable") != 0, std::memory_order_relaxed);
  bars_discharge_.store(Parm("Status.ElectrostaticBars.Discharge") != 0,
                        std::memory_order_relaxed);
  roll_heater_.store(Parm("Status.PressureRollTemperatureSetpoint") != 0,
                     std::memory_order_relaxed);
  moving_roll_option_.store(Parm("Options.EnableMovingRoll") != 0, std::memory_order_relaxed);
}

// Returns true once each changed page has been merged and its transfer served, false on a
// time-out. A request is also cleared when its transfer finally fails, so true does not prove that
// the unit accepted the page.
bool Legacy_Motion_PLC::UpdateParameters() {
  bool changed[2];
  {
    std::lock_guard lock(stage_mutex_);
    // Taken before the waits, so these switches reach the cycle even if the pages time out below.
    SnapshotParameters();
    // A staged page the cycle has not merged yet is refilled in place: wait for the merge so
    // the cycle never copies a page this caller is writing.
    for (int p = 0; p < 2; ++p)
      if (!WaitCleared(staged_ready_[p], 100, 10)) return false;  // still pending: served later
    StagePagesLocked(changed);
    // The release store hands the page to the cycle; from here it must not be written until the
    // cycle clears the flag.
    for (int p = 0; p < (motion3_ ? 2 : 1); ++p)
      if (changed[p]) staged_ready_[p].store(true, std::memory_order_release);
  }
  if (!has_accessor_.load(std::memory_order_acquire)) return true;
  // The merge is awaited before the transfer, and the order matters: the cycle raises
  // page_request_ during the merge, so looking at it earlier could find it still clear and report
  // success too soon.
  for (int p = 0; p < (motion3_ ? 2 : 1); ++p)
    if (changed[p] && !WaitCleared(staged_ready_[p], 100, 10)) return false;
  for (int p = 0; p < (motion3_ ? 2 : 1); ++p)
    if (changed[p] && !WaitCleared(page_request_[p], 100, 10)) return false;
  return true;
}

bool Legacy_Motion_PLC::UpdateEncoders() {
  if (!has_accessor_.load(std::memory_order_acquire)) return true;
  encoder_request_.store(true, std::memory_order_release);
  // Waits up to 2000 polls of 1 ms, about two seconds.
  return WaitCleared(encoder_request_, 2000, 1);
}

bool Legacy_Motion_PLC::ReadStatus() {
  if (!has_accessor_.load(std::memory_order_acquire)) return true;
  const std::int64_t last = last_status_ms_.load(std::memory_order_acquire);
  // A reading less than 50 ms old is reused, which keeps frequent callers from loading the bus. A
  // negative time means no read has finished yet.
  if (last >= 0 && NowMs() - last < 50) return true;
  if (DebugLevel() > 3) LogPrint(GetLog(), LogCategory(), "ReadStatus");
  status_request_.store(true, std::memory_order_release);
  // A time-out leaves the request raised, so the cycle can still serve it after this caller has
  // given up.
  if (!WaitCleared(status_request_, 1000, 1)) return false;
  // The machine's status 189 is the value just read: the carriage speed calibration measures it.
  IoStore(Plotter().Io.motion_status, status_value_.load(std::memory_order_relaxed));
  last_status_ms_.store(NowMs(), std::memory_order_release);
  return true;
}

void Legacy_Motion_PLC::DecodeInputs() {
  PLOTTER& m = Plotter();
  SetChannel(1, Bit(13));    // emergency
  // This input is inverted: the channel is on while the bit is off.
  SetChannel(61, !Bit(10));  // covers open
  SetChannel(66, Bit(4));    // safety devices off
  QELaxis* x = Axis(0);
  StoreChanged(x->home_input, Bit(40));
  StoreChanged(x->neg_limit, Bit(48));
  StoreChanged(x->pos_limit, Bit(49));
  QELaxis* z = Axis(2);
  StoreChanged(z->home_input, Bit(41));
  StoreChanged(z->neg_limit, Bit(42));
  StoreChanged(z->pos_limit, Bit(43));
  SetChannel(84, Bit(53));  // fold abort
  SetChannel(86, Bit(54));  // fold pause
  SetChannel(93, Bit(50));  // extraction sensor
  SetChannel(94, Bit(52));  // extraction stop
  SetChannel(63, Bit(51));  // thermal switch
  // The drives' fault and the reference marks of X and Z.
  const bool fault = Bit(2);
  for (int a = 0; a < 3; ++a) {
    StoreChanged(Axis(a)->fault, fault);
    StoreChanged(Axis(a)->ready, !fault);
  }
  StoreChanged(z->ref_done, Bit(8));
  StoreChanged(x->ref_done, Bit(9));
  // This word also carries the error number in bytes 0 and 1, read by HandleUnitError; the fold
  // inputs use bytes 4 to 7.
  const std::uint64_t folds = acc_->Rx(3).own_value;
  const auto scaled = [](ScaledPoint& point, std::int16_t raw) {
    const double gain = point.gain;
    // With no gain the point keeps its old value; this also avoids a division by zero.
    if (gain == 0.0) return;
    // Turns the unit's reading back into the point's raw value: a reading of 300 with offset 100
    // and gain 2 is stored as 100.
    SetRawChanged(point, static_cast<std::int16_t>(Trunc32((raw - point.offset) / gain)));
  };
  scaled(m.FoldAbortInput, Le16(folds, 4));
  scaled(m.FoldPauseInput, Le16(folds, 6));
}

void Legacy_Motion_PLC::CopyEncoders() {
  // X and Y in the second receive PDO, S and Z in the third; the image's slots are Y, Z, X, S.
  const std::uint64_t xy = acc_->Rx(1).own_value;
  const std::uint64_t sz = acc_->Rx(2).own_value;
  const std::int32_t values[4] = {Le32(xy, 0), Le32(xy, 4), Le32(sz, 4), Le32(sz, 0)};  // X Y Z S
  // Indexed by axis number: X, axis 0, goes to image slot 2 and Y, axis 1, to slot 0.
  constexpr int kSlot[4] = {2, 0, 1, 3};
  for (int a = 0; a < 4; ++a) {
    StoreChanged(Axis(a)->actual_value, values[a]);
    IoStoreChanged(Plotter().Io.position[kSlot[a]], values[a]);
  }
}

void Legacy_Motion_PLC::Buttons() {
  for (int i = 0; i < 4; ++i) {
    const bool on = Bit(kButtonBits[i]);
    // Only a change passes, so a held button posts its command once. The release is just
    // remembered, which arms the next press.
    if (on == buttons_[i]) continue;
    if (on) GetErrorRegistry().PostPanelCommand(kButtonCommands[i], 1);
    buttons_[i] = on;
  }
  SetChannel(184, Bit(17));
  SetChannel(185, Bit(16));
  SetChannel(186, Bit(44));
  SetChannel(187, Bit(46));
  SetChannel(188, Bit(11));
}

void Legacy_Motion_PLC::Beeper() {
  constexpr int kBeeperBit = 55;
  // Silencing also clears the phase and the timer, so the next beep starts afresh and not in the
  // middle of an old pattern.
  if (Channel(80) == 0) {
    SetBit(kBeeperBit, false);
    if (beeper_on_) beeper_on_ = false;
    if (beeper_timer_.start != 0) beeper_timer_.start = 0;
    return;
  }
  const std::int32_t* ms = Plotter().Io.beeper_ms;  // on, off
  // The duration is that of the phase now running: entry 0 while sounding, entry 1 while silent.
  if (!beeper_timer_.Elapsed(IoLoad(ms[beeper_on_ ? 0 : 1]))) return;
  beeper_on_ = !beeper_on_;
  SetBit(kBeeperBit, beeper_on_);
  // Zeroing start and calling Elapsed straight away restarts the timer in the same cycle as the
  // toggle.
  beeper_timer_.start = 0;
  beeper_timer_.Elapsed(0);
}

void Legacy_Motion_PLC::Outputs() {
  PLOTTER& m = Plotter();
  // Pressure roll and belt side.
  SetChannel(96, Bit(12));
  SetBit(52, false);
  SetBit(155, bars_enable_.load(std::memory_order_relaxed));
  SetBit(152, bars_discharge_.load(std::memory_order_relaxed));
  const std::uint8_t roll_direction = m.MovingRollState[0];
  const int model = ModelId.load(std::memory_order_relaxed);
  // Models up to 2 and model 4 follow the parameter option; the others follow the roll's
  // direction. On model 3, direction 2 sets bit 54 but leaves bit 43 off, because that needs
  // direction 1.
  SetBit(54, (model <= 2 || model == 4) ? moving_roll_option_.load(std::memory_order_relaxed)
                                        : roll_direction != 0);
  SetBit(43, roll_direction == 1);
  SetBit(32, roll_heater_.load(std::memory_order_relaxed));
  SetChannel(97, Bit(7));  // rear door open
  SetChannel(83, Bit(6));  // fold detected
  SetChannel(92, Bit(5));  // fabric present
  IoStoreChanged(m.Io.external_stop_input, static_cast<std::uint8_t>(Bit(3)));
  // Washer: the raise output.
  SetBit(12, LegacyWasherRaiseCommand() != 0);
  // Lamps and beeper.
  SetBit(57, Channel(77) != 0);
  SetBit(56, Channel(76) != 0);
  Beeper();
  // Capping and the wiper's flags (the capping flags are channels 33 and 34 on ids 0 to 2).
  SetBit(60, Channel(44) != 0);
  // The capping drive follows the requested direction while enabled: position set is closed.
  const ControlState& ctrl = Ctrl();
  SetBit(4, ctrl.CappingDriveEnable.load(std::memory_order_relaxed) != 0);
  SetBit(5, ctrl.CappingOpenRequest.load(std::memory_order_relaxed) == 0);
  SetChannel(33, Bit(22));
  SetChannel(34, Bit(21));
  SetChannel(40, Bit(39));
  SetChannel(39, Bit(59));
  SetChannel(37, Bit(56));
  SetChannel(38, Bit(55));
  SetBit(36, Channel(43) != 0);
  // Drives' enables and keep-position bits.
  SetBit(3, Channel(17) != 0);
  // Channel 9 sets bits 19 and 20, channel 8 only bit 20. Channels 28 and 27 do the same with bits
  // 153 and 21 below.
  SetBit(19, Channel(9) != 0);
  SetBit(20, Channel(8) != 0 || Channel(9) != 0);
  SetBit(21, Channel(27) != 0 || Channel(28) != 0);
  SetBit(153, Channel(28) != 0);
  // The rest of the outputs.
  SetBit(49, m.PrintingON.value.load(std::memory_order_relaxed));
  SetBit(51, Channel(68) != 0);
  SetBit(50, false);
  SetBit(11, Channel(71) != 0);
  SetBit(10, Channel(73) != 0);
  SetBit(9, Channel(72) != 0);
  SetBit(7, Channel(70) != 0);
  SetBit(47, Channel(4) != 0);
}

void Legacy_Motion_PLC::ServePage(int p) {
  SdoResult r;
  if (page_object_[p]->Take(&r) != ACC_DEV::SdoState::Done) return;
  // Freed as soon as the answer is taken, whatever it says, so that a later pass can post again.
  in_flight_ = -1;
  if (r.ok) {
    static constexpr const char* kDone[2] = {"SDO TransmitUnitParameters(1) Done",
                                             "SDO TransmitUnitParameters(2) Done"};
    if (DebugLevel() != 0) LogText(GetLog(), LogCategory(), kDone[p]);
    retries_ = 0;
    page_request_[p].store(false, std::memory_order_release);
    return;
  }
  // The node refused the page (an abort of the transfer): it may take it a little later. The
  // transfer was posted quiet, so only this decides what is raised.
  if (r.result == platform::canopen::kSdoAborted) {
    ++retries_;
    LogPrint(GetLog(), LogCategory(), "SDO TransmitUnitParameters(%d) failed=%d", p + 1, retries_);
    // Returning here leaves page_request_ raised, which is what makes ServiceSdoRequests post the
    // page again.
    if (retries_ < kPageAttempts) {
      retry_timer_.start = 0;
      // Only page 0 waits out the pause; page 1 is posted again without it.
      if (p == 0) retry_timer_.Elapsed(kRetryPauseMs);
      return;
    }
    RaiseError(414, 0, 0, 0);
  } else {
    // Failures other than an abort are raised at once, with no further attempt.
    RaiseFieldBusError(&bus_, 1, 414, r.result, acc_->node, 0, nullptr);
  }
  // Giving up must clear the request too, or the page would be posted forever and its waiting
  // caller would run into the time-out.
  retries_ = 0;
  page_request_[p].store(false, std::memory_order_release);
}

// Works in a fixed order: merge staged bytes, finish the transfer in flight, then post at most one
// new one. Pages go before the status, and page 0 before page 1.
void Legacy_Motion_PLC::ServiceSdoRequests() {
  SetBit(42, false);
  // Merge the callers' staged fields (never the move fields) before anything is posted.
  for (int p = 0; p < 2; ++p) {
    // A page being sent is not touched; its staged copy waits until the transfer is over.
    if (in_flight_ == p || !staged_ready_[p].load(std::memory_order_acquire)) continue;
    bool changed = false;
    for (int at = 0; at < kPageSize; ++at) {
      // Fields the move state machines own on page 0.
      if (p == 0 && ((at >= 16 && at < 28) || (at >= 44 && at < 50) || (at >= 60 && at < 62) ||
                     (at >= 68 && at < 70)))
        continue;
      if (page_[p][at] != staged_[p][at]) changed = true;
      page_[p][at] = staged_[p][at];
    }
    // Whether or not a byte differed, the request stands raised after a merge, so a published page
    // is always followed by a transfer.
    if (changed || !page_request_[p].load(std::memory_order_relaxed))
      page_request_[p].store(true, std::memory_order_release);
    // Cleared after the request is raised, since UpdateParameters watches the two flags in that
    // order. Once it is clear, callers may write the staged page again.
    staged_ready_[p].store(false, std::memory_order_release);
  }
  if (in_flight_ == 0 || in_flight_ == 1) return ServePage(in_flight_);
  if (in_flight_ == 2) {
    SdoResult r;
    if (status_object_->Take(&r) != ACC_DEV::SdoState::Done) return;
    in_flight_ = -1;
    if (legacy_unit::WholeStatusAnswer(*this, r, kStatusSize)) {
      std::int32_t value = 0;
      std::memcpy(&value, status_ + 4, 4);
      status_value_.store(value, std::memory_order_relaxed);
      if (DebugLevel() >= 5) LogText(GetLog(), LogCategory(), "SDO Status Request Done");
    } else if (r.ok) {
      RaiseFieldBusError(&bus_, 1, 413, platform::canopen::kSdoProtocol, acc_->node, 0, nullptr);
    }
    // A failed read was raised by the accessor as the recorded fieldbus error.
    status_request_.store(false, std::memory_order_release);
    return;
  }
  for (int p = 0; p < (motion3_ ? 2 : 1); ++p) {
    if (!page_request_[p].load(std::memory_order_acquire)) continue;
    // The pause holds back everything behind it, page 1 and the status read included.
    if (p == 0 && retries_ != 0 && !retry_timer_.Elapsed(kRetryPauseMs)) return;
    // If the post is not taken, in_flight_ stays -1 and the request stays raised, so the next
    // cycle tries again.
    if (page_object_[p]->Post(nullptr, true)) in_flight_ = p;
    return;
  }
  if (status_request_.load(std::memory_order_acquire) && status_object_->Post()) in_flight_ = 2;
}

// Reports an error once when its flag appears, then runs the reset handshake: state 10 waits 1600
// ms and sets the reset bit, state 20 gives the unit 1000 ms to drop the flag.
void Legacy_Motion_PLC::HandleUnitError() {
  if (Bit(kErrorFlag)) {
    // The X and Y jogs are cancelled in every cycle while the flag is up, so a jog requested
    // during an error does not survive.
    ClearRequest(0, kJogRequest);
    ClearRequest(1, kJogRequest);
    if (!error_raised_) {
      std::uint64_t word = acc_->Rx(3).own_value;
      // The number is signed 16-bit, so 0xFFFF is read as -1. It is also copied into bytes 14 and
      // 15 of the status buffer.
      const auto e = static_cast<std::int16_t>(word & 0xFFFF);
      std::memcpy(status_ + 14, &e, 2);
      const LegacyUnitErrorRaise r = LegacyMotionUnitError(e);
      if (r.raise) {
        if (r.axis < 0)
          RaiseError(r.code, r.sub1, r.sub2, 0);
        else
          RaiseAxisError(r.axis, r.code, r.sub1, r.sub2, 0);
      }
      // Latched even when the mapping raises nothing; it is released only when the flag drops, so
      // a different number arriving under the same flag is not reported.
      error_raised_ = true;
    }
    reset_request_ = true;
  } else {
    error_raised_ = false;
  }
  if (!reset_request_) return;
  // The flag is not checked in this state: once requested, the reset bit is sent even if the error
  // has gone in the meantime.
  if (reset_state_ == 10) {
    if (!reset_timer_.Elapsed(kResetDelayMs)) return;
    SetBit(kResetErrorBit, true);
    reset_timer_.start = 0;
    reset_timer_.Elapsed(kResetAnswerMs);
    reset_state_ = 20;
    return;
  }
  if (!Bit(kErrorFlag)) {
    SetBit(kResetErrorBit, false);
  } else if (reset_timer_.Elapsed(kResetAnswerMs)) {
    SetBit(kResetErrorBit, false);
    // The unit kept its flag through the whole answer time. As the flag is still up, the next
    // cycle requests a reset again and the handshake repeats.
    RaiseError(kUnitError, 100, 1, 0);
  } else {
    return;
  }
  reset_state_ = 10;
  reset_timer_.start = 0;
  reset_request_ = false;
}

// Inputs are decoded first so the later steps work on this cycle's values. SDO service follows the
// moves, so a page request raised earlier in the pass can be posted in the same pass.
void Legacy_Motion_PLC::Execute() {
  if (acc_ == nullptr) return;
  DecodeInputs();
  RunEncoders();
  Buttons();
  Outputs();
  RunWiperCycle();
  RunWiperMove();
  SetBit(22, UnitCommands().WiperJogOut != 0);
  RunXMove();
  RunXHome();
  RunJog(0);
  RunYMove();
  RunJog(1);
  RunZMove();
  RunZHome();
  RunJog(2);
  SetBit(kXFaultCheckBit, check_driver_fault_[0].load(std::memory_order_relaxed) != 0);
  const int jog = adjust_jog_speed_.load(std::memory_order_relaxed);
  // Only -1 and 1 have an effect; any other value clears both bits.
  SetBit(17, jog == -1);
  SetBit(18, jog == 1);
  ServiceSdoRequests();
  HandleUnitError();
}

// Returns 0 on success or without an accessor, 7 when the status read or a page write fails, and
// the updater's own result after flashing.
int Legacy_Motion_PLC::Startup() {
  if (acc_ == nullptr) return 0;
  if (!legacy_unit::ReadWholeStatus(*this, *status_object_, kStatusSize)) return 7;
  std::int16_t version = 0;
  std::memcpy(&version, status_ + 18, 2);
  // A firmware file for the board: flashed with the bus stopped, then the start is repeated.
  if (const std::string file = UnitFirmwareToFlash(this, firmware_name_, version); !file.empty()) {
    StopFieldBus(&bus_);
    return UpdateUnitFirmware(this, "Updating motion unit...", acc_->node, file.c_str());
  }
  char text[40];
  // The last two digits are the minor number: 305 is shown as V3.05.
  std::snprintf(text, sizeof text, "VEK801 V%d.%02d", version / 100, version % 100);
  SetVersionText(text);
  LogPrint(GetLog(), LogCategory(), "%s", text);
  bool changed[2];
  {
    std::lock_guard lock(stage_mutex_);
    SnapshotParameters();
    StagePagesLocked(changed);
    // Copies whole pages, including the move fields that the cycle's merge skips. That is allowed
    // only because the cycle is not running yet.
    for (int p = 0; p < 2; ++p) std::memcpy(page_[p], staged_[p], kPageSize);
  }
  for (int p = 0; p < (motion3_ ? 2 : 1); ++p) {
    if (!page_object_[p]->Write(nullptr)) return 7;
    // The page has just been written, so flags left from earlier calls are dropped to spare the
    // first cycle a second transfer.
    staged_ready_[p].store(false, std::memory_order_release);
    page_request_[p].store(false, std::memory_order_release);
    LogPrint(GetLog(), LogCategory(), "First SDO TransmitUnitParameters(%d) Done", p + 1);
  }
  // Handshake, wiper states, timers and transfer bookkeeping return to their starting values, so a
  // repeated start does not resume halfway through an old sequence.
  reset_state_ = 10;
  wiper_cycle_state_ = 10;
  wiper_move_state_ = 10;
  timers_.ResetAll();
  reset_timer_.start = 0;
  retry_timer_.start = 0;
  retries_ = 0;
  in_flight_ = -1;
  return 0;
}

void Legacy_Motion_PLC::Unload() {
  if (acc_ != nullptr) {
    // The outputs have to be cleared before acc_ is dropped, because SetBit goes through it.
    for (int bit : {31, 30, 2, 1, 15, 14, 0, 55}) SetBit(bit, false);
  }
  acc_ = nullptr;
  // From here UpdateEncoders and ReadStatus return true at once and do not wait for a cycle that
  // no longer serves them.
  has_accessor_.store(false, std::memory_order_release);
  if (DebugLevel() >= 3) LogPrint(GetLog(), LogCategory(), "Unload");
}

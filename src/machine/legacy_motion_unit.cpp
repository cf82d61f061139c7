/*
 * Drives a motion unit over the fieldbus: single bits travel in the cyclic data, parameter pages
 * and the status by SDO. Callers on other threads stage values or set request flags and wait;
 * Execute, called each cycle, merges the staged bytes, runs one transfer at a time and clears a
 * flag once it is served. Execute also posts button presses, turns the unit's error numbers into
 * registry errors and resets the unit after an error. Startup sends the first pages and sets the
 * cycle's starting state; after Unload the cycle does nothing.
 */
#include "machine/legacy_motion_unit.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "fieldbus/acc_sdo.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "platform/clock.h"
#include "platform/canopen/master.h"
#include <cstdio>
#include <new>

// Adds one term per step from start to n: knee * scale / 512 below the knee, i * scale / 512 from
// there on. With n 4, scale 512, knee 2 and start 1 the terms are 2, 2, 3 and 4, giving 11. The
// sum is kept in single precision and cut to an integer, so a wider type can change results.
int LegacyAccDecRamp(int n, int scale, int knee, int start) {
  constexpr int kSteps = 512;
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

// The hundreds give the axis: 215 becomes axis 1, code 511, sub-code 215. The order matters, as
// 501 to 599 would otherwise land on axis 4. A number below 100 that no list names gives axis -1,
// the unit itself.
LegacyUnitErrorRaise LegacyMotionUnitError(int e) {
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
  if (OneOf(e, {30, 111, 112, 117, 118, 211, 212, 311, 312, 317, 318, 417, 418}))
    return LegacyUnitErrorRaise{};
  if (e >= 501 && e <= 599) return on_axis(-1, kUnitError, 2, e - 500);
  // No axis record for these hundreds: the unit's own error, the number kept.
  if (axis >= kAxisRecords || axis < -1) return on_axis(-1, kUnitError, e, 0);
  return on_axis(axis, kUnitError, e, 0);
}

namespace {

constexpr std::uint16_t kStatusIndex = 0x2510;
constexpr std::uint16_t kParameterIndex = 0x2500;
constexpr const char* kStatusLayout = "442222112";
constexpr const char* kPageLayouts[2] = {
    "22111144444444222222222222222222111111111111111111111111",
    "4444444444222222222222222222111111111111111111111111"};
constexpr int kRetryPauseMs = 50;
constexpr int kPageAttempts = 4;
constexpr int kResetDelayMs = 1600;
constexpr int kResetAnswerMs = 1000;

// Receive bits.
constexpr int kErrorFlag = 30;
// Buttons: "P.Roll button", "Belt fwd.but.", "Belt rev.but.", "Rear pause" and their commands.
constexpr int kButtonBits[4] = {17, 16, 15, 11};
// Paired by index with kButtonBits: receive bit 17 posts command 8.
constexpr int kButtonCommands[4] = {8, 103, 104, 9};
// Transmit bits.
constexpr int kResetErrorBit = 16;
constexpr int kXFaultCheckBit = 154;

// Sets changed when the bytes differ but never clears it, so one flag can gather several calls.
// Only the low 16 bits are stored: 70000 goes out as 4464.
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

std::int64_t NowMs() { return platform::MonotonicMs(); }

}  // namespace

Legacy_Motion_PLC* Legacy_Motion_PLC::Create(const char* variant, const char* name, int unit_id,
                                             const char* address, FieldBusManager& bus) {
  return new (std::nothrow) Legacy_Motion_PLC(variant, name, unit_id, address, bus);
}

Legacy_Motion_PLC::Legacy_Motion_PLC(const char* variant, const char* name, int unit_id,
                                     const char* address, FieldBusManager& bus)
    : QELdrv(name, unit_id), bus_(bus) {
  motion3_ = std::strstr(variant, "Motion3") != nullptr;
  acc_ = CreateAccessor(&bus_, name, address, this);
  static const char* const kAxisNames[] = {"X", "Y", "Z", "S", "Wiper"};
  for (int a = 0; a < 5; ++a) SetAxisName(a, kAxisNames[a]);
  // The last byte is the page number, which tells the pages apart as both go to the same object.
  // It is set in both copies so that the merge finds no difference there.
  page_[0][99] = staged_[0][99] = 0;
  page_[1][99] = staged_[1][99] = 1;
  if (acc_ == nullptr) return;
  acc_->supervision = ACC_DEV::kNodeGuarding;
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
  // Set last and with release, so a caller that sees it also sees the finished transfer objects.
  has_accessor_.store(true, std::memory_order_release);
}

Legacy_Motion_PLC::~Legacy_Motion_PLC() = default;

bool Legacy_Motion_PLC::Bit(int bit) const {
  return ((acc_->Rx(bit / 64).own_value >> (bit % 64)) & 1u) != 0;
}

void Legacy_Motion_PLC::SetBit(int bit, bool on) {
  std::uint64_t& word = acc_->Tx(bit / 64).own_value;
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  word = on ? (word | mask) : (word & ~mask);
}

// Only stores the values: page fields go out with the next UpdateParameters or Startup, the jog
// speed and driver check through Execute's bits. The jog speed has no axis, so it comes before the
// axis check. Unknown keys and other axes are ignored, also with result 1.
int Legacy_Motion_PLC::SetConfig(const char* key, ConfigArg axis_arg, ConfigArg first,
                                 ConfigArg second) {
  const auto v1 = static_cast<std::int32_t>(first.Int());
  const auto v2 = static_cast<std::int32_t>(second.Int());
  const auto axis = axis_arg.Int();
  if (strcasecmp(key, "AdjustJogSpeed") == 0) {
    adjust_jog_speed_ = v1;
    return 1;
  }
  if (axis != 0 && axis != 1) return 1;
  const int a = static_cast<int>(axis);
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
  if (strcasecmp(key, "EncoderRange") == 0) return 0x7FFFFFFF;
  return 0;
}

bool Legacy_Motion_PLC::WaitCleared(std::atomic<bool>& flag, int steps, int step_ms) {
  for (int i = 0; i < steps; ++i) {
    if (!flag.load(std::memory_order_acquire)) return true;
    platform::SleepMs(step_ms);
  }
  return !flag.load(std::memory_order_acquire);
}

// The caller holds stage_mutex_. These settings all lie on page 0, so changed[1] stays false.
bool Legacy_Motion_PLC::StagePagesLocked(bool changed[2]) {
  // The caller-owned fields the unit's settings give; the move fields are the cycle's.
  std::uint8_t* p0 = staged_[0];
  changed[0] = changed[1] = false;
  Put16(p0, 40, approach_[0], changed[0]);
  Put16(p0, 42, approach_[1], changed[0]);
  Put16(p0, 52, keep2_[1], changed[0]);
  Put16(p0, 54, keep1_[1], changed[0]);
  Put8(p0, 77, min_threshold_[0], changed[0]);
  Put8(p0, 78, min_threshold_[1], changed[0]);
  // Rewritten every time, never a change of its own.
  std::memset(p0 + 72, 0, 2);
  return changed[0] || changed[1];
}

// Waits in turn for an older staging to be merged, for this one to be merged and for the transfer,
// about a second at most for each flag. It must not run on Execute's thread, which has to clear
// those flags. True means served, not accepted: a transfer that finally fails clears its flag too,
// and the cycle raises the error.
bool Legacy_Motion_PLC::UpdateParameters() {
  bool changed[2];
  {
    std::lock_guard lock(stage_mutex_);
    // A staged page the cycle has not merged yet is refilled in place: wait for the merge so
    // the cycle never copies a page this caller is writing.
    for (int p = 0; p < 2; ++p)
      if (!WaitCleared(staged_ready_[p], 100, 10)) return false;  // still pending: served later
    StagePagesLocked(changed);
    for (int p = 0; p < (motion3_ ? 2 : 1); ++p)
      if (changed[p]) staged_ready_[p].store(true, std::memory_order_release);
  }
  if (!has_accessor_.load(std::memory_order_acquire)) return true;
  for (int p = 0; p < (motion3_ ? 2 : 1); ++p)
    if (changed[p] && !WaitCleared(staged_ready_[p], 100, 10)) return false;
  for (int p = 0; p < (motion3_ ? 2 : 1); ++p)
    if (changed[p] && !WaitCleared(page_request_[p], 100, 10)) return false;
  return true;
}

// A status less than 50 ms old is not read again; a negative time means none was read yet. True
// says only that the request was served: after a failed read status_value_ keeps its old value.
bool Legacy_Motion_PLC::ReadStatus() {
  if (!has_accessor_.load(std::memory_order_acquire)) return true;
  const std::int64_t last = last_status_ms_.load(std::memory_order_acquire);
  if (last >= 0 && NowMs() - last < 50) return true;
  if (DebugLevel() > 3) LogPrint(GetLog(), LogCategory(), "ReadStatus");
  status_request_.store(true, std::memory_order_release);
  if (!WaitCleared(status_request_, 1000, 1)) return false;
  last_status_ms_.store(NowMs(), std::memory_order_release);
  return true;
}

// Acts on the rising edge, so a held button posts its command once.
void Legacy_Motion_PLC::Buttons() {
  for (int i = 0; i < 4; ++i) {
    const bool on = Bit(kButtonBits[i]);
    if (on && !buttons_[i]) GetErrorRegistry().PostPanelCommand(kButtonCommands[i], 1);
    buttons_[i] = on;
  }
}

// A retry is a return that leaves page_request_ set, so ServiceSdoRequests posts the page again,
// with any fields merged meanwhile. The fourth abort raises 414; a failure of another kind raises
// a fieldbus error at once, without a retry.
void Legacy_Motion_PLC::ServePage(int p) {
  SdoResult r;
  if (page_object_[p]->Take(&r) != ACC_DEV::SdoState::Done) return;
  in_flight_ = -1;
  if (r.ok) {
    if (DebugLevel() != 0)
      LogPrint(GetLog(), LogCategory(), "SDO TransmitUnitParameters(%d) Done", p + 1);
    retries_ = 0;
    page_request_[p].store(false, std::memory_order_release);
    return;
  }
  // The node refused the page (an abort of the transfer): it may take it a little later. The
  // transfer was posted quiet, so only this decides what is raised.
  if (r.result == platform::canopen::kSdoAborted) {
    ++retries_;
    LogPrint(GetLog(), LogCategory(), "SDO TransmitUnitParameters(%d) failed=%d", p + 1, retries_);
    if (retries_ < kPageAttempts) {
      // Page 0 waits 50 ms from here before the next try; page 1 is posted again without a pause.
      retry_timer_.start = 0;
      if (p == 0) retry_timer_.Elapsed(kRetryPauseMs);
      return;
    }
    RaiseError(414, 0, 0, 0);
  } else {
    RaiseFieldBusError(&bus_, 1, 414, r.result, acc_->node, 0, nullptr);
  }
  retries_ = 0;
  page_request_[p].store(false, std::memory_order_release);
}

// in_flight_ is 0 or 1 for a page, 2 for the status and -1 for none. Page 0 goes before page 1 and
// both before the status, so a page that is pending or in its retry pause holds the status request
// back.
void Legacy_Motion_PLC::ServiceSdoRequests() {
  SetBit(42, false);
  // Merge the callers' staged fields (never the move fields) before anything is posted.
  for (int p = 0; p < 2; ++p) {
    // A page in flight is merged in a later cycle, so its buffer does not change during the
    // transfer.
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
    if (changed || !page_request_[p].load(std::memory_order_relaxed))
      page_request_[p].store(true, std::memory_order_release);
    // Cleared only after page_request_ is set: UpdateParameters waits for the two in this order,
    // and the other way round could find both clear before anything was sent.
    staged_ready_[p].store(false, std::memory_order_release);
  }
  if (in_flight_ == 0 || in_flight_ == 1) return ServePage(in_flight_);
  if (in_flight_ == 2) {
    SdoResult r;
    if (status_object_->Take(&r) != ACC_DEV::SdoState::Done) return;
    in_flight_ = -1;
    if (r.ok) {
      std::int32_t value = 0;
      std::memcpy(&value, status_ + 4, 4);
      status_value_.store(value, std::memory_order_relaxed);
      if (DebugLevel() >= 5) LogPrint(GetLog(), LogCategory(), "SDO Status Request Done");
    }
    // A failed read was raised by the accessor as the recorded fieldbus error.
    status_request_.store(false, std::memory_order_release);
    return;
  }
  for (int p = 0; p < (motion3_ ? 2 : 1); ++p) {
    if (!page_request_[p].load(std::memory_order_acquire)) continue;
    if (p == 0 && retries_ != 0 && !retry_timer_.Elapsed(kRetryPauseMs)) return;
    if (page_object_[p]->Post(nullptr, true)) in_flight_ = p;
    return;
  }
  if (status_request_.load(std::memory_order_acquire) && status_object_->Post()) in_flight_ = 2;
}

void Legacy_Motion_PLC::HandleUnitError() {
  if (Bit(kErrorFlag)) {
    if (!error_raised_) {
      std::uint64_t word = acc_->Rx(3).own_value;
      const auto e = static_cast<std::int16_t>(word & 0xFFFF);
      std::memcpy(status_ + 14, &e, 2);
      const LegacyUnitErrorRaise r = LegacyMotionUnitError(e);
      if (r.raise) {
        if (r.axis < 0)
          RaiseError(r.code, r.sub1, r.sub2, 0);
        else
          RaiseAxisError(r.axis, r.code, r.sub1, r.sub2, 0);
      }
      error_raised_ = true;
    }
    reset_request_ = true;
  } else {
    error_raised_ = false;
  }
  // The request outlives the flag: an error that clears by itself within the 1600 ms still gets
  // its reset.
  if (!reset_request_) return;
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
    RaiseError(kUnitError, 100, 1, 0);
  } else {
    return;
  }
  reset_state_ = 10;
  reset_timer_.start = 0;
  reset_request_ = false;
}

void Legacy_Motion_PLC::Execute() {
  if (acc_ == nullptr) return;
  Buttons();
  SetBit(kXFaultCheckBit, check_driver_fault_[0].load(std::memory_order_relaxed) != 0);
  const int jog = adjust_jog_speed_.load(std::memory_order_relaxed);
  // -1 sets bit 17, 1 sets bit 18, other values neither. These are transmit bits; receive bit 17
  // is a button.
  SetBit(17, jog == -1);
  SetBit(18, jog == 1);
  ServiceSdoRequests();
  HandleUnitError();
}

// Shares the pages and in_flight_ with Execute without a lock, so the two must not run at once.
// Gives 7 as soon as a transfer fails, and 0 also when there is no accessor.
int Legacy_Motion_PLC::Startup() {
  if (acc_ == nullptr) return 0;
  if (!status_object_->Read(nullptr)) return 7;
  std::int16_t version = 0;
  std::memcpy(&version, status_ + 18, 2);
  char text[40];
  // The last two digits follow the point: 305 gives V3.05.
  std::snprintf(text, sizeof text, "VEK801 V%d.%02d", version / 100, version % 100);
  SetVersionText(text);
  bool changed[2];
  {
    std::lock_guard lock(stage_mutex_);
    StagePagesLocked(changed);
    // Copies whole pages, move fields included, unlike the merge in the cycle.
    for (int p = 0; p < 2; ++p) std::memcpy(page_[p], staged_[p], kPageSize);
  }
  for (int p = 0; p < (motion3_ ? 2 : 1); ++p) {
    if (!page_object_[p]->Write(nullptr)) return 7;
    staged_ready_[p].store(false, std::memory_order_release);
    page_request_[p].store(false, std::memory_order_release);
    LogPrint(GetLog(), LogCategory(), "First SDO TransmitUnitParameters(%d) Done", p + 1);
  }
  reset_state_ = 10;
  reset_timer_.start = 0;
  retry_timer_.start = 0;
  retries_ = 0;
  in_flight_ = -1;
  return 0;
}

// The bits go off first because SetBit works through acc_. Once it is null, Execute and Startup
// return at once, and the cleared has_accessor_ keeps new callers from waiting for transfers.
void Legacy_Motion_PLC::Unload() {
  if (acc_ != nullptr) {
    for (int bit : {31, 30, 2, 1, 15, 14, 0, 55}) SetBit(bit, false);
  }
  acc_ = nullptr;
  has_accessor_.store(false, std::memory_order_release);
  if (DebugLevel() >= 3) LogPrint(GetLog(), LogCategory(), "Unload");
}

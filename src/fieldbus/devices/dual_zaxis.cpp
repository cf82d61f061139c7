/*
 * Runs two motors and two absolute encoders as one Z axis. A command on a caller's thread clears
 * the wait list, resets axis 0's done event, hands requests to the motors and publishes the list
 * with a new generation number. Execute, on the loop thread, compares the encoders, copies the
 * components' states to axes 0-4 and sets axis 0's done event once the events on the list are set.
 * Callers and loop share the list, the generation and the cross-check flag through atomics, so a
 * command must publish its generation last.
 */
#include "fieldbus/devices/dual_zaxis.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frameworklib/automation/qelauto.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "platform/clock.h"

namespace {

constexpr const char* kMaxDeltaParameter = "Motion.CarriageHeight.MaxEncodersDelta";

// Neither argument may be null: strcasecmp reads both, so callers test the key first.
bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

DualZaxis::DualZaxis(const char* name, int unit_id) : DualZaxis(name, unit_id, Wiring{}) {}

DualZaxis::DualZaxis(const char* name, int unit_id, const Wiring& wiring) : QELdrv(name, unit_id) {
  QELauto* automation = wiring.automation != nullptr ? wiring.automation : QELauto::Instance();
  FieldBusManager& manager =
      wiring.manager != nullptr ? *wiring.manager : FieldBusManager::Instance();
  for (int i = 0; i < 2; ++i) {
    char component[32];
    std::snprintf(component, sizeof component, "Z%d Motor", i + 1);
    // Motor and encoder ids step by 100 per side: the motors get 113 and 213, the encoders 105 and
    // 205.
    motors_[i].reset(MKT::Create(component, 113 + 100 * i, wiring.motor[i], manager));
    if (MKT* m = motors_[i].get()) {
      if (automation != nullptr) automation->AddDevice(m);
      m->SetConfig("ConfigFile", "DeviceConfigs/REZO8-Z-02.ccr", {}, {});
      QELaxis& a = *m->Axis(0);
      a.settings[QELaxis::kMotionTimeoutMs] = 20000;
      a.settings[QELaxis::kPositionRefreshMs] = kSlowRefreshMs;
      a.jog_speed = 100;
      a.jog_acc = 500;
      a.jog_dec = 500;
      a.move_speed = 300;
      a.move_acc = 500;
      a.move_dec = 500;
      m->SetConfig("EncoderScaling", 1, 125, {});
      m->SetConfig("PositionWindow", 3, 10, {});
      m->SetConfig("PowerTimeout", 500, {}, {});
      m->SetConfig("HomingMethod", 1, {}, {});
    }
    std::snprintf(component, sizeof component, "Z%d Encoder", i + 1);
    encoders_[i].reset(MSA501::Create(component, 105 + 100 * i, wiring.encoder[i], manager));
    if (MSA501* e = encoders_[i].get()) {
      if (automation != nullptr) automation->AddDevice(e);
      e->SetConfig("Bus_Terminator", 1, {}, {});
      // The encoders stay at the fast refresh for good, because the cycle compares them even at
      // rest; SetRefresh switches only the motors.
      e->Axis(0)->settings[QELaxis::kPositionRefreshMs] = kFastRefreshMs;
    }
  }
  QELparm* parm = QELparm::Find(kMaxDeltaParameter);
  if (parm != nullptr && parm->Name() == kMaxDeltaParameter) max_delta_parm_ = parm;
  // Needs the parameter pointer set just above; without it the limit becomes the default of 80.
  RefreshSettings();
  RegisterError(this, 500, 0, 0, 0, "$u|<Driver error>", 0);
  // The code and sub-code pair that Execute raises when the encoders drift apart.
  RegisterError(this, 500, 1, 0, 0, "$u|Encoders mismatch", kErrorContinue);
}

DualZaxis::~DualZaxis() = default;

void DualZaxis::RefreshSettings() {
  max_delta_.store(max_delta_parm_ != nullptr ? static_cast<int>(max_delta_parm_->Value())
                                              : kDefaultMaxEncodersDelta,
                   std::memory_order_relaxed);
}

QELdrv* DualZaxis::Component(int k) const {
  switch (k) {
    case 0:
      return encoders_[0].get();
    case 1:
      return encoders_[1].get();
    case 2:
      return motors_[0].get();
    case 3:
      return motors_[1].get();
    default:
      return nullptr;
  }
}

// A missing component counts as position 0, so commands that copy a position from it use 0.
std::int32_t DualZaxis::PositionOf(const QELdrv* device) {
  return device != nullptr ? static_cast<std::int32_t>(device->Axis(0)->actual_value) : 0;
}

bool DualZaxis::ReadyOf(const QELdrv* device) {
  return device != nullptr && device->Axis(0)->ready != 0;
}

// The generation goes to zero before the count, so that the loop stops looking at the list before
// it is rebuilt.
void DualZaxis::ClearWaits() {
  pending_.store(0, std::memory_order_release);
  wait_count_.store(0, std::memory_order_relaxed);
}

// Takes at most two events, one per motor. The relaxed stores become visible to the loop through
// the release store in MarkPending, so every AddWait must come before it.
void DualZaxis::AddWait(QELdrv* device) {
  const int n = wait_count_.load(std::memory_order_relaxed);
  if (device == nullptr || n >= 2) return;
  waits_[n].store(&device->Axis(0)->done, std::memory_order_relaxed);
  wait_count_.store(n + 1, std::memory_order_relaxed);
}

void DualZaxis::SetRefresh(int ms) {
  for (auto& m : motors_)
    if (m) m->Axis(0)->settings[QELaxis::kPositionRefreshMs] = ms;
}

// Only the key matters: the three arguments are ignored, and an unknown key does nothing and still
// returns 0.
int DualZaxis::SetConfig(const char* key, ConfigArg, ConfigArg, ConfigArg) {
  if (key == nullptr) return 0;
  MKT* m1 = motors_[0].get();
  MKT* m2 = motors_[1].get();
  MSA501* e1 = encoders_[0].get();
  MSA501* e2 = encoders_[1].get();
  // The motor takes over the height its encoder shows at the moment of the call.
  const auto home = [](MKT* motor, const QELdrv* encoder) {
    if (motor != nullptr) motor->SetConfig("HomePosition", PositionOf(encoder), {}, {});
  };
  const auto set_value = [](MSA501* encoder, std::int32_t value) {
    if (encoder != nullptr) encoder->SetConfig("Value", value, {}, {});
  };
  if (Is(key, "HomePosition")) {
    home(m1, e1);
    home(m2, e2);
  } else if (Is(key, "Initialize")) {
    set_value(e1, 0);
    set_value(e2, 0);
  } else if (Is(key, "HomeFromE1")) {
    home(m1, e1);
    home(m2, e1);
  } else if (Is(key, "HomeFromE2")) {
    home(m1, e2);
    home(m2, e2);
  } else if (Is(key, "M1_Home")) {
    home(m1, e1);
  } else if (Is(key, "M1_HomeFromE2")) {
    home(m1, e2);
  } else if (Is(key, "M2_Home")) {
    home(m2, e2);
  } else if (Is(key, "M2_HomeFromE1")) {
    home(m2, e1);
  } else if (Is(key, "M1_MoveToM2")) {
    // Axis 1 alone moves, which also switches the encoder cross-check off. If Move refuses, it
    // sets axis 0's done event itself, so the wait below still has something to end it.
    Move(1, 0, PositionOf(m2), kKeep, kKeep, kKeep, kKeep);
    WaitDone(0);
  } else if (Is(key, "M2_MoveToM1")) {
    Move(2, 0, PositionOf(m1), kKeep, kKeep, kKeep, kKeep);
    WaitDone(0);
  } else if (Is(key, "E1_Zero")) {
    set_value(e1, 0);
  } else if (Is(key, "E1_CopyFromE2")) {
    set_value(e1, PositionOf(e2));
  } else if (Is(key, "E2_Zero")) {
    set_value(e2, 0);
  } else if (Is(key, "E2_CopyFromE1")) {
    set_value(e2, PositionOf(e1));
  }
  return 0;
}

int DualZaxis::GetText(const char* key, std::span<char> out, int axis) {
  if (key == nullptr) return 0;
  const bool error = Is(key, "ErrorMessage");
  if (!error && !Is(key, "WarningMessage")) return 0;
  if (!out.empty()) out[0] = '\0';
  if (axis >= 1 && axis <= 4) {
    // Turns an axis number into a Component index, since axes list motors first and components
    // list encoders first: axis 1 (M1) gives index 2, axis 3 (E1) gives index 0.
    static constexpr int kComponentOfAxis[] = {2, 3, 0, 1};
    QELdrv* component = Component(kComponentOfAxis[axis - 1]);
    return component != nullptr ? component->GetText(key, out, 0) : 0;
  }
  if (axis != 0) return 0;
  if (error && Mismatch()) {
    if (!out.empty()) std::snprintf(out.data(), out.size(), "%s", "Encoders mismatch");
    return 1;
  }
  // The first component that is present but not ready decides the result, even if its text is
  // empty; later ones are not asked.
  for (int k = 0; k < 4; ++k) {
    QELdrv* component = Component(k);
    if (component == nullptr || ReadyOf(component)) continue;
    char text[128] = {};
    const int result = component->GetText(key, text, 0);
    if (text[0] != '\0' && !out.empty())
      std::snprintf(out.data(), out.size(), "%s: %s", component->Name(), text);
    return result;
  }
  return 0;
}

// The mismatch flag is not touched here; Execute clears it once the encoders agree again or the
// cross-check is off.
bool DualZaxis::ResetFault() {
  for (int k = 0; k < 4; ++k)
    if (QELdrv* component = Component(k); component != nullptr && !ReadyOf(component))
      component->ResetFault();
  return true;
}

// Speed and ramps from the caller are dropped and the motors get kKeep in their place. Starting,
// stopping the pair and stopping one motor take separate branches, which all end in MarkPending.
void DualZaxis::Jog(int axis, int on, int direction, int speed, int acc, int dec) {
  (void)speed;
  (void)acc;
  (void)dec;
  QELaxis& z = *Axis(0);
  MKT* m1 = motors_[0].get();
  MKT* m2 = motors_[1].get();
  const bool jogging = (m1 != nullptr && m1->IsJogging(0)) || (m2 != nullptr && m2->IsJogging(0));
  if (axis < 0 || axis > 2 || (axis == 0 && on == 0 && !jogging)) {
    // Nothing to stop, or an encoder that cannot jog.
    z.done.Set();
    return;
  }
  // Moving one side alone pulls the encoders apart on purpose, so the comparison stays off until a
  // later command for axis 0 turns it on again.
  cross_check_.store(axis == 0, std::memory_order_release);
  ClearWaits();
  z.done.Reset();
  if (on != 0) {
    for (auto& m : motors_) {
      if (!m) continue;
      QELaxis& a = *m->Axis(0);
      a.settings[QELaxis::kPositionRefreshMs] = kFastRefreshMs;
      // Both motors take the pair's soft limits at each jog start, so a change to axis 0's limits
      // takes effect with the next jog.
      a.settings[QELaxis::kSoftLimitMin] = z.settings[QELaxis::kSoftLimitMin].Load();
      a.settings[QELaxis::kSoftLimitMax] = z.settings[QELaxis::kSoftLimitMax].Load();
    }
    if ((axis == 0 || axis == 1) && m1 != nullptr) {
      AddWait(m1);
      m1->Jog(0, on, direction, kKeep, kKeep, kKeep);
    }
    if ((axis == 0 || axis == 2) && m2 != nullptr) {
      AddWait(m2);
      m2->Jog(0, on, direction, kKeep, kKeep, kKeep);
    }
  } else if (axis == 0) {
    // Both motors get one common stop, measured from M1: with M1 at 1000, direction 1 gives 1008
    // and any other direction 992. The sum is 64 bits wide so that it cannot overflow near the
    // ends of the range.
    std::int64_t stop =
        std::int64_t{PositionOf(m1)} + (direction == 1 ? kStopOffset : -kStopOffset);
    const std::int32_t minimum = z.settings[QELaxis::kSoftLimitMin];
    const std::int32_t maximum = z.settings[QELaxis::kSoftLimitMax];
    // Equal limits mean none: the stop is not pulled to them.
    if (minimum != maximum)
      stop = std::max<std::int64_t>(std::min<std::int64_t>(stop, maximum), minimum);
    // Keeps the cast to int below in range; INT32_MIN itself is never passed on.
    stop = std::clamp<std::int64_t>(stop, INT32_MIN + 1, INT32_MAX);
    for (auto& m : motors_) {
      if (!m) continue;
      AddWait(m.get());
      m->AbortWithError(0, static_cast<int>(stop));
    }
  } else {
    MKT* m = axis == 1 ? m1 : m2;
    LogPrint(GetLog(), LogCategory(), axis == 1 ? "Stop1" : "Stop2");
    if (m != nullptr) {
      AddWait(m);
      m->Jog(0, 0, direction, kKeep, kKeep, kKeep);
    }
  }
  MarkPending();
}

// Axis 0 is not ready during a mismatch, but axes 1 and 2 depend only on their own motor, so one
// side can still be moved level with the other.
bool DualZaxis::Move(int axis, int type, int target, int speed, int acc, int dec, int extra) {
  QELaxis& z = *Axis(0);
  if (axis < 0 || axis > 2 || Axis(axis)->ready == 0) {
    z.done.Set();
    return false;
  }
  SetRefresh(kFastRefreshMs);
  cross_check_.store(axis == 0, std::memory_order_release);
  ClearWaits();
  z.done.Reset();
  for (int i = 0; i < 2; ++i) {
    MKT* m = motors_[i].get();
    // Axis 0 addresses both motors with the same target; axis 2 matches only i = 1, the second
    // motor.
    if (m == nullptr || !(axis == 0 || axis == i + 1)) continue;
    AddWait(m);
    m->Move(0, type, target, speed, acc, dec, extra);
  }
  MarkPending();
  return true;
}

// Runs three steps on the caller's thread: reference each motor to its encoder, jog the pair, stop
// it. Each step publishes its own wait list in place of the one before. The arguments are ignored.
void DualZaxis::Home(int, int, int) {
  Axis(0)->done.Reset();
  ClearWaits();
  for (int i = 0; i < 2; ++i) {
    if (MKT* m = motors_[i].get()) {
      AddWait(m);
      m->SetConfig("HomePosition", PositionOf(encoders_[i].get()), {}, {});
    }
  }
  MarkPending();
  Jog(0, 1, 1, kKeep, kKeep, kKeep);
  LogPrint(GetLog(), LogCategory(), "Forced JOG 2...");
  // Only the caller sleeps; the loop keeps running the jog meanwhile. If neither motor is jogging
  // afterwards, the stop below just sets the done event.
  platform::SleepMs(1000);
  Jog(0, 0, 1, kKeep, kKeep, kKeep);
}

void DualZaxis::Execute() {
  QELaxis& z = *Axis(0);
  MKT* m1 = motors_[0].get();
  MKT* m2 = motors_[1].get();
  MSA501* e1 = encoders_[0].get();
  MSA501* e2 = encoders_[1].get();

  // The difference is judged only while both encoders are ready; otherwise the last verdict
  // stands.
  if (ReadyOf(e1) && ReadyOf(e2)) {
    const std::int64_t p1 = PositionOf(e1);
    const std::int64_t p2 = PositionOf(e2);
    const std::int64_t delta = std::llabs(p1 - p2);
    // The limit itself is still accepted: with 80, readings of 1000 and 1080 pass, 1000 and 1081
    // are a mismatch.
    if (delta > MaxEncodersDelta() && cross_check_.load(std::memory_order_acquire)) {
      if (!mismatch_.load(std::memory_order_relaxed))
        LogPrint(GetLog(), LogCategory(), "e1=%d, e2=%d, delta=%lld", static_cast<int>(p1),
                 static_cast<int>(p2), static_cast<long long>(delta));
      mismatch_.store(true, std::memory_order_release);
    } else {
      mismatch_.store(false, std::memory_order_release);
    }
  }
  const bool mismatch = mismatch_.load(std::memory_order_relaxed);
  // Raised only in the cycle the mismatch begins, not for as long as it lasts.
  if (mismatch && !last_mismatch_) RaiseError(500, 1, 0, 0);
  last_mismatch_ = mismatch;

  const bool all_ready = ReadyOf(e1) && ReadyOf(e2) && ReadyOf(m1) && ReadyOf(m2);
  z.ready = !mismatch && all_ready ? 1 : 0;
  const bool fault =
      (m1 != nullptr && m1->Axis(0)->fault != 0) || (m2 != nullptr && m2->Axis(0)->fault != 0);
  z.fault = fault ? 1 : 0;

  bool busy = false;
  for (MKT* m : {m1, m2})
    if (m != nullptr)
      busy = busy || m->IsJogging(0) || m->IsMoving(0) || m->RequestPending(0, kHomeRequest);
  // A fault on one side or a mismatch concerns the whole pair, so both motors get the request,
  // again in each cycle until they are idle or the cause is gone.
  if (busy && (fault || mismatch)) {
    for (MKT* m : {m1, m2})
      if (m != nullptr) m->RequestFaultReset(0);
  }
  // The commands select the fast refresh; the cycle returns to the slow one when the last motor
  // comes to rest.
  if (last_busy_ && !busy) SetRefresh(kSlowRefreshMs);
  last_busy_ = busy;

  // The pair's position is M1's, not a mean of both sides.
  z.actual_value = PositionOf(m1);
  Axis(1)->actual_value = PositionOf(m1);
  Axis(2)->actual_value = PositionOf(m2);
  Axis(3)->actual_value = PositionOf(e1);
  Axis(4)->actual_value = PositionOf(e2);
  Axis(1)->ready = ReadyOf(m1) ? 1 : 0;
  Axis(2)->ready = ReadyOf(m2) ? 1 : 0;
  Axis(3)->ready = ReadyOf(e1) ? 1 : 0;
  Axis(4)->ready = ReadyOf(e2) ? 1 : 0;
  const bool ref1 = m1 != nullptr && m1->Axis(0)->ref_done != 0;
  const bool ref2 = m2 != nullptr && m2->Axis(0)->ref_done != 0;
  z.ref_done = ref1 && ref2 ? 1 : 0;
  Axis(1)->ref_done = ref1 ? 1 : 0;
  Axis(2)->ref_done = ref2 ? 1 : 0;

  // A command issued meanwhile publishes a new generation: the loop then leaves its list alone.
  std::uint32_t generation = pending_.load(std::memory_order_acquire);
  if (generation != 0) {
    const int n = wait_count_.load(std::memory_order_relaxed);
    // An empty list counts as done, so a command that found no motor still completes in the next
    // cycle.
    bool all_done = true;
    for (int i = 0; i < n; ++i) {
      platform::Event* done = waits_[i].load(std::memory_order_relaxed);
      if (done != nullptr && !done->IsSet()) all_done = false;
    }
    // If the loop read generation 7 and a caller has since published 8 or cleared it to 0, the
    // exchange fails and the done event stays with the newer command.
    if (all_done && pending_.compare_exchange_strong(generation, 0, std::memory_order_acq_rel))
      z.done.Set();
  }
}

bool DualZaxis::IsJogging(int axis) {
  if (axis != 0) return QELdrv::IsJogging(axis);
  return motors_[0]->IsJogging(0) || motors_[1]->IsJogging(0);
}

bool DualZaxis::IsMoving(int axis) {
  if (axis != 0) return QELdrv::IsMoving(axis);
  return motors_[0]->IsMoving(0) || motors_[1]->IsMoving(0);
}

int DualZaxis::GetAxisState(int axis) {
  if (axis != 0) return QELdrv::GetAxisState(axis);
  // A fault on either side wins; then the busier of the two.
  const int a = motors_[0]->GetAxisState(0), b = motors_[1]->GetAxisState(0);
  // Any negative state from either motor is reported as -1, so that max below cannot hide it
  // behind the other motor's higher state.
  if (a < 0 || b < 0) return -1;
  return std::max(a, b);
}

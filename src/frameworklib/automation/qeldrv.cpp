/*
 * Takes motion requests for a device's axes from any thread and hands them to the device's cycle
 * code. A request resets the axis's done event, stores its parameters in the axis record and only
 * then sets a request byte; the cycle side is meant to test that byte, clear it and signal done,
 * which releases the waiting callers. The same base connects machine variables to axis bits and
 * I/O points, looks after the point table of an attached accessor core, and posts errors. Most
 * calls on a missing axis or without a core do nothing or return a neutral value.
 */
#include "frameworklib/automation/qeldrv.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "frameworklib/automation/framework_link.h"
#include "frameworklib/automation/qelauto.h"

namespace {

// Cuts text that is too long and always terminates it; null becomes an empty string. The text goes
// through "%s", so a percent sign in it is copied as it stands.
void CopyText(char* out, std::size_t size, const char* text) {
  std::snprintf(out, size, "%s", text ? text : "");
}

// Ignores case, so "power" matches "Power". Neither argument may be null, which is why the binders
// test the name first.
bool Is(const char* name, const char* wanted) { return strcasecmp(name, wanted) == 0; }

}  // namespace

QELdrv::QELdrv(const char* name, int unit_id) : unit_id_(unit_id) {
  CopyText(name_, sizeof name_, name);
}

// Detaching clears the core's owner pointer, which would otherwise go on pointing at the destroyed
// device.
QELdrv::~QELdrv() { AttachAccessor(nullptr, nullptr); }

int QELdrv::SetConfig(const char*, ConfigArg, ConfigArg, ConfigArg) { return 0; }
int QELdrv::GetText(const char*, std::span<char>, int) { return 0; }
bool QELdrv::ReadStatus() { return true; }
bool QELdrv::UpdateEncoders() { return true; }
bool QELdrv::UpdateParameters() { return true; }
bool QELdrv::ResetFault() { return false; }

void QELdrv::BindAxisValue(int axis, int* variable) {
  if (QELaxis* a = Axis(axis)) bindings_.AddAxisValue(variable, &a->actual_value);
}

// The name selects one of the axis's command bytes. "Halt" means the halt command here, while
// BindInput gives the halt input bit for the same name.
void QELdrv::BindOutput(int axis, const char* name, std::uint8_t* variable) {
  QELaxis* a = Axis(axis);
  if (a == nullptr || name == nullptr) return;
  Relaxed<std::uint8_t>* command = nullptr;
  if (Is(name, "Power"))
    command = &a->power;
  else if (Is(name, "Halt"))
    command = &a->halt;
  else if (Is(name, "UnlockBrake"))
    command = &a->unlock_brake;
  else if (Is(name, "ExternalStop"))
    command = &a->external_stop;
  // An unknown name leaves the pointer null and binds nothing, without any report to the caller.
  if (command) bindings_.AddCommand(command, variable);
}

// The names cover both the input bits (home, limits, halt) and the status bits the device writes
// itself.
void QELdrv::BindInput(int axis, const char* name, std::uint8_t* variable) {
  QELaxis* a = Axis(axis);
  if (a == nullptr || name == nullptr) return;
  const Relaxed<std::uint8_t>* status = nullptr;
  if (Is(name, "Home"))
    status = &a->home_input;
  else if (Is(name, "NegLimit"))
    status = &a->neg_limit;
  else if (Is(name, "PosLimit"))
    status = &a->pos_limit;
  else if (Is(name, "Halt"))
    status = &a->halt_input;
  else if (Is(name, "RefDone"))
    status = &a->ref_done;
  else if (Is(name, "Ready"))
    status = &a->ready;
  else if (Is(name, "Fault"))
    status = &a->fault;
  else if (Is(name, "Emergency"))
    status = &a->emergency;
  if (status) bindings_.AddStatus(variable, status);
}

void QELdrv::BindDigitalInput(int, int, std::uint8_t*) {}
void QELdrv::BindDigitalOutput(int, int, std::uint8_t*) {}
void QELdrv::BindAnalogInput(int, int, std::uint16_t*) {}
void QELdrv::BindAnalogOutput(int, int, std::uint16_t*) {}

// kKeep leaves the value of an earlier request in place, so a caller can change the speed alone.
// It follows that kKeep itself can never be stored through here.
void QELdrv::StoreKeep(Relaxed<std::int32_t>& field, int value) {
  if (value != kKeep) field = value;
}

// The release store pairs with the acquire load in RequestPending: a thread that sees the byte set
// also sees the parameters written before it. The axis is not checked here, so callers must have
// found its record first.
void QELdrv::PublishRequest(int axis, RequestKind kind, bool on) {
  requests_[axis][kind].store(on ? 1 : 0, std::memory_order_release);
}

// Non-zero on starts a jog or updates a running one; zero withdraws the request. Errors and an
// earlier abort are cleared in both cases.
void QELdrv::Jog(int axis, int on, int direction, int speed, int acc, int dec) {
  QELaxis* a = Axis(axis);
  if (a == nullptr) return;
  a->error_code = 0;
  a->error_word2 = 0;
  a->abort_kind = 0;
  // With no jog pending, the cycle code has no request to end, so resetting done here could leave
  // a waiter blocked.
  if (on == 0 && !RequestPending(axis, kJogRequest)) {
    a->done.Set();  // nothing to stop
    return;
  }
  // Must come before the publish. If the device finished first and done were reset afterwards, the
  // signal would be lost.
  a->done.Reset();
  // Only zero or non-zero counts: a direction of 5 is stored as 1, which means positive.
  if (direction != kKeep) a->jog_direction = static_cast<std::uint8_t>(direction != 0);
  StoreKeep(a->jog_speed, speed);
  StoreKeep(a->jog_acc, acc);
  StoreKeep(a->jog_dec, dec);
  PublishRequest(axis, kJogRequest, on != 0);
}

// Follows the same steps as Jog but with its own request byte and parameters, so a pending jog is
// left as it is.
void QELdrv::RunVelocity(int axis, int on, int direction, int speed, int acc) {
  QELaxis* a = Axis(axis);
  if (a == nullptr) return;
  a->error_code = 0;
  a->error_word2 = 0;
  a->abort_kind = 0;
  if (on == 0 && !RequestPending(axis, kRunRequest)) {
    a->done.Set();
    return;
  }
  a->done.Reset();
  if (direction != kKeep) a->run_direction = static_cast<std::uint8_t>(direction != 0);
  StoreKeep(a->run_speed, speed);
  StoreKeep(a->run_acc, acc);
  PublishRequest(axis, kRunRequest, on != 0);
}

void QELdrv::Home(int axis, int p1, int p2) {
  QELaxis* a = Axis(axis);
  if (a == nullptr) return;
  a->done.Reset();
  a->error_code = 0;
  a->error_word2 = 0;
  StoreKeep(a->home_params[0], p1);
  StoreKeep(a->home_params[1], p2);
  PublishRequest(axis, kHomeRequest, true);
}

// False means only that the axis does not exist; true says the request was accepted, not that the
// motion succeeded.
bool QELdrv::Move(int axis, int type, int target, int speed, int acc, int dec, int extra) {
  QELaxis* a = Axis(axis);
  if (a == nullptr) return false;
  a->done.Reset();
  a->error_code = 0;
  a->error_word2 = 0;
  // Type 3 is an abort, not a motion: the stored target and speeds stay untouched, and no move
  // request is published.
  if (type == 3) {
    Abort(axis);
    return true;
  }
  // Cleared before the publish so that an abort left from an earlier motion does not end this one.
  a->abort_kind = 0;
  if (type != kKeep) a->move_type = static_cast<std::uint8_t>(type);
  // The target has no keep value, since any integer may be a position; passing kKeep stores it as
  // the target.
  a->move_target = target;
  StoreKeep(a->move_speed, speed);
  StoreKeep(a->move_acc, acc);
  StoreKeep(a->move_dec, dec);
  StoreKeep(a->move_extra, extra);
  PublishRequest(axis, kMoveRequest, true);
  return true;
}

void QELdrv::RequestFaultReset(int axis) {
  if (QELaxis* a = Axis(axis)) a->fault_reset_request.Store(1, std::memory_order_release);
}

// The code is stored before the kind's release store, so a reader that acquires kind 2 also finds
// its code. Only the jog request is withdrawn here; pending home, move and run requests keep their
// bytes.
void QELdrv::AbortWithError(int axis, int code) {
  QELaxis* a = Axis(axis);
  if (a == nullptr) return;
  a->abort_error_code = code;
  a->abort_kind.Store(2, std::memory_order_release);
  PublishRequest(axis, kJogRequest, false);
}

void QELdrv::Abort(int axis) {
  QELaxis* a = Axis(axis);
  if (a == nullptr) return;
  a->abort_kind.Store(1, std::memory_order_release);
  PublishRequest(axis, kJogRequest, false);
}

// A missing axis or a fault wins over any request, then the first pending one in this order
// counts: with home and move both set the result is 2.
int QELdrv::GetAxisState(int axis) {
  const QELaxis* a = Axis(axis);
  if (a == nullptr || a->fault) return -1;
  if (RequestPending(axis, kHomeRequest)) return 2;
  if (RequestPending(axis, kJogRequest)) return 3;
  if (RequestPending(axis, kMoveRequest)) return 4;
  if (RequestPending(axis, kRunRequest)) return 5;
  return 0;
}

// Reads four separate atomics, not one snapshot, so a request published during the call may be
// missed.
bool QELdrv::IsBusy(int axis) {
  return RequestPending(axis, kHomeRequest) || RequestPending(axis, kMoveRequest) ||
         RequestPending(axis, kJogRequest) || RequestPending(axis, kRunRequest);
}
bool QELdrv::IsJogging(int axis) { return RequestPending(axis, kJogRequest); }
bool QELdrv::IsMoving(int axis) { return RequestPending(axis, kMoveRequest); }
bool QELdrv::IsRunning(int axis) { return RequestPending(axis, kRunRequest); }

void QELdrv::ReadInputs() {}
void QELdrv::Execute() {}
void QELdrv::WriteOutputs() {}
void QELdrv::Unload() {}
int QELdrv::Startup() { return 0; }

// An axis without a record changes no error code, and the error is posted for the device as a
// whole, with axis -1.
bool QELdrv::RaiseAxisError(int axis, int code, int sub1, int sub2, int sub3) {
  if (QELaxis* a = Axis(axis)) a->error_code = code;
  return PostError(this, Axis(axis) ? axis : -1, code, sub1, sub2, sub3, nullptr);
}

// The code goes to axis 0 because a device in a wait list stands for its axis 0; such a wait then
// returns -1.
bool QELdrv::RaiseError(int code, int sub1, int sub2, int sub3) {
  axes_[0].error_code = code;
  return PostError(this, -1, code, sub1, sub2, sub3, nullptr);
}

bool QELdrv::RequestPending(int axis, RequestKind kind) const {
  return ValidAxis(axis) && requests_[axis][kind].load(std::memory_order_acquire) != 0;
}

// The release store lets a thread that sees the request gone also see the results the device wrote
// before clearing it.
void QELdrv::ClearRequest(int axis, RequestKind kind) {
  if (ValidAxis(axis)) requests_[axis][kind].store(0, std::memory_order_release);
}

// The event is manual reset, so it stays set until the next request and a late waiter returns at
// once.
void QELdrv::SignalDone(int axis) {
  if (QELaxis* a = Axis(axis)) a->done.Set();
}

// Blocks without limit on a caller's thread but only polls on the loop's thread, where false can
// also mean not done yet.
bool QELdrv::WaitDone(int axis) {
  QELaxis* a = Axis(axis);
  if (a == nullptr) return false;
  // On the loop's own thread the event could never be set while waiting.
  if (!a->done.Wait(QELauto::OnLoopThread() ? 0 : platform::kInfinite)) return false;
  // Done is signalled for failed motions too, so success has to be read from the fault bit and the
  // error code.
  return a->fault == 0 && a->error_code == 0;
}

namespace {

// Gives the point its label, if there is one, and then binds it by module and point number. A
// missing table or label skips only the renaming; the binding is still made.
template <class Var, class Bind>
void BindAs(points::PointTable* table, const char* prefix, int module, int point, Var* variable,
            const char* label, Bind bind) {
  if (label != nullptr && table != nullptr)
    table->Rename(points::PointName(prefix, module, point).c_str(), label);
  bind(module, point, variable);
}

}  // namespace

void QELdrv::BindDigitalInputAs(int module, int point, std::uint8_t* variable, const char* label) {
  BindAs(accessor_core_ ? &accessor_core_->point_table : nullptr, "D.IN", module, point, variable,
         label, [this](int m, int p, std::uint8_t* v) { BindDigitalInput(m, p, v); });
}

void QELdrv::BindDigitalOutputAs(int module, int point, std::uint8_t* variable, const char* label) {
  BindAs(accessor_core_ ? &accessor_core_->point_table : nullptr, "D.OUT", module, point, variable,
         label, [this](int m, int p, std::uint8_t* v) { BindDigitalOutput(m, p, v); });
}

void QELdrv::BindAnalogInputAs(int module, int point, std::uint16_t* variable, const char* label) {
  BindAs(accessor_core_ ? &accessor_core_->point_table : nullptr, "A.IN", module, point, variable,
         label, [this](int m, int p, std::uint16_t* v) { BindAnalogInput(m, p, v); });
}

void QELdrv::BindAnalogOutputAs(int module, int point, std::uint16_t* variable, const char* label) {
  BindAs(accessor_core_ ? &accessor_core_->point_table : nullptr, "A.OUT", module, point, variable,
         label, [this](int m, int p, std::uint16_t* v) { BindAnalogOutput(m, p, v); });
}

// Element i goes to point first + i * step: count 3, first 2 and step 4 bind points 2, 6 and 10 to
// variables 0, 1 and 2. The array must hold count elements.
void QELdrv::BindModuleDigitalInputs(int count, int module, int first, int step,
                                     std::uint8_t* variables) {
  if (variables == nullptr) return;
  for (int i = 0; i < count; ++i) BindDigitalInput(module, first + i * step, &variables[i]);
}
void QELdrv::BindDigitalInputs(int count, int first, int step, std::uint8_t* variables) {
  BindModuleDigitalInputs(count, 0, first, step, variables);
}
void QELdrv::BindModuleDigitalOutputs(int count, int module, int first, int step,
                                      std::uint8_t* variables) {
  if (variables == nullptr) return;
  for (int i = 0; i < count; ++i) BindDigitalOutput(module, first + i * step, &variables[i]);
}
void QELdrv::BindDigitalOutputs(int count, int first, int step, std::uint8_t* variables) {
  BindModuleDigitalOutputs(count, 0, first, step, variables);
}
void QELdrv::BindModuleAnalogInputs(int count, int module, int first, int step,
                                    std::uint16_t* variables) {
  if (variables == nullptr) return;
  for (int i = 0; i < count; ++i) BindAnalogInput(module, first + i * step, &variables[i]);
}
void QELdrv::BindAnalogInputs(int count, int first, int step, std::uint16_t* variables) {
  BindModuleAnalogInputs(count, 0, first, step, variables);
}
void QELdrv::BindModuleAnalogOutputs(int count, int module, int first, int step,
                                     std::uint16_t* variables) {
  if (variables == nullptr) return;
  for (int i = 0; i < count; ++i) BindAnalogOutput(module, first + i * step, &variables[i]);
}
void QELdrv::BindAnalogOutputs(int count, int first, int step, std::uint16_t* variables) {
  BindModuleAnalogOutputs(count, 0, first, step, variables);
}

// The size is in bytes, as sizeof gives it for an array, and is divided into rows here. Without an
// attached core the table is dropped, so attach first.
void QELdrv::SetPointTable(const ACC_POINT* table, std::size_t bytes) {
  if (accessor_core_ == nullptr || table == nullptr) return;
  accessor_core_->point_table.Set({table, bytes / sizeof(ACC_POINT)});
}

void QELdrv::AppendPointTable(const ACC_POINT* table) {
  if (accessor_core_) accessor_core_->point_table.Append(table);
}

const ACC_POINT* QELdrv::GetPointTable(int* rows, int* width) const {
  if (accessor_core_ == nullptr) {
    if (rows) *rows = 0;
    if (width) *width = 0;
    return nullptr;
  }
  accessor_core_->point_table.Layout(rows, width);
  return accessor_core_->point_table.Data();
}

// The direction is range-checked before the cast to the enumeration; 0 is returned when it is
// outside 0 to 2 or no core is attached.
ACC_POINT_ADDR QELdrv::FindPoint(const char* name, int direction) const {
  if (accessor_core_ == nullptr || direction < 0 || direction > 2) return 0;
  return accessor_core_->point_table.Find(name, static_cast<points::Direction>(direction),
                                          accessor_core_->line, accessor_core_->node);
}

void QELdrv::RenamePoint(const char* name, const char* label) {
  if (accessor_core_) accessor_core_->point_table.Rename(name, label);
}

// A point in receive PDO 3 sets period 3; an index outside 0 to 7 falls back to entry 0.
void QELdrv::SetPointRefresh(const char* name, int value) {
  if (accessor_core_ == nullptr) return;
  const int pdo = accessor_core_->point_table.ReceivePdoOf(name);
  accessor_core_->report_periods[pdo >= 0 && pdo < 8 ? pdo : 0] = value;
}

// Takes the first free slot; once all are used, a further table is dropped silently. The same
// table given twice takes two slots.
void QELdrv::AddDictionary(const DictionaryEntry* table, const char* name) {
  if (table == nullptr) return;
  for (Dictionary& d : dictionaries_) {
    if (d.table == nullptr) {
      d = {table, name};
      return;
    }
  }
}

QELdrv::Dictionary QELdrv::GetDictionary(int index) const {
  if (index < 0 || index >= kDictionaries) return {};
  return dictionaries_[index];
}

// An axis number means nothing without a device, so it becomes -1 then, as it does when out of
// range. The result is always true and tells nothing about how the error was handled.
bool QELdrv::PostError(QELdrv* device, int axis, int code, int sub1, int sub2, int sub3,
                       const char* text) {
  if (device == nullptr || !ValidAxis(axis)) axis = -1;
  framework_link::PostAutomationError(
      ErrorRegistry::DeviceKey(device, axis, code, sub1, sub2, sub3, text));
  return true;
}

// Points into the axis record itself, so the text is valid only as long as the device exists.
const char* QELdrv::ErrorAxisName(int axis) const {
  const QELaxis* a = Axis(axis);
  return a != nullptr ? a->name : nullptr;
}

// Differs from the axis version only in having one integer less; leaving out an argument there
// silently selects this one and shifts the codes.
bool QELdrv::PostError(QELdrv* device, int code, int sub1, int sub2, int sub3, const char* text) {
  return PostError(device, -1, code, sub1, sub2, sub3, text);
}

void QELdrv::SetSimulatedPDO(int kind, int pdo, std::uint64_t value) {
  if (accessor_core_) accessor_core_->SetSimulatedPDO(kind, pdo, value);
}

// PDOs are numbered from 1 here and stored from 0, so PDO 8 uses entry 7. The enable flag is
// stored last, with release, so that a reader seeing it also sees the limits.
void QELdrv::WatchRxPDO(int pdo, int shift, int mask, int min_delta_us, int low, int high) {
  if (accessor_core_ == nullptr || pdo < 1 || pdo > 8) return;
  AccessorCore::RxPdoWatch& w = accessor_core_->rx_watch[pdo - 1];
  w.shift = shift;
  w.mask = mask;
  w.min_delta_us = min_delta_us;
  w.low = low;
  w.high = high;
  w.last_time = 0;
  w.enabled.Store(1, std::memory_order_release);
}

void QELdrv::SetAxisName(int axis, const char* name) {
  if (QELaxis* a = Axis(axis)) CopyText(a->name, sizeof a->name, name);
}

// The old core's owner is cleared only if it is still this device, so a core already taken over by
// another device keeps its new owner. Two nulls detach.
void QELdrv::AttachAccessor(ACC_DEV* accessor, AccessorCore* core) {
  if (accessor_core_ != nullptr && accessor_core_ != core && accessor_core_->owner == this)
    accessor_core_->owner = nullptr;
  accessor_ = accessor;
  accessor_core_ = core;
  if (core != nullptr) core->owner = this;
}

// Counterpart of the device's destructor: whichever of the two ends first removes the other's
// pointer to it. The check leaves alone a device that has since moved to another core.
AccessorCore::~AccessorCore() {
  if (owner != nullptr && owner->accessor_core() == this) owner->AttachAccessor(nullptr, nullptr);
}

void QELdrv::SetVersionText(const char* version) {
  std::lock_guard lock(version_mutex_);
  CopyText(version_, sizeof version_, version);
}

// Returns a copy made while the lock is held, so a later SetVersionText cannot change the text
// under the caller.
std::string QELdrv::VersionText() const {
  std::lock_guard lock(version_mutex_);
  return version_;
}

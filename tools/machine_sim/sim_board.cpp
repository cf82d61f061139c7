/*
 * Imitates a drive or I/O board inside the automation loop. The constructor turns the request's
 * address into one on the virtual CAN and offers a point table; the Bind calls then record what
 * the builder asked for and tie its variables to the process image. In the loop, ReadInputs copies
 * staged values into the image, Execute steps the axes, and WriteOutputs copies the image out for
 * other threads. A mutex guards the recorded lists, while the staged and shown arrays are atomics,
 * so the cycle copies take no lock.
 */
#include "machine_sim/sim_board.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/points.h"

namespace machine_sim {

namespace {

// The point names of a maker's board: 32 digital inputs, 16 digital outputs, 8 analog inputs
// with the two latches of the fold board, 9 analog outputs; an inverter's three relays besides.
std::vector<ACC_POINT> PointTable(std::vector<std::string>& names, bool relays) {
  names.clear();
  std::vector<ACC_POINT> t;
  const auto pdo = [&](int kind) { t.push_back({kind, nullptr}); };
  const auto point = [&](int bits, std::string name) {
    names.push_back(std::move(name));
    t.push_back({bits, nullptr});
  };
  pdo(points::kFirstRxPdo);
  for (int i = 1; i <= 32; ++i) point(1, "D.IN:" + std::to_string(i));
  pdo(points::kFirstRxPdo + 1);
  for (int i = 1; i <= 4; ++i) point(16, "A.IN:" + std::to_string(i));
  pdo(points::kFirstRxPdo + 2);
  for (int i = 5; i <= 8; ++i) point(16, "A.IN:" + std::to_string(i));
  pdo(points::kFirstRxPdo + 3);
  point(1, "A.IN:1-LATCH");
  point(1, "A.IN:2-LATCH");
  pdo(points::kFirstTxPdo);
  for (int i = 1; i <= 16; ++i) point(1, "D.OUT:" + std::to_string(i));
  pdo(points::kFirstTxPdo + 1);
  for (int i = 1; i <= 4; ++i) point(16, "A.OUT:" + std::to_string(i));
  pdo(points::kFirstTxPdo + 2);
  for (int i = 5; i <= 8; ++i) point(16, "A.OUT:" + std::to_string(i));
  pdo(points::kFirstTxPdo + 3);
  point(16, "A.OUT:9");
  if (relays) {
    pdo(points::kFirstTxPdo + 4);
    for (int i = 1; i <= 3; ++i) point(1, "Relay:" + std::to_string(i));
  }
  t.push_back({points::kEnd, nullptr});
  std::size_t n = 0;
  // Names are linked only once `names` has stopped growing, because a push_back that reallocates
  // would move the strings and leave earlier c_str() pointers dangling. For the same reason the
  // caller must keep `names` unchanged while it uses the table. PDO rows and the end row take no
  // name, so n counts named rows alone: 67, or 70 with the relays.
  for (ACC_POINT& p : t)
    if (p.kind != points::kEnd && (p.kind < points::kRow || p.kind > points::kLastTxPdo))
      p.name = names[n++].c_str();
  return t;
}

}  // namespace

std::string ServedAddress(const char* address) {
  if (address == nullptr) return "";
  int board = 0, line = 0, node = 0;
  if (std::sscanf(address, "vantel_vek:%d->can%d:%d", &board, &line, &node) == 3)
    return "virtual:virtual_can:can" + std::to_string(line) + ":" + std::to_string(node);
  if (std::sscanf(address, "ixxat_can:%d", &node) == 1)
    return "virtual:virtual_can:can1:" + std::to_string(node);
  if (std::sscanf(address, "modbus:%d", &node) == 1)
    return "virtual:virtual_can:can3:" + std::to_string(node);
  return address;
}

SimBoard::SimBoard(const DeviceRequest& request, FieldBusManager& manager)
    : QELdrv(request.name, request.unit_id), address_given(request.address) {
  const std::string served = ServedAddress(request.address);
  CreateAccessor(&manager, Name(), served.c_str(), this);
  std::vector<std::string> names;
  const std::vector<ACC_POINT> table =
      PointTable(names, std::string_view(request.model) == "ATV312");
  SetPointTable(table.data(), table.size() * sizeof(ACC_POINT));
  for (int axis = 0; axis < kAxes; ++axis) Axis(axis)->ready = 1;
}

SimBoard::~SimBoard() = default;

bool SimBoard::ResetFault() {
  fault_resets.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int SimBoard::Index(int module, int point) {
  // Module 2, point 3 gives 2 * 64 + 3 = 131. Both parts are checked because point 64 of module 0
  // would otherwise land on point 0 of module 1. Callers must test for -1 before indexing.
  if (module < 0 || module >= kModules || point < 0 || point >= kPoints) return -1;
  return module * kPoints + point;
}

int SimBoard::GetText(const char* key, std::span<char> out, int axis) {
  // An empty span goes to the base too, since out.size() - 1 would wrap round to a huge size
  // below. Otherwise the text is cut to fit with its terminator: eight characters into a span of
  // five leave four.
  if (std::strcmp(key, "MotorType") != 0 || out.empty()) return QELdrv::GetText(key, out, axis);
  const std::size_t n = std::min(out.size() - 1, motor_type.size());
  std::memcpy(out.data(), motor_type.data(), n);
  out[n] = '\0';
  return 0;
}

int SimBoard::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  configs_.push_back({key ? key : "", first.Int(), second.Int(), third.Int(), first.Text()});
  return 1;
}

void SimBoard::BindAxisValue(int axis, int* variable) {
  {
    // The inner block releases the mutex before the base is called, so the base's work does not
    // run under record_mutex_, which is not recursive.
    std::lock_guard<std::mutex> lock(record_mutex_);
    bindings_.push_back({Binding::kAxisValue, axis, 0, "", variable});
  }
  QELdrv::BindAxisValue(axis, variable);
}

void SimBoard::BindOutput(int axis, const char* name, std::uint8_t* variable) {
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    bindings_.push_back({Binding::kCommand, axis, 0, name, variable});
  }
  QELdrv::BindOutput(axis, name, variable);
}

void SimBoard::BindInput(int axis, const char* name, std::uint8_t* variable) {
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    bindings_.push_back({Binding::kStatus, axis, 0, name, variable});
  }
  QELdrv::BindInput(axis, name, variable);
}

void SimBoard::BindDigitalInput(int module, int point, std::uint8_t* variable) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  bindings_.push_back({Binding::kDigitalIn, module, point, "", variable});
  // A pair out of range is still recorded above, where a test can find it, but it is tied to no
  // image slot.
  if (const int i = Index(module, point); i >= 0)
    MutableBindings().AddDigitalInput(variable, &din_[i], 0);
}

void SimBoard::BindDigitalOutput(int module, int point, std::uint8_t* variable) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  bindings_.push_back({Binding::kDigitalOut, module, point, "", variable});
  if (const int i = Index(module, point); i >= 0)
    MutableBindings().AddDigitalOutput(&dout_[i], variable, 0);
}

void SimBoard::BindAnalogInput(int module, int point, std::uint16_t* variable) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  bindings_.push_back({Binding::kAnalogIn, module, point, "", variable});
  if (const int i = Index(module, point); i >= 0)
    MutableBindings().AddAnalogInput(variable, &ain_[i]);
}

void SimBoard::BindAnalogOutput(int module, int point, std::uint16_t* variable) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  bindings_.push_back({Binding::kAnalogOut, module, point, "", variable});
  if (const int i = Index(module, point); i >= 0)
    MutableBindings().AddAnalogOutput(&aout_[i], variable);
}

std::vector<Binding> SimBoard::Bindings() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return bindings_;
}

std::vector<ConfigCall> SimBoard::Configs() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return configs_;
}

const Binding* SimBoard::FindBinding(Binding::Kind kind, int module, int point) const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  // The first match wins when a point was bound twice. The pointer leads into bindings_ and
  // outlives the lock, so a later Bind call may invalidate it; look bindings up once set-up is
  // over.
  for (const Binding& b : bindings_)
    if (b.kind == kind && b.module == module && b.point == point) return &b;
  return nullptr;
}

const Binding* SimBoard::FindBit(Binding::Kind kind, int axis, const char* name) const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  for (const Binding& b : bindings_)
    if (b.kind == kind && b.module == axis && strcasecmp(b.name.c_str(), name) == 0) return &b;
  return nullptr;
}

void SimBoard::SetInput(int module, int point, bool on) {
  if (const int i = Index(module, point); i >= 0) staged_din_[i] = on ? 1 : 0;
}
void SimBoard::SetAnalogInput(int module, int point, std::uint16_t value) {
  if (const int i = Index(module, point); i >= 0) staged_ain_[i] = value;
}
bool SimBoard::Output(int module, int point) const {
  const int i = Index(module, point);
  return i >= 0 && (shown_dout_[i].load() & 1) != 0;
}
std::uint16_t SimBoard::AnalogOutput(int module, int point) const {
  const int i = Index(module, point);
  return i >= 0 ? shown_aout_[i].load() : 0;
}

void SimBoard::ReadInputs() {
  // Each element is atomic by itself, but the set is no snapshot: two inputs staged one after the
  // other may reach the loop in different cycles.
  for (int i = 0; i < kModules * kPoints; ++i) {
    din_[i] = staged_din_[i].load(std::memory_order_relaxed);
    ain_[i] = staged_ain_[i].load(std::memory_order_relaxed);
  }
}

void SimBoard::WriteOutputs() {
  for (int i = 0; i < kModules * kPoints; ++i) {
    shown_dout_[i].store(dout_[i], std::memory_order_relaxed);
    shown_aout_[i].store(aout_[i], std::memory_order_relaxed);
  }
}

void SimBoard::StepAxis(int axis) {
  QELaxis& a = *Axis(axis);
  int kind = -1;
  // The order of this list is the priority: when several requests are pending, home is served
  // before move, jog and run, and one request is worked on per cycle.
  for (int k : {kHomeRequest, kMoveRequest, kJogRequest, kRunRequest})
    if (RequestPending(axis, static_cast<RequestKind>(k))) {
      kind = k;
      break;
    }
  if (kind < 0) {
    elapsed_[axis] = 0;
    // A request withdrawn (a stopped jog): done. A request being made (its done event reset,
    // its byte not yet published, the caller perhaps preempted between) gets 50 cycles.
    if (!a.done.IsSet() && (active_[axis] || ++idle_[axis] >= 50)) a.done.Set();
    if (a.done.IsSet()) idle_[axis] = 0;
    active_[axis] = false;
    return;
  }
  idle_[axis] = 0;
  active_[axis] = true;
  if (kind != kind_[axis]) elapsed_[axis] = 0, kind_[axis] = kind;
  if (a.abort_kind != 0) {
    // The request is cleared before done is set, here and at the other endings, so a thread woken
    // by done does not find its old request still pending.
    ClearRequest(axis, static_cast<RequestKind>(kind));
    a.abort_kind = 0;
    active_[axis] = false;
    a.done.Set();
    return;
  }
  // A halt ends the running request as the drives do; the axis stands.
  if (a.halt != 0) {
    ClearRequest(axis, static_cast<RequestKind>(kind));
    active_[axis] = false;
    a.done.Set();
    return;
  }
  // A jog has no length of its own: it shifts the position by one each cycle until an abort, a
  // halt or the withdrawal of the request ends it.
  if (kind == kJogRequest) {
    if (elapsed_[axis]++ == 0 && axis == 0) ++jogs_counted;
    a.actual_value = a.actual_value + (a.jog_direction ? 1 : -1);
    return;
  }
  const int needed = motion_cycles.load(std::memory_order_relaxed);
  // A refused move leaves before the counters, so moves_counted does not include it.
  if (elapsed_[axis] == 0 && axis == 0 && kind == kMoveRequest && a.power == 0 &&
      moves_need_power.load()) {
    ClearRequest(axis, kMoveRequest);
    active_[axis] = false;
    RaiseAxisError(axis, 510, 0, 0, 0);
    a.done.Set();
    return;
  }
  if (elapsed_[axis] == 0 && axis == 0) ++(kind == kHomeRequest ? homes_counted : moves_counted);
  // With 5 cycles needed, passes one to four return here and the fifth completes. kNever must be
  // tested first, because no count is below -1 and the request would end at once.
  if (needed == kNever || ++elapsed_[axis] < needed) return;
  // fail_code is read, not consumed: it fails each later home, move or run of axis 0 that gets
  // this far, until it is set back to 0.
  if (const int code = axis == 0 ? fail_code.load() : int{0}; code != 0) {
    ClearRequest(axis, static_cast<RequestKind>(kind));
    active_[axis] = false;
    RaiseAxisError(axis, code, 0, 0, 0);
    a.done.Set();
    return;
  }
  if (kind == kHomeRequest) {
    a.actual_value = 0;
    a.ref_done = 1;
  } else if (kind == kMoveRequest) {
    // With the axis at 100 and a target of 50, a nonzero move_type ends at 150 and a zero one at
    // 50. A run request passes both branches and leaves the position as it was.
    a.actual_value = a.move_type ? a.actual_value + a.move_target : a.move_target.Load();
  }
  ClearRequest(axis, static_cast<RequestKind>(kind));
  elapsed_[axis] = 0;
  active_[axis] = false;
  a.done.Set();
}

void SimBoard::Execute() {
  for (int axis = 0; axis < kAxes; ++axis) StepAxis(axis);
  if (on_cycle) on_cycle(*this);
}

}  // namespace machine_sim

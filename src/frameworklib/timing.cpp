#include "frameworklib/timing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {

constexpr std::int64_t kTicksPerMs = platform::kPerfCounterFrequency / 1000;
static_assert(platform::kPerfCounterFrequency % 1000 == 0);

std::int64_t MsToTicks(std::int32_t ms) { return static_cast<std::int64_t>(ms) * kTicksPerMs; }

struct PhaseList {
  std::mutex mu;
  std::array<QELphase*, QELphase::kListSize> phases{};
  int count = 0;

  int IndexOf(const QELphase* p) const {
    for (int i = 0; i < count; ++i)
      if (phases[i] == p) return i;
    return -1;
  }
  void EraseAt(int i) {
    std::copy(phases.begin() + i + 1, phases.begin() + count, phases.begin() + i);
    phases[--count] = nullptr;
  }
};

PhaseList& Phases() {
  // Never destroyed: static objects holding phases leave it while the process exits.
  static PhaseList* list = new PhaseList;
  return *list;
}

int LoopCategory() {
  static const int category = RegisterLogCategory(GetLog(), "A.Loop");
  return category;
}

}  // namespace

void DelayedFlag::Set(int value) {
  const std::uint8_t in = value != 0 ? 1 : 0;
  if (in != input) {
    if (in == 0 && offDelay != 0) {
      deadline = platform::PerfCounter() + MsToTicks(offDelay);
      held = 1;
    } else if (in != 0 && onDelay != 0) {
      deadline = platform::PerfCounter() + MsToTicks(onDelay);
      held = 0;
    }
  }
  input = in;
}

bool DelayedFlag::Get() {
  if (deadline == 0) return input != 0;
  if (platform::PerfCounter() < deadline) return held != 0;
  deadline = 0;
  return input != 0;
}

bool IntervalTimer::Elapsed(int ms) { return !disabled && Elapsed(ms, platform::PerfCounter()); }

bool IntervalTimer::Elapsed(int ms, std::int64_t counter) {
  if (disabled) return false;
  if (start == 0) {
    start = counter;
    return false;
  }
  now = counter;
  // Whole milliseconds; a gap too long for 32 bits counts as the longest, never as negative.
  const std::int64_t elapsed =
      std::min<std::int64_t>((now - start) / kTicksPerMs, std::numeric_limits<std::int32_t>::max());
  if (elapsed < ms) return false;
  lastInterval = now - start;
  start = now;
  return true;
}

QELphase::~QELphase() {
  PhaseList& list = Phases();
  std::lock_guard lock(list.mu);
  for (int i = list.IndexOf(this); i >= 0; i = list.IndexOf(this)) list.EraseAt(i);
}

void QELphase::SetStateTable(const char* phase_name, const char* const* table) {
  PhaseList& list = Phases();
  std::unique_lock lock(list.mu);  // the monitor reads labels under this lock
  std::snprintf(label, sizeof label, "%s:", phase_name ? phase_name : "");
  stateNames = table;
  stateCount = 0;
  if (table != nullptr)
    while (table[stateCount] != nullptr) ++stateCount;
  stateName.store(stateCount > 0 ? table[0] : "");
  requestedState.store(0);
  currentState.store(0);
  log.store(0);

  const int self = list.IndexOf(this);
  int same = -1;
  for (int i = 0; i < list.count && same < 0; ++i)
    if (list.phases[i] != this && std::strcmp(list.phases[i]->label, label) == 0) same = i;
  if (same >= 0) {
    list.phases[same] = this;
    if (self >= 0) list.EraseAt(self);
    return;
  }
  if (self >= 0) return;
  if (list.count < kListSize) {
    list.phases[list.count++] = this;
    return;
  }
  lock.unlock();
  LogPrint(GetLog(), LoopCategory(), "phase list full: %s not listed", label);
}

void QELphase::Init(const char* phase_name, std::initializer_list<const char*> states) {
  std::vector<std::string> names;
  for (const char* s : states) {
    if (s == nullptr) break;
    names.emplace_back(s);
  }
  AdoptNames(phase_name, std::move(names));
}

void QELphase::Define(const char* phase_name, std::initializer_list<const char*> states) {
  Init(phase_name, states);
}

void QELphase::DefineFromList(const char* phase_name, const char* list) {
  constexpr std::size_t kMaxNames = 64;
  std::vector<std::string> names;
  const std::string text = list ? list : "";
  std::size_t pos = 0;
  while (pos <= text.size() && names.size() < kMaxNames && !text.empty()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const std::size_t comma = text.find(',', pos);
    names.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  AdoptNames(phase_name, std::move(names));
}

void QELphase::AdoptNames(const char* phase_name, std::vector<std::string> names) {
  std::vector<const char*> table;
  for (const std::string& n : names) table.push_back(n.c_str());
  table.push_back(nullptr);
  SetStateTable(phase_name, table.data());
  // The old names go only after the phase points at the new ones; the monitor reads names
  // under the list's lock.
  PhaseList& list = Phases();
  std::lock_guard lock(list.mu);
  std::swap(ownedNames_, names);
  std::swap(ownedTable_, table);
}

void QELphase::Set(int state) {
  // Loops set their phase every cycle: a store of the same value would still dirty the line
  // that the monitor's thread reads.
  if (requestedState.load(std::memory_order_relaxed) != state) requestedState.store(state);
  if (state == currentState.load()) return;
  currentState.store(state);
  if (stateNames != nullptr) {
    if (state >= 0 && state < stateCount) {
      stateName.store(stateNames[state]);
    } else {
      std::snprintf(numberText, sizeof numberText, "%d", state);
      stateName.store(numberText);
    }
  }
  if (log.load() != 0) LogState();
}

void QELphase::LogState() {
  LogPrint(GetLog(), LoopCategory(), "%s %s", label, stateName.load());
}

std::string QELphase::StateName() const {
  const char* name = stateName.load();
  // The owner may be rewriting the number text; the number itself is enough.
  if (name == numberText) return std::to_string(currentState.load());
  return name;
}

int PhaseCount() {
  PhaseList& list = Phases();
  std::lock_guard lock(list.mu);
  return list.count;
}

void ForEachPhase(const std::function<void(QELphase&)>& visit) {
  PhaseList& list = Phases();
  std::lock_guard lock(list.mu);
  for (int i = 0; i < list.count; ++i) visit(*list.phases[i]);
}

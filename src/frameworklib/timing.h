#pragma once
// Small timing helpers on the performance counter (platform::PerfCounter) and the named state
// record of the devices' state machines.
//
// A DelayedFlag, an IntervalTimer and a QELphase belong to one owner and are used from one
// thread. The phase list is shared with the phase monitor and guarded by its own mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// A boolean whose changes show only after a delay: a change to 0 after offDelay, a change to
// non-zero after onDelay; meanwhile the output is the opposite of the new input. Starts all
// zero; the owner sets the delays directly.
struct DelayedFlag {
  std::uint8_t input = 0;   // the last value passed to Set
  std::uint8_t held = 0;    // the output while a delay runs
  std::int32_t offDelay = 0;  // ms
  std::int32_t onDelay = 0;   // ms
  std::int64_t deadline = 0;  // counter ticks; 0 = no delay running

  void Set(int value);
  bool Get();
};

// A periodic test whether an interval has passed. The first call only starts the timer; a
// firing call starts the next interval, so a late caller does not make up lost time. Starts all
// zero; to restart it the owner sets start to 0.
struct IntervalTimer {
  std::uint8_t disabled = 0;       // non-zero: never fires
  std::int64_t start = 0;          // counter ticks; 0 = not started
  std::int64_t now = 0;            // counter reading of the last call
  std::int64_t lastInterval = 0;   // counter ticks of the interval that last fired

  bool Elapsed(int ms);
  // The same at a counter reading the caller took: a cycle reads the clock once for all its
  // timers.
  bool Elapsed(int ms, std::int64_t counter);
};

// The named state of a device's state machine, shown and logged by the phase monitor. A phase
// with a label is entered in the process-wide phase list (room for 128).
class QELphase {
 public:
  static constexpr int kListSize = 128;
  static constexpr std::size_t kLabelSize = 32;

  QELphase() = default;
  ~QELphase();  // leaves the phase list
  QELphase(const QELphase&) = delete;
  QELphase& operator=(const QELphase&) = delete;

  // Label "<name>:", the state names (a null-terminated table that must outlive the phase),
  // state 0, logging off; then the phase replaces the list's entry with the same label or is
  // appended. Beyond 128 phases a phase still works but is not listed (and the loss is logged).
  void SetStateTable(const char* phase_name, const char* const* table);
  // The same with a table of the given names that the phase keeps itself (a table it held
  // before is freed); at least one name is expected.
  void Init(const char* phase_name, std::initializer_list<const char*> states);
  void Define(const char* phase_name, std::initializer_list<const char*> states);
  // Names from a comma-separated list ("Idle,Homing,Done"); blanks before a name are skipped;
  // at most 64 names.
  void DefineFromList(const char* phase_name, const char* list);

  // Requested state := state; a new state becomes current, takes its name from the table (or
  // its number outside it) and is logged when the log flag is set.
  void Set(int state);
  // Logs "<label> <state name>" in the automation's category "A.Loop".
  void LogState();
  // The current state's name as a copy, safe to call from the monitor's thread.
  std::string StateName() const;

  std::atomic<std::uint8_t> log{0};  // toggled by the phase monitor
  char label[kLabelSize] = {};
  const char* const* stateNames = nullptr;
  std::atomic<const char*> stateName{""};
  char numberText[12] = {};
  std::atomic<int> requestedState{0};
  std::atomic<int> currentState{0};
  int stateCount = 0;

 private:
  void AdoptNames(const char* phase_name, std::vector<std::string> names);
  std::vector<std::string> ownedNames_;     // the parsed list, when the phase owns its names
  std::vector<const char*> ownedTable_;
};

// The phase list, for the phase monitor: its length, and each phase in list order under the
// list's lock (the callback must not define or destroy phases).
int PhaseCount();
void ForEachPhase(const std::function<void(QELphase&)>& visit);

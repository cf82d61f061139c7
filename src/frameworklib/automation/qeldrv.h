#pragma once
// QELdrv, the base of every device the automation loop runs: drives, inverters, I/O boards,
// controllers, keypads and the machine units built on them.
//
// Threads: the loop thread alone calls ReadInputs, Execute and WriteOutputs and the binding
// copies. Motion requests (Jog, Move, Home, RunVelocity, Abort ...) come from other threads: they
// store the parameters in the axis record, reset the axis's done event and then publish the
// request byte with a release store; the device's Execute picks it up with an acquire load on
// the next cycle, and ends every request by raising its error (if any), clearing the request
// byte and setting the done event. Bindings, the point table and dictionaries are set up before
// the loop starts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "frameworklib/automation/bindings.h"
#include "frameworklib/automation/bus_link.h"
#include "frameworklib/automation/points.h"
#include "frameworklib/automation/qelaxis.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/errors.h"

// Runs make (a new-expression of a device) and gives null when memory ran out: the device
// factories that builders call answer null rather than throw.
template <class Make>
auto NewOrNull(Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// One argument of a configuration key: a number or a text (a file path).
class ConfigArg {
 public:
  constexpr ConfigArg() = default;
  constexpr ConfigArg(int value) : number_(value) {}           // NOLINT: keys take plain values
  constexpr ConfigArg(std::int64_t value) : number_(value) {}  // NOLINT
  constexpr ConfigArg(const char* text) : text_(text) {}       // NOLINT
  constexpr std::int64_t Int() const { return number_; }
  // The text, or "" for a number.
  constexpr const char* Text() const { return text_ ? text_ : ""; }
  constexpr bool IsText() const { return text_ != nullptr; }

 private:
  std::int64_t number_ = 0;
  const char* text_ = nullptr;
};

// One named object of a parameter dictionary; a table ends with index 0.
struct DictionaryEntry {
  std::uint16_t index;
  std::uint8_t sub;
  const char* name;
};

class QELdrv : public ErrorDevice {
 public:
  static constexpr int kAxes = 6;
  static constexpr int kDictionaries = 8;
  // A numeric request argument with this value keeps the stored value (not for move targets).
  static constexpr std::int32_t kKeep = INT32_MIN;

  enum RequestKind : int { kHomeRequest = 0, kMoveRequest = 1, kJogRequest = 2, kRunRequest = 3 };

  // Everything zero, the six axis records tagged and their done events signalled, one user.
  QELdrv(const char* name, int unit_id);
  QELdrv(const QELdrv&) = delete;
  QELdrv& operator=(const QELdrv&) = delete;
  // Forgets the accessor link (the fieldbus manager owns and deletes the accessor).
  virtual ~QELdrv();

  // Virtual operations, in slot order.
  // Configuration keys ("ConfigFile", "PowerTimeout" ...); the base knows none and returns 0.
  virtual int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third);
  // Texts ("ErrorMessage", "WarningMessage", "Version", "Serial" ...) into out; non-zero when
  // the text exists. The base has none.
  virtual int GetText(const char* key, std::span<char> out, int axis);
  virtual bool ReadStatus();
  virtual bool UpdateEncoders();
  virtual bool UpdateParameters();
  virtual bool ResetFault();
  virtual void BindAxisValue(int axis, int* variable);
  // "Power", "Halt", "UnlockBrake", "ExternalStop" (any case); another name binds nothing.
  virtual void BindOutput(int axis, const char* name, std::uint8_t* variable);
  // "Home", "NegLimit", "PosLimit", "Halt" (input bits), "RefDone", "Ready", "Fault",
  // "Emergency" (any case); another name binds nothing.
  virtual void BindInput(int axis, const char* name, std::uint8_t* variable);
  virtual void BindDigitalInput(int module, int point, std::uint8_t* variable);
  virtual void BindDigitalOutput(int module, int point, std::uint8_t* variable);
  virtual void BindAnalogInput(int module, int point, std::uint16_t* variable);
  virtual void BindAnalogOutput(int module, int point, std::uint16_t* variable);
  virtual void Jog(int axis, int on, int direction, int speed, int acc, int dec);
  virtual bool Move(int axis, int type, int target, int speed, int acc, int dec, int extra);
  virtual void Home(int axis, int p1, int p2);
  virtual void RunVelocity(int axis, int on, int direction, int speed, int acc);
  virtual void RequestFaultReset(int axis);
  virtual void AbortWithError(int axis, int code);
  virtual void Abort(int axis);
  // -1 fault; 2 home, 3 jog, 4 move, 5 run pending (tested in this order); else 0.
  virtual int GetAxisState(int axis);
  virtual bool IsBusy(int axis);
  virtual bool IsJogging(int axis);
  virtual bool IsMoving(int axis);
  virtual bool IsRunning(int axis);
  // Per cycle on the loop thread: decode received process data.
  virtual void ReadInputs();
  // Per cycle after the input copies: run the state machines.
  virtual void Execute();
  // Per cycle before the send: encode commands into the transmit process data.
  virtual void WriteOutputs();
  // Once when the loop ends or the devices are cleared.
  virtual void Unload();
  // During the fieldbus start: 0 ready; 1 restart the whole start; 2-8 start-up failures.
  virtual int Startup();
  // Stores the code as the axis's error code and posts the error with that axis.
  virtual bool RaiseAxisError(int axis, int code, int sub1, int sub2, int sub3);
  // Stores the code as axis 0's error code and posts the error without axis.
  virtual bool RaiseError(int code, int sub1, int sub2, int sub3);

  // Bindings by point name.
  void BindDigitalInputAs(int module, int point, std::uint8_t* variable, const char* label);
  void BindDigitalOutputAs(int module, int point, std::uint8_t* variable, const char* label);
  void BindAnalogInputAs(int module, int point, std::uint16_t* variable, const char* label);
  void BindAnalogOutputAs(int module, int point, std::uint16_t* variable, const char* label);
  // Points first, first + step, ... (count of them) to consecutive variables.
  void BindModuleDigitalInputs(int count, int module, int first, int step, std::uint8_t* variables);
  void BindDigitalInputs(int count, int first, int step, std::uint8_t* variables);
  void BindModuleDigitalOutputs(int count, int module, int first, int step,
                                std::uint8_t* variables);
  void BindDigitalOutputs(int count, int first, int step, std::uint8_t* variables);
  void BindModuleAnalogInputs(int count, int module, int first, int step, std::uint16_t* variables);
  void BindAnalogInputs(int count, int first, int step, std::uint16_t* variables);
  void BindModuleAnalogOutputs(int count, int module, int first, int step,
                               std::uint16_t* variables);
  void BindAnalogOutputs(int count, int first, int step, std::uint16_t* variables);

  // Point table (held by the accessor; nothing happens without one)
  void SetPointTable(const ACC_POINT* table, std::size_t bytes);
  void AppendPointTable(const ACC_POINT* table);
  // Null, 0, 0 without an accessor.
  const ACC_POINT* GetPointTable(int* rows, int* width) const;
  // direction: 0 any, 1 transmit, 2 receive. 0 when no point fits.
  ACC_POINT_ADDR FindPoint(const char* name, int direction) const;
  void RenamePoint(const char* name, const char* label);
  void SetPointRefresh(const char* name, int value);

  // Per-cycle copies, callable outside the loop.
  void CopyInputs() const noexcept { bindings_.CopyInputs(); }
  void CopyCommands() const noexcept { bindings_.CopyCommands(); }
  void CopyOutputs() const noexcept { bindings_.CopyOutputs(); }
  const BindingTables& Bindings() const { return bindings_; }

  // Dictionaries.
  // Puts the pair in the first free of the eight places; nothing when all are used.
  void AddDictionary(const DictionaryEntry* table, const char* name);
  struct Dictionary {
    const DictionaryEntry* table = nullptr;
    const char* name = nullptr;
  };
  Dictionary GetDictionary(int index) const;

  // Errors.
  // Builds the record of a device error (device and axis may be null and -1), passes it through
  // the automation object's and the application's filters and posts it to the main panel.
  // True in every case.
  static bool PostError(QELdrv* device, int axis, int code, int sub1, int sub2, int sub3,
                        const char* text);
  static bool PostError(QELdrv* device, int code, int sub1, int sub2, int sub3, const char* text);

  // Waits without time-out for the axis's done event; true when the axis has neither its fault
  // flag nor an error code. On the loop's thread it does not wait (false while not done).
  bool WaitDone(int axis);

  // Under "-debug_auto": the value the latch delivers (kind 1) or the last sent value (kind 2)
  // of PDO `pdo` (1-based).
  void SetSimulatedPDO(int kind, int pdo, std::uint64_t value);
  void WatchRxPDO(int pdo, int shift, int mask, int min_delta_us, int low, int high);

  // Identity and links.
  // What the error registry reads of the device: unit number, name and axis names.
  int ErrorUnitId() const override { return unit_id_; }
  const char* ErrorUnitName() const override { return name_; }
  const char* ErrorAxisName(int axis) const override;

  const char* Name() const { return name_; }
  int UnitId() const { return unit_id_; }
  // The axis record; an index outside 0-5 gives null.
  QELaxis* Axis(int axis) { return ValidAxis(axis) ? &axes_[axis] : nullptr; }
  const QELaxis* Axis(int axis) const { return ValidAxis(axis) ? &axes_[axis] : nullptr; }
  static constexpr bool ValidAxis(int axis) { return axis >= 0 && axis < kAxes; }
  // Names an axis (at most 35 characters); during set-up.
  void SetAxisName(int axis, const char* name);

  ACC_DEV* accessor() const { return accessor_; }
  AccessorCore* accessor_core() const { return accessor_core_; }
  // Links the device and its accessor (the same object seen two ways) and makes the device the
  // accessor's owner; (null, null) unlinks. Called by the accessor factory and on destruction.
  void AttachAccessor(ACC_DEV* accessor, AccessorCore* core);

  // The version text that the device's start-up fills; entered in the version list at start.
  void SetVersionText(const char* version);
  std::string VersionText() const;

  int LogCategory() const { return log_category_; }
  void SetLogCategory(int category) { log_category_ = static_cast<std::uint8_t>(category); }
  // 0-7; drivers write their detailed log lines only above 1.
  int DebugLevel() const { return debug_level_; }
  void SetDebugLevel(int level) { debug_level_ = static_cast<std::uint8_t>(level & 7); }

  // Users of a device shared between machine units (1 at construction).
  int AddUser() { return ref_count_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int RemoveUser() { return ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int Users() const { return ref_count_.load(std::memory_order_acquire); }

  // Request bytes, for the drivers' state machines (loop thread)
  bool RequestPending(int axis, RequestKind kind) const;
  void ClearRequest(int axis, RequestKind kind);
  // Ends a request: the done event of the axis is set.
  void SignalDone(int axis);

 protected:
  BindingTables& MutableBindings() { return bindings_; }

 private:
  void StoreKeep(Relaxed<std::int32_t>& field, int value);
  void PublishRequest(int axis, RequestKind kind, bool on);

  // The loop walks every device several times a cycle: what it reads sits first.
  BindingTables bindings_;
  ACC_DEV* accessor_ = nullptr;
  AccessorCore* accessor_core_ = nullptr;
  Dictionary dictionaries_[kDictionaries];
  char name_[32] = {};
  mutable std::mutex version_mutex_;
  char version_[128] = {};
  int unit_id_ = 0;
  QELaxis axes_[kAxes];
  Relaxed<std::uint8_t> log_category_;
  Relaxed<std::uint8_t> debug_level_;
  std::atomic<std::uint8_t> requests_[kAxes][4] = {};
  std::atomic<int> ref_count_{1};
};

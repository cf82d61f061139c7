#pragma once
// QELauto, the owner of the machine's real-time cycle.
//
// It keeps the tables of registered devices and cycle callbacks, starts the fieldbus and runs
// one loop thread at the highest priority. Each period the loop latches the received process
// data, runs every device's read, the input and command copies, every device's execute, the
// callbacks (after 20 warm-up cycles), the output copies, every device's write, and sends.
//
// Threads: the tables are written only before Start and after the loop has ended (by the
// machine control); the loop thread alone runs the devices' cycle operations and the callbacks.
// Motion calls (Move, Home, Jog and the waits) run on callers' threads, never on the loop.
// Statistics are written by the loop thread and read by the monitors.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "frameworklib/automation/bus_link.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/errors.h"
#include "platform/sync.h"
#include "platform/thread.h"

// What the loop waits on between cycles: the periodic timer, and in timing mode 0 also the
// fieldbus's cycle event. Tests give their own to step the cycle on a fake clock.
class CycleWait {
 public:
  enum class Wake : std::int8_t { Timer, Event };
  virtual ~CycleWait() = default;
  virtual Wake Wait() = 0;
};

// Loop statistics for the monitors; written by the loop thread.
struct LoopStatistics {
  static constexpr int kDevices = 64;
  Relaxed<std::uint32_t> cycles;
  Relaxed<std::uint32_t> late_cycles;  // "SC"
  Relaxed<std::uint32_t> late_percent;
  Relaxed<std::uint32_t> late_waits;
  Relaxed<std::uint32_t> event_wakeups;  // "FL"
  Relaxed<std::uint32_t> event_percent;
  Relaxed<std::int64_t> last_cycle_ticks;
  Relaxed<std::int64_t> longest_cycle_ticks;
  Relaxed<float> average_period_ms;
  Relaxed<float> longest_average_period_ms;
  Relaxed<std::uint32_t> tx_sdo_total;
  Relaxed<std::uint32_t> tx_sdo_bytes;
  Relaxed<std::uint32_t> tx_sdo_interval;
  Relaxed<std::uint32_t> rx_sdo_total;
  Relaxed<std::uint32_t> rx_sdo_bytes;
  Relaxed<std::uint32_t> rx_sdo_interval;
  Relaxed<std::uint32_t> tx_pdo_interval;
  Relaxed<std::uint32_t> tx_pdo_per_device[kDevices];
  Relaxed<std::uint32_t> rx_pdo_interval;
  Relaxed<std::uint32_t> rx_pdo_per_device[kDevices];
};

class QELauto {
 public:
  static constexpr int kMaxDevices = 128;
  static constexpr int kMaxCallbacks = 128;
  static constexpr int kWarmUpCycles = 20;
  static constexpr int kMaxWaitItems = 32;
  static constexpr int kDebugBlockSize = 384;
  static constexpr int kDebugDevices = 64;
  static constexpr std::int64_t kStatisticsIntervalMs = 10'000;
  using CycleCallback = void (*)(void*);

  // Registers itself as the process-wide automation object. Without a fieldbus the loop runs on
  // its own (as with no transport in use).
  explicit QELauto(FieldBusLink* fieldbus = nullptr);
  QELauto(const QELauto&) = delete;
  QELauto& operator=(const QELauto&) = delete;
  // Stops a loop that still runs.
  virtual ~QELauto();

  // The process-wide automation object (the last constructed one still alive), or null.
  static QELauto* Instance();
  // Makes this object the process-wide one again, its filter taking the registry's device and
  // automation errors, as its construction did: where another object ran beside it and ended
  // (tests), ending left the process none. Not for a loop's thread.
  void MakeCurrent();

  // Virtual operations (the machine object overrides them)
  // True: the record goes on to the application's filter and the panel.
  virtual bool OnError(ErrorRecord* record);
  // Start-up progress texts of the fieldbus start ("<Initializing %s>...").
  virtual void OnProgress(const char* text);
  virtual bool QueryFlag();

  // Life cycle (machine control's thread)
  // Starts the fieldbus and the loop; false when the fieldbus cannot be started.
  bool Start();
  // Ends the loop and stops the fieldbus; nothing when no loop thread exists.
  void Stop();
  bool Running() const { return running_.load(std::memory_order_acquire); }

  // Tables.
  // Appends the device and registers its log category; a device beyond the table's 128 entries
  // is not entered (logged). Returns the device.
  QELdrv* AddDevice(QELdrv* device);
  QELdrv* UseDevice(QELdrv* device);
  // One user less; the device is destroyed at zero. *device becomes null in every case.
  void ReleaseDevice(QELdrv** device);
  // The entry at index 0-127, null past the last device.
  QELdrv* GetDevice(int index) const;
  int DeviceCount() const { return device_count_.load(std::memory_order_acquire); }
  // Enters the pair in the first empty entry; nothing when the pair is present or all 128
  // entries are used.
  void AddCycleCallback(CycleCallback function, void* argument);
  int CallbackCount() const;
  // Unloads every device, then empties both tables.
  void ClearDevices();

  // Motion (callers' threads)
  // -2 null device or no such axis (nothing called); 2 time-out 0 (not waited); else the wait's
  // result: 1 done, 0 time-out, -1 the axis reports an error. A time-out of -1 waits forever;
  // on the loop's own thread nothing is waited for (the loop alone could end the wait).
  int Move(int timeout_ms, QELdrv* device, int axis, int type, int target, int speed, int acc,
           int dec, int extra);
  int Home(int timeout_ms, QELdrv* device, int axis, int p1, int p2);
  int Jog(int timeout_ms, QELdrv* device, int axis, int on, int direction, int speed, int acc,
          int dec);

  // An item of a wait: an axis record, or a device standing for its axis 0.
  class WaitItem {
   public:
    WaitItem(QELaxis* axis) : axis_(axis) {}                                 // NOLINT
    WaitItem(QELdrv* device) : axis_(device ? device->Axis(0) : nullptr) {}  // NOLINT
    QELaxis* axis() const { return axis_; }

   private:
    QELaxis* axis_;
  };
  // Wait for the done events of all (or any one) of at most 32 items. -1 when any listed axis
  // has an error code after the wait (this wins), else 0 on time-out, else 1.
  int WaitAll(int timeout_ms, std::initializer_list<WaitItem> items);
  int WaitAny(int timeout_ms, std::initializer_list<WaitItem> items);
  int WaitAxes(int timeout_ms, QELaxis* const* axes, int count, bool wait_all);

  // Bit i is the Ready flag of the i-th (device, axis) pair; a null device gives 0; at most 32.
  std::uint32_t GetReadyMask(std::initializer_list<std::pair<QELdrv*, int>> pairs) const;
  std::uint32_t GetDeviceReadyMask(std::initializer_list<QELdrv*> devices) const;
  // Status line for the operator; code -1 offline, -3 error, -2 warning, 1 ready, 0 not ready.
  // The text lives in the axis's status buffer until the next call for that axis.
  const char* GetAxisStatusText(QELdrv* device, int axis, int* code);
  // The device's "ErrorMessage" / "WarningMessage" text (empty for a null device), in a buffer
  // of the calling thread.
  const char* GetErrorText(QELdrv* device);
  const char* GetWarningText(QELdrv* device);

  // Errors.
  // Raises an error that belongs to no device; false when the fieldbus's first error is one
  // that ends the loop (419, 420, 421, 427).
  bool RaiseError(int code, int sub1, int sub2, int sub3, const char* text);
  // The drive errors 501-515, registered once by the application at start.
  static void RegisterDriveErrors();

  // Debug settings.
  bool SaveDebugSettings();

  // Settings for the machine builders (before Start)
  void SetCycleTimeLimit(int ms) { cycle_time_limit_ms_ = ms; }
  int CycleTimeLimit() const { return cycle_time_limit_ms_; }
  void SetTimingMode(int mode) { timing_mode_ = static_cast<std::int8_t>(mode); }
  int TimingMode() const { return timing_mode_; }
  // The timer period of a timing mode in ms, and whether the cycle event also wakes the loop.
  static int PeriodMs(int timing_mode);
  static bool WakesOnEvent(int timing_mode) { return timing_mode == 0; }

  const LoopStatistics& Statistics() const { return stats_; }
  // The monitor's resets of the maximum average and the maximum absolute cycle time.
  void ClearMaxAverageCycleTime() { stats_.longest_average_period_ms = 0.0f; }
  void ClearMaxCycleTime() { stats_.longest_cycle_ticks = 0; }
  int LogCategory() const { return log_category_; }
  FieldBusLink& FieldBus() { return *fieldbus_; }

  // The loop thread's phases; tests step the cycle with them on a fake clock.
  // Limit, late threshold, statistics interval start, warm-up counter.
  void BeginLoop();
  // One cycle; false when an error ended the loop.
  bool RunCycle(CycleWait& wait);
  // Unloads and forgets the devices and callbacks and sends once more.
  void EndLoop();
  static void LoopThread(QELauto* self);
  // True on the loop's thread, and on any thread while it runs a cycle. The waits do not block
  // there: the loop is what would end them.
  static bool OnLoopThread();

 private:
  struct Callback {
    CycleCallback function = nullptr;
    void* argument = nullptr;
  };
  // Loop-thread state of a run.
  struct LoopRun {
    std::int64_t late_threshold_ticks = 0;
    int warm_up = kWarmUpCycles;
    std::int64_t interval_start = 0;
    std::uint32_t interval_cycles = 0;
    std::uint32_t late_at_start = 0;
    std::uint32_t events_at_start = 0;
    std::uint32_t tx_sdo_at_start = 0;
    std::uint32_t rx_sdo_at_start = 0;
    std::uint32_t tx_pdo_at_start = 0;
    std::uint32_t rx_pdo_at_start = 0;
  };
  struct CycleTimes {
    std::int64_t t0, t1, t2, t3, t4, t5;
  };

  void LoadDebugSettings();
  void ApplyDebugSettings();
  static void RegisterFieldBusErrors();
  bool StartFieldBus();
  void CloseStatisticsInterval(std::int64_t now);
  void CheckLateCycle(const CycleTimes& t, const SdoCycleCounters& sdo);
  int WaitItems(int timeout_ms, std::initializer_list<WaitItem> items, bool wait_all);

  // Hands the device and automation errors of the registry to OnError.
  class AutomationFilter final : public ErrorFilter {
   public:
    explicit AutomationFilter(QELauto* owner) : owner_(owner) {}
    bool FilterError(ErrorRecord* record) override;

   private:
    QELauto* owner_;
  };

  FieldBusLink* fieldbus_;
  AutomationFilter filter_;
  Relaxed<int> log_category_;
  std::mutex debug_mutex_;
  std::array<std::uint8_t, kDebugBlockSize> debug_block_{};
  LoopStatistics stats_;
  Relaxed<int> cycle_time_limit_ms_;
  Relaxed<std::int8_t> timing_mode_;
  std::atomic<bool> running_{false};
  platform::Thread loop_thread_;
  std::array<std::atomic<QELdrv*>, kMaxDevices> devices_{};
  std::atomic<int> device_count_{0};
  std::array<Callback, kMaxCallbacks> callbacks_{};
  LoopRun run_;
};

// The progress callback handed to the fieldbus start: forwards to the automation object.
void AutoProgressText(const char* text);

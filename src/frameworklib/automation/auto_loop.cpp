// The automation loop: pacing, one cycle in the fixed order, statistics and the late-cycle rule.
// The cycle allocates nothing, takes no blocking lock and formats no text; only a late cycle's
// log lines and the raising of a fieldbus error do.

#include <algorithm>

#include "frameworklib/automation/qelauto.h"
#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {

constexpr std::int64_t kTicksPerMs = platform::kPerfCounterFrequency / 1000;

// Set on the loop thread for its life, and on any thread while it runs a cycle.
bool& LoopThreadFlag() {
  thread_local bool on_loop_thread = false;
  return on_loop_thread;
}

// Marks the calling thread as the loop's while a cycle runs on it.
class CycleOnThisThread {
 public:
  CycleOnThisThread() : was_(LoopThreadFlag()) { LoopThreadFlag() = true; }
  ~CycleOnThisThread() { LoopThreadFlag() = was_; }
  CycleOnThisThread(const CycleOnThisThread&) = delete;
  CycleOnThisThread& operator=(const CycleOnThisThread&) = delete;

 private:
  bool was_;
};

double TicksToMs(std::int64_t ticks) { return static_cast<double>(ticks) / kTicksPerMs; }

// The periodic timer, and in timing mode 0 also the fieldbus's cycle event.
class TimerWait final : public CycleWait {
 public:
  TimerWait(int period_ms, platform::Waitable* event) : event_(event) {
    timer_.Start(std::int64_t{period_ms} * 1000);
  }
  ~TimerWait() override { timer_.Stop(); }
  Wake Wait() override {
    if (event_ == nullptr) {
      timer_.Wait(platform::kInfinite);
      return Wake::Timer;
    }
    const int which = platform::WaitAny({&timer_, event_}, platform::kInfinite);
    return which == 1 ? Wake::Event : Wake::Timer;
  }

 private:
  platform::PeriodicTimer timer_;
  platform::Waitable* event_;
};

}  // namespace

int QELauto::PeriodMs(int timing_mode) {
  if (timing_mode == 0) return 1;
  if (timing_mode >= 2 && timing_mode <= 5) return timing_mode - 1;
  return 5;  // mode 1, and any mode the system never sets
}

bool QELauto::OnLoopThread() { return LoopThreadFlag(); }

void QELauto::BeginLoop() {
  if (cycle_time_limit_ms_ == 0) cycle_time_limit_ms_ = 10;
  run_ = LoopRun{};
  run_.late_threshold_ticks =
      std::int64_t{cycle_time_limit_ms_} * platform::kPerfCounterFrequency / 1000;
  run_.tx_pdo_at_start = fieldbus_->TxPdoTotal();
  run_.rx_pdo_at_start = fieldbus_->RxPdoTotal();
  run_.late_at_start = stats_.late_cycles;
  run_.events_at_start = stats_.event_wakeups;
  run_.tx_sdo_at_start = stats_.tx_sdo_total;
  run_.rx_sdo_at_start = stats_.rx_sdo_total;
  run_.interval_start = platform::PerfCounter();
}

bool QELauto::RunCycle(CycleWait& wait) {
  const CycleOnThisThread on_loop;
  CycleTimes t{};
  t.t0 = platform::PerfCounter();
  fieldbus_->ResetCycleCounters();
  stats_.cycles += 1;

  if (wait.Wait() == CycleWait::Wake::Event) stats_.event_wakeups += 1;

  t.t1 = platform::PerfCounter();
  if (!fieldbus_->LatchRxPDOs()) {
    const FieldBusFirstError first = fieldbus_->FirstError();
    if (!RaiseError(first.code, first.sub, first.node, first.extra,
                    first.text[0] ? first.text : nullptr))
      return false;
  }

  t.t2 = platform::PerfCounter();
  const int count = DeviceCount();
  for (int i = 0; i < count; ++i) devices_[i].load(std::memory_order_relaxed)->ReadInputs();
  for (int i = 0; i < count; ++i) devices_[i].load(std::memory_order_relaxed)->CopyInputs();
  for (int i = 0; i < count; ++i) devices_[i].load(std::memory_order_relaxed)->CopyCommands();
  for (int i = 0; i < count; ++i) devices_[i].load(std::memory_order_relaxed)->Execute();

  t.t3 = platform::PerfCounter();
  if (run_.warm_up > 0) {
    --run_.warm_up;
  } else {
    for (const Callback& c : callbacks_) {
      if (c.function == nullptr) break;
      c.function(c.argument);
    }
  }
  for (int i = 0; i < count; ++i) devices_[i].load(std::memory_order_relaxed)->CopyOutputs();
  for (int i = 0; i < count; ++i) devices_[i].load(std::memory_order_relaxed)->WriteOutputs();

  t.t4 = platform::PerfCounter();
  if (!fieldbus_->SendTxPDOs()) {
    // A transport that failed without recording an error has nothing to show the operator.
    const FieldBusFirstError first = fieldbus_->FirstError();
    if (first.code != 0 && !RaiseError(first.code, first.sub, first.node, 0, nullptr)) return false;
  }

  t.t5 = platform::PerfCounter();
  const std::int64_t cycle = t.t5 - t.t0;
  stats_.last_cycle_ticks = cycle;
  if (cycle > stats_.longest_cycle_ticks) stats_.longest_cycle_ticks = cycle;
  const SdoCycleCounters sdo = fieldbus_->CycleCounters();
  stats_.tx_sdo_total += sdo.tx_count;
  stats_.tx_sdo_bytes += sdo.tx_bytes;
  stats_.rx_sdo_total += sdo.rx_count;
  stats_.rx_sdo_bytes += sdo.rx_bytes;
  ++run_.interval_cycles;

  if (t.t5 - run_.interval_start > kStatisticsIntervalMs * kTicksPerMs)
    CloseStatisticsInterval(t.t5);
  CheckLateCycle(t, sdo);
  return true;
}

void QELauto::CloseStatisticsInterval(std::int64_t now) {
  const std::uint32_t cycles = std::max<std::uint32_t>(run_.interval_cycles, 1);
  const std::uint32_t late = stats_.late_cycles;
  const std::uint32_t events = stats_.event_wakeups;
  stats_.late_percent = (late - run_.late_at_start) * 100 / cycles;
  stats_.event_percent = (events - run_.events_at_start) * 100 / cycles;
  const float average = static_cast<float>(TicksToMs(now - run_.interval_start) / cycles);
  stats_.average_period_ms = average;
  if (average > stats_.longest_average_period_ms) stats_.longest_average_period_ms = average;

  const std::uint32_t tx_sdo = stats_.tx_sdo_total;
  const std::uint32_t rx_sdo = stats_.rx_sdo_total;
  stats_.tx_sdo_interval = tx_sdo - run_.tx_sdo_at_start;
  stats_.rx_sdo_interval = rx_sdo - run_.rx_sdo_at_start;
  const std::uint32_t tx_pdo = fieldbus_->TxPdoTotal();
  const std::uint32_t rx_pdo = fieldbus_->RxPdoTotal();
  stats_.tx_pdo_interval = tx_pdo - run_.tx_pdo_at_start;
  stats_.rx_pdo_interval = rx_pdo - run_.rx_pdo_at_start;

  const int devices = std::min(DeviceCount(), LoopStatistics::kDevices);
  for (int i = 0; i < devices; ++i) {
    AccessorCore* accessor = devices_[i].load(std::memory_order_relaxed)->accessor_core();
    if (accessor == nullptr) continue;
    const std::uint32_t tx = accessor->tx_count;
    const std::uint32_t rx = accessor->rx_count;
    stats_.tx_pdo_per_device[i] = tx - accessor->tx_snapshot;
    stats_.rx_pdo_per_device[i] = rx - accessor->rx_snapshot;
    accessor->tx_snapshot = tx;
    accessor->rx_snapshot = rx;
  }

  run_.interval_start = now;
  run_.interval_cycles = 0;
  run_.late_at_start = late;
  run_.events_at_start = events;
  run_.tx_sdo_at_start = tx_sdo;
  run_.rx_sdo_at_start = rx_sdo;
  run_.tx_pdo_at_start = tx_pdo;
  run_.rx_pdo_at_start = rx_pdo;
}

void QELauto::CheckLateCycle(const CycleTimes& t, const SdoCycleCounters& sdo) {
  const std::int64_t cycle = t.t5 - t.t0;
  if (cycle <= run_.late_threshold_ticks) return;
  stats_.late_cycles += 1;
  if (t.t1 - t.t0 > run_.late_threshold_ticks) stats_.late_waits += 1;
  if (cycle - sdo.rx_ticks - sdo.tx_ticks <= run_.late_threshold_ticks) return;

  QELlog* log = GetLog();
  LogPrint(log, log_category_, "Cycle Abs:%dms, MxAbs:%dms, Avg:%.1fms, MxAvg:%.1fms, SC:%d FL:%d",
           static_cast<int>(cycle / kTicksPerMs),
           static_cast<int>(stats_.longest_cycle_ticks / kTicksPerMs),
           static_cast<double>(stats_.average_period_ms),
           static_cast<double>(stats_.longest_average_period_ms),
           static_cast<int>(stats_.late_cycles), static_cast<int>(stats_.event_wakeups));
  if (sdo.tx_count + sdo.rx_count > 0)
    LogPrint(log, log_category_, "TxSdo: %d=%dms, RxSdo: %d=%dms", static_cast<int>(sdo.tx_count),
             static_cast<int>(sdo.tx_ticks / kTicksPerMs), static_cast<int>(sdo.rx_count),
             static_cast<int>(sdo.rx_ticks / kTicksPerMs));
  LogPrint(log, log_category_, "Slp: %.3f Rcv: %.3f, Rd+Exc: %.3f, Fnc+Wr: %.3f, Send: %.3f",
           TicksToMs(t.t1 - t.t0), TicksToMs(t.t2 - t.t1), TicksToMs(t.t3 - t.t2),
           TicksToMs(t.t4 - t.t3), TicksToMs(t.t5 - t.t4));
}

void QELauto::EndLoop() {
  ClearDevices();
  fieldbus_->SendTxPDOs();
}

void QELauto::LoopThread(QELauto* self) {
  LoopThreadFlag() = true;
  self->BeginLoop();
  {
    const int mode = self->TimingMode();
    TimerWait wait(PeriodMs(mode), WakesOnEvent(mode) ? &self->fieldbus_->CycleEvent() : nullptr);
    while (self->Running()) {
      if (!self->RunCycle(wait)) break;
    }
    self->EndLoop();
  }  // the timer closes here
  // The handle stays until Stop, which then also stops the fieldbus.
  self->running_.store(false, std::memory_order_release);
  platform::SleepMs(100);
  LogPrint(GetLog(), self->log_category_, "Automation loop exit OK");
}

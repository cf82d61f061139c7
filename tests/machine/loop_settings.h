#pragma once
// The loop's timing and the bus's settings, which a model's builder sets for the process's life:
// kept while a fixture lives and given back at its end, so the next test's machine starts from
// the defaults. A model whose builder sets none (model 8) would otherwise run at the pace the last
// test's model left, a legacy unit's 5 ms cycle among them.

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "machine/plotter.h"

namespace machine_testing {

class KeptLoopSettings {
 public:
  KeptLoopSettings() = default;
  ~KeptLoopSettings() {
    FieldBusManager& bus = FieldBusManager::Instance();
    bus.canopen_bitrate_code = canopen_bitrate_code_;
    bus.guard_time_ms = guard_time_ms_;
    bus.lifetime_factor = lifetime_factor_;
    Plotter().SetCycleTimeLimit(cycle_time_limit_ms_);
    Plotter().SetTimingMode(timing_mode_);
    vek::SetStartAttempts(bus, board_start_attempts_);
  }
  KeptLoopSettings(const KeptLoopSettings&) = delete;
  KeptLoopSettings& operator=(const KeptLoopSettings&) = delete;

 private:
  int canopen_bitrate_code_ = FieldBusManager::Instance().canopen_bitrate_code;
  int guard_time_ms_ = FieldBusManager::Instance().guard_time_ms;
  int lifetime_factor_ = FieldBusManager::Instance().lifetime_factor;
  int cycle_time_limit_ms_ = Plotter().CycleTimeLimit();
  int timing_mode_ = Plotter().TimingMode();
  int board_start_attempts_ = vek::StartAttempts(FieldBusManager::Instance());
};

}  // namespace machine_testing

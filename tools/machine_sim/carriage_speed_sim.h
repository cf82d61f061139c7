#pragma once
// The carriage as the legacy motion unit and the head controllers see it: status 189 (the
// measured carriage speed) follows the speed command of the X axis's last move, each direction
// with its own gain, and the two head-controller encoders follow the X target with their own
// offsets. Runs as a cycle callback on the loop thread.

#include <atomic>
#include <cstdint>

class QELdrv;

namespace machine_sim {

struct CarriageSpeedModel {
  // Measured speed = trunc(command x gain) per direction (forward: towards larger counts).
  std::atomic<double> forward_gain{1.0};
  std::atomic<double> reverse_gain{1.0};
  // The head controllers' encoder values = X target of the last move + offset (where the
  // carriage stands once settled).
  std::atomic<std::int32_t> encoder_offset[2] = {};
  QELdrv* x_device = nullptr;
  int x_axis = 0;
  // The loop thread's own: the last move's target and the one before it.
  std::int32_t last_target = 0;
  std::int32_t from = 0;

  std::int32_t Measured(std::int32_t command, bool forward) const;
};

// A cycle callback; argument: the CarriageSpeedModel.
void CarriageSpeedStandIn(void* model);

}  // namespace machine_sim

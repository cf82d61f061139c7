#include "machine_sim/washer_model.h"

#include <algorithm>

namespace machine_sim {

double WasherModel::Toward(double value, bool up, int dt_ms, int up_ms, int down_ms) {
  const int span = up ? up_ms : down_ms;
  const double step = span > 0 ? static_cast<double>(dt_ms) / span : 1.0;
  return std::clamp(up ? value + step : value - step, 0.0, 1.0);
}

void WasherModel::Step(int dt_ms, const WasherCommands& c) {
  if (dt_ms <= 0) return;
  if (!stuck_[static_cast<int>(Part::kFrame)])
    frame_ = Toward(frame_, c.move_up, dt_ms, config_.raise_ms, config_.lower_ms);
  // The blade is held up by its output; unlocked and let go it falls.
  if (!stuck_[static_cast<int>(Part::kBladeLift)]) {
    if (c.blade_up)
      lift_ = Toward(lift_, true, dt_ms, config_.blade_ms, config_.blade_ms);
    else if (c.blade_unlock)
      lift_ = Toward(lift_, false, dt_ms, config_.blade_ms, config_.blade_ms);
  }
  if (!stuck_[static_cast<int>(Part::kBladeRotation)] && c.blade_unlock)
    rotation_ = Toward(rotation_, c.blade_rot, dt_ms, config_.rotate_ms, config_.rotate_ms);
}

WasherSensors WasherModel::Sensors() const {
  WasherSensors s;
  s.washer_up = frame_ >= 1.0;
  s.blade_up = lift_ >= 1.0;
  s.blade_rot_up = rotation_ >= 1.0;
  s.blade_rot_down = rotation_ <= 0.0;
  s.in_position = !drawer_out_;
  s.thermal_front = !front_open_;
  s.thermal_rear = !rear_open_;
  return s;
}

void WasherModel::Stick(Part part, bool stuck) { stuck_[static_cast<int>(part)] = stuck; }

}  // namespace machine_sim

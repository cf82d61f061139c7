#include "machine_sim/carriage_speed_sim.h"

#include <cmath>

#include "frameworklib/automation/qeldrv.h"
#include "machine/plotter.h"
#include "print/print_path.h"

namespace machine_sim {

std::int32_t CarriageSpeedModel::Measured(std::int32_t command, bool forward) const {
  const double gain = forward ? forward_gain.load() : reverse_gain.load();
  return static_cast<std::int32_t>(std::trunc(command * gain));
}

void CarriageSpeedStandIn(void* argument) {
  auto& model = *static_cast<CarriageSpeedModel*>(argument);
  if (model.x_device == nullptr) return;
  QELaxis* x = model.x_device->Axis(model.x_axis);
  if (x == nullptr) return;
  // A move is forward when its target lies beyond the previous move's.
  const std::int32_t target = x->move_target;
  if (target != model.last_target) {
    model.from = model.last_target;
    model.last_target = target;
  }
  PLOTTER& m = Plotter();
  IoStore(m.Io.motion_status, model.Measured(x->move_speed, target >= model.from));
  // Where the carriage stands once the move has settled.
  const std::int32_t position = target;
  for (int i = 0; i < 2; ++i) Heads().carriage_encoder[i] = position + model.encoder_offset[i];
}

}  // namespace machine_sim

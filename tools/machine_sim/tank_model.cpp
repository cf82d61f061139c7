#include "machine_sim/tank_model.h"

#include <algorithm>
#include <cmath>

#include "machine/ctrl_units.h"

namespace machine_sim {
namespace {

void Write(ScaledPoint& point, double value) {
  point.SetRaw(static_cast<std::int16_t>(std::clamp(std::trunc(value), -32768.0, 32767.0)));
}

}  // namespace

void TankModel::Install() {
  UnitsRecord& u = Units();
  for (ScaledPoint* p : {&u.NegativeTankIn, &u.PositiveTankIn}) {
    p->gain = 1.0;
    p->offset = 0.0;
  }
  Step(0);
}

void TankModel::Step(int ms) {
  UnitsRecord& u = Units();
  const double s = ms / 1000.0;
  const bool pump = u.PmuPumpOut != 0;
  if (pump && u.NegativeTankLoad) vacuum += vacuum_rate * s;
  if (pump && u.PositiveTankLoad) pressure += pressure_rate * s;
  vacuum = std::max(0.0, vacuum - vacuum_leak * s);
  pressure = std::max(0.0, pressure - pressure_leak * s);
  Write(u.NegativeTankIn, vacuum);
  Write(u.PositiveTankIn, pressure);
}

}  // namespace machine_sim

#include "machine_sim/tank_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"

namespace machine_sim {
namespace {

std::int16_t Clamp16(double value) {
  if (!(value == value)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::trunc(value), -32768.0, 32767.0));
}
void Write(ScaledPoint& point, double value) { point.SetRaw(Clamp16(value)); }
bool Out(int channel) { return IoLoad(Plotter().Io.byte[channel]) != 0; }
void In(int channel, bool on) { IoStore(Plotter().Io.byte[channel], std::uint8_t{on}); }

// Version 1 (CKD): 408 counts per 100 mbar above the zero. Version 2 (HPS): the sensor's own
// line, raw 14745 at -100 mbar and raw 2110 at 95.2 mbar.
constexpr double kCkdCountsPerMbar = (1400.0 - 992.0) / 100.0;
constexpr double kHpsCountsPerMbar = (2110.0 - 14745.0) / (95.2 - -100.0);

}  // namespace

int TankBoard::GetText(const char* key, std::span<char> out, int) {
  const char* answer = nullptr;
  if (std::strcmp(key, "HighPrecisionSensor") == 0) {
    if (version != 2) return 0;
    answer = "1";
  } else if (std::strcmp(key, "CalibrationData") == 0) {
    if (calibration_data == nullptr || calibration_data[0] == '\0') return 0;
    answer = calibration_data;
  } else {
    return 0;
  }
  const std::size_t n = std::strlen(answer);
  if (!out.empty()) {
    const std::size_t copied = std::min(n, out.size() - 1);
    std::memcpy(out.data(), answer, copied);
    out[copied] = '\0';
  }
  return static_cast<int>(n);
}

void TankModel::Install() {
  UnitsRecord& u = Units();
  for (ScaledPoint* p : {&u.NegativeTankIn, &u.PositiveTankIn}) {
    p->gain = 1.0;
    p->offset = 0.0;
  }
  Step(0);
}

std::int16_t TankModel::MeniscusRaw(double mbar) const {
  if (board.version == 2) return Clamp16(14745.0 + (mbar - -100.0) * kHpsCountsPerMbar);
  return Clamp16(zero_raw + mbar * kCkdCountsPerMbar);
}

void TankModel::Cycle(void* model) { static_cast<TankModel*>(model)->Step(1); }

void TankModel::Step(int ms) {
  UnitsRecord& u = Units();
  const double s = ms / 1000.0;
  const bool pump = u.PmuPumpOut != 0;
  if (pump && u.NegativeTankLoad) vacuum += vacuum_rate * s;
  if (u.ExternalAirSource) {
    pressure = plant_air;
  } else if (pump && u.PositiveTankLoad) {
    pressure += pressure_rate * s;
  }
  vacuum = std::max(0.0, vacuum - vacuum_leak * s);
  pressure = std::max(0.0, pressure - pressure_leak * s);
  Write(u.NegativeTankIn, vacuum);
  Write(u.PositiveTankIn, pressure);
  if (degasser_trap >= 0) u.DegasserTrapAlarm = static_cast<std::uint8_t>(degasser_trap != 0);
  if (simulate_meniscus) StepMeniscus(s);
  if (simulate_carriage) StepCarriage(s);
  if (simulate_main_tanks) StepMainTanks(s);
  if (simulate_waste) StepWaste(s);
}

void TankModel::StepMeniscus(double s) {
  const ScaledPoint& regulator = Units().PressureRegulatorOut;
  const double gain = regulator.gain;
  const double regulator_mbar =
      gain != 0.0 ? (regulator.Raw() - regulator.offset) / gain / 100.0 : 0.0;
  double target = meniscus_mbar;
  if (Out(131)) {
    target = 0.0;
  } else if (Out(107)) {
    target = purge_mbar;
  } else if (Out(123)) {
    target = std::max(0.0, regulator_mbar - carriage_leak);
  }
  const double k = meniscus_lag_ms > 0 ? std::min(1.0, s * 1000.0 / meniscus_lag_ms) : 1.0;
  meniscus_mbar += (target - meniscus_mbar) * k;
  Plotter().InkSupply.meniscus.SetRaw(MeniscusRaw(meniscus_mbar));
}

void TankModel::StepCarriage(double s) {
  UnitsRecord& u = Units();
  for (int h = 0; h < kTanks; ++h) {
    const int m = h % kInks;
    CarriageTank& t = carriage[h];
    double level = t.level + u.PumpSpeedOut[h] * fill_per_speed * s - consumption * s;
    const bool channel = Out(115 + m);
    if (CTRL_GetStatus(123 + m) != 0 && !channel) level += load_rate * s;
    if (CTRL_GetStatus(107 + m) != 0 && channel) level -= purge_rate * s;
    if (!t.stuck_empty) t.level = std::clamp(level, 0.0, 100.0);
    u.CarriageInputsOdd[h] = static_cast<std::uint8_t>(t.stuck_empty || t.level < low_mark);
    u.CarriageInputsEven[h] = static_cast<std::uint8_t>(t.overfill || t.level >= max_mark);
  }
  if (!simulate_main_tanks)
    for (int m = 0; m < kInks; ++m) In(163 + m, ink_empty[m]);
}

void TankModel::StepMainTanks(double s) {
  const UnitsRecord& u = Units();
  for (int m = 0; m < kInks; ++m) {
    double pumped = 0.0;
    for (int h = m; h < kTanks; h += kInks) pumped += u.PumpSpeedOut[h] * fill_per_speed * s;
    main_level[m] =
        std::clamp(main_level[m] - pumped * main_per_carriage - main_draw * s, 0.0, 100.0);
    In(163 + m, ink_empty[m] || main_level[m] <= main_low_mark);
  }
}

void TankModel::StepWaste(double s) {
  int purging = 0;
  for (int m = 0; m < kInks; ++m) purging += Out(107 + m) ? 1 : 0;
  waste_level = std::clamp(waste_level + purging * waste_per_purge * s, 0.0, 100.0);
  In(42, waste_full || waste_level >= waste_full_mark);
}

}  // namespace machine_sim

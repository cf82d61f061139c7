/*
 * Couples the tank physics to the program's own units record. Each Step gathers the outputs into a
 * TankCommands, lets the physics advance by the given time, then writes the resulting readings
 * back as inputs for the program to see. Install must come first, as it sets the scaling under
 * which the raw tank words are the physical values in whole numbers.
 */
#include "machine_sim/tank_model.h"

#include <algorithm>
#include <cstring>

#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"

namespace machine_sim {
namespace {

void Write(ScaledPoint& point, double value) { point.SetRaw(ClampRaw16(value)); }
bool Out(int channel) { return IoLoad(Plotter().Io.byte[channel]) != 0; }
void In(int channel, bool on) { IoStore(Plotter().Io.byte[channel], std::uint8_t{on}); }

// The commands as the record holds them: the valve blocks 107, 123 and 131 as their status
// reads them per ink (with a common ink supply every ink reads the first entry).
TankCommands Commands() {
  const UnitsRecord& u = Units();
  TankCommands c;
  c.air_pump = u.PmuPumpOut != 0;
  c.vacuum_load = u.NegativeTankLoad != 0;
  c.pressure_load = u.PositiveTankLoad != 0;
  c.plant_air = u.ExternalAirSource != 0;
  const ScaledPoint& regulator = u.PressureRegulatorOut;
  const double gain = regulator.gain;
  // Undoes the point's scaling: raw 20100 with offset 100 and gain 2 gives 20000 / 2 / 100 = 100
  // mbar. A gain of zero cannot be divided by, so it reads as no pressure.
  c.regulator_mbar = gain != 0.0 ? (regulator.Raw() - regulator.offset) / gain / 100.0 : 0.0;
  c.regulated = Out(123);
  c.purge = Out(107);
  c.vent = Out(131);
  for (int h = 0; h < TankCommands::kTanks; ++h) {
    // The inlets repeat by ink: tanks h and h + kInks share one valve output.
    c.inlet[h] = Out(115 + h % TankCommands::kInks);
    c.pump_speed[h] = u.PumpSpeedOut[h];
  }
  for (int m = 0; m < TankCommands::kInks; ++m) {
    c.ink_load[m] = CTRL_GetStatus(123 + m) != 0;
    c.ink_purge[m] = CTRL_GetStatus(107 + m) != 0;
    c.purge_valves += Out(107 + m) ? 1 : 0;
  }
  return c;
}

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
  // The full length is returned even when the copy is cut, so a result of out.size() or more means
  // truncation.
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

// The pointer must have been made from a TankModel*, since the cast back from void* does not
// adjust or check the type.
void TankModel::Cycle(void* model) { static_cast<TankModel*>(model)->Step(1); }

void TankModel::Step(int ms) {
  Advance(ms / 1000.0, Commands());
  UnitsRecord& u = Units();
  Write(u.NegativeTankIn, vacuum);
  Write(u.PositiveTankIn, pressure);
  // A negative degasser_trap leaves the alarm as it stands.
  if (degasser_trap >= 0) u.DegasserTrapAlarm = static_cast<std::uint8_t>(degasser_trap != 0);
  if (simulate_meniscus) Plotter().InkSupply.meniscus.SetRaw(MeniscusRaw(meniscus_mbar));
  if (simulate_carriage)
    for (int h = 0; h < kTanks; ++h) {
      u.CarriageInputsOdd[h] = static_cast<std::uint8_t>(LevelLow(h));
      u.CarriageInputsEven[h] = static_cast<std::uint8_t>(MaxLevel(h));
    }
  if (simulate_main_tanks || simulate_carriage)
    for (int m = 0; m < kInks; ++m) In(163 + m, InkEmpty(m));
  if (simulate_waste) In(42, WasteFull());
}

}  // namespace machine_sim

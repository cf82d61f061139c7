#pragma once
// The moving roll of models 12 and 13 as its control sees it through its sensors: the pressure
// roll lifted and lowered by the "Roll down" output (its up and down sensors follow after the
// lift's travel time), the roll's carriage driven by the roll motor along its travel with a home
// switch at the start, the heater's solid-state relay and thermal switch, the roll temperature
// following "Run" and "SetPoint", the E+L edge-centring's tension and the selvedge opener's
// thermal switch.
//
// On request each input sticks at a value (a sensor that never switches, a thermal switch that
// opens, an SSR that fails) and the temperature and tension read out of range.
//
// Units: millimetres, seconds, the motor's speed in revolutions per minute; the temperature in
// tenths of a degree (the control board's analog word), the tension as the raw analog word.
//
// The model does no I/O and takes no lock: one thread steps it and reads it.

#include <cstdint>
#include <optional>

namespace machine_sim {

struct MovingRollModelConfig {
  double mm_per_motor_rev = 13.74687;
  double travel_mm = 4000.0;  // the carriage's travel beyond home
  double home_mm = 1.0;       // the home switch is on from 0 to this
  double position_mm = 0.0;   // at the start
  double lift_s = 1.0;        // lifting or lowering the roll end to end
  std::int16_t ambient_tenths = 200;
  double heat_tau_s = 30.0;   // the temperature's time constant towards its target
  std::uint16_t tension_raw = 1500;
};

class MovingRollModel {
 public:
  enum class Input : std::uint8_t {
    kRollUp,
    kRollDown,
    kSsrReady,
    kSsrThermal,
    kSelvedgeThermal,
    kElReady,
    kHome
  };

  explicit MovingRollModel(MovingRollModelConfig config = {});

  // Advances dt seconds with the control's outputs: the roll commanded down, the heater run and
  // its set-point (tenths of a degree), and the roll motor's speed.
  void Step(double dt_s, bool roll_down, bool run, int setpoint_tenths, double motor_rpm);
  // Puts the carriage where a motor model of its own has taken it, held within the travel (a
  // position that is not a number moves nothing).
  void SetPositionMm(double mm);
  const MovingRollModelConfig& Config() const { return config_; }

  // What the control board reads.
  bool Read(Input input) const;
  std::int16_t TemperatureRaw() const;
  std::uint16_t TensionRaw() const;
  double PositionMm() const { return position_mm_; }
  // The motor position in counts at a resolution (counts per motor revolution).
  std::int32_t PositionCounts(double counts_per_rev) const;
  double Lift() const { return lift_; }  // 0 up, 1 down

  // Faults by request: an input held at a value, the temperature or tension held at a raw word;
  // nullopt releases it.
  void Stick(Input input, std::optional<bool> value);
  void ForceTemperature(std::optional<std::int16_t> raw) { forced_temperature_ = raw; }
  void ForceTension(std::optional<std::uint16_t> raw) { forced_tension_ = raw; }
  void SetTension(std::uint16_t raw) { tension_raw_ = raw; }

 private:
  static constexpr int kInputs = 7;
  MovingRollModelConfig config_;
  double position_mm_;
  double lift_ = 0.0;
  double temperature_tenths_;
  std::uint16_t tension_raw_;
  std::optional<bool> stuck_[kInputs];
  std::optional<std::int16_t> forced_temperature_;
  std::optional<std::uint16_t> forced_tension_;
};

}  // namespace machine_sim

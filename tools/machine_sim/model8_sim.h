#pragma once
// The physical side of a model-8 machine behind its two Altivar 312 inverters on a simulated
// CANopen network: the unwinder (node 14) and the combined winder and wiper (node 15).
//
// - Rolls: each roll's dancer holds a loop of slack media. The belt takes media from the
//   unwinder's loop and gives it to the winder's; the unwinder pays media out into its loop, the
//   winder takes it up. A dancer switch (logic input 1) is on while its loop is slack (with a
//   little hysteresis). Under
//   keypad jog a roll feeds when the jog turns it its winding way: the winder with a forward jog
//   when its direction is 1, the unwinder with a forward jog when its direction is -1 (the values
//   the program learns). Under terminal control the inverter's run terminal follows the dancer
//   (the unwinder runs while taut, the winder while slack) and the roll feeds when the sign of
//   the reference is the roll's direction; the other sign winds the wrong way. The unwinder's
//   roll holds a length of media; past its end it turns without paying out.
// - Jog keys (inputs 2 reverse, 3 forward of each inverter), the media-forward and pause buttons
//   (unwinder inputs 5 and 6), the water and waste tank switches (winder inputs 5 and 6).
// - Wiper: relay 1 of node 15 runs its cam motor; the "Wiper down" switch (input 4) opens once
//   the cam has turned for the leave time and closes again when one turn (the return time) is
//   complete. The motor stops where it is when the relay drops.
// - Dryer: heated by relay 1 or analog output 1 (0..10000) of node 14; its temperature, a first
//   order lag towards the ambient plus the heater's rise, on analog input 1 in 0.01 degrees; the
//   thermal switch (input 4) opens above the trip temperature and closes again 10 degrees below.
//
// Faults by request: a stuck dancer switch, a wiper that never leaves or never returns, a failed
// temperature sensor (reads 0), media at its end; a drive that does not turn is the node's own
// (`Atv312Node::Stall`).
//
// Threads: the network's ticker steps the model (or a test calls Step); tests call the rest from
// their own thread. One mutex guards the model; the nodes have their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "canopen_sim/atv312_node.h"
#include "canopen_sim/sim_network.h"

namespace machine_sim {

struct Model8SimConfig {
  int unwinder_node = 14;
  int winder_node = 15;
  // The winding directions the program should learn (1 or -1).
  int unwinder_direction = -1;
  int winder_direction = 1;
  // Roll surface speed per unit of inverter speed, in mm/s.
  double mm_per_s_per_speed = 0.05;
  // A dancer switch closes when its loop holds more than this and opens again below it less the
  // switch's hysteresis.
  double switch_slack_mm = 30.0;
  double switch_hysteresis_mm = 10.0;
  // The inverters' ramp, speed units per millisecond.
  int ramp_per_ms = 200;
  double max_slack_mm = 200.0;
  // The loops at start: the unwinder's slack (switch on), the winder's taut (switch off).
  double unwinder_slack_mm = 60.0;
  double winder_slack_mm = 10.0;
  double media_mm = 1.0e9;
  int wiper_leave_ms = 300;
  int wiper_return_ms = 1500;
  double ambient_c = 25.0;
  double dryer_rise_c = 80.0;  // above ambient at full power, settled (below the trip)
  double dryer_tau_s = 20.0;
  double thermal_trip_c = 110.0;
};

class Model8Sim final : public canopen_sim::SimNetwork::Model {
 public:
  enum class Roll : std::uint8_t { Unwinder, Winder };
  enum class Key : std::uint8_t { Reverse, Forward };
  enum class Button : std::uint8_t { MediaForward, Pause };
  enum class WiperFault : std::uint8_t { None, NeverLeaves, NeverReturns };

  // Adds the two inverters to the network and steps with its ticker; destroy before the network.
  explicit Model8Sim(canopen_sim::SimNetwork& network, Model8SimConfig config = {});
  ~Model8Sim() override;
  Model8Sim(const Model8Sim&) = delete;
  Model8Sim& operator=(const Model8Sim&) = delete;

  canopen_sim::Atv312Node& Unwinder() { return *unwinder_; }
  canopen_sim::Atv312Node& Winder() { return *winder_; }

  // The belt's position in mm (it feeds media forward as it grows); none: the belt stands.
  void SetBelt(std::function<double()> position_mm);
  void SetKey(Roll roll, Key key, bool pressed);
  void SetButton(Button button, bool pressed);
  void SetTankSwitches(bool water_low, bool waste_full);
  // A dancer switch held on or off whatever the loop holds; nullopt frees it.
  void StickDancer(Roll roll, std::optional<bool> state);
  void SetWiperFault(WiperFault fault);
  void SetMediaLeft(double mm);
  // Puts a loop at mm of slack (a set-up by hand).
  void SetSlack(Roll roll, double mm);

  double Slack(Roll roll);
  bool DancerSwitch(Roll roll);
  bool WiperDown();
  int WiperStrokes();
  double DryerTemperature();
  bool ThermalSwitch();
  // Media the winder has taken up, mm.
  double WoundUp();

  void Step(std::int64_t now_ms) override;

 private:
  struct RollState {
    double slack_mm = 0.0;
    bool switch_on = false;
    std::optional<bool> stuck;
    bool keys[2] = {};
  };
  bool SwitchLocked(const RollState& r) const;
  void UpdateSwitchLocked(RollState& r) const;
  double FeedLocked(canopen_sim::Atv312Node& node, int direction, bool unwinder, double dt_s);
  void StepWiperLocked(std::int64_t dt_ms);
  void StepDryerLocked(double dt_s);
  void PublishLocked();

  const Model8SimConfig config_;
  canopen_sim::SimNetwork& network_;
  std::unique_ptr<canopen_sim::Atv312Node> unwinder_;
  std::unique_ptr<canopen_sim::Atv312Node> winder_;

  std::mutex mu_;  // guards what follows
  std::function<double()> belt_;
  std::optional<double> belt_seen_mm_;
  std::int64_t last_ms_ = -1;
  RollState rolls_[2];
  double media_left_mm_;
  double wound_mm_ = 0.0;
  bool buttons_[2] = {};
  bool water_low_ = false;
  bool waste_full_ = false;
  WiperFault wiper_fault_ = WiperFault::None;
  std::int64_t wiper_phase_ms_ = 0;
  bool wiper_away_ = false;
  int wiper_strokes_ = 0;
  double dryer_c_;
  bool thermal_ = false;
  bool sensor_failed_ = false;
};

}  // namespace machine_sim
